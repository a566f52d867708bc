#pragma once
// scrcpy control messages: the only way Android input reaches the phone.
//
// Encoding is pure: each `encode_*` function writes one message into the caller's
// buffer and returns its size. The writing operations build a message, take the
// control stream's lock, write it whole and release the lock, so messages from the
// console and from the agent never interleave on the socket.

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora_core::control {

namespace asio = boost::asio;
using velmora_base::Task;

/// Success, or the text of the I/O failure that ended the write.
using WriteResult = std::expected<void, std::string>;

// Message sizes. Text and set-clipboard messages add the text's byte count.
inline constexpr std::size_t key_msg_size = 14;
inline constexpr std::size_t text_msg_header_size = 5;
inline constexpr std::size_t touch_msg_size = 32;
inline constexpr std::size_t scroll_msg_size = 21;
inline constexpr std::size_t clipboard_msg_header_size = 14;
inline constexpr std::size_t rotate_msg_size = 1;

/// How long one write waits for the phone to take its bytes.
inline constexpr std::chrono::milliseconds kWriteLimit{5000};

/// The scrcpy control socket with the lock that keeps each message whole. Shared by
/// reference counting between the console's and the agent's Android session.
class ControlStream {
public:
    /// Takes the accepted control socket. Turns Nagle off so that a swipe's moves
    /// leave at the pace they are written. `write_limit` bounds each write.
    explicit ControlStream(asio::ip::tcp::socket socket, std::chrono::milliseconds write_limit = kWriteLimit);

    /// Takes the lock, writes all of `bytes` and releases the lock (on errors too).
    /// A write that accepts nothing ends with an error; nothing is retried. When the
    /// phone takes none of the bytes for the write limit, the write fails with "the
    /// phone stopped reading input for 5 s": the stream is broken (a message may be
    /// cut), its socket is shut down and every later write fails at once with that text.
    Task<WriteResult> write_whole(std::span<const std::uint8_t> bytes);

    /// The socket itself, for its owner's shutdown. Writers go through `write_whole`.
    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
    velmora_base::AsyncMutex mutex_;
    std::chrono::milliseconds write_limit_;
    std::optional<std::string> broken_;  // under `mutex_`
};

using SharedControl = std::shared_ptr<ControlStream>;

/// "up" → 1, "move" → 2, anything else (including "UP" and "") → 0. Case-sensitive.
std::uint8_t action_from_str(std::string_view action);

// ---- Pure encoders -------------------------------------------------------------

/// Key message: type 0, action, keycode, repeat, metastate.
std::size_t encode_key(std::span<std::uint8_t, key_msg_size> out, std::string_view action, std::uint32_t keycode,
                       std::uint32_t repeat, std::uint32_t metastate);

/// Text message: type 1, length, the bytes unchanged. `out` must hold 5 + text.size().
std::size_t encode_text(std::span<std::uint8_t> out, std::string_view text);

/// Touch message for pointer −1; pressure 0 exactly when `action` is "up".
std::size_t encode_touch(std::span<std::uint8_t, touch_msg_size> out, std::string_view action, std::int32_t x,
                         std::int32_t y, std::uint16_t width, std::uint16_t height);

/// Scroll message; the two amounts go out unchanged (see `scroll_value`).
std::size_t encode_scroll(std::span<std::uint8_t, scroll_msg_size> out, std::int32_t x, std::int32_t y,
                          std::uint16_t width, std::uint16_t height, std::int16_t hscroll, std::int16_t vscroll);

/// Set-clipboard message with sequence 0. `out` must hold 14 + text.size().
std::size_t encode_set_clipboard(std::span<std::uint8_t> out, std::string_view text, bool paste);

/// Rotate message: the single byte 11.
std::size_t encode_rotate(std::span<std::uint8_t, rotate_msg_size> out);

/// The 32 bytes of one touch message.
std::array<std::uint8_t, touch_msg_size> build_touch_msg(std::string_view action, std::int32_t x, std::int32_t y,
                                                         std::uint16_t width, std::uint16_t height);

/// CR LF and lone CR become LF: the form the phone's clipboard paste expects.
std::string normalize_line_ends(std::string_view text);

/// True when `send_text` can use the text message: ASCII without CR or LF.
bool fits_text_message(std::string_view text);

// ---- Conversions every caller shares ---------------------------------------------

/// A scroll amount d (nominally −1..1 notches, as tools, macros and the console hold
/// it) as the message's 16-bit fixed-point value: clamped to −1..1, times 32768,
/// truncated toward zero, 32768 kept at 32767; NaN gives 0.
std::int16_t scroll_value(double d);

/// A screen fraction times the size in pixels, saturated to 0..4294967295, truncated
/// toward zero (NaN gives 0), handed on as the low 32 bits of the signed field.
std::int32_t pixel_coord(double fraction, std::uint32_t size);

// ---- Writing operations (each one message, written whole under the lock) ----------
// Texts are taken by value so a task may be started now and awaited later; an action
// text must outlive the await (callers pass literals or their event's own text).


Task<WriteResult> inject_touch(SharedControl stream, std::string_view action, std::int32_t x, std::int32_t y,
                               std::uint16_t width, std::uint16_t height);
Task<WriteResult> inject_keycode(SharedControl stream, std::string_view action, std::uint32_t keycode,
                                 std::uint32_t repeat, std::uint32_t metastate);
Task<WriteResult> inject_scroll(SharedControl stream, std::int32_t x, std::int32_t y, std::uint16_t width,
                                std::uint16_t height, std::int16_t hscroll, std::int16_t vscroll);
Task<WriteResult> inject_text(SharedControl stream, std::string text);
Task<WriteResult> set_clipboard(SharedControl stream, std::string text, bool paste);
/// A text message for ASCII without line ends, else a set-clipboard message that asks
/// the phone to paste the normalised text. No length limit, no splitting.
Task<WriteResult> send_text(SharedControl stream, std::string text);
/// Touch down and touch up at one point as one 64-byte write under one lock hold.
Task<WriteResult> tap(SharedControl stream, std::int32_t x, std::int32_t y, std::uint16_t width, std::uint16_t height);
Task<WriteResult> rotate_device(SharedControl stream);

}  // namespace velmora_core::control
