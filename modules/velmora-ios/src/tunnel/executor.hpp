#pragma once
// The tunnel's input executor: one `TunnelInput` becomes HID reports on the
// universal HID service (touch screen) and the Indigo service (keys, buttons), or a
// pasteboard write and a paste keystroke for text beyond ASCII.
//
// It runs against the small interfaces below, so the order of reports, their
// arguments and the pauses between them are checked with recording fakes on virtual
// time; the actor lends the real clients.

#include "velmora_ios/tunnel/input.hpp"

#include "tunnel/tunnel_internal.hpp"

#include "pellix/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace velmora_ios::tunnel {

using Point = std::pair<std::uint16_t, std::uint16_t>;

/// The universal HID client as the executor uses it.
class TouchPort {
public:
    virtual ~TouchPort() = default;
    virtual Task<pellix::Result<void>> send_touchscreen(std::uint16_t x, std::uint16_t y, std::uint8_t flags) = 0;
    /// Touch, 50 ms, lift (the client's own pause).
    virtual Task<pellix::Result<void>> tap(std::uint16_t x, std::uint16_t y) = 0;
    /// `steps` touches towards `to`, `pause_ms` apart as counted from the first, then
    /// touch and lift at `to` (the client's own pauses).
    virtual Task<pellix::Result<void>> drag(Point from, Point to, std::uint32_t steps, std::uint64_t pause_ms) = 0;
};

/// The Indigo HID client as the executor uses it.
class KeyPort {
public:
    virtual ~KeyPort() = default;
    virtual Task<pellix::Result<void>> send_button(std::uint64_t page, std::uint64_t usage, bool release) = 0;
    virtual Task<pellix::Result<void>> send_keyboard(std::uint64_t usage, bool release) = 0;
};

/// The pasteboard client as the executor uses it.
class PastePort {
public:
    virtual ~PastePort() = default;
    /// Writes `text` to the pasteboard `name` under the three text types and reads
    /// the answer.
    virtual Task<pellix::Result<void>> set_text(std::string name, std::string text) = 0;
};

/// What the executor asks of the actor: the clients, opened on first use and kept
/// (the pasteboard dropped after a failed write), and the pauses.
class InputServices {
public:
    virtual ~InputServices() = default;
    /// The universal HID client; a failure keeps nothing, so the next call tries again.
    virtual Task<std::expected<TouchPort*, std::string>> touch() = 0;
    virtual Task<std::expected<KeyPort*, std::string>> indigo() = 0;
    /// The pasteboard client; "pasteboardservice handshake: {}" when it cannot be made.
    virtual Task<std::expected<PastePort*, std::string>> pasteboard() = 0;
    virtual void drop_pasteboard() = 0;
    /// A timer wait of the runtime.
    virtual Task<void> pause(std::chrono::milliseconds d) = 0;
};

/// Swipe steps: min(max(ms, 80) / 20, 100).
std::uint32_t swipe_steps(std::uint64_t ms);

/// Runs one input to its end, pauses included. The pasteboard's answer to a SET is
/// awaited for at most `paste_set_limit`.
Task<std::expected<void, std::string>> execute_input(InputServices& services, const TunnelInput& input,
                                                     std::chrono::milliseconds paste_set_limit);

}  // namespace velmora_ios::tunnel
