// The binary property-list form ("bplist00"): a header, the objects, an offset
// table and a 32-byte trailer. The reader trusts nothing in the file: every offset,
// count and reference is checked against the bytes actually present, references
// back into an object being read are refused, and what shared references expand
// into is bounded by the read limits.
#include "pellix/plist.hpp"
#include "velmora_base/utf8.hpp"
#include "plist_binary_reader.hpp"
#include "plist_error.hpp"

#include <fmt/format.h>
#include <velmora_base/byte_order.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellix::plist {

namespace {

using bplist::kMagic;

// ---------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

// Appends `s` (valid UTF-8) as UTF-16BE; returns the number of code units.
std::size_t append_utf16be(std::vector<std::uint8_t>& out, std::string_view s) {
    // The lead byte alone decides how many bytes are read, with no check against the end of `s`.
    // The writer therefore validates each string in `string_object` before it can get here.
    std::size_t units = 0;
    auto put = [&](std::uint32_t u) {
        velmora_base::append_be16(out, static_cast<std::uint16_t>(u));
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
            // For the bytes C3 A9 this gives (0x03 << 6) | 0x29 = 0xE9.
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
        // Code points above 0xFFFF take a surrogate pair and count as two units: 0x1F600 leaves
        // 0xF600, which gives D83D and DE00.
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

// ---------------------------------------------------------------------------------
// Writer

using velmora_base::append_be_n;

// Picks the smallest of the widths 1, 2, 4 and 8 that holds `max`: 255 needs one byte, 256 two.
std::size_t width_for(std::uint64_t max) {
    if (max <= 0xFF) return 1;
    if (max <= 0xFFFF) return 2;
    if (max <= 0xFFFFFFFFu) return 4;
    return 8;
}

// Works in two passes: `flatten` numbers the objects, which fixes the width of a reference, and
// `write_object` then emits them in that order. It keeps pointers into the value, which must stay
// unchanged until `run` returns. The lists are not reset, so each value needs a fresh writer.
class BinaryWriter {
public:
    std::expected<std::vector<std::uint8_t>, Error> run(const Value& top) {
        if (auto r = flatten(top); !r) return std::unexpected(r.error());
        // Sized for the count, which is one more than the highest index, so 256 objects already
        // get two-byte references.
        ref_size_ = width_for(objects_.size());
        out_.assign(kMagic.begin(), kMagic.end());
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const auto& o : objects_) {
            // Taken before the object is written, and counted from the start of the output, header
            // included.
            offsets.push_back(out_.size());
            write_object(o);
        }
        const std::uint64_t table = out_.size();
        // Offsets only grow, so the last one sets the width for the whole table.
        const std::size_t offset_size = width_for(offsets.empty() ? 0 : offsets.back());
        for (auto off : offsets) append_be_n(out_, off, offset_size);
        // Trailer: 5 unused bytes, sort version, offset width, reference width,
        // object count, top object, offset-table position.
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offset_size));
        out_.push_back(static_cast<std::uint8_t>(ref_size_));
        append_be_n(out_, objects_.size(), 8);
        // The top object is number 0 because `flatten` adds a value before its members.
        append_be_n(out_, 0, 8);
        append_be_n(out_, table, 8);
        return std::move(out_);
    }

private:
    struct Object {
        const Value* value = nullptr;        // null for a dictionary key
        const std::string* key = nullptr;
        std::size_t children = 0;            // first index into refs_
        std::size_t count = 0;               // members (pairs for a dictionary)
    };

    // Equal strings share one object, whether they serve as key or value: a dictionary that maps
    // "a" to "a" stores the text once. The map's views point into the source value, not into
    // copies.
    std::expected<std::size_t, Error> string_object(const std::string* s, const Value* v) {
        if (auto it = strings_.find(*s); it != strings_.end()) return it->second;
        if (velmora_base::utf8::find_invalid(*s)) return std::unexpected(make_error(Error::Kind::InvalidUtf8, "string"));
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
            // Indices are collected locally because the recursive calls append to `refs_` as well,
            // and a container's own references must lie side by side.
            std::vector<std::uint64_t> kids;
            kids.reserve(a->size());
            for (const auto& e : *a) {
                auto k = flatten(e);
                if (!k) return k;
                kids.push_back(*k);
            }
            // Reached by index, not by a kept reference, since the recursion may have reallocated
            // `objects_`.
            objects_[idx].children = refs_.size();
            objects_[idx].count = a->size();
            refs_.insert(refs_.end(), kids.begin(), kids.end());
        } else if (const auto* d = v.as_dictionary()) {
            std::vector<std::uint64_t> kids;
            kids.reserve(2 * d->size());
            // The format lists all keys before all values. For a=1, b=2 at the top, the dictionary
            // is object 0 and its references are 1, 2 for the keys and 3, 4 for the values, while
            // `count` stays 2.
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

    // Counts below 15 fit in the low half of the type byte. Larger ones put 0xF there and follow
    // as an integer object: an ASCII string of 300 characters starts 5F 11 01 2C.
    void marker(std::uint8_t type, std::uint64_t count) {
        if (count < 15) {
            out_.push_back(static_cast<std::uint8_t>(type | count));
            return;
        }
        out_.push_back(static_cast<std::uint8_t>(type | 0x0F));
        const std::size_t w = width_for(count);
        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(w)));
        append_be_n(out_, count, w);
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
        // The count is in UTF-16 code units, not bytes: a single U+00E9 is written as 61 00 E9.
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
                    for (std::size_t i = 0; i < o.count; ++i) append_be_n(out_, refs_[o.children + i], ref_size_);
                } else if constexpr (std::is_same_v<T, Dictionary>) {
                    marker(0xD0, o.count);
                    for (std::size_t i = 0; i < 2 * o.count; ++i) append_be_n(out_, refs_[o.children + i], ref_size_);
                } else if constexpr (std::is_same_v<T, bool>) {
                    out_.push_back(x ? 0x09 : 0x08);
                } else if constexpr (std::is_same_v<T, Data>) {
                    marker(0x40, x.size());
                    out_.insert(out_.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, Date>) {
                    out_.push_back(0x33);
                    append_be_n(out_, std::bit_cast<std::uint64_t>(x.seconds_since_2001), 8);
                } else if constexpr (std::is_same_v<T, double>) {
                    out_.push_back(0x23);
                    append_be_n(out_, std::bit_cast<std::uint64_t>(x), 8);
                } else if constexpr (std::is_same_v<T, Integer>) {
                    // Negative numbers take the full eight bytes, because the format reads the
                    // shorter widths as unsigned.
                    if (x.is_negative()) {
                        out_.push_back(0x13);
                        append_be_n(out_, x.bits(), 8);
                    } else if (x.bits() > static_cast<std::uint64_t>(INT64_MAX)) {
                        // Above 2^63-1 only a 16-byte (signed 128-bit) integer holds it.
                        out_.push_back(0x14);
                        // The upper half is zero, so the 128-bit value stays positive.
                        append_be_n(out_, 0, 8);
                        append_be_n(out_, x.bits(), 8);
                    } else {
                        const std::size_t w = x.bits() <= 0xFF ? 1 : x.bits() <= 0xFFFF ? 2 : x.bits() <= 0xFFFFFFFFu ? 4 : 8;
                        // The low bits hold the base-two logarithm of the width: 256 is written as
                        // 11 01 00.
                        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(w)));
                        append_be_n(out_, x.bits(), w);
                    }
                } else if constexpr (std::is_same_v<T, std::string>) {
                    write_string(x);
                } else if constexpr (std::is_same_v<T, Uid>) {
                    const std::size_t w = width_for(x.value);
                    // Here the low bits hold the width minus one, not its logarithm: 300 is
                    // written as 81 01 2C.
                    out_.push_back(static_cast<std::uint8_t>(0x80 | (w - 1)));
                    append_be_n(out_, x.value, w);
                }
            },
            o.value->storage());
    }

    std::vector<Object> objects_;
    // One flat list for all containers; each owns the slice that starts at its `children`, twice
    // `count` long for a dictionary.
    std::vector<std::uint64_t> refs_;
    std::unordered_map<std::string_view, std::size_t> strings_;
    std::vector<std::uint8_t> out_;
    std::size_t ref_size_ = 1;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> to_binary(const Value& value) { return BinaryWriter{}.run(value); }

std::expected<Value, Error> from_binary(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
    return bplist::BinaryReader(bytes, options).run();
}

}  // namespace pellix::plist
