#pragma once
// The client end of the small HTTP/2 connection under RemoteXPC.
//
// It writes the preface, opens streams with empty HEADERS, sends DATA under HTTP/2
// flow control and handles incoming frames one at a time, only while its owner reads
// or waits for send window. No background task, no header compression, no priorities.
//
// `Http2Connection` is the state machine (no I/O, testable on its own); `Http2Client`
// drives it over a byte stream. One task owns a client at a time.

#include "pellix/read_write.hpp"
#include "pellix/xpc/errors.hpp"
#include "pellix/xpc/http2/frame.hpp"

#include <velmora_base/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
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

/// How the client reads, writes and flushes a stream. The primary template serves every
/// Asio-style stream (sockets, TLS streams); other stream types specialise it.
template <class Stream>
struct Http2StreamOps {
    static Task<XpcResult<std::size_t>> read_some(Stream& s, std::span<std::uint8_t> into) {
        auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected(PellixError(IoError::from(ec)));
        co_return n;
    }
    static Task<XpcResult<void>> write_all(Stream& s, std::span<const std::uint8_t> bytes) {
        auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(bytes.data(), bytes.size()),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::unexpected(PellixError(IoError::from(ec)));
        if (n != bytes.size()) co_return std::unexpected(PellixError(IoError::write_zero()));
        co_return XpcResult<void>{};
    }
    // Asio streams write straight through: there is nothing to flush.
    static Task<XpcResult<void>> flush(Stream&) { co_return XpcResult<void>{}; }
};

/// The device library's boxed stream.
template <>
struct Http2StreamOps<BoxedReadWrite> {
    static Task<XpcResult<std::size_t>> read_some(BoxedReadWrite& s, std::span<std::uint8_t> into) {
        auto r = co_await s->read_some(into);
        if (!r) co_return std::unexpected(PellixError(std::move(r.error())));
        co_return *r;
    }
    static Task<XpcResult<void>> write_all(BoxedReadWrite& s, std::span<const std::uint8_t> bytes) {
        auto r = co_await pellix::write_all(*s, bytes);
        if (!r) co_return std::unexpected(PellixError(std::move(r.error())));
        co_return XpcResult<void>{};
    }
    static Task<XpcResult<void>> flush(BoxedReadWrite& s) {
        auto r = co_await s->flush();
        if (!r) co_return std::unexpected(PellixError(std::move(r.error())));
        co_return XpcResult<void>{};
    }
};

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

template <class Stream>
class Http2Client {
    using Ops = Http2StreamOps<Stream>;

public:
    /// Writes the 24-byte preface and flushes.
    static Task<XpcResult<Http2Client>> create(Stream stream) {
        Http2Client c(std::move(stream));
        auto preface = std::span(reinterpret_cast<const std::uint8_t*>(http2::kPreface.data()), http2::kPreface.size());
        if (auto r = co_await c.write_and_flush(preface); !r) co_return std::unexpected(std::move(r.error()));
        co_return std::move(c);
    }

    Http2Client(Http2Client&&) noexcept = default;
    Http2Client& operator=(Http2Client&&) noexcept = default;

    /// One SETTINGS frame (flags 0) carrying `settings`; nothing is remembered.
    Task<XpcResult<void>> set_settings(std::vector<http2::Setting> settings, std::uint32_t stream) {
        // Frames are built into named locals: g++ 12 destroys some temporaries of a
        // co_await expression twice.
        http2::SettingsFrame frame;
        frame.settings = std::move(settings);
        frame.stream_id = stream;
        auto bytes = frame.serialize();
        co_return co_await write_and_flush(bytes);
    }

    /// One WINDOW_UPDATE frame; the client keeps no receive windows.
    Task<XpcResult<void>> window_update(std::uint32_t increment, std::uint32_t stream) {
        auto bytes = http2::WindowUpdateFrame{increment, stream}.serialize();
        co_return co_await write_and_flush(bytes);
    }

    /// An empty HEADERS frame (END_HEADERS) opening `stream`.
    Task<XpcResult<void>> open_stream(std::uint32_t stream) {
        if (poisoned_) co_return poisoned_error();
        conn_.ensure_queue(stream);
        auto bytes = http2::HeadersFrame{stream}.serialize();
        co_return co_await write_and_flush(bytes);
    }

    Task<XpcResult<void>> send(std::uint32_t stream, std::vector<std::uint8_t> data) {
        co_return co_await send_inner(stream, data, false);
    }

    /// Closes `stream` for sending; the peer's reset of it is then expected.
    Task<XpcResult<void>> send_end_stream(std::uint32_t stream) {
        if (poisoned_) co_return poisoned_error();
        conn_.mark_finished(stream);
        std::span<const std::uint8_t> none;
        co_return co_await send_inner(stream, none, true);
    }

    /// Sends `data` as DATA frames of at most 16,384 bytes, each waiting until both the
    /// connection's and the stream's send window hold its whole size.
    Task<XpcResult<void>> send_inner(std::uint32_t stream, std::span<const std::uint8_t> data, bool end_stream) {
        if (poisoned_) co_return poisoned_error();
        if (data.empty()) {
            out_.clear();
            http2::put_frame_header(out_, 0, http2::frame_type::kData, end_stream ? http2::kFlagEndStream : 0, stream);
            co_return co_await write_and_flush(out_);
        }
        for (std::size_t at = 0; at < data.size(); at += http2::kMaxDataPayload) {
            std::size_t n = std::min(http2::kMaxDataPayload, data.size() - at);
            bool last = at + n == data.size();
            // A chunk is never cut further to fit a smaller window: it waits until both
            // windows hold all of it. Peers grant credit in large steps, and keeping
            // frames at fixed boundaries keeps the bytes on the wire predictable.
            for (;;) {
                while (conn_.connection_send_window() < std::int64_t(n))
                    if (auto r = co_await pump(); !r) co_return r;
                if (conn_.stream_send_window(stream) >= std::int64_t(n)) break;
                if (auto r = co_await pump(); !r) co_return r;
            }
            out_.clear();
            http2::put_frame_header(out_, std::uint32_t(n), http2::frame_type::kData,
                                    end_stream && last ? http2::kFlagEndStream : 0, stream);
            out_.insert(out_.end(), data.begin() + at, data.begin() + at + n);
            if (auto r = co_await write(out_); !r) co_return r;
            if (auto r = conn_.charge(stream, n); !r) co_return r;
        }
        co_return co_await flush();
    }

    std::int64_t stream_send_window(std::uint32_t stream) { return conn_.stream_send_window(stream); }

    /// The oldest payload received on `stream`, pumping frames until one is there.
    Task<XpcResult<std::vector<std::uint8_t>>> read(std::uint32_t stream) {
        if (poisoned_) co_return std::unexpected(poisoned_error().error());
        conn_.ensure_queue(stream);
        for (;;) {
            if (auto p = conn_.take_payload(stream)) co_return std::move(*p);
            if (auto r = co_await pump(); !r) co_return std::unexpected(std::move(r.error()));
        }
    }

    /// Reads until one whole frame is buffered, then handles exactly that frame.
    Task<XpcResult<void>> pump() {
        if (poisoned_) co_return poisoned_error();
        for (;;) {
            reply_.clear();
            auto handled = conn_.handle_next_frame(reply_);
            if (!handled) co_return std::unexpected(std::move(handled.error()));
            if (*handled) {
                if (!reply_.empty()) co_return co_await write_and_flush(reply_);
                co_return XpcResult<void>{};
            }
            // Bytes go into the connection's buffer in the same step they are read, so
            // abandoning a waiting read loses nothing.
            auto n = co_await Ops::read_some(inner_, scratch_);
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0)
                co_return std::unexpected(PellixError::unexpected_response("HTTP/2 connection closed by peer"));
            conn_.append_received(std::span(scratch_.data(), *n));
        }
    }

    /// True once a write was abandoned or failed halfway: the stream may hold a
    /// partial frame and every later operation fails.
    bool poisoned() const { return poisoned_; }

    Stream& stream() { return inner_; }
    Http2Connection& connection() { return conn_; }

private:
    explicit Http2Client(Stream s) : inner_(std::move(s)) {}

    static XpcResult<void> poisoned_error() {
        return std::unexpected(PellixError::unexpected_response(std::string(kPoisonedText)));
    }

    // Writes mark the connection poisoned until they complete: a caller that times an
    // operation out destroys it mid-write, and the flag is then never cleared.
    Task<XpcResult<void>> write(std::span<const std::uint8_t> bytes) {
        if (poisoned_) co_return poisoned_error();
        poisoned_ = true;
        auto r = co_await Ops::write_all(inner_, bytes);
        if (r) poisoned_ = false;
        co_return r;
    }

    Task<XpcResult<void>> flush() {
        if (poisoned_) co_return poisoned_error();
        poisoned_ = true;
        auto r = co_await Ops::flush(inner_);
        if (r) poisoned_ = false;
        co_return r;
    }

    Task<XpcResult<void>> write_and_flush(std::span<const std::uint8_t> bytes) {
        if (auto r = co_await write(bytes); !r) co_return r;
        co_return co_await flush();
    }

    Stream inner_;
    Http2Connection conn_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> reply_;
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(http2::kMaxReadSize);
    bool poisoned_ = false;
};

}  // namespace pellix
