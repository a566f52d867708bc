// The connect and disconnect tools: the agent's own scrcpy session against the
// stand-in adb and scrcpy server, connects through a console that lends its sessions,
// and the iPhone paths over recording stand-ins.

#include "ios_fakes.hpp"
#include "mcp_test_support.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_core/scrcpy_server_file.hpp"

#include "../../velmora-core/tests/fake_adb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace connect_tools_test {

using namespace velmora_mcp;
using namespace velmora_mcp_testing;
using namespace std::chrono_literals;
using velmora_base::Task;
using velmora_testing::FakeAdb;
using velmora_testing::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The task is built inside a lambda that is called at once, so argument temporaries such as a
// braced parameter list are destroyed before the caller's co_await suspends. Commas in the
// expression must sit inside parentheses, or the preprocessor splits the argument.
#define CALL(expr) ([&] { return expr; }())

using velmora_testing::read_file;
using velmora_testing::read_jsonl;
using velmora_testing::eventually;
using velmora_testing::scrcpy_server_alive;

namespace {

// The same serial is written out literally in the JSON request and the expected answers below, so
// a change here has to be made there too.
constexpr const char* kSerial = "emu-5554";
// Spelled out again in the expected iPhone answers and journal entries, which do not build it from
// this constant.
constexpr const char* kUdid = "00008110-000A";

// One instance serves the whole process, so devices, scenario and log carry over from test to test
// until reset() is called.
FakeAdb& fake() { return FakeAdb::instance(); }

// Compares whole argument vectors: an extra, missing or reordered word is no match. It answers
// from the log as it stands, so a reset() before the action decides which runs count.
bool adb_ran(const std::vector<std::string>& argv) {
    auto log = fake().argv_log();
    return std::find(log.begin(), log.end(), argv) != log.end();
}

// Dropping the reverse tunnel is part of ending a session whose server the agent owns, so the
// tests take this command as the sign that the clean-up ran.
const std::vector<std::string> kRemoveTunnel{"-s", kSerial, "reverse", "--remove", "localabstract:scrcpy"};

// The stand-in phones run a server file of their own: its digest is the one accepted
// besides the release's.
void accept_stand_in_server(const fs::path& file) {
    // The digest is taken from the file on disk, so the file must be written and closed before
    // this call. The variable stays set for the rest of the process until another call replaces it
    // or a test unsets it.
    auto digest = velmora_core::scrcpy::file_sha256(file);
    // A failed assertion returns from this helper only; the calling test carries on with the
    // variable as it was.
    ASSERT_TRUE(digest) << digest.error();
    ::setenv(std::string(velmora_core::scrcpy::server_sha256_env).c_str(), digest->c_str(), 1);
}

// ---- The agent's own Android session ------------------------------------------------

class OwnAndroidSession : public ::testing::Test {
protected:
    // The reset comes first because it would otherwise wipe the devices and scenario set after it.
    // The 1080x2400 size given here is what the connect answer and the tap coordinates are checked
    // against.
    void SetUp() override {
        fake().reset();
        fake().set_devices(nlohmann::json::array({{{"serial", kSerial}, {"state", "device"}, {"model", "Pixel_7"}}}));
        fake().set_scenario({{"scrcpy", {{"size", {1080, 2400}}}}});
        server_file = tmp / "scrcpy-server-v2.7";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the next one hashes the file.
        std::ofstream(server_file) << "stand-in server jar";
        accept_stand_in_server(server_file);
    }
    void TearDown() override {
        // Catches a server left behind when a test stops before its disconnect. The kill must stay
        // behind the alive check: server_pid() can be -1, which kill() takes as every process the
        // caller may signal.
        if (scrcpy_server_alive(server_pid())) ::kill(server_pid(), SIGKILL);
    }
    // Reads the pid file afresh on each call, so after a reconnect it gives the new server's pid;
    // a test that needs the old one must save it first. An empty text gives -1.
    pid_t server_pid() const {
        auto text = read_file(fake().state_dir() / "scrcpy" / (std::string("server-") + kSerial + ".pid"));
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }
    std::vector<nlohmann::json> control_log() const {
        return read_jsonl(fake().state_dir() / "scrcpy" / (std::string("control-") + kSerial + ".jsonl"));
    }
    // With the default empty hooks there is no console to ask, so a connect starts the agent's own
    // scrcpy server from server_file. The caller keeps its own reference to the shared state to
    // inspect the sessions.
    std::shared_ptr<VelmoraMcp> make(std::shared_ptr<Shared> shared, HostHooks hooks = {}) {
        auto mcp = VelmoraMcp::with_shared(server_file.string(), std::make_shared<KeyboardSlot>(), std::move(hooks),
                                           std::move(shared));
        mcp->scrcpy_port = 0;  // any free port: tests beside this one never take it
        return mcp;
    }

    TempDir tmp;
    fs::path server_file;
};

// The whole life of an owned session. Results are carried out of the coroutine in locals because
// the ASSERT macros contain a plain return, which a coroutine may not have; inside it only EXPECT
// is used.
TEST_F(OwnAndroidSession, ConnectTapDisconnect) {
    std::string connected, tapped, disconnected;
    std::optional<Session> stored;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        // Set beforehand so that the check after the connect proves the connect cleared it, rather
        // than finding the initial value.
        shared->detached->store(true);
        auto mcp = make(shared);
        connected = (co_await CALL(mcp->velmora_connect_device({kSerial, "android"}))).text;
        EXPECT_FALSE(shared->detached->load());
        {
            // The session is copied under its lock and examined after the loop has ended, by which
            // time the disconnect has emptied the slot.
            auto guard = co_await shared->android_session->mutex.lock();
            if (shared->android_session->value) stored = *shared->android_session->value;
        }
        tapped = (co_await CALL(mcp->velmora_tap({0.5, 0.5}))).text;
        // The phone decodes the tap before the disconnect ends it.
        auto decoded = [this] { return eventually([this] { return control_log().size() >= 2; }); };
        // The polling blocks its thread, so it runs on the blocking pool and leaves the executor
        // free to carry the tap. Two messages are awaited because one tap is sent as two touch
        // events.
        EXPECT_TRUE(co_await velmora_base::spawn_blocking(std::move(decoded)));
        disconnected = (co_await mcp->velmora_disconnect_device()).text;
        EXPECT_TRUE(shared->detached->load());
    }());
    EXPECT_EQ(connected, "Connected to emu-5554 (1080x2400)");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->owns_server);
    EXPECT_EQ(stored->size, (ScreenSize{1080, 2400}));
    EXPECT_EQ(tapped, "Tapped at (0.50, 0.50)");
    EXPECT_EQ(disconnected, "Disconnected from emu-5554");

    // The agent asked for a trickle of H.264 and no audio.
    std::string launch;
    // Each logged adb call is a list of words; the server's command line is the one word that
    // contains app_process. With several launches the last would win, but this test makes one.
    for (const auto& argv : fake().argv_log())
        for (const auto& word : argv)
            if (word.find("app_process") != std::string::npos) launch = word;
    // Each setting is looked up by itself as a substring, so their order in the command line does
    // not matter.
    for (const char* setting : {"video_codec=h264", "max_size=0", "max_fps=1", "video_bit_rate=500000", "audio=false"})
        EXPECT_NE(launch.find(setting), std::string::npos) << setting << " in " << launch;

    auto msgs = control_log();
    // Must be an ASSERT: the lines below index the vector, and going past its end would be
    // undefined behaviour.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["type"], "touch");
    // The tool takes fractions of the screen and the phone gets pixels: 0.5 of a width of 1080 is
    // 540.
    EXPECT_EQ(msgs[0]["x"], 540);
    EXPECT_EQ(msgs[1]["action"], 1);

    // The disconnect ended the server on the phone, and the stop task the adb child.
    EXPECT_TRUE(adb_ran(kRemoveTunnel));
    // Checked once, without polling, so the disconnect has to have waited for the server's end
    // before it answered.
    EXPECT_FALSE(scrcpy_server_alive(server_pid()));
}

// A server without a console that is stopped ends the session its agent started, as
// the agent's disconnect would: the phone's server and its adb child do not outlive it.
TEST_F(OwnAndroidSession, StoppingTheServerEndsTheAgentsOwnSession) {
    namespace mt = velmora_mcp::testing;
    // Port 0 lets the system choose, so this test does not collide with another one that runs a
    // scrcpy session.
    ServerOptions options;
    options.scrcpy_port = 0;
    // The empty first argument leaves the server without console hooks, so the session it starts
    // belongs to the agent.
    mt::TestServer server({}, options, server_file.string());
    const auto port = server.port();
    // The initialize exchange must come first: its answer carries the session id that the tool
    // call below has to send back in its headers.
    auto init = mt::raw_exchange(port, mt::http_request("POST", port, mt::kInitialize, mt::post_headers()));
    ASSERT_EQ(init.status, 200) << init.head;
    const auto session = mt::header_value(init.head, "Mcp-Session-Id");
    const std::string connect =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velmora_connect_device",)"
        R"("arguments":{"serial":"emu-5554","platform":"android"}}})";
    auto connected = mt::raw_exchange(port, mt::http_request("POST", port, connect, mt::post_headers(session)));
    // The answer arrives in chunks and wraps the tool's text in JSON, so the body is joined first
    // and then searched instead of compared.
    EXPECT_NE(mt::dechunk(connected.body).find("Connected to emu-5554"), std::string::npos) << connected.body;
    // Without this check the test would also pass if no server had ever started, since a missing
    // server is not alive either.
    ASSERT_TRUE(scrcpy_server_alive(server_pid()));

    // The checks after this do not poll, so stop() may return only once the phone's server is gone
    // and the tunnel removed.
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(scrcpy_server_alive(server_pid()));
    EXPECT_TRUE(adb_ran(kRemoveTunnel));
}

// Connecting the same phone again ends the old session completely before the new
// server starts, so the old session's clean-up never hits the new server.
TEST_F(OwnAndroidSession, ReconnectKeepsTheNewServer) {
    std::string first, second, tapped;
    pid_t first_pid = -1, second_pid = -1;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        auto mcp = make(shared);
        first = (co_await CALL(mcp->velmora_connect_device({kSerial, "android"}))).text;
        // Saved now, because both servers use the same serial and therefore the same pid file.
        first_pid = server_pid();
        second = (co_await CALL(mcp->velmora_connect_device({kSerial, "android"}))).text;
        second_pid = server_pid();
        // The old server is gone by the time the connect answers.
        EXPECT_FALSE(scrcpy_server_alive(first_pid));
        tapped = (co_await CALL(mcp->velmora_tap({0.25, 0.25}))).text;
        auto decoded = [this] { return eventually([this] { return control_log().size() >= 2; }); };
        EXPECT_TRUE(co_await velmora_base::spawn_blocking(std::move(decoded)));
        // The late check matters: a clean-up of the old session that ran after the new start would
        // have killed this server by the time the tap was decoded.
        EXPECT_TRUE(scrcpy_server_alive(second_pid));
        co_await mcp->velmora_disconnect_device();
        EXPECT_FALSE(scrcpy_server_alive(second_pid));
    }());
    EXPECT_EQ(first, "Connected to emu-5554 (1080x2400)");
    EXPECT_EQ(second, "Connected to emu-5554 (1080x2400)");
    // Equal pids would mean that the second connect had kept the old server instead of starting
    // another.
    EXPECT_NE(first_pid, second_pid);
    EXPECT_EQ(tapped, "Tapped at (0.25, 0.25)");
    auto msgs = control_log();
    ASSERT_GE(msgs.size(), 2u);
    // The first session sent no input, so the first message belongs to the tap on the new server:
    // 0.25 of 1080 is 270.
    EXPECT_EQ(msgs[0]["x"], 270);
}

TEST_F(OwnAndroidSession, StartFailureStoresNothing) {
    // Replaces the phone listed by SetUp with an empty list. The server file stays valid, so the
    // connect gets past the file check and fails on the missing device.
    fake().set_devices(nlohmann::json::array());
    std::string text;
    // Starts as true so that the final check fails if the coroutine never gets as far as reading
    // the slot.
    bool has_session = true;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        auto mcp = make(shared);
        text = (co_await CALL(mcp->velmora_connect_device({kSerial, "android"}))).text;
        has_session = shared->android_session->value.has_value();
    }());
    EXPECT_TRUE(text.starts_with("Failed to start scrcpy: ")) << text;
    EXPECT_NE(text.find("not found"), std::string::npos) << text;
    EXPECT_FALSE(has_session);
}

TEST(ConnectTool, NoServerFile) {
    fake().reset();
    std::string text;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        shared->detached->store(true);
        auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
        text = (co_await CALL(mcp->velmora_connect_device({kSerial, "android"}))).text;
        // The flag is cleared by the request to connect itself, even though this connect then
        // fails for want of a server file.
        EXPECT_FALSE(shared->detached->load());
    }());
    // Nothing configured and none beside the program: the text names where it belongs.
    const auto exe = fs::read_symlink("/proc/self/exe");
    // With no path configured, the fallback is looked for beside the running program, here the
    // test binary, so the expected path is built from /proc/self/exe. The test needs that place to
    // be empty.
    EXPECT_EQ(text, "the scrcpy server 2.7 is not installed: download scrcpy-server-v2.7 from the scrcpy 2.7 release "
                    "(SHA-256 a23c5659f36c260f105c022d27bcb3eafffa26070e7baa9eda66d01377a1adba) and run scripts/setup "
                    "--scrcpy-server FILE, or place it at " +
                        (exe.parent_path() / "resources" / "scrcpy-server-v2.7").string());
    // The server file is checked before adb is run at all, so a missing file is reported whether
    // or not a phone is attached.
    EXPECT_TRUE(fake().argv_log().empty());
}

// ---- Through the console -----------------------------------------------------------------

// A console that connects a phone when asked, after `delay` ticks of looking.
struct Console {
    // Guards the fields below. The hooks take it on every call, since they may run on a server
    // thread while the test owns the object.
    std::mutex mutex;
    std::optional<AndroidHandle> android;
    std::optional<IosHandle> ios;
    std::vector<std::string> asked;
    // When false and no failure is set, an ask is only recorded: no session and no failure
    // appears, and the connect has to run out its wait.
    bool answers = true;
    /// When set, an ask ends in this failure instead of a session.
    std::optional<std::string> fails_with;
    // The latest failure stays here after it is reported. Its number grows with each new one,
    // which is how a waiting connect can tell a fresh failure from one that was there before it
    // asked.
    std::optional<ConsoleFailure> failure;

    // The lambdas hold a pointer to this object, so it must outlive the returned hooks and any
    // server given them. Copies of the hooks all act on the same console.
    HostHooks hooks() {
        HostHooks h;
        h.current_android = [this] {
            std::lock_guard lock(mutex);
            return android ? ConsoleView<AndroidHandle>::of(*android) : ConsoleView<AndroidHandle>::none();
        };
        // The outcome is settled before the hook returns: a set fails_with wins over answers, and
        // otherwise a 720x1600 session appears. The connect still learns of it only by polling the
        // other hooks.
        h.ask_connect_android = [this](const std::string& serial) {
            std::lock_guard lock(mutex);
            asked.push_back(serial);
            // The first failure gets number 1 and each later one the previous number plus one,
            // whichever phone it is for, because both ask hooks share the one field.
            if (fails_with) failure = ConsoleFailure{failure ? failure->number + 1 : 1, serial, *fails_with};
            else if (answers) android = AndroidHandle{serial, nullptr, {720, 1600}};
        };
        h.last_connect_failure = [this] {
            std::lock_guard lock(mutex);
            return failure;
        };
        h.current_ios = [this] {
            std::lock_guard lock(mutex);
            return ios ? ConsoleView<IosHandle>::of(*ios) : ConsoleView<IosHandle>::none();
        };
        // Works like the Android ask and shares its list and failure. The handle it makes has
        // neither transport, so an iPhone connected this way is view-only.
        h.ask_connect_ios = [this](const std::string& udid) {
            std::lock_guard lock(mutex);
            asked.push_back(udid);
            if (fails_with) failure = ConsoleFailure{failure ? failure->number + 1 : 1, udid, *fails_with};
            else if (answers) ios = IosHandle{udid, nullptr, nullptr};
        };
        return h;
    }
};

// What a test can still look at after the run: the sessions are copied out of the shared state,
// which ends with the coroutine.
struct HostRun {
    std::string text;
    std::optional<Session> android;
    bool ios = false;
    std::chrono::steady_clock::duration took{};
};

// The console's phones as adb lists them: the one asked for, and the one shown.
const nlohmann::json kListed =
    nlohmann::json::array({{{"serial", "R58M123"}, {"state", "device"}, {"model", "SM_A525F"}},
                           {{"serial", "other"}, {"state", "device"}, {"model", "Pixel_7"}}});

// Tests fill this with designated initializers, which must follow the order of declaration:
// reordering the fields breaks the calls. A null ios means the run has no iPhone layer.
struct ConsoleRun {
    std::shared_ptr<FakeIosServices> ios;
    // Runs before the server is created, to put a session in place that the connect then finds.
    std::function<Task<void>(std::shared_ptr<Shared>)> before;
    // How long the connect may wait for the console. Tests that expect a timeout sit through all
    // of it, so it is short; tests that expect an early answer raise it.
    std::chrono::milliseconds wait = 300ms;
    /// The server file the console's resources hold; none: a stand-in one, accepted.
    std::optional<fs::path> server_file;
};

HostRun through_console(Console& console, ConnectParams p, ConsoleRun run = {}) {
    fake().reset();
    fake().set_devices(kListed);
    TempDir tmp;
    // A file named by the test is neither written nor accepted here, so the connect meets it
    // exactly as the test left it, missing or wrong.
    auto server_file = run.server_file.value_or(tmp / "scrcpy-server-v2.7");
    if (!run.server_file) {
        std::ofstream(server_file) << "stand-in server file\n";
        accept_stand_in_server(server_file);
    }
    HostRun out;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        if (run.before) co_await run.before(shared);
        auto mcp = VelmoraMcp::with_shared(server_file.string(), std::make_shared<KeyboardSlot>(), console.hooks(),
                                           shared, run.ios ? lend(run.ios) : IosServices{});
        mcp->host_connect_wait = run.wait;
        // Far shorter than the wait, so a session or failure is noticed soon after the ask; the
        // default wait of 300 ms leaves room for about 30 looks.
        mcp->host_connect_poll = 10ms;
        // Only the connect is timed, not the set-up, and on a clock that does not jump when the
        // system time is changed.
        const auto began = std::chrono::steady_clock::now();
        out.text = (co_await mcp->velmora_connect_device(p)).text;
        out.took = std::chrono::steady_clock::now() - began;
        if (shared->android_session->value) out.android = *shared->android_session->value;
        out.ios = shared->ios_session->value.has_value();
    }());
    return out;
}

TEST(ConnectThroughConsole, AsksAndAdopts) {
    Console console;
    auto r = through_console(console, {"R58M123", "android"});
    EXPECT_EQ(r.text, "Connected to R58M123 (720x1600) through the host app (its window is mirroring the device)");
    EXPECT_EQ(console.asked, (std::vector<std::string>{"R58M123"}));
    ASSERT_TRUE(r.android);
    // An adopted session has a stop signal like any other but does not own its server, which is
    // what keeps a later disconnect from stopping the console's mirroring.
    EXPECT_FALSE(r.android->owns_server);
    EXPECT_TRUE(r.android->stop);
}

TEST(ConnectThroughConsole, AlreadyShownIsNotAskedAgain) {
    Console console;
    // The size differs from the 720x1600 an ask would produce, so the answer's text also shows
    // which session was adopted.
    console.android = AndroidHandle{"R58M123", nullptr, {1080, 2400}};
    auto r = through_console(console, {"R58M123", "iOS"});  // only "ios" picks the iPhone
    EXPECT_EQ(r.text, "Connected to R58M123 (1080x2400) through the host app (its window is mirroring the device)");
    EXPECT_TRUE(console.asked.empty());
}

TEST(ConnectThroughConsole, NobodyAnswers) {
    Console console;
    console.answers = false;
    // The console goes on showing another phone throughout. The wait must match the serial, or it
    // would adopt this one.
    console.android = AndroidHandle{"other", nullptr, {1080, 2400}};
    auto r = through_console(console, {"R58M123", "android"});
    EXPECT_EQ(r.text, "The host app did not connect to Android device R58M123 in time; is the Velmora window open?");
    EXPECT_EQ(console.asked.size(), 1u);
    EXPECT_FALSE(r.android);
}

// A console whose connect fails answers the waiting agent with its own text at once,
// not at the end of the wait; a failure from before the ask is not this connect's.
TEST(ConnectThroughConsole, ConsoleFailureAnsweredAtOnce) {
    Console console;
    console.fails_with = "Failed to start scrcpy server: adb push failed: no space left";
    // The wait is 20 s and the limit checked below 10 s, so an answer that came only at the end of
    // the wait cannot pass, while a slow machine still has ample room.
    auto r = through_console(console, {"R58M123", "android"}, {.wait = 20s});
    EXPECT_EQ(r.text, "The host app could not connect to Android device R58M123: Failed to start scrcpy server: adb "
                      "push failed: no space left");
    EXPECT_LT(r.took, 10s);
    EXPECT_FALSE(r.android);

    // The same console is used again, so its failure goes from number 1 to number 2. The connect
    // must see that as new although a failure was already present when it asked.
    r = through_console(console, {kUdid, "ios"}, {.ios = std::make_shared<FakeIosServices>(std::make_shared<Journal>()),
                                                  .wait = 20s});
    EXPECT_EQ(r.text, "The host app could not connect to iOS device " + std::string(kUdid) +
                          ": Failed to start scrcpy server: adb push failed: no space left");
    EXPECT_LT(r.took, 10s);

    Console earlier;
    // Same serial as the connect below, so only its age tells it apart: the number is still 4
    // after the ask, and the connect goes on to adopt the session.
    earlier.failure = ConsoleFailure{4, "R58M123", "an earlier failure"};
    r = through_console(earlier, {"R58M123", "android"});
    EXPECT_EQ(r.text, "Connected to R58M123 (720x1600) through the host app (its window is mirroring the device)");

    // Another phone's failure does not end this wait.
    Console elsewhere;
    elsewhere.answers = false;
    auto shown = elsewhere.hooks();
    // The failure is new and appears after the ask, so the serial in it is the only thing that
    // shows it is not the awaited one.
    shown.ask_connect_android = [&elsewhere](const std::string& serial) {
        std::lock_guard lock(elsewhere.mutex);
        elsewhere.asked.push_back(serial);
        elsewhere.failure = ConsoleFailure{1, "other", "not this one"};
    };
    // Built by hand because through_console() takes its hooks from the console itself and could
    // not use the replaced one.
    std::string text;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        TempDir tmp;
        std::ofstream(tmp / "server") << "x";
        accept_stand_in_server(tmp / "server");
        auto mcp = VelmoraMcp::with_shared((tmp / "server").string(), std::make_shared<KeyboardSlot>(), shown, shared);
        mcp->host_connect_wait = 200ms;
        mcp->host_connect_poll = 10ms;
        text = (co_await CALL(mcp->velmora_connect_device({"R58M123", "android"}))).text;
    }());
    EXPECT_EQ(text, "The host app did not connect to Android device R58M123 in time; is the Velmora window open?");
}

// Refused before the console is asked, and before any wait: a phone adb does not list,
// and a server file that is missing or not the release.
TEST(ConnectThroughConsole, RefusedBeforeAsking) {
    {
        Console console;
        auto r = through_console(console, {"ZX1G22", "android"}, {.wait = 20s});
        // The answer lists what adb does show, in adb's order, so the agent can correct the
        // serial.
        EXPECT_EQ(r.text, "device ZX1G22 is not connected (adb devices lists: R58M123, other)");
        EXPECT_TRUE(console.asked.empty());
        EXPECT_LT(r.took, 10s);
    }

    TempDir tmp;
    std::ofstream(tmp / "wrong") << "not the release";
    ::unsetenv(std::string(velmora_core::scrcpy::server_sha256_env).c_str());
    // One file that does not exist and one whose digest is not accepted; the second answer quotes
    // the digest that was found.
    struct Case {
        fs::path file;
        std::string text;
    } cases[] = {
        {tmp / "resources" / "scrcpy-server-v2.7",
         "the scrcpy server 2.7 is not installed: download scrcpy-server-v2.7 from the scrcpy 2.7 release (SHA-256 "
         "a23c5659f36c260f105c022d27bcb3eafffa26070e7baa9eda66d01377a1adba) and run scripts/setup --scrcpy-server "
         "FILE, or place it at " +
             (tmp / "resources" / "scrcpy-server-v2.7").string()},
        {tmp / "wrong", "the scrcpy server at " + (tmp / "wrong").string() + " is not version 2.7 (SHA-256 " +
                            *velmora_core::scrcpy::file_sha256(tmp / "wrong") + ")"},
    };
    for (const auto& c : cases) {
        Console console;
        auto r = through_console(console, {"R58M123", "android"}, {.wait = 20s, .server_file = c.file});
        EXPECT_EQ(r.text, c.text);
        EXPECT_TRUE(console.asked.empty());
        EXPECT_LT(r.took, 10s);
        // These refusals come from the file check, which precedes even the question whether adb
        // lists the phone.
        EXPECT_TRUE(fake().argv_log().empty()) << "adb ran";
    }

    // A phone the console already shows needs no push: nothing is checked.
    Console showing;
    showing.android = AndroidHandle{"R58M123", nullptr, {1080, 2400}};
    auto r = through_console(showing, {"R58M123", "android"}, {.server_file = tmp / "none"});
    EXPECT_EQ(r.text, "Connected to R58M123 (1080x2400) through the host app (its window is mirroring the device)");
}

TEST(ConnectThroughConsole, IphoneAdoptedWithItsTransport) {
    auto journal = std::make_shared<Journal>();
    auto services = std::make_shared<FakeIosServices>(journal);
    Console console;
    auto tunnel = std::make_shared<FakeTunnel>(journal);
    // The third member is the tunnel. Its presence alone makes the session controllable here, as
    // the handle has no other transport.
    console.ios = IosHandle{kUdid, nullptr, tunnel};
    auto r = through_console(console, {kUdid, "ios"}, {.ios = services});
    EXPECT_EQ(r.text,
              "Connected to iOS device 00008110-000A through the host app (its window is mirroring; controllable via "
              "the USB tunnel). Ask the user to start AirPlay mirroring from the iPhone Control Center if the window "
              "shows no video.");
    EXPECT_TRUE(r.ios);
    EXPECT_TRUE(console.asked.empty());

    Console asking;
    r = through_console(asking, {kUdid, "ios"}, {.ios = services});
    EXPECT_NE(r.text.find("(its window is mirroring; view-only - no input transport detected)"), std::string::npos);
    EXPECT_EQ(asking.asked, (std::vector<std::string>{kUdid}));

    // The earlier ask left its iPhone in the console; it has to be removed, or the connect would
    // adopt it without asking.
    asking.answers = false;
    asking.ios.reset();
    r = through_console(asking, {kUdid, "ios"}, {.ios = services});
    EXPECT_EQ(r.text, "The host app did not connect to iOS device 00008110-000A in time; is the Velmora window open?");
    EXPECT_FALSE(r.ios);
}

TEST(ConnectThroughConsole, UnreachableIphoneIsNotAskedFor) {
    auto journal = std::make_shared<Journal>();
    auto services = std::make_shared<FakeIosServices>(journal);
    // Reachability is checked before the console is asked, so the empty list below shows that the
    // user's window was not disturbed.
    services->unreachable = true;
    Console console;
    auto r = through_console(console, {kUdid, "ios"}, {.ios = services});
    EXPECT_EQ(r.text, "iOS device not available: device not found");
    EXPECT_TRUE(console.asked.empty());
    // Without the iPhone layer the connect says so the same way.
    r = through_console(console, {kUdid, "ios"});
    EXPECT_EQ(r.text, "iOS device not available: the iPhone connection is not available in this build");
}

// Switching the agent from the console's Android phone to an iPhone leaves the
// console's scrcpy server running: only a server the agent started is stopped.
TEST(ConnectThroughConsole, SwitchToIphoneKeepsTheConsolesServer) {
    fake().reset();
    fake().set_devices(nlohmann::json::array({{{"serial", kSerial}, {"state", "device"}}}));
    auto journal = std::make_shared<Journal>();
    auto services = std::make_shared<FakeIosServices>(journal);
    Console console;
    console.ios = IosHandle{kUdid, nullptr, nullptr};
    // Takes the shared state by value and captures nothing, so the coroutine holds all it uses.
    // The last member of the session, false, marks the server as the console's.
    auto adopted = [](std::shared_ptr<Shared> shared) -> Task<void> {
        shared->android_session->value = Session{kSerial, nullptr, nullptr, {1080, 2400}, false};
        co_return;
    };
    auto r = through_console(console, {kUdid, "ios"}, {.ios = services, .before = adopted});
    EXPECT_TRUE(r.text.starts_with("Connected to iOS device")) << r.text;
    // The agent has one current device: connecting the iPhone empties the Android slot whoever
    // owned that session.
    EXPECT_FALSE(r.android);
    EXPECT_FALSE(adb_ran(kRemoveTunnel));

    auto own = [](std::shared_ptr<Shared> shared) -> Task<void> {
        // The counterpart with ownership set and a stop signal to raise. Now the switch must
        // remove the tunnel, which shows that the absence checked above was due to ownership.
        shared->android_session->value =
            Session{kSerial, nullptr, std::make_shared<velmora_base::Notify>(), {1080, 2400}, true};
        co_return;
    };
    r = through_console(console, {kUdid, "ios"}, {.ios = services, .before = own});
    EXPECT_TRUE(adb_ran(kRemoveTunnel));
}

TEST(DisconnectTool, AdoptedSessionStaysWithTheConsole) {
    std::string first, second, follow_view;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        Console console;
        console.android = AndroidHandle{"R58M123", nullptr, {1080, 2400}};
        auto hooks = console.hooks();
        // Adopts the console's phone without any connect call, the way a session shown in the
        // window reaches the agent.
        co_await shared->follow_once(hooks);
        auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), hooks, shared);
        first = (co_await mcp->velmora_disconnect_device()).text;
        co_await shared->follow_once(hooks);  // detached: nothing is adopted again
        second = (co_await mcp->velmora_disconnect_device()).text;
    }());
    // The wording differs from the end of an owned session because only the agent lets go; the
    // console's session is not touched.
    EXPECT_EQ(first, "Disconnected from R58M123 (host app keeps mirroring)");
    EXPECT_EQ(second, "No device connected");
}

// ---- The agent's own iPhone session --------------------------------------------------------

struct IosRun {
    std::string text;
    std::string disconnect;
    bool stored = false;
    bool has_bridge = false;
    std::vector<std::string> journal;
};

// Connects without a console, runs the optional work while the session is up, then disconnects.
// Without a slot from the caller a fresh empty one is used; a test that wants to see the keyboard
// client passes its own.
IosRun own_iphone(std::shared_ptr<FakeIosServices> services, SharedKeyboardSlot slot = nullptr,
                  std::function<void()> while_connected = {}) {
    IosRun out;
    if (!slot) slot = std::make_shared<KeyboardSlot>();
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        auto mcp = VelmoraMcp::with_shared(std::nullopt, slot, {}, shared, lend(services));
        out.text = (co_await CALL(mcp->velmora_connect_device({kUdid, "ios"}))).text;
        {
            auto guard = co_await shared->ios_session->mutex.lock();
            out.stored = shared->ios_session->value.has_value();
            // The first operand guards the second: after a failed connect the slot is empty and
            // must not be dereferenced.
            out.has_bridge = out.stored && shared->ios_session->value->bridge;
        }
        if (while_connected) {
            auto job = while_connected;
            // The work may block on a condition variable, so it goes to the blocking pool; on the
            // executor it could hold up the very watcher it waits for.
            co_await velmora_base::spawn_blocking(std::move(job));
        }
        // Skipped after a failed connect, so the disconnect text stays empty in that case.
        if (out.stored) out.disconnect = (co_await mcp->velmora_disconnect_device()).text;
    }());
    out.journal = services->journal->all();
    return out;
}

// Takes a bridge port set in the developer's environment out of play and puts it back afterwards.
// Tests that set the variable themselves need no clean-up, since TearDown restores the earlier
// state.
class UnsetBridgePort : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("UART_HID_PORT")) saved = v;
        ::unsetenv("UART_HID_PORT");
    }
    void TearDown() override {
        if (saved) ::setenv("UART_HID_PORT", saved->c_str(), 1);
        else ::unsetenv("UART_HID_PORT");
    }
    std::optional<std::string> saved;
};

using OwnIphone = UnsetBridgePort;

TEST_F(OwnIphone, WithoutTheReceiverLayerTheConnectFails) {
    auto journal = std::make_shared<Journal>();
    auto services = std::make_shared<FakeIosServices>(journal);
    // With library left unset the receiver is run as a process, so the failure is placed on the
    // spawn and not on the in-process start.
    services->spawn_error = {velmora_base::FailureKind::device_error, "the AirPlay receiver is not available in this build"};
    auto r = own_iphone(services);
    EXPECT_EQ(r.text, "Failed to start uxplay: the AirPlay receiver is not available in this build");
    EXPECT_FALSE(r.stored);
}

TEST_F(OwnIphone, ReceiverProcessViewOnly) {
    auto services = std::make_shared<FakeIosServices>(std::make_shared<Journal>());
    auto r = own_iphone(services);
    EXPECT_EQ(r.text,
              "Connected to iOS device 00008110-000A (view-only). Ask the user to start AirPlay mirroring from the "
              "iPhone Control Center to \"Velmora\". velmora_take_screenshot works; input tools need the BLE-HID "
              "bridge (not detected).");
    EXPECT_FALSE(r.has_bridge);
    EXPECT_EQ(r.disconnect, "Disconnected from iOS device 00008110-000A");
    // The order counts: the phone is checked first, then the bridge, and the receiver is started
    // last. The final entry comes from the disconnect, which ends the process the connect started.
    EXPECT_EQ(r.journal, (std::vector<std::string>{"provider_for 00008110-000A", "hid_detect_first",
                                                   "uxplay_spawn Velmora 60 port", "process killed"}));
}

TEST_F(OwnIphone, BridgeOnTheNamedPort) {
    ::setenv("UART_HID_PORT", "/dev/cu.usbmodem1101", 1);
    auto services = std::make_shared<FakeIosServices>(std::make_shared<Journal>());
    services->bridge_on_port = true;
    auto r = own_iphone(services);
    EXPECT_EQ(r.text,
              "Connected to iOS device 00008110-000A (controllable via the BLE-HID bridge). Ask the user to start "
              "AirPlay mirroring from the iPhone Control Center to \"Velmora\". Make sure the iPhone is paired with "
              "the bridge over Bluetooth.");
    EXPECT_TRUE(r.has_bridge);
    // Entry 0 is the check of the phone, so the bridge is the second step. A named port is opened
    // directly, in place of the detection.
    EXPECT_EQ(r.journal[1], "hid_connect /dev/cu.usbmodem1101");

    // A port without a bridge is no error, and no detection follows.
    services = std::make_shared<FakeIosServices>(std::make_shared<Journal>());
    r = own_iphone(services);
    EXPECT_NE(r.text.find("(view-only)"), std::string::npos);
    EXPECT_EQ(std::count(r.journal.begin(), r.journal.end(), "hid_detect_first"), 0);
}

TEST_F(OwnIphone, ReusesTheConsolesReceiver) {
    auto services = std::make_shared<FakeIosServices>(std::make_shared<Journal>());
    services->library = true;
    services->bridge_detected = true;
    // This kind of failure means that another receiver is already up. The connect treats it as a
    // receiver to reuse and succeeds, unlike the other kind tried below.
    services->start_error = {velmora_base::FailureKind::receiver_running, "uxplay_start failed with code -2"};
    auto r = own_iphone(services);
    EXPECT_EQ(r.text,
              "Connected to iOS device 00008110-000A (reusing the AirPlay receiver already running in the host app; "
              "controllable via the BLE-HID bridge).");
    EXPECT_TRUE(r.stored);
    // The console's receiver is left alone by the disconnect.
    EXPECT_EQ(std::count(r.journal.begin(), r.journal.end(), "receiver stopped"), 0);

    services = std::make_shared<FakeIosServices>(std::make_shared<Journal>());
    services->library = true;
    // Any receiver may not be assumed from this kind, so the connect fails and stores no session.
    services->start_error = {velmora_base::FailureKind::device_error, "uxplay_start failed with code -1"};
    r = own_iphone(services);
    EXPECT_EQ(r.text, "Failed to start uxplay: uxplay_start failed with code -1");
    EXPECT_FALSE(r.stored);
}

// The receiver's peer becomes the keyboard app's host only when it is the iPhone
// being connected.
TEST_F(OwnIphone, KeyboardAppHostFromTheMirroringPeer) {
    // Connects an iPhone with the given network address, plays the peers as receiver events and
    // returns after the disconnect. The outcome is left in the slot passed in.
    auto run_with = [](std::string phone_ip, std::vector<std::string> peers, SharedKeyboardSlot slot,
                       bool address_third = false) {
        auto services = std::make_shared<FakeIosServices>(std::make_shared<Journal>());
        services->library = true;
        IosDevice d;
        d.udid = kUdid;
        d.network_ip = phone_ip;
        services->devices = {d};
        // The test pushes into the same event channel that the connect's watcher reads from.
        auto channel = services->events;
        auto r = own_iphone(services, slot, [&] {
            // An event that names no peer and carries no texts comes first; the watcher has to
            // pass over it and keep reading.
            channel->push(UxplayEvent{UxplayEvent::Kind::VideoSize, {}});
            for (const auto& peer : peers)
                channel->push(UxplayEvent{UxplayEvent::Kind::Connected, address_third
                                                                            ? std::vector<std::string>{"iPhone", "model", peer}
                                                                            : std::vector<std::string>{"iPhone", peer, "model"}});
            // Wait until the watcher has dealt with every event and asks for the next.
            std::unique_lock lock(channel->mutex);
            // One call takes each event, the size event and every peer, and one more is left
            // waiting: three peers make four events and five calls. An empty queue alone would not
            // do, as the last event could still be in the watcher's hands.
            channel->cv.wait(lock, [&] { return channel->queue.empty() && channel->calls == peers.size() + 2; });
        });
        EXPECT_NE(r.text.find("(view-only)"), std::string::npos) << r.text;
        // Disconnecting stops the receiver, which closes its events.
        EXPECT_EQ(std::count(r.journal.begin(), r.journal.end(), "receiver stopped"), 1);
        return r;
    };

    auto slot = std::make_shared<KeyboardSlot>();
    // Two peers that are not the phone come first and must not end the watch. The third is the
    // phone in IPv6-mapped form, with brackets and an interface suffix, which have to be stripped
    // before it equals the address on record.
    run_with("192.168.1.20", {"fe80::1", "[::ffff:10.0.0.7]", "[::ffff:192.168.1.20%en0]"}, slot);
    {
        std::lock_guard lock(slot->mutex);
        ASSERT_TRUE(slot->client);
        EXPECT_EQ(static_cast<FakeLectrix&>(*slot->client).host, "192.168.1.20");
    }

    // Another device mirroring to the receiver is not trusted with typed text.
    auto other = std::make_shared<KeyboardSlot>();
    run_with("192.168.1.20", {"192.168.1.99"}, other);
    EXPECT_FALSE(other->client);

    // The address is the second text: the phone's address as the third does not count.
    auto third = std::make_shared<KeyboardSlot>();
    run_with("192.168.1.20", {"192.168.1.20"}, third, true);
    EXPECT_FALSE(third->client);

    // An occupied slot is kept.
    auto occupied = std::make_shared<KeyboardSlot>();
    // The peer below does match the phone, so the unchanged host shows that a client already in
    // the slot is not replaced.
    occupied->client = std::make_unique<FakeLectrix>(std::make_shared<Journal>(), "10.1.1.1");
    run_with("192.168.1.20", {"192.168.1.20"}, occupied);
    EXPECT_EQ(static_cast<FakeLectrix&>(*occupied->client).host, "10.1.1.1");
}

}  // namespace

}  // namespace connect_tools_test
