#pragma once
// The console's iPhone input: the device layer's iPhone input over the console's
// session slot and keyboard link, answering in the console's words.
#include "app_lib/state.hpp"

#include "velmora_device/input.hpp"
#include "velmora_ios/text_input.hpp"

#include <expected>
#include <string>

namespace app_lib::ios_input {

/// The waits of the console's input paths.
using InputLimits = velmora_device::DeviceLimits;

/// The process's limits; tests shorten them.
InputLimits& input_limits();

/// The iPhone input of the console's session, with the limits as they are now.
velmora_device::IosInput ios_device_input(const std::shared_ptr<AppState>& state);

/// Sends one line to the live iPhone session: "Not connected" (kind `not_connected`)
/// without one; the tunnel's answer when its input is ready (the bridge is then never
/// tried); else the bridge's, its "ERR" replies as their user texts. A tunnel that
/// does not answer within the line limit gives "tunnel input timed out after {}".
velmora_base::Task<velmora_device::Outcome> ios_hid_send(std::shared_ptr<AppState> state, std::string line);

/// Types `text` by the route the text planner picks for `method` and what the
/// session and the keyboard link offer, then Enter when asked. An unreachable
/// keyboard app is planned around once. Without an iPhone session only the keyboard
/// link can carry text.
velmora_base::Task<velmora_device::Outcome> ios_deliver_text(std::shared_ptr<AppState> state, std::string text,
                                                             TextInputMethod method, bool enter);

/// Runs one text route as it is: no fallback.
velmora_base::Task<velmora_device::Outcome> ios_exec_text_route(std::shared_ptr<AppState> state, std::string text,
                                                                velmora_ios::text_input::TextRoute route, bool enter);

}  // namespace app_lib::ios_input
