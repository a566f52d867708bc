// The audio socket's reader and the queue it fills: the scrcpy stream's packets
// read from the socket and their samples queued for the output thread. Kept apart
// from the output device, so the reader is tested and fuzzed without PortAudio.
#include "app_lib/audio.hpp"

#include "velmora_base/byte_order.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace app_lib {
namespace asio = boost::asio;
using velmora_base::Task;

// ---- the queue

void PlaybackQueue::append(std::vector<std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(samples));
}

std::size_t PlaybackQueue::len() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
}

void PlaybackQueue::clear() {
    std::lock_guard lock(mutex_);
    buffers_.clear();
    offset_ = 0;
}

void PlaybackQueue::render(std::int16_t* out, std::size_t count) {
    const float v = volume_.load();
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < count && !buffers_.empty()) {
        auto& front = buffers_.front();
        std::size_t take = std::min(count - done, front.size() - offset_);
        if (v == 1.0f) {
            std::memcpy(out + done, front.data() + offset_, take * sizeof(std::int16_t));
        } else {
            for (std::size_t i = 0; i < take; ++i)
                out[done + i] = static_cast<std::int16_t>(static_cast<float>(front[offset_ + i]) * v);
        }
        done += take;
        offset_ += take;
        if (offset_ == front.size()) {
            buffers_.pop_front();
            offset_ = 0;
        }
    }
    if (done < count) std::memset(out + done, 0, (count - done) * sizeof(std::int16_t));
}

// ---- the reader

Task<std::string> playback_loop(asio::ip::tcp::socket& audio, PlaybackQueue& queue, std::uint32_t max_packet) {
    std::uint64_t count = 0;
    std::uint8_t header[12];
    std::vector<std::uint8_t> payload;
    auto failure = [](const boost::system::error_code& ec) {
        return ec == asio::error::eof ? std::string("early eof") : ec.message();
    };
    for (;;) {
        auto [ec, n] = co_await asio::async_read(audio, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return failure(ec);
        bool config = (header[0] & 0x80) != 0;
        std::uint32_t size = velmora_base::load_be32(header + 8);
        if (size == 0) continue;
        if (size > max_packet)
            co_return "audio packet of " + std::to_string(size) + " bytes is over the limit of " +
                std::to_string(max_packet) + " bytes";
        payload.resize(size);
        auto [pec, pn] = co_await asio::async_read(audio, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        (void)pn;
        if (pec) co_return failure(pec);
        if (config) {
            std::fprintf(stderr, "[audio] config packet: %u bytes\n", size);
            continue;
        }
        ++count;
        if (count < 4 || count % 500 == 0)
            std::fprintf(stderr, "[audio] packet #%llu: %u bytes, sink queue: %zu\n",
                         static_cast<unsigned long long>(count), size, queue.len());
        std::vector<std::int16_t> samples(size / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(velmora_base::load_le16(payload.data() + 2 * i));
        if (samples.empty()) continue;
        // A backlog means the output fell behind; its delay would only grow, so the
        // waiting sound is dropped and playback goes on with what comes next.
        if (queue.len() > 8) queue.clear();
        queue.append(std::move(samples));
    }
}

}  // namespace app_lib
