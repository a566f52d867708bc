#pragma once
// Input for the live iPhone session: one bridge command line at a time through the
// tunnel when its input is ready, else through the Bluetooth bridge; and text by the
// route the text planner picks (tunnel keys or pasteboard, bridge, keyboard app).
#include "app_lib/state.hpp"

#include "velmora_ios/text_input.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace app_lib::ios_input {

/// Tunnel input has no time limit of its own; the console's callers bound it.
struct InputLimits {
    /// One bridge command line through the tunnel.
    std::chrono::milliseconds tunnel_line{10000};
    /// A text through the tunnel: this, plus `tunnel_text_per_byte` for each byte.
    std::chrono::milliseconds tunnel_text_base{10000};
    std::chrono::milliseconds tunnel_text_per_byte{100};
    /// The keyboard app drops an Enter that arrives on the heels of its text.
    std::chrono::milliseconds lectrix_enter_pause{400};
};

/// The process's limits; tests shorten them.
InputLimits& input_limits();

/// Sends one line to the live iPhone session: "Not connected" without one; the
/// tunnel's answer when its input is ready (the bridge is then never tried); else
/// the bridge's, its "ERR" replies as their user texts. A tunnel that does not
/// answer within the line limit gives "tunnel input timed out after {}".
velmora_base::Task<std::expected<void, std::string>> ios_hid_send(std::shared_ptr<AppState> state, std::string line);

/// Types `text` by the route the text planner picks for `method` and what the
/// session and the keyboard link offer, then Enter when asked. An unreachable
/// keyboard app is planned around once. Without an iPhone session only the keyboard
/// link can carry text.
velmora_base::Task<std::expected<void, std::string>> ios_deliver_text(std::shared_ptr<AppState> state, std::string text,
                                                                      TextInputMethod method, bool enter);

/// Runs one text route as it is: no fallback.
velmora_base::Task<std::expected<void, std::string>> ios_exec_text_route(std::shared_ptr<AppState> state,
                                                                         std::string text,
                                                                         velmora_ios::text_input::TextRoute route,
                                                                         bool enter);

}  // namespace app_lib::ios_input
