/*
 * Covers recorded input macros from capture to waiting during playback. A Macro is a name plus
 * timed events, each holding one of six event kinds; the tests write it as JSON, parse it back and
 * compare whole values. Reader errors are matched word for word, since callers see that text. The
 * recorder tests check how events are stamped against a start time, and the last group drives
 * wait_or_stop through block_on, where true means the wait ran to its end and false means it was
 * stopped.
 */
#include "velmora_core/macro_engine.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

namespace macro_engine_test {

using namespace velmora_core::macro_engine;
using velmora_base::block_on;

namespace {

// Holds at least one event of each kind, and the text event carries a non-ASCII letter, quotes and
// a newline, so a round trip also exercises string escaping.
Macro sample_macro() {
    return Macro{"login flow",
                 {
                     {0, {MacroEvent::Touch{"down", 0.5, 0.25}}},
                     {120, {MacroEvent::Touch{"up", 0.5, 0.25}}},
                     {300, {MacroEvent::Text{"h\u00e9llo \"x\"\n"}}},
                     {450, {MacroEvent::Key{66, "down"}}},
                     {451, {MacroEvent::Key{66, "up"}}},
                     {600, {MacroEvent::Scroll{0.1, 0.9, 0.0, -1.0}}},
                     {700, {MacroEvent::Button{"home"}}},
                     {800, {MacroEvent::Wait{1500}}},
                 }};
}

// Returning a marker for accepted text keeps error() from being called on a success, and makes a
// wrongly accepted case show up as a plain mismatch.
std::string read_error(std::string_view text) {
    auto r = parse_macro_event(text);
    return r ? std::string("<ok>") : r.error();
}

}  // namespace

TEST(MacroJson, CompactFormHasFixedMemberOrder) {
    Macro m{"m",
            {{0, {MacroEvent::Touch{"down", 0.5, 1.0}}},
             {5, {MacroEvent::Key{3, "up"}}},
             {6, {MacroEvent::Scroll{0.1, 0.2, 1.0, -0.5}}},
             {7, {MacroEvent::Text{"a"}}},
             {8, {MacroEvent::Button{"back"}}},
             {9, {MacroEvent::Wait{10}}}}};
    // The type tag comes first, followed by the members in a fixed order. Coordinates keep their
    // fraction (1.0), while integer members such as ms are written bare.
    EXPECT_EQ(write_compact(m),
              R"({"name":"m","events":[)"
              R"({"timestamp_ms":0,"event":{"type":"touch","action":"down","x":0.5,"y":1.0}},)"
              R"({"timestamp_ms":5,"event":{"type":"key","keycode":3,"action":"up"}},)"
              R"({"timestamp_ms":6,"event":{"type":"scroll","x":0.1,"y":0.2,"dx":1.0,"dy":-0.5}},)"
              R"({"timestamp_ms":7,"event":{"type":"text","text":"a"}},)"
              R"({"timestamp_ms":8,"event":{"type":"button","button":"back"}},)"
              R"({"timestamp_ms":9,"event":{"type":"wait","ms":10}}]})");
}

TEST(MacroJson, PrettyFormIndentsByTwoSpaces) {
    Macro m{"m", {{42, {MacroEvent::Wait{7}}}}};
    EXPECT_EQ(write_pretty(m),
              "{\n"
              "  \"name\": \"m\",\n"
              "  \"events\": [\n"
              "    {\n"
              "      \"timestamp_ms\": 42,\n"
              "      \"event\": {\n"
              "        \"type\": \"wait\",\n"
              "        \"ms\": 7\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}");
}

// An empty list has to stay on one line as [] in the pretty form, and must read back as an empty
// list rather than a missing field.
TEST(MacroJson, EmptyEventsRoundTrip) {
    Macro m{"empty", {}};
    EXPECT_EQ(write_pretty(m), "{\n  \"name\": \"empty\",\n  \"events\": []\n}");
    auto back = parse_macro(write_pretty(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

TEST(MacroJson, RoundTripsEveryKind) {
    Macro m = sample_macro();
    // Both layouts must parse to the same value, so whitespace carries no meaning.
    for (auto text : {write_pretty(m), write_compact(m)}) {
        auto back = parse_macro(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m);
    }
}

TEST(MacroJson, FloatsUseShortestFormAndNullWhenNotFinite) {
    Macro m{"f",
            {{0, {MacroEvent::Touch{"move", 0.1 + 0.2, 1e-7}}},
             {1, {MacroEvent::Touch{"move", std::numeric_limits<double>::infinity(), -0.0}}}}};
    auto text = write_compact(m);
    EXPECT_NE(text.find(R"("x":0.30000000000000004,"y":1e-7)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("x":null,"y":-0.0)"), std::string::npos) << text;
    // Writing a non-finite coordinate succeeds, but the result cannot be read back: null is not
    // accepted where an f64 is expected. Such a macro does not survive a round trip.
    auto back = parse_macro(text);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "invalid type: null, expected f64");
}

// The type may appear after other members, so the reader cannot settle on a kind from the first
// key it meets. Unknown keys are skipped at both levels, whatever their value holds.
TEST(MacroJson, KeysInAnyOrderAndUnknownKeysIgnored) {
    auto e = parse_macro_event(R"({"x": 0.25, "type": "touch", "y": 0.75, "pressure": 9, "action": "move"})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(*e, (MacroEvent{MacroEvent::Touch{"move", 0.25, 0.75}}));
    auto t = parse_timed_event(R"({"event": {"type": "wait", "ms": 3, "extra": {"deep": [1]}}, "note": null,
                                    "timestamp_ms": 9})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, (TimedEvent{9, {MacroEvent::Wait{3}}}));
}

// Whole numbers are accepted for float fields. The opposite does not hold: 1.5 for an integer
// field is an error in the ReaderErrors cases.
TEST(MacroJson, IntegerReadsAsFloat) {
    auto e = parse_macro_event(R"({"type":"scroll","x":0,"y":1,"dx":1,"dy":-1})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(*e, (MacroEvent{MacroEvent::Scroll{0.0, 1.0, 1.0, -1.0}}));
}

TEST(MacroJson, ArrayFormReads) {
    // Structs may also be given as arrays in field order: name then events, timestamp then event.
    // For an event the tag comes first and its fields follow, so ["wait", 2] is a wait with ms 2.
    auto m = parse_macro(R"(["arr", [[5, ["touch", "down", 0.5, 0.5]], [6, ["wait", 2]]]])");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, (Macro{"arr", {{5, {MacroEvent::Touch{"down", 0.5, 0.5}}}, {6, {MacroEvent::Wait{2}}}}}));
}

// Each case breaks one rule: a missing or repeated field, an unknown tag, a wrong type, a value
// out of range or a wrong length. In the array form the length leaves out the tag, so the three
// entries of ["touch","down",0.5] are reported as length 2. An integer of 2^64 no longer fits u64
// and is therefore described as a floating point number, while 2^32 for a keycode is still an
// integer, just out of range.
TEST(MacroJson, ReaderErrors) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"type":"touch","action":"down","x":0.5})", "missing field `y`"},
        {R"({"action":"down","x":0.5,"y":0.5})", "missing field `type`"},
        {R"({"type":"Touch","action":"down","x":0.5,"y":0.5})",
         "unknown variant `Touch`, expected one of `touch`, `text`, `key`, `scroll`, `button`, `wait`"},
        {R"({"type":"touch","type":"touch","action":"down","x":0.5,"y":0.5})", "duplicate field `type`"},
        {R"({"type":"touch","action":"down","x":0.5,"x":0.5,"y":0.5})", "duplicate field `x`"},
        {R"({"type":"wait","ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"wait","ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"wait","ms":"5"})", "invalid type: string \"5\", expected u64"},
        {R"({"type":"wait","ms":null})", "invalid type: null, expected u64"},
        {R"({"type":"wait","ms":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"type":"key","keycode":4294967296,"action":"up"})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"key","keycode":3,"action":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"touch","action":"down","x":"0.5","y":0.5})", "invalid type: string \"0.5\", expected f64"},
        {R"({"type":"text","text":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"("touch")", "invalid type: string \"touch\", expected internally tagged enum MacroEvent"},
        {R"(["touch","down",0.5])", "invalid length 2, expected struct variant MacroEvent::Touch with 3 elements"},
        {R"(["wait",1,2])", "invalid length 2, expected struct variant MacroEvent::Wait with 1 element"},
        {R"([])", "missing field `type`"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;

    // Timed events and whole macros follow the same rules as single events, with the struct name
    // in the message.
    auto t = parse_timed_event(R"({"timestamp_ms": 1})");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "missing field `event`");
    t = parse_timed_event(R"([1])");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "invalid length 1, expected struct TimedEvent with 2 elements");
    auto m = parse_macro(R"({"name": "x", "events": {}})");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "invalid type: map, expected a sequence");
    m = parse_macro(R"({"name": "x"})");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "missing field `events`");
    m = parse_macro(R"(7)");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "invalid type: integer `7`, expected struct Macro");
    // A complete document followed by more text is refused. Only part of the message is compared
    // here, so the parser's details may vary.
    m = parse_macro(R"({"name": "x", "events": []} trailing)");
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find("parse error"), std::string::npos) << m.error();
}

TEST(MacroJson, LimitsOfIntegerFields) {
    // The largest u64 must arrive exactly. Passing it through a double would round it up to 2^64,
    // which is out of range.
    auto e = parse_macro_event(R"({"type":"wait","ms":18446744073709551615})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(std::get<MacroEvent::Wait>(e->kind).ms, std::numeric_limits<std::uint64_t>::max());
    e = parse_macro_event(R"({"type":"key","keycode":4294967295,"action":"down"})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(std::get<MacroEvent::Key>(e->kind).keycode, 4294967295u);
}

TEST(MacroButtons, KeyCodes) {
    EXPECT_EQ(button_keycode("home"), 3u);
    EXPECT_EQ(button_keycode("back"), 4u);
    EXPECT_EQ(button_keycode("power"), 26u);
    EXPECT_EQ(button_keycode("recents"), 187u);
    EXPECT_EQ(button_keycode("volume_up"), 24u);
    EXPECT_EQ(button_keycode("volume_down"), 25u);
    // Names are matched with their case, and a name that does not match gives 0.
    EXPECT_EQ(button_keycode("Home"), 0u);
}

TEST(MacroRecorder, StampsWholeMillisecondsSinceStart) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    MacroRecorder r("rec");
    // duration_cast drops the fraction, which makes this bound comparable with a stamp that is
    // counted down too. It reads r.started on each call, so it follows the shift made below.
    const auto since_start = [&] { return duration_cast<milliseconds>(std::chrono::steady_clock::now() - r.started); };
    r.record({MacroEvent::Text{"a"}});
    // On a loaded machine either stamp may come later than planned (the thread can be
    // held for milliseconds anywhere); each must still be whole milliseconds counted
    // down, never rounded up, so it lies between the planned value and the time since
    // the start read right after it.
    const auto first_upper = since_start();
    // Moving the start back stands in for a real wait of 1999.9 ms. Counted down, the stamp is
    // 1999 when no further time passes; rounding to nearest would give 2000 and exceed the upper
    // bound.
    r.started -= std::chrono::microseconds(1'999'900);
    r.record({MacroEvent::Text{"b"}});
    const auto upper = since_start();
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_LE(r.events[0].timestamp_ms, static_cast<std::uint64_t>(first_upper.count()));
    EXPECT_GE(r.events[1].timestamp_ms, 1999u);
    EXPECT_LE(r.events[1].timestamp_ms, static_cast<std::uint64_t>(upper.count()));
    EXPECT_EQ(r.name, "rec");
}

// Even a wait of zero must ask the predicate, so a stop that is already set is not missed. The
// comma expression counts the call and then yields the answer.
TEST(WaitOrStop, ZeroAsksOnce) {
    int calls = 0;
    EXPECT_TRUE(block_on(wait_or_stop(0, [&] { return ++calls, false; })));
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_FALSE(block_on(wait_or_stop(0, [&] { return ++calls, true; })));
    EXPECT_EQ(calls, 1);
}

TEST(WaitOrStop, SlicesAndAsksBeforeEachAndAtTheEnd) {
    int calls = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(block_on(wait_or_stop(120, [&] { return ++calls, false; })));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(calls, 4);  // before 50, 50, 20 and once at the end
    // Only a lower bound is checked, because a busy machine may stretch a wait but must not
    // shorten it.
    EXPECT_GE(took, std::chrono::milliseconds(120));
}

TEST(WaitOrStop, StopTakesEffectAtTheNextSlice) {
    // Written by the helper thread while the predicate reads it, so it has to be atomic.
    std::atomic<bool> stop{false};
    // Taken before the helper starts, so its whole 70 ms sleep falls inside the measured time and
    // can serve as the lower bound.
    auto t0 = std::chrono::steady_clock::now();
    std::thread flip([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
        stop = true;
    });
    bool finished = block_on(wait_or_stop(20000, [&] { return stop.load(); }));
    // A std::thread that is destroyed while still joinable ends the program, so the join comes
    // before the checks.
    flip.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(finished);
    // The stop is seen at the first slice boundary after it was set: never before the
    // flip, and far from the full 20 s. (A loaded machine can deliver the 50 ms
    // boundary late, after the flip, so 100 ms is not a safe lower bound, and half the
    // wait is the upper one.)
    EXPECT_GE(took, std::chrono::milliseconds(70));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(WaitOrStop, PredicateYesAtTheEndReportsStop) {
    int calls = 0;
    // Ten milliseconds fit in one slice: the first call, before it, says no, and the second, at
    // the end, says yes. The result is a stop even though the full time has passed.
    EXPECT_FALSE(block_on(wait_or_stop(10, [&] { return ++calls == 2; })));
    EXPECT_EQ(calls, 2);
}

}  // namespace macro_engine_test
