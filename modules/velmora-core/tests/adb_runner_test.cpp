// Choosing the adb executable and running one invocation, against the stand-in adb
// and small scripts placed in candidate folders.

#include "adb_detail.hpp"
#include "fake_adb.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

namespace adb_runner_test {

using namespace velmora_core::adb;
using velmora_base::block_on;
using velmora_testing::FakeAdb;
using velmora_testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in one go. A file that can't be opened gives an empty string, not an error,
// so a test that compares the content fails on the comparison.
std::string read_file(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Candidate folders of a test HOME / LOCALAPPDATA / ANDROID_HOME.
struct CandidateFolders {
    TempDir dir;
    fs::path home() const { return dir / "home"; }
    fs::path local() const { return dir / "local"; }
    fs::path android() const { return dir / "android"; }
    fs::path home_adb() const { return home() / "Library/Android/sdk/platform-tools/adb"; }
    fs::path local_adb() const { return local() / "Android/Sdk/platform-tools/adb"; }
    fs::path android_adb() const { return android() / "platform-tools/adb"; }
    fs::path tried() const { return dir / "tried"; }

    // Asks the real candidate builder for its list, but with a lookup that sees only this map, so
    // the machine's own HOME or ANDROID_HOME can't leak in. The null second argument means no
    // resource directory, hence no shipped copy. What remains is three absolute paths in search
    // order: home, local, android.
    std::vector<std::string> candidates() const {
        std::map<std::string, std::string> env = {
            {"HOME", home()}, {"LOCALAPPDATA", local()}, {"ANDROID_HOME", android()}};
        auto list = detail::candidates_from(
            [&](const char* n) -> std::optional<std::string> {
                auto it = env.find(n);
                return it == env.end() ? std::nullopt : std::optional(it->second);
            },
            nullptr);
        // The bare name would find whatever adb this machine has on PATH; these tests
        // are about the absolute candidates.
        std::erase(list, "adb");
        return list;
    }

    // A candidate that notes it was tried and exits with `code`.
    void script(const fs::path& at, int code) const {
        // `$0` is the path the script was started by, so `tried` gains one line per run, in the
        // order the candidates were run. The folder must exist by then, which holds because
        // `tried` sits directly in the temporary directory.
        velmora_testing::write_script(at, "echo \"$0\" >> '" + tried().string() + "'\necho broken >&2\nexit " +
                                              std::to_string(code));
    }
    // The stand-in; it logs into the process's stand-in state folder.
    void stand_in(const fs::path& at) const { velmora_testing::link_stand_in(at); }
};

class AdbResolve : public ::testing::Test {
protected:
    void SetUp() override { FakeAdb::instance().reset(); }
    int versions_logged() const { return FakeAdb::instance().count({"version"}); }
};

TEST_F(AdbResolve, MissingCandidatesAreSkippedAndAndroidHomeIsChosen) {
    CandidateFolders f;
    f.stand_in(f.android_adb());
    detail::Resolver r;
    // The resolver takes a function that yields the candidates, not the list itself, so a caller
    // can pass it every time even when the answer is already settled.
    auto got = block_on(r.path([&] { return f.candidates(); }));
    EXPECT_EQ(got, f.android_adb().string());
    EXPECT_EQ(versions_logged(), 1);
    EXPECT_FALSE(fs::exists(f.tried()));
}

TEST_F(AdbResolve, CandidateOrderHomeFirst) {
    CandidateFolders f;
    f.stand_in(f.home_adb());
    f.stand_in(f.local_adb());
    f.stand_in(f.android_adb());
    detail::Resolver r;
    EXPECT_EQ(block_on(r.path([&] { return f.candidates(); })), f.home_adb().string());
    // All three candidates would work, so a count of one shows that the search stops at the first
    // success and doesn't probe the rest.
    EXPECT_EQ(versions_logged(), 1);
}

TEST_F(AdbResolve, CandidateExitingOneIsPassedOver) {
    CandidateFolders f;
    f.script(f.home_adb(), 1);
    f.script(f.local_adb(), 1);
    f.stand_in(f.android_adb());
    detail::Resolver r;
    EXPECT_EQ(block_on(r.path([&] { return f.candidates(); })), f.android_adb().string());
    // Both failing scripts ran exactly once and in list order. A retry or a swapped order would
    // change this text.
    EXPECT_EQ(read_file(f.tried()), f.home_adb().string() + "\n" + f.local_adb().string() + "\n");
}

TEST_F(AdbResolve, HungCandidateCountsAsNotWorkingAndIsReaped) {
    CandidateFolders f;
    auto pid_file = f.dir / "hung.pid";
    // `exec` replaces the shell with `sleep` under the same pid, so the number written to the file
    // is that of the process which really hangs. Without it, `sleep` would be a child of the shell
    // and the check at the end would look at the wrong process.
    velmora_testing::write_script(f.home_adb(), "echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
    f.stand_in(f.android_adb());
    // The probe limit leaves the healthy candidate (a Python program) ten times what
    // it needs on a loaded machine; only the hung one waits it out.
    detail::Resolver r(5s);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(block_on(r.path([&] { return f.candidates(); })), f.android_adb().string());
    // The bound must stay below the 30 seconds the script sleeps. Otherwise the test could also
    // pass when the probe simply waited for the sleep to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    // The file ends in a newline, at which `stoi` stops. It throws if the file is empty, so the
    // test also fails if the hung candidate was never started.
    pid_t pid = std::stoi(read_file(pid_file));
    // Killed and waited for: the pid no longer names a process of ours.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(AdbResolve, NothingWorkingFallsBackToTheBareNameForGood) {
    CandidateFolders f;
    f.script(f.home_adb(), 1);
    detail::Resolver r;
    // Three ways of not working: a program that exits with 1, an absolute path with nothing behind
    // it, and a bare name that PATH can't supply.
    std::vector<std::string> none = {f.home_adb().string(), "/nonexistent/velmora/adb", "velmora-no-such-adb"};
    EXPECT_EQ(block_on(r.path([&] { return none; })), "adb");
    ASSERT_NE(r.resolved(), nullptr);
    EXPECT_EQ(*r.resolved(), "adb");

    // A working adb that shows up later is not searched for again.
    f.stand_in(f.android_adb());
    EXPECT_EQ(block_on(r.path([&] { return f.candidates(); })), "adb");
    EXPECT_EQ(versions_logged(), 0);
}

TEST_F(AdbResolve, ConcurrentCallersShareOneSearch) {
    CandidateFolders f;
    f.stand_in(f.android_adb());
    detail::Resolver r;
    using namespace boost::asio::experimental::awaitable_operators;
    // The coroutine refers to `r` and `f` through the closure, so the closure has to outlive it.
    // That is why it is a named local and not a temporary inside the `&&` expression.
    auto one = [&]() -> velmora_base::Task<std::string> { co_return co_await r.path([&] { return f.candidates(); }); };
    auto [a, b, c] = block_on([&]() -> velmora_base::Task<std::tuple<std::string, std::string, std::string>> {
        // This `&&` starts all three tasks together and completes when each has a result, giving a
        // tuple. The later callers therefore arrive while the first search is still waiting for
        // its probe.
        co_return co_await (one() && one() && one());
    }());
    EXPECT_EQ(a, f.android_adb().string());
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, a);
    EXPECT_EQ(versions_logged(), 1);
}

TEST_F(AdbResolve, CallersOnTwoRuntimesShareOneSearch) {
    CandidateFolders f;
    f.stand_in(f.android_adb());
    detail::Resolver r;
    // The agent server runs its own io_context beside the process-wide runtime.
    boost::asio::io_context other;
    // Nothing runs yet: the task waits in `other` until the thread below calls `run`. The future
    // carries its result, or its exception, back to this thread.
    auto other_result = boost::asio::co_spawn(
        other, [&]() -> velmora_base::Task<std::string> { co_return co_await r.path([&] { return f.candidates(); }); },
        boost::asio::use_future);
    // `run` returns once the context has no work left, so the join below can only finish if the
    // task on this runtime was woken and completed. A search that forgot its waiters on the second
    // runtime would hang here.
    std::thread other_thread([&] { other.run(); });
    auto here = block_on(r.path([&] { return f.candidates(); }));
    other_thread.join();
    EXPECT_EQ(here, f.android_adb().string());
    EXPECT_EQ(other_result.get(), here);
    EXPECT_EQ(versions_logged(), 1);
}

// ---------------------------------------------------------------------------
// run_adb against the stand-in chosen by the process-wide search.

class AdbRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Settle the process-wide choice first so its probe stays out of the logs.
        (void)block_on(adb_path());
        fake().reset();
        // The serial must match the one `sh` passes, or each shell call would end in "device not
        // found".
        fake().set_devices(nlohmann::json::array({{{"serial", "R58M123"}, {"model", "SM_A525F"}}}));
    }
    FakeAdb& fake() { return FakeAdb::instance(); }
    std::expected<std::string, std::string> run(std::vector<std::string> args) {
        return block_on(run_adb(std::move(args)));
    }
    std::expected<std::string, std::string> sh(const std::string& script) {
        return run({"-s", "R58M123", "shell", script});
    }
};

TEST_F(AdbRun, ProcessWideChoiceIsTheStandIn) {
    EXPECT_EQ(block_on(adb_path()), fake().installed().string());
    EXPECT_EQ(block_on(adb_location()), fake().installed().string());
    auto cmd = block_on(adb_command());
    // The command comes back with only the program filled in: no arguments yet, and standard
    // output still inherited. A caller has to add its arguments and ask for a pipe if it wants the
    // output.
    EXPECT_EQ(cmd.program, fake().installed().string());
    EXPECT_TRUE(cmd.args.empty());
    EXPECT_EQ(cmd.out, velmora_base::Stdio::inherit);
    EXPECT_TRUE(block_on(adb_available()).has_value());
}

TEST_F(AdbRun, SuccessReturnsStandardOutputBytes) {
    // The doubled backslashes leave `\n` for the shell's `printf` to turn into newlines. The noise
    // on standard error must not appear in the result of a successful run.
    auto r = sh("printf 'a\\nb\\n'; echo noise >&2");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "a\nb\n");
}

TEST_F(AdbRun, ExitCodeAndStandardErrorAreRelayed) {
    auto r = sh("echo oops >&2; exit 3");
    ASSERT_FALSE(r.has_value());
    // The text is "adb", the arguments joined by blanks, "failed:" and the trimmed standard error.
    // The code 3 only marks the run as failed; the number itself is not in the text.
    EXPECT_EQ(r.error(), "adb -s R58M123 shell echo oops >&2; exit 3 failed: oops");
}

TEST_F(AdbRun, FailureTextShapes) {
    // Standard output stands in when standard error is empty, follows in brackets when both have
    // text, and a fixed sentence covers silence.
    EXPECT_EQ(sh("echo out; exit 1").error(), "adb -s R58M123 shell echo out; exit 1 failed: out");
    EXPECT_EQ(sh("echo out; echo err >&2; exit 1").error(),
              "adb -s R58M123 shell echo out; echo err >&2; exit 1 failed: err (out)");
    EXPECT_EQ(sh("exit 1").error(), "adb -s R58M123 shell exit 1 failed: adb said nothing and exited with an error");
}

TEST_F(AdbRun, UnknownSerial) {
    auto r = run({"-s", "nope", "shell", "true"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb -s nope shell true failed: adb: device 'nope' not found");
    // An unknown device is an ordinary failure. Starting the server wouldn't help, so the recovery
    // must stay out of it.
    EXPECT_EQ(fake().count({"start-server"}), 0);
}

TEST_F(AdbRun, TextIsDecodedLossily) {
    // Octal 377 is the byte 0xFF, which can't occur in UTF-8. The text variant replaces it with
    // U+FFFD, the bytes EF BF BD, while plain `run_adb` hands the byte through as it came.
    auto r = block_on(run_adb_text({"-s", "R58M123", "shell", "printf '\\377ok'"}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "\xEF\xBF\xBDok");
    auto bytes = sh("printf '\\377ok'");
    EXPECT_EQ(*bytes, "\xFFok");
}

TEST_F(AdbRun, DaemonTroubleIsRecoveredOnce) {
    fake().set_scenario({{"daemon_trouble",
                          {{"stderr", "* daemon not running; starting now at tcp:5037\nADB: Cannot Connect To Daemon\n"}}}});
    auto r = run({"devices"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "List of devices attached\nR58M123\tdevice\n\n");
    // The recovery is visible as three runs: the original, `start-server`, then the original again
    // with the same arguments. The caller sees only the result of the last one.
    EXPECT_EQ(fake().argv_log(), (std::vector<std::vector<std::string>>{{"devices"}, {"start-server"}, {"devices"}}));
}

TEST_F(AdbRun, DaemonTroubleInStandardOutputCountsToo) {
    fake().set_scenario({{"daemon_trouble", {{"stdout", "error: could not read ok from ADB Server\n"}}}});
    ASSERT_TRUE(run({"devices"}).has_value());
    EXPECT_EQ(fake().count({"start-server"}), 1);
}

TEST_F(AdbRun, NoSecondRetryAndTheSecondRunsTextsAreReported) {
    // With `sticky` the trouble outlasts the `start-server` run. The attempt number in the text
    // then tells which run's output was reported: 2 is the repeat.
    fake().set_scenario({{"daemon_trouble", {{"sticky", true}, {"stderr", "cannot connect to daemon (attempt {attempt})"}}}});
    auto r = run({"devices"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb devices failed: cannot connect to daemon (attempt 2)");
    EXPECT_EQ(fake().argv_log(), (std::vector<std::vector<std::string>>{{"devices"}, {"start-server"}, {"devices"}}));
}

TEST_F(AdbRun, FailingStartServerReportsTheFirstRun) {
    fake().set_scenario({{"daemon_trouble", {{"stderr", "failed to start daemon (attempt {attempt})"}}},
                         {"start_server_fails", {{"exit", 1}, {"stderr", "could not bind the port"}}}});
    auto r = run({"devices", "-l"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb devices -l failed: failed to start daemon (attempt 1)");
    // When `start-server` itself fails there is no repeat. The error is that of the first run, and
    // the server's own "could not bind the port" is left out.
    EXPECT_EQ(fake().argv_log(), (std::vector<std::vector<std::string>>{{"devices", "-l"}, {"start-server"}}));
}

TEST_F(AdbRun, OtherFailuresDoNotStartTheServer) {
    fake().set_scenario({{"always_fail", {{"exit", 4}, {"stdout", "half\n"}, {"stderr", "protocol fault\n"}}}});
    auto r = run({"devices"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb devices failed: protocol fault (half)");
    // "protocol fault" is not one of the daemon phrases, so a single run is logged and its failure
    // is reported directly.
    EXPECT_EQ(fake().argv_log(), (std::vector<std::vector<std::string>>{{"devices"}}));
}

// adb forks a server that outlives us: it must not hold our sockets. The stand-in
// logs the descriptors it was started with while we hold a listening socket open.
TEST_F(AdbRun, AdbSeesOnlyItsStandardStreams) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, so the test can't collide with another listener.
    boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(run({"start-server"}).has_value());
    auto log = velmora_testing::read_jsonl(fake().state_dir() / "argv.jsonl");
    ASSERT_EQ(log.size(), 1u);
    // A descriptor that leaked into the child, such as the listening socket above, would appear
    // here as a further number.
    EXPECT_EQ(log[0]["fds"], nlohmann::json::array({0, 1, 2}));
}

TEST_F(AdbRun, AvailableReportsAnAdbThatWillNotRun) {
    fake().set_scenario({{"always_fail", {{"exit", 1}, {"stderr", "  bad CPU type in executable\n"}}}});
    auto r = block_on(adb_available());
    ASSERT_FALSE(r.has_value());
    // The message names the path that was tried and the trimmed standard error, so the user can
    // see which file won't run.
    EXPECT_EQ(r.error(), fake().installed().string() + " is there but would not run: bad CPU type in executable");
}

}  // namespace

}  // namespace adb_runner_test
