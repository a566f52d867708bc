#pragma once
// The client end of the small HTTP/2 connection under RemoteXPC.
//
// It writes the preface, opens streams with empty HEADERS, sends DATA under HTTP/2
// flow control and handles incoming frames one at a time, only while its owner reads
// or waits for send window. No background task, no header compression, no priorities.
//
// `Http2Connection` is the state machine (no I/O, testable on its own); `Http2Client`
// drives it over a boxed byte stream. One task owns a client at a time.

#include "pellix/read_write.hpp"
#include "pellix/xpc/errors.hpp"
#include "pellix/xpc/http2/frame.hpp"

#include <velmora_base/runtime.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pellix {

using velmora_base::Task;

namespace http2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kMaxReadSize = 16384;
inline constexpr std::size_t kMaxDataPayload = 16384;
inline constexpr std::int64_t kDefaultWindow = 65535;
/// Received bytes one stream may hold unread. Credit goes back at once, so without
/// this bound a peer could fill our memory on a stream its owner never reads.
inline constexpr std::size_t kMaxQueuedPerStream = 16u * 1024 * 1024;

}  // namespace http2

/// The connection's state: receive buffer, per-stream payload queues, send windows.
/// Pure: frames to send are appended to the caller's buffer.
class Http2Connection {
public:
    /// Receive buffer: appended to by the reader, consumed frame by frame.
    void append_received(std::span<const std::uint8_t> bytes);
    std::size_t buffered() const { return buffer_.size() - head_; }

    /// Parses and handles the first buffered frame. False when no whole frame is
    /// buffered yet. Frames the peer must be answered with (SETTINGS ack, receive
    /// credit) are appended to `out`. A parse error leaves the frame in the buffer.
    /// DATA that would leave more than `kMaxQueuedPerStream` unread bytes on one
    /// stream ends the connection: this and every later call fail with that error.
    XpcResult<bool> handle_next_frame(std::vector<std::uint8_t>& out);

    /// Oldest payload received on `stream`, if any; creates the stream's queue.
    std::optional<std::vector<std::uint8_t>> take_payload(std::uint32_t stream);
    /// Creates an empty queue for `stream` when it has none.
    void ensure_queue(std::uint32_t stream);

    std::int64_t stream_send_window(std::uint32_t stream);
    std::int64_t connection_send_window() const { return connection_send_window_; }
    std::int64_t initial_stream_send_window() const { return initial_stream_send_window_; }
    /// Charges `n` sent bytes to both windows; the stream's window must exist.
    XpcResult<void> charge(std::uint32_t stream, std::size_t n);

    void mark_finished(std::uint32_t stream) { finished_streams_.insert(stream); }
    bool is_finished(std::uint32_t stream) const { return finished_streams_.contains(stream); }

private:
    void handle_settings(const http2::SettingsFrame& f, std::vector<std::uint8_t>& out);

    struct Queue {
        std::deque<std::vector<std::uint8_t>> payloads;
        std::size_t bytes = 0;
    };

    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;
    std::unordered_map<std::uint32_t, Queue> cache_;
    std::optional<PellixError> overflow_;
    std::unordered_map<std::uint32_t, std::int64_t> stream_send_windows_;
    std::unordered_set<std::uint32_t> finished_streams_;
    std::int64_t connection_send_window_ = http2::kDefaultWindow;
    std::int64_t initial_stream_send_window_ = http2::kDefaultWindow;
};

/// The text of the error every operation returns once a write was abandoned halfway.
inline constexpr std::string_view kPoisonedText = "HTTP/2 connection abandoned in the middle of a write";

/// The client over a boxed stream, which it owns. Every operation may wait on the
/// stream and runs on the caller's executor; none sets a time limit.
class Http2Client {
public:
    /// Writes the 24-byte preface and flushes.
    static Task<XpcResult<Http2Client>> create(BoxedReadWrite stream);

    Http2Client(Http2Client&&) noexcept = default;
    Http2Client& operator=(Http2Client&&) noexcept = default;

    /// One SETTINGS frame (flags 0) carrying `settings`; nothing is remembered.
    Task<XpcResult<void>> set_settings(std::vector<http2::Setting> settings, std::uint32_t stream);
    /// One WINDOW_UPDATE frame; the client keeps no receive windows.
    Task<XpcResult<void>> window_update(std::uint32_t increment, std::uint32_t stream);
    /// An empty HEADERS frame (END_HEADERS) opening `stream`.
    Task<XpcResult<void>> open_stream(std::uint32_t stream);
    /// `data` as DATA frames on `stream` (see `send_inner`).
    Task<XpcResult<void>> send(std::uint32_t stream, std::vector<std::uint8_t> data);
    /// Closes `stream` for sending; the peer's reset of it is then expected.
    Task<XpcResult<void>> send_end_stream(std::uint32_t stream);
    /// Sends `data` (which must live until this ends) as DATA frames of at most 16,384
    /// bytes, each waiting until both the connection's and the stream's send window
    /// hold its whole size; an empty `data` is one empty frame.
    Task<XpcResult<void>> send_inner(std::uint32_t stream, std::span<const std::uint8_t> data, bool end_stream);

    std::int64_t stream_send_window(std::uint32_t stream) { return conn_.stream_send_window(stream); }

    /// The oldest payload received on `stream`, pumping frames until one is there.
    Task<XpcResult<std::vector<std::uint8_t>>> read(std::uint32_t stream);
    /// Reads until one whole frame is buffered, then handles exactly that frame. The
    /// peer ending the stream is UnexpectedResponse.
    Task<XpcResult<void>> pump();

    /// True once a write was abandoned or failed halfway: the stream may hold a
    /// partial frame and every later operation fails with `kPoisonedText`.
    bool poisoned() const { return poisoned_; }

    ReadWrite& stream() { return *inner_; }
    Http2Connection& connection() { return conn_; }

private:
    explicit Http2Client(BoxedReadWrite s) : inner_(std::move(s)) {}

    Task<XpcResult<void>> write(std::span<const std::uint8_t> bytes);
    Task<XpcResult<void>> flush();
    Task<XpcResult<void>> write_and_flush(std::span<const std::uint8_t> bytes);

    BoxedReadWrite inner_;
    Http2Connection conn_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> reply_;
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(http2::kMaxReadSize);
    bool poisoned_ = false;
};

}  // namespace pellix
