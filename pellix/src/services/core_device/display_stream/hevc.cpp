/*
 * Turns HEVC RTP payloads into a byte stream of NAL units with start codes. process_packet unpacks
 * single, aggregated and fragmented payloads and hands whole units to emit_nal, which keeps the
 * latest parameter sets and repeats them before key pictures when needed. Fragments are joined by
 * plain appending, so payloads must come in sequence order.
 */
#include "pellix/services/core_device/display_stream/hevc.hpp"

namespace pellix {

namespace {
constexpr std::uint8_t kHevcAccessUnitDelimiter[] = {0x46, 0x01, 0x50};  // type 35, tid 1, picture type 2
constexpr std::uint8_t kAggregation = 48, kFragmentation = 49;
constexpr std::uint8_t kVps = 32, kSps = 33, kPps = 34, kDelimiter = 35;

std::uint8_t nal_type(std::uint8_t first) { return (first >> 1) & 0x3F; }
}  // namespace

void HevcDepacketizer::process_packet(std::uint32_t timestamp, std::span<const std::uint8_t> p) {
    // Runs before the length check, so even a payload too short to use can mark a new picture.
    mark_timestamp(timestamp, kHevcAccessUnitDelimiter);
    if (p.size() < 2) return;

    const std::uint8_t type = nal_type(p[0]);
    if (type == kAggregation) {
        clear_fragment();
        for_each_aggregated(p, 2, [this](std::span<const std::uint8_t> nal) { emit_nal(nal); });
    } else if (type == kFragmentation) {
        if (p.size() < 3) return;
        const std::uint8_t fu = p[2];
        const auto data = p.subspan(3);
        const bool start = (fu & 0x80) != 0, end = (fu & 0x40) != 0;
        if (start) {
            clear_fragment();
            // Rebuilds the unit's own first byte: the outer bits come from the payload header, the
            // type from the fragment header. With p[0] = 0x62 and fu = 0x93 this gives 0x26, type
            // 19.
            fu_buffer_.push_back(static_cast<std::uint8_t>((p[0] & 0x81) | ((fu << 1) & 0x7E)));
            fu_buffer_.push_back(p[1]);
            in_fragment_ = true;
            append_fragment(data);
        } else if (in_fragment_) {
            append_fragment(data);
        } else {
            return;
        }
        // The flag is tested again because append_fragment clears it when the unit grows too
        // large.
        if (end && in_fragment_) {
            auto unit = std::move(fu_buffer_);
            fu_buffer_.clear();
            in_fragment_ = false;
            emit_nal(unit);
            // Moving the buffer out took its storage along; handing it back saves an allocation
            // for the next unit.
            if (fu_buffer_.capacity() == 0) {
                unit.clear();
                fu_buffer_ = std::move(unit);
            }
        }
    } else {
        clear_fragment();
        emit_nal(p);
    }
}

void HevcDepacketizer::emit_nal(std::span<const std::uint8_t> nal) {
    if (nal.size() < 2) return;
    const std::uint8_t type = nal_type(nal[0]);
    // A sender's own delimiter would stand beside ours and open an empty access
    // unit; ours marks every picture already.
    if (type == kDelimiter) return;
    if (type <= 15 || (type >= 24 && type <= 31)) {
        // A non-key picture re-arms the flag, so the next key picture gets the cached sets in
        // front, once even if it has several slices.
        params_sent_ = false;
    } else if (type >= 16 && type <= 23) {
        if (!params_sent_) {
            if (vps_) append_nal(*vps_);
            if (sps_) append_nal(*sps_);
            if (pps_) append_nal(*pps_);
            params_sent_ = true;
        }
    } else if (type == kVps) {
        vps_.emplace(nal.begin(), nal.end());
        params_sent_ = true;
    } else if (type == kSps) {
        sps_.emplace(nal.begin(), nal.end());
        params_sent_ = true;
    } else if (type == kPps) {
        pps_.emplace(nal.begin(), nal.end());
        params_sent_ = true;
    }
    append_nal(nal);
}

}  // namespace pellix
