// The iPhone input: which bridge lines each call produces and which link carries
// them, and the text routes with their fallbacks.

#include "fakes.hpp"

#include "velmora_device/input.hpp"

#include <gtest/gtest.h>

namespace ios_input_test {

using namespace device_fakes;
using namespace std::chrono_literals;
using velmora_base::block_on;
using velmora_device::IosInput;
using velmora_device::IosVoice;
using velmora_device::TextInputMethod;
using velmora_device::TextRoute;
using Lines = std::vector<std::string>;

// Joins one input object to a slot and a keyboard slot that the tests fill afterwards, so a test
// chooses the links, makes a call, then compares the shared journal with the lines it expects. A
// new rig has no session and no keyboard client. The cases run from single bridge lines through
// link choice, time limits and error texts to the text routes, and end with the adapter that reads
// a front end's own slot.
struct Rig {
    explicit Rig(IosVoice voice = velmora_device::kConsoleVoice) {
        slot = std::make_shared<FakeSlot>();
        keyboard = std::make_shared<velmora_device::KeyboardSlot>();
        velmora_device::DeviceLimits limits;
        // Shortened so that cases which press Enter after keyboard-app text do not sit through a
        // longer pause.
        limits.lectrix_enter_pause = 1ms;
        // Built here and not in the initializer list because it needs the two slots made above; it
        // shares them, so links added later are seen by the next call.
        input.emplace(slot, keyboard, limits, voice);
    }
    // A session with a bridge and, when asked, a tunnel whose input is ready.
    void session(bool tunnel, bool bridge = true) {
        slot->current.session = true;
        // The parameter hides the member, hence `this->`. The member keeps the concrete fake type,
        // so a test can set `ready` or `fail` on the same object the slot hands out.
        if (tunnel) slot->current.tunnel = this->tunnel = std::make_shared<FakeTunnel>(journal);
        if (bridge)
            slot->current.bridge = std::make_shared<velmora_device::HidBridge>(
                std::make_unique<FakeBridge>(journal, bridge_reply));
    }
    // Puts a client in the keyboard slot and returns a reference for scripting it. The slot owns
    // the client, so the reference holds only while that client stays there.
    FakeLectrix& lectrix() {
        auto client = std::make_unique<FakeLectrix>(journal);
        auto& ref = *client;
        keyboard->client = std::move(client);
        return ref;
    }

    // One journal serves every link of the rig, so a comparison also proves the order between
    // links and that an unexpected link stayed silent.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakeSlot> slot;
    std::shared_ptr<FakeTunnel> tunnel;
    velmora_device::SharedKeyboardSlot keyboard;
    // Copied into the bridge when `session()` runs, so it has to be set before that call; changing
    // it later has no effect on an existing bridge.
    std::string bridge_reply = "OK";
    std::optional<IosInput> input;
};

// Each call and the bridge line it sends.
TEST(IosInput, CallsBecomeBridgeLines) {
    struct Case {
        const char* name;
        std::function<velmora_base::Task<velmora_device::Outcome>(IosInput&)> call;
        Lines lines;
    };
    // Positions are fractions scaled to 1920 and clamped to 0..1: 0.25 becomes 480, 1.5 becomes
    // 1920 and -1 becomes 0. A swipe of duration 0 is sent as 1, and one scroll unit as 500. Key
    // up still succeeds although it sends no line.
    const std::vector<Case> cases = {
        {"touch down", [](IosInput& in) { return in.touch("down", 0.5, 0.25); }, {"bridge MDOWN 960,480"}},
        {"touch move", [](IosInput& in) { return in.touch("move", 1.5, -1); }, {"bridge M 1920,0"}},
        {"touch up", [](IosInput& in) { return in.touch("up", 0, 1); }, {"bridge MUP 0,1920"}},
        {"tap", [](IosInput& in) { return in.tap(0.5, 0.5); }, {"bridge TAP 960,960"}},
        {"swipe", [](IosInput& in) { return in.swipe({0, 0, 1, 1, 0}); }, {"bridge SWIPE 0,0,1920,1920,1"}},
        {"scroll", [](IosInput& in) { return in.scroll(0.3, 0.3, 0, -1); }, {"bridge SCROLL 0,-500"}},
        {"key down", [](IosInput& in) { return in.key("down", 66); }, {"bridge K ENTER"}},
        {"key up sends nothing", [](IosInput& in) { return in.key("up", 66); }, {}},
        {"button", [](IosInput& in) { return in.button("volume_up"); }, {"bridge KEY VOL+"}},
    };
    for (const auto& c : cases) {
        // A fresh rig per case keeps the journal free of the lines of earlier cases.
        Rig rig;
        rig.session(false);
        EXPECT_TRUE(block_on(c.call(*rig.input))) << c.name;
        EXPECT_EQ(rig.journal->all(), c.lines) << c.name;
    }
}

// What no line can carry is refused before the session is looked at.
TEST(IosInput, UnmappableInputIsRefusedEvenWithoutAPhone) {
    Rig rig;
    EXPECT_EQ(block_on(rig.input->touch("tap", 0, 0)).error(), "unknown touch action: tap");
    EXPECT_EQ(block_on(rig.input->key("down", 4)).error(), "no HID key mapping for Android keycode 4");
    EXPECT_EQ(block_on(rig.input->button("Home")).error(), "unknown button: Home");
    // Checked here, before the next call, because key 66 does map to a line and therefore gets as
    // far as looking for a session.
    EXPECT_EQ(rig.slot->looks, 0);
    EXPECT_EQ(block_on(rig.input->key("down", 66)).error(), "Not connected");
    EXPECT_EQ(block_on(rig.input->rotate()).error(), "Rotation is not supported for iOS devices");
}

// The voice changes the wording while the failure kind stays the same, so callers can branch on
// the kind whichever front end is in use.
TEST(IosInput, EachFrontEndSaysNotConnectedItsOwnWay) {
    Rig console;
    EXPECT_EQ(block_on(console.input->send_line("K ENTER")).error(), "Not connected");
    Rig agent(velmora_device::kAgentVoice);
    auto none = block_on(agent.input->send_line("K ENTER"));
    EXPECT_EQ(none.error(), "No device connected");
    // Either way the kind says it, and the one input call keeps it.
    EXPECT_EQ(none.error().kind, velmora_base::FailureKind::not_connected);
    EXPECT_EQ(block_on(console.input->tap(0.5, 0.5)).error().kind, velmora_base::FailureKind::not_connected);
    // A session now exists but holds neither link, which is a different refusal from having no
    // session.
    agent.session(false, false);
    EXPECT_EQ(block_on(agent.input->send_line("K ENTER")).error(),
              "Input control is not supported for this iOS session (no HID bridge detected)");
}

// The rig has both links. A line that cannot be translated and a tunnel that fails both end in an
// error, with no second attempt over the bridge.
TEST(IosInput, AReadyTunnelTakesTheLineAndTheBridgeIsNeverTried) {
    Rig rig;
    rig.session(true);
    EXPECT_EQ(block_on(rig.input->send_line("MDOWN 10,20")).value(), "OK");
    EXPECT_EQ(block_on(rig.input->send_line("KEY MENU")).error(),
              R"(cannot route "KEY MENU" over the tunnel: unknown button: "MENU")");
    rig.tunnel->fail = "tunnel closed";
    EXPECT_EQ(block_on(rig.input->send_line("MUP 10,20")).error(), "tunnel closed");
    // Two entries for three calls: KEY MENU was refused before reaching the tunnel, while the
    // failed MUP is listed because the fake logs before it answers. Both entries are 1 since touch
    // down and touch up use the same input alternative.
    EXPECT_EQ(rig.journal->all(), (Lines{"tunnel 1", "tunnel 1"}));

    // The screen is up, its input not yet: the bridge takes the line.
    rig.tunnel->ready = false;
    EXPECT_TRUE(block_on(rig.input->send_line("MUP 10,20")));
    EXPECT_EQ(rig.journal->all().back(), "bridge MUP 10,20");
}

TEST(IosInput, ATunnelThatNeverAnswersIsBounded) {
    auto slot = std::make_shared<FakeSlot>();
    auto journal = std::make_shared<Journal>();
    auto tunnel = std::make_shared<FakeTunnel>(journal);
    // The fake now sleeps for an hour before answering, so only the limits set below can end the
    // calls in reasonable time.
    tunnel->hang = true;
    slot->current = {.session = true, .tunnel = tunnel, .bridge = nullptr};
    velmora_device::DeviceLimits limits;
    limits.tunnel_line = 200ms;
    limits.tunnel_text_base = 300ms;
    limits.tunnel_text_per_byte = 10ms;
    IosInput in(slot, std::make_shared<velmora_device::KeyboardSlot>(), limits, velmora_device::kAgentVoice);
    EXPECT_EQ(block_on(in.send_line("K ENTER")).error(), "tunnel input timed out after 200ms");
    // A text's limit grows with its length.
    EXPECT_EQ(block_on(in.text("abcd", false, TextInputMethod::Clipboard)).error(),
              "tunnel input timed out after 340ms");
}

TEST(IosInput, BridgeErrorRepliesBecomeTheirTexts) {
    // An empty second value means the reply is passed through unchanged. "ERR" alone still counts
    // as an error and leaves the detail empty, whereas "ER" is too short to be one and comes back
    // as it is.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"ERR BUSY", "device busy, slow down the input rate"},
        {"ERR NOTCONN", "Bluetooth not connected - pair the bridge device in iPhone Settings > Bluetooth"},
        {"ERR", "device error: "},
        {"ERR E42", "device error: E42"},
        {"OK", std::nullopt},
        {"ER", std::nullopt},
    };
    for (const auto& [reply, text] : cases) {
        Rig rig;
        rig.bridge_reply = reply;
        rig.session(false);
        auto r = block_on(rig.input->send_line("K ENTER"));
        if (text)
            EXPECT_EQ(r.error(), *text) << reply;
        else
            EXPECT_EQ(r.value(), reply);
    }
    Rig rig;
    rig.session(false);
    // The cast holds because `session()` always wraps a FakeBridge. Setting `fail` makes the link
    // itself fail, as opposed to a bridge that answers with an ERR line, and gets its own prefix.
    auto& bridge = static_cast<FakeBridge&>(*rig.slot->current.bridge->session);
    bridge.fail = "read timed out";
    EXPECT_EQ(block_on(rig.input->send_line("K ENTER")).error(), "HID bridge error: read timed out");
}

TEST(IosInput, RecentsIsTheAppSwitcherDrag) {
    Rig rig;
    rig.session(false);
    ASSERT_TRUE(block_on(rig.input->button("recents")));
    auto lines = rig.journal->all();
    // One press, thirteen lines between and one release. The drag runs upward in the middle
    // column, from 1915 to 800, with a first step of 92.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines.front(), "bridge MDOWN 960,1915");
    EXPECT_EQ(lines[1], "bridge M 960,1823");
    EXPECT_EQ(lines.back(), "bridge MUP 960,800");

    // The first failed step ends the gesture.
    Rig failing;
    failing.bridge_reply = "ERR BUSY";
    failing.session(false);
    EXPECT_EQ(block_on(failing.input->button("recents")).error(), "device busy, slow down the input rate");
    // Only the press was sent: after its error neither the moves nor the release follow.
    EXPECT_EQ(failing.journal->all().size(), 1u);
}

// ---- text routes

TEST(IosText, TunnelTextThenEnter) {
    // Plain ASCII goes out as tunnel keys even though the clipboard method was asked for. Enter
    // follows as a separate input, after the text.
    Rig rig;
    rig.session(true);
    auto d = block_on(rig.input->text("hello", true, TextInputMethod::Clipboard));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->route, TextRoute::TunnelKeys);
    EXPECT_EQ(rig.journal->all(), (Lines{"tunnel text hello", "tunnel 4"}));
}

TEST(IosText, BridgeTextInPiecesThenEnter) {
    Rig rig;
    rig.session(false);
    // 130 characters split into 58, 58 and 14. Enter is sent once, after the last piece, so the
    // pieces arrive as one line of text.
    ASSERT_TRUE(block_on(rig.input->text(std::string(130, 'a'), true, TextInputMethod::Clipboard)));
    EXPECT_EQ(rig.journal->all(), (Lines{"bridge TEXT " + std::string(58, 'a'), "bridge TEXT " + std::string(58, 'a'),
                                         "bridge TEXT " + std::string(14, 'a'), "bridge K ENTER"}));
}

TEST(IosText, NothingPrintableForTheBridge) {
    // The planner sends an empty text to the bridge when there is no tunnel.
    Rig console;
    // Both front ends send nothing for an empty text, but the console reports success and the
    // agent an error.
    console.session(false);
    EXPECT_TRUE(block_on(console.input->text("", false, TextInputMethod::Clipboard)));
    EXPECT_TRUE(console.journal->all().empty());
    Rig agent(velmora_device::kAgentVoice);
    agent.session(false);
    EXPECT_EQ(block_on(agent.input->text("", false, TextInputMethod::Clipboard)).error(),
              "Nothing printable to send (TEXT supports printable ASCII only)");
}

TEST(IosText, KeyboardAppTypesAfterADial) {
    Rig rig;
    rig.lectrix();
    // No session at all: only the keyboard link can carry the text.
    auto d = block_on(rig.input->text("h\xC3\xA9", true, TextInputMethod::Lectrix));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->route, TextRoute::Lectrix);
    EXPECT_EQ(rig.journal->all(), (Lines{"lectrix dial", "lectrix text h\xC3\xA9", "lectrix enter"}));
}

TEST(IosText, UnreachableKeyboardAppIsPlannedAround) {
    for (auto voice : {velmora_device::kConsoleVoice, velmora_device::kAgentVoice}) {
        Rig rig(voice);
        rig.session(true);
        rig.lectrix().dial_error = "connect refused";
        auto d = block_on(rig.input->text("\xC3\xA9", false, TextInputMethod::Lectrix));
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->route, TextRoute::ClipboardPaste);
        // The note chains three parts: why the dial failed, the planner's reason once the keyboard
        // app is ruled out, and what was done instead.
        EXPECT_EQ(d->note, "Lectrix unreachable (connect refused) - Lectrix is not configured - pasted via the "
                           "clipboard instead");
        // The paste also travels as a tunnel text input, so the journal shows the same form as
        // typed keys; the route above tells them apart.
        EXPECT_EQ(rig.journal->all(), (Lines{"lectrix dial", "tunnel text \xC3\xA9"}));
    }
}

TEST(IosText, NoRouteLeftAfterAFailedDialGivesThePlannersRefusal) {
    // The bridge takes printable ASCII only and the clipboard needs a tunnel, so with the dial
    // refused nothing can carry this character.
    Rig rig;
    rig.session(false);
    rig.lectrix().dial_error = "connect refused";
    EXPECT_EQ(block_on(rig.input->text("\xC3\xA9", false, TextInputMethod::Clipboard)).error(),
              "cannot type non-ASCII text: the clipboard method needs the USB tunnel (iOS 17+) and Lectrix is not "
              "configured");
}

// A keyboard-app job that failed in itself: the console answers with it, the agent
// plans around it.
TEST(IosText, FailedKeyboardJobIsAKindNotAText) {
    // The exception thrown by the client comes back as an error value. The console stops there,
    // although a ready tunnel could have taken the text.
    Rig console;
    console.session(true);
    console.lectrix().throw_on_dial = true;
    EXPECT_EQ(block_on(console.input->text("\xC3\xA9", false, TextInputMethod::Lectrix)).error(),
              "Lectrix task failed: worker gone");
    EXPECT_EQ(console.journal->all(), (Lines{"lectrix dial"}));

    Rig agent(velmora_device::kAgentVoice);
    agent.session(true);
    agent.lectrix().throw_on_dial = true;
    auto d = block_on(agent.input->text("\xC3\xA9", false, TextInputMethod::Lectrix));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->route, TextRoute::ClipboardPaste);
    EXPECT_TRUE(d->note->starts_with("Lectrix unreachable (Lectrix task failed: worker gone) - "));
}

TEST(IosText, TunnelRouteWithoutATunnel) {
    // Calling the route directly skips planning, so each route has to report its own missing link.
    // The slot here has no session and the keyboard slot no client.
    Rig rig;
    EXPECT_EQ(block_on(rig.input->exec_text_route("abc", TextRoute::TunnelKeys, false)).error(),
              "No iOS tunnel is attached");
    EXPECT_EQ(block_on(rig.input->exec_text_route("abc", TextRoute::Lectrix, false)).error(),
              "Lectrix is not configured");
}

}  // namespace ios_input_test

namespace slot_links_test {

using namespace device_fakes;
using velmora_base::block_on;

// A slot shaped as both front ends keep theirs.
struct Record {
    // SlotLinks is a template over the slot type, so it depends on these member names; renaming
    // one breaks the build, not a check.
    std::shared_ptr<velmora_device::TunnelHandle> tunnel_handle;
    std::shared_ptr<velmora_device::HidBridge> bridge;
};
struct Slot {
    velmora_base::AsyncMutex mutex;
    // Empty means no session, which is separate from a record whose links are null.
    std::optional<Record> value;
};

TEST(SlotLinks, LooksAtWhatTheSlotHoldsNow) {
    auto slot = std::make_shared<Slot>();
    velmora_device::SlotLinks<Slot> links(slot);
    EXPECT_FALSE(block_on(links.links()).session);
    auto tunnel = std::make_shared<FakeTunnel>(std::make_shared<Journal>());
    // Filled after `links` was built and had already looked once, so the second look shows that
    // nothing is remembered between looks.
    slot->value = Record{tunnel, nullptr};
    auto seen = block_on(links.links());
    EXPECT_TRUE(seen.session);
    EXPECT_EQ(seen.tunnel, tunnel);
    EXPECT_EQ(seen.bridge, nullptr);
}

}  // namespace slot_links_test
