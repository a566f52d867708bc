// iPhone input: one bridge command line at a time, through the tunnel when its input
// is ready and otherwise through the Bluetooth bridge; text by the route the planner
// picks, with one re-plan when the keyboard app cannot be reached.

#include "velmora_device/input.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_ios/hid.hpp"

#include <cstdio>
#include <exception>

namespace velmora_device {

namespace hid = velmora_ios::hid;
namespace ti = velmora_ios::text_input;

namespace {


// One input to the tunnel actor, bounded: the actor has no limit of its own.
Task<Outcome> tunnel_input(std::shared_ptr<TunnelHandle> tunnel, TunnelInput input, std::chrono::milliseconds limit) {
    auto r = co_await velmora_base::with_timeout(tunnel->input(std::move(input)), limit);
    if (!r) co_return std::unexpected("tunnel input timed out after " + velmora_base::duration_text(limit));
    co_return std::move(*r);
}

Task<std::expected<std::string, std::string>> bridge_send(std::shared_ptr<HidBridge> bridge, std::string line) {
    // The bridge's lock is awaited here rather than taken on the pool, so no pool
    // thread sits blocked behind another command; it keeps one command and its reply
    // together while the serial exchange runs on the pool.
    auto guard = co_await bridge->lock.lock();
    std::expected<std::string, std::string> reply;
    try {
        auto job = [bridge, line]() -> std::expected<std::string, std::string> { return bridge->session->send(line); };
        reply = co_await velmora_base::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string("HID task failed: ") + e.what());
    }
    guard.unlock();
    if (!reply) co_return std::unexpected("HID bridge error: " + reply.error());
    // The code after "ERR" names the failure; a bare "ERR" is "device error: ".
    if (reply->starts_with("ERR")) co_return std::unexpected(hid::map_hid_error(std::string_view(*reply).substr(3)));
    co_return std::move(*reply);
}

}  // namespace

Task<std::expected<std::string, Failed>> IosInput::send_line(std::string line) {
    auto first = co_await source_->links();
    if (first.tunnel && first.tunnel->input_ready()) {
        auto parsed = velmora_ios::tunnel::parse_bridge_command(line);
        if (!parsed)
            co_return std::unexpected("cannot route " + velmora_base::quoted_literal(line) +
                                      " over the tunnel: " + parsed.error());
        // Once the tunnel took the line the bridge is not tried, even when it fails.
        auto done = co_await tunnel_input(std::move(first.tunnel), std::move(*parsed), limits_.tunnel_line);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::string("OK");
    }
    first = IosLinks{};
    // Looked at again: a connect or disconnect may have run meanwhile.
    auto now = co_await source_->links();
    if (!now.session)
        co_return std::unexpected(
            velmora_base::Failure{velmora_base::FailureKind::not_connected, std::string(voice_.not_connected)});
    if (!now.bridge || !now.bridge->session)
        co_return std::unexpected(
            std::string("Input control is not supported for this iOS session (no HID bridge detected)"));
    co_return co_await bridge_send(std::move(now.bridge), std::move(line));
}

Task<Outcome> IosInput::line(std::string line) {
    auto r = co_await send_line(std::move(line));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Outcome{};
}

Task<Outcome> IosInput::touch(std::string action, double x, double y) {
    // Mapped before the session is looked at: an unknown action is refused even with
    // no phone.
    auto mapped = hid::map_touch(action, x, y);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    co_return co_await line(std::move(*mapped));
}

Task<Outcome> IosInput::tap(double x, double y) { co_return co_await line(hid::map_tap(x, y)); }

Task<Outcome> IosInput::swipe(Swipe s) {
    co_return co_await line(hid::map_swipe(s.duration_ms, s.from_x, s.from_y, s.to_x, s.to_y));
}

Task<Outcome> IosInput::scroll(double, double, double dx, double dy) {
    co_return co_await line(hid::map_scroll(dx, dy));
}

Task<Outcome> IosInput::key(std::string action, std::uint32_t keycode) {
    auto mapped = hid::map_key(keycode);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    if (action == "up") co_return Outcome{};
    co_return co_await line(std::move(*mapped));
}

Task<Outcome> IosInput::button(std::string name) {
    // The iPhone has no app-switcher key the bridge can press: it is a slow drag up
    // from the bottom edge, held at the top.
    if (name == "recents") {
        const auto steps = hid::app_switcher_gesture();
        for (const auto& [step, pause] : steps) {
            auto r = co_await line(step);
            if (!r) co_return r;
            if (pause.count() > 0) co_await velmora_base::sleep_for(pause);
        }
        co_return Outcome{};
    }
    auto mapped = hid::map_button(name);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    co_return co_await line(std::move(*mapped));
}

Task<Outcome> IosInput::rotate() {
    co_return std::unexpected(std::string("Rotation is not supported for iOS devices"));
}

Task<Outcome> IosInput::tunnel_text(std::string text) {
    auto links = co_await source_->links();
    // The handle's readiness is not looked at again: the planner just saw it.
    if (!links.tunnel) co_return std::unexpected(std::string("No iOS tunnel is attached"));
    const auto limit = limits_.tunnel_text(text.size());
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    TunnelInput typing = velmora_ios::tunnel::input::Text{std::move(text)};
    co_return co_await tunnel_input(std::move(links.tunnel), std::move(typing), limit);
}

Task<Outcome> IosInput::exec_text_route(std::string text, TextRoute route, bool enter) {
    const std::string enter_line = *hid::map_key(kEnterKeycode);
    switch (route) {
    case TextRoute::TunnelKeys:
    case TextRoute::ClipboardPaste: {
        // The tunnel actor itself chooses key events or the pasteboard.
        if (!text.empty()) {
            auto r = co_await tunnel_text(std::move(text));
            if (!r) co_return r;
        }
        if (enter) co_return co_await line(enter_line);
        co_return Outcome{};
    }
    case TextRoute::BluetoothBridge: {
        auto lines = hid::map_text(text);
        if (enter) lines.push_back(enter_line);
        if (lines.empty() && voice_.refuse_empty_bridge_text)
            co_return std::unexpected(std::string("Nothing printable to send (TEXT supports printable ASCII only)"));
        for (auto& l : lines) {
            auto r = co_await line(std::move(l));
            if (!r) co_return r;
        }
        co_return Outcome{};
    }
    case TextRoute::Lectrix: {
        auto r = co_await send_lectrix(keyboard_, std::move(text), enter, limits_.lectrix_enter_pause);
        if (!r) co_return std::unexpected(std::move(r.error().text));
        co_return Outcome{};
    }
    }
    co_return std::unexpected(std::string("unknown text route"));
}

Task<std::expected<TextDelivery, Failed>> IosInput::text(std::string text, bool enter, TextInputMethod method) {
    ti::TextCapabilities caps;
    {
        auto links = co_await source_->links();
        caps.tunnel = links.tunnel && links.tunnel->input_ready();
        caps.bridge = links.bridge != nullptr;
    }
    // A running send holds the keyboard slot for its whole exchange: look at it on
    // the pool, so no runtime thread waits on it.
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    auto look = [slot = keyboard_] { return lectrix_configured(*slot); };
    caps.lectrix = co_await velmora_base::spawn_blocking(std::move(look));

    auto plan = ti::plan_text_delivery(text, method, caps);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    if (plan->route != TextRoute::Lectrix) {
        auto r = co_await exec_text_route(std::move(text), plan->route, enter);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return TextDelivery{plan->route, std::move(plan->note)};
    }

    auto dialled = co_await dial_lectrix(keyboard_);
    if (dialled) {
        // No fallback once the dial succeeded: a failed send is the answer.
        auto r = co_await exec_text_route(std::move(text), TextRoute::Lectrix, enter);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return TextDelivery{TextRoute::Lectrix, std::move(plan->note)};
    }
    auto& reason = dialled.error();
    if (reason.kind == LectrixFailure::Kind::task_failed && !voice_.reroute_after_task_failure)
        co_return std::unexpected(std::move(reason.text));
    // The keyboard app is configured but unreachable: try what is left without it.
    caps.lectrix = false;
    auto again = ti::plan_text_delivery(text, method, caps);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (voice_.log_fallback) {
        std::printf("[ios] Lectrix unreachable (%s); falling back to %s\n", reason.text.c_str(),
                    std::string(ti::label(again->route)).c_str());
        std::fflush(stdout);
    }
    auto r = co_await exec_text_route(std::move(text), again->route, enter);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TextDelivery{again->route, "Lectrix unreachable (" + reason.text + ") - " + again->note.value_or("")};
}

}  // namespace velmora_device
