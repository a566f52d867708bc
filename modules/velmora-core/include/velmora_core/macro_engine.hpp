#pragma once
// Macros: a named list of input events stamped with the milliseconds since recording
// began; their JSON form, the recorder that stamps them, and the stop-aware wait that
// paces playback. Positions are fractions (0..1) of the screen, so a macro replays at
// the same relative place on a screen of another size.

#include "velmora_core/control.hpp"
#include "velmora_core/json.hpp"

#include "velmora_base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_core::macro_engine {

/// The kinds of `MacroEvent`, one struct each.
namespace event {

struct Touch {
    std::string action;  // "down", "move" or "up"
    double x = 0;
    double y = 0;
    bool operator==(const Touch&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Key {
    std::uint32_t keycode = 0;
    std::string action;  // "down" or "up"
    bool operator==(const Key&) const = default;
};
struct Scroll {
    double x = 0;
    double y = 0;
    double dx = 0;  // horizontal amount, nominally -1..1
    double dy = 0;  // vertical amount, nominally -1..1
    bool operator==(const Scroll&) const = default;
};
struct Button {
    std::string button;  // "home", "back", "power", "recents", "volume_up", "volume_down"
    bool operator==(const Button&) const = default;
};
struct Wait {
    std::uint64_t ms = 0;
    bool operator==(const Wait&) const = default;
};

}  // namespace event

/// One input event. The JSON tag ("type") of each kind is its lower-case name.
struct MacroEvent {
    using Touch = event::Touch;
    using Text = event::Text;
    using Key = event::Key;
    using Scroll = event::Scroll;
    using Button = event::Button;
    using Wait = event::Wait;

    std::variant<Touch, Text, Key, Scroll, Button, Wait> kind;

    bool operator==(const MacroEvent&) const = default;
};

struct TimedEvent {
    std::uint64_t timestamp_ms = 0;  // since the start of recording
    MacroEvent event;
    bool operator==(const TimedEvent&) const = default;
};

struct Macro {
    std::string name;
    std::vector<TimedEvent> events;
    bool operator==(const Macro&) const = default;
};

/// Android key code of a button name (exact, case-sensitive), or 0 when the name is
/// not a button.
std::uint32_t button_keycode(std::string_view button);

// ---- JSON ----

json::Json to_json(const MacroEvent& e);
json::Json to_json(const TimedEvent& e);
json::Json to_json(const Macro& m);

/// The form of a macro file: indented by two spaces, no final line feed.
std::string write_pretty(const Macro& m);
/// The form of a command result: no whitespace.
std::string write_compact(const Macro& m);

json::Read<> read(const json::Json& v, MacroEvent& out);
json::Read<> read(const json::Json& v, TimedEvent& out);
json::Read<> read(const json::Json& v, Macro& out);

/// Parses a whole JSON text as one record; the error is the reader's text.
json::Read<Macro> parse_macro(std::string_view text);
json::Read<TimedEvent> parse_timed_event(std::string_view text);
json::Read<MacroEvent> parse_macro_event(std::string_view text);

// ---- recording ----

/// Stamps events as they happen. Not locked: its owner serialises `record` calls.
/// (The system's `MacroRecorder::new` is the constructor.)
class MacroRecorder {
public:
    explicit MacroRecorder(std::string name);

    /// Appends the event stamped with the whole milliseconds since `started`.
    void record(MacroEvent event);

    std::string name;
    std::vector<TimedEvent> events;
    std::chrono::steady_clock::time_point started;
};

// ---- pacing ----

/// A cheap, non-blocking question "should playback stop now?".
using StopPredicate = std::function<bool()>;

/// Waits `ms` milliseconds in slices of at most `slice`, asking `stop` before every
/// slice and once at the end. True when the whole time passed without a stop; false
/// as soon as `stop` answers yes. Holds no lock while sleeping.
velmora_base::Task<bool> wait_or_stop(std::uint64_t ms, StopPredicate stop,
                                      std::chrono::milliseconds slice = std::chrono::milliseconds(50));

// ---- Android playback ----

/// Where a finger was left down, as screen fractions.
struct HeldTouch {
    double x = 0;
    double y = 0;
    bool operator==(const HeldTouch&) const = default;
};

/// How a replay ended: success (also when stopped early) or the first write error,
/// and the finger still held down, if any.
struct ReplayOutcome {
    control::WriteResult result;
    std::optional<HeldTouch> held;
};

/// Plays `events` once at their recorded pace as scrcpy control messages on a screen
/// of `width` x `height` pixels. Asks `stop` before every event and while waiting.
/// Scroll amounts go through the control layer's fixed-point scroll value; button
/// names that are not buttons are skipped.
velmora_base::Task<ReplayOutcome> replay(control::SharedControl stream, std::uint32_t width, std::uint32_t height,
                                         std::vector<TimedEvent> events, StopPredicate stop);

/// One pass of playback: `replay`, then an "up" where a finger was left down (its
/// failure ignored). Returns the result of `replay`.
velmora_base::Task<control::WriteResult> play_events(control::SharedControl stream, std::uint32_t width,
                                                     std::uint32_t height, std::vector<TimedEvent> events,
                                                     StopPredicate stop);

}  // namespace velmora_core::macro_engine
