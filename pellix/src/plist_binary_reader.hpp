#pragma once
// The binary property-list reader, shared inside the library: `from_binary` reads a
// whole list with it, and the keyed-archive decoder reads only the objects it needs,
// where they lie, through the checked calls it offers.
#include "pellix/plist.hpp"
#include "plist_error.hpp"

#include <fmt/format.h>
#include <velmora_base/byte_order.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::plist::bplist {

inline constexpr std::string_view kMagic = "bplist00";
inline constexpr std::size_t kTrailerSize = 32;

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class BinaryReader {
public:
    BinaryReader(std::span<const std::uint8_t> b, const ReadOptions& o) : b_(b), opts_(o) {}

    // Reads the whole list into a value.
    std::expected<Value, Error> run() {
        if (auto r = open(); !r) return std::unexpected(r.error());
        active_.assign(count_, false);
        return object(top_, 1);
    }

    // The calls from here to `private` read single objects where they lie; each
    // checks what it reads. `open` comes first.

    // Checks the size, the header and the trailer.
    std::expected<void, Error> open() {
        if (b_.size() > opts_.limits.max_bytes) return fail(Error::Kind::TooLarge, "input too large");
        if (b_.size() < kMagic.size() + kTrailerSize) return fail(Error::Kind::Malformed, "too short");
        if (std::memcmp(b_.data(), kMagic.data(), kMagic.size()) != 0) return fail(Error::Kind::Syntax, "bad magic");
        const std::size_t t = b_.size() - kTrailerSize;
        offset_size_ = b_[t + 6];
        ref_size_ = b_[t + 7];
        const std::uint64_t count = be(t + 8, 8);
        const std::uint64_t top = be(t + 16, 8);
        const std::uint64_t table = be(t + 24, 8);
        if (!valid_width(offset_size_) || !valid_width(ref_size_))
            return fail(Error::Kind::Malformed, "bad trailer widths");
        end_ = t;
        if (count == 0 || top >= count) return fail(Error::Kind::Malformed, "bad object count");
        if (table < kMagic.size() || table > end_) return fail(Error::Kind::Malformed, "offset table out of range");
        if (count > (end_ - table) / offset_size_) return fail(Error::Kind::Malformed, "offset table out of range");
        table_ = table;
        count_ = count;
        top_ = top;
        return {};
    }

    std::uint64_t top() const { return top_; }
    std::uint64_t count() const { return count_; }

    // The position of object `ref`, checked against the table and the object area.
    std::expected<std::size_t, Error> locate(std::uint64_t ref) const {
        if (ref >= count_) return fail(Error::Kind::Malformed, "reference out of range");
        const std::uint64_t off = be(table_ + ref * offset_size_, offset_size_);
        if (off < kMagic.size() || off >= end_) return fail(Error::Kind::Malformed, "object offset out of range");
        return static_cast<std::size_t>(off);
    }

    // The same position without the reason: 0, which no object can start at (the
    // header lies there), when `locate` would fail. For a caller that takes a quick
    // path only when everything is in order and asks `locate` for the error.
    std::size_t position(std::uint64_t ref) const {
        if (ref >= count_) return 0;
        const std::uint64_t off = be(table_ + ref * offset_size_, offset_size_);
        return off >= kMagic.size() && off < end_ ? static_cast<std::size_t>(off) : 0;
    }

    // The kind of the object at a located position, the marker's high nibble: 0x5 an
    // ASCII string, 0x6 a UTF-16 one, 0x4 data, 0x8 a UID, 0xA an array, 0xD a
    // dictionary.
    std::uint8_t kind_at(std::size_t pos) const { return b_[pos] >> 4; }

    // The member references of the array or dictionary at `pos`: an array has `count`
    // of them, a dictionary `count` keys followed by `count` values.
    struct Refs {
        std::size_t pos = 0;
        std::uint64_t count = 0;
    };
    std::expected<Refs, Error> refs_at(std::size_t pos) {
        const std::uint8_t m = b_[pos];
        const std::uint64_t per = m >> 4 == 0xD ? 2 : 1;
        auto n = length(pos, m);
        if (!n) return std::unexpected(n.error());
        if (*n > end_ / (per * ref_size_) || !have(pos, per * *n * ref_size_))
            return fail(Error::Kind::Malformed, per == 2 ? "dictionary out of range" : "array out of range");
        return Refs{pos, *n};
    }
    [[gnu::always_inline]] std::uint64_t ref(const Refs& refs, std::uint64_t i) const {
        return be(refs.pos + i * ref_size_, ref_size_);
    }

    // The count of the data, string, array or dictionary object at `pos` (characters
    // of a UTF-16 string), read from its marker alone.
    std::expected<std::uint64_t, Error> count_at(std::size_t pos) { return length(pos, b_[pos]); }

    std::expected<Uid, Error> uid_at(std::size_t pos) const {
        const std::size_t w = (b_[pos] & 0x0F) + 1u;
        if (w > 8 || !have(pos + 1, w)) return fail(Error::Kind::Malformed, "bad UID");
        return Uid{be(pos + 1, w)};
    }

    // The value of the UID object at a located position when `uid_at` would read it.
    std::optional<std::uint64_t> uid_value(std::size_t pos) const {
        const std::size_t w = (b_[pos] & 0x0F) + 1u;
        if (w > 8 || !have(pos + 1, w)) return std::nullopt;
        return be(pos + 1, w);
    }

    // The ASCII string object at `pos`, viewed in place. Not counted against the
    // value-byte limit: for names looked up, not values produced.
    std::expected<std::string_view, Error> ascii_view(std::size_t pos) {
        if (auto text = ascii_in_order(pos)) return *text;
        return ascii_checked(pos);
    }

    // The ASCII string object at `pos`, viewed in place and counted as produced: the
    // caller makes the one copy, straight into its key or value.
    [[gnu::always_inline]] std::expected<std::string_view, Error> ascii_at(std::size_t pos) {
        const std::size_t most = opts_.limits.max_value_bytes;
        if (auto text = ascii_in_order(pos); text && value_bytes_ <= most && text->size() <= most - value_bytes_) {
            value_bytes_ += text->size();
            return *text;
        }
        auto text = ascii_checked(pos);
        if (text && !charge(text->size())) return fail(Error::Kind::TooLarge, "values too large");
        return text;
    }

    // The object at `pos` (reference `ref`) when it holds no references: a string,
    // number, date, boolean or data, counted as produced.
    std::expected<Value, Error> scalar_at(std::size_t pos, std::uint64_t ref) {
        const std::uint8_t k = kind_at(pos);
        if (k == 0xA || k == 0xD || k == 0x8) return fail(Error::Kind::Malformed, "expected a plain value");
        return object_at(pos, ref, 1);
    }

private:
    // Writers pick any width from 1 to 8 bytes (3-byte offsets are common).
    static bool valid_width(std::size_t w) { return w >= 1 && w <= 8; }

    static std::unexpected<Error> fail(Error::Kind k, std::string detail = {}) {
        return std::unexpected(make_error(k, std::move(detail)));
    }

    // Offsets, references and small integers are nearly all one or two bytes wide:
    // those are read inline at every call, wider ones out of line.
    [[gnu::always_inline]] std::uint64_t be(std::size_t pos, std::size_t width) const {
        const std::uint8_t* p = b_.data() + pos;
        if (width == 1) return p[0];
        if (width == 2) return velmora_base::load_be16(p);
        return be_wide(p, width);
    }

    [[gnu::noinline]] static std::uint64_t be_wide(const std::uint8_t* p, std::size_t width) {
        return velmora_base::load_be_n(p, width);
    }

    // Bytes [pos, pos+n) must lie inside the object area.
    bool have(std::size_t pos, std::uint64_t n) const { return pos <= end_ && n <= end_ - pos; }

    // The count of a data, string, array or dictionary object; `pos` is advanced
    // past the marker and any extended count.
    std::expected<std::uint64_t, Error> length(std::size_t& pos, std::uint8_t marker) {
        ++pos;
        const std::uint8_t low = marker & 0x0F;
        if (low != 0x0F) return low;
        if (!have(pos, 1)) return fail(Error::Kind::Malformed, "truncated count");
        const std::uint8_t m = b_[pos];
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return fail(Error::Kind::Malformed, "bad count marker");
        const std::size_t w = std::size_t{1} << (m & 0x0F);
        if (!have(pos + 1, w)) return fail(Error::Kind::Malformed, "truncated count");
        const std::uint64_t n = be(pos + 1, w);
        pos += 1 + w;
        return n;
    }

    // The ASCII string at `pos` when every check passes; nothing otherwise, and
    // `ascii_checked` then says why. Most strings of a document are read here, so
    // the errors and their texts stay out of the way.
    [[gnu::always_inline]] std::optional<std::string_view> ascii_in_order(std::size_t pos) const {
        std::size_t at = pos + 1;
        std::uint64_t n = b_[pos] & 0x0F;
        if (n == 0x0F) {
            if (!have(at, 1)) return std::nullopt;
            const std::uint8_t m = b_[at];
            if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return std::nullopt;
            const std::size_t w = std::size_t{1} << (m & 0x0F);
            if (!have(at + 1, w)) return std::nullopt;
            n = be(at + 1, w);
            at += 1 + w;
        }
        if (!have(at, n)) return std::nullopt;
        const std::uint8_t* text = b_.data() + at;
        // Eight bytes at a time, the high bits gathered and tested once: a branch per
        // byte showed in decoding. The last eight bytes of a longer string are read as
        // one word that may overlap the one before.
        std::uint64_t high = 0;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text + i, 8);
            high |= word;
        }
        if (i < n && n >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text + n - 8, 8);
            high |= word;
        } else {
            for (; i < n; ++i) high |= text[i];
        }
        if (high & 0x8080808080808080u) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(text), n);
    }

    [[gnu::noinline]] std::expected<std::string_view, Error> ascii_checked(std::size_t pos) {
        auto n = length(pos, b_[pos]);
        if (!n) return std::unexpected(n.error());
        if (!have(pos, *n)) return fail(Error::Kind::Malformed, "string out of range");
        const std::uint8_t* text = b_.data() + pos;
        for (std::uint64_t i = 0; i < *n; ++i)
            if (text[i] & 0x80) return fail(Error::Kind::InvalidUtf8, "non-ASCII byte in an ASCII string");
        return std::string_view(reinterpret_cast<const char*>(text), *n);
    }

    bool charge(std::size_t n) {
        value_bytes_ += n;
        return value_bytes_ <= opts_.limits.max_value_bytes;
    }

    // A dictionary key's text: an ASCII key viewed where it lies (the caller makes the
    // one copy, into the dictionary), any other string decoded into `scratch`.
    std::expected<std::string_view, Error> key_at(std::uint64_t ref, std::size_t depth, std::string& scratch) {
        auto at = enter(ref, depth);
        if (!at) return std::unexpected(at.error());
        // Keys are nearly always ASCII strings.
        if (b_[*at] >> 4 == 0x5) return ascii_at(*at);
        auto v = object_at(*at, ref, depth);
        if (!v) return std::unexpected(v.error());
        auto* s = std::get_if<std::string>(&v->storage());
        if (!s) return fail(Error::Kind::Malformed, "dictionary key is not a string");
        scratch = std::move(*s);
        return std::string_view(scratch);
    }

    // The position of object `ref`, counted against the limits, when it may be read at
    // `depth`.
    [[gnu::always_inline]] std::expected<std::size_t, Error> enter(std::uint64_t ref, std::size_t depth) {
        if (ref >= count_) return fail(Error::Kind::Malformed, "reference out of range");
        if (depth > opts_.limits.max_depth) return fail(Error::Kind::TooDeep);
        if (active_[ref]) return fail(Error::Kind::Cycle);
        if (++objects_ > opts_.limits.max_objects) return fail(Error::Kind::TooLarge, "too many objects");
        return locate(ref);
    }

    std::expected<Value, Error> object(std::uint64_t ref, std::size_t depth) {
        auto at = enter(ref, depth);
        if (!at) return std::unexpected(at.error());
        return object_at(*at, ref, depth);
    }

    // A value built straight in the result, not moved into it.
    template <class... Args>
    static std::expected<Value, Error> made(Args&&... args) {
        return std::expected<Value, Error>(std::in_place, std::forward<Args>(args)...);
    }

    std::expected<Value, Error> object_at(std::size_t pos, std::uint64_t ref, std::size_t depth) {
        const std::uint8_t m = b_[pos];
        const std::uint8_t low = m & 0x0F;
        switch (m >> 4) {
            case 0x0:
                if (m == 0x08) return made(false);
                if (m == 0x09) return made(true);
                return fail(Error::Kind::Malformed, fmt::format("unsupported object 0x{:02x}", m));
            case 0x1: {
                if (low > 4) return fail(Error::Kind::Malformed, "bad integer width");
                const std::size_t w = std::size_t{1} << low;
                if (!have(pos + 1, w)) return fail(Error::Kind::Malformed, "truncated integer");
                if (w < 8) return made(Integer(be(pos + 1, w)));
                if (w == 8) return made(Integer(static_cast<std::int64_t>(be(pos + 1, 8))));
                // 16 bytes, signed 128-bit: we hold [-2^63, 2^64-1].
                const std::uint64_t hi = be(pos + 1, 8);
                const std::uint64_t lo = be(pos + 9, 8);
                if (hi == 0) return made(Integer(lo));
                if (hi == ~std::uint64_t{0} && (lo >> 63) == 1) return made(Integer(static_cast<std::int64_t>(lo)));
                return fail(Error::Kind::Malformed, "integer out of range");
            }
            case 0x2: {
                if (low == 2 && have(pos + 1, 4))
                    return made(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(pos + 1, 4)))));
                if (low == 3 && have(pos + 1, 8)) return made(std::bit_cast<double>(be(pos + 1, 8)));
                return fail(Error::Kind::Malformed, "bad real");
            }
            case 0x3:
                if (m != 0x33 || !have(pos + 1, 8)) return fail(Error::Kind::Malformed, "bad date");
                return made(Date{std::bit_cast<double>(be(pos + 1, 8))});
            case 0x4: {
                auto n = length(pos, m);
                if (!n) return std::unexpected(n.error());
                if (!have(pos, *n)) return fail(Error::Kind::Malformed, "data out of range");
                if (!charge(*n)) return fail(Error::Kind::TooLarge, "values too large");
                return made(Data(b_.begin() + pos, b_.begin() + pos + *n));
            }
            case 0x5: {
                auto text = ascii_at(pos);
                if (!text) return std::unexpected(text.error());
                return made(*text);
            }
            case 0x6: {
                auto n = length(pos, m);
                if (!n) return std::unexpected(n.error());
                if (*n > end_ / 2 || !have(pos, 2 * *n)) return fail(Error::Kind::Malformed, "string out of range");
                if (!charge(*n * 3)) return fail(Error::Kind::TooLarge, "values too large");
                std::string s;
                s.reserve(*n);
                for (std::uint64_t i = 0; i < *n; ++i) {
                    std::uint32_t u = static_cast<std::uint32_t>(be(pos + 2 * i, 2));
                    if (u >= 0xDC00 && u <= 0xDFFF) return fail(Error::Kind::InvalidUtf8, "unpaired surrogate");
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (i + 1 >= *n) return fail(Error::Kind::InvalidUtf8, "unpaired surrogate");
                        const auto lo = static_cast<std::uint32_t>(be(pos + 2 * (i + 1), 2));
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail(Error::Kind::InvalidUtf8, "unpaired surrogate");
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        ++i;
                    }
                    append_utf8(s, u);
                }
                return made(std::move(s));
            }
            case 0x8: {
                auto uid = uid_at(pos);
                if (!uid) return std::unexpected(uid.error());
                return made(*uid);
            }
            case 0xA: {
                auto refs = refs_at(pos);
                if (!refs) return std::unexpected(refs.error());
                const std::uint64_t n = refs->count;
                active_[ref] = true;
                Array out;
                // The count is the peer's word; every member costs an object, so the
                // remaining budget is all that can ever be filled.
                out.reserve(std::min<std::uint64_t>(n, opts_.limits.max_objects - objects_));
                for (std::uint64_t i = 0; i < n; ++i) {
                    const std::uint64_t member = this->ref(*refs, i);
                    auto at = enter(member, depth + 1);
                    if (!at) return std::unexpected(at.error());
                    // Arrays of UIDs (a keyed archive's member lists) are the bulk of
                    // many documents: those members go straight in.
                    if (b_[*at] >> 4 == 0x8) {
                        auto uid = uid_at(*at);
                        if (!uid) return std::unexpected(uid.error());
                        out.emplace_back(*uid);
                        continue;
                    }
                    auto v = object_at(*at, member, depth + 1);
                    if (!v) return v;
                    out.push_back(std::move(*v));
                }
                active_[ref] = false;
                return made(std::move(out));
            }
            case 0xD: {
                auto refs = refs_at(pos);
                if (!refs) return std::unexpected(refs.error());
                const std::uint64_t n = refs->count;
                active_[ref] = true;
                Dictionary out;
                out.reserve(std::min<std::uint64_t>(n, (opts_.limits.max_objects - objects_) / 2));
                std::string scratch;
                for (std::uint64_t i = 0; i < n; ++i) {
                    auto k = key_at(this->ref(*refs, i), depth + 1, scratch);
                    if (!k) return std::unexpected(k.error());
                    const std::uint64_t member = this->ref(*refs, n + i);
                    auto at = enter(member, depth + 1);
                    if (!at) return std::unexpected(at.error());
                    // Each entry is made where it stays: an ASCII string value, the
                    // common case, is copied once from the bytes, anything else moved in.
                    if (b_[*at] >> 4 == 0x5) {
                        auto text = ascii_at(*at);
                        if (!text) return std::unexpected(text.error());
                        if (out.try_emplace(*k, *text)) continue;
                        if (opts_.duplicate_keys == DuplicateKeys::Reject)
                            return fail(Error::Kind::DuplicateKey, std::string(*k));
                        *out.get(*k) = Value(*text);
                        continue;
                    }
                    auto v = object_at(*at, member, depth + 1);
                    if (!v) return v;
                    if (out.try_emplace(*k, std::move(*v))) continue;
                    if (opts_.duplicate_keys == DuplicateKeys::Reject)
                        return fail(Error::Kind::DuplicateKey, std::string(*k));
                    *out.get(*k) = std::move(*v);
                }
                active_[ref] = false;
                return made(std::move(out));
            }
            default: return fail(Error::Kind::Malformed, fmt::format("unsupported object 0x{:02x}", m));
        }
    }

    std::span<const std::uint8_t> b_;
    const ReadOptions& opts_;
    std::size_t offset_size_ = 0;
    std::size_t ref_size_ = 0;
    std::size_t end_ = 0;
    std::size_t table_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t top_ = 0;
    std::vector<bool> active_;
    std::size_t objects_ = 0;
    std::size_t value_bytes_ = 0;
};

}  // namespace pellix::plist::bplist
