#pragma once
// Operations the device, text, connect and macro tools share: the one iPhone input
// path, the recording hook, the iPhone text path and the end of an iPhone session.

#include "velmora_mcp/server.hpp"

#include "velmora_core/macro_engine.hpp"
#include "velmora_ios/text_input.hpp"

#include <expected>
#include <optional>
#include <string>

namespace velmora_mcp {

/// Appends `event` to the running recording, if any.
void maybe_record(MacroRecorderSlot& slot, velmora_core::macro_engine::MacroEvent event);

/// Sends one bridge command line to the agent's iPhone: through the tunnel when its
/// input is ready, otherwise through the Bluetooth bridge. Success is the reply text
/// ("OK" after the tunnel); failure the message an agent sees. Takes the iPhone
/// session's lock only to look the session up: callers must not hold it.
Task<std::expected<std::string, std::string>> ios_hid_send(VelmoraMcp& m, std::string line);

/// How a text reached the iPhone.
struct TextDelivery {
    velmora_ios::text_input::TextRoute route;
    std::optional<std::string> note;
};

/// Types `text` (and Enter) on the agent's iPhone by the route the planner picks,
/// falling back once when the keyboard app cannot be reached. Callers must not hold
/// the iPhone session's lock.
Task<std::expected<TextDelivery, std::string>> deliver_ios_text(VelmoraMcp& m, std::string text, bool enter,
                                                                TextInputMethod method);

/// The console's text-input preference, Clipboard without a console.
TextInputMethod default_text_method(const HostHooks& hooks);

/// Ends an agent iPhone session: raises its stop signal, stops a receiver it started
/// and kills a receiver process it started. Never fails.
Task<void> stop_ios_session(IosSession session);

/// Ends the agent's Android and iPhone sessions as its disconnect would: its own
/// scrcpy server and adb child end, an adopted session is only let go.
Task<void> release_agent_sessions(Shared& shared, std::uint16_t scrcpy_port);

}  // namespace velmora_mcp
