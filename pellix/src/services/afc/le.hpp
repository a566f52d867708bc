#pragma once
// Little-endian 64-bit fields, the width of every number in an AFC header.

#include <cstdint>
#include <span>
#include <vector>

namespace pellix::services::afc {

inline std::uint64_t le64(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[i]} << (8 * i);
    return v;
}

inline void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace pellix::services::afc
