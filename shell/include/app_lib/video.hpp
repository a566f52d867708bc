#pragma once
// Video for the console: Annex-B streams turned into what an MP4 track carries (a
// codec string, an avcC/hvcC record and length-prefixed frames), the frame events of
// the console's frame channel, and the Android video task that feeds them.
#include "app_lib/app.hpp"
#include "app_lib/session.hpp"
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

using Bytes = std::span<const std::uint8_t>;

// ---- parameter sets (pure)

/// Views into one buffer, one per NAL unit, without start codes, in stream order.
using NalList = std::vector<Bytes>;

/// The NAL units of an Annex-B buffer. Empty units and bytes before the first start
/// code are left out.
NalList split_nals(Bytes buffer);
/// The same into a caller's list (cleared first), so a loop can reuse it.
void split_nals(Bytes buffer, NalList& out);

/// Every unit of `split_nals`, each preceded by its length (u32 big-endian).
std::vector<std::uint8_t> nals_to_avcc(Bytes buffer);
/// The same into a caller's buffer (cleared first).
void nals_to_avcc(Bytes buffer, std::vector<std::uint8_t>& out);

/// A decoder configuration: the codec string and the record (empty when the
/// parameter sets did not allow one).
struct CodecConfig {
    std::string codec;
    std::vector<std::uint8_t> record;
};

/// "avc1.PPCCLL" from the last SPS (default "avc1.42001e") and the avcC record from
/// the first SPS and every SPS and PPS.
CodecConfig parse_h264_config(const NalList& nals);

/// "hev1.P.C.TL.CC..." from the last usable SPS (default "hev1.1.6.L93.B0") and the
/// hvcC record from the first SPS and every VPS, SPS and PPS.
CodecConfig parse_h265_config(const NalList& nals);

/// An H.265 unit's payload after its two-byte header without emulation-prevention bytes.
std::vector<std::uint8_t> hevc_rbsp(Bytes unit);

// ---- frame events (the console's `onFrame` messages)

/// "config": `width`/`height` are left out when absent.
void write_config_event(std::string& out, std::string_view codec, Bytes record,
                        std::optional<std::uint32_t> width = std::nullopt,
                        std::optional<std::uint32_t> height = std::nullopt);
/// "packet" with `data` already in length-prefixed form.
void write_packet_event(std::string& out, bool key, Bytes data, std::uint64_t timestamp);
void write_disconnected_event(std::string& out, std::string_view reason);
void write_lectrix_event(std::string& out, std::string_view host);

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

/// Reads packets from `video` and sends their events until a read fails; returns
/// that failure's text ("early eof" when the stream ends).
velmora_base::Task<std::string> forward_loop(boost::asio::ip::tcp::socket& video, Channel& channel, bool h265,
                                             VideoLimits limits = {});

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
