// RTP H.264 depacketising for the receiver executable's stream (RFC 6184 subset).

#include "velmora_ios/rtp.hpp"

#include "pellix/services/core_device/display_stream/rtcp.hpp"
#include "velmora_base/byte_order.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmora_ios::rtp {

namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr std::uint64_t kWrap = 1ull << 32;

// Ticks of the 90 kHz clock as microseconds (d × 1,000,000 ÷ 90,000, rounded down)
// without the multiplication overflowing for large tick counts.
std::uint64_t ticks_to_us(std::uint64_t d) { return d / 9 * 100 + d % 9 * 100 / 9; }

}  // namespace

bool has_idr(std::span<const std::uint8_t> b) {
    // Every NAL unit start follows 00 00 01, whether the start code has three or four
    // bytes: look for the 01 with memchr (the whole unit is scanned once per marker).
    const std::uint8_t* p = b.data();
    const std::uint8_t* end = p + b.size();
    const std::uint8_t* at = p + std::min<std::size_t>(2, b.size());
    while (at + 1 < end) {
        const auto* one = static_cast<const std::uint8_t*>(std::memchr(at, 1, std::size_t(end - 1 - at)));
        if (!one) return false;
        if (one[-1] == 0 && one[-2] == 0 && (one[1] & 0x1F) == 5) return true;
        at = one + 1;
    }
    return false;
}

void RtpDepacketizer::append_nal(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
    if (buffer_.size() + kStartCode.size() + header.size() + body.size() > kMaxAccessUnit) {
        buffer_.clear();
        return;
    }
    buffer_.insert(buffer_.end(), kStartCode.begin(), kStartCode.end());
    buffer_.insert(buffer_.end(), header.begin(), header.end());
    buffer_.insert(buffer_.end(), body.begin(), body.end());
}

void RtpDepacketizer::append_fragment(std::span<const std::uint8_t> body) {
    // A fragment whose start was lost (or dropped over the cap) has nothing to join.
    if (buffer_.empty()) return;
    if (buffer_.size() + body.size() > kMaxAccessUnit) {
        buffer_.clear();
        return;
    }
    buffer_.insert(buffer_.end(), body.begin(), body.end());
}

void RtpDepacketizer::finish_nal(std::span<const std::uint8_t> nal) { append_nal({}, nal); }

std::optional<RtpAccessUnit> RtpDepacketizer::push(std::span<const std::uint8_t> d) {
    if (d.size() < 12 || (d[1] & 0x7F) != payload_type_) return std::nullopt;
    std::size_t header = 12 + 4 * std::size_t(d[0] & 0x0F);
    if ((d[0] & 0x10) && d.size() > header + 4) header += 4 + 4 * std::size_t(velmora_base::load_be16(&d[header + 2]));
    if (d.size() <= header) return std::nullopt;
    const auto payload = d.subspan(header);

    const std::uint32_t ts = velmora_base::load_be32(&d[4]);
    if (!first_ts_) first_ts_ = ts;
    if (last_ts_ > ts && last_ts_ - ts >= (1u << 31)) wrap_offset_ += kWrap;
    last_ts_ = ts;

    switch (const std::uint8_t type = payload[0] & 0x1F) {
    case 24: {  // STAP-A: 16-bit sizes, each followed by its unit
        std::size_t at = 1;
        while (at + 2 <= payload.size()) {
            const std::size_t n = velmora_base::load_be16(&payload[at]);
            if (at + 2 + n > payload.size()) break;
            append_nal({}, payload.subspan(at + 2, n));
            at += 2 + n;
        }
        break;
    }
    case 28: {  // FU-A: indicator, FU header, fragment
        if (payload.size() < 2) return std::nullopt;
        const std::uint8_t fu = payload[1];
        if (fu & 0x80) {
            const std::uint8_t nal_header = static_cast<std::uint8_t>((fu & 0x1F) | (payload[0] & 0xE0));
            append_nal(std::span(&nal_header, 1), payload.subspan(2));
        } else {
            append_fragment(payload.subspan(2));
        }
        break;
    }
    default:
        if (type >= 1 && type <= 23) append_nal({}, payload);
        break;  // 0, 25-27, 29-31: not understood, ignored
    }

    if (!(d[1] & 0x80) || buffer_.empty()) return std::nullopt;
    RtpAccessUnit unit;
    unit.key = has_idr(buffer_);
    unit.ssrc = velmora_base::load_be32(&d[8]);
    unit.sequence = velmora_base::load_be16(&d[2]);
    const std::uint64_t now = wrap_offset_ + ts;
    unit.pts_us = now >= *first_ts_ ? ticks_to_us(now - *first_ts_) : 0;
    last_size_ = buffer_.size();
    unit.data = std::move(buffer_);
    // The next unit is usually about as large: one allocation for it instead of a
    // string of regrowths.
    buffer_ = {};
    buffer_.reserve(last_size_);
    return unit;
}

std::optional<std::vector<std::uint8_t>> KeyframeRequests::due(const RtpAccessUnit& unit,
                                                              std::chrono::steady_clock::time_point now) {
    if (last_ && now - *last_ < interval_) return std::nullopt;
    last_ = now;
    const pellix::ReportBlock block{.ssrc = unit.ssrc, .highest_seq = unit.sequence};
    return pellix::build_keyframe_request(sender_ssrc_, kCanonicalName, unit.ssrc, std::span(&block, 1),
                                          fir_sequence_++);
}

}  // namespace velmora_ios::rtp
