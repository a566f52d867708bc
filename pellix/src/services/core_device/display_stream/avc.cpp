#include "pellix/services/core_device/display_stream/avc.hpp"

#include <velmora_base/byte_order.hpp>

#include <algorithm>
#include <string_view>

namespace pellix {

namespace {
constexpr std::uint8_t kAvcAccessUnitDelimiter[] = {0x09, 0xF0};  // type 9, primary picture type 7
constexpr std::uint8_t kNalIdr = 5, kNalSlice = 1, kNalSps = 7, kNalPps = 8, kNalDelimiter = 9;
constexpr std::uint8_t kStapA = 24, kFuA = 28;
}  // namespace

void AvcDepacketizer::process_packet(std::uint32_t timestamp, std::span<const std::uint8_t> p) {
    mark_timestamp(timestamp, kAvcAccessUnitDelimiter);
    if (p.empty()) return;

    if (p[0] >= 0x80) {
        // The device puts its decoder configuration in band, flagged by the forbidden bit.
        read_decoder_configuration(p);
        return;
    }

    const std::uint8_t type = p[0] & 0x1F;
    if (type == kStapA) {
        clear_fragment();
        for_each_aggregated(p, 1, [this](std::span<const std::uint8_t> nal) { emit_nal(nal); });
    } else if (type == kFuA) {
        if (p.size() < 2) return;
        const std::uint8_t fu = p[1];
        const auto data = p.subspan(2);
        const bool start = (fu & 0x80) != 0, end = (fu & 0x40) != 0;
        if (start) {
            clear_fragment();
            fu_buffer_.push_back(static_cast<std::uint8_t>((p[0] & 0x60) | (fu & 0x1F)));
            in_fragment_ = true;
            append_fragment(data);
        } else if (in_fragment_) {
            append_fragment(data);
        } else {
            return;  // no start seen: nothing to attach it to
        }
        if (end && in_fragment_) {
            auto unit = std::move(fu_buffer_);
            fu_buffer_.clear();
            in_fragment_ = false;
            emit_nal(unit);
            // Keep the capacity for the next picture instead of growing it again.
            if (fu_buffer_.capacity() == 0) {
                unit.clear();
                fu_buffer_ = std::move(unit);
            }
        }
    } else if (type >= 1 && type <= 23) {
        clear_fragment();
        emit_nal(p);
    }
    // 0, 25-27, 29-31: not used by this stream.
}

void AvcDepacketizer::read_decoder_configuration(std::span<const std::uint8_t> p) {
    if (p.size() < 4) return;
    constexpr std::string_view tag = "avcC";
    const auto it = std::search(p.begin(), p.end(), tag.begin(), tag.end(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (it == p.end()) return;
    const auto rec = p.subspan(static_cast<std::size_t>(it - p.begin()) + tag.size());
    if (rec.size() < 8) return;

    // Reads `count` length-prefixed entries from `o`; false when one runs past the end.
    auto read_entries = [&](std::size_t& o, std::size_t count, std::uint8_t wanted,
                            std::optional<std::vector<std::uint8_t>>& slot) {
        for (std::size_t i = 0; i < count; ++i) {
            if (rec.size() - o < 2) return false;
            const std::size_t n = velmora_base::load_be16(rec.data() + o);
            o += 2;
            if (n > rec.size() - o) return false;
            // An empty entry carries nothing; skip it and read on.
            if (n > 0 && (rec[o] & 0x1F) == wanted) slot.emplace(rec.begin() + o, rec.begin() + o + n);
            o += n;
        }
        return true;
    };

    std::size_t o = 6;
    if (!read_entries(o, rec[5] & 0x1F, kNalSps, sps_)) return;
    if (o >= rec.size()) return;
    const std::size_t pps_count = rec[o++];
    if (!read_entries(o, pps_count, kNalPps, pps_)) return;
    params_sent_ = false;  // the next IDR picture carries the new parameter sets
}

void AvcDepacketizer::emit_nal(std::span<const std::uint8_t> nal) {
    if (nal.empty()) return;
    switch (nal[0] & 0x1F) {
        case kNalDelimiter:
            // A sender's own delimiter would stand beside ours and open an empty
            // access unit; ours marks every picture already.
            return;
        case kNalSlice:
            params_sent_ = false;
            break;
        case kNalIdr:
            if (!params_sent_) {
                if (sps_) append_nal(*sps_);
                if (pps_) append_nal(*pps_);
                params_sent_ = true;
            }
            break;
        case kNalSps:
            sps_.emplace(nal.begin(), nal.end());
            params_sent_ = true;
            break;
        case kNalPps:
            pps_.emplace(nal.begin(), nal.end());
            params_sent_ = true;
            break;
        default:
            break;
    }
    append_nal(nal);
}

}  // namespace pellix
