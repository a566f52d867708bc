/*
 * Lower-cases and trims UTF-8 text for callers that compare it. Plain ASCII is lowered byte by
 * byte; other text goes through UTF-16, where ICU does the case mapping, and back. Each ICU step
 * is run twice, first to learn the length and then to fill a buffer of exactly that size.
 */
#include "unicode.hpp"

#include "velmora_base/utf8.hpp"

#include <unicode/ustring.h>

#include <vector>

namespace velmora_core::detail {

namespace {

std::u16string to_utf16(std::string_view utf8) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    // With no buffer this only measures: len receives the UTF-16 length, and err is set to an
    // overflow error.
    u_strFromUTF8WithSub(nullptr, 0, &len, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
    std::u16string out(static_cast<std::size_t>(len), u'\0');
    // ICU functions return at once when err already holds a failure, so the overflow from
    // measuring must be cleared.
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), len, &len, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return {};
    return out;
}

std::string to_utf8(const std::u16string& utf16) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(nullptr, 0, &len, utf16.data(), static_cast<int32_t>(utf16.size()), &err);
    std::string out(static_cast<std::size_t>(len), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), len, &len, utf16.data(), static_cast<int32_t>(utf16.size()), &err);
    if (U_FAILURE(err)) return {};
    return out;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) {
        std::string out(utf8);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::u16string src = to_utf16(utf8);
    UErrorCode err = U_ZERO_ERROR;
    // Measured again because lower-casing can lengthen text: İ is one unit, i̇ is two.
    int32_t len = u_strToLower(nullptr, 0, src.data(), static_cast<int32_t>(src.size()), "", &err);
    std::u16string dst(static_cast<std::size_t>(len), u'\0');
    err = U_ZERO_ERROR;
    u_strToLower(dst.data(), len, src.data(), static_cast<int32_t>(src.size()), "", &err);
    if (U_FAILURE(err)) return std::string(utf8);
    return to_utf8(dst);
}

std::string_view unicode_trim(std::string_view utf8) { return velmora_base::utf8::trim(utf8); }

}  // namespace velmora_core::detail
