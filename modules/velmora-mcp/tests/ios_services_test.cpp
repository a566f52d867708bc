#include "ios_default_fakes.hpp"
#include "velmora_mcp/ios_services.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace velmora_mcp::ios_services_test {
namespace {

namespace asio = velmora_base::asio;

// Launches fail as scripted; the image step succeeds or fails as told.
class FakeServices : public velmora_mcp_testing::DefaultApps, public velmora_mcp_testing::DefaultDeveloperImage {
public:
    // Answers are used up in order, one per launch. A launch beyond the script throws from at(),
    // and the future rethrows it in launch(), so an unwanted retry fails the test.
    std::vector<std::expected<std::uint64_t, velmora_base::FailureText>> launches;
    std::expected<std::string, std::string> image = std::string("21A329");
    int launch_calls = 0;
    int ensure_calls = 0;

    // The launch path must pass no route here; the expectation fails if it ever supplies one.
    Task<std::expected<std::string, std::string>> ensure(std::optional<std::string> route, std::string) override {
        EXPECT_FALSE(route);
        ++ensure_calls;
        co_return image;
    }
    Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string, std::string) override {
        co_return launches.at(launch_calls++);
    }
};

// The one fake serves as both the app launcher and the image step, so its two counters describe
// the same attempt. run() returns once the coroutine has ended, so get() doesn't wait.
std::expected<std::uint64_t, std::string> launch(FakeServices& s) {
    asio::io_context io;
    auto f = asio::co_spawn(io, launch_app_ready(s, s, "udid", "com.example.app"), asio::use_future);
    io.run();
    return f.get();
}

TEST(IosServices, LaunchPreparesTheImageOnlyForMissingServices) {
    FakeServices ok;
    ok.launches = {42u};
    EXPECT_EQ(launch(ok), 42u);
    EXPECT_EQ(ok.ensure_calls, 0);

    FakeServices other;
    other.launches = {std::unexpected("the app crashed")};
    EXPECT_EQ(launch(other).error(), "the app crashed");
    EXPECT_EQ(other.ensure_calls, 0);

    // The words of a missing service without its kind are not one.
    FakeServices words;
    words.launches = {std::unexpected("InvalidService")};
    EXPECT_EQ(launch(words).error(), "InvalidService");
    EXPECT_EQ(words.ensure_calls, 0);

    // Builds a failure whose kind, not its wording, marks the service as missing.
    const auto missing = [](std::string text) {
        return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::service_missing, std::move(text)});
    };
    FakeServices retry;
    // The first launch fails as missing, the image step succeeds with its default, and the second
    // launch returns 7.
    retry.launches = {missing("InvalidService"), 7u};
    EXPECT_EQ(launch(retry), 7u);
    EXPECT_EQ(retry.ensure_calls, 1);

    FakeServices fails;
    fails.launches = {missing("Remote Server service not found; enable Developer Mode")};
    // With the image step failing there is no second launch, and the error joins both causes so
    // that neither is lost.
    fails.image = std::unexpected("developer mode is off on the device");
    EXPECT_EQ(launch(fails).error(),
              "Remote Server service not found; enable Developer Mode; preparing the developer image also failed: "
              "developer mode is off on the device");
}

TEST(IosServices, AppKindsAndTextMethodNames) {
    // Case is ignored but spaces are not trimmed, so " user" falls through to "Any", as the empty
    // string does.
    EXPECT_EQ(kind_arg("3"), "User");
    EXPECT_EQ(kind_arg("USER"), "User");
    EXPECT_EQ(kind_arg("third-party"), "User");
    EXPECT_EQ(kind_arg("Sys"), "System");
    EXPECT_EQ(kind_arg("system"), "System");
    EXPECT_EQ(kind_arg(""), "Any");
    EXPECT_EQ(kind_arg("all"), "Any");
    EXPECT_EQ(kind_arg(" user"), "Any");

    EXPECT_EQ(display_name(TextInputMethod::Clipboard), "clipboard");
    EXPECT_EQ(display_name(TextInputMethod::Lectrix), "lectrix");
}

TEST(IosServices, UnavailableServicesSaySo) {
    auto s = unavailable_ios_services();
    asio::io_context io;
    auto f = asio::co_spawn(io, s.apps->launch_app("u", "b"), asio::use_future);
    auto d = asio::co_spawn(io, s.devices->list_devices(), asio::use_future);
    io.run();
    EXPECT_EQ(f.get().error(), "the iPhone app launch is not available in this build");
    EXPECT_TRUE(d.get().empty());
}

// A holder lent with some concerns keeps them and answers the rest as a build
// without them does, never with an empty one.
TEST(IosServices, ConcernsNotLentAnswerNotAvailable) {
    auto apps = std::make_shared<FakeServices>();
    apps->launches = {9u};
    // The lent holder must come back as the same object, while each null one is filled in.
    auto s = with_unavailable(IosServices{.apps = apps});
    EXPECT_EQ(s.apps, apps);
    for (bool present : {bool(s.devices), bool(s.tunnels), bool(s.links), bool(s.screenshots), bool(s.files),
                         bool(s.images)})
        EXPECT_TRUE(present);
    asio::io_context io;
    auto launched = asio::co_spawn(io, s.apps->launch_app("u", "b"), asio::use_future);
    auto listed = asio::co_spawn(io, s.files->list_dir("u", "/"), asio::use_future);
    auto tunnel = asio::co_spawn(io, s.tunnels->start_tunnel("u", true), asio::use_future);
    io.run();
    EXPECT_EQ(launched.get(), 9u);
    EXPECT_EQ(listed.get().error(), "files on an iPhone are not available in this build");
    EXPECT_EQ(tunnel.get().error(), "the iPhone tunnel is not available in this build");
    EXPECT_FALSE(s.links->uxplay_available());
    // No client is reported as a null pointer rather than an error text, so the result needs a
    // test before use.
    EXPECT_EQ(s.links->new_lectrix_client("127.0.0.1", 1), nullptr);
}

}  // namespace
}  // namespace velmora_mcp::ios_services_test
