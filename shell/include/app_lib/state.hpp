#pragma once
// The one record of shared state of the desktop shell. Built once at start, never
// replaced; every field is a shared handle so a task can keep what it needs after
// its command has answered. There are no methods: users lock the field they need.
//
// Lock rules: the session slots are never held together (Android is released
// before the iPhone slot is taken); plain mutexes are held only for short sections
// and never across a wait; nothing on the main thread waits for an async mutex.
#include "app_lib/session.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_mcp/ios_services.hpp"
#include "velmora_mcp/lib.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velmora_ios {
class UsbForward;
class LocationSession;
}  // namespace velmora_ios
namespace velmora_copilot {
class CopilotState;
}

namespace app_lib {

/// Run state of the MCP server: its cancellation token while it runs, and the port
/// asked for last.
struct McpServerState {
    std::optional<velmora_base::CancellationToken> cancel;
    /// Cancelled by the server's thread once its runtime is gone (with `cancel`).
    std::optional<velmora_base::CancellationToken> ended;
    std::uint16_t port = 7070;
};

using velmora_mcp::TextInputMethod;

/// An async mutex around a value that is always there.
template <class T>
struct AsyncCell {
    velmora_base::AsyncMutex mutex;
    T value{};
};

/// A plain mutex around a value; held only for short, non-waiting sections.
template <class T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

/// The one iPhone location session the console keeps: its phone, the session, and
/// whether the last request that succeeded on it was a set (a cleared position is no
/// longer active, though the session is kept for the next set).
struct IosLocation {
    std::string udid;
    std::shared_ptr<velmora_ios::LocationSession> session;
    bool active = false;
};

struct AppState {
    std::shared_ptr<AsyncSlot<ScrcpySession>> scrcpy_session;
    std::shared_ptr<AsyncSlot<IosSession>> ios_session;
    std::shared_ptr<AsyncCell<McpServerState>> mcp_server;
    velmora_mcp::SharedKeyboardSlot keyboard_client;  // the agent server gets a copy of this handle
    std::shared_ptr<Guarded<std::shared_ptr<velmora_ios::UsbForward>>> keyboard_forward;
    velmora_mcp::MirrorFrames mirror_frames;  // no request callback: only the server's copy asks
    std::shared_ptr<Guarded<TextInputMethod>> text_default;
    std::shared_ptr<Guarded<std::shared_ptr<velmora_copilot::CopilotState>>> copilot_state;
    std::shared_ptr<AsyncSlot<IosLocation>> ios_location;
    std::shared_ptr<std::atomic<bool>> macro_stop;
    /// The last connect of the console that failed, for an agent waiting on it.
    std::shared_ptr<Guarded<std::optional<velmora_mcp::ConsoleFailure>>> connect_failure;

    /// The state of a fresh start: empty slots, no MCP server on port 7070, text by
    /// clipboard, no macro stop asked.
    static std::shared_ptr<AppState> create();
};

}  // namespace app_lib
