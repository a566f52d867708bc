#include "ios_input.hpp"

namespace app_lib::ios_input {
namespace vb = velmora_base;
using Outcome = std::expected<void, std::string>;

InputLimits& input_limits() {
    static InputLimits limits;
    return limits;
}

namespace {

// The console's iPhone slot as the device layer's input looks at it.
class ConsoleIosLinks final : public velmora_device::IosLinkSource {
public:
    explicit ConsoleIosLinks(std::shared_ptr<AsyncSlot<IosSession>> slot) : slot_(std::move(slot)) {}

    vb::Task<velmora_device::IosLinks> links() override {
        auto lock = co_await slot_->mutex.lock();
        if (!slot_->value) co_return velmora_device::IosLinks{};
        co_return velmora_device::IosLinks{.session = true, .tunnel = slot_->value->tunnel_handle,
                                           .bridge = slot_->value->bridge};
    }

private:
    std::shared_ptr<AsyncSlot<IosSession>> slot_;
};

}  // namespace

velmora_device::IosInput ios_device_input(const std::shared_ptr<AppState>& state) {
    return velmora_device::IosInput(std::make_shared<ConsoleIosLinks>(state->ios_session), state->keyboard_client,
                                    input_limits(), velmora_device::kConsoleVoice);
}

vb::Task<Outcome> ios_hid_send(std::shared_ptr<AppState> state, std::string line) {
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
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Outcome{};
}

}  // namespace app_lib::ios_input
