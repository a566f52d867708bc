#pragma once
// The Android session's sound: the phone's raw PCM (s16le, 2 channels, 48 kHz) read
// from the audio socket and played on this machine's default output, on an output
// thread of its own. The console is not involved.
#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app_lib {

inline constexpr int AUDIO_RATE = 48000;
inline constexpr int AUDIO_CHANNELS = 2;

/// Buffers of interleaved samples played one after another. Internally locked: the
/// audio task appends, the device callback plays, `set_muted` sets the volume.
class PlaybackQueue {
public:
    void append(std::vector<std::int16_t> samples);
    /// Buffers not yet played to their end, the playing one included.
    std::size_t len() const;
    /// Drops every waiting buffer at once.
    void clear();
    void set_volume(float v) { volume_.store(v); }
    float volume() const { return volume_.load(); }
    /// Fills `out` with the next `count` samples (silence past the queue's end).
    void render(std::int16_t* out, std::size_t count);

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<std::int16_t>> buffers_;
    std::size_t offset_ = 0;  // into the front buffer
    std::atomic<float> volume_{1.0f};
};

/// An open output device that pulls from a queue until it is destroyed.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
};

/// Opens the output for a queue, on the output thread. The error is the "[audio]"
/// line that says which step failed.
using OutputOpener =
    std::function<std::expected<std::unique_ptr<AudioOutput>, std::string>(std::shared_ptr<PlaybackQueue>)>;

/// The default output device through PortAudio.
OutputOpener portaudio_output();
/// A device that plays nothing and takes nothing from the queue (tests, and a
/// machine without sound).
OutputOpener null_output();

/// The audio output of one session. The output thread ends when the last reference
/// is dropped; the queue goes first, then the stop signal.
struct AudioHandle {
    struct Stop;
    std::shared_ptr<PlaybackQueue> queue;
    std::shared_ptr<Stop> stop;
    ~AudioHandle();

    /// Starts the output thread and waits until it has opened the device. Error:
    /// "Failed to initialize audio output".
    static std::expected<std::shared_ptr<AudioHandle>, std::string> create(OutputOpener opener = portaudio_output());
};

/// Bound on one audio packet; a larger one ends the stream.
inline constexpr std::uint32_t MAX_AUDIO_PACKET = 1u << 20;

/// Reads packets and queues their samples until a read fails; returns that
/// failure's text. More than 8 waiting buffers are dropped before a new one goes in.
velmora_base::Task<std::string> playback_loop(boost::asio::ip::tcp::socket& audio, PlaybackQueue& queue,
                                              std::uint32_t max_packet = MAX_AUDIO_PACKET);

/// The audio task: `playback_loop` raced against the session's stop signal; a
/// failure is logged as "[audio] stream ended: {}". Releases its handle at the end.
velmora_base::Task<void> run_audio_task(boost::asio::ip::tcp::socket audio, std::shared_ptr<AudioHandle> handle,
                                        std::shared_ptr<velmora_base::Notify> stop);

}  // namespace app_lib
