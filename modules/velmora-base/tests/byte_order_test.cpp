/*
 * Checks big-endian and little-endian loads, stores and appends against one shared byte sequence,
 * kWire. Little-endian cases use the byte-reversed number, so both orders must meet the same bytes
 * in memory.
 */
#include "velmora_base/byte_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace byte_order_test {

using namespace velmora_base;
using Bytes = std::vector<std::uint8_t>;

// Bytes with the top bit set in every position catch a sign-extended or narrowed shift.
const std::uint8_t kWire[8] = {0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88};

TEST(ByteOrder, LoadsEveryWidthInBothOrders) {
    EXPECT_EQ(load_be16(kWire), 0xF1E2u);
    EXPECT_EQ(load_be24(kWire), 0xF1E2D3u);
    EXPECT_EQ(load_be32(kWire), 0xF1E2D3C4u);
    EXPECT_EQ(load_be64(kWire), 0xF1E2D3C4B5A69788ull);
    EXPECT_EQ(load_le16(kWire), 0xE2F1u);
    EXPECT_EQ(load_le32(kWire), 0xC4D3E2F1u);
    EXPECT_EQ(load_le64(kWire), 0x8897A6B5C4D3E2F1ull);
    // The variable-width load reads just the leading bytes asked for: width 3 gives 0xF1E2D3, and
    // width 0 gives 0.
    const struct {
        std::size_t width;
        std::uint64_t value;
    } widths[] = {{0, 0}, {1, 0xF1}, {3, 0xF1E2D3}, {5, 0xF1E2D3C4B5ull}, {8, 0xF1E2D3C4B5A69788ull}};
    for (const auto& w : widths) EXPECT_EQ(load_be_n(kWire, w.width), w.value) << w.width;
}

TEST(ByteOrder, StoresAndAppendsGiveTheWireBytes) {
    std::uint8_t b[8] = {};
    store_be64(b, 0xF1E2D3C4B5A69788ull);
    EXPECT_EQ(Bytes(b, b + 8), Bytes(kWire, kWire + 8));
    store_le64(b, 0x8897A6B5C4D3E2F1ull);
    EXPECT_EQ(Bytes(b, b + 8), Bytes(kWire, kWire + 8));

    // The leading zero byte shows that appends add to the vector and do not overwrite it.
    Bytes out{0x00};
    append_be16(out, 0xF1E2);
    append_be24(out, 0xF1E2D3);
    append_be32(out, 0xF1E2D3C4);
    append_le16(out, 0xE2F1);
    append_le32(out, 0xC4D3E2F1);
    append_be_n(out, 0xF1E2D3, 3);
    // Width 0 must append nothing, even for a value that is not zero.
    append_be_n(out, 0xFFFF, 0);
    EXPECT_EQ(out, (Bytes{0x00, 0xF1, 0xE2, 0xF1, 0xE2, 0xD3, 0xF1, 0xE2, 0xD3, 0xC4, 0xF1, 0xE2, 0xF1, 0xE2, 0xD3,
                          0xC4, 0xF1, 0xE2, 0xD3}));

    // The 64-bit appends get their own vector, whose two halves must each equal kWire.
    Bytes wide;
    append_be64(wide, 0xF1E2D3C4B5A69788ull);
    append_le64(wide, 0x8897A6B5C4D3E2F1ull);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 8), Bytes(kWire, kWire + 8));
    EXPECT_EQ(Bytes(wide.begin() + 8, wide.end()), Bytes(kWire, kWire + 8));
}

}  // namespace byte_order_test
