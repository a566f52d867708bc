#pragma once
// The few protobuf wire-format pieces the display negotiation writes: varints and
// length-delimited fields, in the order the caller writes them (nothing sorted, no
// packed repeats, no zigzag, no fixed-width fields). Pure and append-only.

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pellix::services::core_device {

class Encoder {
public:
    static constexpr std::uint8_t kVarint = 0;
    static constexpr std::uint8_t kLengthDelimited = 2;

    /// Base-128, least significant group first.
    void varint(std::uint64_t v);
    void tag(std::uint32_t field, std::uint8_t wire_type) { varint((std::uint64_t{field} << 3) | wire_type); }
    void varint_field(std::uint32_t field, std::uint64_t v) {
        tag(field, kVarint);
        varint(v);
    }
    void bytes_field(std::uint32_t field, std::span<const std::uint8_t> bytes);
    void string_field(std::uint32_t field, std::string_view text);
    /// The nested message encoded on its own, then written as a length-delimited field.
    template <class Message>
        requires requires(const Message& m, Encoder& e) { m.encode_into(e); }
    void message_field(std::uint32_t field, const Message& m) {
        Encoder nested;
        m.encode_into(nested);
        bytes_field(field, nested.bytes());
    }

    const std::vector<std::uint8_t>& bytes() const { return buf_; }
    std::vector<std::uint8_t> take() && { return std::move(buf_); }

private:
    std::vector<std::uint8_t> buf_;
};

}  // namespace pellix::services::core_device
