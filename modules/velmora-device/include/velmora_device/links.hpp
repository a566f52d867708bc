#pragma once
// The links an iPhone session offers for input, as the console and the agent hold
// them: the live CoreDevice tunnel, the Bluetooth HID bridge and the keyboard-app
// client. They are interfaces so the input paths are tested without a phone; the
// iPhone layer lends the real objects.

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_ios/tunnel/handle.hpp"
#include "velmora_ios/tunnel/input.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_device {

using velmora_base::Task;
using velmora_ios::tunnel::TunnelInput;

/// The live CoreDevice tunnel to an iPhone (shared, used by both front ends).
class TunnelHandle {
public:
    virtual ~TunnelHandle() = default;
    /// True once the tunnel's input services are ready. Never waits.
    virtual bool input_ready() const = 0;
    /// Time since the tunnel last showed a video frame; nothing before the first.
    virtual std::optional<std::chrono::milliseconds> frame_age() const = 0;
    /// Has the tunnel actor perform one input and waits for its answer: success, or
    /// the actor's error text ("tunnel closed" once the actor is gone). A handle that
    /// cannot carry input answers as a closed tunnel. No time limit of its own.
    virtual Task<std::expected<void, std::string>> input(TunnelInput) {
        co_return std::unexpected(std::string("tunnel closed"));
    }
    /// Stops the tunnel; returns at once. A handle without a tunnel does nothing.
    virtual void stop() {}
    /// The tunnel's frame receiver, for the one consumer that shows its video;
    /// nothing once taken, or when the handle has none.
    virtual std::optional<velmora_ios::tunnel::FrameReceiver> take_frames() { return std::nullopt; }
};

/// The open serial link to the Bluetooth HID bridge.
class HidSession {
public:
    virtual ~HidSession() = default;
    /// Sends one bridge command line and returns the bridge's reply text ("OK" or an
    /// "ERR ..." reply). Blocking: call it from the blocking pool.
    virtual std::expected<std::string, std::string> send(std::string_view line) = 0;
    /// The serial port the link was opened on; empty when unknown.
    virtual std::string port() const { return {}; }
};

/// A bridge link behind its lock; callers hold `lock` around each `send`.
struct HidBridge {
    explicit HidBridge(std::unique_ptr<HidSession> s) : session(std::move(s)) {}
    velmora_base::AsyncMutex lock;
    std::unique_ptr<HidSession> session;
};

/// The keyboard app's client on the iPhone. Every call blocks.
class LectrixClient {
public:
    virtual ~LectrixClient() = default;
    virtual bool connected() const = 0;
    virtual std::expected<void, std::string> connect() = 0;
    virtual std::expected<void, std::string> send_text(std::string_view text) = 0;
    virtual std::expected<void, std::string> enter() = 0;
    /// Points the client at another local port (a new USB forward), keeping its host
    /// and PIN; an open connection is closed. Never blocks on the network.
    virtual void set_port(std::uint16_t port) = 0;
};

/// The slot the console and the agent share for the one keyboard-app client.
struct KeyboardSlot {
    std::mutex mutex;
    std::unique_ptr<LectrixClient> client;
};
using SharedKeyboardSlot = std::shared_ptr<KeyboardSlot>;

/// Why the keyboard app could not be made ready or take a text.
struct LectrixFailure {
    enum class Kind {
        not_configured,  // the slot holds no client
        refused,         // the client's own failure (dial, send or Enter)
        task_failed,     // the blocking job itself failed
    };
    Kind kind = Kind::refused;
    /// "Lectrix is not configured", the client's text, or "Lectrix task failed: {}".
    std::string text;
};
using LectrixOutcome = std::expected<void, LectrixFailure>;

/// Dials the slot's client when it has no open connection, on the blocking pool with
/// the slot locked. Success at once for a connected client.
Task<LectrixOutcome> dial_lectrix(SharedKeyboardSlot slot);

/// Types `text` (when not empty) and then, `enter_pause` later, Enter through the
/// slot's client, holding the slot's lock for the whole exchange so two senders never
/// interleave. Runs on the blocking pool.
Task<LectrixOutcome> send_lectrix(SharedKeyboardSlot slot, std::string text, bool enter,
                                  std::chrono::milliseconds enter_pause);

/// True when the slot holds a client, connected or not. Blocks while a dial or a
/// send holds the slot.
bool lectrix_configured(KeyboardSlot& slot);

}  // namespace velmora_device
