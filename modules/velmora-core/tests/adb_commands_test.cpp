// Device-level adb commands against the stand-in adb and its phone folders.

#include "fake_adb.hpp"

#include "velmora_core/adb.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <fstream>

namespace adb_commands_test {

using namespace velmora_core::adb;
using velmora_base::block_on;
using velmora_base::Task;
using velmora_testing::FakeAdb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

class AdbCommands : public ::testing::Test {
protected:
    void SetUp() override {
        (void)block_on(adb_path());
        // The executable is chosen before this reset, so the search for it is over by the time a
        // test's own commands are counted.
        fake().reset();
        // The phones differ where address lookup needs it. The emulator's only route runs over
        // eth0, so its address has to come from the wlan0 listing, and the unauthorised phone has
        // no model and no address.
        fake().set_devices(nlohmann::json::parse(R"([
            {"serial": "R58M123", "state": "device", "usb": "1-1", "product": "a52qnsxx",
             "model": "SM_A525F", "device": "a52q", "transport_id": 1, "wifi_ip": "192.168.1.23"},
            {"serial": "emulator-5554", "state": "device", "product": "sdk_gphone64_x86_64",
             "model": "sdk_gphone64_x86_64", "device": "emu64xa", "transport_id": 2,
             "route": "10.0.2.0/24 dev eth0 proto kernel scope link src 10.0.2.16\n",
             "addr": "    inet 10.0.2.15/24 brd 10.0.2.255 scope global wlan0\n"},
            {"serial": "3a41f2b9", "state": "unauthorized", "usb": "1-2", "transport_id": 3}
        ])"));
    }
    // One instance serves the whole process, which is why SetUp has to put it back to a known
    // state.
    FakeAdb& fake() { return FakeAdb::instance(); }
    // The full argument list must match, in order, so this also proves how the arguments were
    // split.
    bool logged(const Argv& argv) { return fake().count(argv) > 0; }
};

TEST_F(AdbCommands, DevicesInAdbsOrderWithEveryState) {
    auto r = block_on(android_devices());
    ASSERT_TRUE(r.has_value()) << r.error();
    // The third field is the model. The unauthorised phone reports none, so its serial is used in
    // its place.
    EXPECT_EQ(*r, (std::vector<Device>{{"R58M123", "device", "SM_A525F"},
                                      {"emulator-5554", "device", "sdk_gphone64_x86_64"},
                                      {"3a41f2b9", "unauthorized", "3a41f2b9"}}));
    EXPECT_TRUE(logged({"devices", "-l"}));
}

TEST_F(AdbCommands, NoDevicesIsAnEmptyList) {
    // Finding no phones is a success with an empty list; the error path is kept for adb itself
    // failing.
    fake().set_devices(nlohmann::json::array());
    auto r = block_on(android_devices());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

TEST_F(AdbCommands, DevicesFailureKeepsTheRunnersText) {
    // The scenario makes every command exit with 1. The line break after boom is trimmed before
    // the text goes into the error.
    fake().set_scenario({{"always_fail", {{"exit", 1}, {"stderr", "boom\n"}}}});
    auto r = block_on(android_devices());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb devices -l failed: boom");
}

TEST_F(AdbCommands, ShellHandsBackTheRunningChildWithPipes) {
    // The child and its pipes are used inside one coroutine, so the reads and the wait run on the
    // same loop that started the process.
    auto [out, err, status] = block_on([]() -> Task<std::tuple<std::string, std::string, velmora_base::ExitStatus>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto child = co_await shell("R58M123", "echo to-out; echo to-err >&2; exit 5");
        // A plain EXPECT, because ASSERT returns with a return statement, which a coroutine does
        // not allow.
        EXPECT_TRUE(child.has_value());
        // Both pipes are drained at the same time. Reading them one after the other could hang
        // once the child fills the pipe nobody is reading.
        auto [o, e] = co_await (velmora_base::read_to_end(*child->stdout_pipe) &&
                                velmora_base::read_to_end(*child->stderr_pipe));
        // Waiting comes after both pipes reach their end, so a child blocked on writing cannot
        // hold up its own exit.
        auto st = co_await child->wait();
        co_return std::tuple{o, e, st};
    }());
    EXPECT_EQ(out, "to-out\n");
    EXPECT_EQ(err, "to-err\n");
    EXPECT_EQ(status.code, 5);
    // The command travels as one argument; the phone's shell splits it.
    EXPECT_TRUE(logged({"-s", "R58M123", "shell", "echo to-out; echo to-err >&2; exit 5"}));
}

TEST_F(AdbCommands, ShellOutputIsUntrimmed) {
    // Only error texts are trimmed. Output of a successful command keeps its leading blanks and
    // its final line break, as callers may depend on exact bytes.
    auto r = block_on(shell_output("R58M123", "printf '  spaced  \\n'"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "  spaced  \n");
}

TEST_F(AdbCommands, ShellOutputRunsInThePhoneFolder) {
    // The temporary stream closes at the end of this statement, so the text is on disk before cat
    // reads it.
    std::ofstream(fake().phone_dir("R58M123") / "hello.txt") << "hi";
    auto r = block_on(shell_output("R58M123", "cat hello.txt"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "hi");
}

TEST_F(AdbCommands, ShellOutputExitTwoWithOnlyStandardOutput) {
    // With nothing on standard error, the reason is taken from standard output and trimmed. The
    // command itself is quoted as it was given, blanks included.
    auto r = block_on(shell_output("R58M123", "echo ' ls: /nope: No such file '; exit 2"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb shell echo ' ls: /nope: No such file '; exit 2 exited with exit status: 2: "
                         "ls: /nope: No such file");
}

TEST_F(AdbCommands, ShellOutputPrefersStandardError) {
    // When both streams have text, standard error wins and "out" does not appear in the message.
    auto r = block_on(shell_output("R58M123", "echo out; echo '  denied ' >&2; exit 1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb shell echo out; echo '  denied ' >&2; exit 1 exited with exit status: 1: denied");
}

TEST_F(AdbCommands, ShellOutputOfAnUnknownSerial) {
    // Here adb itself fails, not the phone's command, yet the failure is reported in the same
    // form. The serial shows up only because adb's own text names it.
    auto r = block_on(shell_output("nope", "true"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb shell true exited with exit status: 1: adb: device 'nope' not found");
}

TEST_F(AdbCommands, ShellOutputKilledBySignal) {
    // The shell kills itself, so there is a signal instead of an exit code. Neither stream has any
    // text, which leaves the message ending right after the colon and blank.
    auto r = block_on(shell_output("R58M123", "kill -9 $$"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb shell kill -9 $$ exited with signal: 9 (SIGKILL): ");
}

TEST_F(AdbCommands, PushFileLandsOnThePhone) {
    velmora_testing::TempDir tmp;
    auto local = tmp / "scrcpy-server.jar";
    std::ofstream(local) << "jar bytes";
    auto r = block_on(push_file("R58M123", local, "/data/local/tmp/scrcpy-server.jar"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // An absolute path on the phone maps to the same path below the phone's folder, so the pushed
    // file can be read back directly.
    std::ifstream landed(fake().phone_dir("R58M123") / "data/local/tmp/scrcpy-server.jar");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(landed), {}), "jar bytes");
    EXPECT_TRUE(logged({"-s", "R58M123", "push", local.string(), "/data/local/tmp/scrcpy-server.jar"}));
}

TEST_F(AdbCommands, PushOfAMissingFile) {
    auto r = block_on(push_file("R58M123", "/nonexistent/velmora.bin", "/sdcard/x"));
    ASSERT_FALSE(r.has_value());
    // Commands other than shell name the full argument list, serial included, followed by
    // "failed:" and the trimmed error text.
    EXPECT_EQ(r.error(), "adb -s R58M123 push /nonexistent/velmora.bin /sdcard/x failed: "
                         "adb: error: cannot stat '/nonexistent/velmora.bin': No such file or directory");
}

TEST_F(AdbCommands, WifiConnectFlow) {
    // The steps of going wireless, one by one: switch the phone to TCP, ask for its address while
    // it still answers under its USB serial, then connect to that address.
    ASSERT_TRUE(block_on(tcpip("R58M123", 5555)).has_value());
    EXPECT_TRUE(logged({"-s", "R58M123", "tcpip", "5555"}));
    auto ip = block_on(get_device_ip("R58M123"));
    ASSERT_EQ(ip, std::optional<std::string>("192.168.1.23"));

    // Connecting twice must succeed both times. The second answer has different wording, so
    // success cannot depend on one fixed phrase.
    auto first = block_on(connect_device(*ip + ":5555"));
    EXPECT_TRUE(first.has_value()) << first.error();
    auto again = block_on(connect_device(*ip + ":5555"));  // "already connected to ..."
    EXPECT_TRUE(again.has_value()) << again.error();

    auto devices = block_on(android_devices());
    ASSERT_TRUE(devices.has_value());
    // The USB entry stays and the network connection is added, so one phone is listed twice, the
    // second time with its address as the serial.
    ASSERT_EQ(devices->size(), 4u);
    EXPECT_EQ(devices->back(), (Device{"192.168.1.23:5555", "device", "SM_A525F"}));
}

TEST_F(AdbCommands, EnableWifiSwitchesThenConnects) {
    // The short pause keeps the test quick. The first attempt already succeeds, so connect is
    // logged once even though five attempts were allowed.
    auto r = block_on(enable_wifi("R58M123", {.attempts = 5, .pause = 1ms}));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, "192.168.1.23:5555");
    EXPECT_TRUE(logged({"-s", "R58M123", "tcpip", "5555"}));
    EXPECT_EQ(fake().count({"connect", "192.168.1.23:5555"}), 1);

    ASSERT_TRUE(block_on(disconnect_device("192.168.1.23:5555")).has_value());
    EXPECT_TRUE(logged({"disconnect", "192.168.1.23:5555"}));
}

TEST_F(AdbCommands, EnableWifiFailures) {
    // No Wi-Fi address: the phone is not switched at all.
    auto none = block_on(enable_wifi("3a41f2b9", {.attempts = 5, .pause = 1ms}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, WifiFailure::Kind::no_address);
    // A count of zero shows that the address is looked up before tcpip is sent; the other order
    // would leave a phone switched with nowhere to connect to.
    EXPECT_EQ(fake().count({"-s", "3a41f2b9", "tcpip", "5555"}), 0);

    // adbd never listens: every attempt is made, then the address is named.
    fake().set_scenario({{"connect", {{"192.168.1.23:5555",
                                       {{"exit", 0}, {"stdout", "failed to connect to '192.168.1.23:5555'\n"}}}}}});
    auto refused = block_on(enable_wifi("R58M123", {.attempts = 3, .pause = 1ms}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, WifiFailure::Kind::unreachable);
    EXPECT_EQ(refused.error().address, "192.168.1.23:5555");
    EXPECT_EQ(fake().count({"connect", "192.168.1.23:5555"}), 3);
}

TEST_F(AdbCommands, RefusedConnectExitsZeroButFails) {
    // The exit status is zero here as well, so the error must come from reading the output.
    auto r = block_on(connect_device("10.9.9.9:5555"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to connect: 10.9.9.9:5555 refused the connection");
}

TEST_F(AdbCommands, ConnectWithNonZeroExitFailsInTheRunner) {
    fake().set_scenario({{"connect", {{"10.9.9.9:5555", {{"exit", 1}, {"stderr", "cannot resolve host\n"}}}}}});
    // A non-zero exit is caught earlier, by the general command runner, which is why this message
    // has the "adb connect ... failed" form instead of "Failed to connect".
    auto r = block_on(connect_device("10.9.9.9:5555"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb connect 10.9.9.9:5555 failed: cannot resolve host");
}

TEST_F(AdbCommands, DeviceIpFallsBackToTheWlan0Address) {
    EXPECT_EQ(block_on(get_device_ip("emulator-5554")), std::optional<std::string>("10.0.2.15"));
    EXPECT_TRUE(logged({"-s", "emulator-5554", "shell", "ip", "route"}));
    EXPECT_TRUE(logged({"-s", "emulator-5554", "shell", "ip", "-f", "inet", "addr", "show", "wlan0"}));
}

TEST_F(AdbCommands, DeviceIpOfAnUnknownOrUnauthorisedDeviceIsNothing) {
    // A failed lookup and a phone without an address look the same to the caller: both are an
    // empty result, with no error text.
    EXPECT_EQ(block_on(get_device_ip("nope")), std::nullopt);
    EXPECT_EQ(block_on(get_device_ip("3a41f2b9")), std::nullopt);
}

TEST_F(AdbCommands, KillScrcpyServerIgnoresPkillAndWaits) {
    // A steady clock, so a change of the system time cannot affect the measurement. Only the lower
    // bound is checked, which keeps a slow machine from failing the test.
    auto started = std::chrono::steady_clock::now();
    block_on(kill_scrcpy_server("R58M123"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(logged({"-s", "R58M123", "shell", "pkill -f com.genymobile.scrcpy.Server"}));
    // Not even an unknown device makes it fail.
    block_on(kill_scrcpy_server("nope"));
}

TEST_F(AdbCommands, KillServerNeverFails) {
    // Returns nothing, so a caller cannot tell whether a server was running; the log is the
    // evidence that the command was sent.
    block_on(kill_server());
    EXPECT_TRUE(logged({"kill-server"}));
    fake().set_scenario({{"always_fail", {{"exit", 1}}}});
    block_on(kill_server());
}

TEST_F(AdbCommands, TunnelCommandLines) {
    // The stand-in does not serve tunnels yet; what matters here is the command line.
    (void)block_on(reverse("R58M123", "localabstract:scrcpy", 27183));
    (void)block_on(remove_forward("R58M123", 27183));
    // The phone's socket comes first and this computer's port second, with "tcp:" added to the
    // plain number.
    EXPECT_TRUE(logged({"-s", "R58M123", "reverse", "localabstract:scrcpy", "tcp:27183"}));
    EXPECT_TRUE(logged({"-s", "R58M123", "forward", "--remove", "tcp:27183"}));
    auto r = block_on(tcpip("nope", 5555));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "adb -s nope tcpip 5555 failed: adb: device 'nope' not found");
}

}  // namespace

namespace {

// The rest of what the stand-in offers later callers (file manager, Wi-Fi disconnect).
TEST_F(AdbCommands, StandInPullAndDisconnect) {
    // The phone's folder acts as its root directory, so this file is /photo.jpg to adb.
    std::ofstream(fake().phone_dir("R58M123") / "photo.jpg") << "pixels";
    velmora_testing::TempDir tmp;
    auto pulled = block_on(run_adb({"-s", "R58M123", "pull", "/photo.jpg", (tmp / "copy.jpg").string()}));
    ASSERT_TRUE(pulled.has_value()) << pulled.error();
    std::ifstream copy(tmp / "copy.jpg");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "pixels");
    auto missing = block_on(run_adb({"-s", "R58M123", "pull", "/nope.jpg", (tmp / "x").string()}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("failed to stat remote object '/nope.jpg'"), std::string::npos);

    // Marks the address as one that accepts connections. The connect below leaves the port out and
    // the disconnect names 5555, so the two match only through adb's default port.
    fake().set_scenario({{"reachable", {"10.0.0.9:5555"}}});
    ASSERT_TRUE(block_on(connect_device("10.0.0.9")).has_value());
    auto gone = block_on(run_adb_text({"disconnect", "10.0.0.9:5555"}));
    ASSERT_TRUE(gone.has_value()) << gone.error();
    EXPECT_EQ(*gone, "disconnected 10.0.0.9:5555\n");
    // The network entry is gone again and the three phones from SetUp remain.
    EXPECT_EQ(block_on(android_devices())->size(), 3u);
}

}  // namespace

}  // namespace adb_commands_test
