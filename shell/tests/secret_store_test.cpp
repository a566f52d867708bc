// The copilot's keys in the secret store. With VELMORA_TEST_KEYRING set (the
// shell_secret_store test runs this binary beside a private, unlocked keyring) the
// keys go there and secret-tool reads them back; without it the store is made
// unreachable and the facilities report that.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

namespace secret_store_test {

using namespace app_lib;

namespace {

// Only the presence of the variable counts, not its value. Tests that store keys skip without it,
// and the unreachable-store test skips with it, so one run covers one side.
bool with_keyring() { return std::getenv("VELMORA_TEST_KEYRING") != nullptr; }

// Turns the callback answer into a return value, waiting until the facility has answered.
CommandResult facility(const std::string& op, Json args) {
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto f = answered->get_future();
    platform::copilot_key_call(op, std::move(args), [answered](CommandResult r) { answered->set_value(std::move(r)); });
    return f.get();
}

// Reads a key past the code under test, with a separate program. Its error output is dropped, so a
// missing key and a missing tool both give an empty string; an empty result means something only
// after an earlier lookup has succeeded.
std::string secret_tool_lookup(const std::string& route) {
    std::string cmd = "secret-tool lookup route " + route + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

TEST(SecretStore, RoutesAreChecked) {
    // These cases run with or without a keyring, since a bad route is refused before the store
    // matters. Route names are case-sensitive, a newline is escaped in the error text, and a
    // missing route reads as an empty one.
    EXPECT_EQ(facility("copilot_key_get", {{"route", "Judge"}}).error(), "unknown copilot key \"Judge\"");
    EXPECT_EQ(facility("copilot_key_set", {{"route", "x\ny"}, {"key", "k"}}).error(), "unknown copilot key \"x\\ny\"");
    EXPECT_EQ(facility("copilot_key_delete", Json::object()).error(), "unknown copilot key \"\"");
    EXPECT_TRUE(platform::is_copilot_key_op("copilot_key_get"));
    EXPECT_FALSE(platform::is_copilot_key_op("copilot_key_list"));
}

TEST(SecretStore, SetGetDelete) {
    if (!with_keyring()) GTEST_SKIP() << "runs beside a private keyring (shell_secret_store)";
    ASSERT_TRUE(facility("copilot_key_set", {{"route", "judge"}, {"key", "sk-judge-marker"}}).has_value());
    // A second route is stored so that the deletion below can be shown to touch only its own key.
    ASSERT_TRUE(facility("copilot_key_set", {{"route", "reply"}, {"key", "sk-reply"}}).has_value());
    EXPECT_EQ(facility("copilot_key_get", {{"route", "judge"}}).value(), "sk-judge-marker");
    EXPECT_EQ(secret_tool_lookup("judge"), "sk-judge-marker");
    // Setting a route that already has a key replaces the key.
    ASSERT_TRUE(facility("copilot_key_set", {{"route", "judge"}, {"key", "sk-new"}}).has_value());
    EXPECT_EQ(facility("copilot_key_get", {{"route", "judge"}}).value(), "sk-new");
    ASSERT_TRUE(facility("copilot_key_delete", {{"route", "judge"}}).has_value());
    // Reading a route with no key succeeds with null; it is not an error.
    EXPECT_TRUE(facility("copilot_key_get", {{"route", "judge"}}).value().is_null());
    EXPECT_EQ(secret_tool_lookup("judge"), "");
    EXPECT_EQ(facility("copilot_key_get", {{"route", "reply"}}).value(), "sk-reply");
    EXPECT_TRUE(facility("copilot_key_delete", {{"route", "judge"}}).has_value());  // nothing to remove
}

TEST(SecretStore, WithoutAStore) {
    if (with_keyring()) GTEST_SKIP() << "needs an unreachable store";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
    // The bus address set above stays for the rest of the process. Tests that need a working store
    // are not harmed, because they skip in this mode.
    auto set = facility("copilot_key_set", {{"route", "judge"}, {"key", "sk-marker"}});
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().starts_with("no secret store: ")) << set.error();
    EXPECT_EQ(set.error().kind, velmora_base::FailureKind::no_secret_store);
    EXPECT_EQ(facility("copilot_key_delete", {{"route", "judge"}}).error().kind, velmora_base::FailureKind::no_secret_store);
    // The route is checked before the store is tried, so this error carries no kind even though
    // the store is unreachable.
    EXPECT_EQ(facility("copilot_key_set", {{"route", "x"}, {"key", "k"}}).error().kind, std::nullopt);
    // The key itself must not appear in the error text, which may be shown.
    EXPECT_EQ(set.error().find("sk-marker"), std::string::npos);
    // Unlike set and delete, a read does not report the unreachable store: it answers null, the
    // same as for a key that was never saved.
    EXPECT_TRUE(facility("copilot_key_get", {{"route", "judge"}}).value().is_null());
    // Asked before any key is typed, the status says the same.
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto f = answered->get_future();
    platform::secret_store_status([answered](CommandResult r) { answered->set_value(std::move(r)); });
    auto status = f.get();
    // The status call succeeds even when the store does not; the trouble is told in the fields of
    // the answer.
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["available"], false);
    EXPECT_TRUE((*status)["error"].get<std::string>().starts_with("no secret store: ")) << status->dump();
}

TEST(SecretStore, StatusWithAStore) {
    if (!with_keyring()) GTEST_SKIP() << "runs beside a private keyring (shell_secret_store)";
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto f = answered->get_future();
    platform::secret_store_status([answered](CommandResult r) { answered->set_value(std::move(r)); });
    auto status = f.get();
    ASSERT_TRUE(status);
    // With a working store the error field is still present, as null.
    EXPECT_EQ(*status, (Json{{"available", true}, {"error", nullptr}}));
}

}  // namespace

}  // namespace secret_store_test
