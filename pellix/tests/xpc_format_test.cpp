/*
 * Pins the XPC wire format byte by byte and checks how malformed input is refused. Small helpers
 * build the layers by hand: an object's bytes, the body with its magic and version before them,
 * and the message wrapper around the body. Tests can therefore corrupt one layer and leave the
 * others valid. Golden cases run in both directions, encoding to fixed bytes and decoding back,
 * while the decode tests check which error wins and where the depth and item limits lie. The last
 * tests cover debug text, the ordered dictionary and the conversion to and from property lists.
 */
#include "pellix/xpc/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xpc_format_test {

using namespace pellix;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Gives the object's own bytes, without the 8-byte body header that `encode()` puts in front.
Bytes object_bytes(const XPCObject& o) {
    Bytes out;
    o.encode_object(out);
    return out;
}

// Prepends the body header: four magic bytes, then the version 5 as a little-endian word.
// `XPCObject::decode` expects these 8 bytes before the object.
Bytes body_of(const Bytes& object) {
    Bytes out = {0x42, 0x37, 0x13, 0x42, 0x05, 0x00, 0x00, 0x00};
    out.insert(out.end(), object.begin(), object.end());
    return out;
}

// Writes the 24-byte wrapper header by hand: magic, 32-bit flags, 64-bit body length and 64-bit
// message id, the numbers little-endian, followed by the body. The length is the real body size
// unless `body_len_override` is given, which lets a test announce a size that the bytes do not
// match; all ones means no override.
Bytes wrapper(std::uint32_t flags, const Bytes& body, std::uint64_t id = 1, std::uint64_t body_len_override = ~0ull) {
    Bytes out = {0x92, 0x0B, 0xB0, 0x29};
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(flags >> (8 * i)));
    std::uint64_t len = body_len_override == ~0ull ? body.size() : body_len_override;
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(len >> (8 * i)));
    for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(id >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// If the decode unexpectedly succeeds, the failure is recorded and a placeholder error is
// returned, so the caller's checks still run without touching an absent error.
PellixError decode_error(const Bytes& b) {
    auto r = XPCMessage::decode(b);
    EXPECT_FALSE(r.has_value());
    return r ? PellixError(CdTunnelError::SizeMismatch) : r.error();
}

// Does the same as `decode_error` one layer down: the object gets a valid body header but no
// message wrapper, so the error comes from the object decoder.
PellixError object_error(const Bytes& object) {
    auto r = XPCObject::decode(body_of(object));
    EXPECT_FALSE(r.has_value());
    return r ? PellixError(CdTunnelError::SizeMismatch) : r.error();
}

XpcUuid sample_uuid() {
    return {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
}

}  // namespace

// `name` becomes part of the GoogleTest test name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct GoldenCase {
    const char* name;
    XPCObject object;
    Bytes bytes;
};

class XpcGolden : public testing::TestWithParam<GoldenCase> {};

// Decoding is fed the table's bytes and not the encoder's output, so a mistake made alike in both
// directions still shows.
TEST_P(XpcGolden, EncodesToTheBytesAndBack) {
    const auto& c = GetParam();
    EXPECT_EQ(object_bytes(c.object), c.bytes);
    // The body is written into one buffer sized up front.
    auto body = c.object.encode();
    // The 8 extra bytes are the body header.
    EXPECT_EQ(body.size(), 8 + c.bytes.size());
    EXPECT_EQ(body.capacity(), body.size());
    auto back = XPCObject::decode(body_of(c.bytes));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.object);
}

XPCObject dict_a_true() {
    XpcDictionary d;
    d.insert("a", true);
    return d;
}

// Each object starts with a little-endian type word. A string's length counts its NUL but not the
// padding to four bytes: "abcd" announces 5 and takes 8. The length of a dictionary or array
// includes its 4-byte item count: {a: true} is 4 for the count, 4 for the padded key and 8 for the
// bool, so 0x10, and an empty one still says 4. A date is nanoseconds: 1 s and 2 ns is 1000000002,
// or 0x3B9ACA02.
INSTANTIATE_TEST_SUITE_P(
    Table, XpcGolden,
    testing::Values(
        GoldenCase{"null", XPCObject(), {0x00, 0x10, 0x00, 0x00}},
        GoldenCase{"bool_true", true, {0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        GoldenCase{"bool_false", false, {0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"int64_minus_one", std::int64_t(-1),
                   {0x00, 0x30, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        GoldenCase{"uint64_max", std::uint64_t(0xFFFFFFFFFFFFFFFFull),
                   {0x00, 0x40, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        GoldenCase{"double_one", 1.0, {0x00, 0x50, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        GoldenCase{"date", XpcDate{std::chrono::sys_seconds(std::chrono::seconds(1)), 2},
                   {0x00, 0x70, 0x00, 0x00, 0x02, 0xca, 0x9a, 0x3b, 0, 0, 0, 0}},
        GoldenCase{"empty_dictionary", XpcDictionary(),
                   {0x00, 0xF0, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"empty_array", XPCObject::Array(),
                   {0x00, 0xE0, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"string_abc", "abc", {0x00, 0x90, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00}},
        GoldenCase{"string_abcd", "abcd",
                   {0x00, 0x90, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x64, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"string_empty", "", {0x00, 0x90, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"data_5", Bytes{1, 2, 3, 4, 5},
                   {0x00, 0x80, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 0, 0, 0}},
        GoldenCase{"data_empty", Bytes{}, {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        GoldenCase{"uuid", sample_uuid(),
                   {0x00, 0xA0, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67,
                    0x89, 0xab, 0xcd, 0xef}},
        GoldenCase{"dictionary_a_true", dict_a_true(),
                   {0x00, 0xF0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00, 0x00,
                    0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        GoldenCase{"array_null_int",
                   XPCObject::Array{XPCObject(), std::int64_t(7)},
                   {0x00, 0xE0, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                    0x00, 0x30, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0}},
        GoldenCase{"file_transfer", XPCObject::FileTransfer(7, XPCObject()),
                   {0x00, 0xA0, 0x01, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00}}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// The 44 bytes are 24 of wrapper, 8 of body header and 12 of empty dictionary. The length field
// says 0x14, which is 20, because it leaves out the wrapper.
TEST(XpcMessage, EmptyDictionaryWrapperIsTheWorkedExample) {
    auto bytes = XPCMessage(XPCFlag::AlwaysSet(), XPCObject(XpcDictionary()), std::nullopt).encode(1);
    ASSERT_TRUE(bytes.has_value());
    Bytes want = {0x92, 0x0B, 0xB0, 0x29, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42, 0x37, 0x13, 0x42, 0x05, 0x00,
                  0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(*bytes, want);
    EXPECT_EQ(want.size(), 44u);
}

// The id passed to `encode` goes on the wire and the stored 99 is ignored. Without an object not
// even a body header is written: the length is 0 and the message ends after 24 bytes.
TEST(XpcMessage, EncodeUsesTheGivenIdNotTheStoredOne) {
    XPCMessage m(XPCFlag::Custom(0x201), std::nullopt, 99);
    auto bytes = std::move(m).encode(1);
    ASSERT_TRUE(bytes.has_value());
    Bytes want = {0x92, 0x0B, 0xB0, 0x29, 0x01, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*bytes, want);
}

// Two messages lie back to back, as they may in a stream buffer, and `decode` reads just the
// first.
TEST(XpcMessage, DecodesWrapperFieldsAndIgnoresTrailingBytes) {
    Bytes first = wrapper(0x10101, body_of(object_bytes("hi")), 42);
    Bytes second = wrapper(0x1, {}, 43);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    auto m = XPCMessage::decode(both);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->flags, 0x10101u);
    EXPECT_EQ(m->message_id, 42u);
    ASSERT_TRUE(m->message.has_value());
    EXPECT_EQ(*m->message, XPCObject("hi"));
    // `xpc_body_len` reports the first message's body, here 20 bytes, so the next message starts
    // at 24 plus that value.
    EXPECT_EQ(xpc_body_len(both), first.size() - 24);
}

// The flags 0x101 include the data flag, yet the length alone decides whether there is an object.
TEST(XpcMessage, ZeroBodyLenMeansNoBodyWhateverTheFlags) {
    auto m = XPCMessage::decode(wrapper(0x101, {}));
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->message.has_value());
}

// The order of the checks is part of the contract, and so is the split between errors that more
// bytes could cure, for which `is_incomplete_xpc_message` holds, and those that no further input
// can cure.
TEST(XpcMessage, DecodeErrorsInOrder) {
    // Short header first, even when the magic is wrong too.
    Bytes short_bad(23, 0xEE);
    auto e = decode_error(short_bad);
    EXPECT_EQ(e.message(), "not enough bytes, expected 24, got 23");
    EXPECT_TRUE(is_incomplete_xpc_message(e));

    // Magic before the body length.
    Bytes bad_magic = wrapper(1, {}, 1, 100);
    bad_magic[0] = 0;
    EXPECT_EQ(decode_error(bad_magic).message(), "malformed XPC message");

    // Body not fully here.
    Bytes partial = wrapper(1, Bytes(50, 0), 1, 100);
    // 50 of the 100 announced bytes are here, so the message counts as incomplete.
    e = decode_error(partial);
    EXPECT_EQ(e.message(), "proclaimed packet size does not match actual size");
    EXPECT_TRUE(is_incomplete_xpc_message(e));

    // A huge announced length cannot overflow the comparison.
    Bytes huge = wrapper(1, {}, 1, 0xFFFFFFFFFFFFFFF0ull);
    // Adding the 24 header bytes to this length would wrap around 64 bits to 8, which would look
    // as if it fitted in the buffer.
    EXPECT_EQ(decode_error(huge).message(), "malformed XPC message");

    // Just over the cap: refused without waiting for it.
    Bytes over = wrapper(1, {}, 1, kMaxXpcBodyLen + 1);
    // The body is missing here as well, but the cap is checked first. Reported as incomplete, this
    // message would invite a reader to keep collecting a body that can never be accepted.
    e = decode_error(over);
    EXPECT_EQ(e.message(), "malformed XPC message");
    EXPECT_FALSE(is_incomplete_xpc_message(e));

    // A body shorter than its own header is malformed, not incomplete.
    e = decode_error(wrapper(1, {0x42, 0x37, 0x13, 0x42}));
    // The wording matches that of a short wrapper, but the announced 4 bytes are all present, so
    // the predicate has to tell the two apart.
    EXPECT_EQ(e.message(), "not enough bytes, expected 8, got 4");
    EXPECT_FALSE(is_incomplete_xpc_message(e));

    // Byte 0 belongs to the body's magic and byte 4 to its version; each is damaged alone so that
    // each check is seen by itself.
    Bytes bad_body_magic = body_of(object_bytes(XPCObject()));
    bad_body_magic[0] = 0;
    EXPECT_EQ(decode_error(wrapper(1, bad_body_magic)).message(), "invalid XPC magic");
    Bytes bad_version = body_of(object_bytes(XPCObject()));
    bad_version[4] = 4;
    EXPECT_EQ(decode_error(wrapper(1, bad_version)).message(), "unexpected XPC version");
}

// The type is compared as a whole little-endian word and printed in decimal: 0x6000 is 24576. The
// second case differs from null's 0x1000 only in its low byte and must not pass for null.
TEST(XpcObjectDecode, UnknownTypeCodes) {
    EXPECT_EQ(object_error({0x00, 0x60, 0x00, 0x00}).message(), "unknown XPC type: 24576");
    EXPECT_EQ(object_error({0x01, 0x10, 0x00, 0x00}).message(), "unknown XPC type: 4097");
}

// The data announces 16 bytes and has 2. Running out of bytes inside an object is reported as an
// end-of-file I/O error and not as a malformed message.
TEST(XpcObjectDecode, TruncatedDataIsAnIoError) {
    auto e = object_error({0x00, 0x80, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 1, 2});
    EXPECT_EQ(e.message(), "device socket io failed");
    ASSERT_NE(e.get<IoError>(), nullptr);
    EXPECT_EQ(e.get<IoError>()->kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.get<IoError>()->text, "failed to fill whole buffer");
    // The same error covers an int64 with 3 of its 8 bytes and, below, a type word cut in half.
    EXPECT_EQ(object_error({0x00, 0x30, 0x00, 0x00, 1, 2, 3}).message(), "device socket io failed");
    EXPECT_EQ(object_error({0x00, 0x10}).message(), "device socket io failed");
    // An array announcing far more items than are present fails once the bytes run out.
    EXPECT_EQ(object_error({0x00, 0xE0, 0x00, 0x00, 0x04, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}).message(),
              "device socket io failed");
}

// Only the first of the four bytes counts: 2 reads as true, and the non-zero bytes after it are
// ignored and not refused.
TEST(XpcObjectDecode, BoolReadsAnyNonZeroFirstByteAsTrue) {
    auto v = XPCObject::decode(body_of({0x00, 0x20, 0x00, 0x00, 0x02, 0x09, 0x09, 0x09}));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, XPCObject(true));
}

// In the first case the announced length 3 covers just "abc"; the zero after it is padding and
// does not count as the terminator.
TEST(XpcObjectDecode, InvalidCStrings) {
    // No final NUL, an inner NUL, bad UTF-8, zero length.
    EXPECT_EQ(object_error({0x00, 0x90, 0, 0, 0x03, 0, 0, 0, 0x61, 0x62, 0x63, 0}).message(), "invalid C string");
    EXPECT_EQ(object_error({0x00, 0x90, 0, 0, 0x04, 0, 0, 0, 0x61, 0x00, 0x63, 0}).message(), "invalid C string");
    EXPECT_EQ(object_error({0x00, 0x90, 0, 0, 0x02, 0, 0, 0, 0xff, 0x00, 0, 0}).message(), "invalid C string");
    // Even an empty string has length 1 for its NUL, so 0 is invalid.
    EXPECT_EQ(object_error({0x00, 0x90, 0, 0, 0x00, 0, 0, 0}).message(), "invalid C string");
    // A dictionary key without a NUL before the end of the body.
    EXPECT_EQ(object_error({0x00, 0xF0, 0, 0, 0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x61, 0x62}).message(),
              "invalid C string");
    // The key is terminated, but 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it,
    // so keys get the same UTF-8 check as strings.
    EXPECT_EQ(object_error({0x00, 0xF0, 0, 0, 0x08, 0, 0, 0, 0x01, 0, 0, 0, 0xc3, 0x28, 0, 0, 0x00, 0x10, 0, 0})
                  .message(),
              "invalid C string");
}

// One data byte would be followed by three bytes of padding; at the end of the body their absence
// is accepted.
TEST(XpcObjectDecode, MissingFinalPaddingIsFine) {
    auto v = XPCObject::decode(body_of({0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07}));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, XPCObject(Bytes{7}));
}

// Three wire entries, k = 1, j = null and k = 2, decode to two: k stays first and takes the value
// 2.
TEST(XpcObjectDecode, RepeatedKeyKeepsFirstPositionAndLastValue) {
    Bytes obj = {0x00, 0xF0, 0, 0, 0x28, 0, 0, 0, 0x03, 0, 0, 0,
                 'k', 0, 0, 0, 0x00, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                 'j', 0, 0, 0, 0x00, 0x10, 0, 0,
                 'k', 0, 0, 0, 0x00, 0x30, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    auto v = XPCObject::decode(body_of(obj));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    auto d = std::move(*v).to_dictionary();
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ(d->entries()[0].first, "k");
    EXPECT_EQ(d->entries()[0].second, XPCObject(std::int64_t(2)));
    EXPECT_EQ(d->entries()[1].first, "j");
}

TEST(XpcObjectDecode, NestingDepthIsBounded) {
    // Each level is an array holding one item, with a null innermost, so `depth` counts the arrays
    // around that null.
    auto nested = [](std::size_t depth) {
        Bytes obj;
        for (std::size_t i = 0; i < depth; ++i) obj.insert(obj.end(), {0x00, 0xE0, 0, 0, 0x04, 0, 0, 0, 1, 0, 0, 0});
        obj.insert(obj.end(), {0x00, 0x10, 0, 0});
        return body_of(obj);
    };
    EXPECT_TRUE(XPCObject::decode(nested(kMaxXpcDepth)).has_value());
    // One array more than the limit is refused, so the limit itself is still allowed. The 100000
    // levels below hold no more objects than the flat array accepted in ItemCountIsBounded, which
    // means that the depth check refuses them and not the item budget.
    auto e = XPCObject::decode(nested(kMaxXpcDepth + 1));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "malformed XPC message");
    // Far deeper input still ends in an error, not a stack overflow.
    EXPECT_FALSE(XPCObject::decode(nested(100000)).has_value());
}

// Every 4-byte null is an object: a body of them is refused once it holds more
// objects than one message may, before it grows into gigabytes of values.
TEST(XpcObjectDecode, ItemCountIsBounded) {
    // `count` is what the array announces and `nulls` is how many items really follow, so the two
    // can disagree.
    auto array = [](std::uint32_t count, std::size_t nulls, Bytes inner = {0x00, 0x10, 0, 0}) {
        Bytes obj = {0x00, 0xE0, 0, 0, 0, 0, 0, 0};  // an array; its byte length is not read
        for (int i = 0; i < 4; ++i) obj.push_back(std::uint8_t(count >> (8 * i)));
        for (std::size_t i = 0; i < nulls; ++i) obj.insert(obj.end(), inner.begin(), inner.end());
        return obj;
    };
    // The array counts as one: 10 objects fit a budget of 10, 11 do not.
    EXPECT_TRUE(XPCObject::decode(body_of(array(9, 9)), 10).has_value());
    // Ten nulls and the array itself make 11 objects, one over the budget of 10.
    auto over = XPCObject::decode(body_of(array(10, 10)), 10);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "malformed XPC message");
    // Nested containers draw on the same budget: three arrays of three nulls are 13.
    const Bytes three = array(3, 3);
    // The outer array is 1 and each inner one is 4, itself and three nulls, so 1 + 3 * 4 = 13: a
    // budget of 13 passes and 12 fails.
    Bytes nested = {0x00, 0xE0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
    for (int i = 0; i < 3; ++i) nested.insert(nested.end(), three.begin(), three.end());
    EXPECT_TRUE(XPCObject::decode(body_of(nested), 13).has_value());
    EXPECT_FALSE(XPCObject::decode(body_of(nested), 12).has_value());
    // The count alone reserves nothing: a large one over a short body is only cut short.
    auto cut = XPCObject::decode(body_of(array(std::uint32_t(kMaxXpcItems) * 2, 0)));
    // The announced count is twice the maximum, yet the error is the one for missing bytes: the
    // budget is charged for items as they are decoded, not for the count that is announced.
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), PellixError::Kind::Socket);
    // Many tiny items under the real budget still decode.
    EXPECT_TRUE(XPCObject::decode(body_of(array(100000, 100000))).has_value());
}

// Joining two named flags gives a value that has no name of its own, so `name()` turns to Custom
// while the bits are kept: 0x1 | 0x10000 is 0x10001.
TEST(XpcFlag, ValuesAndOrAssign) {
    EXPECT_EQ(XPCFlag::Reply().value(), 0x20000u);
    EXPECT_EQ(XPCFlag::WantingReply().value(), 0x10000u);
    auto f = XPCFlag::AlwaysSet();
    f |= XPCFlag::WantingReply();
    EXPECT_EQ(f.name(), XPCFlag::Named::Custom);
    EXPECT_EQ(f.value(), 0x10001u);
    EXPECT_EQ(XPCMessage(XPCFlag::Custom(0x400001), std::nullopt).flags, 0x400001u);
}

// Names are listed from the lowest bit up, and bits without a name are gathered into one Custom at
// the end: 0x300001 leaves 0x300000 after AlwaysSet. With no bits set the text is empty.
TEST(XpcDebugText, FlagsAndMessage) {
    EXPECT_EQ(xpc_flags_text(0x10101), "AlwaysSet | DataFlag | WantingReply");
    EXPECT_EQ(xpc_flags_text(0x300001), "AlwaysSet | Custom(0x300000)");
    EXPECT_EQ(xpc_flags_text(0x420001), "AlwaysSet | Reply | InitHandshake");
    EXPECT_EQ(xpc_flags_text(0), "");
    XpcDictionary d;
    d.insert("k", "v");
    XPCMessage m(XPCFlag::AlwaysSet(), XPCObject(d), 1);
    EXPECT_EQ(m.debug_text(),
              "XPCMessage { flags: [AlwaysSet], message_id: Some(1), message: Some(Dictionary({\"k\": String(\"v\")})) }");
    EXPECT_EQ(XPCMessage(XPCFlag::Custom(0), std::nullopt).debug_text(),
              "XPCMessage { flags: [], message_id: None, message: None }");
    EXPECT_EQ(XPCObject(XPCObject::FileTransfer(7, std::int64_t(1))).debug_text(),
              "FileTransfer { msg_id: 7, data: Int64(1) }");
}

// Inserting an existing key replaces the value, even with one of another kind, but keeps the
// entry's place: k5 stays at index 5 and the size stays 100.
TEST(XpcDictionary, LargeMapKeepsOrderAndReplaces) {
    XpcDictionary d;
    for (int i = 0; i < 100; ++i) d.insert("k" + std::to_string(i), std::int64_t(i));
    d.insert("k5", "five");
    ASSERT_EQ(d.size(), 100u);
    EXPECT_EQ(d.entries()[5].first, "k5");
    EXPECT_EQ(*d.get("k5"), XPCObject("five"));
    EXPECT_EQ(d.get("nope"), nullptr);
    // The copy is searched by key as well as compared, so lookup has to work in a copied
    // dictionary too.
    XpcDictionary copy = d;
    EXPECT_EQ(copy, d);
    EXPECT_EQ(*copy.get("k99"), XPCObject(std::int64_t(99)));
}

TEST(XpcObject, ToDictionaryOnOtherKindsIsNothing) {
    EXPECT_FALSE(XPCObject("x").to_dictionary().has_value());
}

// Kinds without a property-list counterpart are mapped to something else: null becomes an empty
// string, a UUID its lower-case text, and a file transfer a dictionary of msg_id and data.
TEST(XpcPlist, ToPlistTable) {
    EXPECT_EQ(XPCObject().to_plist(), plist::Value(""));
    EXPECT_EQ(XPCObject(std::uint64_t(18446744073709551615ull)).to_plist(),
              plist::Value(plist::Integer(std::uint64_t(18446744073709551615ull))));
    EXPECT_EQ(XPCObject(std::int64_t(-5)).to_plist(), plist::Value(plist::Integer(std::int64_t(-5))));
    EXPECT_EQ(XPCObject(sample_uuid()).to_plist(), plist::Value("12345678-9abc-def0-0123-456789abcdef"));
    EXPECT_EQ(XPCObject(Bytes{1, 2}).to_plist(), plist::Value(plist::Data{1, 2}));
    auto ft = XPCObject(XPCObject::FileTransfer(7, "x")).to_plist();
    const auto* d = ft.as_dictionary();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->at_index(0).first, "msg_id");
    EXPECT_EQ(d->at_index(0).second, plist::Value(plist::Integer(std::int64_t(7))));
    EXPECT_EQ(d->at_index(1).first, "data");
    // XPC dates count from 1970 and property-list dates from 2001, 978307200 seconds later. Ten
    // seconds past that point plus 500000000 ns gives 10.5.
    auto date = XPCObject(XpcDate{std::chrono::sys_seconds(std::chrono::seconds(978307200 + 10)), 500000000}).to_plist();
    ASSERT_TRUE(date.as_date().has_value());
    EXPECT_DOUBLE_EQ(date.as_date()->seconds_since_2001, 10.5);
}

// The keys z, a, m are deliberately unsorted, so any sorting on the way would show.
TEST(XpcPlist, DictionaryOrderKeptBothWays) {
    XpcDictionary d;
    d.insert("z", std::int64_t(1));
    d.insert("a", XPCObject::Array{true, 2.5, "s"});
    d.insert("m", Bytes{9});
    auto p = XPCObject(d).to_plist();
    const auto* pd = p.as_dictionary();
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->at_index(0).first, "z");
    EXPECT_EQ(pd->at_index(1).first, "a");
    EXPECT_EQ(pd->at_index(2).first, "m");
    auto back = XPCObject::from_plist(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, XPCObject(d));
}

// Property-list integers become int64. 2^63 is one above the int64 maximum and is refused instead
// of turning negative. Dates and UIDs are refused too, and a UID inside an array makes the whole
// conversion fail.
TEST(XpcPlist, FromPlist) {
    auto five = XPCObject::from_plist(plist::Value(plist::Integer(std::int64_t(5))));
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(*five, XPCObject(std::int64_t(5)));
    auto big = XPCObject::from_plist(plist::Value(plist::Integer(std::uint64_t(1) << 63)));
    EXPECT_FALSE(big.has_value());
    EXPECT_FALSE(XPCObject::from_plist(plist::Value(plist::Date{1.0})).has_value());
    EXPECT_FALSE(XPCObject::from_plist(plist::Value(plist::Uid{3})).has_value());
    plist::Array nested;
    nested.push_back(plist::Value(plist::Uid{1}));
    EXPECT_FALSE(XPCObject::from_plist(plist::Value(nested)).has_value());
}

// The values are limited to kinds that survive both conversions. A null would come back from the
// property list changed, and a date would be refused by `from_plist`.
TEST(XpcPlist, WireRoundTripThroughPlist) {
    // Bytes -> XPC -> plist -> XPC -> bytes gives the same bytes for values that have
    // a property-list form.
    XpcDictionary d;
    d.insert("Request", "Hello");
    d.insert("Count", std::int64_t(-3));
    d.insert("List", XPCObject::Array{true, false, 1.25, Bytes{1, 2, 3, 4, 5}});
    auto body = XPCObject(d).encode();
    auto decoded = XPCObject::decode(body);
    ASSERT_TRUE(decoded.has_value());
    auto again = XPCObject::from_plist(decoded->to_plist());
    ASSERT_TRUE(again.has_value());
    // Comparing encoded bytes also covers the key order and the integer kind, since int64 and
    // uint64 have different type words.
    EXPECT_EQ(again->encode(), body);
}

}  // namespace xpc_format_test
