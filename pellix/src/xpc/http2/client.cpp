#include "pellix/xpc/http2.hpp"

#include <algorithm>

namespace pellix {

namespace {

XpcResult<void> poisoned_error() {
    return std::unexpected(PellixError::unexpected_response(std::string(kPoisonedText)));
}

}  // namespace

Task<XpcResult<Http2Client>> Http2Client::create(BoxedReadWrite stream) {
    Http2Client c(std::move(stream));
    auto preface = std::span(reinterpret_cast<const std::uint8_t*>(http2::kPreface.data()), http2::kPreface.size());
    if (auto r = co_await c.write_and_flush(preface); !r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(c);
}

Task<XpcResult<void>> Http2Client::set_settings(std::vector<http2::Setting> settings, std::uint32_t stream) {
    // Frames are built into named locals: g++ 12 destroys some temporaries of a
    // co_await expression twice.
    http2::SettingsFrame frame;
    frame.settings = std::move(settings);
    frame.stream_id = stream;
    auto bytes = frame.serialize();
    co_return co_await write_and_flush(bytes);
}

Task<XpcResult<void>> Http2Client::window_update(std::uint32_t increment, std::uint32_t stream) {
    auto bytes = http2::WindowUpdateFrame{increment, stream}.serialize();
    co_return co_await write_and_flush(bytes);
}

Task<XpcResult<void>> Http2Client::open_stream(std::uint32_t stream) {
    if (poisoned_) co_return poisoned_error();
    conn_.ensure_queue(stream);
    auto bytes = http2::HeadersFrame{stream}.serialize();
    co_return co_await write_and_flush(bytes);
}

Task<XpcResult<void>> Http2Client::send(std::uint32_t stream, std::vector<std::uint8_t> data) {
    co_return co_await send_inner(stream, data, false);
}

Task<XpcResult<void>> Http2Client::send_end_stream(std::uint32_t stream) {
    if (poisoned_) co_return poisoned_error();
    conn_.mark_finished(stream);
    std::span<const std::uint8_t> none;
    co_return co_await send_inner(stream, none, true);
}

Task<XpcResult<void>> Http2Client::send_inner(std::uint32_t stream, std::span<const std::uint8_t> data,
                                              bool end_stream) {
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

Task<XpcResult<std::vector<std::uint8_t>>> Http2Client::read(std::uint32_t stream) {
    if (poisoned_) co_return std::unexpected(poisoned_error().error());
    conn_.ensure_queue(stream);
    for (;;) {
        if (auto p = conn_.take_payload(stream)) co_return std::move(*p);
        if (auto r = co_await pump(); !r) co_return std::unexpected(std::move(r.error()));
    }
}

Task<XpcResult<void>> Http2Client::pump() {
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
        auto n = co_await inner_->read_some(scratch_);
        if (!n) co_return std::unexpected(PellixError(std::move(n.error())));
        if (*n == 0) co_return std::unexpected(PellixError::unexpected_response("HTTP/2 connection closed by peer"));
        conn_.append_received(std::span(scratch_.data(), *n));
    }
}

// Writes mark the connection poisoned until they complete: a caller that times an
// operation out destroys it mid-write, and the flag is then never cleared.
Task<XpcResult<void>> Http2Client::write(std::span<const std::uint8_t> bytes) {
    if (poisoned_) co_return poisoned_error();
    poisoned_ = true;
    auto r = co_await write_all(*inner_, bytes);
    if (!r) co_return std::unexpected(PellixError(std::move(r.error())));
    poisoned_ = false;
    co_return XpcResult<void>{};
}

Task<XpcResult<void>> Http2Client::flush() {
    if (poisoned_) co_return poisoned_error();
    poisoned_ = true;
    auto r = co_await inner_->flush();
    if (!r) co_return std::unexpected(PellixError(std::move(r.error())));
    poisoned_ = false;
    co_return XpcResult<void>{};
}

Task<XpcResult<void>> Http2Client::write_and_flush(std::span<const std::uint8_t> bytes) {
    if (auto r = co_await write(bytes); !r) co_return r;
    co_return co_await flush();
}

}  // namespace pellix
