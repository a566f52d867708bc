#include "ios_input.hpp"

#include "velmora_base/text.hpp"
#include "velmora_ios/hid.hpp"
#include "velmora_ios/text_input.hpp"

namespace app_lib::ios_input {
namespace vb = velmora_base;

vb::Task<std::expected<void, std::string>> ios_hid_send(std::shared_ptr<AppState> state, std::string line) {
    // The tunnel's input route arrives with the iPhone session layer; until then a
    // session's input goes through its Bluetooth bridge when it has one.
    std::shared_ptr<velmora_mcp::HidBridge> bridge;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        if (!state->ios_session->value) co_return std::unexpected(std::string("Not connected"));
        bridge = state->ios_session->value->bridge;
    }
    if (!bridge || !bridge->session)
        co_return std::unexpected(
            std::string("Input control is not supported for this iOS session (no HID bridge detected)"));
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
    if (reply->size() < 3 || !reply->starts_with("ERR")) co_return std::expected<void, std::string>{};
    auto text = velmora_ios::hid::map_hid_error(std::string_view(*reply).substr(3));
    // A reply the bridge does not name is shown whole, "ERR" included.
    if (text.starts_with("device error: ")) text = "device error: " + std::string(vb::trim(*reply));
    co_return std::unexpected(std::move(text));
}

vb::Task<std::expected<void, std::string>> ios_deliver_text(std::shared_ptr<AppState> state, std::string text,
                                                            TextInputMethod method, bool enter) {
    namespace ti = velmora_ios::text_input;
    // Only the Bluetooth bridge carries text so far: the tunnel's keys and pasteboard
    // and the keyboard app join as routes when the session layer offers them.
    ti::TextCapabilities caps;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        if (state->ios_session->value) caps.bridge = state->ios_session->value->bridge != nullptr;
    }
    auto plan = ti::plan_text_delivery(text, method, caps);
    if (!plan) co_return std::unexpected(plan.error());
    if (plan->route != ti::TextRoute::BluetoothBridge)
        co_return std::unexpected("text route " + std::string(ti::label(plan->route)) + " is not available");
    auto lines = velmora_ios::hid::map_text(text);
    if (enter) lines.push_back(*velmora_ios::hid::map_key(66));
    for (auto& line : lines) {
        auto r = co_await ios_hid_send(state, std::move(line));
        if (!r) co_return r;
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::ios_input
