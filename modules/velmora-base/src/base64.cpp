#include "velmora_base/base64.hpp"

#include <array>

namespace velmora_base {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto TABLE = make_table();

}  // namespace

void base64_append(std::string& out, std::span<const std::uint8_t> data) {
    const std::size_t start = out.size();
    out.resize(start + base64_size(data.size()));
    char* p = out.data() + start;
    std::size_t i = 0;
    const std::size_t n = data.size();
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        *p++ = ALPHABET[v >> 18];
        *p++ = ALPHABET[(v >> 12) & 63];
        *p++ = ALPHABET[(v >> 6) & 63];
        *p++ = ALPHABET[v & 63];
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        *p++ = ALPHABET[v >> 18];
        *p++ = ALPHABET[(v >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        *p++ = ALPHABET[v >> 18];
        *p++ = ALPHABET[(v >> 12) & 63];
        *p++ = ALPHABET[(v >> 6) & 63];
        *p++ = '=';
    }
}

void base64_append(std::string& out, std::string_view data) {
    base64_append(out, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string base64_encode(std::string_view data) {
    std::string out;
    base64_append(out, data);
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    auto bad_symbol = [&](std::size_t at) {
        return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[at])) + ", offset " +
                               std::to_string(at) + ".");
    };
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i)
        if (TABLE[static_cast<unsigned char>(text[i])] < 0) return bad_symbol(i);
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int have = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (i + k >= body) break;
            v |= static_cast<std::uint32_t>(TABLE[static_cast<unsigned char>(text[i + k])]) << (18 - 6 * k);
            ++have;
        }
        out.push_back(static_cast<char>(v >> 16));
        if (have >= 3) out.push_back(static_cast<char>(v >> 8));
        if (have == 4) out.push_back(static_cast<char>(v));
        // Bits the last group does not use must be zero, or two texts would decode
        // to the same bytes.
        if (have == 2 && (v & 0xFFFF) != 0) return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 1])) + ", offset " + std::to_string(i + 1) + ".");
        if (have == 3 && (v & 0xFF) != 0) return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 2])) + ", offset " + std::to_string(i + 2) + ".");
    }
    return out;
}

}  // namespace velmora_base
