#pragma once
// H.264 RTP payloads (single NAL units, STAP-A, FU-A, and the device's in-band "avcC"
// configuration) turned back into an Annex B stream, with an access unit delimiter at
// every timestamp change and the cached SPS/PPS in front of an IDR picture whose
// decoder may not have seen them.

#include "pellix/services/core_device/display_stream/depacketizer.hpp"

namespace pellix {

class AvcDepacketizer final : public SequencedDepacketizer {
public:
    AvcDepacketizer() = default;

private:
    void process_packet(std::uint32_t timestamp, std::span<const std::uint8_t> payload) override;
    void read_decoder_configuration(std::span<const std::uint8_t> payload);
    void emit_nal(std::span<const std::uint8_t> nal);
};

}  // namespace pellix
