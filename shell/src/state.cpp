/*
 * Builds the state that commands and screen tasks share, giving each slot its own shared pointer
 * so a task can hold just the one it needs.
 */
#include "app_lib/state.hpp"

#include "velmora_copilot/state.hpp"

namespace app_lib {

// Each call makes a separate signal, so stopping one session leaves the others running.
StopSignal make_stop_signal() { return std::make_shared<velmora_base::Notify>(); }

std::shared_ptr<AppState> AppState::create() {
    auto s = std::make_shared<AppState>();
    s->scrcpy_session = std::make_shared<AsyncSlot<ScrcpySession>>();
    s->ios_session = std::make_shared<AsyncSlot<IosSession>>();
    s->mcp_server = std::make_shared<AsyncCell<McpServerState>>();
    s->keyboard_client = std::make_shared<velmora_mcp::KeyboardSlot>();
    s->keyboard_forward = std::make_shared<Guarded<std::shared_ptr<velmora_ios::UsbForward>>>();
    s->text_default = std::make_shared<Guarded<TextInputMethod>>();
    s->text_default->value = TextInputMethod::Clipboard;
    s->copilot_state = std::make_shared<Guarded<std::shared_ptr<velmora_copilot::CopilotState>>>();
    // Filled at once, unlike the session slots, which stay empty until something connects.
    s->copilot_state->value = std::make_shared<velmora_copilot::CopilotState>();
    s->ios_location = std::make_shared<AsyncSlot<IosLocation>>();
    s->macro_stop = std::make_shared<std::atomic<bool>>(false);
    s->connect_failure = std::make_shared<Guarded<std::optional<velmora_mcp::ConsoleFailure>>>();
    return s;
}

}  // namespace app_lib
