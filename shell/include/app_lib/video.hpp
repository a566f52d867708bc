#pragma once
// Video for the console: Annex-B streams turned into what an MP4 track carries (a
// codec string, an avcC/hvcC record and length-prefixed frames), the frame events of
// the console's frame channel, and the Android video task that feeds them.
#include "app_lib/app.hpp"
#include "app_lib/session.hpp"
#include "app_lib/video_codec.hpp"
#include "velmora_base/process.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

/// Decides which packets go to a channel whose reader is behind: when `capacity`
/// messages wait already, delta packets are dropped until the next key packet,
/// which is always sent (a decoder can start over from it and no sooner).
class FrameGate {
public:
    explicit FrameGate(std::size_t capacity) : capacity_(capacity) {}
    /// True when a packet with this key flag may go, `waiting` messages being queued.
    bool admit(bool key, std::size_t waiting);
    std::uint64_t dropped() const { return dropped_; }

private:
    std::size_t capacity_;
    bool skipping_ = false;
    std::uint64_t dropped_ = 0;
};

// ---- the Android video task

/// Bounds of the video task; the defaults are the real ones.
struct VideoLimits {
    /// A larger packet is taken for a broken stream: it ends with a clear reason
    /// instead of an allocation of up to 4 GiB.
    std::uint32_t max_packet = 64u << 20;
    /// Messages that may wait on the channel before delta packets are dropped.
    std::size_t channel_queue = 120;
};

/// Names a file where the video task notes the arrival of each media packet, for
/// timing the way from the phone's socket to the console's paint: one line
/// {"pts":...,"key":...,"bytes":...,"mono_ns":...} per packet, the time read from the
/// steady clock (CLOCK_MONOTONIC) once the whole packet is in. Unset, nothing is noted.
inline constexpr std::string_view VIDEO_TRACE_ENV = "VELMORA_VIDEO_TRACE";

/// The file VIDEO_TRACE_ENV names, opened for appending once per process; -1 when the
/// variable is unset or empty, or the file cannot be opened (said once on stderr).
int video_trace_fd();

/// Reads packets from `video` and sends their events until a read fails; returns
/// that failure's text ("early eof" when the stream ends). With `trace_fd` not -1,
/// each media packet's arrival is noted there as VIDEO_TRACE_ENV describes.
velmora_base::Task<std::string> forward_loop(boost::asio::ip::tcp::socket& video, Channel& channel, bool h265,
                                             VideoLimits limits = {}, int trace_fd = video_trace_fd());

/// What `connect_device` hands to the video task.
struct VideoTask {
    boost::asio::ip::tcp::socket video;
    std::shared_ptr<Channel> channel;
    StopSignal stop;
    bool h265 = false;
    std::string serial;
    std::uint16_t port = 27183;
    std::optional<velmora_base::Child> server;
    std::shared_ptr<AsyncSlot<ScrcpySession>> slot;
    VideoLimits limits;
    /// Removes the tunnel and kills the server on the phone (replaceable in tests).
    std::function<velmora_base::Task<void>(std::string serial, std::uint16_t port)> stop_server;
};

/// `forward_loop` raced against `stop`; a failure goes to the channel as
/// "disconnected", a stop sends nothing.
velmora_base::Task<void> stream_video(boost::asio::ip::tcp::socket& video, std::shared_ptr<Channel> channel,
                                      StopSignal stop, bool h265, VideoLimits limits = {});

/// The task body: `stream_video`, then the end steps (own session out of the slot
/// and its server stopped; the local server process killed and reaped).
velmora_base::Task<void> run_video_task(VideoTask task);

}  // namespace app_lib
