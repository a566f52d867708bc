/*
 * Turns bytes into padded base64 text and back, 24 bits at a time: three bytes correspond to four
 * characters of six bits each. Both directions share one alphabet, from which the reverse table is
 * built at compile time. Decoding is strict: text of the wrong length, with a foreign character
 * (line breaks included) or with misplaced padding yields an error message and no partial output.
 */
#include "velmora_base/base64.hpp"

#include <array>
#include <cstdint>

namespace velmora_base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> v{};
    // -1 marks bytes outside the alphabet; "=" is one of them, so the decoder must handle padding
    // before the lookup.
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return v;
}
constexpr auto kValues = make_values();

// Space, control and non-ASCII bytes are shown in hex, so a space reads "byte 0x20".
std::string describe(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u <= 0x7e) return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

}  // namespace

// Keeps what `out` already holds. `data` must not point into `out`, as the resize may move its
// storage.
void base64_append(std::string& out, std::span<const std::uint8_t> data) {
    const std::size_t start = out.size();
    out.resize(start + base64_size(data.size()));
    char* p = out.data() + start;
    std::size_t i = 0;
    const std::size_t n = data.size();
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    // One byte 0x41 gives "QQ==", two bytes 0x41 0x42 give "QUI=".
    if (const auto rest = n - i; rest > 0) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_append(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::unexpected("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
    std::size_t padding = 0;
    // The length check guarantees at least four characters here, so `size() - 2` stays in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = i + k;
            const char c = text[at];
            // Padding counts as six zero bits, keeping `v` aligned to 24 bits. In "A=B=" the first
            // "=" is refused at offset 1.
            if (c == '=' && last && k >= 4 - padding) {
                v <<= 6;
                continue;
            }
            const auto d = kValues[static_cast<unsigned char>(c)];
            if (d < 0) {
                if (c == '=') return std::unexpected("invalid padding at offset " + std::to_string(at));
                return std::unexpected("invalid character " + describe(c) + " at offset " + std::to_string(at));
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // "QQ==" gives v = 0x410000 and keeps one byte; "QR==" gives 0x411000 and is refused at
        // offset 1.
        const std::size_t keep = last ? 3 - padding : 3;
        // Bits below the last byte must be zero, or two texts would decode alike.
        if (last && padding > 0 && (v & ((1u << (8 * padding)) - 1)) != 0)
            return std::unexpected("invalid trailing bits at offset " + std::to_string(text.size() - padding - 1));
        out += static_cast<char>(v >> 16);
        if (keep > 1) out += static_cast<char>((v >> 8) & 0xff);
        if (keep > 2) out += static_cast<char>(v & 0xff);
    }
    return out;
}

}  // namespace velmora_base
