/*
 * Each send builds a fresh `IosInput` over the app state's session slot and keyboard client,
 * awaits one operation on it and returns the result. No input object is kept between calls, so a
 * session change is picked up through the slot.
 */
#include "ios_input.hpp"

namespace app_lib::ios_input {
namespace vb = velmora_base;
using velmora_device::Outcome;

InputLimits& input_limits() {
    // Built on first use and shared by reference, so a change made through it applies
    // process-wide.
    static InputLimits limits;
    return limits;
}

velmora_device::IosInput ios_device_input(const std::shared_ptr<AppState>& state) {
    auto links = std::make_shared<velmora_device::SlotLinks<AsyncSlot<IosSession>>>(state->ios_session);
    return velmora_device::IosInput(std::move(links), state->keyboard_client, input_limits(),
                                    velmora_device::kConsoleVoice);
}

vb::Task<Outcome> ios_hid_send(std::shared_ptr<AppState> state, std::string line) {
    // The input lives in this coroutine's frame and so stays alive until the awaited send
    // finishes.
    auto input = ios_device_input(state);
    auto r = co_await input.send_line(std::move(line));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Outcome{};
}

vb::Task<Outcome> ios_exec_text_route(std::shared_ptr<AppState> state, std::string text,
                                      velmora_ios::text_input::TextRoute route, bool enter) {
    auto input = ios_device_input(state);
    co_return co_await input.exec_text_route(std::move(text), route, enter);
}

vb::Task<Outcome> ios_deliver_text(std::shared_ptr<AppState> state, std::string text, TextInputMethod method,
                                   bool enter) {
    auto input = ios_device_input(state);
    auto r = co_await input.text(std::move(text), enter, method);
    // Only the error is passed on; a success value is dropped and replaced by an empty `Outcome`.
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Outcome{};
}

}  // namespace app_lib::ios_input
