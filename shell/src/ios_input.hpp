#pragma once
// Delivery of one bridge command line to the live iPhone session. The lines
// themselves come from the bridge command writers of velmora_ios::hid.
#include "app_lib/state.hpp"

#include <expected>
#include <string>

namespace app_lib::ios_input {

/// Sends one line to the live iPhone session: "Not connected" without one.
velmora_base::Task<std::expected<void, std::string>> ios_hid_send(std::shared_ptr<AppState> state, std::string line);

/// Types `text` on the live iPhone session by the route the text planner picks for
/// `method`, then Enter when asked. The planner's refusal or the route's failure is
/// the error.
velmora_base::Task<std::expected<void, std::string>> ios_deliver_text(std::shared_ptr<AppState> state, std::string text,
                                                                      TextInputMethod method, bool enter);

}  // namespace app_lib::ios_input
