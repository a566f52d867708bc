// A short, deterministic mutation run over both readers (the libFuzzer target needs
// clang; this one runs in every test build under the sanitizers). Every mutated
// input must give a value or a clean error, and a value must round-trip.
#include "pellix/plist.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pellix::plist::plist_mutation_test {
namespace {

// The 17-byte data is too long for the count bits of a binary marker, and the accented string
// needs the UTF-16 form, so edits to the binary seed also land on those less common encodings.
Value seed_value() {
    return Dictionary{
        {"Request", "StartService"},
        {"n", std::int64_t{-12345}},
        {"u", ~std::uint64_t{0}},
        {"r", 2.5},
        {"d", Data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
        {"t", Date{-86400.0}},
        {"list", Array{true, false, Uid{9}, "h\xC3\xA9", Array{}, Dictionary{{"x", 1}}}},
    };
}

// The generator is used raw with % and no distribution object, so one rng_seed gives the same
// edits on every platform and a failing round number can be replayed.
void mutate_and_check(std::vector<std::uint8_t> seed, std::uint32_t rng_seed, int rounds) {
    std::mt19937 rng(rng_seed);
    ReadOptions options;
    options.limits.max_objects = 100000;
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::uint8_t> b = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Truncating at position 0 empties the buffer, and a further edit would then take a
        // remainder by zero.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            const std::size_t at = rng() % b.size();
            switch (rng() % 4) {
                case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
                case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                case 2: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 3: b.resize(at); break;
            }
        }
        // The reader is chosen from the first bytes, so an edit near the start can send the input
        // to a different reader than the test names.
        auto v = from_bytes(std::span<const std::uint8_t>(b), options);
        if (!v) continue;
        // Whatever a reader accepted must be writable as binary. XML may refuse some values, such
        // as a date out of range, so that result is dropped.
        auto bin = to_binary(*v);
        ASSERT_TRUE(bin) << "round " << i;
        auto back = from_binary(*bin);
        ASSERT_TRUE(back) << "round " << i;
        ASSERT_EQ(*back, *v) << "round " << i << "\n" << to_debug_string(*v) << "\n" << to_debug_string(*back);
        (void)to_xml(*v);
    }
}

TEST(PlistMutation, BinaryReaderSurvives) {
    auto bin = *to_binary(seed_value());
    mutate_and_check(bin, 1, 20000);
}

TEST(PlistMutation, XmlReaderSurvives) {
    auto xml = *to_xml(seed_value());
    mutate_and_check(std::vector<std::uint8_t>(xml.begin(), xml.end()), 2, 5000);
}

TEST(PlistMutation, TextReaderSurvives) {
    const std::string text = R"({ MessageType = Result; "k\tq" = ( a, "b \U00e9", <00ff>, { x = y; } ); n = 0; })";
    mutate_and_check(std::vector<std::uint8_t>(text.begin(), text.end()), 3, 5000);
}

}  // namespace
}  // namespace pellix::plist::plist_mutation_test
