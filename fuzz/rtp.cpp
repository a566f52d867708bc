// Datagrams of the screen stream: each is told apart as RTP or RTCP as the
// receiver does, RTCP gives its first sender report, and RTP payloads go through
// both depacketizers (H.264 and H.265) in the order they arrive.
#include "pellix/services/core_device/display_stream/avc.hpp"
#include "pellix/services/core_device/display_stream/hevc.hpp"
#include "pellix/services/core_device/display_stream/rtcp.hpp"
#include "pellix/services/core_device/display_stream/rtp.hpp"

using namespace pellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AvcDepacketizer avc;
    HevcDepacketizer hevc;
    std::size_t pos = 0;
    // Datagrams follow each other, each preceded by its 16-bit big-endian length.
    while (size - pos >= 2) {
        const std::size_t n = std::min<std::size_t>((std::size_t{data[pos]} << 8) | data[pos + 1], size - pos - 2);
        std::span<const std::uint8_t> datagram(data + pos + 2, n);
        pos += 2 + n;
        if (is_rtcp(datagram)) {
            (void)SenderReport::parse_first(datagram);
            continue;
        }
        auto packet = RtpPacket::parse(datagram);
        if (!packet) continue;
        if (packet->payload_type & 1) {
            hevc.push(packet->sequence_number, packet->timestamp, packet->payload);
            hevc.output.clear();
        } else {
            avc.push(packet->sequence_number, packet->timestamp, packet->payload);
            avc.output.clear();
        }
        if (packet->marker && packet->extension) {
            avc.resync(packet->sequence_number);
            hevc.resync(packet->sequence_number);
        }
    }
    return 0;
}
