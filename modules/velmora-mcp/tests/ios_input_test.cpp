// The iPhone branches of the input and text tools: which bridge lines or tunnel inputs
// each tool sends, by which road, and what it answers.

#include "ios_fakes.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ios_input_test {

using namespace velmora_mcp;
using namespace velmora_mcp_testing;
using velmora_base::Task;
using Lines = std::vector<std::string>;
namespace asio = boost::asio;

// Builds a tool's parameters in a plain function: g++ 12 mishandles a braced
// parameter object written straight into a call inside a coroutine.
#define CALL(expr) ([&] { return expr; }())

namespace {

// An agent holding an iPhone session with the roads the test asks for.
struct Phone {
    // Each road is off unless asked for, so `Phone{}` is a connected phone that cannot be
    // controlled. `tunnel_ready` matters only with `tunnel`, and `lectrix_error` only with
    // `lectrix`.
    bool tunnel = false;
    bool tunnel_ready = true;
    bool bridge = false;
    bool lectrix = false;
    std::optional<std::string> lectrix_error;
};

// Keeps the fakes reachable after the agent has been built, for scripting them before a call and
// for reading the journal afterwards. Roads that the test did not ask for stay null.
struct Rig {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakeTunnel> tunnel;
    std::shared_ptr<HidBridge> bridge;
    // Not owned: the object belongs to `bridge`, and the pointer is good only as long as that
    // lives.
    FakeHid* hid = nullptr;
    std::shared_ptr<VelmoraMcp> mcp;
};

// Builds the session, the keyboard slot and the agent in that order, then runs `body` in the same
// coroutine so that it can await tools directly. The rig is returned afterwards with its journal
// filled.
template <class F>
Rig run(Phone phone, F body, HostHooks hooks = {}) {
    Rig rig;
    velmora_base::block_on([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto shared = std::make_shared<Shared>(ex);
        IosSession s;
        s.udid = "00008110-000A";
        if (phone.tunnel) {
            rig.tunnel = std::make_shared<FakeTunnel>(rig.journal, phone.tunnel_ready);
            s.tunnel_handle = rig.tunnel;
        }
        if (phone.bridge) {
            auto hid = std::make_unique<FakeHid>(rig.journal);
            // Taken before the move, since `hid` is null once `HidBridge` owns the object.
            rig.hid = hid.get();
            rig.bridge = std::make_shared<HidBridge>(std::move(hid));
            s.bridge = rig.bridge;
        }
        // The session is put in place directly, so these tests need neither discovery nor a
        // console that lends one.
        shared->ios_session->value = std::move(s);
        auto slot = std::make_shared<KeyboardSlot>();
        if (phone.lectrix) {
            auto client = std::make_unique<FakeLectrix>(rig.journal);
            // Set while the concrete type is still known; the slot holds the client as a
            // `LectrixClient`, which has no such field.
            client->connect_error = phone.lectrix_error;
            slot->client = std::move(client);
        }
        rig.mcp = VelmoraMcp::with_shared(std::nullopt, slot, std::move(hooks), shared);
        // Shortened to 1 ms so that tests which press Enter through the keyboard app do not spend
        // time waiting.
        rig.mcp->lectrix_enter_pause = std::chrono::milliseconds(1);
        co_await body(*rig.mcp, rig);
    }());
    return rig;
}

// Runs one tool call on a new rig and returns its text. `lines` is replaced, not extended, so one
// vector can serve several calls in a test and holds only the lines of the latest.
std::string answer_of(Phone phone, std::function<Task<ToolOutcome>(VelmoraMcp&)> call, Lines* lines = nullptr,
                      bool* is_error = nullptr) {
    std::string text;
    auto rig = run(phone, [&](VelmoraMcp& m, Rig&) -> Task<void> {
        auto o = co_await call(m);
        text = o.text;
        if (is_error) *is_error = o.is_error;
    });
    if (lines) *lines = rig.journal->all();
    return text;
}

const Phone kBridge{.bridge = true};
const Phone kTunnel{.tunnel = true};

}  // namespace

// ---- Input over the bridge ------------------------------------------------------------

TEST(IosInput, TapOverTheBridge) {
    // Fractions are scaled to 1920 on both axes, so the far corner (1.0, 1.0) becomes 1920,1920.
    Lines lines;
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_tap({1.0, 1.0}); }, &lines),
              "Tapped at (1.00, 1.00)");
    EXPECT_EQ(lines, (Lines{"bridge TAP 1920,1920"}));
}

TEST(IosInput, TouchScrollSwipe) {
    Lines lines;
    // 0.5 of 1920 is 960 and 0.25 of it is 480.
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_send_touch({"move", 0.5, 0.25}); }, &lines),
              "Touch move at (0.50, 0.25)");
    EXPECT_EQ(lines, (Lines{"bridge M 960,480"}));
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_send_scroll({0.5, 0.5, 0, 400.0}); }, &lines),
              "Scrolled at (0.50, 0.50) by (0.00, 400.00)");
    // A scroll of 1 is worth 500, as the tunnel test below shows with 0.5 giving 250. The 400
    // asked for here is capped at that 500, while the answer still repeats the requested amount.
    EXPECT_EQ(lines, (Lines{"bridge SCROLL 0,500"}));
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_swipe({0.5, 0.9, 0.5, 0.1, std::nullopt}); },
                        &lines),
              "Swiped from (0.50, 0.90) to (0.50, 0.10)");
    // 0.9 of 1920 is 1728 and 0.1 is 192. The last number is the duration, 300 ms when none is
    // given.
    EXPECT_EQ(lines, (Lines{"bridge SWIPE 960,1728,960,192,300"}));
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_swipe({0, 0, 1, 1, 60000}); }, &lines),
              "Swiped from (0.00, 0.00) to (1.00, 1.00)");
    // The requested 60000 ms is limited to 10000 ms, which bounds the time a single swipe can
    // take.
    EXPECT_EQ(lines, (Lines{"bridge SWIPE 0,0,1920,1920,10000"}));
}

// The action is checked before anything is sent, and the outcome is flagged as an error, so a
// caller need not parse the text to notice the refusal.
TEST(IosInput, UnknownTouchActionIsRefusedWithoutSending) {
    Lines lines;
    bool is_error = false;
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_send_touch({"press", 0, 0}); }, &lines,
                        &is_error),
              "unknown touch action: press");
    EXPECT_TRUE(is_error);
    EXPECT_TRUE(lines.empty());
}

// The same refusals as on Android, before any line is built: a clamped bridge line
// would touch the edge while the answer claimed the asked position.
TEST(IosInput, OffScreenPositionsAreRefusedWithoutSending) {
    // NaN compares false with everything, so a check that only looks for values below 0 or above 1
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string range = "x and y must be fractions between 0 and 1 (got ";
    struct Case {
        std::function<Task<ToolOutcome>(VelmoraMcp&)> call;
        std::string answer;
    };
    // Covers a value above the range, one below it and NaN, on either axis. The swipe has a valid
    // start and a bad end, and the message quotes the offending pair, not the start.
    const Case cases[] = {
        {[](VelmoraMcp& m) { return m.velmora_tap({2, 0.5}); }, range + "2, 0.5)"},
        {[](VelmoraMcp& m) { return m.velmora_longtap({0.5, -0.1, {}}); }, range + "0.5, -0.1)"},
        {[nan](VelmoraMcp& m) { return m.velmora_send_touch({"move", nan, 0.5}); }, range + "nan, 0.5)"},
        {[](VelmoraMcp& m) { return m.velmora_send_scroll({0.5, 1.5, 0, 1}); }, range + "0.5, 1.5)"},
        {[](VelmoraMcp& m) { return m.velmora_swipe({0.5, 0.5, -0.1, 0.5, {}}); }, range + "-0.1, 0.5)"},
    };
    for (const auto& c : cases) {
        // Runs every case over both roads, because the check must not depend on which of them
        // would carry the input.
        for (const Phone& phone : {kBridge, kTunnel}) {
            Lines lines;
            bool is_error = false;
            EXPECT_EQ(answer_of(phone, c.call, &lines, &is_error), c.answer);
            EXPECT_TRUE(is_error);
            // `lines.front()` is evaluated only when the expectation fails, which means there is
            // at least one line to show.
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

TEST(IosInput, Buttons) {
    Lines lines;
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_press_button({"volume_down"}); }, &lines),
              "Pressed volume_down");
    EXPECT_EQ(lines, (Lines{"bridge KEY VOL-"}));
    // Button names are case-sensitive: "Home" is refused, while "home" is accepted in other tests
    // here.
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_press_button({"Home"}); }, &lines),
              "unknown button: Home");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_rotate_device(); }),
              "Rotation is not supported for iOS devices");
}

TEST(IosInput, RecentsIsTheAppSwitcherGesture) {
    Lines lines;
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_press_button({"recents"}); }, &lines),
              "Pressed recents");
    // One press, thirteen moves and one lift make 15. The checks pin both ends of the path: it
    // starts near the bottom at 1915 and is lifted at 800, exactly where the last move left it.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines.front(), "bridge MDOWN 960,1915");
    EXPECT_EQ(lines[1], "bridge M 960,1823");
    EXPECT_EQ(lines[13], "bridge M 960,800");
    EXPECT_EQ(lines.back(), "bridge MUP 960,800");
}

TEST(IosInput, LongPressDownHoldUp) {
    Lines lines;
    // The requested 5 ms is raised to 100 ms, and the answer gives the time really used. Press and
    // lift share one position, so the gesture cannot turn into a drag.
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_longtap({0.5, 0.5, 5}); }, &lines),
              "Long-pressed at (0.50, 0.50) for 100ms");
    EXPECT_EQ(lines, (Lines{"bridge MDOWN 960,960", "bridge MUP 960,960"}));
}

TEST(IosInput, BridgeErrorRepliesAreMapped) {
    struct Case {
        std::expected<std::string, std::string> reply;
        std::string answer;
    };
    // Covers known codes, a code with a trailing carriage return that must still be recognised, an
    // unknown code passed on as it is, and a failure of the link itself, which has its own prefix.
    const Case cases[] = {
        {std::string("ERR BUSY"), "device busy, slow down the input rate"},
        {std::string("ERR NOTCONN\r"), "Bluetooth not connected - pair the bridge device in iPhone Settings > Bluetooth"},
        {std::string("ERR X9"), "device error: X9"},
        {std::unexpected(std::string("read timed out")), "HID bridge error: read timed out"},
    };
    for (const auto& c : cases) {
        std::string text;
        run(kBridge, [&](VelmoraMcp& m, Rig& rig) -> Task<void> {
            // Queued before the tap, since the fake takes its reply at the moment the line is
            // sent. Each case has a new rig, so no reply is left over for the next.
            rig.hid->replies.push_back(c.reply);
            text = (co_await CALL(m.velmora_tap({0.5, 0.5}))).text;
        });
        EXPECT_EQ(text, c.answer);
    }
}

TEST(IosInput, NoRoadForInput) {
    const auto none = "Input control is not supported for this iOS session (no HID bridge detected)";
    EXPECT_EQ(answer_of(Phone{}, [](VelmoraMcp& m) { return m.velmora_tap({0.5, 0.5}); }), none);
    // A tunnel whose input is not ready yet does not count.
    EXPECT_EQ(answer_of(Phone{.tunnel = true, .tunnel_ready = false},
                        [](VelmoraMcp& m) { return m.velmora_press_button({"home"}); }),
              none);
}

TEST(IosInput, AndroidOnlyToolsRefuse) {
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_get_ui_tree(); }),
              "Not available for iOS sessions (Android-only tool)");
}

// ---- Input over the tunnel --------------------------------------------------------------

TEST(IosInput, TunnelCarriesTheParsedLine) {
    Lines lines;
    // With both roads open the tunnel is used and the bridge receives nothing. Its positions are
    // fractions, not the bridge's steps of 1920.
    EXPECT_EQ(answer_of(Phone{.tunnel = true, .bridge = true},
                        [](VelmoraMcp& m) { return m.velmora_tap({0.5, 0.25}); }, &lines),
              "Tapped at (0.50, 0.25)");
    EXPECT_EQ(lines, (Lines{"tunnel tap 0.5000,0.2500"}));
    answer_of(kTunnel, [](VelmoraMcp& m) { return m.velmora_press_button({"recents"}); }, &lines);
    EXPECT_EQ(lines.size(), 15u);
    answer_of(kTunnel, [](VelmoraMcp& m) { return m.velmora_send_scroll({0, 0, -1, 0.5}); }, &lines);
    // Scroll amounts keep the scale of 500 over the tunnel as well: -1 becomes -500 and 0.5
    // becomes 250.
    EXPECT_EQ(lines, (Lines{"tunnel scroll -500,250"}));
}

// A failed tunnel input is reported and not sent again by the bridge. The phone may already have
// acted on it, and a second try could then tap twice.
TEST(IosInput, TunnelFailureIsNotRetriedOnTheBridge) {
    std::string text;
    auto rig = run(Phone{.tunnel = true, .bridge = true}, [&](VelmoraMcp& m, Rig& rig) -> Task<void> {
        rig.tunnel->fail = "tunnel closed";
        text = (co_await CALL(m.velmora_tap({0.5, 0.5}))).text;
    });
    EXPECT_EQ(text, "tunnel closed");
    EXPECT_EQ(rig.journal->all(), (Lines{"tunnel tap 0.5000,0.5000"}));
}

TEST(IosInput, InputIsRecorded) {
    std::vector<velmora_core::macro_engine::TimedEvent> events;
    run(kBridge, [&](VelmoraMcp& m, Rig&) -> Task<void> {
        co_await CALL(m.velmora_macro_record({"m"}));
        co_await CALL(m.velmora_tap({0.25, 0.75}));
        co_await CALL(m.velmora_send_touch({"press", 0, 0}));  // refused: not recorded
        co_await CALL(m.velmora_press_button({"home"}));
        // The events are copied out under the recorder's lock and compared after the agent's
        // coroutine has finished.
        std::lock_guard lock(m.recorder->mutex);
        events = m.recorder->recorder->events;
    });
    // The tap counts as two events, down and up, and the button as one. The refused touch adds
    // none, or a replay would contain an action that never happened.
    ASSERT_EQ(events.size(), 3u);
    using velmora_core::macro_engine::MacroEvent;
    EXPECT_EQ(events[0].event, (MacroEvent{MacroEvent::Touch{"down", 0.25, 0.75}}));
    EXPECT_EQ(events[1].event, (MacroEvent{MacroEvent::Touch{"up", 0.25, 0.75}}));
    EXPECT_EQ(events[2].event, (MacroEvent{MacroEvent::Button{"home"}}));
}

// ---- Text ---------------------------------------------------------------------------------

TEST(IosText, TunnelKeysThenEnter) {
    // Enter is a key of its own, sent after the text and not as part of it.
    Lines lines;
    EXPECT_EQ(answer_of(kTunnel, [](VelmoraMcp& m) { return m.velmora_send_text({"hello", true}); }, &lines),
              "Typed: hello (then Enter)");
    EXPECT_EQ(lines, (Lines{"tunnel text hello", "tunnel key 0x28"}));
    // Plain ASCII goes out as keys even when the clipboard method is asked for. The answer names
    // both the requested method and the road taken, so they can differ.
    EXPECT_EQ(answer_of(kTunnel, [](VelmoraMcp& m) { return m.velmora_unicode_text({"hello", "clipboard", false}); },
                        &lines),
              "Typed: hello (method: clipboard, via: tunnel keys)");
    EXPECT_EQ(lines, (Lines{"tunnel text hello"}));
}

TEST(IosText, LectrixMissingFallsBackToTheClipboard) {
    Lines lines;
    EXPECT_EQ(answer_of(kTunnel,
                        [](VelmoraMcp& m) { return m.velmora_unicode_text({"hi \xF0\x9F\x98\x80", "lectrix", false}); },
                        &lines),
              "Typed: hi \xF0\x9F\x98\x80 (method: lectrix, via: clipboard paste) (Lectrix is not configured - "
              "pasted via the clipboard instead)");
    // The fake journals typed and pasted text alike, so only the answer above tells that the
    // clipboard was used.
    EXPECT_EQ(lines, (Lines{"tunnel text hi \xF0\x9F\x98\x80"}));
}

TEST(IosText, BridgeCutsLongTextIntoLines) {
    std::string text(130, 'x');
    Lines lines;
    EXPECT_EQ(answer_of(kBridge, [&](VelmoraMcp& m) { return m.velmora_send_text({text, true}); }, &lines),
              "Typed: " + text + " (then Enter)");
    // The 130 characters are cut into 58, 58 and 14. Enter comes once, after the last piece; sent
    // after each piece, it would submit the text in fragments.
    EXPECT_EQ(lines, (Lines{"bridge TEXT " + std::string(58, 'x'), "bridge TEXT " + std::string(58, 'x'),
                            "bridge TEXT " + std::string(14, 'x'), "bridge K ENTER"}));
}

TEST(IosText, BridgeCannotTypeNonAscii) {
    Lines lines;
    EXPECT_EQ(answer_of(kBridge, [](VelmoraMcp& m) { return m.velmora_send_text({"caf\xC3\xA9", true}); }, &lines),
              "Error: cannot type non-ASCII text: the clipboard method needs the USB tunnel (iOS 17+) and Lectrix is "
              "not configured");
    // The whole text is refused at once. Sending the ASCII part would leave "caf" on the phone,
    // and Enter would submit it.
    EXPECT_TRUE(lines.empty());
}

TEST(IosText, NoRoadAtAll) {
    // The missing road is reported even though the text is empty, because the requested Enter
    // needs one too.
    EXPECT_EQ(answer_of(Phone{}, [](VelmoraMcp& m) { return m.velmora_send_text({"", true}); }),
              "Error: no input available: no USB tunnel, no Bluetooth bridge, no Lectrix. If the device was just "
              "connected, give it a moment and retry");
}

TEST(IosText, KeyboardAppTypesAndPressesEnter) {
    Lines lines;
    EXPECT_EQ(answer_of(Phone{.bridge = true, .lectrix = true},
                        [](VelmoraMcp& m) { return m.velmora_send_text({"caf\xC3\xA9", true}); }, &lines),
              "Typed: caf\xC3\xA9 (then Enter) (the clipboard method needs the USB tunnel - used the Lectrix keyboard "
              "instead)");
    // The bridge is available but cannot carry the accented letter, so the keyboard app takes the
    // text and Enter as well. The client starts unconnected, hence the connect before the first
    // text.
    EXPECT_EQ(lines, (Lines{"lectrix connect", "lectrix text caf\xC3\xA9", "lectrix enter"}));
}

TEST(IosText, UnreachableKeyboardAppFallsBackOnce) {
    Lines lines;
    // "keyboard " with its trailing space is accepted as another name for lectrix, which the
    // answer shows as the method.
    EXPECT_EQ(answer_of(Phone{.tunnel = true, .lectrix = true, .lectrix_error = "connect refused"},
                        [](VelmoraMcp& m) { return m.velmora_unicode_text({"\xE4\xBD\xA0", "keyboard ", false}); },
                        &lines),
              "Typed: \xE4\xBD\xA0 (method: lectrix, via: clipboard paste) (Lectrix unreachable (connect refused) - "
              "Lectrix is not configured - pasted via the clipboard instead)");
    // A single connect attempt: after it fails, the road is chosen again as if no keyboard app
    // were configured, which explains the second half of the note in the answer.
    EXPECT_EQ(lines, (Lines{"lectrix connect", "tunnel text \xE4\xBD\xA0"}));

    // Without a tunnel nothing else can carry it: the planner's answer.
    EXPECT_EQ(answer_of(Phone{.bridge = true, .lectrix = true, .lectrix_error = "connect refused"},
                        [](VelmoraMcp& m) { return m.velmora_send_text({"\xE4\xBD\xA0", false}); }),
              "Error: cannot type non-ASCII text: the clipboard method needs the USB tunnel (iOS 17+) and Lectrix is "
              "not configured");
}

TEST(IosText, MethodIsParsedBeforeTheSession) {
    // This session could type "x" without trouble, so the refusal comes from the method name
    // alone.
    EXPECT_EQ(answer_of(kTunnel, [](VelmoraMcp& m) { return m.velmora_unicode_text({"x", "foo", true}); }),
              "Error: unknown input method \"foo\" (expected \"clipboard\" or \"lectrix\")");
}

TEST(IosText, ConsoleMethodIsTheDefault) {
    HostHooks hooks;
    // Consulted because the call below passes no method; a method in the call would be the
    // caller's own choice.
    hooks.text_method = [] { return TextInputMethod(TextInputMethod::Lectrix); };
    std::string text;
    auto rig = run(
        Phone{.tunnel = true, .lectrix = true},
        [&](VelmoraMcp& m, Rig&) -> Task<void> { text = (co_await CALL(m.velmora_unicode_text({"\xC3\xA9", std::nullopt, false}))).text; },
        hooks);
    EXPECT_EQ(text, "Typed: \xC3\xA9 (method: lectrix, via: Lectrix)");
    // The tunnel is open too but stays unused, which proves that the console's choice decided the
    // road.
    EXPECT_EQ(rig.journal->all(), (Lines{"lectrix connect", "lectrix text \xC3\xA9"}));
}

}  // namespace ios_input_test
