#include "pellix/xpc/http2.hpp"

#include "xpc/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pellix {

using namespace http2;

void Http2Connection::append_received(std::span<const std::uint8_t> bytes) {
    // Consumed bytes are dropped in bulk rather than per frame.
    if (head_ > 0 && (head_ == buffer_.size() || head_ >= 65536)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void Http2Connection::ensure_queue(std::uint32_t stream) { cache_.try_emplace(stream); }

std::optional<std::vector<std::uint8_t>> Http2Connection::take_payload(std::uint32_t stream) {
    auto& q = cache_[stream];
    if (q.payloads.empty()) return std::nullopt;
    auto p = std::move(q.payloads.front());
    q.payloads.pop_front();
    q.bytes -= p.size();
    return p;
}

std::int64_t Http2Connection::stream_send_window(std::uint32_t stream) {
    return stream_send_windows_.try_emplace(stream, initial_stream_send_window_).first->second;
}

XpcResult<void> Http2Connection::charge(std::uint32_t stream, std::size_t n) {
    auto it = stream_send_windows_.find(stream);
    // The window was created when the sender checked it; a missing one is a bug of
    // ours, reported instead of taking the process down.
    if (it == stream_send_windows_.end())
        return std::unexpected(PellixError::unexpected_response("seeded by stream_send_window above"));
    it->second -= std::int64_t(n);
    connection_send_window_ -= std::int64_t(n);
    return {};
}

void Http2Connection::handle_settings(const SettingsFrame& f, std::vector<std::uint8_t>& out) {
    // Exactly 0x01 is the peer's acknowledgement of ours; anything else (0x81 too) is
    // a new announcement that gets an acknowledgement.
    if (f.flags == kFlagAck) return;
    for (const auto& s : f.settings) {
        if (s.kind != Setting::Kind::InitialWindowSize) continue;  // concurrency limit: we open two streams
        std::int64_t delta = std::int64_t(s.value) - initial_stream_send_window_;
        initial_stream_send_window_ = s.value;
        for (auto& [id, window] : stream_send_windows_) window += delta;
    }
    auto ack = SettingsFrame{{}, f.stream_id, kFlagAck}.serialize();
    out.insert(out.end(), ack.begin(), ack.end());
}

XpcResult<bool> Http2Connection::handle_next_frame(std::vector<std::uint8_t>& out) {
    if (overflow_) return std::unexpected(*overflow_);
    auto parsed = Frame::parse(std::span(buffer_).subspan(head_));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return false;
    head_ += (*parsed)->consumed;
    auto& frame = (*parsed)->frame.value;

    if (auto* s = std::get_if<SettingsFrame>(&frame)) {
        handle_settings(*s, out);
    } else if (auto* w = std::get_if<WindowUpdateFrame>(&frame)) {
        if (w->stream_id == 0)
            connection_send_window_ += w->increment;
        else
            stream_send_windows_.try_emplace(w->stream_id, initial_stream_send_window_).first->second += w->increment;
    } else if (std::holds_alternative<HeadersFrame>(frame)) {
        // Header blocks carry nothing RemoteXPC needs.
    } else if (auto* r = std::get_if<Frame::RstStream>(&frame)) {
        if (finished_streams_.erase(r->stream_id) == 0)
            return std::unexpected(PellixError(XpcError::http_stream_reset()));
        xpc_log::debug(xpc_log::kHttp2,
                       [&] { return fmt::format("Device reset finished file transfer stream {}", r->stream_id); });
    } else if (auto* d = std::get_if<DataFrame>(&frame)) {
        xpc_log::debug(xpc_log::kHttp2, [&] {
            return fmt::format("Got data frame for {} with {} bytes", d->stream_id, d->payload.size());
        });
        auto it = cache_.find(d->stream_id);
        if (it == cache_.end()) {
            xpc_log::warn(xpc_log::kHttp2, fmt::format("Received message for stream ID {} not in cache", d->stream_id));
            it = cache_.try_emplace(d->stream_id).first;
        }
        std::uint32_t size = std::uint32_t(d->payload.size());
        std::uint32_t stream = d->stream_id;
        if (size > kMaxQueuedPerStream - std::min<std::size_t>(kMaxQueuedPerStream, it->second.bytes)) {
            overflow_ = PellixError::unexpected_response(fmt::format(
                "HTTP/2 stream {} holds more than {} MiB that nobody read", stream, kMaxQueuedPerStream >> 20));
            xpc_log::warn(xpc_log::kHttp2, overflow_->message());
            return std::unexpected(*overflow_);
        }
        // The END_STREAM flag is not acted upon: RemoteXPC streams stay open for the
        // life of the connection.
        it->second.bytes += size;
        it->second.payloads.push_back(std::move(d->payload));
        if (size > 0) {
            // Credit goes back at once, so the peer never stalls on our receive side.
            auto conn = WindowUpdateFrame{size, 0}.serialize();
            auto strm = WindowUpdateFrame{size, stream}.serialize();
            out.insert(out.end(), conn.begin(), conn.end());
            out.insert(out.end(), strm.begin(), strm.end());
        }
    }
    return true;
}

}  // namespace pellix
