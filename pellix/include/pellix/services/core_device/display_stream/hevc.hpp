#pragma once
// HEVC RTP payloads (single NAL units, aggregation packets, fragmentation units, no
// DONL) turned back into an Annex B stream, with an access unit delimiter at every
// timestamp change and the cached VPS/SPS/PPS in front of a random-access picture
// whose decoder may not have seen them.

#include "pellix/services/core_device/display_stream/depacketizer.hpp"

namespace pellix {

class HevcDepacketizer final : public SequencedDepacketizer {
public:
    HevcDepacketizer() = default;

private:
    void process_packet(std::uint32_t timestamp, std::span<const std::uint8_t> payload) override;
    void emit_nal(std::span<const std::uint8_t> nal);

    std::optional<std::vector<std::uint8_t>> vps_;
};

}  // namespace pellix
