// The Android session end to end through the command router, with the stand-in
// phone (testing/android): connect, video on the frame channel, input arriving at
// the stand-in server byte for byte, audio, the single-session rule, disconnect.
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "fake_phone.hpp"
#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>

namespace session_test {

using namespace app_lib;
using namespace app_lib::testing;
namespace vb = velmora_base;

namespace {

// The one phone most tests use. The connect and controls helpers and the pid file name depend on
// it, so it must match the serial in phone().
constexpr const char* SERIAL = "R58M123";

// The console's side of a frame channel: every message, parsed.
class RecordingChannel final : public Channel {
public:
    // The lock is needed because the stream delivers messages while the test is polling them.
    bool send(const Json& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        return true;
    }
    // Raw bytes are accepted but not kept, so the tests see only what was sent as JSON.
    bool send_bytes(std::string_view) override { return true; }
    bool send_json(std::string_view text) override { return send(Json::parse(text)); }

    // Returns a copy, so a test can walk through it without the lock while more messages arrive.
    std::vector<Json> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count(std::string_view event) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& m : messages_)
            if (m["event"] == event) ++n;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<Json> messages_;
};

Json phone(const std::string& serial = SERIAL) {
    return Json{{"serial", serial},
                {"state", "device"},
                {"model", "SM_A525F"},
                {"getprop", {{"ro.product.manufacturer", "samsung"}, {"ro.product.model", "SM-A525F"},
                             {"ro.build.version.release", "14"}}},
                {"display_power", "OFF"}};
}

// All the fields are given because connect refuses settings that lack one; ConnectFailures removes
// audio to show it.
Json settings(bool audio = false, const char* codec = "h264") {
    return Json{{"max_size", 0}, {"max_fps", 60}, {"video_bit_rate", 8000000}, {"video_codec", codec}, {"audio", audio}};
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        FakePhone::instance().reset(Json::array({phone()}));
        // Set again for each test, which also undoes a test that replaced one of these. The wake
        // query limit is not among them, so a test that lowers it has to put it back itself.
        auto& o = session_options();
        o.scrcpy_port = 0;  // any free port: tests beside this one never take it
        o.audio_output = null_output();
        o.wake_pause = std::chrono::milliseconds(10);
        app->resources = FakePhone::instance().resource_dir();
        register_commands(router);
    }
    // Runs after failed tests too. Disconnecting without a session is allowed, so the answer does
    // not matter, but waiting for it does.
    void TearDown() override { (void)call("disconnect_device"); }

    CommandResult call(std::string_view name, Json args = Json::object(),
                       std::shared_ptr<RecordingChannel> channel = nullptr) {
        std::promise<CommandResult> answered;
        auto future = answered.get_future();
        auto shared = std::make_shared<std::promise<CommandResult>>(std::move(answered));
        // Resolves just one marker string, and only if the test passed a channel; other values
        // give null, which the command refuses. The capture by value keeps the channel alive as
        // long as the environment.
        CommandEnv env{app, "main", [channel](const Json& v) -> std::shared_ptr<Channel> {
                           if (channel && v == "__CHANNEL__:1") return channel;
                           return nullptr;
                       }};
        router.invoke(name, std::move(args), std::move(env), [shared](CommandResult r) { shared->set_value(std::move(r)); });
        return future.get();
    }

    CommandResult connect(std::shared_ptr<RecordingChannel> channel, Json s = settings()) {
        // The marker must be the same string that the resolver in call recognises.
        return call("connect_device", Json{{"serial", SERIAL}, {"onFrame", "__CHANNEL__:1"}, {"settings", s}}, channel);
    }

    std::vector<Json> controls() { return FakePhone::instance().control_log(SERIAL); }

    // The slot's mutex is awaited, so the check runs as a coroutine driven to its end by block_on.
    // The slot is passed as a parameter because parameters are copied into the coroutine frame,
    // while a lambda's captures stay in the lambda object.
    bool slot_empty() {
        return vb::block_on([](std::shared_ptr<AsyncSlot<ScrcpySession>> slot) -> vb::Task<bool> {
            auto lock = co_await slot->mutex.lock();
            co_return !slot->value.has_value();
        }(app->st->scrcpy_session));
    }

    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
};

// A file that cannot be opened gives an empty vector, so the caller has to check for that.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The units of a length-prefixed buffer.
std::vector<std::vector<std::uint8_t>> avcc_units(const std::string& bytes) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t i = 0;
    // Each unit has a four-byte length in front, highest byte first: 00 00 01 02 means 258 bytes
    // follow. One to three bytes left at the end are ignored.
    while (i + 4 <= bytes.size()) {
        // The cast to an unsigned byte comes first, since a plain char may be signed and a byte of
        // 0x80 or more would otherwise spread ones into the higher bits.
        std::size_t n = (std::size_t(std::uint8_t(bytes[i])) << 24) | (std::size_t(std::uint8_t(bytes[i + 1])) << 16) |
                        (std::size_t(std::uint8_t(bytes[i + 2])) << 8) | std::uint8_t(bytes[i + 3]);
        i += 4;
        out.emplace_back(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + n));
        i += n;
    }
    return out;
}

}  // namespace

TEST_F(Session, ConnectForwardsTheVideoStream) {
    auto channel = std::make_shared<RecordingChannel>();
    auto r = connect(channel);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json::array({320, 240}));
    ASSERT_TRUE(eventually([&] { return channel->count("packet") >= 40; }));

    auto clip = read_file(FakePhone::instance().state_dir() / "scrcpy" / "clip-h264-320x240.h264");
    ASSERT_FALSE(clip.empty());
    NalList units = split_nals(clip);
    NalList params;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (auto u : units) {
        // The low five bits of the first byte are the H.264 unit type. 0x67 gives 7 and 0x68 gives
        // 8, the two parameter sets, which belong in the configuration; 0x65 gives 5, a key
        // picture, which belongs in a packet.
        int type = u[0] & 0x1F;
        if (type == 7 || type == 8) params.push_back(u);
        else pictures.emplace_back(u.begin(), u.end());
    }
    // Uses the app's own parser, so this checks that the channel carries the parser's result, not
    // that the parser is right.
    auto expected = parse_h264_config(params);

    // One snapshot is checked from here on, because the stream keeps adding messages.
    auto messages = channel->messages();
    ASSERT_EQ(messages[0]["event"], "config");
    EXPECT_EQ(messages[0]["data"]["codec"], expected.codec);
    auto record = vb::base64_decode(messages[0]["data"]["description"].get<std::string>());
    ASSERT_TRUE(record);
    EXPECT_EQ(std::vector<std::uint8_t>(record->begin(), record->end()), expected.record);
    EXPECT_FALSE(messages[0]["data"].contains("width"));

    // The packets carry the clip's pictures in order, and the first is a key frame.
    std::vector<std::vector<std::uint8_t>> got;
    std::uint64_t last_ts = 0;
    // Starts at 1, since message 0 is the configuration; all that follows in the snapshot must be
    // packets.
    for (std::size_t i = 1; i < messages.size(); ++i) {
        auto& m = messages[i];
        ASSERT_EQ(m["event"], "packet");
        if (i == 1) {
            EXPECT_TRUE(m["data"]["key"].get<bool>());
        }
        // Equal timestamps are accepted, going back is not.
        EXPECT_GE(m["data"]["timestamp"].get<std::uint64_t>(), last_ts);
        last_ts = m["data"]["timestamp"];
        auto bytes = vb::base64_decode(m["data"]["data"].get<std::string>());
        ASSERT_TRUE(bytes);
        for (auto& u : avcc_units(*bytes)) got.push_back(std::move(u));
    }
    // The snapshot need not hold exactly as many units as the clip, so only the common part is
    // compared. The next line keeps a nearly empty comparison from passing.
    std::size_t n = std::min(got.size(), pictures.size());
    ASSERT_GT(n, 10u);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], pictures[i]) << "unit " << i;
    EXPECT_EQ(app->silent.events, std::vector<std::string>{"device_connected"});
    // The values come from the getprop entries in phone(). Comparing the whole text also catches a
    // property that was added.
    EXPECT_EQ(app->silent.properties.at(0).dump(),
              R"({"manufacturer":"samsung","model":"SM-A525F","os_version":"14","platform":"android"})");
}

TEST_F(Session, InputArrivesAtThePhoneByteForByte) {
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel));
    // Success alone is not enough: these commands must answer null.
    auto ok = [](const CommandResult& r) { return r.has_value() && r->is_null(); };
    // Positions are fractions of the 320 by 240 video: 0.5 * 320 = 160 and 0.25 * 240 = 60, as
    // c[0] expects.
    EXPECT_TRUE(ok(call("send_touch", {{"action", "down"}, {"x", 0.5}, {"y", 0.25}})));
    // A negative position is held at 0, while 1.0 maps to the full height, 240 and not 239.
    EXPECT_TRUE(ok(call("send_touch", {{"action", "up"}, {"x", -0.2}, {"y", 1.0}})));
    EXPECT_TRUE(ok(call("send_scroll", {{"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", 1}})));
    EXPECT_TRUE(ok(call("send_scroll", {{"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", -1}})));
    EXPECT_TRUE(ok(call("send_key", {{"keycode", 66}, {"action", "down"}})));
    EXPECT_TRUE(ok(call("send_key", {{"keycode", 66}, {"action", "up"}})));
    EXPECT_TRUE(ok(call("press_button", {{"button", "recents"}})));
    // Button names are case-sensitive. A refused one sends nothing, so it does not count among the
    // controls below.
    EXPECT_EQ(call("press_button", {{"button", "Home"}}).error(), "Unknown button: Home");
    EXPECT_TRUE(ok(call("rotate_device")));
    // A width above 16 bits on purpose. The next touch must be placed at x = 70000, but the width
    // in its message is 70000 & 0xFFFF = 4464.
    EXPECT_TRUE(ok(call("update_screen_size", {{"width", 70000}, {"height", 320}})));
    // With a session, "tap" is accepted and sends a single touch with action 0, the same number as
    // "down".
    EXPECT_TRUE(ok(call("send_touch", {{"action", "tap"}, {"x", 1.0}, {"y", 1.0}})));
    EXPECT_TRUE(ok(call("wake_screen")));  // the stand-in's display is off
    // This session has no audio; muting still succeeds and sends nothing to the phone.
    EXPECT_TRUE(ok(call("set_muted", {{"muted", true}})));

    // Twelve messages are due: two touches, two scrolls, two key events, two for the recents
    // press, one rotation, one touch for the tap and two for the wake key.
    ASSERT_TRUE(eventually([&] { return controls().size() >= 12; }));
    auto c = controls();
    ASSERT_EQ(c.size(), 12u);
    auto touch = [](int action, int x, int y, int w, int h, int pressure) {
        return Json{{"type", "touch"}, {"action", action}, {"pointer_id", -1}, {"x", x}, {"y", y}, {"width", w},
                    {"height", h}, {"pressure_raw", pressure}, {"action_button", 1}, {"buttons", 1}};
    };
    // Compares only the fields that are wanted, so an expectation can leave out what it does not
    // care about.
    auto same = [](const Json& got, const Json& want) {
        for (auto& [k, v] : want.items())
            if (got[k] != v) return false;
        return true;
    };
    EXPECT_TRUE(same(c[0], touch(0, 160, 60, 320, 240, 0xFFFF))) << c[0];
    EXPECT_TRUE(same(c[1], touch(1, 0, 240, 320, 240, 0))) << c[1];
    // A scroll of 1 becomes 32767 and, on the next line, -1 becomes -32768: both ends of the
    // signed 16-bit range.
    EXPECT_TRUE(same(c[2], Json{{"type", "scroll"}, {"x", 160}, {"y", 120}, {"hscroll_raw", 0}, {"vscroll_raw", 32767}, {"buttons", 0}})) << c[2];
    EXPECT_TRUE(same(c[3], Json{{"type", "scroll"}, {"vscroll_raw", -32768}})) << c[3];
    EXPECT_TRUE(same(c[4], Json{{"type", "key"}, {"action", 0}, {"keycode", 66}, {"repeat", 0}, {"metastate", 0}})) << c[4];
    EXPECT_TRUE(same(c[5], Json{{"type", "key"}, {"action", 1}, {"keycode", 66}})) << c[5];
    EXPECT_TRUE(same(c[6], Json{{"type", "key"}, {"action", 0}, {"keycode", 187}})) << c[6];
    EXPECT_TRUE(same(c[7], Json{{"type", "key"}, {"action", 1}, {"keycode", 187}})) << c[7];
    EXPECT_TRUE(same(c[8], Json{{"type", "rotate_device"}})) << c[8];
    // The full width places the point, its low 16 bits go into the message.
    EXPECT_TRUE(same(c[9], touch(0, 70000, 320, 70000 & 0xFFFF, 320, 0xFFFF))) << c[9];
    EXPECT_TRUE(same(c[10], Json{{"type", "key"}, {"action", 0}, {"keycode", 224}})) << c[10];
    EXPECT_TRUE(same(c[11], Json{{"type", "key"}, {"action", 1}, {"keycode", 224}})) << c[11];
}

TEST_F(Session, WakeScreenSendsNothingWhenTheDisplayIsOn) {
    auto p = phone();
    p["display_power"] = "ON";
    // Replaces the phone from SetUp, and must come before the connect so that the session meets
    // the changed one.
    FakePhone::instance().reset(Json::array({p}));
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel));
    EXPECT_TRUE(call("wake_screen"));
    // Serves as a marker. Controls arrive in order, so if this key is the first in the log,
    // wake_screen sent nothing before it.
    EXPECT_TRUE(call("send_key", {{"keycode", 3}, {"action", "down"}}));
    ASSERT_TRUE(eventually([&] { return !controls().empty(); }));
    EXPECT_EQ(controls()[0]["keycode"], 3);
}

TEST_F(Session, WakeScreenGivesUpOnAPhoneThatNeverAnswers) {
    auto p = phone();
    p["display_power"] = "hang";
    FakePhone::instance().reset(Json::array({p}));
    // Shortens the wait for the display query, so the test need not sit out the normal limit.
    session_options().wake_query_limit = std::chrono::milliseconds(300);
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel));
    auto r = call("wake_screen");
    // SetUp does not reset this option, so it is put back here for the tests that follow.
    session_options().wake_query_limit = std::chrono::milliseconds(5000);
    // Giving up is not an error for the caller: the answer is the same null as after a successful
    // wake.
    EXPECT_TRUE(r && r->is_null());
    // Input is not held back afterwards, and no wake key went out.
    EXPECT_TRUE(call("send_key", {{"keycode", 3}, {"action", "down"}}));
    ASSERT_TRUE(eventually([&] { return !controls().empty(); }));
    EXPECT_EQ(controls()[0]["keycode"], 3);
}

TEST_F(Session, DisconnectStopsTheSessionQuietly) {
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel));
    // Waits until video flows, so the disconnect stops a running stream and not one still
    // starting.
    ASSERT_TRUE(eventually([&] { return channel->count("packet") >= 3; }));
    auto r = call("disconnect_device");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    // Checked once, without polling: the slot must be empty by the time the disconnect has
    // answered.
    EXPECT_TRUE(slot_empty());
    // The server on the phone is gone (killed by the disconnect or by the task's end
    // steps, whichever came first) and reaped.
    int pid = 0;
    // If more than one start was logged, the last one gives the pid.
    for (auto& e : FakePhone::instance().server_events(SERIAL))
        if (e["event"] == "started") pid = e["pid"].get<int>();
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. It still succeeds for a
    // dead process that has not been reaped, so this waits for the reaping as well.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    // A stop is the console's own wish: no "disconnected" event.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An event that must not come cannot be waited for, so the pause above gives a stray one time
    // to show up.
    EXPECT_EQ(channel->count("disconnected"), 0u);
    EXPECT_EQ(call("send_touch", {{"action", "down"}, {"x", 0.1}, {"y", 0.1}}).error(), "Not connected");
}

TEST_F(Session, ASecondConnectEndsTheFirst) {
    auto first = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(first));
    ASSERT_TRUE(eventually([&] { return first->count("packet") >= 3; }));
    auto second = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(second));
    // Counted after the second connect has answered, when the first stream should already have
    // been stopped.
    auto before = first->messages().size();
    ASSERT_TRUE(eventually([&] { return second->count("packet") >= 30; }));
    // The first stream stopped (its last events at most were in flight), and its end
    // steps left the new session in its slot.
    EXPECT_LE(first->messages().size(), before + 2);
    EXPECT_FALSE(slot_empty());
    // Input must work on the new session, which it would not if the end of the first had cleared
    // the slot.
    EXPECT_TRUE(call("send_key", {{"keycode", 4}, {"action", "down"}}));
    ASSERT_TRUE(eventually([&] { return !controls().empty(); }));
}

TEST_F(Session, AServerThatDiesEndsTheSessionWithItsReason) {
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel));
    ASSERT_TRUE(eventually([&] { return channel->count("packet") >= 3; }));
    std::ifstream f(FakePhone::instance().state_dir() / "scrcpy" / (std::string("server-") + SERIAL + ".pid"));
    int pid = 0;
    f >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return channel->count("disconnected") == 1; }));
    // The disconnected event has to be the last message, with no packet after it.
    EXPECT_EQ(channel->messages().back()["data"]["reason"], "early eof");
    // No disconnect was called: the session clears its own slot. That may happen just after the
    // event, so it is polled.
    EXPECT_TRUE(eventually([&] { return slot_empty(); }));
}

TEST_F(Session, AudioReachesThePlaybackQueue) {
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel, settings(true)));
    // Takes the queue while holding the slot's lock and returns a shared pointer, which stays
    // valid after the lock is released. Null stands for both no session and a session without
    // audio.
    auto queue = vb::block_on([](std::shared_ptr<AsyncSlot<ScrcpySession>> slot) -> vb::Task<std::shared_ptr<PlaybackQueue>> {
        auto lock = co_await slot->mutex.lock();
        if (!slot->value || !slot->value->audio_handle) co_return nullptr;
        co_return slot->value->audio_handle->queue;
    }(app->st->scrcpy_session));
    ASSERT_TRUE(queue);
    // Nothing plays the null output's queue: it fills, and the backlog rule keeps it
    // at nine buffers at most.
    ASSERT_TRUE(eventually([&] { return queue->len() >= 5; }));
    // Samples the length for about 200 milliseconds while sound keeps arriving, since a single
    // look could miss a queue that grows past the limit.
    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(queue->len(), 9u);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(call("set_muted", {{"muted", true}}));
    // Muting sets the queue's volume to exactly 0 and unmuting to exactly 1, so comparing floats
    // for equality is fine here.
    EXPECT_EQ(queue->volume(), 0.0f);
    EXPECT_TRUE(call("set_muted", {{"muted", false}}));
    EXPECT_EQ(queue->volume(), 1.0f);
}

TEST_F(Session, H265StreamGetsItsConfiguration) {
    auto channel = std::make_shared<RecordingChannel>();
    auto r = connect(channel, settings(false, "h265"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(eventually([&] { return channel->count("packet") >= 2; }));
    auto config = channel->messages()[0];
    ASSERT_EQ(config["event"], "config");
    // Only the start of the codec string is compared; the part after L is the level, which depends
    // on the stream.
    EXPECT_TRUE(config["data"]["codec"].get<std::string>().starts_with("hev1.1.6.L"));
    EXPECT_FALSE(config["data"]["description"].get<std::string>().empty());
}

TEST_F(Session, ConnectFailures) {
    auto channel = std::make_shared<RecordingChannel>();
    auto r = call("connect_device", Json{{"serial", "NOPE"}, {"onFrame", "__CHANNEL__:1"}, {"settings", settings()}}, channel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to start scrcpy server: ")) << r.error();
    EXPECT_TRUE(slot_empty());

    // Takes the resource directory away from the app. It stays away for the rest of the test.
    app->resources.reset();
    r = connect(channel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to get resource dir: ")) << r.error();

    auto bad = settings();
    // With the resource directory still missing, the error is about the settings, so the arguments
    // are checked first.
    bad.erase("audio");
    r = connect(channel, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `settings` for command `connect_device`: missing field `audio`");
}

// The server file runs on the phone with shell rights: a missing one and one that is
// not the release fail the connect at once, with a text that says what is wrong, and
// adb is never asked to push them. The failure is noted for an agent waiting on it.
TEST_F(Session, ServerFileCheckedBeforeAnyPush) {
    namespace fs = std::filesystem;
    const auto file = FakePhone::instance().resource_dir() / "resources" / "scrcpy-server-v2.7";
    const auto kept = file.string() + ".kept";
    fs::rename(file, kept);
    // Puts the server file back on each way out, including an ASSERT that returns early. The
    // rename that takes an error code is used so that the destructor does not throw.
    struct Restore {
        fs::path from, to;
        ~Restore() {
            std::error_code ec;
            fs::rename(from, to, ec);
        }
    } restore{kept, file};

    auto channel = std::make_shared<RecordingChannel>();
    auto r = connect(channel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to start scrcpy server: the scrcpy server 2.7 is not installed: download scrcpy-server-v2.7 from "
              "the scrcpy 2.7 release (SHA-256 a23c5659f36c260f105c022d27bcb3eafffa26070e7baa9eda66d01377a1adba) and "
              "run scripts/setup --scrcpy-server FILE, or place it at " +
                  file.string());
    EXPECT_EQ(r.error().kind, velmora_base::FailureKind::scrcpy_server_missing);
    {
        // The inner scope releases this lock before the next connect, which has its own failure to
        // note.
        std::lock_guard lock(app->st->connect_failure->mutex);
        ASSERT_TRUE(app->st->connect_failure->value);
        EXPECT_EQ(app->st->connect_failure->value->id, SERIAL);
        EXPECT_EQ(app->st->connect_failure->value->text, r.error());
    }

    // A file with the right name but other content must fail by its checksum. The temporary stream
    // closes at the end of the statement, so the content is on disk before connect reads it.
    std::ofstream(file) << "a jar from somewhere else\n";
    r = connect(channel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to start scrcpy server: the scrcpy server at " + file.string() +
                                      " is not version 2.7 (SHA-256 "))
        << r.error();
    EXPECT_EQ(r.error().kind, std::nullopt);  // shown as it is: nothing to install
    fs::remove(file);

    // Covers both failed connects: no logged command line may contain the word push.
    for (const auto& argv : FakePhone::instance().argv_log())
        EXPECT_TRUE(std::find(argv.begin(), argv.end(), "push") == argv.end()) << "pushed";
    EXPECT_TRUE(slot_empty());
}

// Typed text and Enter reach the phone: plain ASCII as a text message, anything else
// as a pasted clipboard, Enter as a key press (down, then up).
TEST_F(Session, TypedTextArrivesAsTextAndEnterAsAKeyPress) {
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel));
    auto ok = [](const CommandResult& r) { return r.has_value() && r->is_null(); };
    EXPECT_TRUE(ok(call("send_text", {{"text", "a"}})));
    // The Enter key follows its text, as one press made of two key messages.
    EXPECT_TRUE(ok(call("send_text", {{"text", "hi there"}, {"enter", true}})));
    // The method is accepted despite its capital and the spaces around it. The accented letter is
    // not ASCII, so the text goes by the clipboard.
    EXPECT_TRUE(ok(call("send_text", {{"text", "caf\u00e9"}, {"enter", false}, {"method", " Keyboard "}})));
    EXPECT_TRUE(ok(call("send_text", {{"text", ""}, {"enter", true}})));
    // Empty text without Enter succeeds and sends nothing.
    EXPECT_TRUE(ok(call("send_text", {{"text", ""}})));
    // An unknown method is refused before anything is sent, so "x" must not appear among the
    // controls.
    EXPECT_EQ(call("send_text", {{"text", "x"}, {"method", "morse"}}).error(),
              "unknown input method \"morse\" (expected \"clipboard\" or \"lectrix\")");
    EXPECT_EQ(call("send_text", Json::object()).error(), "invalid args `text` for command `send_text`: command send_text missing required key text");

    ASSERT_TRUE(eventually([&] { return controls().size() >= 7; }));
    auto c = controls();
    // Seven messages: "a", "hi there" with two for Enter, the clipboard, and two for the Enter
    // sent alone.
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0]["type"], "text");
    EXPECT_EQ(c[0]["text"], "a");
    EXPECT_EQ(c[1]["text"], "hi there");
    EXPECT_EQ(c[2]["type"], "key");
    EXPECT_EQ(c[2]["action"], 0);
    EXPECT_EQ(c[2]["keycode"], 66);
    EXPECT_EQ(c[3]["action"], 1);
    EXPECT_EQ(c[3]["keycode"], 66);
    EXPECT_EQ(c[4]["type"], "set_clipboard");
    EXPECT_EQ(c[4]["text"], "caf\u00e9");
    // The paste flag is what makes the phone insert the text, beyond just holding it on the
    // clipboard.
    EXPECT_EQ(c[4]["paste"], true);
    EXPECT_EQ(c[5]["action"], 0);
    EXPECT_EQ(c[6]["action"], 1);
}

TEST_F(Session, CommandsWithoutASession) {
    EXPECT_EQ(call("send_touch", {{"action", "down"}, {"x", 0.1}, {"y", 0.1}}).error(), "Not connected");
    // Without a session "tap" is refused as an action, before the missing connection is noticed,
    // though a connected Android phone accepts it.
    EXPECT_EQ(call("send_touch", {{"action", "tap"}, {"x", 0.1}, {"y", 0.1}}).error(), "unknown touch action: tap");
    EXPECT_EQ(call("send_scroll", {{"x", 0}, {"y", 0}, {"dx", 0}, {"dy", 1}}).error(), "Not connected");
    // The keycode is looked up first: 4 has no mapping here and says so, while 66 has one and gets
    // as far as the missing connection.
    EXPECT_EQ(call("send_key", {{"keycode", 4}, {"action", "down"}}).error(), "no HID key mapping for Android keycode 4");
    EXPECT_EQ(call("send_key", {{"keycode", 66}, {"action", "down"}}).error(), "Not connected");
    EXPECT_EQ(call("update_screen_size", {{"width", 1}, {"height", 1}}).error(), "Not connected");
    // This text begins with a small letter, unlike the one a connected Android session gives for
    // the same button.
    EXPECT_EQ(call("press_button", {{"button", "Home"}}).error(), "unknown button: Home");
    EXPECT_EQ(call("press_button", {{"button", "home"}}).error(), "Not connected");
    // With no Android session the command takes the iPhone path, so it reports that rotation is
    // unsupported, and its error has no kind.
    EXPECT_EQ(call("rotate_device").error(), "Rotation is not supported for iOS devices");
    EXPECT_EQ(call("set_muted", {{"muted", true}}).error(), "Not connected");
    // Text has no not-connected refusal of its own: the planner names what is missing.
    EXPECT_TRUE(call("send_text", {{"text", "a"}}).error().starts_with("no input available: "));
    EXPECT_EQ(call("take_screenshot").error(), "Not connected");
    // The console acts on the kind, never the words.
    for (auto [name, args] : std::initializer_list<std::pair<const char*, Json>>{
             {"send_touch", {{"action", "down"}, {"x", 0.1}, {"y", 0.1}}},
             {"update_screen_size", {{"width", 1}, {"height", 1}}},
             {"set_muted", {{"muted", true}}},
             {"take_screenshot", Json::object()}})
        EXPECT_EQ(call(name, args).error().kind, velmora_base::FailureKind::not_connected) << name;
    EXPECT_FALSE(call("rotate_device").error().kind);
    // Waking with nothing connected is a quiet success, not a refusal.
    auto wake = call("wake_screen");
    EXPECT_TRUE(wake && wake->is_null());
    auto before = FakePhone::instance().argv_log().size();
    EXPECT_TRUE(call("disconnect_device"));
    EXPECT_EQ(FakePhone::instance().argv_log().size(), before);  // no adb run for nothing
}

TEST_F(Session, ScreenshotIsThePhonesPngInBase64) {
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(connect(channel));
    // The length is given because the data contains a zero byte, where a plain literal would end:
    // 8 signature bytes and 3 more make 11.
    std::string png("\x89PNG\r\n\x1a\n\x00\x01\x02", 11);
    // The temporary stream closes at the end of this statement, so the picture is complete before
    // the screenshot is asked for.
    std::ofstream(FakePhone::instance().phone_dir(SERIAL) / "screen.png", std::ios::binary) << png;
    auto r = call("take_screenshot");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, vb::base64_encode(png));
}

TEST_F(Session, DeviceListAndAdbStatus) {
    // This phone has no model, so the list is expected to show its serial in that place. A phone
    // that cannot be used yet is still listed, with its state.
    auto p2 = Json{{"serial", "10.0.0.9:5555"}, {"state", "unauthorized"}};
    p2["props"] = Json::object();
    FakePhone::instance().reset(Json::array({phone(), p2}));
    auto r = call("list_devices");
    ASSERT_TRUE(r) << r.error();
    // Compared as text, so the order of the phones and of the fields in each entry counts too.
    EXPECT_EQ(r->dump(), R"([{"platform":"android","serial":"R58M123","model":"SM_A525F","state":"device"},)"
                         R"({"platform":"android","serial":"10.0.0.9:5555","model":"10.0.0.9:5555","state":"unauthorized"}])");
    auto s = call("adb_status");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)["available"], true);
    // When adb is available the error field is left out, not set to null.
    EXPECT_FALSE(s->contains("error"));
    EXPECT_TRUE((*s)["path"].get<std::string>().ends_with("platform-tools/adb"));
}

TEST_F(Session, WifiCommands) {
    auto p = phone();
    p["wifi_ip"] = "192.168.1.23";
    FakePhone::instance().reset(Json::array({p, Json{{"serial", "NOWIFI"}, {"state", "device"}}}));
    EXPECT_EQ(call("get_device_ip", {{"serial", SERIAL}}).value(), "192.168.1.23");
    // A phone without a WiFi address gives a null answer, while wifi_enable on the same phone is
    // an error.
    EXPECT_TRUE(call("get_device_ip", {{"serial", "NOWIFI"}}).value().is_null());
    EXPECT_EQ(call("wifi_enable", {{"serial", "NOWIFI"}}).error(),
              "Device is not connected to WiFi. Connect it to the same network as this computer.");
    // The answer is the phone's address with the port added, ready to be used for a connection.
    EXPECT_EQ(call("wifi_enable", {{"serial", SERIAL}}).value(), "192.168.1.23:5555");
    EXPECT_TRUE(call("wifi_disconnect", {{"address", "192.168.1.23:5555"}}).value().is_null());
    auto bad = call("wifi_connect", {{"address", "10.9.9.9:5555"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to connect: ")) << bad.error();
}

TEST_F(Session, NoSoundDeviceIsNoReasonToRefuseTheMirror) {
    // Replaces the output from SetUp with one that fails to open; the next test's SetUp puts the
    // null output back.
    session_options().audio_output = [](std::shared_ptr<PlaybackQueue>) -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
        return std::unexpected(std::string("[audio] failed to open output stream"));
    };
    auto channel = std::make_shared<RecordingChannel>();
    ::testing::internal::CaptureStderr();
    auto r = connect(channel, settings(true));
    // Capturing ends right after the connect, so the messages of the checks below are printed as
    // usual.
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(err.find("[audio] failed to open output stream\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[audio] no audio output (Failed to initialize audio output); the session goes on without sound"),
              std::string::npos)
        << err;
    ASSERT_TRUE(eventually([&] { return channel->count("packet") >= 3; }));
    // Muting must succeed although this session has no playback queue to mute.
    EXPECT_TRUE(call("set_muted", {{"muted", true}}));
}

}  // namespace session_test
