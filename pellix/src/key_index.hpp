#pragma once
// The hash index of an insertion-ordered dictionary: an open-addressing table of
// entry positions, looked up through the entries' own keys, so no key is stored a
// second time and adding an entry allocates nothing once the table is sized.
//
// A slot packs the low 32 bits of the key's hash (upper half) and the entry position
// plus one (lower half); zero is an empty slot. The table is a power of two at least
// twice the entries, and linear probing keeps a lookup on one or two cache lines.
// Both property-list and XPC dictionaries use it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace pellix::detail {

class KeyIndex {
public:
    using Slots = std::vector<std::uint64_t>;

    /// Keys are short names (20 to 40 bytes is typical): they are read eight bytes at
    /// a time and the result mixed so that the low bits, which pick the slot, depend on
    /// every byte. The library's string hash reads them a byte at a time at the end and
    /// showed in decoding wide dictionaries.
    static std::uint32_t hash(std::string_view key) {
        constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
        const char* p = key.data();
        std::size_t n = key.size();
        std::uint64_t h = kMul ^ (n * 0xFF51AFD7ED558CCDu);
        for (; n >= 8; p += 8, n -= 8) h = mix(h, load(p, 8));
        if (n >= 4)
            h = mix(h, (load(p, 4) << 32) | load(p + n - 4, 4));
        else if (n > 0)
            h = mix(h, (byte(p[0]) << 16) | (byte(p[n / 2]) << 8) | byte(p[n - 1]));
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53u;
        h ^= h >> 29;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    /// Position of `key` (whose hash is `h`) among `entries`, pairs whose `first` is the key.
    template <class Entries>
    static std::optional<std::size_t> find(const Slots& slots, const Entries& entries, std::string_view key,
                                           std::uint32_t h) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t s = slots[i];
            if (s == 0) return std::nullopt;
            const std::size_t pos = static_cast<std::uint32_t>(s) - 1;
            if (static_cast<std::uint32_t>(s >> 32) == h && entries[pos].first == key) return pos;
        }
    }

    /// Sizes the table for `capacity` entries and indexes all of `entries`; a table
    /// already large enough is kept.
    template <class Entries>
    static void reserve(Slots& slots, const Entries& entries, std::size_t capacity) {
        const std::size_t want = std::bit_ceil(std::max<std::size_t>(2 * capacity, 16));
        if (slots.size() >= want) return;
        slots.assign(want, 0);
        for (std::size_t i = 0; i < entries.size(); ++i) place(slots, hash(entries[i].first), i);
    }

    /// Indexes the entry just appended at `pos`, whose key (hash `h`) was absent.
    template <class Entries>
    static void add(Slots& slots, const Entries& entries, std::size_t pos, std::uint32_t h) {
        if (2 * (pos + 1) > slots.size()) {
            reserve(slots, entries, 2 * (pos + 1));
            return;
        }
        place(slots, h, pos);
    }

    /// Drops the slot of the entry at `pos`, and points the slot of the entry at
    /// `moved_from` to `pos` (a swap-remove); call before the entries change.
    template <class Entries>
    static void remove(Slots& slots, const Entries& entries, std::size_t pos, std::size_t moved_from) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = slot_of(slots, hash(entries[pos].first), pos);
        // Backward-shift deletion: later members of the probe run move up so that no
        // lookup stops early at the hole.
        for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
            const std::uint64_t s = slots[j];
            if (s == 0) break;
            const std::size_t home = static_cast<std::uint32_t>(s >> 32) & mask;
            // The slot at j may fill the hole at i unless its home lies cyclically in (i, j].
            const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (stays) continue;
            slots[i] = s;
            i = j;
        }
        slots[i] = 0;
        if (moved_from != pos) {
            const std::size_t k = slot_of(slots, hash(entries[moved_from].first), moved_from);
            slots[k] = (slots[k] & 0xFFFFFFFF00000000u) | (pos + 1);
        }
    }

private:
    static std::uint64_t load(const char* p, std::size_t width) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, width);
        return w;
    }

    static std::uint64_t byte(char c) { return static_cast<unsigned char>(c); }

    static std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
        h = (h ^ word) * 0xBF58476D1CE4E5B9u;
        return h ^ (h >> 31);
    }

    static void place(Slots& slots, std::uint32_t h, std::size_t pos) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = h & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = (std::uint64_t{h} << 32) | (pos + 1);
    }

    static std::size_t slot_of(const Slots& slots, std::uint32_t h, std::size_t pos) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = h & mask;
        while (static_cast<std::uint32_t>(slots[i]) != pos + 1) i = (i + 1) & mask;
        return i;
    }
};

}  // namespace pellix::detail
