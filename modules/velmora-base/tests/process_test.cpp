/*
 * Starts real programs, mostly short shell scripts, and checks what the parent can observe:
 * captured output, exit status or signal, start errors and inherited descriptors. Most tests build
 * a Command, hand it to a run function or to spawn inside a coroutine, and drive that with
 * block_on from the test thread. Tests that keep a Child handle usually kill it and then wait, so
 * that a long sleep does not outlive the test. The tests depend on a POSIX shell, on /proc and on
 * /tmp.
 */
#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace process_test {

using namespace velmora_base;
using namespace std::chrono_literals;

namespace {
// "N target" for each open descriptor of process `pid`.
std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // With an error code, read_symlink does not throw when a descriptor is closed between the
        // listing and this read; the entry then has an empty target but still counts.
        std::error_code ec;
        out.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string());
    }
    return out;
}

// The script is a single argument after -c, so quoting and redirection in it are handled by the
// shell in the child.
Command sh(std::string script) {
    Command c{.program = "/bin/sh"};
    c.arg("-c").arg(std::move(script));
    return c;
}
}  // namespace

// Started with the usual soft limit, the process may open as many descriptors as
// its hard limit allows.
TEST(Process, TheOpenFileLimitIsRaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With a hard limit of 256 or less, a soft limit of 256 would leave no room to raise, or would
    // be refused for exceeding the hard one.
    if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit " << saved.rlim_max;
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto got = raise_open_file_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    const auto again = raise_open_file_limit();  // already there: nothing changes
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The checks come after the saved limits are back, because the limit belongs to the whole test
    // process and later tests open descriptors too.
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(got, static_cast<std::uint64_t>(saved.rlim_max));
    EXPECT_EQ(again, got);
}

TEST(Process, CapturesBothOutputsAndExitCode) {
    auto r = block_on(run_output(sh("printf 'out\\n'; printf 'err' >&2; exit 3")));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.to_string(), "exit status: 3");
}

// 300000 bytes are more than a Linux pipe holds by default (65536), so the shell blocks until
// someone reads. It fills stdout before it touches stderr: a parent that read stderr to its end
// first, or waited for the exit before reading, would hang here.
TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
    auto r = block_on(run_output(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
    EXPECT_TRUE(r->status.success());
}

TEST(Process, MissingProgramIsAStartError) {
    auto r = block_on(run_status(Command{.program = "/nonexistent/velmora-missing"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    // A bare name must also fail as a start error and not come back as an exit status.
    auto bare = block_on(run_status(Command{.program = "velmora-not-on-path-xyz"}));
    EXPECT_FALSE(bare.has_value());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    Command c{.program = "/bin/echo"};
    // A shell would expand $HOME, end the command at the semicolon and strip the single quotes.
    // The echo program prints its arguments unchanged, with one space between them.
    c.arg("$HOME; rm -rf /tmp/x").arg("'quoted'");
    auto r = block_on(run_output(c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "$HOME; rm -rf /tmp/x 'quoted'\n");
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    // The variable and pwd are evaluated by the child's shell, so the output shows the environment
    // and directory the child really has.
    Command c = sh("printf '%s:%s' \"$VELMORA_T\" \"$(pwd)\"");
    c.env["VELMORA_T"] = "yes";
    c.cwd = "/tmp";
    auto r = block_on(run_output(c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "yes:/tmp");
}

// A child holds its three standard streams and nothing of ours: not a listening
// socket (Asio opens sockets without close-on-exec), not a plain inherited descriptor.
TEST(Process, ChildHoldsOnlyItsStandardStreams) {
    asio::io_context io;
    asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int plain = ::dup(listening.native_handle());  // dup never sets close-on-exec
    ASSERT_GE(plain, 0);
    // Built outside the coroutine: g++ 12 mishandles braced lists inside co_await.
    const Command sleeper{.program = "/bin/sleep", .args = {"30"}, .in = Stdio::null, .out = Stdio::pipe,
                          .err = Stdio::null};
    // The closure is a temporary, but it lives until the whole expression ends, which is after
    // block_on returns. The references it captures therefore stay valid across each suspension of
    // the coroutine.
    auto fds = block_on([&]() -> Task<std::vector<std::string>> {
        auto child = spawn(co_await asio::this_coro::executor, sleeper);
        EXPECT_TRUE(child.has_value());
        if (!child) co_return std::vector<std::string>{};
        // posix_spawn returns once the program runs, but its loader may still hold a
        // library open for a moment; a descriptor we left behind stays, so wait
        // (bounded) for the table to hold only what lasts.
        auto out = descriptors_of(child->pid());
        // At most 250 rounds of 20 ms, about 5 seconds. A leaked descriptor keeps the size above
        // 3, so the loop runs out and the size check below fails.
        for (int i = 0; i < 250 && out.size() > 3; ++i) {
            co_await sleep_for(20ms);
            out = descriptors_of(child->pid());
        }
        // Without the kill, the wait would last the full 30 seconds of the sleep.
        child->kill();
        co_await child->wait();
        co_return out;
    }());
    ::close(plain);
    // This must stop the test on a wrong size, since the lines below index three entries.
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    // A directory is listed in no fixed order; each entry starts with its descriptor number, so
    // sorting puts 0, 1 and 2 in place.
    std::sort(fds.begin(), fds.end());
    EXPECT_TRUE(fds[0].starts_with("0 /dev/null")) << fds[0];
    EXPECT_TRUE(fds[1].starts_with("1 pipe:")) << fds[1];
    EXPECT_TRUE(fds[2].starts_with("2 /dev/null")) << fds[2];
    for (const auto& f : fds) EXPECT_EQ(f.find("socket:"), std::string::npos) << f;
}

// The second and third cases mark the boundary: 100000 bytes with a limit of 100000 is not cut,
// one more byte is. A full buffer alone thus does not mean cut; the reader has to find out whether
// anything follows. A limit of 0 keeps nothing but still tells empty output from some output.
TEST(Process, ReadUpToKeepsTheLimitAndSaysWhetherMoreCame) {
    struct Case {
        const char* script;
        std::size_t limit;
        std::size_t kept;
        bool cut;
    } cases[] = {
        {"head -c 100000 /dev/zero", 65536, 65536, true},
        {"head -c 100000 /dev/zero", 100000, 100000, false},
        {"head -c 100001 /dev/zero", 100000, 100000, true},
        {"true", 0, 0, false},
        {"echo x", 0, 0, true},
    };
    for (const auto& c : cases) {
        auto got = block_on([&]() -> Task<CappedRead> {
            auto cmd = sh(c.script);
            cmd.out = Stdio::pipe;
            auto child = spawn(co_await asio::this_coro::executor, cmd);
            EXPECT_TRUE(child.has_value());
            if (!child) co_return CappedRead{};
            auto r = co_await read_up_to(*child->stdout_pipe, c.limit);
            child->stdout_pipe.reset();  // a writer still going meets a closed pipe
            // Waiting comes after the pipe is closed: a writer blocked on a full pipe that nobody
            // reads would never exit.
            co_await child->wait();
            co_return r;
        }());
        EXPECT_EQ(got.bytes.size(), c.kept) << c.script << " " << c.limit;
        EXPECT_EQ(got.cut, c.cut) << c.script << " " << c.limit;
    }
}

TEST(Process, KillReportsTheSignal) {
    auto status = block_on([]() -> Task<ExitStatus> {
        // With exec, sleep replaces the shell, so the signal reaches the sleeping process itself
        // and no orphan is left behind.
        auto child = spawn(co_await asio::this_coro::executor, sh("exec sleep 30"));
        EXPECT_TRUE(child.has_value());
        child->kill();
        co_return co_await child->wait();
    }());
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_EQ(status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, DroppedChildKeepsRunning) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/velmora-proc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string marker = std::string(dir) + "/done";
    block_on([&]() -> Task<void> {
        auto child = spawn(co_await asio::this_coro::executor, sh("sleep 0.2; touch '" + marker + "'"));
        EXPECT_TRUE(child.has_value());
        co_return;  // the handle is dropped here
    }());
    bool seen = false;
    // The child needs about 0.2 seconds; the bound of 1000 rounds of 20 ms (20 seconds) only
    // matters on a heavily loaded machine or when the child died with its handle.
    for (int i = 0; i < 1000 && !seen; ++i) {
        std::this_thread::sleep_for(20ms);
        seen = access(marker.c_str(), F_OK) == 0;
    }
    EXPECT_TRUE(seen);
    std::filesystem::remove_all(dir);
}

TEST(Process, WaitCanBeRacedAgainstATimer) {
    block_on([]() -> Task<void> {
        auto child = spawn(co_await asio::this_coro::executor, sh("exec sleep 30"));
        EXPECT_TRUE(child.has_value());
        auto r = co_await with_timeout(child->wait(), 20ms);
        EXPECT_FALSE(r.has_value());
        child->kill();
        // The wait abandoned by the timeout must not use up the exit status: a second wait on the
        // same child still gets it.
        auto s = co_await child->wait();
        EXPECT_EQ(s.signal, SIGKILL);
    }());
}

TEST(Process, ManyKilledChildrenAreAllReaped) {
    // Many children ending at once: each wait must report the kill, never an error.
    auto statuses = block_on([]() -> Task<std::vector<ExitStatus>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<Child> children;
        for (int i = 0; i < 24; ++i) {
            auto c = spawn(ex, Command{.program = "/bin/sleep", .args = {"30"}});
            EXPECT_TRUE(c.has_value());
            if (c) children.push_back(std::move(*c));
        }
        std::vector<ExitStatus> out;
        // All are signalled before the first wait, so that many exits are pending together and a
        // wait may find its child already ended.
        for (auto& c : children) c.kill();
        for (auto& c : children) out.push_back(co_await c.wait());
        co_return out;
    }());
    ASSERT_EQ(statuses.size(), 24u);
    for (const auto& s : statuses) EXPECT_EQ(s.signal, SIGKILL);
}

}  // namespace process_test
