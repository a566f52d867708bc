/*
 * Converts unsigned integers to and from bytes by shifting, so the result does not depend on the
 * host's own byte order and the pointers need no alignment. Loads and stores take a bare pointer
 * and touch exactly the bytes of their width, with no length to check against. The fixed-width
 * append forms encode into a small local array through the matching store, then insert that array
 * at the vector's end. Nothing is shared between calls.
 */
#pragma once
// Big- and little-endian loads and stores on byte buffers, one copy for every wire
// format. The caller guarantees the bytes are there; the append forms grow a vector.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora_base {

constexpr std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
constexpr std::uint32_t load_be24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
constexpr std::uint32_t load_be32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift: as a promoted int, a first byte of 0x80
    // or more would be shifted into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
constexpr std::uint64_t load_be64(const std::uint8_t* p) {
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
constexpr std::uint16_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t load_le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
constexpr std::uint64_t load_le64(const std::uint8_t* p) {
    return std::uint64_t{load_le32(p)} | (std::uint64_t{load_le32(p + 4)} << 32);
}

// A big-endian unsigned number of 1 to 8 bytes, as variable-width tables hold them.
constexpr std::uint64_t load_be_n(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    // Earlier bytes move up as each new one enters at the bottom: 01 02 03 gives 0x1, 0x102,
    // 0x10203. A width of 0 gives 0; past 8, the leading bytes are shifted out.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

constexpr void store_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
constexpr void store_be24(std::uint8_t* p, std::uint32_t v) {
    // The shifts are 16, 8 and 0, so bits 24 to 31 are dropped silently: 0x12345678 stores 34 56
    // 78.
    for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(v >> (16 - 8 * i));
}
constexpr void store_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
constexpr void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
constexpr void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The low `width` bytes of `v` (1 to 8), most significant first.
inline void append_be_n(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    // The test comes before the decrement, so the body sees width - 1 down to 0 and the unsigned
    // index never wraps inside it. Width 2 with 0x1234 pushes 12, then 34. A width above 8 would
    // shift by 64 or more, which is undefined.
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t b[2];
    store_be16(b, v);
    out.insert(out.end(), b, b + 2);
}
inline void append_be24(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[3];
    store_be24(b, v);
    out.insert(out.end(), b, b + 3);
}
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    store_be32(b, v);
    out.insert(out.end(), b, b + 4);
}
inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t b[8];
    store_be64(b, v);
    // Inserting all eight bytes at once grows the vector at most once; growth invalidates pointers
    // into it.
    out.insert(out.end(), b, b + 8);
}
inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t b[2];
    store_le16(b, v);
    out.insert(out.end(), b, b + 2);
}
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    store_le32(b, v);
    out.insert(out.end(), b, b + 4);
}
inline void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t b[8];
    store_le64(b, v);
    out.insert(out.end(), b, b + 8);
}

}  // namespace velmora_base
