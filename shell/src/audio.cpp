/*
 * Plays a session's sound through an output device that a detached thread owns from opening to
 * closing. A coroutine reads the audio socket into a shared PlaybackQueue, and PortAudio's
 * callback drains that queue on its own schedule. The two sides meet only in the queue, while a
 * separate stop signal, fired when the handle dies, ends the thread and closes the device.
 */
#include "app_lib/audio.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <portaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

namespace app_lib {
namespace asio = boost::asio;
using velmora_base::Task;

// ---- outputs

namespace {

class PortAudioOutput final : public AudioOutput {
public:
    PortAudioOutput(PaStream* stream, std::shared_ptr<PlaybackQueue> queue) : stream_(stream), queue_(std::move(queue)) {}
    // Stopping comes first: once it returns the callback no longer runs, so queue_ can be released
    // after this body. Pa_Terminate balances the opener's Pa_Initialize.
    ~PortAudioOutput() override {
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
        Pa_Terminate();
    }
    static int callback(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        // render counts samples, not frames: with two channels, 256 frames ask for 512. It pads a
        // short queue with silence, so an empty queue doesn't end the stream.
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
        // PortAudio gets a bare pointer to the queue. Moving the shared_ptr into the output below
        // leaves that address unchanged.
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

// Nothing drains the queue here; playback_loop bounds it by clearing once it holds more than 8
// buffers, so a tenth packet leaves just one.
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
            // Set under the mutex, so the thread cannot check the flag, miss the notification and
            // then sleep forever.
            stopped = true;
        }
        cv.notify_all();
    }
};

// Does not wait for the thread, so the device may close slightly later. stop is null in a handle
// that create did not fill.
AudioHandle::~AudioHandle() {
    queue.reset();
    if (stop) stop->fire();
}

// Blocks until the opener has succeeded or failed. The detailed error goes to stderr; the caller
// gets a general one.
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

Task<void> run_audio_task(asio::ip::tcp::socket audio, std::shared_ptr<AudioHandle> handle,
                          std::shared_ptr<velmora_base::Notify> stop) {
    auto ex = co_await asio::this_coro::executor;
    auto queue = handle->queue;
    // The first to finish cancels the other, and the group resumes only when both have ended, so
    // the references to audio and the queue stay valid.
    auto [order, loop_error, failure, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, playback_loop(audio, *queue), asio::deferred),
            asio::co_spawn(ex, stop->notified(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    // Index 0 is the playback loop; a requested stop finishes first as index 1 and logs nothing.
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
