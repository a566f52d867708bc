#include "app_lib/audio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>

#include <portaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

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

// ---- outputs

namespace {

class PortAudioOutput final : public AudioOutput {
public:
    PortAudioOutput(PaStream* stream, std::shared_ptr<PlaybackQueue> queue) : stream_(stream), queue_(std::move(queue)) {}
    ~PortAudioOutput() override {
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
        Pa_Terminate();
    }
    static int callback(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        static_cast<PlaybackQueue*>(user)->render(static_cast<std::int16_t*>(out), frames * AUDIO_CHANNELS);
        return paContinue;
    }

private:
    PaStream* stream_;
    std::shared_ptr<PlaybackQueue> queue_;  // the callback's pointer stays valid while the stream lives
};

class NullOutput final : public AudioOutput {};

}  // namespace

OutputOpener portaudio_output() {
    return [](std::shared_ptr<PlaybackQueue> queue) -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
        if (Pa_Initialize() != paNoError) return std::unexpected(std::string("[audio] failed to open output stream"));
        PaStream* stream = nullptr;
        PaError err = Pa_OpenDefaultStream(&stream, 0, AUDIO_CHANNELS, paInt16, AUDIO_RATE,
                                           paFramesPerBufferUnspecified, &PortAudioOutput::callback, queue.get());
        if (err != paNoError) {
            Pa_Terminate();
            return std::unexpected(std::string("[audio] failed to open output stream"));
        }
        if (Pa_StartStream(stream) != paNoError) {
            Pa_CloseStream(stream);
            Pa_Terminate();
            return std::unexpected(std::string("[audio] failed to create sink"));
        }
        return std::make_unique<PortAudioOutput>(stream, std::move(queue));
    };
}

OutputOpener null_output() {
    return [](std::shared_ptr<PlaybackQueue>) -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
        return std::make_unique<NullOutput>();
    };
}

// ---- the handle and its output thread

struct AudioHandle::Stop {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    ~Stop() = default;
    void fire() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        cv.notify_all();
    }
};

AudioHandle::~AudioHandle() {
    queue.reset();
    if (stop) stop->fire();
}

std::expected<std::shared_ptr<AudioHandle>, std::string> AudioHandle::create(OutputOpener opener) {
    auto queue = std::make_shared<PlaybackQueue>();
    auto stop = std::make_shared<Stop>();
    std::promise<bool> handed_over;
    auto opened = handed_over.get_future();
    // The thread owns the device from opening to closing; the session only holds the
    // queue and the means to end the thread.
    try {
        std::thread([opener = std::move(opener), queue, stop, handed_over = std::move(handed_over)]() mutable {
            auto output = opener(queue);
            if (!output) {
                std::fprintf(stderr, "%s\n", output.error().c_str());
                handed_over.set_value(false);
                return;
            }
            queue.reset();
            handed_over.set_value(true);
            std::unique_lock lock(stop->mutex);
            stop->cv.wait(lock, [&] { return stop->stopped; });
            lock.unlock();
            output->reset();
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(std::string("Failed to initialize audio output"));
    }
    if (!opened.get()) return std::unexpected(std::string("Failed to initialize audio output"));
    auto handle = std::make_shared<AudioHandle>();
    handle->queue = std::move(queue);
    handle->stop = std::move(stop);
    return handle;
}

// ---- the audio task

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
        std::uint32_t size = (std::uint32_t{header[8]} << 24) | (std::uint32_t{header[9]} << 16) |
                             (std::uint32_t{header[10]} << 8) | header[11];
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
            samples[i] = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
        if (samples.empty()) continue;
        // A backlog means the output fell behind; its delay would only grow, so the
        // waiting sound is dropped and playback goes on with what comes next.
        if (queue.len() > 8) queue.clear();
        queue.append(std::move(samples));
    }
}

Task<void> run_audio_task(asio::ip::tcp::socket audio, std::shared_ptr<AudioHandle> handle,
                          std::shared_ptr<velmora_base::Notify> stop) {
    auto ex = co_await asio::this_coro::executor;
    auto queue = handle->queue;
    auto [order, loop_error, failure, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, playback_loop(audio, *queue), asio::deferred),
            asio::co_spawn(ex, stop->notified(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    if (order[0] == 0) {
        if (loop_error) failure = "audio task failed";
        std::fprintf(stderr, "[audio] stream ended: %s\n", failure.c_str());
    }
    boost::system::error_code ignored;
    audio.close(ignored);
    queue.reset();
    handle.reset();
}

}  // namespace app_lib
