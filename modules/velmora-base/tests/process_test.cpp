#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace velmora_base;
using namespace std::chrono_literals;

namespace {
Command sh(std::string script) {
    Command c{.program = "/bin/sh"};
    c.arg("-c").arg(std::move(script));
    return c;
}
}  // namespace

TEST(Process, CapturesBothOutputsAndExitCode) {
    auto r = block_on(run_output(sh("printf 'out\\n'; printf 'err' >&2; exit 3")));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.to_string(), "exit status: 3");
}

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
    auto bare = block_on(run_status(Command{.program = "velmora-not-on-path-xyz"}));
    EXPECT_FALSE(bare.has_value());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    Command c{.program = "/bin/echo"};
    c.arg("$HOME; rm -rf /tmp/x").arg("'quoted'");
    auto r = block_on(run_output(c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "$HOME; rm -rf /tmp/x 'quoted'\n");
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    Command c = sh("printf '%s:%s' \"$VELMORA_T\" \"$(pwd)\"");
    c.env["VELMORA_T"] = "yes";
    c.cwd = "/tmp";
    auto r = block_on(run_output(c));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "yes:/tmp");
}

TEST(Process, KillReportsTheSignal) {
    auto status = block_on([]() -> Task<ExitStatus> {
        auto child = spawn(co_await asio::this_coro::executor, sh("exec sleep 30"));
        EXPECT_TRUE(child.has_value());
        child->kill();
        co_return co_await child->wait();
    }());
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_EQ(status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, DroppedChildKeepsRunning) {
    char dir[] = "/tmp/velmora-proc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string marker = std::string(dir) + "/done";
    block_on([&]() -> Task<void> {
        auto child = spawn(co_await asio::this_coro::executor, sh("sleep 0.2; touch '" + marker + "'"));
        EXPECT_TRUE(child.has_value());
        co_return;  // the handle is dropped here
    }());
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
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
        for (auto& c : children) c.kill();
        for (auto& c : children) out.push_back(co_await c.wait());
        co_return out;
    }());
    ASSERT_EQ(statuses.size(), 24u);
    for (const auto& s : statuses) EXPECT_EQ(s.signal, SIGKILL);
}
