// The macro tools: record the agent's own input under a name, keep the macros for the
// life of the server, list, delete and replay them on either platform.
//
// Recording is passive: while a recorder exists the input tools append to it. The
// saved macros live in memory only and are shared by every MCP session.

#include "velmora_mcp/server.hpp"

#include "device_ops.hpp"

#include "velmora_core/macro_engine.hpp"
#include "velmora_ios/hid.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <string>
#include <vector>

namespace velmora_mcp {

namespace me = velmora_core::macro_engine;
using namespace std::chrono_literals;

namespace {

std::string quote_name(const std::string& name) { return "'" + name + "'"; }

// A tunnel whose last frame is older than this is taken as a sleeping screen.
constexpr auto kWakeAfter = 3s;

using R = std::expected<void, std::string>;

Task<R> send_line(VelmoraMcp& m, std::string line) {
    auto r = co_await ios_hid_send(m, std::move(line));
    if (!r) co_return std::unexpected(r.error());
    co_return R{};
}

// One event on the iPhone; the error ends the pass.
Task<R> play_ios_event(VelmoraMcp& m, const me::MacroEvent& event) {
    if (auto* t = std::get_if<me::MacroEvent::Touch>(&event.kind)) {
        auto line = velmora_ios::hid::map_touch(t->action, t->x, t->y);
        if (!line) co_return std::unexpected(line.error());
        co_return co_await send_line(m, std::move(*line));
    }
    if (auto* t = std::get_if<me::MacroEvent::Text>(&event.kind)) {
        auto r = co_await deliver_ios_text(m, t->text, false, default_text_method(m.hooks));
        if (!r) co_return std::unexpected(r.error());
        co_return R{};
    }
    if (auto* k = std::get_if<me::MacroEvent::Key>(&event.kind)) {
        auto line = velmora_ios::hid::map_key(k->keycode);
        if (!line) co_return std::unexpected(line.error());
        co_return co_await send_line(m, std::move(*line));
    }
    if (auto* s = std::get_if<me::MacroEvent::Scroll>(&event.kind))
        co_return co_await send_line(m, velmora_ios::hid::map_scroll(s->dx, s->dy));
    if (auto* b = std::get_if<me::MacroEvent::Button>(&event.kind)) {
        if (b->button == "recents") {
            for (const auto& [line, pause] : velmora_ios::hid::app_switcher_gesture()) {
                auto r = co_await send_line(m, line);
                if (!r) co_return r;
                if (pause.count() > 0) co_await velmora_base::sleep_for(pause);
            }
            co_return R{};
        }
        auto line = velmora_ios::hid::map_button(b->button);
        if (!line) co_return std::unexpected(line.error());
        co_return co_await send_line(m, std::move(*line));
    }
    co_return R{};  // a wait: only the pacing applies
}

std::string playback_error(std::uint32_t pass, const std::string& text) {
    return "Playback error on repeat " + std::to_string(pass) + ": " + text;
}

}  // namespace

Task<ToolOutcome> VelmoraMcp::velmora_macro_record(MacroNameParams p) {
    std::lock_guard lock(recorder->mutex);
    if (recorder->recorder) co_return ToolOutcome::failure("Already recording. Call velmora_macro_stop first.");
    recorder->recorder.emplace(p.name);
    co_return ToolOutcome::answer("Recording macro " + quote_name(p.name));
}

Task<ToolOutcome> VelmoraMcp::velmora_macro_stop() {
    std::lock_guard lock(recorder->mutex);
    if (!recorder->recorder) co_return ToolOutcome::failure("No macro is being recorded");
    me::MacroRecorder done = std::move(*recorder->recorder);
    recorder->recorder.reset();
    const auto count = done.events.size();
    {
        std::lock_guard saved(saved_macros->mutex);
        saved_macros->macros.insert_or_assign(done.name, std::move(done.events));
    }
    co_return ToolOutcome::answer("Saved macro " + quote_name(done.name) + " with " + std::to_string(count) +
                                  " events");
}

Task<ToolOutcome> VelmoraMcp::velmora_macro_list() {
    std::lock_guard lock(saved_macros->mutex);
    if (saved_macros->macros.empty()) co_return ToolOutcome::answer("No macros recorded");
    std::vector<std::string> lines;
    for (const auto& [name, events] : saved_macros->macros)
        lines.push_back(name + " (" + std::to_string(events.size()) + " events)");
    co_return ToolOutcome::answer(velmora_base::join(lines, "\n"));
}

Task<ToolOutcome> VelmoraMcp::velmora_macro_delete(MacroNameParams p) {
    std::lock_guard lock(saved_macros->mutex);
    if (saved_macros->macros.erase(p.name) == 0)
        co_return ToolOutcome::failure("Macro " + quote_name(p.name) + " not found");
    co_return ToolOutcome::answer("Deleted macro " + quote_name(p.name));
}

Task<ToolOutcome> VelmoraMcp::velmora_macro_play(MacroPlayParams p) {
    std::vector<me::TimedEvent> events;
    {
        std::lock_guard lock(saved_macros->mutex);
        auto it = saved_macros->macros.find(p.name);
        if (it == saved_macros->macros.end())
            co_return ToolOutcome::failure("Macro " + quote_name(p.name) + " not found");
        events = it->second;
    }
    const std::uint32_t passes = p.repeat.value_or(0) == 0 ? 1 : *p.repeat;
    const std::string done = "Played macro " + quote_name(p.name) + " (" + std::to_string(events.size()) +
                             " events, " + std::to_string(passes) + " time(s))";

    // The replay holds no session lock: it works on copies of what it needs.
    std::optional<Session> android;
    {
        auto guard = co_await android_session->mutex.lock();
        if (android_session->value) android = Session{android_session->value->serial, android_session->value->control,
                                                      nullptr, android_session->value->size, false};
    }
    if (android) {
        for (std::uint32_t pass = 1; pass <= passes; ++pass) {
            // An agent's replay runs to its end: nothing stops it but a write error.
            auto r = co_await me::play_events(android->control, android->size.width, android->size.height, events,
                                              [] { return false; });
            if (!r) co_return ToolOutcome::failure(playback_error(pass, r.error()));
        }
        co_return ToolOutcome::answer(done);
    }

    bool has_ios = false;
    std::shared_ptr<TunnelHandle> tunnel;
    {
        auto guard = co_await ios_session->mutex.lock();
        if (ios_session->value) {
            has_ios = true;
            tunnel = ios_session->value->tunnel_handle;
        }
    }
    if (!has_ios) co_return ToolOutcome::failure("No device connected");

    if (tunnel) {
        // A screen that has not sent a frame for a while is probably asleep: the
        // first touches would only wake it and be lost.
        auto age = tunnel->frame_age();
        if (age && *age > kWakeAfter) {
            auto r = co_await ios_hid_send(*this, "KEY POWER");
            if (!r) co_return ToolOutcome::failure("Error: could not wake the device: " + r.error());
            co_await velmora_base::sleep_for(macro_wake_pause);
        }
    }
    for (std::uint32_t pass = 1; pass <= passes; ++pass) {
        std::uint64_t position = 0;
        for (const auto& timed : events) {
            if (timed.timestamp_ms > position) {
                co_await velmora_base::sleep_for(std::chrono::milliseconds(timed.timestamp_ms - position));
                position = timed.timestamp_ms;
            }
            auto r = co_await play_ios_event(*this, timed.event);
            if (!r) co_return ToolOutcome::failure(playback_error(pass, r.error()));
        }
    }
    co_return ToolOutcome::answer(done);
}

}  // namespace velmora_mcp
