/*
 * Turns key, text, touch, scroll, clipboard and rotate requests into big-endian binary messages
 * and writes them to a phone over one TCP socket. The encode functions fill a buffer the caller
 * provides, and the coroutines below them build such a buffer and hand it to
 * `ControlStream::write_whole`. That method is the single way to the socket: its lock keeps
 * messages from mixing, and its stored error ends the stream for later writers. The small
 * converters for text, scroll distance and coordinates bring values into the range the message
 * fields can hold.
 */
#include "velmora_core/control.hpp"

#include "velmora_base/byte_order.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace velmora_core::control {

namespace {

// The value goes out as the first byte of a message and fixes the layout of what follows, so the
// numbers are part of the wire format.
enum MsgType : std::uint8_t {
    inject_keycode_type = 0,
    inject_text_type = 1,
    inject_touch_type = 2,
    inject_scroll_type = 3,
    set_clipboard_type = 9,
    rotate_device_type = 11,
};

// Big-endian field writers; each returns the position after the field.
std::uint8_t* put_u8(std::uint8_t* p, std::uint8_t v) {
    *p = v;
    return p + 1;
}
std::uint8_t* put_u16(std::uint8_t* p, std::uint16_t v) {
    velmora_base::store_be16(p, v);
    return p + 2;
}
std::uint8_t* put_u32(std::uint8_t* p, std::uint32_t v) {
    velmora_base::store_be32(p, v);
    return p + 4;
}
std::uint8_t* put_u64(std::uint8_t* p, std::uint64_t v) {
    velmora_base::store_be64(p, v);
    return p + 8;
}
// An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
std::uint8_t* put_bytes(std::uint8_t* p, std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p + bytes.size();
}

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return velmora_base::os_error_text(ec.value());
    return ec.message();
}

// `write_whole` takes only a view, so the vector is held by value in this coroutine's frame until
// the write ends. `stream` is a reference: the awaiting caller has to keep its own copy alive
// meanwhile.
Task<WriteResult> write_owned(const SharedControl& stream, std::vector<std::uint8_t> bytes) {
    co_return co_await stream->write_whole(bytes);
}

}  // namespace

// `mutex_` takes its executor from `socket_`, not from the moved-from parameter, so the class must
// declare `socket_` before `mutex_`.
ControlStream::ControlStream(asio::ip::tcp::socket socket, std::chrono::milliseconds write_limit)
    : socket_(std::move(socket)), mutex_(socket_.get_executor()), write_limit_(write_limit) {
    boost::system::error_code ignored;
    // Input messages are a few bytes each; without this option TCP may hold one back to join it
    // with the next, which shows as lag.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Writes go straight to the kernel and only wait (bounded) when it is full.
    socket_.non_blocking(true, ignored);
}

// Sends all of `bytes` or reports an error. The caller's buffer must stay valid until the task
// ends, and an empty span succeeds without touching the socket.
Task<WriteResult> ControlStream::write_whole(std::span<const std::uint8_t> bytes) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Held across the waits below as well, so a message that goes out in several pieces is never
    // split by another writer's bytes.
    auto guard = co_await mutex_.lock();
    // Checked after the lock is gained: a writer that queued while another one timed out must see
    // that failure instead of starting its own wait.
    if (broken_) co_return std::unexpected(*broken_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        boost::system::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // The kernel holds all it will take: the phone has not been reading. Wait
            // for room, but not past the limit, or every writer would queue behind us.
            asio::steady_timer limit(socket_.get_executor(), write_limit_);
            // The first wait to finish cancels the other. `as_tuple` delivers errors as values, so
            // a cancelled wait does not throw; index 0 is the socket and index 1 the timer. The
            // timer is new on each pass, so the limit bounds one stall and not the whole message.
            auto which = co_await velmora_base::on_own_strand(
                socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                limit.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (which.index() == 1) {
                // Part of the message may already be out, and the phone would read the next
                // message's bytes as the rest of it. The stream therefore stays broken, and the
                // stored text answers every later call.
                broken_ = "the phone stopped reading input for " + velmora_base::limit_text(write_limit_);
                socket_.shutdown(asio::socket_base::shutdown_both, ec);
                co_return std::unexpected(*broken_);
            }
            if (auto [wait_ec] = std::get<0>(which); wait_ec) co_return std::unexpected(io_error_text(wait_ec));
            // `done` has not moved, so the next pass offers the same remaining bytes again.
            continue;
        }
        if (ec) co_return std::unexpected(io_error_text(ec));
        // Zero bytes without an error would repeat this loop forever.
        if (n == 0) co_return std::unexpected(std::string("failed to write whole buffer"));
        done += n;
    }
    co_return WriteResult{};
}

// "down" and any unknown word both give 0.
std::uint8_t action_from_str(std::string_view action) {
    if (action == "up") return 1;
    if (action == "move") return 2;
    return 0;
}

// Writes 1 + 1 + 4 + 4 + 4 = 14 bytes. The fixed-size span lets the compiler refuse a buffer of
// another size.
std::size_t encode_key(std::span<std::uint8_t, key_msg_size> out, std::string_view action, std::uint32_t keycode,
                       std::uint32_t repeat, std::uint32_t metastate) {
    auto* p = out.data();
    p = put_u8(p, inject_keycode_type);
    p = put_u8(p, action_from_str(action));
    p = put_u32(p, keycode);
    p = put_u32(p, repeat);
    put_u32(p, metastate);
    return key_msg_size;
}

// The length field counts bytes, not characters. "hi" becomes 01 00 00 00 02 68 69: type, four
// length bytes, then the text. The caller must provide room for header and text.
std::size_t encode_text(std::span<std::uint8_t> out, std::string_view text) {
    assert(out.size() >= text_msg_header_size + text.size());
    auto* p = out.data();
    p = put_u8(p, inject_text_type);
    p = put_u32(p, static_cast<std::uint32_t>(text.size()));
    put_bytes(p, text);
    return text_msg_header_size + text.size();
}

// Writes 1 + 1 + 8 + 4 + 4 + 2 + 2 + 2 + 4 + 4 = 32 bytes. The casts of `x` and `y` keep the bit
// pattern, so a large coordinate that `pixel_coord` returned as a negative number goes out as the
// unsigned value it stood for.
std::size_t encode_touch(std::span<std::uint8_t, touch_msg_size> out, std::string_view action, std::int32_t x,
                         std::int32_t y, std::uint16_t width, std::uint16_t height) {
    auto* p = out.data();
    p = put_u8(p, inject_touch_type);
    p = put_u8(p, action_from_str(action));
    p = put_u64(p, std::numeric_limits<std::uint64_t>::max());  // pointer id −1
    p = put_u32(p, static_cast<std::uint32_t>(x));
    p = put_u32(p, static_cast<std::uint32_t>(y));
    p = put_u16(p, width);
    p = put_u16(p, height);
    p = put_u16(p, action == "up" ? 0 : 0xFFFF);
    p = put_u32(p, 1);  // action button: primary
    put_u32(p, 1);      // buttons: primary
    return touch_msg_size;
}

// Writes 1 + 4 + 4 + 2 + 2 + 2 + 2 + 4 = 21 bytes. Negative scroll amounts travel as two's
// complement, so -1 is sent as FF FF.
std::size_t encode_scroll(std::span<std::uint8_t, scroll_msg_size> out, std::int32_t x, std::int32_t y,
                          std::uint16_t width, std::uint16_t height, std::int16_t hscroll, std::int16_t vscroll) {
    auto* p = out.data();
    p = put_u8(p, inject_scroll_type);
    p = put_u32(p, static_cast<std::uint32_t>(x));
    p = put_u32(p, static_cast<std::uint32_t>(y));
    p = put_u16(p, width);
    p = put_u16(p, height);
    p = put_u16(p, static_cast<std::uint16_t>(hscroll));
    p = put_u16(p, static_cast<std::uint16_t>(vscroll));
    put_u32(p, 0);  // buttons
    return scroll_msg_size;
}

// The header takes 1 + 8 + 1 + 4 = 14 bytes before the text, whose length is again counted in
// bytes.
std::size_t encode_set_clipboard(std::span<std::uint8_t> out, std::string_view text, bool paste) {
    assert(out.size() >= clipboard_msg_header_size + text.size());
    auto* p = out.data();
    p = put_u8(p, set_clipboard_type);
    p = put_u64(p, 0);  // sequence 0: no acknowledgement wanted
    p = put_u8(p, paste ? 1 : 0);
    p = put_u32(p, static_cast<std::uint32_t>(text.size()));
    put_bytes(p, text);
    return clipboard_msg_header_size + text.size();
}

std::size_t encode_rotate(std::span<std::uint8_t, rotate_msg_size> out) {
    out[0] = rotate_device_type;
    return rotate_msg_size;
}

std::array<std::uint8_t, touch_msg_size> build_touch_msg(std::string_view action, std::int32_t x, std::int32_t y,
                                                         std::uint16_t width, std::uint16_t height) {
    std::array<std::uint8_t, touch_msg_size> msg;
    encode_touch(msg, action, x, y, width, height);
    return msg;
}

// Turns "\r\n" and a lone "\r" into "\n": "a\r\nb\rc" becomes "a\nb\nc". The result is never
// longer than the input, so the one reservation is enough.
std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Accepts only ASCII without line ends; empty text passes. The cast matters because plain `char`
// may be signed, and a UTF-8 byte would then be negative and slip under 0x80.
bool fits_text_message(std::string_view text) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || b == '\n' || b == '\r') return false;
    }
    return true;
}

std::int16_t scroll_value(double d) {
    // `clamp` would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(d)) return 0;
    double clamped = std::clamp(d, -1.0, 1.0);
    // The phone reads the field as value / 32768; +1 notch has no exact code, so it
    // saturates one step short.
    double scaled = std::trunc(clamped * 32768.0);
    // 0.5 gives 16384 and -1.0 gives -32768, which fits; only +1.0 reaches 32768 and is cut here.
    if (scaled > 32767.0) scaled = 32767.0;
    return static_cast<std::int16_t>(scaled);
}

// Scales and drops the fraction: 0.5 of 1080 is 540. The upper bound is tested before the cast
// because converting a double outside the target's range is undefined. Results above the int32
// maximum wrap to negative and are restored by the encoders' casts.
std::int32_t pixel_coord(double fraction, std::uint32_t size) {
    double v = fraction * static_cast<double>(size);
    if (std::isnan(v) || v <= 0.0) return 0;
    constexpr double max = 4294967295.0;
    std::uint32_t u = v >= max ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    return static_cast<std::int32_t>(u);
}

// `action` is read before the first suspension and not afterwards, so its text must still exist
// when the body starts. `msg` lives in the coroutine frame, which keeps the span valid during the
// write.
Task<WriteResult> inject_touch(SharedControl stream, std::string_view action, std::int32_t x, std::int32_t y,
                               std::uint16_t width, std::uint16_t height) {
    std::array<std::uint8_t, touch_msg_size> msg;
    encode_touch(msg, action, x, y, width, height);
    co_return co_await stream->write_whole(msg);
}

Task<WriteResult> inject_keycode(SharedControl stream, std::string_view action, std::uint32_t keycode,
                                 std::uint32_t repeat, std::uint32_t metastate) {
    std::array<std::uint8_t, key_msg_size> msg;
    encode_key(msg, action, keycode, repeat, metastate);
    co_return co_await stream->write_whole(msg);
}

Task<WriteResult> inject_scroll(SharedControl stream, std::int32_t x, std::int32_t y, std::uint16_t width,
                                std::uint16_t height, std::int16_t hscroll, std::int16_t vscroll) {
    std::array<std::uint8_t, scroll_msg_size> msg;
    encode_scroll(msg, x, y, width, height, hscroll, vscroll);
    co_return co_await stream->write_whole(msg);
}

Task<WriteResult> inject_text(SharedControl stream, std::string text) {
    std::vector<std::uint8_t> msg(text_msg_header_size + text.size());
    encode_text(msg, text);
    co_return co_await write_owned(stream, std::move(msg));
}

Task<WriteResult> set_clipboard(SharedControl stream, std::string text, bool paste) {
    std::vector<std::uint8_t> msg(clipboard_msg_header_size + text.size());
    encode_set_clipboard(msg, text, paste);
    co_return co_await write_owned(stream, std::move(msg));
}

// "hi" goes as a text message; "é" or "a\nb" does not fit one and is pasted through the clipboard
// instead, which replaces what the clipboard held.
Task<WriteResult> send_text(SharedControl stream, std::string text) {
    if (fits_text_message(text)) co_return co_await inject_text(std::move(stream), std::move(text));
    co_return co_await set_clipboard(std::move(stream), normalize_line_ends(text), true);
}

// Both events share one buffer and one `write_whole` call, so no other writer's message can land
// between press and release.
Task<WriteResult> tap(SharedControl stream, std::int32_t x, std::int32_t y, std::uint16_t width,
                      std::uint16_t height) {
    std::array<std::uint8_t, 2 * touch_msg_size> both;
    encode_touch(std::span(both).first<touch_msg_size>(), "down", x, y, width, height);
    encode_touch(std::span(both).last<touch_msg_size>(), "up", x, y, width, height);
    co_return co_await stream->write_whole(both);
}

Task<WriteResult> rotate_device(SharedControl stream) {
    std::array<std::uint8_t, rotate_msg_size> msg;
    encode_rotate(msg);
    co_return co_await stream->write_whole(msg);
}

}  // namespace velmora_core::control
