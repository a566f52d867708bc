/*
 * Appends protobuf wire data to buf_: numbers as varints, and bytes and text as a tag, a length
 * and the content.
 */
#include "pellix/services/core_device/display_stream/protobuf.hpp"

namespace pellix::services::core_device {

void Encoder::varint(std::uint64_t v) {
    while (v >= 0x80) {
        // Seven bits go out at a time, lowest first, with the top bit meaning that more follow:
        // 300 becomes 0xAC 0x02.
        buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    buf_.push_back(static_cast<std::uint8_t>(v));
}

void Encoder::bytes_field(std::uint32_t field, std::span<const std::uint8_t> bytes) {
    tag(field, kLengthDelimited);
    varint(bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void Encoder::string_field(std::uint32_t field, std::string_view text) {
    tag(field, kLengthDelimited);
    varint(text.size());
    buf_.insert(buf_.end(), text.begin(), text.end());
}

}  // namespace pellix::services::core_device
