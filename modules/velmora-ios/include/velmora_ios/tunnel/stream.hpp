#pragma once
// The display-stream side of a tunnel actor: RTP datagrams from the video socket
// become access units on the frame channel, and the RTCP the device expects goes
// back (liveness, key-frame requests, frame acknowledgements, rate control).
//
// Pure state and steps: time comes in as an argument and datagrams leave through a
// function, so the whole path runs on scripted datagrams and a virtual clock. Not
// thread-safe: one actor owns it.

#include "velmora_ios/tunnel/frames.hpp"

#include "pellix/services/core_device/display_stream/avc.hpp"
#include "pellix/services/core_device/display_stream/hevc.hpp"
#include "pellix/services/core_device/display_stream/rtcp.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmora_ios::tunnel {

/// RTCP canonical name of every liveness packet and key-frame request.
inline constexpr std::string_view kCanonicalName = "velmora@tunnel";

/// The H.264 or HEVC depacketiser, chosen by the first known payload type.
struct VideoDepack {
    std::variant<pellix::AvcDepacketizer, pellix::HevcDepacketizer> d;
    bool hevc() const { return d.index() == 1; }
    pellix::SequencedDepacketizer& get() {
        return std::visit([](auto& x) -> pellix::SequencedDepacketizer& { return x; }, d);
    }
    void resync(std::uint16_t sequence) { get().resync(sequence); }
};

/// Sends one datagram from the video socket to a device port; the error's text.
using DatagramSend = std::function<std::expected<void, std::string>(std::uint16_t port, std::span<const std::uint8_t>)>;
/// Writes one diagnostic line (without its line feed).
using LogLine = std::function<void(const std::string&)>;

/// "[tunnel] ..." lines to standard error.
LogLine stderr_log();

struct StreamConfig {
    std::string udid;
    bool video = true;          // false: RTP is counted and kept alive, not depacketised
    std::uint32_t sender_ssrc = 0;
    std::chrono::steady_clock::time_point origin;  // the handle's `started`
    std::atomic<std::uint64_t>* last_frame_ms = nullptr;
    std::size_t pending_limit = 32u << 20;
    std::chrono::milliseconds stale_after{500};
    std::chrono::milliseconds silence_limit{10'000};
    // Shortest time between two key-frame requests for pictures that cannot be decoded.
    std::chrono::milliseconds keyframe_interval{1'000};
};

class StreamState {
public:
    StreamState(StreamConfig config, FrameSender frames, DatagramSend send, LogLine log = stderr_log(),
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    /// The video path for one datagram from `source_port`.
    void on_video_datagram(std::span<const std::uint8_t> datagram, std::uint16_t source_port,
                           std::chrono::steady_clock::time_point now);
    /// Finishes one access unit and queues it without waiting. Until a unit has
    /// carried the parameter sets, each one also asks the device for a key frame (at
    /// most once per `keyframe_interval`): a stream whose only parameter sets were
    /// lost would otherwise never decode while its packets keep coming.
    void emit_access_unit(std::vector<std::uint8_t> unit, std::uint32_t rtp_timestamp,
                          std::chrono::steady_clock::time_point now);
    /// The stale-picture check (every 100 ms).
    void flush_stale_pending(std::chrono::steady_clock::time_point now);
    /// Liveness and, after a silence, key-frame requests (every 5 s).
    void send_keepalive(std::chrono::steady_clock::time_point now);
    /// Frame acknowledgements and rate control (every 50 ms).
    void send_frame_feedback(std::chrono::steady_clock::time_point now);

    std::uint64_t packets() const { return packets_; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    std::vector<std::uint8_t>* pending() { return depack_ ? &depack_->get().output : nullptr; }
    std::vector<std::uint8_t> take_pending();
    void drop_picture(std::uint16_t resync_at);
    void cut_at_delimiters(std::uint32_t timestamp, std::chrono::steady_clock::time_point now);
    std::vector<pellix::ReportBlock> report_block() const;
    void send_keyframe_request(std::chrono::steady_clock::time_point now);

    StreamConfig config_;
    FrameSender frames_out_;
    DatagramSend send_;
    LogLine log_;

    std::optional<VideoDepack> depack_;
    // The unit under construction ("pending") is the depacketiser's own output
    // buffer: payload bytes are written once, by the depacketiser, and a finished
    // unit moves out whole.
    std::optional<std::uint32_t> pending_timestamp_;
    std::size_t last_unit_size_ = 0;
    std::optional<std::uint32_t> first_timestamp_;
    std::vector<std::uint32_t> acknowledgements_;
    std::uint16_t frames_since_feedback_ = 0;
    std::uint64_t packets_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t dropped_ = 0;
    std::chrono::steady_clock::time_point last_rtp_;
    bool peer_known_ = false;
    std::uint16_t peer_port_ = 0;
    std::optional<std::uint32_t> peer_ssrc_;
    std::optional<pellix::SenderReport> last_sender_report_;
    std::uint16_t last_sequence_ = 0;
    bool synced_ = false;
    bool dropping_ = false;
    bool resyncing_ = false;
    bool no_rtp_warned_ = false;
    std::uint8_t keyframe_request_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_keyframe_request_;
    // A unit has carried the whole set of parameter sets: from there on the decoder
    // has its configuration.
    bool configured_ = false;
    bool unconfigured_warned_ = false;
};

}  // namespace velmora_ios::tunnel
