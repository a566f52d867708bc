#pragma once
// The records of the one live device session: an Android phone over the scrcpy
// server, or an iPhone. The slots of `AppState` own them; tasks keep shared handles
// to the parts they need (control socket, stop signal, audio output).
#include "velmora_base/sync.hpp"
#include "velmora_mcp/ios_services.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora_core::control {
class ControlStream;
}

namespace app_lib {

struct AudioHandle;

/// A session's stop signal. One `notify_one` releases the task that waits longest,
/// or leaves one permit for the next waiter. Tasks recognise their own session in a
/// slot by the identity of this signal.
using StopSignal = std::shared_ptr<velmora_base::Notify>;

StopSignal make_stop_signal();

struct ScreenSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// The live Android session.
struct ScrcpySession {
    std::string serial;
    std::shared_ptr<velmora_core::control::ControlStream> control;
    StopSignal stop;
    std::shared_ptr<AudioHandle> audio_handle;  // only when started with audio
    ScreenSize screen_size;
};

/// The live iPhone session. Members are released in declaration order.
struct IosSession {
    std::string udid;
    StopSignal stop;
    std::shared_ptr<velmora_mcp::AirplayReceiver> receiver;  // in-process AirPlay receiver only
    std::shared_ptr<velmora_mcp::HidBridge> bridge;          // when a Bluetooth bridge was found
    std::shared_ptr<velmora_mcp::TunnelHandle> tunnel_handle;
    std::string screen_source;  // "tunnel" or "airplay"
};

/// An async mutex around an optional record: the session slots.
template <class T>
struct AsyncSlot {
    velmora_base::AsyncMutex mutex;
    std::optional<T> value;

    /// Empties the slot and hands out what it held. Call with the lock held.
    std::optional<T> take() { return std::exchange(value, std::nullopt); }
};

/// True when the slot still holds the session that `stop` belongs to. A task that
/// ends late uses this so that it never touches a newer session. Call with the lock
/// held.
template <class T>
bool holds_session(const AsyncSlot<T>& slot, const StopSignal& stop) {
    return slot.value.has_value() && stop && slot.value->stop == stop;
}

}  // namespace app_lib
