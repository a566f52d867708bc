// What the phone's video stream carries: the 76-byte header that opens it (read from
// the input's start), the 12-byte packet header, then Annex-B payloads split into
// units, turned into the length-prefixed form, and read as H.264 and H.265 parameter
// sets into the decoder configuration and its event.
#include "app_lib/video_codec.hpp"
#include "velmora_core/scrcpy.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace app_lib;
    Bytes bytes(data, size);
    if (size >= velmora_core::scrcpy::video_header_len) {
        const auto header =
            velmora_core::scrcpy::parse_video_header(bytes.first<velmora_core::scrcpy::video_header_len>());
        if (header.device_name.size() > 64 * 3) std::abort();  // each byte at most one replacement
    }
    if (size >= 12) {
        const PacketHeader header = read_packet_header(bytes.first<12>());
        if (header.timestamp() & (kConfigFlag | kKeyFlag)) std::abort();
    }
    const NalList units = split_nals(bytes);
    std::size_t total = 0;
    for (Bytes u : units) {
        if (u.empty()) std::abort();
        total += 4 + u.size();
    }
    if (nals_to_avcc(bytes).size() != total) std::abort();
    std::string json;
    const CodecConfig h264 = parse_h264_config(units);
    write_config_event(json, h264.codec, h264.record, 1080, 2400);
    const CodecConfig h265 = parse_h265_config(units);
    write_config_event(json, h265.codec, h265.record);
    for (Bytes u : units) (void)hevc_rbsp(u);
    return 0;
}
