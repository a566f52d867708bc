// The video path from datagram to access unit, and the RTCP the device expects back.

#include "velmora_ios/tunnel/stream.hpp"

#include "tunnel/tunnel_internal.hpp"

#include "pellix/services/core_device/display_stream/negotiation.hpp"
#include "pellix/services/core_device/display_stream/rtcp.hpp"
#include "pellix/services/core_device/display_stream/rtp.hpp"

#include "velmora_base/byte_order.hpp"
#include "velmora_base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace velmora_ios::tunnel {

namespace cd = pellix::services::core_device;

// ---- Annex-B and PNG helpers

std::optional<std::pair<std::size_t, std::size_t>> next_annexb_nal(std::span<const std::uint8_t> b, std::size_t from) {
    const std::size_t n = b.size();
    // The `from >= n` test comes first so that the unsigned `n - from` cannot wrap. Three bytes or
    // fewer give nothing, even when they are a bare start code.
    if (from >= n || n - from <= 3) return std::nullopt;
    for (std::size_t p = from; p + 3 <= n; ++p) {
        if (b[p] != 0 || b[p + 1] != 0) continue;
        // The NAL position may equal `b.size()` when a start code is the last thing in the buffer,
        // so callers check it before reading a header byte.
        if (b[p + 2] == 1) return std::make_pair(p, p + 3);
        // Taking the extra zero here makes it part of the start code and not of the NAL unit
        // before it: 00 00 00 01 65 gives (0, 4), 00 00 01 65 gives (0, 3).
        if (b[p + 2] == 0 && p + 4 <= n && b[p + 3] == 1) return std::make_pair(p, p + 4);
    }
    return std::nullopt;
}

bool annexb_contains_key(std::span<const std::uint8_t> b, bool hevc) {
    if (b.size() < 4) return false;
    for (std::size_t p = 0; p + 3 < b.size(); ++p) {
        // Looking for the three-byte form alone is enough, since a four-byte start code ends in
        // the same three bytes and matches one position later.
        if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) continue;
        const std::uint8_t h = b[p + 3];
        // The HEVC type sits in bits 1 to 6 of the header, so this mask accepts types 16 to 23:
        // 0x26 is type 19 and matches. For H.264, 0x65 & 0x1F is 5, an IDR slice.
        if (hevc ? (h & 0x70) == 0x20 : (h & 0x1F) == 5) return true;
    }
    return false;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_png_size(std::span<const std::uint8_t> b) {
    // Eight bytes of signature, four of chunk length and four of chunk type put the width at 16
    // and the height at 20, so 24 bytes are the least that hold both. The signature itself is not
    // compared.
    if (b.size() < 24) return std::nullopt;
    if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return std::nullopt;
    const std::uint32_t w = velmora_base::load_be32(b.data() + 16), h = velmora_base::load_be32(b.data() + 20);
    if (w == 0 || h == 0) return std::nullopt;
    return std::make_pair(w, h);
}

namespace {

// The 14 bytes some devices append to the last NAL unit of a picture; decoders read
// them as part of the slice.
constexpr std::array<std::uint8_t, 14> kTrailer = {0x04, 0xF0, 0x0A, 0xC0, 0x00, 0x00, 0x03,
                                                   0x00, 0x00, 0x04, 0xEC, 0x0A, 0xB0, 0x03};

bool ends_with_trailer(std::span<const std::uint8_t> nal) {
    // At least two bytes must remain in front of the trailer, so a NAL unit made of nothing but
    // these 14 bytes is left alone.
    return nal.size() >= 16 && std::equal(kTrailer.begin(), kTrailer.end(), nal.end() - 14);
}

// Calls `f(start_code_pos, nal_pos, end)` for each NAL unit in order.
template <class F>
void for_each_nal(std::span<const std::uint8_t> b, F f) {
    auto at = next_annexb_nal(b, 0);
    while (at) {
        // Searching from the NAL position, past the start code just found, is what moves the loop
        // forward. Two adjacent start codes give an empty unit with `nal_pos == end`.
        auto next = next_annexb_nal(b, at->second);
        const std::size_t end = next ? next->first : b.size();
        f(at->first, at->second, end);
        at = next;
    }
}

// Works in two passes: the first only looks, so that a unit without trailers costs no copy, and
// the second rebuilds the unit with each start code kept and each trailer cut.
std::vector<std::uint8_t> strip_trailers(std::vector<std::uint8_t> unit) {
    bool any = false;
    for_each_nal(unit, [&](std::size_t, std::size_t nal, std::size_t end) {
        any = any || ends_with_trailer(std::span(unit).subspan(nal, end - nal));
    });
    if (!any) return unit;  // the common case: passed on as it came
    std::vector<std::uint8_t> out;
    out.reserve(unit.size());
    for_each_nal(unit, [&](std::size_t sc, std::size_t nal, std::size_t end) {
        std::size_t keep = end;
        if (ends_with_trailer(std::span(unit).subspan(nal, end - nal)) && end - sc >= 14) keep = end - 14;
        out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(sc),
                   unit.begin() + static_cast<std::ptrdiff_t>(keep));
    });
    return out;
}

// Position of the first access-unit delimiter whose start code is not at 0.
std::optional<std::size_t> delimiter_after_start(std::span<const std::uint8_t> b, bool hevc) {
    auto at = next_annexb_nal(b, 0);
    while (at) {
        // A delimiter at 0 opens the unit being collected and must not end it. The size test
        // covers a start code whose header byte has not arrived yet; the next scan sees it again.
        if (at->first != 0 && at->second < b.size()) {
            const std::uint8_t h = b[at->second];
            // Both tests pick the delimiter type: 0x46 is HEVC type 35 once shifted right by one,
            // and 0x09 is H.264 type 9.
            if (hevc ? (h & 0x7E) == 0x46 : (h & 0x1F) == 9) return at->first;
        }
        at = next_annexb_nal(b, at->second);
    }
    return std::nullopt;
}

// The whole set of parameter sets a decoder needs: SPS and PPS, and for HEVC the VPS.
bool carries_parameter_sets(std::span<const std::uint8_t> unit, bool hevc) {
    // H.264 has no VPS, so that flag starts out satisfied. All the sets must come in this one
    // unit; sets spread over several units do not add up.
    bool vps = !hevc, sps = false, pps = false;
    for_each_nal(unit, [&](std::size_t, std::size_t nal, std::size_t end) {
        if (nal >= end) return;
        const std::uint8_t h = unit[nal];
        const int type = hevc ? (h >> 1) & 0x3F : h & 0x1F;
        vps = vps || (hevc && type == 32);
        sps = sps || type == (hevc ? 33 : 7);
        pps = pps || type == (hevc ? 34 : 8);
    });
    return vps && sps && pps;
}

const char* codec_name(std::uint8_t pt) {
    if (pt == cd::kH264PayloadType) return "H.264";
    if (pt == cd::kHevcPayloadType) return "HEVC";
    return "unknown";
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A time before the reference point counts as 0; the plain cast would turn it into an enormous
    // unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

LogLine stderr_log() {
    return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

// ---- the stream state

StreamState::StreamState(StreamConfig config, FrameSender frames, DatagramSend send, LogLine log,
                         std::chrono::steady_clock::time_point now)
    : config_(std::move(config)),
      frames_out_(std::move(frames)),
      send_(std::move(send)),
      log_(std::move(log)),
      last_rtp_(now) {}

std::vector<std::uint8_t> StreamState::take_pending() {
    auto* p = pending();
    if (!p) return {};
    std::vector<std::uint8_t> unit = std::move(*p);
    // A moved-from vector has no guaranteed contents, so it is cleared before the next picture is
    // collected in it.
    p->clear();
    // One allocation for the next picture instead of one growth step after another.
    last_unit_size_ = std::max(last_unit_size_, unit.size());
    p->reserve(last_unit_size_);
    return unit;
}

// Discards what is collected and picks the way back. Once a marker has been seen, packets are
// skipped up to the next marker. Before that no marker can be counted on, so the depacketizer
// restarts at `resync_at` and `cut_at_delimiters` throws away the first piece it cuts. `depack_`
// must already exist.
void StreamState::drop_picture(std::uint16_t resync_at) {
    if (auto* p = pending()) p->clear();
    pending_timestamp_.reset();
    if (synced_) {
        dropping_ = true;
    } else {
        resyncing_ = true;
        depack_->resync(resync_at);
    }
}

void StreamState::on_video_datagram(std::span<const std::uint8_t> datagram, std::uint16_t source_port,
                                    std::chrono::steady_clock::time_point now) {
    if (pellix::is_rtcp(datagram)) {
        // The last sender report is kept for `report_block`, which returns its middle NTP bits to
        // the device. RTCP does not count as a sign of video: `last_rtp_` stays as it was.
        if (auto sr = pellix::SenderReport::parse_first(datagram)) last_sender_report_ = *sr;
        return;
    }
    auto packet = pellix::RtpPacket::parse(datagram);
    if (!packet) return;
    ++packets_;
    last_rtp_ = now;
    // Read before it is overwritten, as the gap test further down compares the two. These fields
    // are updated even with video off, because the keepalive reports rely on them.
    const std::uint16_t previous = last_sequence_;
    const std::uint16_t seq = packet->sequence_number;
    last_sequence_ = seq;
    no_rtp_warned_ = false;

    // The first RTP packet settles the port and SSRC that the outgoing RTCP is addressed to;
    // nothing can be sent to the device before it.
    if (!peer_known_) {
        peer_known_ = true;
        peer_port_ = source_port;
        peer_ssrc_ = packet->ssrc;
        char line[128];
        std::snprintf(line, sizeof line, "[tunnel] first RTP: pt=%u (%s) ssrc=%08x from :%u",
                      unsigned{packet->payload_type}, codec_name(packet->payload_type), packet->ssrc,
                      unsigned{source_port});
        log_(line);
    }
    if (!config_.video) return;

    if (!depack_) {
        if (packet->payload_type == cd::kH264PayloadType) {
            depack_.emplace(VideoDepack{pellix::AvcDepacketizer()});
        } else if (packet->payload_type == cd::kHevcPayloadType) {
            depack_.emplace(VideoDepack{std::variant<pellix::AvcDepacketizer, pellix::HevcDepacketizer>(
                std::in_place_index<1>)});
        } else {
            // Repeated only on packets 1, 201, 401 and so on, so an unsupported stream does not
            // flood the log.
            if (frames_ == 0 && packets_ % 200 == 1)
                log_("[tunnel] payload type " + std::to_string(packet->payload_type) + ": tunnel video disabled");
            return;
        }
    }

    // The cast wraps at 16 bits, so 65535 followed by 0 is in order. A repeated or late packet
    // counts as a gap just as a lost one does: 102 followed by 101 drops the picture.
    if (previous != 0 && seq != static_cast<std::uint16_t>(previous + 1)) {
        if (!dropping_ && !resyncing_)
            log_("[tunnel] RTP gap " + std::to_string(previous) + " -> " + std::to_string(seq) + ": dropping picture");
        drop_picture(seq);
    }
    if (dropping_) {
        // The marker packet still belongs to the damaged picture and is dropped with it;
        // collecting resumes at the sequence number after it.
        if (packet->marker) {
            dropping_ = false;
            depack_->resync(static_cast<std::uint16_t>(seq + 1));
        }
        return;
    }

    std::vector<std::uint8_t>& out = *pending();
    const std::size_t before = out.size();
    depack_->get().push(seq, packet->timestamp, packet->payload);
    if (out.size() == before) return;
    // The unit takes the timestamp of the packet that put the first bytes into the empty buffer.
    if (before == 0) pending_timestamp_ = packet->timestamp;

    if (out.size() > config_.pending_limit) {
        // A stream without marker bits or delimiters would otherwise grow this buffer
        // without end.
        log_("[tunnel] access unit over " + std::to_string(config_.pending_limit) + " bytes: dropping picture");
        // With the marker the oversized picture ends here, so emptying the buffer is enough.
        // Calling `drop_picture` in this case would make a synced stream skip the whole next
        // picture as well.
        if (packet->marker) {
            out.clear();
            pending_timestamp_.reset();
        } else {
            drop_picture(static_cast<std::uint16_t>(seq + 1));
        }
        return;
    }

    if (packet->marker) {
        // From the first marker on, `drop_picture` waits for markers and `flush_stale_pending`
        // does nothing.
        synced_ = true;
        const std::uint32_t ts = pending_timestamp_.value_or(packet->timestamp);
        pending_timestamp_.reset();
        emit_access_unit(take_pending(), ts, now);
        return;
    }
    cut_at_delimiters(packet->timestamp, now);
}

void StreamState::cut_at_delimiters(std::uint32_t timestamp, std::chrono::steady_clock::time_point now) {
    // One packet may bring several delimiters, hence the loop. After each cut the remainder begins
    // with its delimiter at 0, which the search ignores, so every round moves on.
    for (;;) {
        std::vector<std::uint8_t>& out = *pending();
        auto cut = delimiter_after_start(out, depack_->hevc());
        if (!cut) return;
        // The unit keeps the buffer; the rest (usually just the delimiter and what
        // follows it in this packet) is copied into a fresh one.
        std::vector<std::uint8_t> unit = std::move(out);
        // The tail has to be copied out before the next line cuts it off `unit`.
        out.assign(unit.begin() + static_cast<std::ptrdiff_t>(*cut), unit.end());
        unit.resize(*cut);
        const std::uint32_t ts = pending_timestamp_.value_or(timestamp);
        // The finished unit leaves with the timestamp of its own first bytes; the remainder came
        // with the current packet and takes that one.
        pending_timestamp_ = timestamp;
        // The first piece after a loss is the rest of a broken unit, so it is discarded and normal
        // output starts at the delimiter.
        if (resyncing_) {
            resyncing_ = false;
            continue;
        }
        emit_access_unit(std::move(unit), ts, now);
    }
}

void StreamState::flush_stale_pending(std::chrono::steady_clock::time_point now) {
    auto* p = pending();
    // Without markers a unit is finished only by the delimiter of the next one, so the last
    // picture before a pause would wait here indefinitely. This sends it once no RTP has come for
    // `stale_after`.
    if (synced_ || !p || p->empty()) return;
    if (now - last_rtp_ < config_.stale_after) return;
    const std::uint32_t ts = pending_timestamp_.value_or(0);
    pending_timestamp_.reset();
    emit_access_unit(take_pending(), ts, now);
}

void StreamState::emit_access_unit(std::vector<std::uint8_t> unit, std::uint32_t ts,
                                   std::chrono::steady_clock::time_point now) {
    unit = strip_trailers(std::move(unit));
    if (unit.empty()) return;
    const bool hevc = depack_ && depack_->hevc();
    const bool key = annexb_contains_key(unit, hevc);
    if (frames_ == 0)
        log_("[tunnel] first frame emitted: " + std::to_string(unit.size()) + " bytes, key=" + (key ? "true" : "false"));
    // Stays set once a unit has carried the full sets. Until then the pictures are still passed
    // on, while keyframe requests go out at least `keyframe_interval` apart, the first one at
    // once.
    if (!configured_) configured_ = carries_parameter_sets(unit, hevc);
    if (!configured_ && peer_known_ &&
        (!last_keyframe_request_ || now - *last_keyframe_request_ >= config_.keyframe_interval)) {
        if (!std::exchange(unconfigured_warned_, true))
            log_("[tunnel] picture without parameter sets \u2014 requesting keyframe");
        send_keyframe_request(now);
    }
    if (!first_timestamp_) first_timestamp_ = ts;
    const std::uint32_t delta = ts - *first_timestamp_;  // wraps like the RTP clock
    // Ticks of a 90 kHz clock to nanoseconds: a delta of 3000 gives 33333333. The product needs 64
    // bits, as a delta of 42950 would already overflow 32.
    const std::uint64_t pts_ns = std::uint64_t{delta} * 100000 / 9;
    ++frames_;
    // Queued before the hand-over below, so a picture the receiver had no room for is acknowledged
    // to the device all the same.
    acknowledgements_.push_back(ts);
    if (frames_since_feedback_ < 65535) ++frames_since_feedback_;
    if (config_.last_frame_ms) config_.last_frame_ms->store(whole_ms(now - config_.origin), std::memory_order_release);
    if (!frames_out_.try_send(frame::AccessUnit{std::move(unit), pts_ns, key})) ++dropped_;
}

std::vector<pellix::ReportBlock> StreamState::report_block() const {
    pellix::ReportBlock b;
    b.ssrc = peer_ssrc_.value_or(0);
    b.highest_seq = last_sequence_;
    b.lsr = last_sender_report_ ? last_sender_report_->ntp_middle : 0;
    return {b};
}

void StreamState::send_keepalive(std::chrono::steady_clock::time_point now) {
    const auto blocks = report_block();
    if (peer_known_) {
        auto packet = pellix::build_liveness(config_.sender_ssrc, kCanonicalName, blocks);
        if (auto sent = send_(peer_port_, packet); !sent) log_("[tunnel] keepalive send failed: " + sent.error());
    }
    const auto silence = now - last_rtp_;
    // Silence is counted from construction until the first packet arrives. While it lasts, each
    // call asks for a keyframe again, but the log line is written once until RTP returns.
    if (silence <= config_.silence_limit) return;
    if (!no_rtp_warned_) {
        log_("[tunnel] no RTP for " + velmora_base::duration_text(silence) + " \u2014 requesting keyframe");
        no_rtp_warned_ = true;
    }
    if (!peer_known_) return;
    send_keyframe_request(now);
}

void StreamState::send_keyframe_request(std::chrono::steady_clock::time_point now) {
    auto request = pellix::build_keyframe_request(config_.sender_ssrc, kCanonicalName, peer_ssrc_.value_or(0),
                                                  report_block(), keyframe_request_);
    ++keyframe_request_;
    // Number and time advance even if the send fails, so a failing link is held to the same
    // interval in `emit_access_unit`.
    last_keyframe_request_ = now;
    (void)send_(peer_port_, request);
}

void StreamState::send_frame_feedback(std::chrono::steady_clock::time_point now) {
    if (!config_.video || !peer_known_) return;
    for (std::uint32_t ts : acknowledgements_) {
        auto ack = pellix::build_frame_ack(config_.sender_ssrc, ts);
        // The first failed send gives up on the rest; they are cleared below and not retried in
        // the next round.
        if (!send_(peer_port_, ack)) break;
    }
    acknowledgements_.clear();
    auto rctl = pellix::build_rctl(config_.sender_ssrc, static_cast<std::uint32_t>(whole_ms(now - config_.origin)),
                                   frames_since_feedback_, last_sequence_);
    frames_since_feedback_ = 0;
    (void)send_(peer_port_, rctl);
}

}  // namespace velmora_ios::tunnel
