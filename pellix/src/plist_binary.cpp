// The binary property-list form ("bplist00"): a header, the objects, an offset
// table and a 32-byte trailer. The reader trusts nothing in the file: every offset,
// count and reference is checked against the bytes actually present, references
// back into an object being read are refused, and what shared references expand
// into is bounded by the read limits.
#include "pellix/plist.hpp"
#include "plist_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellix::plist {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// ---------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

// Appends `s` (valid UTF-8) as UTF-16BE; returns the number of code units.
std::size_t append_utf16be(std::vector<std::uint8_t>& out, std::string_view s) {
    std::size_t units = 0;
    auto put = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u));
        ++units;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp;
        const unsigned char c = p[i];
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if (c < 0xE0) {
            cp = (static_cast<std::uint32_t>(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            i += 2;
        } else if (c < 0xF0) {
            cp = (static_cast<std::uint32_t>(c & 0x0F) << 12) | (static_cast<std::uint32_t>(p[i + 1] & 0x3F) << 6) |
                 (p[i + 2] & 0x3F);
            i += 3;
        } else {
            cp = (static_cast<std::uint32_t>(c & 0x07) << 18) | (static_cast<std::uint32_t>(p[i + 1] & 0x3F) << 12) |
                 (static_cast<std::uint32_t>(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            i += 4;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return units;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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

// ---------------------------------------------------------------------------------
// Writer

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::size_t width_for(std::uint64_t max) {
    if (max <= 0xFF) return 1;
    if (max <= 0xFFFF) return 2;
    if (max <= 0xFFFFFFFFu) return 4;
    return 8;
}

class BinaryWriter {
public:
    std::expected<std::vector<std::uint8_t>, Error> run(const Value& top) {
        if (auto r = flatten(top); !r) return std::unexpected(r.error());
        ref_size_ = width_for(objects_.size());
        out_.assign(kMagic.begin(), kMagic.end());
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const auto& o : objects_) {
            offsets.push_back(out_.size());
            write_object(o);
        }
        const std::uint64_t table = out_.size();
        const std::size_t offset_size = width_for(offsets.empty() ? 0 : offsets.back());
        for (auto off : offsets) put_be(out_, off, offset_size);
        // Trailer: 5 unused bytes, sort version, offset width, reference width,
        // object count, top object, offset-table position.
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offset_size));
        out_.push_back(static_cast<std::uint8_t>(ref_size_));
        put_be(out_, objects_.size(), 8);
        put_be(out_, 0, 8);
        put_be(out_, table, 8);
        return std::move(out_);
    }

private:
    struct Object {
        const Value* value = nullptr;        // null for a dictionary key
        const std::string* key = nullptr;
        std::size_t children = 0;            // first index into refs_
        std::size_t count = 0;               // members (pairs for a dictionary)
    };

    std::expected<std::size_t, Error> string_object(const std::string* s, const Value* v) {
        if (auto it = strings_.find(*s); it != strings_.end()) return it->second;
        if (find_invalid_utf8(*s)) return std::unexpected(make_error(Error::Kind::InvalidUtf8, "string"));
        const std::size_t idx = objects_.size();
        objects_.push_back(Object{v, v ? nullptr : s, 0, 0});
        strings_.emplace(std::string_view(*s), idx);
        return idx;
    }

    std::expected<std::size_t, Error> flatten(const Value& v) {
        if (const auto* s = v.as_string()) return string_object(s, &v);
        const std::size_t idx = objects_.size();
        objects_.push_back(Object{&v, nullptr, 0, 0});
        if (const auto* a = v.as_array()) {
            std::vector<std::uint64_t> kids;
            kids.reserve(a->size());
            for (const auto& e : *a) {
                auto k = flatten(e);
                if (!k) return k;
                kids.push_back(*k);
            }
            objects_[idx].children = refs_.size();
            objects_[idx].count = a->size();
            refs_.insert(refs_.end(), kids.begin(), kids.end());
        } else if (const auto* d = v.as_dictionary()) {
            std::vector<std::uint64_t> kids;
            kids.reserve(2 * d->size());
            for (const auto& [k, e] : *d) {
                auto r = string_object(&k, nullptr);
                if (!r) return r;
                kids.push_back(*r);
            }
            for (const auto& [k, e] : *d) {
                auto r = flatten(e);
                if (!r) return r;
                kids.push_back(*r);
            }
            objects_[idx].children = refs_.size();
            objects_[idx].count = d->size();
            refs_.insert(refs_.end(), kids.begin(), kids.end());
        }
        return idx;
    }

    void marker(std::uint8_t type, std::uint64_t count) {
        if (count < 15) {
            out_.push_back(static_cast<std::uint8_t>(type | count));
            return;
        }
        out_.push_back(static_cast<std::uint8_t>(type | 0x0F));
        const std::size_t w = width_for(count);
        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(w)));
        put_be(out_, count, w);
    }

    void write_string(const std::string& s) {
        const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            marker(0x50, s.size());
            out_.insert(out_.end(), s.begin(), s.end());
            return;
        }
        std::vector<std::uint8_t> utf16;
        utf16.reserve(2 * s.size());
        const std::size_t units = append_utf16be(utf16, s);
        marker(0x60, units);
        out_.insert(out_.end(), utf16.begin(), utf16.end());
    }

    void write_object(const Object& o) {
        if (o.key) {
            write_string(*o.key);
            return;
        }
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Array>) {
                    marker(0xA0, o.count);
                    for (std::size_t i = 0; i < o.count; ++i) put_be(out_, refs_[o.children + i], ref_size_);
                } else if constexpr (std::is_same_v<T, Dictionary>) {
                    marker(0xD0, o.count);
                    for (std::size_t i = 0; i < 2 * o.count; ++i) put_be(out_, refs_[o.children + i], ref_size_);
                } else if constexpr (std::is_same_v<T, bool>) {
                    out_.push_back(x ? 0x09 : 0x08);
                } else if constexpr (std::is_same_v<T, Data>) {
                    marker(0x40, x.size());
                    out_.insert(out_.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, Date>) {
                    out_.push_back(0x33);
                    put_be(out_, std::bit_cast<std::uint64_t>(x.seconds_since_2001), 8);
                } else if constexpr (std::is_same_v<T, double>) {
                    out_.push_back(0x23);
                    put_be(out_, std::bit_cast<std::uint64_t>(x), 8);
                } else if constexpr (std::is_same_v<T, Integer>) {
                    if (x.is_negative()) {
                        out_.push_back(0x13);
                        put_be(out_, x.bits(), 8);
                    } else if (x.bits() > static_cast<std::uint64_t>(INT64_MAX)) {
                        // Above 2^63-1 only a 16-byte (signed 128-bit) integer holds it.
                        out_.push_back(0x14);
                        put_be(out_, 0, 8);
                        put_be(out_, x.bits(), 8);
                    } else {
                        const std::size_t w = x.bits() <= 0xFF ? 1 : x.bits() <= 0xFFFF ? 2 : x.bits() <= 0xFFFFFFFFu ? 4 : 8;
                        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(w)));
                        put_be(out_, x.bits(), w);
                    }
                } else if constexpr (std::is_same_v<T, std::string>) {
                    write_string(x);
                } else if constexpr (std::is_same_v<T, Uid>) {
                    const std::size_t w = width_for(x.value);
                    out_.push_back(static_cast<std::uint8_t>(0x80 | (w - 1)));
                    put_be(out_, x.value, w);
                }
            },
            o.value->storage());
    }

    std::vector<Object> objects_;
    std::vector<std::uint64_t> refs_;
    std::unordered_map<std::string_view, std::size_t> strings_;
    std::vector<std::uint8_t> out_;
    std::size_t ref_size_ = 1;
};

// ---------------------------------------------------------------------------------
// Reader

class BinaryReader {
public:
    BinaryReader(std::span<const std::uint8_t> b, const ReadOptions& o) : b_(b), opts_(o) {}

    std::expected<Value, Error> run() {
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
        active_.assign(count, false);
        return object(top, 1);
    }

private:
    // Writers pick any width from 1 to 8 bytes (3-byte offsets are common).
    static bool valid_width(std::size_t w) { return w >= 1 && w <= 8; }

    static std::unexpected<Error> fail(Error::Kind k, std::string detail = {}) {
        return std::unexpected(make_error(k, std::move(detail)));
    }

    std::uint64_t be(std::size_t pos, std::size_t width) const {
        const std::uint8_t* p = b_.data() + pos;
        switch (width) {
            case 1: return p[0];
            case 2: return std::uint64_t{p[0]} << 8 | p[1];
            default: break;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
        return v;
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

    bool charge(std::size_t n) {
        value_bytes_ += n;
        return value_bytes_ <= opts_.limits.max_value_bytes;
    }

    std::expected<std::string, Error> string_at(std::uint64_t ref, std::size_t depth) {
        auto at = enter(ref, depth);
        if (!at) return std::unexpected(at.error());
        // Keys are nearly always ASCII strings: read straight into the key.
        if (b_[*at] >> 4 == 0x5) {
            auto text = ascii_at(*at);
            if (!text) return std::unexpected(text.error());
            return std::string(*text);
        }
        auto v = object_at(*at, ref, depth);
        if (!v) return std::unexpected(v.error());
        if (auto* s = std::get_if<std::string>(&v->storage())) return std::move(*s);
        return fail(Error::Kind::Malformed, "dictionary key is not a string");
    }

    // The position of object `ref`, counted against the limits, when it may be read at
    // `depth`.
    std::expected<std::size_t, Error> enter(std::uint64_t ref, std::size_t depth) {
        if (ref >= count_) return fail(Error::Kind::Malformed, "reference out of range");
        if (depth > opts_.limits.max_depth) return fail(Error::Kind::TooDeep);
        if (active_[ref]) return fail(Error::Kind::Cycle);
        if (++objects_ > opts_.limits.max_objects) return fail(Error::Kind::TooLarge, "too many objects");
        const std::uint64_t off = be(table_ + ref * offset_size_, offset_size_);
        if (off < kMagic.size() || off >= end_) return fail(Error::Kind::Malformed, "object offset out of range");
        return static_cast<std::size_t>(off);
    }

    std::expected<Uid, Error> uid_at(std::size_t pos) const {
        const std::size_t w = (b_[pos] & 0x0F) + 1u;
        if (w > 8 || !have(pos + 1, w)) return fail(Error::Kind::Malformed, "bad UID");
        return Uid{be(pos + 1, w)};
    }

    // The ASCII string object at `pos`, viewed in place: the caller makes the one
    // copy, straight into its key or value.
    std::expected<std::string_view, Error> ascii_at(std::size_t pos) {
        auto n = length(pos, b_[pos]);
        if (!n) return std::unexpected(n.error());
        if (!have(pos, *n)) return fail(Error::Kind::Malformed, "string out of range");
        if (!charge(*n)) return fail(Error::Kind::TooLarge, "values too large");
        const std::uint8_t* text = b_.data() + pos;
        // Eight bytes at a time, the high bits gathered and tested once: most strings of
        // a document are of this kind, and a branch per byte showed in decoding.
        std::uint64_t high = 0;
        std::size_t i = 0;
        for (; i + 8 <= *n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text + i, 8);
            high |= word;
        }
        for (; i < *n; ++i) high |= text[i];
        if (high & 0x8080808080808080u) return fail(Error::Kind::InvalidUtf8, "non-ASCII byte in an ASCII string");
        return std::string_view(reinterpret_cast<const char*>(text), *n);
    }

    std::expected<Value, Error> object(std::uint64_t ref, std::size_t depth) {
        auto at = enter(ref, depth);
        if (!at) return std::unexpected(at.error());
        return object_at(*at, ref, depth);
    }

    std::expected<Value, Error> object_at(std::size_t pos, std::uint64_t ref, std::size_t depth) {
        const std::uint8_t m = b_[pos];
        const std::uint8_t low = m & 0x0F;
        switch (m >> 4) {
            case 0x0:
                if (m == 0x08) return Value(false);
                if (m == 0x09) return Value(true);
                return fail(Error::Kind::Malformed, fmt::format("unsupported object 0x{:02x}", m));
            case 0x1: {
                if (low > 4) return fail(Error::Kind::Malformed, "bad integer width");
                const std::size_t w = std::size_t{1} << low;
                if (!have(pos + 1, w)) return fail(Error::Kind::Malformed, "truncated integer");
                if (w < 8) return Value(Integer(be(pos + 1, w)));
                if (w == 8) return Value(Integer(static_cast<std::int64_t>(be(pos + 1, 8))));
                // 16 bytes, signed 128-bit: we hold [-2^63, 2^64-1].
                const std::uint64_t hi = be(pos + 1, 8);
                const std::uint64_t lo = be(pos + 9, 8);
                if (hi == 0) return Value(Integer(lo));
                if (hi == ~std::uint64_t{0} && (lo >> 63) == 1) return Value(Integer(static_cast<std::int64_t>(lo)));
                return fail(Error::Kind::Malformed, "integer out of range");
            }
            case 0x2: {
                if (low == 2 && have(pos + 1, 4))
                    return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(pos + 1, 4)))));
                if (low == 3 && have(pos + 1, 8)) return Value(std::bit_cast<double>(be(pos + 1, 8)));
                return fail(Error::Kind::Malformed, "bad real");
            }
            case 0x3:
                if (m != 0x33 || !have(pos + 1, 8)) return fail(Error::Kind::Malformed, "bad date");
                return Value(Date{std::bit_cast<double>(be(pos + 1, 8))});
            case 0x4: {
                auto n = length(pos, m);
                if (!n) return std::unexpected(n.error());
                if (!have(pos, *n)) return fail(Error::Kind::Malformed, "data out of range");
                if (!charge(*n)) return fail(Error::Kind::TooLarge, "values too large");
                return Value(Data(b_.begin() + pos, b_.begin() + pos + *n));
            }
            case 0x5: {
                auto text = ascii_at(pos);
                if (!text) return std::unexpected(text.error());
                return Value(*text);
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
                return Value(std::move(s));
            }
            case 0x8: {
                auto uid = uid_at(pos);
                if (!uid) return std::unexpected(uid.error());
                return Value(*uid);
            }
            case 0xA: {
                auto n = length(pos, m);
                if (!n) return std::unexpected(n.error());
                if (*n > end_ / ref_size_ || !have(pos, *n * ref_size_))
                    return fail(Error::Kind::Malformed, "array out of range");
                active_[ref] = true;
                Array out;
                // The count is the peer's word; every member costs an object, so the
                // remaining budget is all that can ever be filled.
                out.reserve(std::min<std::uint64_t>(*n, opts_.limits.max_objects - objects_));
                for (std::uint64_t i = 0; i < *n; ++i) {
                    const std::uint64_t member = be(pos + i * ref_size_, ref_size_);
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
                return Value(std::move(out));
            }
            case 0xD: {
                auto n = length(pos, m);
                if (!n) return std::unexpected(n.error());
                if (*n > end_ / (2 * ref_size_) || !have(pos, 2 * *n * ref_size_))
                    return fail(Error::Kind::Malformed, "dictionary out of range");
                active_[ref] = true;
                Dictionary out;
                out.reserve(std::min<std::uint64_t>(*n, (opts_.limits.max_objects - objects_) / 2));
                for (std::uint64_t i = 0; i < *n; ++i) {
                    auto k = string_at(be(pos + i * ref_size_, ref_size_), depth + 1);
                    if (!k) return std::unexpected(k.error());
                    auto v = object(be(pos + (*n + i) * ref_size_, ref_size_), depth + 1);
                    if (!v) return v;
                    if (!out.try_insert(std::move(*k), std::move(*v))) {
                        if (opts_.duplicate_keys == DuplicateKeys::Reject)
                            return fail(Error::Kind::DuplicateKey, std::move(*k));
                        out.insert(std::move(*k), std::move(*v));
                    }
                }
                active_[ref] = false;
                return Value(std::move(out));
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
    std::vector<bool> active_;
    std::size_t objects_ = 0;
    std::size_t value_bytes_ = 0;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> to_binary(const Value& value) { return BinaryWriter{}.run(value); }

std::expected<Value, Error> from_binary(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
    return BinaryReader(bytes, options).run();
}

}  // namespace pellix::plist
