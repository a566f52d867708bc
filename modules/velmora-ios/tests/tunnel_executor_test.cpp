// The input executor against recording stand-ins of the HID and pasteboard clients,
// on virtual time: every report, event and pause lands in one journal, in order.
#include "tunnel/executor.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tunnel_executor_test {

using namespace velmora_ios::tunnel;
namespace in = velmora_ios::tunnel::input;
using namespace std::chrono_literals;

namespace {

using Journal = std::vector<std::string>;

// Digits come out in lower case, with no prefix and no leading zeros, so flags 0xc2 read "c2" and
// 0x02 reads "2". The cast makes the argument fit %llx whatever type std::uint64_t stands for.
std::string hex(std::uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

pellix::Result<void> ok() { return {}; }

// The three ports write through a pointer to the journal of the object they sit in, which is what
// keeps touches, keys, pastes and pauses in one order. A copy of a Fakes would go on writing to
// the journal of its source, so it is passed by reference.
struct Fakes final : InputServices {
    struct Touch final : TouchPort {
        Journal* j;
        explicit Touch(Journal* jj) : j(jj) {}
        Task<pellix::Result<void>> send_touchscreen(std::uint16_t x, std::uint16_t y, std::uint8_t flags) override {
            j->push_back("touch " + std::to_string(x) + "," + std::to_string(y) + " " + hex(flags));
            co_return ok();
        }
        Task<pellix::Result<void>> tap(std::uint16_t x, std::uint16_t y) override {
            j->push_back("tap " + std::to_string(x) + "," + std::to_string(y));
            co_return ok();
        }
        // The step count and pause are recorded as given and not played out, so a test checks how
        // a gesture was computed, not the points along it.
        Task<pellix::Result<void>> drag(Point a, Point b, std::uint32_t steps, std::uint64_t pause) override {
            j->push_back("drag " + std::to_string(a.first) + "," + std::to_string(a.second) + " -> " +
                         std::to_string(b.first) + "," + std::to_string(b.second) + " steps " + std::to_string(steps) +
                         " pause " + std::to_string(pause));
            co_return ok();
        }
    };
    struct Keys final : KeyPort {
        Journal* j;
        std::optional<std::uint64_t> fail_on;  // a keyboard usage whose press fails
        explicit Keys(Journal* jj) : j(jj) {}
        Task<pellix::Result<void>> send_button(std::uint64_t page, std::uint64_t usage, bool release) override {
            j->push_back("button " + hex(page) + "/" + hex(usage) + (release ? " up" : " down"));
            co_return ok();
        }
        Task<pellix::Result<void>> send_keyboard(std::uint64_t usage, bool release) override {
            // The check comes before the journal entry, so a failing press leaves no trace there.
            // Releases of the same usage still succeed.
            if (fail_on && *fail_on == usage && !release)
                co_return std::unexpected(pellix::PellixError(pellix::IoError{pellix::IoErrorKind::BrokenPipe, "gone"}));
            j->push_back("key " + hex(usage) + (release ? " up" : " down"));
            co_return ok();
        }
    };
    struct Paste final : PastePort {
        Journal* j;
        std::optional<pellix::PellixError> fail;
        // Holds the answer back for an hour, far past any limit used here, so that the executor's
        // own time limit has to end the wait.
        bool silent = false;
        explicit Paste(Journal* jj) : j(jj) {}
        Task<pellix::Result<void>> set_text(std::string name, std::string text) override {
            // Recorded before the wait and the failure, so an attempted write shows in the journal
            // however it ends.
            j->push_back("paste " + name + " " + text);
            if (silent) co_await velmora_base::sleep_for(std::chrono::hours(1));
            if (fail) co_return std::unexpected(*fail);
            co_return ok();
        }
    };

    Journal j;
    Touch touch_port{&j};
    Keys keys{&j};
    Paste paste{&j};
    bool touch_missing = false;
    // These count changes from closed to open, not calls: asking again for an open port leaves the
    // number as it is.
    int touch_opens = 0, indigo_opens = 0, paste_opens = 0;
    bool touch_open = false, indigo_open = false, paste_open = false;

    Task<std::expected<TouchPort*, std::string>> touch() override {
        if (touch_missing) co_return std::unexpected(std::string("device does not offer com.apple.coredevice.hid.universalhidservice"));
        // The comma joins both actions under the one condition; splitting them without braces
        // would set the flag on each call.
        if (!touch_open) ++touch_opens, touch_open = true;
        co_return &touch_port;
    }
    Task<std::expected<KeyPort*, std::string>> indigo() override {
        if (!indigo_open) ++indigo_opens, indigo_open = true;
        co_return &keys;
    }
    Task<std::expected<PastePort*, std::string>> pasteboard() override {
        if (!paste_open) ++paste_opens, paste_open = true;
        co_return &paste;
    }
    // Clearing the flag makes the next pasteboard() count a second opening. The journal entry
    // shows where in the sequence the port was given up.
    void drop_pasteboard() override {
        paste_open = false;
        j.push_back("drop pasteboard");
    }
    // Writes the length down and returns at once, so the recents gesture, with 80 + 12 * 70 + 900
    // = 1820 ms of pauses, costs the test no waiting.
    Task<void> pause(std::chrono::milliseconds d) override {
        j.push_back("pause " + std::to_string(d.count()));
        co_return;
    }
};

// Runs the executor to its end on the calling thread. The fakes stay with the caller, who can read
// the journal and the open counts after a failure too.
std::expected<void, std::string> run(Fakes& f, TunnelInput input, std::chrono::milliseconds limit = 10s) {
    return velmora_base::block_on(execute_input(f, input, limit));
}

// Each call starts from fresh fakes, so no open port carries over from one input to the next. The
// error text is read just when the check fails, since a result with a value has none to read.
Journal run_ok(TunnelInput input) {
    Fakes f;
    auto r = run(f, std::move(input));
    EXPECT_TRUE(r.has_value()) << r.error();
    return f.j;
}

}  // namespace

TEST(TunnelExecutor, TouchVariants) {
    // Coordinates scale by 65535 and round: 0.5 gives 32767.5, so 32768, and 0.25 gives 16383.75,
    // so 16384.
    EXPECT_EQ(run_ok(in::Tap{0.5, 0.25}), Journal{"tap 32768,16384"});
    EXPECT_EQ(run_ok(in::Tap{1.5, -0.2}), Journal{"tap 65535,0"});
    EXPECT_EQ(run_ok(in::Tap{std::nan(""), 1.0}), Journal{"tap 0,65535"});
    // Down and Move send the same flags, and Up differs from them. Here 0.1 * 65535 = 6553.5
    // rounds up to 6554, while 0.2 gives 13107 exactly.
    EXPECT_EQ(run_ok(in::Touch{TouchPhase::Down, 0.1, 0.2}), Journal{"touch 6554,13107 c2"});
    EXPECT_EQ(run_ok(in::Touch{TouchPhase::Move, 0.1, 0.2}), Journal{"touch 6554,13107 c2"});
    EXPECT_EQ(run_ok(in::Touch{TouchPhase::Up, 0.1, 0.2}), Journal{"touch 6554,13107 2"});
    // A swipe of no duration still gets the minimum of 4 steps. The next one takes 2000 ms / 20 ms
    // = 100 steps.
    EXPECT_EQ(run_ok(in::Swipe{0, 0, 1, 1, 0}), Journal{"drag 0,0 -> 65535,65535 steps 4 pause 20"});
    EXPECT_EQ(run_ok(in::Swipe{0.2, 0.8, 0.2, 0.1, 2000}), Journal{"drag 13107,52428 -> 13107,6554 steps 100 pause 20"});
    // A scroll is a drag from the centre. 500 units move the end by about 0.26 of the axis: 0.7604
    // * 65535 is 49834 to the right, and 0.2396 * 65535 is 15701 upwards in the next case.
    EXPECT_EQ(run_ok(in::Scroll{500, 0}), Journal{"drag 32768,32768 -> 49834,32768 steps 8 pause 16"});
    EXPECT_EQ(run_ok(in::Scroll{0, -500}), Journal{"drag 32768,32768 -> 32768,15701 steps 8 pause 16"});
    // The end point is clamped like any coordinate: a huge distance stops at 65535, and NaN ends
    // at 0 instead of staying at the centre.
    EXPECT_EQ(run_ok(in::Scroll{1e9, std::nan("")}), Journal{"drag 32768,32768 -> 65535,0 steps 8 pause 16"});
}

TEST(TunnelExecutor, KeysAndTypedText) {
    // The 8 ms pause separates the events of one key, and the 12 ms pause follows its last
    // release. Typed text below keeps the same rhythm, with Shift (e1) pressed before its key and
    // released after it.
    EXPECT_EQ(run_ok(in::Key{0x28}), (Journal{"key 28 down", "pause 8", "key 28 up", "pause 12"}));
    // A with Shift, b without, ! as Shift with 1.
    EXPECT_EQ(run_ok(in::Text{"Ab!"}),
              (Journal{"key e1 down", "pause 8", "key 4 down", "pause 8", "key 4 up", "pause 8", "key e1 up", "pause 12",
                       "key 5 down", "pause 8", "key 5 up", "pause 12",
                       "key e1 down", "pause 8", "key 1e down", "pause 8", "key 1e up", "pause 8", "key e1 up", "pause 12"}));
    // A carriage return has no key and is skipped.
    EXPECT_EQ(run_ok(in::Text{"a\rb"}),
              (Journal{"key 4 down", "pause 8", "key 4 up", "pause 12", "key 5 down", "pause 8", "key 5 up", "pause 12"}));
    // Built by hand because run_ok returns just the journal, and this case also needs the open
    // count.
    Fakes empty;
    ASSERT_TRUE(run(empty, in::Text{""}).has_value());
    EXPECT_TRUE(empty.j.empty());
    EXPECT_EQ(empty.indigo_opens, 1);  // opened, nothing sent
}

TEST(TunnelExecutor, TheFirstFailingKeyEndsTheText) {
    Fakes f;
    f.keys.fail_on = 0x05;  // b
    auto r = run(f, in::Text{"abc"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Socket(BrokenPipe: gone)");
    // The a typed before the failure stays typed, the failed press of b is followed by no release,
    // and c is not tried.
    EXPECT_EQ(f.j, (Journal{"key 4 down", "pause 8", "key 4 up", "pause 12"}));
}

TEST(TunnelExecutor, TextBeyondAsciiIsPastedWhole) {
    // One character outside ASCII sends the whole string through the pasteboard, its plain letters
    // included. The paste chord is Command (e3) with V (19), pressed after a 150 ms pause and
    // spaced by 15 ms instead of the 8 and 12 ms of typing.
    auto j = run_ok(in::Text{"caf\xC3\xA9 ok"});
    EXPECT_EQ(j, (Journal{"paste general caf\xC3\xA9 ok", "pause 150", "key e3 down", "pause 15", "key 19 down", "pause 15",
                          "key 19 up", "pause 15", "key e3 up", "pause 15"}));
}

TEST(TunnelExecutor, ARefusedPasteboardWriteIsNotPasted) {
    Fakes f;
    f.paste.fail = pellix::PellixError(pellix::PellixError::Kind::Socket);
    auto r = run(f, in::Text{"\xC3\xA9t\xC3\xA9"});
    ASSERT_FALSE(r.has_value());
    // Just the prefix is compared, because the rest is the error's own wording.
    EXPECT_TRUE(r.error().starts_with("pasteboard SET: ")) << r.error();
    // No key follows the refused write: a chord here would paste whatever the pasteboard held
    // before.
    EXPECT_EQ(f.j, (Journal{"paste general \xC3\xA9t\xC3\xA9", "drop pasteboard"}));
    // The next text opens the pasteboard anew.
    f.paste.fail.reset();
    ASSERT_TRUE(run(f, in::Text{"\xC3\xA9"}).has_value());
    EXPECT_EQ(f.paste_opens, 2);
}

TEST(TunnelExecutor, AnUnansweredPasteboardWriteTimesOut) {
    Fakes f;
    f.paste.silent = true;
    // The 100 ms limit runs out during the fake's hour of silence. The outcome matches a refusal:
    // the port is dropped and no chord is sent.
    auto r = run(f, in::Text{"\xC3\xA9"}, 100ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "pasteboard SET: timed out after 100ms");
    EXPECT_EQ(f.j, (Journal{"paste general \xC3\xA9", "drop pasteboard"}));
}

TEST(TunnelExecutor, Buttons) {
    EXPECT_EQ(run_ok(in::Button{"home"}), (Journal{"button c/40 down", "pause 80", "button c/40 up"}));
    // The three names give the same report, held for 200 ms where home and volume use 80 ms.
    for (const char* name : {"lock", "power", "sleep"})
        EXPECT_EQ(run_ok(in::Button{name}), (Journal{"button c/30 down", "pause 200", "button c/30 up"})) << name;
    EXPECT_EQ(run_ok(in::Button{"volume_up"}), (Journal{"button c/e9 down", "pause 80", "button c/e9 up"}));
    EXPECT_EQ(run_ok(in::Button{"volume_down"}), (Journal{"button c/ea down", "pause 80", "button c/ea up"}));
    // Back is drawn as a swipe from near the left edge, 0.02 * 65535 = 1311, to the centre at half
    // height, in 10 steps of 30 ms.
    EXPECT_EQ(run_ok(in::Button{"back"}), Journal{"drag 1311,32768 -> 32768,32768 steps 10 pause 30"});

    // The finger goes down near the bottom edge, climbs in 12 equal moves, rests for 900 ms and
    // lifts where it stopped.
    Journal recents{"touch 32768,65364 c2", "pause 80"};
    const double y0 = 65364, y1 = 27306;
    for (int i = 1; i <= 12; ++i) {
        // Each move covers 38058 / 12 = 3171.5 units. The first lands on 62192.5, which rounds to
        // 62193, and the twelfth is exactly 27306. Adding up rounded steps instead would drift
        // from these values.
        const auto y = static_cast<long>(std::round(y0 + (y1 - y0) * i / 12.0));
        recents.push_back("touch 32768," + std::to_string(y) + " c2");
        recents.push_back("pause 70");
    }
    recents.push_back("pause 900");
    recents.push_back("touch 32768,27306 2");
    EXPECT_EQ(run_ok(in::Button{"recents"}), recents);

    Fakes f;
    // Button names are case-sensitive, and an unknown one fails before any report goes out.
    auto r = run(f, in::Button{"Home"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "button 'Home' not available over the tunnel");
    EXPECT_TRUE(f.j.empty());
}

TEST(TunnelExecutor, AMissingTouchServiceLeavesKeysWorking) {
    Fakes f;
    f.touch_missing = true;
    auto tap = run(f, in::Tap{0.5, 0.5});
    ASSERT_FALSE(tap.has_value());
    // The reason given by touch() reaches the caller unchanged. The same fakes then serve a key,
    // which shows that one absent service does not spoil the other.
    EXPECT_EQ(tap.error(), "device does not offer com.apple.coredevice.hid.universalhidservice");
    ASSERT_TRUE(run(f, in::Key{0x04}).has_value());
    EXPECT_EQ(f.indigo_opens, 1);
    EXPECT_EQ(f.j.front(), "key 4 down");
}

}  // namespace tunnel_executor_test
