// An AFC packet from the phone: the 40-byte header checked on its own, then the
// whole packet read from a stream, and a file-info payload's key/value list.
#include "pellix/pellix.hpp"
#include "pellix/services/afc.hpp"
#include "services/afc/packet.hpp"
#include "stream_input.hpp"

using namespace pellix;
using namespace pellix::services::afc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (size >= packet::kHeaderSize) {
        auto header = packet::AfcPacketHeader::decode(bytes.first<packet::kHeaderSize>());
        if (header) (void)header->debug();
        // Inputs are at most 64 KiB: a longer packet can only meet the end of the
        // stream, the same way a slightly longer one does, after its reader grew a
        // megabyte buffer for it.
        if (header && header->entire_len > (1u << 16)) return 0;
    }
    auto packet = fuzz::read_from_bytes<Result<packet::AfcPacket>>(
        bytes, [](BoxedReadWrite stream) -> Task<Result<packet::AfcPacket>> {
            Pellix connection(std::move(stream), "fuzz");
            co_return co_await packet::AfcPacket::read(connection);
        });
    if (packet && *packet) {
        (void)(*packet)->debug();
        auto kvs = AfcClient::parse_kv_payload((*packet)->payload);
        (void)file_info_from_map(std::move(kvs));
    }
    return 0;
}
