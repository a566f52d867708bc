/*
 * Turns dotted version text into the two values the screenshot route needs: the leading number,
 * and a two-part string for versions below 17.
 */
#pragma once
// The version helpers of the developer-image module (`major_of`, `route_for`), here
// until that module is in the tree; then its own replace them.

#include "velmora_base/text.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_ios::screenshot::pending {

inline std::optional<std::uint32_t> major_of(std::string_view version) {
    std::string_view v = velmora_base::trim(version);
    std::string_view first = v.substr(0, v.find('.'));
    // One leading plus sign is accepted, so "+17.1" gives 17, while "-17" and "" give nothing.
    if (first.starts_with('+')) first.remove_prefix(1);
    if (first.empty() || first.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
    // Digits alone can still overflow 32 bits: "4294967296" gives nothing.
    if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
    return n;
}

// "16.7.2" gives "16.7" and "16" gives "16.0"; text without a readable major is still reshaped
// rather than refused.
inline std::optional<std::string> route_for(std::string_view version) {
    if (auto major = major_of(version); major && *major >= 17) return std::nullopt;
    std::string_view v = velmora_base::trim(version);
    const auto dot = v.find('.');
    if (dot == std::string_view::npos) return std::string(v) + ".0";
    std::string_view rest = v.substr(dot + 1);
    return std::string(v.substr(0, dot)) + "." + std::string(rest.substr(0, rest.find('.')));
}

}  // namespace velmora_ios::screenshot::pending
