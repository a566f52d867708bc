// The iPhone's console commands: the version gate, the text default and the
// keyboard link, input routing and text delivery, the connect and the input switch.
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "ios_connect.hpp"
#include "ios_default_fakes.hpp"
#include "ios_input.hpp"
#include "ios_video.hpp"
#include "peer_process.hpp"
#include "rtp_capture.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_ios/hid.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

#include <poll.h>

namespace ios_commands_test {

using namespace app_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vb = velmora_base;
namespace tunnel = velmora_ios::tunnel;

namespace {

// The keyboard client's first dial runs on a blocking-pool thread. Were OpenSSL set
// up there, its set-up would leave that thread's error state behind at exit: set it
// up on the main thread first.
struct OpensslSetUp : ::testing::Environment {
    void SetUp() override { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }
};
// gtest takes ownership of the environment, so nothing deletes it here. Registering it during
// static initialisation makes it known before the test run starts, and gtest calls SetUp on it
// ahead of the first test.
const auto* const openssl_ready = ::testing::AddGlobalTestEnvironment(new OpensslSetUp);

// What the fakes below saw, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string l) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(l));
    }
    // Hands out a copy made under the lock, so a test can walk the lines while the fakes go on
    // adding to them from runtime threads.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Compares whole lines, so a trailing space counts: "hid_connect " matches just the attempt
    // with an empty port name.
    bool has(std::string_view l) {
        auto v = all();
        return std::find(v.begin(), v.end(), l) != v.end();
    }
};

/// A tunnel start that found a developer service missing, as the iPhone layer says it.
std::unexpected<vb::FailureText> not_offered(std::string service) {
    // The kind matters besides the text: in ConnectRefusals a start refused this way leads to a
    // preparation of the developer image, while a plain string such as the build timeout leads
    // straight to the AirPlay fallback.
    return std::unexpected(vb::FailureText(vb::Failure{vb::FailureKind::service_missing, "device does not offer " + service}));
}

// Text is written out; any other input is named by its position in the TunnelInput variant.
// Reordering the alternatives of that variant therefore changes expected lines such as "tunnel
// input 1".
std::string describe(const velmora_mcp::TunnelInput& in) {
    if (auto* t = std::get_if<tunnel::input::Text>(&in)) return "text " + t->text;
    return "input " + std::to_string(in.index());
}

// A tunnel whose answers the test steers through the public fields. input() journals the line
// before it asks answer(), so an input that fails or hangs still shows up in the journal. When
// both are set, hang wins over fail.
class FakeTunnel final : public velmora_mcp::TunnelHandle {
public:
    explicit FakeTunnel(std::shared_ptr<Journal> j) : journal(std::move(j)) {
        auto [tx, rx] = tunnel::frame_channel(120);
        sender = std::move(tx);
        receiver = std::move(rx);
    }
    bool input_ready() const override { return ready; }
    std::optional<std::chrono::milliseconds> frame_age() const override { return std::nullopt; }
    vb::Task<std::expected<void, std::string>> input(velmora_mcp::TunnelInput in) override {
        journal->add("tunnel " + describe(in));
        return answer();
    }
    vb::Task<std::expected<void, std::string>> answer() {
        // Nobody else can reach this temporary Notify, so the wait ends only when the caller gives
        // up. The temporary lives until the whole co_await expression is done, which keeps it
        // valid while the coroutine is suspended.
        if (hang) co_await vb::Notify().notified();
        if (fail) co_return std::unexpected(*fail);
        co_return std::expected<void, std::string>{};
    }
    void stop() override {
        stopped = true;
        journal->add("tunnel stop");
    }
    // The receiving end can be taken once: the exchange leaves nullopt behind, which is what a
    // second caller gets.
    std::optional<tunnel::FrameReceiver> take_frames() override { return std::exchange(receiver, std::nullopt); }

    std::shared_ptr<Journal> journal;
    bool ready = true;
    bool hang = false;
    std::optional<std::string> fail;
    // Atomic because a screen task may stop the tunnel on a runtime thread while the test polls
    // the flag.
    std::atomic<bool> stopped = false;
    // Kept so that the frame channel stays open for as long as the fake lives. Dropping the last
    // sender ends the stream, and with it the session whose screen it feeds.
    tunnel::FrameSender sender;
    std::optional<tunnel::FrameReceiver> receiver;
};

class FakeBridge final : public velmora_mcp::HidSession {
public:
    FakeBridge(std::shared_ptr<Journal> j, std::string port, std::string reply = "OK",
               std::chrono::milliseconds delay = {})
        : journal(std::move(j)), port_(std::move(port)), reply_(std::move(reply)), delay_(delay) {}
    std::expected<std::string, std::string> send(std::string_view line) override {
        journal->add("bridge write " + std::string(line));
        // The pause sits between the two journal lines and blocks the calling thread. Were two
        // sends to overlap, the second write would land before the first reply, which is how the
        // ordering test would notice.
        std::this_thread::sleep_for(delay_);
        journal->add("bridge reply " + std::string(line));
        return reply_;
    }
    std::string port() const override { return port_; }

private:
    std::shared_ptr<Journal> journal;
    std::string port_, reply_;
    std::chrono::milliseconds delay_;
};

class FakeLectrix final : public velmora_mcp::LectrixClient {
public:
    FakeLectrix(std::shared_ptr<Journal> j, std::string host, std::uint16_t port, bool reachable)
        : journal(std::move(j)), host(std::move(host)), port(port), reachable(reachable) {}
    bool connected() const override { return open; }
    // The dial is journaled before its outcome is known, so a refused one is visible too. On
    // refusal open stays false, and because reachable can be changed on the same client, a later
    // dial may succeed.
    std::expected<void, std::string> connect() override {
        journal->add("lectrix dial " + host + ":" + std::to_string(port));
        if (!reachable) return std::unexpected(std::string("connect 127.0.0.1: Connection refused"));
        open = true;
        return {};
    }
    std::expected<void, std::string> send_text(std::string_view text) override {
        journal->add("lectrix text " + std::string(text));
        return {};
    }
    std::expected<void, std::string> enter() override {
        journal->add("lectrix enter");
        return {};
    }
    void set_port(std::uint16_t p) override {
        port = p;
        journal->add("lectrix port " + std::to_string(p));
    }
    std::shared_ptr<Journal> journal;
    std::string host;
    std::uint16_t port;
    bool reachable;
    bool open = false;
};

class FakeProcess final : public velmora_mcp::ReceiverProcess {
public:
    // The token stands for the process's end. Copies share their state, so both start_kill() and a
    // test cancelling FakeIos::process_exit wake whoever awaits wait().
    FakeProcess(std::shared_ptr<Journal> j, vb::CancellationToken exit) : journal(std::move(j)), exited(std::move(exit)) {}
    bool start_kill() override {
        journal->add("uxplay kill");
        exited.cancel();
        return true;
    }
    vb::Task<void> wait() override { co_await exited.cancelled(); }
    std::shared_ptr<Journal> journal;
    vb::CancellationToken exited;
};

// The iPhone layer as the connect sees it, scripted per test.
class FakeIos final : public velmora_mcp_testing::DefaultDevices,
                      public velmora_mcp_testing::DefaultTunnels,
                      public velmora_mcp_testing::DefaultLinks,
                      public velmora_mcp_testing::DefaultScreenshots,
                      public velmora_mcp_testing::DefaultDeveloperImage,
                      public velmora_mcp_testing::DefaultApps {
public:
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<velmora_mcp::IosDevice> devices;
    std::optional<std::string> provider_error;
    // One entry is used up by each start_tunnel call, front first. What is left over tells a test
    // how many starts were not made, and an empty queue answers with an error.
    std::deque<std::expected<std::shared_ptr<velmora_mcp::TunnelHandle>, vb::FailureText>> tunnels;
    std::expected<bool, std::string> tunnel_ready = true;
    std::expected<bool, std::string> classic_ready = true;
    std::expected<velmora_mcp::PreparedImage, velmora_mcp::ImageFailure> image =
        velmora_mcp::PreparedImage{"22A100", true};
    std::optional<std::string> bridge_port;  // a dongle that answers, on this port
    std::chrono::milliseconds bridge_delay{};
    bool lectrix_reachable = true;
    bool cleanup_pending = false;
    // Serves both reveal and enable. A plain value means success; on an error, reveal passes the
    // text alone, while enable joins it with developer_mode_kind.
    std::expected<void, std::string> developer_mode_answer;
    vb::FailureKind developer_mode_kind = vb::FailureKind::device_error;  // of a refused enable
    velmora_base::FailureText screenshot_failure = std::string("no");
    bool live_tunnel = false;
    vb::CancellationToken process_exit;  // cancelled: the receiver process ended
    std::function<void()> on_start;      // runs inside each tunnel start

    static velmora_mcp::IosDevice phone(std::string udid, std::string version, std::string ip = "") {
        velmora_mcp::IosDevice d;
        d.udid = std::move(udid);
        d.name = "iPhone";
        d.product_type = "iPhone16,1";
        d.ios_version = std::move(version);
        d.connection_type = "usb";
        // An empty address leaves network_ip unset, which is how a phone without a known network
        // address is described.
        if (!ip.empty()) d.network_ip = std::move(ip);
        d.paired = true;
        d.available = true;
        return d;
    }

    vb::Task<std::vector<velmora_mcp::IosDevice>> list_devices() override { co_return devices; }
    vb::Task<std::expected<void, std::string>> provider_for(std::string udid) override {
        journal->add("provider " + udid);
        if (provider_error) co_return std::unexpected(*provider_error);
        co_return std::expected<void, std::string>{};
    }
    vb::Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(
        std::string) override {
        co_return std::unexpected(screenshot_failure);
    }
    vb::Task<std::expected<std::string, std::string>> ensure(std::optional<std::string>, std::string) override {
        co_return std::unexpected(std::string("no"));
    }
    vb::Task<std::expected<std::vector<velmora_mcp::AppInfo>, std::string>> list_apps(std::string,
                                                                                       std::string) override {
        co_return std::unexpected(std::string("no"));
    }
    vb::Task<std::expected<std::uint64_t, vb::FailureText>> launch_app(std::string, std::string) override {
        co_return std::unexpected(std::string("no"));
    }
    vb::Task<std::expected<std::shared_ptr<velmora_mcp::TunnelHandle>, vb::FailureText>> start_tunnel(
        std::string udid, bool video) override {
        journal->add("start_tunnel " + udid + (video ? " video" : " input"));
        // Runs before the scripted result is taken, so a test can change the session slot while
        // the command that asked for the tunnel is still waiting for it.
        if (on_start) on_start();
        if (tunnels.empty()) co_return std::unexpected(std::string("no tunnel scripted"));
        auto t = std::move(tunnels.front());
        tunnels.pop_front();
        co_return t;
    }
    vb::Task<std::expected<bool, std::string>> tunnel_services_ready(std::string udid) override {
        journal->add("probe tunnel " + udid);
        co_return tunnel_ready;
    }
    vb::Task<std::expected<bool, std::string>> classic_screenshot_ready(std::string udid) override {
        journal->add("probe classic " + udid);
        co_return classic_ready;
    }
    vb::Task<std::expected<velmora_mcp::PreparedImage, velmora_mcp::ImageFailure>> prepare_developer_image(
        std::string version, std::string udid) override {
        journal->add("prepare " + udid + " " + version);
        co_return image;
    }
    vb::Task<std::expected<void, vb::Failure>> enable_developer_mode(std::string udid) override {
        journal->add("enable developer mode " + udid);
        if (!developer_mode_answer) co_return std::unexpected(vb::Failure{developer_mode_kind, developer_mode_answer.error()});
        co_return std::expected<void, vb::Failure>{};
    }
    vb::Task<std::expected<void, std::string>> reveal_developer_mode(std::string udid) override {
        journal->add("reveal developer mode " + udid);
        co_return developer_mode_answer;
    }
    bool media_cleanup_pending(std::string) override { return cleanup_pending; }
    bool tunnel_active(std::string) override { return live_tunnel; }
    vb::Task<std::expected<void, std::string>> stop_abandoned_stream(std::string udid) override {
        journal->add("stop stream " + udid);
        // Clearing the flag makes the clean-up a one-time matter: asked again,
        // media_cleanup_pending() answers false.
        cleanup_pending = false;
        co_return std::expected<void, std::string>{};
    }
    std::expected<std::unique_ptr<velmora_mcp::HidSession>, std::string> hid_connect(std::string port) override {
        journal->add("hid_connect " + port);
        // Opening succeeds only for the exact port held in bridge_port. With none set, every name
        // is refused and hid_detect_first() finds nothing, so one field describes the machine with
        // and without a dongle.
        if (!bridge_port || *bridge_port != port) return std::unexpected("open " + port + ": No such file or directory");
        return std::make_unique<FakeBridge>(journal, port, "OK", bridge_delay);
    }
    std::unique_ptr<velmora_mcp::HidSession> hid_detect_first() override {
        journal->add("hid_detect_first");
        if (!bridge_port) return nullptr;
        return std::make_unique<FakeBridge>(journal, *bridge_port, "OK", bridge_delay);
    }
    bool uxplay_available() override { return false; }
    std::expected<std::unique_ptr<velmora_mcp::ReceiverProcess>, velmora_base::Failure> uxplay_spawn(std::uint16_t port,
                                                                                          std::string name,
                                                                                          std::int32_t fps) override {
        // The port number is left out and only its being non-zero is recorded, so an expected
        // journal line need not know which port was picked.
        journal->add("uxplay_spawn " + name + " " + std::to_string(fps) + (port ? " port" : " no port"));
        return std::make_unique<FakeProcess>(journal, process_exit);
    }
    std::unique_ptr<velmora_mcp::LectrixClient> new_lectrix_client(std::string host, std::uint16_t port,
                                                                   std::optional<std::string>) override {
        journal->add("lectrix client " + host + ":" + std::to_string(port));
        return std::make_unique<FakeLectrix>(journal, host, port, lectrix_reachable);
    }
};

// The console's side of a frame channel: every message, parsed.
class RecordingChannel final : public Channel {
public:
    // Called from the screen tasks while the test thread reads, hence the lock. The answer is true
    // each time, so the sender sees a console that is still there.
    bool send(const Json& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        return true;
    }
    bool send_bytes(std::string_view) override { return true; }
    // Goes through send(), so messages given as text and as objects land in one list in the order
    // they came. Text that is not JSON throws here.
    bool send_json(std::string_view text) override { return send(Json::parse(text)); }
    std::vector<Json> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<Json> events(std::string_view name) {
        std::vector<Json> out;
        // Works on the copy from messages(). Indexing a message that has no "event" key inserts a
        // null into that copy and leaves the recorded list as it was.
        for (auto& m : messages())
            if (m["event"] == name) out.push_back(m["data"]);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Json> messages_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    // The pause sits in the loop's step, so the first check comes without delay. The check after
    // the loop catches a condition that came true during the last pause, and makes even a limit of
    // zero test the predicate once.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
        if (pred()) return true;
    return pred();
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string at once, because the pointer from getenv need not
        // survive the setenv below. The name is kept as a bare pointer, so it has to outlive this
        // object, as a literal does.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class IosCommands : public ::testing::Test {
protected:
    void SetUp() override {
        register_commands(router);
        // The options are shared by the whole process; the copy lets TearDown undo what a test put
        // in.
        saved = session_options();
        // mkdtemp writes the chosen name over the X characters, so it needs a writable string
        // rather than a literal.
        std::string t = "/tmp/velmora-ioscmd-XXXXXX";
        dir = ::mkdtemp(t.data());
    }
    // The order matters: a session left over by the test is ended while the test's own options are
    // still in force, and then the saved ones return. The error_code overload keeps a failed
    // removal of the directory from throwing.
    void TearDown() override {
        (void)call("disconnect_device");
        session_options() = saved;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    CommandResult call(std::string_view name, Json args = Json::object()) {
        // A promise can be moved but not copied. Holding it by shared pointer lets the callback be
        // copied and be called after this function's own variables are out of its reach.
        auto answered = std::make_shared<std::promise<CommandResult>>();
        auto future = answered->get_future();
        // Plays the console's part in resolving channel arguments: the one token that connect()
        // sends yields the recording channel, and anything else yields none.
        CommandEnv env{app, "main", [ch = channel](const Json& v) -> std::shared_ptr<Channel> {
                           if (v == "__CHANNEL__:1") return ch;
                           return nullptr;
                       }};
        router.invoke(name, std::move(args), std::move(env),
                      [answered](CommandResult r) { answered->set_value(std::move(r)); });
        // Blocks without a time limit, so the test hangs if a command does not call its callback.
        // In return the tests can read each command as a plain function call.
        return future.get();
    }
    CommandResult connect(std::string udid, Json modes = Json::object()) {
        Json args{{"udid", std::move(udid)}, {"onFrame", "__CHANNEL__:1"}};
        // The modes are laid over the two fixed arguments. A mode that is not given is missing
        // from the call altogether, which is how the defaults of the connect are tested.
        for (auto& [k, v] : modes.items()) args[k] = v;
        return call("connect_ios_device", std::move(args));
    }
    std::optional<IosSession> session() {
        // Returns a copy taken under the slot's mutex, so later changes by a running task do not
        // show in it. The slot is passed as a parameter because parameters live in the coroutine's
        // frame, whereas a capture would live in the lambda object.
        return vb::block_on([](std::shared_ptr<AsyncSlot<IosSession>> slot) -> vb::Task<std::optional<IosSession>> {
            auto lock = co_await slot->mutex.lock();
            co_return slot->value;
        }(app->st->ios_session));
    }
    void use_fake_ios() {
        session_options().ios = velmora_mcp_testing::lend(ios);
        // Every forward is refused after being journaled, so no test that uses this touches a real
        // USB daemon. The journal is captured on its own; one assigned to the fake later would not
        // be used here.
        session_options().usb_forward = [j = ios->journal](std::string udid, std::uint16_t port)
            -> std::expected<std::shared_ptr<velmora_ios::UsbForward>, std::string> {
            j->add("usb_forward " + udid + " " + std::to_string(port));
            return std::unexpected(std::string("usbmuxd connect: No such file or directory"));
        };
    }
    std::shared_ptr<FakeIos> ios = std::make_shared<FakeIos>();
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
    SessionOptions saved;
    fs::path dir;
};

// Waits up to 20 s until the peer's log holds the wanted number of messages. Each round reads the
// file from its start into an emptied list, so nothing is counted twice. On a timeout it returns
// what there is, so the caller has to check the size.
std::vector<Json> app_messages(const fs::path& log, std::size_t want) {
    std::vector<Json> out;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
        out.clear();
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            if (auto j = Json::parse(l); j["event"] == "message") out.push_back(j);
        if (out.size() >= want) break;
    }
    return out;
}

}  // namespace

TEST(VersionGate, MajorVersionOf27OrMore) {
    using ios_connect::tunnel_supported_for;
    struct Case {
        std::optional<std::string> version;
        bool supported;
    };
    // What counts is the number before the first dot, with one leading plus allowed: "026.9" reads
    // as 26 and is refused, "+0" as 0. 4294967295 is the largest 32-bit value and still reads;
    // 99999999999 does not fit and is treated as unreadable. "++27" passes for that reason too,
    // not because it holds a 27.
    const Case cases[] = {
        {"27.0", true}, {"27", true}, {"+27", true}, {"28.1.2", true}, {"4294967295", true},
        {"26.4", false}, {"17.0", false}, {"+0", false}, {"026.9", false},
        // Nothing readable before the first dot: the phone is let through.
        {"", true}, {"abc", true}, {"-1.2", true}, {"99999999999.1", true}, {"+", true}, {"-", true},
        {"++27", true}, {" 26", true}, {".26", true}, {std::nullopt, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunnel_supported_for(c.version), c.supported) << (c.version ? *c.version : "(none)");
}

TEST_F(IosCommands, TextDefaultTakesEveryNameOfAMethod) {
    EXPECT_EQ(call("get_unicode_text_default").value(), "clipboard");
    // Names are trimmed and lower-cased before they are looked up: "Keyboard " is another name for
    // lectrix and "PASTE" for clipboard. The refusal below quotes the cleaned name, so " Morse"
    // appears as "morse", and the setting made before it stays.
    EXPECT_EQ(call("set_unicode_text_default", {{"method", "Keyboard "}}).value(), "lectrix");
    EXPECT_EQ(call("get_unicode_text_default").value(), "lectrix");
    EXPECT_EQ(call("set_unicode_text_default", {{"method", "PASTE"}}).value(), "clipboard");
    auto refused = call("set_unicode_text_default", {{"method", " Morse"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"(unknown input method "morse" (expected "clipboard" or "lectrix"))");
    EXPECT_EQ(call("get_unicode_text_default").value(), "clipboard");
    EXPECT_EQ(call("set_unicode_text_default").error(),
              "invalid args `method` for command `set_unicode_text_default`: command set_unicode_text_default "
              "missing required key method");
}

TEST_F(IosCommands, LectrixLinkOverWifi) {
    // This test talks to a real process over loopback, so it puts in device_ios_services() in
    // place of FakeIos, whose keyboard client merely journals its calls.
    session_options().ios = velmora_mcp::device_ios_services();
    PeerProcess keyboard({.program = "/usr/bin/python3",
                          .args = {std::string(VELMORA_TESTING_DIR) + "/lectrix/app.py", "--log",
                                   (dir / "app.jsonl").string(), "--script",
                                   R"({"on_open":"silent","on_hello":"context"})"}});
    ASSERT_TRUE(keyboard.ok()) << keyboard.error();
    const auto port = std::to_string(keyboard.port());

    EXPECT_EQ(call("get_lectrix_configured").value(), false);
    auto r = call("set_lectrix", {{"host", "  127.0.0.1 "}, {"port", keyboard.port()}, {"pin", ""}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Lectrix connected at 127.0.0.1:" + port);
    // The peer's own log is the proof that the link was made: its first message is the hello, with
    // the empty pin passed on as an empty string. The blanks around the host were trimmed before
    // dialling.
    auto hello = app_messages(dir / "app.jsonl", 1);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0]["raw"], R"({"v":1,"t":"hello","pin":""})");
    EXPECT_EQ(call("get_lectrix_configured").value(), true);

    // A link that cannot be made leaves the working one in place.
    PeerProcess gone({.program = "/usr/bin/python3", .args = {"-c", "import socket;s=socket.socket();"
                                                                     "s.bind(('127.0.0.1',0));"
                                                                     "print('READY 127.0.0.1:%d'%s.getsockname()[1])"}});
    // The script binds a free port, prints it and ends without listening. That gives a genuine
    // port number at which a dial finds nobody, so the refusal does not hinge on a fixed port
    // being unused.
    ASSERT_TRUE(gone.ok());
    auto failed = call("set_lectrix", {{"host", "127.0.0.1"}, {"port", gone.port()}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(call("get_lectrix_configured").value(), true);

    EXPECT_TRUE(call("clear_lectrix").value().is_null());
    EXPECT_EQ(call("get_lectrix_configured").value(), false);
    EXPECT_TRUE(call("clear_lectrix").value().is_null());
}

TEST_F(IosCommands, LectrixLinkOverUsbNeedsAnIphone) {
    EXPECT_EQ(call("set_lectrix", {{"host", "   "}}).error(), "No iPhone connected - plug it in over USB first");
    // A session is put straight into the slot, since the USB route needs no more than a phone's
    // udid. No task is running on the slot yet, so the mutex is not taken.
    app->st->ios_session->value = IosSession{.udid = "00008110-AA", .stop = make_stop_signal()};
    std::vector<std::pair<std::string, int>> asked;
    session_options().usb_forward = [&](std::string udid, std::uint16_t port)
        -> std::expected<std::shared_ptr<velmora_ios::UsbForward>, std::string> {
        asked.emplace_back(udid, port);
        return std::unexpected(std::string("usbmuxd connect: refused"));
    };
    EXPECT_EQ(call("set_lectrix").error(), "usbmuxd connect: refused");
    EXPECT_EQ(call("set_lectrix", {{"port", 0}}).error(), "usbmuxd connect: refused");
    // A missing port becomes 8787, while an explicit 0 is handed on as 0 and not replaced by the
    // default. The call with the blank host is absent from the list: it was refused for want of a
    // phone before any forward was asked for.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"00008110-AA", 8787}, {"00008110-AA", 0}}));
    EXPECT_EQ(call("get_lectrix_configured").value(), false);
}

// ---- the connect

TEST_F(IosCommands, ConnectResultsByVersionAndMode) {
    use_fake_ios();
    // The variable is cleared so that a setting on the machine running the tests cannot steer the
    // bridge search away from detection.
    ScopedEnv port("UART_HID_PORT", nullptr);
    ios->devices = {FakeIos::phone("NEW", "27.1"), FakeIos::phone("OLD", "18.2")};
    ios->bridge_port = "/dev/ttyACM0";

    // iOS 27 without modes: screen and input through the tunnel, no bridge looked for.
    auto t = std::make_shared<FakeTunnel>(ios->journal);
    ios->tunnels.push_back(t);
    auto r = connect("NEW");
    ASSERT_TRUE(r) << r.error();
    // Comparing the dumped text pins the order of the keys as well, and that a missing port is
    // written as null instead of being left out.
    EXPECT_EQ(r->dump(), R"({"hid":false,"port":null,"input_available":true,"screen":"tunnel","input":"tunnel"})");
    EXPECT_FALSE(ios->journal->has("hid_detect_first"));
    EXPECT_TRUE(ios->journal->has("start_tunnel NEW video"));
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->screen_source, "tunnel");
    EXPECT_EQ(app->silent.events, std::vector<std::string>{"device_connected"});
    EXPECT_EQ(app->silent.properties.at(0).dump(),
              R"({"connection_type":"usb","model":"iPhone16,1","os_version":"27.1","platform":"ios"})");

    // iOS 18: AirPlay and the bridge whatever was asked; the classic probe instead of
    // the tunnel's. The earlier session's tunnel is stopped first.
    r = connect("OLD", {{"screenMode", "tunnel"}, {"inputMode", "tunnel"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(),
              R"({"hid":true,"port":"/dev/ttyACM0","input_available":true,"screen":"airplay","input":"bridge"})");
    EXPECT_TRUE(t->stopped);
    EXPECT_TRUE(ios->journal->has("probe classic OLD"));
    EXPECT_TRUE(ios->journal->has("uxplay_spawn Velmora 60 port"));
    EXPECT_EQ(session()->screen_source, "airplay");

    // Only the exact word "tunnel" asks for the tunnel.
    r = connect("NEW", {{"screenMode", "Tunnel"}, {"inputMode", "bridge"}});
    ASSERT_TRUE(r) << r.error();
    // The screen word is given back as it came, "Tunnel" with its capital, although no tunnel was
    // asked for. The probe line below shows that a phone on iOS 27 has its tunnel services checked
    // even when the tunnel is not used.
    EXPECT_EQ(r->dump(),
              R"({"hid":true,"port":"/dev/ttyACM0","input_available":true,"screen":"Tunnel","input":"bridge"})");
    EXPECT_TRUE(ios->journal->has("probe tunnel NEW"));

    // A tunnel that does not start: AirPlay instead, and no input path.
    ios->bridge_port.reset();
    ios->tunnels.push_back(std::unexpected(std::string("tunnel build timed out after 20s")));
    r = connect("NEW");
    ASSERT_TRUE(r) << r.error();
    // With neither a tunnel nor a dongle nothing can carry input, and the connect still succeeds
    // with a picture alone.
    EXPECT_EQ(r->dump(),
              R"({"hid":false,"port":null,"input_available":false,"screen":"airplay-fallback","input":"none"})");
}

TEST_F(IosCommands, ConnectRefusals) {
    use_fake_ios();
    ios->devices = {FakeIos::phone("NEW", "27.0")};
    ios->provider_error = "device NEW not found: not listed";
    EXPECT_EQ(connect("NEW").error(), "iOS device not available: device NEW not found: not listed");
    ios->provider_error.reset();

    // Developer Mode off while the image is prepared: the console's dialog text, one
    // "failed" event with its code, and nothing stored.
    ios->tunnels.push_back(not_offered("com.apple.coredevice.displayservice"));
    ios->image = std::unexpected(velmora_mcp::ImageFailure{"developer mode is off on the device", true});
    auto r = connect("NEW");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the device does not offer the tunnel's services and preparing its developer image failed: "
                         "developer mode is off on the device (tunnel said: device does not offer "
                         "com.apple.coredevice.displayservice)");
    EXPECT_FALSE(session());
    // The count covers both connects so far: the one refused for its provider has to have emitted
    // nothing, or there would be more than this event.
    ASSERT_EQ(app->emitted.size(), 1u);
    EXPECT_EQ(app->emitted[0].first, "ios-image-progress");
    EXPECT_NE(app->emitted[0].second.find(R"("code":"developer-mode-off")"), std::string::npos)
        << app->emitted[0].second;

    // Missing services mended: one preparation, one more start.
    ios->image = velmora_mcp::PreparedImage{"22A100", true};
    // The script is a start refused for a missing service followed by one that works, so the
    // connect can report "tunnel" only by asking a second time after the preparation.
    ios->tunnels.push_back(not_offered("com.apple.coredevice.hid.indigo"));
    ios->tunnels.push_back(std::make_shared<FakeTunnel>(ios->journal));
    r = connect("NEW", {{"screenMode", "tunnel"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["screen"], "tunnel");
    EXPECT_TRUE(ios->journal->has("prepare NEW 27.0"));

    // ... and a second failure after it is not tried a third time.
    ios->tunnels.push_back(not_offered("com.apple.coredevice.hid.indigo"));
    ios->tunnels.push_back(std::unexpected(std::string("tunnel build timed out after 20s")));
    // A working tunnel is queued as a third answer. It has to be left in the queue afterwards,
    // which is what the size of 1 below checks; a third start would have taken it and reported
    // "tunnel".
    ios->tunnels.push_back(std::make_shared<FakeTunnel>(ios->journal));
    r = connect("NEW", {{"screenMode", "tunnel"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["screen"], "airplay-fallback");
    EXPECT_EQ(ios->tunnels.size(), 1u);

    // A failed probe preparation ends the connect with its text.
    ios->tunnel_ready = false;
    // With AirPlay and the bridge chosen no tunnel is started, so the missing services come to
    // light through the probe. Here a failed preparation is not softened into a fallback: the
    // connect fails, and the error is the preparation's text with nothing added.
    ios->image = std::unexpected(velmora_mcp::ImageFailure{"this device's developer image was prepared 3s ago", false});
    EXPECT_EQ(connect("NEW", {{"screenMode", "airplay"}, {"inputMode", "bridge"}}).error(),
              "this device's developer image was prepared 3s ago");
}

TEST_F(IosCommands, BridgeSearchFollowsUartHidPort) {
    use_fake_ios();
    ios->devices = {FakeIos::phone("OLD", "16.7")};
    ios->bridge_port = "/dev/ttyACM3";
    {
        ScopedEnv port("UART_HID_PORT", nullptr);
        EXPECT_EQ(connect("OLD").value()["port"], "/dev/ttyACM3");
        EXPECT_TRUE(ios->journal->has("hid_detect_first"));
    }
    // has() looks through the whole journal, so the detection from the block above would still be
    // found and upset the check that none took place here.
    ios->journal->lines.clear();
    {
        // An empty name is tried as it is, and no other port after it.
        ScopedEnv port("UART_HID_PORT", "");
        EXPECT_EQ(connect("OLD").value()["hid"], false);
        EXPECT_TRUE(ios->journal->has("hid_connect "));
        EXPECT_FALSE(ios->journal->has("hid_detect_first"));
    }
    {
        ScopedEnv port("UART_HID_PORT", "/dev/ttyACM3");
        // The fake opens just the port it was given as bridge_port, so this answer needs the
        // variable's value to reach hid_connect unchanged.
        EXPECT_EQ(connect("OLD").value()["port"], "/dev/ttyACM3");
    }
}

// ---- input

TEST_F(IosCommands, InputGoesThroughAReadyTunnelOnly) {
    auto journal = std::make_shared<Journal>();
    auto t = std::make_shared<FakeTunnel>(journal);
    // The session holds a bridge and a tunnel at once and both write to one journal, so each line
    // sent shows which of the two routes it took.
    app->st->ios_session->value =
        IosSession{.udid = "U", .stop = make_stop_signal(), .receiver = nullptr,
                   .bridge = std::make_shared<velmora_mcp::HidBridge>(std::make_unique<FakeBridge>(journal, "p")),
                   .tunnel_handle = t, .screen_source = "airplay"};
    auto send = [&](std::string line) { return vb::block_on(ios_input::ios_hid_send(app->st, std::move(line))); };
    EXPECT_TRUE(send("MDOWN 10,20"));
    // Turning the line into tunnel input fails, so the tunnel is not asked at all. The bridge is
    // not tried in its place either, although the session has one.
    EXPECT_EQ(send("KEY MENU").error(),
              R"(cannot route "KEY MENU" over the tunnel: unknown button: "MENU")");
    t->fail = "tunnel closed";
    EXPECT_EQ(send("MUP 10,20").error(), "tunnel closed");  // no bridge after a tunnel attempt
    // Two entries for three lines sent: the press, and the release that failed after reaching the
    // tunnel. The unknown button left no entry, and neither it nor the failed release produced a
    // bridge write.
    EXPECT_EQ(journal->all(), (std::vector<std::string>{"tunnel input 1", "tunnel input 1"}));

    t->ready = false;  // the screen is up, its input not yet: the bridge takes the line
    EXPECT_TRUE(send("MUP 10,20"));
    EXPECT_TRUE(journal->has("bridge write MUP 10,20"));

    // A tunnel that never answers is bounded by the caller.
    t->ready = true;
    t->fail.reset();
    t->hang = true;
    // The limits are shared by the whole process, so they are saved and put back below. The check
    // in between is an EXPECT, which lets the test run on to the restoring line even when it
    // fails.
    auto saved_limits = ios_input::input_limits();
    ios_input::input_limits().tunnel_line = 200ms;
    EXPECT_EQ(send("K ENTER").error(), "tunnel input timed out after 200ms");
    ios_input::input_limits() = saved_limits;
}

TEST_F(IosCommands, BridgeLinesWaitForTheReplyBeforeThem) {
    auto journal = std::make_shared<Journal>();
    app->st->ios_session->value = IosSession{
        .udid = "U", .stop = make_stop_signal(), .receiver = nullptr,
        .bridge = std::make_shared<velmora_mcp::HidBridge>(std::make_unique<FakeBridge>(journal, "p", "OK", 150ms)),
        .tunnel_handle = nullptr, .screen_source = "airplay"};
    // Two threads send at the same time over a bridge that takes 150 ms to answer, which is ample
    // time for the second write to overtake the first reply if nothing held it back.
    auto a = std::async(std::launch::async, [&] { return vb::block_on(ios_input::ios_hid_send(app->st, "K UP")); });
    auto b = std::async(std::launch::async, [&] { return vb::block_on(ios_input::ios_hid_send(app->st, "K DOWN")); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    auto lines = journal->all();
    // Either thread may come first, so the checks do not name the line expected. "bridge write "
    // and "bridge reply " are both 13 characters long; what follows is the line itself, and it has
    // to agree within the first pair.
    ASSERT_EQ(lines.size(), 4u);
    // Each write is followed by its own reply before the next write starts.
    EXPECT_EQ(lines[0].substr(13), lines[1].substr(13));
    EXPECT_TRUE(lines[0].starts_with("bridge write ") && lines[1].starts_with("bridge reply "));
    EXPECT_TRUE(lines[2].starts_with("bridge write ") && lines[3].starts_with("bridge reply "));
}

TEST_F(IosCommands, TextRoutes) {
    use_fake_ios();
    auto journal = ios->journal;
    app->st->ios_session->value =
        IosSession{.udid = "U", .stop = make_stop_signal(), .receiver = nullptr,
                   .bridge = std::make_shared<velmora_mcp::HidBridge>(std::make_unique<FakeBridge>(journal, "p")),
                   .tunnel_handle = nullptr, .screen_source = "airplay"};
    // 130 printable characters through the bridge: 58, 58 and 14, then Enter.
    const std::string text(130, 'a');
    ASSERT_TRUE(call("send_text", {{"text", text}, {"enter", true}}));
    // Each bridge send leaves a write and a reply in the journal. Keeping the writes alone makes
    // the list below the exact sequence of lines sent, with Enter as a line of its own after the
    // text.
    std::vector<std::string> writes;
    for (auto& l : journal->all())
        if (l.starts_with("bridge write ")) writes.push_back(l.substr(13));
    EXPECT_EQ(writes, (std::vector<std::string>{"TEXT " + std::string(58, 'a'), "TEXT " + std::string(58, 'a'),
                                                "TEXT " + std::string(14, 'a'), "K ENTER"}));
    // Nothing to type and no Enter: nothing sent.
    journal->lines.clear();
    EXPECT_TRUE(call("send_text", {{"text", ""}})->is_null());
    EXPECT_TRUE(journal->all().empty());

    // An unreachable keyboard app with a ready tunnel: pasted instead.
    auto t = std::make_shared<FakeTunnel>(journal);
    app->st->ios_session->value->tunnel_handle = t;
    ios->lectrix_reachable = false;
    // The client is put into its slot without set_lectrix, so no dial has been made and the first
    // one happens inside send_text. Making the client leaves a journal line of its own, which the
    // clearing below removes.
    app->st->keyboard_client->client = ios->new_lectrix_client("127.0.0.1", 8787, std::nullopt);
    journal->lines.clear();
    ASSERT_TRUE(call("send_text", {{"text", "h\xC3\xA9llo"}, {"method", "lectrix"}}));
    EXPECT_EQ(journal->all(), (std::vector<std::string>{"lectrix dial 127.0.0.1:8787", "tunnel text h\xC3\xA9llo"}));
    // ... and without the tunnel the refusal says why; the dial's error is not shown.
    app->st->ios_session->value->tunnel_handle = nullptr;
    // The session still has its bridge here. Text with a character outside ASCII is not sent
    // through it, so with the tunnel gone and the keyboard app out of reach no route remains.
    EXPECT_EQ(call("send_text", {{"text", "h\xC3\xA9llo"}, {"method", "lectrix"}}).error(),
              "cannot type non-ASCII text: the clipboard method needs the USB tunnel (iOS 17+) and Lectrix is not "
              "configured");
    // A reachable keyboard app takes it, Enter at least 400 ms after the text.
    static_cast<FakeLectrix*>(app->st->keyboard_client->client.get())->reachable = true;
    // The time is taken around the whole call, so the pause between text and Enter has to happen
    // before the command answers. "keyboard" is again accepted as another name for lectrix.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("send_text", {{"text", "h\xC3\xA9llo"}, {"enter", true}, {"method", "keyboard"}}));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
    EXPECT_TRUE(journal->has("lectrix enter"));
    // Without any iPhone session the keyboard link still types.
    app->st->ios_session->value.reset();
    // The client was left connected by the send before, so this needs no new dial and does not
    // depend on a session.
    EXPECT_TRUE(call("send_text", {{"text", "\xC3\xBC"}, {"method", "lectrix"}}));
}

// ---- the input switch

TEST_F(IosCommands, InputModeSwitch) {
    use_fake_ios();
    ScopedEnv port("UART_HID_PORT", nullptr);
    ios->devices = {FakeIos::phone("A", "27.0"), FakeIos::phone("OLD", "26.3")};
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "tunnel"}}).error(), "Not connected");
    app->st->ios_session->value = IosSession{.udid = "A", .stop = make_stop_signal(), .screen_source = "airplay"};
    // The switch refuses a word it does not know, unlike the connect, which accepted "Tunnel" as a
    // screen mode and handed it back.
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "Tunnel"}}).error(), R"(unknown input mode: "Tunnel")");

    // No dongle: the input-only tunnel stays stopped and the switch fails.
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "bridge"}}).error(),
              "no BLE-HID bridge found on any serial port - switch back to the USB tunnel or reconnect");
    auto t = std::make_shared<FakeTunnel>(ios->journal);
    ios->tunnels.push_back(t);
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "tunnel"}}).value(), "tunnel");
    // The journal line ends in "input", not "video": the screen comes from AirPlay, so the tunnel
    // is started without a picture.
    EXPECT_TRUE(ios->journal->has("start_tunnel A input"));
    EXPECT_EQ(session()->tunnel_handle, t);
    // The script is empty by now and a further start would answer with an error, so getting
    // "tunnel" again means that the handle in the session was kept.
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "tunnel"}}).value(), "tunnel");  // nothing started
    EXPECT_TRUE(ios->tunnels.empty());

    ios->bridge_port = "/dev/ttyACM0";
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "bridge"}}).value(), "bridge");
    EXPECT_TRUE(t->stopped);
    EXPECT_EQ(session()->tunnel_handle, nullptr);
    ASSERT_NE(session()->bridge, nullptr);
    // The journal is emptied so that the check below sees the repeated switch alone, not the
    // search that found the dongle the first time.
    ios->journal->lines.clear();
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "bridge"}}).value(), "bridge");
    EXPECT_FALSE(ios->journal->has("hid_detect_first"));  // kept, no search

    // Below the gate, and a tunnel screen that cannot give way.
    app->st->ios_session->value->udid = "OLD";
    // Only the udid was changed in the session, and the answer changed with it: the version is
    // looked up in the device list by udid. "OLD" has 26.3, one major version below the gate.
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "tunnel"}}).error(), "USB tunnel needs iOS 27+");
    app->st->ios_session->value->udid = "A";
    app->st->ios_session->value->screen_source = "tunnel";
    // The refusal holds although the session already has a bridge, because going over to it would
    // mean stopping the tunnel that carries the picture.
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "bridge"}}).error(),
              "The tunnel is currently providing the screen; reconnect with AirPlay screen mode to use the Bluetooth "
              "bridge");
}

TEST_F(IosCommands, InputSwitchNeverLendsOnePhonesTunnelToAnother) {
    use_fake_ios();
    ios->devices = {FakeIos::phone("A", "27.0"), FakeIos::phone("B", "27.0")};
    app->st->ios_session->value = IosSession{.udid = "A", .stop = make_stop_signal(), .screen_source = "airplay"};
    auto t = std::make_shared<FakeTunnel>(ios->journal);
    ios->tunnels.push_back(t);
    // Phone B is connected while A's tunnel comes up (a long image download).
    ios->on_start = [slot = app->st->ios_session] { slot->value->udid = "B"; };
    // The tunnel was started for A, but the slot names B by the time it is up. Storing it would
    // send B's input to A, so the switch has to compare the udid again after the start, stop the
    // new tunnel and leave B's session without one.
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "tunnel"}}).error(),
              "the iPhone changed while its input was being switched; nothing was changed");
    EXPECT_EQ(session()->udid, "B");
    EXPECT_EQ(session()->tunnel_handle, nullptr);
    EXPECT_TRUE(t->stopped);

    // With the slot emptied meanwhile the switch still answers, and keeps nothing.
    app->st->ios_session->value = IosSession{.udid = "A", .stop = make_stop_signal(), .screen_source = "airplay"};
    ios->tunnels.push_back(std::make_shared<FakeTunnel>(ios->journal));
    ios->on_start = [slot = app->st->ios_session] { slot->value.reset(); };
    EXPECT_EQ(call("set_ios_transport_modes", {{"inputMode", "tunnel"}}).value(), "tunnel");
    // An empty slot must stay empty: putting the old session back to hold the new tunnel would
    // revive a phone that has been disconnected.
    EXPECT_FALSE(session());
}

// ---- clean-up of abandoned streams

TEST_F(IosCommands, CleanupOfAbandonedStreams) {
    use_fake_ios();
    EXPECT_EQ(call("cleanup_ios_media_session", {{"udid", "A"}}).value(), false);
    ios->cleanup_pending = true;
    ios->live_tunnel = true;
    // A pending clean-up is held back while a tunnel is live for the phone, and the check below
    // makes sure that no stop was sent. The answer is false, the same as when nothing is pending.
    EXPECT_EQ(call("cleanup_ios_media_session", {{"udid", "A"}}).value(), false);
    EXPECT_FALSE(ios->journal->has("stop stream A"));
    ios->live_tunnel = false;
    EXPECT_EQ(call("cleanup_ios_media_session", {{"udid", "A"}}).value(), true);
    // The clean-up before this one cleared the pending flag in the fake, so the repeat finds
    // nothing to do.
    EXPECT_EQ(call("cleanup_ios_media_session", {{"udid", "A"}}).value(), false);
}

// ---- Developer Mode

TEST_F(IosCommands, DeveloperModeCommandsAnswerNullOrTheText) {
    use_fake_ios();
    EXPECT_EQ(call("reveal_ios_developer_mode", {{"udid", "A"}}).value(), Json(nullptr));
    EXPECT_EQ(call("enable_ios_developer_mode", {{"udid", "A"}}).value(), Json(nullptr));
    EXPECT_TRUE(ios->journal->has("reveal developer mode A"));
    EXPECT_TRUE(ios->journal->has("enable developer mode A"));
    // The one answer is used for both commands; the kind set below is attached only by the enable,
    // and has to arrive at the console along with the unchanged text.
    ios->developer_mode_answer = std::unexpected(std::string("the device has a passcode set, so it refuses the request from the host"));
    ios->developer_mode_kind = vb::FailureKind::passcode_set;
    auto refused = call("enable_ios_developer_mode", {{"udid", "A"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the device has a passcode set, so it refuses the request from the host");
    EXPECT_EQ(refused.error().kind, vb::FailureKind::passcode_set);
    // Without the udid key the command is refused, even though the fake would have failed the call
    // in any case.
    EXPECT_FALSE(call("reveal_ios_developer_mode", Json::object()));
}

// The screenshot's failure keeps its kind on the way to the console, which opens its
// Developer Mode dialog on it.
TEST_F(IosCommands, AScreenshotRefusedForDeveloperModeKeepsItsKind) {
    use_fake_ios();
    app->st->ios_session->value = IosSession{.udid = "A", .stop = make_stop_signal()};
    const std::string text = "iOS screenshot failed (x), and preparing the developer image failed: developer mode is "
                             "off on the device";
    ios->screenshot_failure = vb::Failure{vb::FailureKind::developer_mode_off, text};
    auto shot = call("take_screenshot");
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), text);
    EXPECT_EQ(shot.error().kind, vb::FailureKind::developer_mode_off);
    ios->screenshot_failure = std::string("no");
    // A failure made from a plain string carries no kind, and none is made up for it on the way.
    EXPECT_EQ(call("take_screenshot").error().kind, std::nullopt);
}

// ---- screen tasks

TEST(IosVideo, ClientAddressForms) {
    using ios_video::client_host;
    // Brackets, a zone after the percent sign and the "::ffff:" prefix of a mapped IPv4 address
    // are all stripped, even when nested. What is left can be compared with the phone's plain
    // address, as the keyboard link needs, and an empty string stays empty.
    EXPECT_EQ(client_host("::ffff:192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(client_host("[fe80::1%en0]"), "fe80::1");
    EXPECT_EQ(client_host("[[::ffff:10.0.0.2]]"), "10.0.0.2");
    EXPECT_EQ(client_host(""), "");
}

namespace {

// Puts a four-byte start code before each unit, so several units given together form one access
// unit in Annex-B form.
std::vector<std::uint8_t> annexb(std::initializer_list<std::vector<std::uint8_t>> units) {
    std::vector<std::uint8_t> out;
    for (auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}
const std::vector<std::uint8_t> kSps{0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8};
const std::vector<std::uint8_t> kPps{0x68, 0xCE, 0x3C, 0x80};
const std::vector<std::uint8_t> kIdr{0x65, 0x88, 0x84, 0x00, 0x33};
const std::vector<std::uint8_t> kSlice{0x41, 0x9A, 0x02, 0x0C};

tunnel::TunnelFrame unit(std::vector<std::uint8_t> data, std::uint64_t pts, bool key) {
    return tunnel::frame::AccessUnit{std::move(data), pts, key};
}

// A receiver's event queue fed by the test; closed when the test says so.
class FakeEvents final : public velmora_mcp::UxplayEvents {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<velmora_mcp::UxplayEvent> queue;
        bool closed = false;
        // The notification is sent after the lock is released, so a woken reader can take the
        // mutex straight away instead of running into the pusher.
        void push(velmora_mcp::UxplayEvent e) {
            {
                std::lock_guard lock(mutex);
                queue.push_back(std::move(e));
            }
            cv.notify_all();
        }
        void close() {
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            cv.notify_all();
        }
    };
    explicit FakeEvents(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::optional<velmora_mcp::UxplayEvent> next() override {
        std::unique_lock lock(s_->mutex);
        // Blocks the calling thread until there is an event or the queue is closed; the predicate
        // also covers an event pushed before the wait began. The queue is looked at before the
        // closing, so events pushed ahead of close() are still delivered and only then does
        // nullopt mark the end.
        s_->cv.wait(lock, [&] { return s_->closed || !s_->queue.empty(); });
        if (s_->queue.empty()) return std::nullopt;
        auto e = std::move(s_->queue.front());
        s_->queue.pop_front();
        return e;
    }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace

TEST(IosVideo, TunnelStreamTakesTheSizeThatCameBeforeItsConfiguration) {
    auto [tx, rx] = tunnel::frame_channel(120);
    auto ch = std::make_shared<RecordingChannel>();
    auto stop = make_stop_signal();
    auto slot = std::make_shared<AsyncSlot<IosSession>>();
    auto t = std::make_shared<FakeTunnel>(std::make_shared<Journal>());
    slot->value = IosSession{.udid = "A", .stop = stop, .tunnel_handle = t, .screen_source = "tunnel"};
    // The task runs on the runtime's threads while the test feeds the channel from its own, so
    // results are awaited with eventually() and not read straight after a send.
    vb::spawn_detached(boost::asio::make_strand(vb::runtime_executor()), ios_video::stream_ios_video_tunnel({std::move(rx), ch, stop, slot}),
                       "test");
    ASSERT_TRUE(tx.try_send(unit(annexb({kSlice}), 0, false)));  // before any key frame: dropped
    ASSERT_TRUE(tx.try_send(tunnel::frame::Size{1170, 2532}));
    ASSERT_TRUE(tx.try_send(unit(annexb({kSps, kPps, kIdr}), 16'000'000, true)));
    ASSERT_TRUE(tx.try_send(tunnel::frame::Size{1, 1}));  // after the configuration: ignored
    ASSERT_TRUE(tx.try_send(unit(annexb({kSlice}), 32'000'000, false)));
    // Three pictures were sent and two packets are expected, since the slice before the key frame
    // is dropped. Frames are handled in order, so once the second packet is there the
    // configuration and the ignored size have been dealt with as well.
    ASSERT_TRUE(eventually([&] { return ch->events("packet").size() == 2; }));
    auto config = ch->events("config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_TRUE(config[0]["codec"].get<std::string>().starts_with("avc1.")) << config[0];
    EXPECT_EQ(config[0]["width"], 1170);
    EXPECT_EQ(config[0]["height"], 2532);
    auto packets = ch->events("packet");
    EXPECT_EQ(packets[0]["key"], true);
    EXPECT_EQ(packets[0]["timestamp"], 16'000'000);
    EXPECT_EQ(packets[1]["key"], false);

    // Assigning an empty sender destroys the only one there was, which the task sees as the end of
    // its frames.
    tx = tunnel::FrameSender{};  // the tunnel ended
    ASSERT_TRUE(eventually([&] { return ch->events("disconnected").size() == 1; }));
    EXPECT_EQ(ch->events("disconnected")[0]["reason"], "disconnected");
    ASSERT_TRUE(eventually([&] { return t->stopped.load(); }));
    // The slot is read once and not polled. The check therefore relies on the session being out of
    // the slot, or its mutex being held by the task, by the time the tunnel's stopped flag is
    // seen.
    EXPECT_FALSE(vb::block_on([](auto slot) -> vb::Task<bool> {
        auto lock = co_await slot->mutex.lock();
        co_return slot->value.has_value();
    }(slot)));
}

TEST(IosVideo, TunnelStreamOfH265WithoutSizeAndAStopFromOutside) {
    auto [tx, rx] = tunnel::frame_channel(120);
    auto ch = std::make_shared<RecordingChannel>();
    auto stop = make_stop_signal();
    auto slot = std::make_shared<AsyncSlot<IosSession>>();  // already emptied by a disconnect
    vb::spawn_detached(boost::asio::make_strand(vb::runtime_executor()), ios_video::stream_ios_video_tunnel({std::move(rx), ch, stop, slot}),
                       "test");
    const std::vector<std::uint8_t> vps{0x40, 0x01, 0x0C},
        sps{0x42, 0x01, 0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0x80, 0x81}, pps{0x44, 0x01, 0xC1},
        idr{0x26, 0x01, 0xAF};
    ASSERT_TRUE(tx.try_send(unit(annexb({vps, sps, pps, idr}), 0, true)));
    ASSERT_TRUE(eventually([&] { return ch->events("packet").size() == 1; }));
    auto config = ch->events("config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0]["codec"], "hev1.1.6.L93.90");
    // No Size frame was sent, so the width is left out of the event altogether; a null or a zero
    // would fail this check.
    EXPECT_FALSE(config[0].contains("width"));
    // The sender is still alive and the channel open, so the "disconnected" event below can come
    // from nothing but this signal.
    stop->notify_one();
    ASSERT_TRUE(eventually([&] { return ch->events("disconnected").size() == 1; }));
}

TEST(IosVideo, ReceiverLibraryStream) {
    auto shared = std::make_shared<FakeEvents::Shared>();
    auto ch = std::make_shared<RecordingChannel>();
    auto stop = make_stop_signal();
    auto slot = std::make_shared<AsyncSlot<IosSession>>();
    auto journal = std::make_shared<Journal>();
    auto ios = std::make_shared<FakeIos>();
    // The fake gets the test's own journal, so the line for the new keyboard client can be looked
    // up there.
    ios->journal = journal;
    auto keyboard = std::make_shared<velmora_mcp::KeyboardSlot>();
    slot->value = IosSession{.udid = "A", .stop = stop, .screen_source = "airplay"};
    ios_video::ReceiverScreen task{.events = std::make_unique<FakeEvents>(shared),
                                   .channel = ch,
                                   .stop = stop,
                                   .slot = slot,
                                   .keyboard = keyboard,
                                   .links = ios,
                                   .phone_ip = "192.168.1.20"};
    vb::spawn_detached(boost::asio::make_strand(vb::runtime_executor()), ios_video::stream_ios_video_ffi(std::move(task)), "test");
    using K = velmora_mcp::UxplayEvent::Kind;
    auto video = [](std::vector<std::uint8_t> data, std::uint64_t time) {
        return velmora_mcp::UxplayEvent{.kind = K::VideoData, .texts = {}, .data = std::move(data), .time = time};
    };
    // Another device on the network mirroring: the keyboard link is not pointed at it.
    shared->push({.kind = K::Connected, .texts = {"Mac", "192.168.1.99", "x"}});
    shared->push({.kind = K::Connected, .texts = {"iPhone", "[fe80::1%en0]", "x"}});
    shared->push(video(annexb({kSps, kPps, kIdr}), 5'000'000));
    // Packet times count from the first picture and are a thousandth of the event's: (5'040'000 -
    // 5'000'000) / 1'000 gives the 40 expected below.
    shared->push(video(annexb({kSlice}), 5'040'000));
    shared->push({.kind = K::VideoFlush});
    shared->push(video(annexb({kSlice}), 9'000'000));  // dropped until the next IDR
    // This picture carries no parameter sets, so the ones sent earlier still hold and no second
    // configuration is expected. It also sets the new time base: had the dropped slice at
    // 9'000'000 set it, the packet's time would be 100 and not 0.
    shared->push(video(annexb({kIdr}), 9'100'000));
    shared->push({.kind = K::Connected, .texts = {"iPhone", "::ffff:192.168.1.20", "x"}});
    // The event that causes this message was pushed last and the queue is read in order, so once
    // it has come all pictures before it are done and the packet counts can be checked without
    // waiting.
    ASSERT_TRUE(eventually([&] { return ch->events("lectrix").size() == 1; }));
    EXPECT_EQ(ch->events("lectrix")[0]["host"], "192.168.1.20");
    EXPECT_TRUE(journal->has("lectrix client 192.168.1.20:8787"));
    EXPECT_EQ(ch->events("config").size(), 1u);
    auto packets = ch->events("packet");
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0]["timestamp"], 0);
    EXPECT_EQ(packets[1]["timestamp"], 40);
    EXPECT_EQ(packets[2]["timestamp"], 0);  // a new time base after the flush
    EXPECT_EQ(packets[2]["key"], true);

    shared->close();  // the receiver went away
    ASSERT_TRUE(eventually([&] { return ch->events("disconnected").size() == 1; }));
}

namespace {

using RtpBytes = std::vector<std::uint8_t>;

// Reads the byte after a fixed RTP header of 12 bytes, which holds as long as the packets carry no
// extra header fields. A datagram without a payload gives 0. Type 7 is an SPS and type 8 a PPS.
std::uint8_t rtp_nal_type(const RtpBytes& d) { return d.size() > 12 ? d[12] & 0x1F : 0; }
void set_rtp_seq(RtpBytes& d, std::uint16_t s) {
    d[2] = static_cast<std::uint8_t>(s >> 8);
    d[3] = static_cast<std::uint8_t>(s);
}
// Reads the big-endian timestamp, adds to it and writes it back. The addition is unsigned and
// wraps at 32 bits, as RTP timestamps do.
void shift_rtp_ts(RtpBytes& d, std::uint32_t by) {
    std::uint32_t t = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
    t += by;
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<std::uint8_t>(t >> (24 - 8 * i));
}
// Looks for the opening bytes of the request anywhere in the datagram and not just at its start,
// because several RTCP packets may travel in one datagram.
bool is_keyframe_request(std::span<const std::uint8_t> d) {
    static const std::uint8_t fir_header[] = {0x84, 206};
    return std::search(d.begin(), d.end(), std::begin(fir_header), std::end(fir_header)) != d.end();
}

// Bad base64 gives an empty vector. The caller then finds no units in it, and the mistake shows up
// as missing pictures when the result is decoded.
RtpBytes from_base64(const Json& j) {
    auto text = vb::base64_decode(j.get<std::string>());
    return text ? RtpBytes(text->begin(), text->end()) : RtpBytes{};
}

// What the console would decode: the record's parameter sets, then each packet's
// length-prefixed NAL units, as one Annex-B stream.
std::vector<RtpBytes> console_units(const Json& config, const std::vector<Json>& packets) {
    auto with_start = [](RtpBytes& out, std::span<const std::uint8_t> nal) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    };
    std::vector<RtpBytes> units;
    RtpBytes sets;
    const RtpBytes record = from_base64(config["description"]);
    // The record opens with five fixed bytes; the lists of parameter sets start behind them, first
    // the SPS list and then the PPS list, each made of a count and entries with a 16-bit length.
    std::size_t at = 5;
    for (int list = 0; list < 2 && at < record.size(); ++list) {
        // The SPS count shares its byte with reserved bits and needs the mask, while the PPS count
        // fills its byte. An entry that would run past the end of the record ends its list.
        const int count = list == 0 ? record[at] & 0x1F : record[at];
        ++at;
        for (int i = 0; i < count && at + 2 <= record.size(); ++i) {
            const std::size_t n = (std::size_t{record[at]} << 8) | record[at + 1];
            if (at + 2 + n > record.size()) break;
            with_start(sets, std::span(record).subspan(at + 2, n));
            at += 2 + n;
        }
    }
    // The parameter sets go first, so the result has one entry more than there are packets and a
    // decoder knows the configuration before it sees a picture.
    units.push_back(std::move(sets));
    for (const auto& p : packets) {
        const RtpBytes avcc = from_base64(p["data"]);
        RtpBytes unit;
        // Each NAL unit follows a four-byte length: a length of 5 moves i on by 9. A unit that
        // claims more bytes than are left ends the loop, so a cut-off packet loses its tail and is
        // not read beyond its end.
        for (std::size_t i = 0; i + 4 <= avcc.size();) {
            const std::size_t n = (std::size_t{avcc[i]} << 24) | (std::size_t{avcc[i + 1]} << 16) |
                                  (std::size_t{avcc[i + 2]} << 8) | avcc[i + 3];
            if (i + 4 + n > avcc.size()) break;
            with_start(unit, std::span(avcc).subspan(i + 4, n));
            i += 4 + n;
        }
        units.push_back(std::move(unit));
    }
    return units;
}

}  // namespace

// The receiver executable's RTP with its only parameter sets at the start, and the
// first packet (the SPS) arriving after the first picture: no picture has a
// configuration. The task asks the sender for a key frame at once (the same RTCP
// request the tunnel sends), the sender answers with a key frame and its parameter
// sets, and the console's first picture is that key frame, after its configuration.
TEST(IosVideo, ReceiverStreamWithALateFirstPacketAsksForAKeyFrame) {
    constexpr int kFrames = 45;
    auto captured = rtp_capture::capture([](std::uint16_t port) {
        vb::Command c{.program = "gst-launch-1.0"};
        // num-buffers has to agree with kFrames. key-int-max=15 puts a key frame at least every 15
        // pictures, and config-interval=-1 repeats the parameter sets with each, so the raw
        // capture holds several copies that have to be removed to build the awkward stream below.
        for (const char* a : {"-q", "videotestsrc", "num-buffers=45", "pattern=smpte", "horizontal-speed=8", "!",
                              "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "key-int-max=15",
                              "aud=false", "speed-preset=ultrafast", "tune=zerolatency", "sliced-threads=false", "!",
                              "rtph264pay", "pt=96", "mtu=1200", "config-interval=-1", "!", "udpsink", "host=127.0.0.1",
                              "sync=false"})
            c.arg(a);
        return c.arg("port=" + std::to_string(port));
    });
    // Each picture takes at least one datagram, so fewer datagrams than pictures means that
    // GStreamer is missing or did not run through. The test is then skipped and not failed.
    if (captured.size() < static_cast<std::size_t>(kFrames)) GTEST_SKIP() << "no RTP from gst-launch-1.0";
    ASSERT_EQ(rtp_nal_type(captured[0]), 7) << "the stream does not begin with its SPS";

    // The sender as seen by the task: the parameter sets only before the first
    // picture, and the SPS held back until that picture is complete.
    std::vector<RtpBytes> first;
    for (std::size_t i = 0; i < captured.size(); ++i) {
        const auto type = rtp_nal_type(captured[i]);
        // The first two datagrams are kept as the stream's opening parameter sets; any later SPS
        // or PPS is left out, so a task that missed the first set cannot pick up the next one by
        // waiting.
        if (i > 1 && (type == 7 || type == 8)) continue;
        first.push_back(captured[i]);
    }
    RtpBytes sps = first.front();
    first.erase(first.begin());
    // The marker bit, the top bit of the second byte, is set on the last packet of a picture.
    // Putting the SPS behind that packet makes it arrive just after the first picture is complete.
    auto marker = std::find_if(first.begin(), first.end(), [](const RtpBytes& d) { return (d[1] & 0x80) != 0; });
    ASSERT_NE(marker, first.end());
    first.insert(marker + 1, sps);
    // The datagrams are numbered in their new order. With the old numbers the held-back SPS would
    // look like a packet that was overtaken, and a receiver that sorts by number could put it back
    // in its place.
    for (std::size_t i = 0; i < first.size(); ++i) set_rtp_seq(first[i], static_cast<std::uint16_t>(1000 + i));
    // The answer: the stream again from its first packet, numbered and timed on.
    auto answer = captured;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        set_rtp_seq(answer[i], static_cast<std::uint16_t>(1000 + first.size() + i));
        // RTP video time runs at 90'000 ticks a second, so this moves the answer on by 3 s. The
        // first stream lasts 45 / 30 = 1.5 s, or 135'000 ticks, so the answer's times begin after
        // its end, just as its numbers go on from the last one used.
        shift_rtp_ts(answer[i], 90'000 * 3);
    }

    boost::asio::ip::udp::socket sock(vb::runtime_executor(),
                                      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 let the system choose, so the number has to be read back, and before the socket is
    // moved into the task.
    const std::uint16_t task_port = sock.local_endpoint().port();
    auto ch = std::make_shared<RecordingChannel>();
    auto stop = make_stop_signal();
    auto slot = std::make_shared<AsyncSlot<IosSession>>();
    auto journal = std::make_shared<Journal>();
    vb::CancellationToken exited;
    vb::spawn_detached(boost::asio::make_strand(vb::runtime_executor()),
                       ios_video::stream_ios_video({std::move(sock), std::make_unique<FakeProcess>(journal, exited), ch,
                                                    stop, slot}),
                       "test");

    // One socket sends the RTP and receives the requests, because the task has no address for the
    // sender other than the one the packets come from.
    int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in to = addr;
    to.sin_port = htons(task_port);
    auto send_all = [&](const std::vector<RtpBytes>& datagrams) {
        for (const auto& d : datagrams) {
            ::sendto(relay, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // A short pause after each datagram gives the task time to empty its socket buffer,
            // since UDP drops what does not fit.
            std::this_thread::sleep_for(1ms);
        }
    };
    // Key-frame requests that reach the sender within `ms`.
    auto requests_within = [&](int ms) {
        std::size_t n = 0;
        RtpBytes buf(2048);
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{relay, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return n;
            const ssize_t got = ::recv(relay, buf.data(), buf.size(), 0);
            if (got > 0 && is_keyframe_request(std::span(buf).first(static_cast<std::size_t>(got)))) {
                ++n;
                if (ms > 0) return n;  // the first one is what we waited for
            }
        }
    };
    const auto started = std::chrono::steady_clock::now();
    send_all(first);
    std::size_t asked = requests_within(0);
    if (asked == 0) asked = requests_within(10'000);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(asked, 1u) << "no key-frame request while no picture could be decoded";
    EXPECT_LE(asked, 2u + static_cast<std::size_t>(waited / 1s));
    // All pictures sent so far needed a configuration that came too late. The SPS has arrived by
    // now, but neither it nor any picture may go to the console until a key frame can follow the
    // configuration.
    EXPECT_TRUE(ch->events("config").empty());
    EXPECT_TRUE(ch->events("packet").empty()) << "a picture reached the console before its configuration";

    // The answer a picture at a time: a loaded machine can keep the task off the
    // processor for longer than the socket's buffer lasts at this rate, and a datagram
    // dropped there is a picture that never comes. The task may hand a picture on
    // only once the next one begins, so one is allowed in hand.
    std::size_t pictures = 0;
    for (const auto& d : answer) {
        ::sendto(relay, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Only a datagram with the marker bit ends a picture, so the others are sent on without
        // waiting. After the third picture, for instance, the loop waits until two packets have
        // reached the console.
        if ((d[1] & 0x80) == 0) continue;
        ++pictures;
        (void)eventually([&] { return ch->events("packet").size() + 1 >= pictures; });
    }
    // No further picture follows the last one, so the task has to hand it on without seeing the
    // start of another. The waits above ignore their result; this is where a lost picture makes
    // the test fail.
    ASSERT_TRUE(eventually([&] { return ch->events("packet").size() == static_cast<std::size_t>(kFrames); }));
    ::close(relay);
    auto config = ch->events("config");
    // The answer repeats its parameter sets with at least three key frames, so a single event also
    // means that repeated, unchanged sets are not announced again.
    ASSERT_EQ(config.size(), 1u);
    auto packets = ch->events("packet");
    EXPECT_EQ(packets.front()["key"], true);
    auto decoded = rtp_capture::decode(console_units(config[0], packets), false);
    EXPECT_TRUE(decoded.clean);
    // As many decoded frames as packets, without errors, shows that the configuration fits the
    // pictures and that none of them refers to something the console did not get.
    EXPECT_EQ(decoded.frames, kFrames);

    stop->notify_one();
    ASSERT_TRUE(eventually([&] { return ch->events("disconnected").size() == 1; }));
}

TEST_F(IosCommands, ReceiverProcessExitEndsTheSession) {
    use_fake_ios();
    ScopedEnv port("UART_HID_PORT", nullptr);
    ios->devices = {FakeIos::phone("OLD", "18.0")};
    ASSERT_TRUE(connect("OLD"));
    // The token given to the spawned process is a copy that shares its state with this one, so
    // cancelling here makes wait() return as if the process had ended by itself.
    ios->process_exit.cancel();
    ASSERT_TRUE(eventually([&] { return channel->events("disconnected").size() == 1; }));
    // The reason tells this end apart from a tunnel's, which is reported as "disconnected". The
    // slot is then polled separately, as it need not be empty yet when the event arrives.
    EXPECT_EQ(channel->events("disconnected")[0]["reason"], "uxplay exited");
    ASSERT_TRUE(eventually([&] { return !session(); }));
}

}  // namespace ios_commands_test
