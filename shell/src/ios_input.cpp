#include "ios_input.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_ios/hid.hpp"
#include "velmora_ios/tunnel_input.hpp"

#include <cstdio>

namespace app_lib::ios_input {
namespace vb = velmora_base;
namespace ti = velmora_ios::text_input;
using Outcome = std::expected<void, std::string>;

InputLimits& input_limits() {
    static InputLimits limits;
    return limits;
}

namespace {

vb::Task<std::shared_ptr<velmora_mcp::TunnelHandle>> session_tunnel(const std::shared_ptr<AppState>& state) {
    auto lock = co_await state->ios_session->mutex.lock();
    if (!state->ios_session->value) co_return nullptr;
    co_return state->ios_session->value->tunnel_handle;
}

// One input to the tunnel actor, bounded: the actor has no limit of its own.
vb::Task<Outcome> tunnel_input(std::shared_ptr<velmora_mcp::TunnelHandle> tunnel, velmora_mcp::TunnelInput input,
                               std::chrono::milliseconds limit) {
    auto r = co_await vb::with_timeout(tunnel->input(std::move(input)), limit);
    if (!r) co_return std::unexpected("tunnel input timed out after " + vb::duration_text(limit));
    co_return std::move(*r);
}

vb::Task<Outcome> bridge_send(std::shared_ptr<velmora_mcp::HidBridge> bridge, std::string line) {
    auto guard = co_await bridge->lock.lock();
    // The serial exchange blocks, so it runs on the blocking pool; the bridge's lock
    // keeps one command and its reply together.
    auto job = [bridge, line]() -> std::expected<std::string, std::string> { return bridge->session->send(line); };
    std::expected<std::string, std::string> reply = std::unexpected(std::string());
    try {
        reply = co_await vb::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected("HID task failed: " + std::string(e.what()));
    }
    if (!reply) co_return std::unexpected("HID bridge error: " + reply.error());
    if (reply->size() < 3 || !reply->starts_with("ERR")) co_return Outcome{};
    // The code after "ERR" names the failure, as the agent reads it too: a bare "ERR"
    // is "device error: ".
    co_return std::unexpected(velmora_ios::hid::map_hid_error(std::string_view(*reply).substr(3)));
}

}  // namespace

vb::Task<Outcome> ios_hid_send(std::shared_ptr<AppState> state, std::string line) {
    auto tunnel = co_await session_tunnel(state);
    if (tunnel && tunnel->input_ready()) {
        auto input = velmora_ios::tunnel::parse_bridge_command(line);
        if (!input)
            co_return std::unexpected("cannot route " + vb::quoted_literal(line) + " over the tunnel: " + input.error());
        // Once the tunnel took the line the bridge is not tried, even when it fails.
        co_return co_await tunnel_input(std::move(tunnel), std::move(*input), input_limits().tunnel_line);
    }
    tunnel.reset();
    std::shared_ptr<velmora_mcp::HidBridge> bridge;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        if (!state->ios_session->value) co_return std::unexpected(std::string("Not connected"));
        bridge = state->ios_session->value->bridge;
    }
    if (!bridge || !bridge->session)
        co_return std::unexpected(
            std::string("Input control is not supported for this iOS session (no HID bridge detected)"));
    co_return co_await bridge_send(std::move(bridge), std::move(line));
}

vb::Task<Outcome> ios_exec_text_route(std::shared_ptr<AppState> state, std::string text, ti::TextRoute route,
                                      bool enter) {
    const std::string enter_line = *velmora_ios::hid::map_key(66);
    switch (route) {
    case ti::TextRoute::TunnelKeys:
    case ti::TextRoute::ClipboardPaste: {
        // The tunnel actor itself chooses key events or the pasteboard.
        if (!text.empty()) {
            auto tunnel = co_await session_tunnel(state);
            if (!tunnel) co_return std::unexpected(std::string("No iOS tunnel is attached"));
            const auto& limits = input_limits();
            auto limit = limits.tunnel_text_base + limits.tunnel_text_per_byte * static_cast<long>(text.size());
            velmora_mcp::TunnelInput input{velmora_ios::tunnel::input::Text{std::move(text)}};
            auto r = co_await tunnel_input(std::move(tunnel), std::move(input), limit);
            if (!r) co_return r;
        }
        if (enter) co_return co_await ios_hid_send(state, enter_line);
        co_return Outcome{};
    }
    case ti::TextRoute::BluetoothBridge: {
        auto lines = velmora_ios::hid::map_text(text);
        if (enter) lines.push_back(enter_line);
        for (auto& line : lines) {
            auto r = co_await ios_hid_send(state, std::move(line));
            if (!r) co_return r;
        }
        co_return Outcome{};
    }
    case ti::TextRoute::Lectrix:
        co_return co_await velmora_mcp::lectrix_send(state->keyboard_client, std::move(text), enter,
                                                     input_limits().lectrix_enter_pause);
    }
    co_return std::unexpected(std::string("unknown text route"));
}

vb::Task<Outcome> ios_deliver_text(std::shared_ptr<AppState> state, std::string text, TextInputMethod method,
                                   bool enter) {
    ti::TextCapabilities caps;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        if (auto& s = state->ios_session->value) {
            caps.tunnel = s->tunnel_handle && s->tunnel_handle->input_ready();
            caps.bridge = s->bridge != nullptr;
        }
    }
    // The keyboard slot is held by a running send for its whole exchange: look at it
    // on the pool, with the session slot already released.
    {
        auto look = [slot = state->keyboard_client] {
            std::lock_guard lock(slot->mutex);
            return slot->client != nullptr;
        };
        caps.lectrix = co_await vb::spawn_blocking(std::move(look));
    }
    auto plan = ti::plan_text_delivery(text, method, caps);
    if (!plan) co_return std::unexpected(plan.error());
    if (plan->route != ti::TextRoute::Lectrix)
        co_return co_await ios_exec_text_route(state, std::move(text), plan->route, enter);

    auto dialled = co_await velmora_mcp::ensure_lectrix(state->keyboard_client);
    if (dialled) co_return co_await ios_exec_text_route(state, std::move(text), ti::TextRoute::Lectrix, enter);
    if (dialled.error().starts_with("Lectrix task failed: ")) co_return dialled;
    caps.lectrix = false;
    auto again = ti::plan_text_delivery(text, method, caps);
    if (!again) co_return std::unexpected(again.error());
    std::printf("[ios] Lectrix unreachable (%s); falling back to %s\n", dialled.error().c_str(),
                std::string(ti::label(again->route)).c_str());
    std::fflush(stdout);
    co_return co_await ios_exec_text_route(state, std::move(text), again->route, enter);
}

}  // namespace app_lib::ios_input
