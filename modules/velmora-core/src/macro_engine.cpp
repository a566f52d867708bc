/*
 * Turns macros to and from JSON, stamps live input with times, and plays timed events to a phone
 * over a shared control stream. Text runs through a parse function into read, which picks the
 * event kind by its type tag, and to_json builds the same form for writing. On playback,
 * play_events hands the list to replay, which waits out the gaps with wait_or_stop and sends one
 * event after another. Replay may end with a finger still down and says so in its outcome;
 * play_events then lifts it, so a direct caller of replay has to do that itself.
 */
#include "velmora_core/macro_engine.hpp"

#include "velmora_base/timeout.hpp"

#include <algorithm>
#include <array>

namespace velmora_core::macro_engine {

namespace {

using json::Json;
using json::Read;

// The order matters: read switches on the position of the tag in this list, so "touch" is case 0
// and "wait", at 5, is the default case. A new kind needs its place here and its case there.
constexpr std::array<std::string_view, 6> kKinds = {"touch", "text", "key", "scroll", "button", "wait"};

struct ButtonCode {
    std::string_view name;
    std::uint32_t code;
};
// Android key codes for the button names a macro may hold. No entry uses 0, which button_keycode
// returns for an unknown name.
constexpr std::array<ButtonCode, 6> kButtons = {{
    {"home", 3},
    {"back", 4},
    {"power", 26},
    {"recents", 187},
    {"volume_up", 24},
    {"volume_down", 25},
}};

// Reads the fields left beside the type tag. The callback gets the position of a field in the
// given list, so the list and the callback's index tests must be changed together.
template <class F>
Read<> read_variant(const Json& rest, std::string_view expecting, std::initializer_list<json::Field> fields, F on_field) {
    return json::read_struct(rest, expecting, fields, on_field);
}

// Parses the text and then fills a fresh value through the read overload for T. A half-filled
// value is dropped on an error; the caller gets only the error text.
template <class T>
Read<T> parse_as(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    T out{};
    if (auto r = read(*doc, out); !r) return std::unexpected(r.error());
    return out;
}

// Whether the first key event after `index` is the release of `keycode`.
bool released_next(const std::vector<TimedEvent>& events, std::size_t index, std::uint32_t keycode) {
    for (std::size_t i = index + 1; i < events.size(); ++i) {
        if (const auto* k = std::get_if<MacroEvent::Key>(&events[i].event.kind))
            return k->action == "up" && k->keycode == keycode;
    }
    // No key event follows at all, so the press has no release of its own.
    return false;
}

}  // namespace

// The match is exact, so "Home" is not found. Callers must test for 0 before sending the code.
std::uint32_t button_keycode(std::string_view button) {
    for (const auto& b : kButtons)
        if (b.name == button) return b.code;
    return 0;
}

// The tag lies beside the fields in one flat object, as read expects it: a press of the back key
// gives type "key", keycode 4 and action "down".
Json to_json(const MacroEvent& e) {
    Json j = Json::object();
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, MacroEvent::Touch>) {
                j["type"] = "touch";
                j["action"] = k.action;
                j["x"] = k.x;
                j["y"] = k.y;
            } else if constexpr (std::is_same_v<K, MacroEvent::Text>) {
                j["type"] = "text";
                j["text"] = k.text;
            } else if constexpr (std::is_same_v<K, MacroEvent::Key>) {
                j["type"] = "key";
                j["keycode"] = k.keycode;
                j["action"] = k.action;
            } else if constexpr (std::is_same_v<K, MacroEvent::Scroll>) {
                j["type"] = "scroll";
                j["x"] = k.x;
                j["y"] = k.y;
                j["dx"] = k.dx;
                j["dy"] = k.dy;
            } else if constexpr (std::is_same_v<K, MacroEvent::Button>) {
                j["type"] = "button";
                j["button"] = k.button;
            } else {
                // The last branch takes whatever kind is left, which is Wait. A kind added to the
                // variant without its own branch would land here and fail to compile unless it had
                // an ms member.
                j["type"] = "wait";
                j["ms"] = k.ms;
            }
        },
        e.kind);
    return j;
}

Json to_json(const TimedEvent& e) {
    Json j = Json::object();
    j["timestamp_ms"] = e.timestamp_ms;
    j["event"] = to_json(e.event);
    return j;
}

Json to_json(const Macro& m) {
    Json j = Json::object();
    j["name"] = m.name;
    Json events = Json::array();
    for (const auto& e : m.events) events.push_back(to_json(e));
    j["events"] = std::move(events);
    return j;
}

std::string write_pretty(const Macro& m) { return json::write_pretty(to_json(m)); }
std::string write_compact(const Macro& m) { return json::write_compact(to_json(m)); }

// Each case fills a local value and moves it into out only when all its fields were read, so a
// failed read leaves out.kind as it was.
Read<> read(const Json& v, MacroEvent& out) {
    auto tagged = json::read_tag(v, "type", "internally tagged enum MacroEvent", kKinds);
    if (!tagged) return std::unexpected(tagged.error());
    const Json& rest = tagged->rest;
    switch (tagged->variant) {
        case 0: {
            MacroEvent::Touch t;
            auto r = read_variant(rest, "struct variant MacroEvent::Touch", {{"action"}, {"x"}, {"y"}},
                                  [&](std::size_t i, const Json& f) -> Read<> {
                                      if (i == 0) return json::read(f, t.action);
                                      // Index 0 was handled above, so 1 is x and 2 is y.
                                      return json::read(f, i == 1 ? t.x : t.y);
                                  });
            if (!r) return r;
            out.kind = std::move(t);
            return {};
        }
        case 1: {
            MacroEvent::Text t;
            auto r = read_variant(rest, "struct variant MacroEvent::Text", {{"text"}},
                                  [&](std::size_t, const Json& f) { return json::read(f, t.text); });
            if (!r) return r;
            out.kind = std::move(t);
            return {};
        }
        case 2: {
            MacroEvent::Key k;
            auto r = read_variant(rest, "struct variant MacroEvent::Key", {{"keycode"}, {"action"}},
                                  [&](std::size_t i, const Json& f) -> Read<> {
                                      if (i == 0) return json::read(f, k.keycode);
                                      return json::read(f, k.action);
                                  });
            if (!r) return r;
            out.kind = std::move(k);
            return {};
        }
        case 3: {
            MacroEvent::Scroll s;
            auto r = read_variant(rest, "struct variant MacroEvent::Scroll", {{"x"}, {"y"}, {"dx"}, {"dy"}},
                                  [&](std::size_t i, const Json& f) -> Read<> {
                                      // The slots stand in the order of the field list, so index 2
                                      // fills dx.
                                      double* slots[] = {&s.x, &s.y, &s.dx, &s.dy};
                                      return json::read(f, *slots[i]);
                                  });
            if (!r) return r;
            out.kind = s;
            return {};
        }
        case 4: {
            MacroEvent::Button b;
            auto r = read_variant(rest, "struct variant MacroEvent::Button", {{"button"}},
                                  [&](std::size_t, const Json& f) { return json::read(f, b.button); });
            if (!r) return r;
            out.kind = std::move(b);
            return {};
        }
        default: {
            MacroEvent::Wait w;
            auto r = read_variant(rest, "struct variant MacroEvent::Wait", {{"ms"}},
                                  [&](std::size_t, const Json& f) { return json::read(f, w.ms); });
            if (!r) return r;
            out.kind = w;
            return {};
        }
    }
}

Read<> read(const Json& v, TimedEvent& out) {
    return json::read_struct(v, "struct TimedEvent", {{"timestamp_ms"}, {"event"}},
                             [&](std::size_t i, const Json& f) -> Read<> {
                                 if (i == 0) return json::read(f, out.timestamp_ms);
                                 // Unqualified on purpose: this is the overload for MacroEvent
                                 // above, while json::read handles the plain number.
                                 return read(f, out.event);
                             });
}

Read<> read(const Json& v, Macro& out) {
    return json::read_struct(v, "struct Macro", {{"name"}, {"events"}}, [&](std::size_t i, const Json& f) -> Read<> {
        if (i == 0) return json::read(f, out.name);
        return json::read(f, out.events);
    });
}

Read<Macro> parse_macro(std::string_view text) { return parse_as<Macro>(text); }
Read<TimedEvent> parse_timed_event(std::string_view text) { return parse_as<TimedEvent>(text); }
Read<MacroEvent> parse_macro_event(std::string_view text) { return parse_as<MacroEvent>(text); }

// The clock starts here, so the time before the first event is part of the recording and is waited
// out again on playback.
MacroRecorder::MacroRecorder(std::string name_) : name(std::move(name_)), started(std::chrono::steady_clock::now()) {}

void MacroRecorder::record(MacroEvent event) {
    // A steady clock does not jump when the system time is set, so the stamps cannot run backwards
    // through such a change.
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Fractions of a millisecond are cut off, so 1.9 ms is stored as 1. The lower bound of 0 keeps
    // a negative count from becoming a huge unsigned one.
    events.push_back(TimedEvent{static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), std::move(event)});
}

// Returns true when the whole time passed and false when stop asked to end. The wait is cut into
// slices because stop is polled, not signalled: a stop is noticed after one slice at the latest,
// apart from timer delay. With 250 ms and a slice of 100 it sleeps 100, 100 and 50, asking before
// each sleep and once at the end.
velmora_base::Task<bool> wait_or_stop(std::uint64_t ms, StopPredicate stop, std::chrono::milliseconds slice) {
    if (ms == 0) co_return !stop();
    // A slice of zero or less becomes 1 ms; with a step of 0 the remaining time would never shrink
    // and the loop would not end.
    const auto slice_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(slice.count(), 1));
    std::uint64_t remaining = ms;
    while (remaining > 0) {
        if (stop()) co_return false;
        const std::uint64_t step = std::min(remaining, slice_ms);
        co_await velmora_base::sleep_for(std::chrono::milliseconds(step));
        remaining -= step;
    }
    co_return !stop();
}

// Plays the events in list order and ends at the first failed write or when stop says so. A stop
// is not an error: the result keeps its initial value, and held tells where a finger is still
// down.
velmora_base::Task<ReplayOutcome> replay(control::SharedControl stream, std::uint32_t width, std::uint32_t height,
                                         std::vector<TimedEvent> events, StopPredicate stop) {
    ReplayOutcome out;
    const auto w16 = static_cast<std::uint16_t>(width);
    const auto h16 = static_cast<std::uint16_t>(height);
    // The time on the macro's own line up to which playback has come. Only the gap to the next
    // stamp is waited: stamps 100, 50, 200 give waits of 100, 0 and 150 ms.
    std::uint64_t position = 0;
    for (std::size_t index = 0; index < events.size(); ++index) {
        const auto& timed = events[index];
        if (stop()) co_return out;
        if (timed.timestamp_ms > position) {
            if (!co_await wait_or_stop(timed.timestamp_ms - position, stop)) co_return out;
        }
        position = timed.timestamp_ms;  // also when it went back in time

        // Starts out as a success, so a Wait event, which sends nothing, passes the check at the
        // end of the loop.
        control::WriteResult written;
        const auto& kind = timed.event.kind;
        if (const auto* t = std::get_if<MacroEvent::Touch>(&kind)) {
            written = co_await control::inject_touch(stream, t->action, control::pixel_coord(t->x, width),
                                                     control::pixel_coord(t->y, height), w16, h16);
            // The finger counts as down from the moment the message was meant to go out.
            if (t->action == "up")
                out.held.reset();
            else
                out.held = HeldTouch{t->x, t->y};
        } else if (const auto* x = std::get_if<MacroEvent::Text>(&kind)) {
            written = co_await control::send_text(stream, x->text);
        } else if (const auto* k = std::get_if<MacroEvent::Key>(&kind)) {
            // The two zeros, here and in the other key calls, are the same for press and release,
            // so both describe the same plain key.
            written = co_await control::inject_keycode(stream, k->action, k->keycode, 0, 0);
            // The console records a special key as its press alone; played as it is,
            // the key would stay down on the phone. A recorded release is kept.
            if (written && k->action == "down" && !released_next(events, index, k->keycode))
                written = co_await control::inject_keycode(stream, "up", k->keycode, 0, 0);
        } else if (const auto* sc = std::get_if<MacroEvent::Scroll>(&kind)) {
            // Fixed-point notches, as the scrcpy server reads them; "times 120" would
            // scroll almost nothing on a real phone. The macro keeps its amounts.
            written = co_await control::inject_scroll(stream, control::pixel_coord(sc->x, width),
                                                      control::pixel_coord(sc->y, height), w16, h16,
                                                      control::scroll_value(sc->dx), control::scroll_value(sc->dy));
        } else if (const auto* b = std::get_if<MacroEvent::Button>(&kind)) {
            const auto code = button_keycode(b->button);
            if (code == 0) continue;  // not a button: skipped without an error
            // A button is a full press and release in one event. The release goes out only if the
            // press was written, and the check below sees the outcome of the last write tried.
            written = co_await control::inject_keycode(stream, "down", code, 0, 0);
            if (written) written = co_await control::inject_keycode(stream, "up", code, 0, 0);
        } else if (const auto* wt = std::get_if<MacroEvent::Wait>(&kind)) {
            // This pause comes on top of the stamps, since position does not move: a 500 ms wait
            // at stamp 0 followed by an event at 100 takes 600 ms in all.
            if (!co_await wait_or_stop(wt->ms, stop)) co_return out;
        }
        if (!written) {
            // The held finger stays in the outcome on this path too, so the caller can still try
            // to lift it after a failed write.
            out.result = std::move(written);
            co_return out;
        }
    }
    co_return out;
}

velmora_base::Task<control::WriteResult> play_events(control::SharedControl stream, std::uint32_t width,
                                                     std::uint32_t height, std::vector<TimedEvent> events,
                                                     StopPredicate stop) {
    // Waits for replay to end in whichever way, played out, stopped or failed, because the finger
    // has to come up in all three cases.
    auto outcome = co_await replay(stream, width, height, std::move(events), std::move(stop));
    if (outcome.held) {
        (void)co_await control::inject_touch(stream, "up", control::pixel_coord(outcome.held->x, width),
                                             control::pixel_coord(outcome.held->y, height),
                                             static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    }
    // The outcome of the extra release is dropped, so the caller learns how the events themselves
    // went.
    co_return outcome.result;
}

}  // namespace velmora_core::macro_engine
