// The process-wide choices (chosen executable, resource directory) are set once per
// process, so each case here runs in a fresh child process of this test binary with
// the environment it needs. Debian's real adb is one of the peers.
//
// A parent test starts `<this binary> --gtest_filter=AdbChild.<case>` with
// VELMORA_ADB_CHILD=1 and VELMORA_ADB_CASE_ENV (a JSON object of variables to set,
// null meaning unset); the cases are registered only in such a child.

#include "fake_adb.hpp"

#include "velmora_core/adb.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace adb_process_wide_test {

using namespace velmora_core::adb;
using velmora_base::block_on;
using velmora_testing::FakeAdb;
using velmora_testing::TempDir;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Child side

std::string case_var(const char* name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // an unset variable reads as empty.
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The temporary directory the parent created for this case. Parent and child agree on the names
// inside it.
fs::path case_dir() { return case_var("VELMORA_ADB_CASE_DIR"); }

// Counts the runs whose only argument is "version", which is how the search tries out a candidate.
// A count that stays the same shows that no new search took place.
int versions_logged(const fs::path& state) {
    int n = 0;
    for (auto& a : FakeAdb::read_argv_log(state))
        if (a == std::vector<std::string>{"version"}) ++n;
    return n;
}

// Tells whether an adb server is listening on this computer: the connection must succeed after
// start-server and fail after kill-server.
bool port_refuses(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
}

// The text for a missing file, with Linux error number 2 (ENOENT). Defined here so that every
// expected message uses the same wording.
const std::string kNoSuchFile = "No such file or directory (os error 2)";

// Of the three SDK locations, the first has no file, the second has a script that fails and the
// third works, so the search must pass over two kinds of bad candidate.
void search_order_through_the_environment() {
    fs::path d = case_dir();
    fs::path home_adb = d / "home/Library/Android/sdk/platform-tools/adb";
    fs::path local_adb = d / "local/Android/Sdk/platform-tools/adb";
    fs::path android_adb = d / "android/platform-tools/adb";
    // The list is built from the environment alone and includes paths that do not exist; the bare
    // name comes last, to be found through PATH.
    EXPECT_EQ(adb_candidates(), (std::vector<std::string>{home_adb, local_adb, android_adb, "adb"}));

    EXPECT_EQ(block_on(adb_path()), android_adb.string());
    EXPECT_EQ(block_on(adb_path()), android_adb.string());
    EXPECT_EQ(block_on(adb_location()), android_adb.string());
    // Three lookups caused one version run, so the choice is remembered. The failing script does
    // not write to this log and leaves a marker file instead.
    EXPECT_EQ(versions_logged(d / "state"), 1);
    // The LOCALAPPDATA candidate was tried (and exited 1); nothing ran for HOME's.
    EXPECT_TRUE(fs::exists(d / "tried"));

    // Only the first call counts: the path checked next lies under "first", and it is placed after
    // the bare name.
    set_resource_dir(d / "first");
    set_resource_dir(d / "second");
    EXPECT_EQ(adb_candidates().back(), (d / "first/resources/adb").string());
    // Already chosen: the shipped copy changes nothing now.
    EXPECT_EQ(block_on(adb_path()), android_adb.string());
    EXPECT_TRUE(block_on(adb_available()).has_value());

    // The chosen file goes away: the status check names it.
    fs::remove(android_adb);
    // The check runs the chosen file again rather than relying on the remembered choice, so it
    // notices the removal. It does not move on to another candidate.
    auto avail = block_on(adb_available());
    ASSERT_FALSE(avail.has_value());
    EXPECT_EQ(avail.error(), android_adb.string() + " could not be run: " + kNoSuchFile);
}

void shipped_copy_is_the_last_resort() {
    fs::path d = case_dir();
    // Must come before the first adb_path call, because the choice is made once and a directory
    // set later would not be considered.
    set_resource_dir(d / "app");
    EXPECT_EQ(adb_candidates(), (std::vector<std::string>{"adb", (d / "app/resources/adb").string()}));
    // The SDK variables are unset and the PATH directory is empty, so the bare name fails first
    // and the shipped copy is taken.
    EXPECT_EQ(block_on(adb_path()), (d / "app/resources/adb").string());
}

void no_adb_anywhere() {
    fs::path d = case_dir();
    // When every candidate fails, the bare name is still returned, so later commands produce an
    // ordinary "could not run" error instead of needing a special case.
    EXPECT_EQ(block_on(adb_path()), "adb");

    auto run = block_on(run_adb({"devices"}));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "Failed to run adb: " + kNoSuchFile);
    auto avail = block_on(adb_available());
    ASSERT_FALSE(avail.has_value());
    // This text is meant for a user and lists the places searched; the other calls report only
    // that starting adb failed.
    EXPECT_EQ(avail.error(),
              "no adb found: looked for an Android SDK (platform-tools) install, the copy shipped with the app, and "
              "one on PATH (" + kNoSuchFile + ")");
    // The coroutine turns the result into a string, either the error or a fixed word, so the child
    // object does not have to leave it.
    auto sh = block_on([]() -> velmora_base::Task<std::string> {
        auto child = co_await shell("x", "true");
        co_return child ? std::string("started") : child.error();
    }());
    EXPECT_EQ(sh, "Failed to spawn adb shell: " + kNoSuchFile);
    auto out = block_on(shell_output("x", "true"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Failed to spawn adb shell: " + kNoSuchFile);
    auto devices = block_on(android_devices());
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error(), "Failed to run adb: " + kNoSuchFile);
    // These two must stay quiet even without any adb: the lookup gives an empty result and the
    // stop simply returns.
    EXPECT_EQ(block_on(get_device_ip("x")), std::nullopt);
    block_on(kill_server());

    // An adb that appears later is not searched for again: the bare name stays, and
    // PATH now finds it when it runs.
    velmora_testing::link_stand_in(d / "bin/adb");
    EXPECT_EQ(block_on(adb_path()), "adb");
    EXPECT_EQ(versions_logged(d / "state"), 0);
    auto later = block_on(run_adb_text({"devices"}));
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(*later, "List of devices attached\n\n");
}

void real_adb_peer() {
    const int port = std::stoi(case_var("ANDROID_ADB_SERVER_PORT"));
    // Found through PATH as the bare name.
    EXPECT_EQ(block_on(adb_path()), "adb");
    EXPECT_TRUE(block_on(adb_available()).has_value());

    auto version = block_on(run_adb_text({"version"}));
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_TRUE(version->starts_with("Android Debug Bridge version ")) << *version;

    // Started explicitly, so the port check below does not depend on some earlier command having
    // launched the server.
    auto started = block_on(run_adb({"start-server"}));
    EXPECT_TRUE(started.has_value()) << started.error();
    EXPECT_FALSE(port_refuses(port));

    // The exact words for an unknown serial changed between adb releases ("error:" in
    // Debian's, "adb:" in newer ones); the rest is fixed.
    const std::string serial = "velmora-no-such-serial";
    auto unknown = block_on(run_adb({"-s", serial, "shell", "true"}));
    ASSERT_FALSE(unknown.has_value());
    const std::string prefix = "adb -s " + serial + " shell true failed: ";
    const std::string suffix = "device '" + serial + "' not found";
    EXPECT_TRUE(unknown.error() == prefix + "error: " + suffix || unknown.error() == prefix + "adb: " + suffix)
        << unknown.error();
    // Both ends of the message are checked separately, because the word between them is the one
    // that varies by release.
    auto shell_unknown = block_on(shell_output(serial, "true"));
    ASSERT_FALSE(shell_unknown.has_value());
    EXPECT_TRUE(shell_unknown.error().starts_with("adb shell true exited with exit status: 1: "))
        << shell_unknown.error();
    EXPECT_TRUE(shell_unknown.error().ends_with(suffix)) << shell_unknown.error();
    EXPECT_EQ(block_on(get_device_ip(serial)), std::nullopt);

    auto devices = block_on(android_devices());
    // Only success is checked, not the number of phones, since real ones may be plugged into the
    // machine running the test.
    EXPECT_TRUE(devices.has_value()) << devices.error();

    block_on(kill_server());
    // The server must have let go of the port by the time kill_server returns.
    EXPECT_TRUE(port_refuses(port));
}

// The names here are the ones the parent passes to run_child, so the two must be kept the same.
// The table has to stay above the registration below: globals in one source file are initialised
// in order of definition.
const std::vector<std::pair<const char*, void (*)()>> kCases = {
    {"SearchOrderThroughTheEnvironment", search_order_through_the_environment},
    {"ShippedCopyIsTheLastResort", shipped_copy_is_the_last_resort},
    {"NoAdbAnywhere", no_adb_anywhere},
    {"RealAdbPeer", real_adb_peer},
};

// Lets a plain function serve as a test body, so one class covers all the cases. An ASSERT in that
// function ends it early, and so ends the test.
class ChildCase : public ::testing::Test {
public:
    explicit ChildCase(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

// Runs before main, while the process has a single thread, so changing the
// environment is safe.
[[maybe_unused]] const bool child_cases_registered = [] {
    // In a normal run nothing is registered, so the cases do not show up in the parent's test
    // list.
    if (!std::getenv("VELMORA_ADB_CHILD")) return false;
    const json env = json::parse(case_var("VELMORA_ADB_CASE_ENV"));
    for (const auto& [name, value] : env.items()) {
        // Null removes a variable the child inherited, which is different from setting it to an
        // empty value.
        if (value.is_null())
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);
    }
    // The function pointer is copied into the factory, since the loop variable is gone by the time
    // the test runs. The test framework deletes the object the factory returns.
    for (const auto& [name, body] : kCases) {
        ::testing::RegisterTest("AdbChild", name, nullptr, nullptr, __FILE__, __LINE__,
                                [body = body]() -> ::testing::Test* { return new ChildCase(body); });
    }
    // The value itself is not needed; defining the constant is what makes the registration run
    // before main.
    return true;
}();

// ---------------------------------------------------------------------------
// Parent side

void run_child(const std::string& name, json env) {
    // A parent test run inside a child would start another child, and so on without end.
    if (std::getenv("VELMORA_ADB_CHILD")) GTEST_SKIP() << "not nested";
    // Resolves to the file of the running program, so it works whatever directory or name the
    // tests were started with.
    velmora_base::Command cmd{.program = fs::read_symlink("/proc/self/exe").string()};
    cmd.arg("--gtest_filter=AdbChild." + name);
    cmd.in = velmora_base::Stdio::null;
    cmd.env["VELMORA_ADB_CHILD"] = "1";
    // The variables travel as JSON instead of being set on the command, because the child then
    // applies the nulls as removals itself.
    cmd.env["VELMORA_ADB_CASE_ENV"] = env.dump();
    auto r = block_on(velmora_base::run_output(cmd));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->status.success()) << r->status.to_string() << "\n" << r->out << r->err;
    // Success alone is not enough: a filter that matches nothing also exits with 0, so a mistyped
    // case name would pass unnoticed without this.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

// Every variable a child case depends on, so the parent's never leak in.
json base_env(const TempDir& d) {
    // The log directory and the PATH directory exist from the start, but bin is empty, so the bare
    // name finds nothing unless a case adds it.
    fs::create_directories(d / "state");
    fs::create_directories(d / "bin");
    return {{"VELMORA_ADB_CASE_DIR", d.path().string()},
            {"VELMORA_FAKE_ADB_DIR", (d / "state").string()},
            {"HOME", nullptr},
            {"LOCALAPPDATA", nullptr},
            {"ANDROID_HOME", nullptr},
            {"PATH", (d / "bin").string()}};
}

int free_loopback_port() {
    // The port field is left at zero, which asks the system for an unused port; getsockname then
    // reads which one it picked. The socket is closed so that the adb server can bind the port
    // itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(AdbProcessWide, SearchOrderThroughTheEnvironment) {
    TempDir d;
    fs::create_directories(d / "home");
    velmora_testing::write_script(d / "local/Android/Sdk/platform-tools/adb",
                                  ": > '" + (d / "tried").string() + "'\nexit 1");
    velmora_testing::link_stand_in(d / "android/platform-tools/adb");
    json env = base_env(d);
    env["HOME"] = (d / "home").string();
    env["LOCALAPPDATA"] = (d / "local").string();
    env["ANDROID_HOME"] = (d / "android").string();
    run_child("SearchOrderThroughTheEnvironment", env);
}

TEST(AdbProcessWide, ShippedCopyIsTheLastResort) {
    // Only the shipped copy exists, so no other candidate can be chosen by accident.
    TempDir d;
    velmora_testing::link_stand_in(d / "app/resources/adb");
    run_child("ShippedCopyIsTheLastResort", base_env(d));
}

TEST(AdbProcessWide, NoAdbAnywhere) {
    TempDir d;
    run_child("NoAdbAnywhere", base_env(d));
}

TEST(AdbProcessWide, RealAdbPeer) {
    if (!fs::exists("/usr/bin/adb")) GTEST_SKIP() << "Debian's adb is not installed";
    TempDir d;
    fs::create_directories(d / "home");
    // A port of its own keeps this test away from an adb server the developer may already be
    // running on the default one.
    const std::string port = std::to_string(free_loopback_port());
    json env = base_env(d);
    // Home and temporary directories are redirected too, so adb's keys and log go into the test's
    // own directory.
    env["HOME"] = (d / "home").string();
    env["TMPDIR"] = d.path().string();
    env["PATH"] = "/usr/bin:/bin";
    env["ANDROID_ADB_SERVER_PORT"] = port;
    run_child("RealAdbPeer", env);

    // Whatever happened in the child, leave no adb server behind.
    velmora_base::Command stop{.program = "/usr/bin/adb"};
    // This is reached even when run_child fails, since a failed ASSERT there leaves only that
    // function. The same port must be given, or the command would stop the default server instead.
    stop.arg("kill-server");
    stop.in = velmora_base::Stdio::null;
    stop.env["ANDROID_ADB_SERVER_PORT"] = port;
    stop.env["HOME"] = (d / "home").string();
    stop.env["TMPDIR"] = d.path().string();
    (void)block_on(velmora_base::run_output(stop));
}

}  // namespace

}  // namespace adb_process_wide_test
