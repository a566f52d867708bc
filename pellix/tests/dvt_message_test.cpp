/*
 * Checks the DTX wire format from both directions: serialized messages are compared with byte
 * lists, and byte lists built by small helpers are fed to the parsers. A message is a 32-byte
 * header, a 16-byte payload header, an optional aux block and an optional archived data section,
 * and the length fields must agree across those layers. Stream tests go through read_from(), while
 * the parse_body and Aux tests call the parsers directly. The malformed cases also pin which error
 * comes back.
 */
#include "pellix/services/dvt/message.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace dvt_message_test {

using namespace pellix;
using namespace pellix::services::dvt;
using Bytes = std::vector<std::uint8_t>;

namespace {

void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lays out the 32 header bytes by hand, so the expected values do not lean on the serializer under
// test. The channel is the raw wire value: no sign rule is applied, so -3 goes out as FD FF FF FF.
Bytes header_bytes(std::uint16_t frag_id, std::uint16_t frag_count, std::uint32_t length, std::uint32_t id,
                   std::uint32_t conv, std::int32_t channel, std::uint32_t expects) {
    Bytes b;
    le32(b, kDtxMagic);
    le32(b, 32);
    b.push_back(static_cast<std::uint8_t>(frag_id));
    b.push_back(static_cast<std::uint8_t>(frag_id >> 8));
    b.push_back(static_cast<std::uint8_t>(frag_count));
    b.push_back(static_cast<std::uint8_t>(frag_count >> 8));
    le32(b, length);
    le32(b, id);
    le32(b, conv);
    le32(b, static_cast<std::uint32_t>(channel));
    le32(b, expects);
    return b;
}

// Total counts the aux block plus the data but not these 16 bytes, while the length in the message
// header does count them. Three data bytes without aux thus give total 3 here and length 19 there.
Bytes payload_bytes(std::uint8_t type, std::uint32_t aux_len, std::uint32_t total) {
    Bytes b{type, 0, 0, 0};
    le32(b, aux_len);
    le32(b, total);
    le32(b, 0);
    return b;
}

// Feeds `bytes` through an in-memory pipe and reads one message.
Result<Message> read_from(const Bytes& bytes, ReadLimits limits = {}) {
    return velmora_base::block_on([&]() -> Task<Result<Message>> {
        // All bytes are written before the first read in this same coroutine, so the pipe is made
        // larger than the input; otherwise the write could wait for a reader that has not started.
        auto [a, b] = duplex_pipe(co_await boost::asio::this_coro::executor, bytes.size() + 64);
        auto w = co_await write_all(*a, bytes);
        EXPECT_TRUE(w.has_value());
        // Dropping the writing end turns running out of bytes into an end of stream. Without it, a
        // message cut short would leave the reader waiting for more.
        a.reset();
        co_return co_await Message::from_reader(*b, limits);
    }());
}

}  // namespace

TEST(DtxMessage, EmptyMessageIs48Bytes) {
    Message m;
    m.message_header.identifier = 7;
    m.message_header.expects_reply = true;
    m.payload_header.msg_type = 2;
    auto bytes = m.serialize();
    ASSERT_TRUE(bytes);
    // The length is 0x10 because the payload header is counted even when nothing follows it. The 1
    // before it is the fragment count, the 1 that closes the second row is the reply flag.
    // Spelling out the first four bytes also pins kDtxMagic, which header_bytes() reuses.
    const Bytes expected = {0x79, 0x5B, 0x3D, 0x1F, 0x20, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0,
                            7,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 1,    0, 0, 0,
                            2,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0};
    EXPECT_EQ(*bytes, expected);
}

TEST(DtxMessage, AuxBlockBytes) {
    Aux aux{{}, {AuxValue::u32(5), AuxValue::array({0xAA, 0xBB, 0xCC})}};
    // The item length counts what follows the 16-byte aux header: 12 bytes for the U32 (null key,
    // type, value) and 15 for the array (null key, type, length, 3 bytes), 27 in all.
    const Bytes expected = {0xF0, 0x01, 0, 0, 0, 0, 0, 0, 27, 0, 0, 0, 0, 0, 0, 0,  // header, aux_size 27
                            10,   0,    0, 0, 3, 0, 0, 0, 5,  0, 0, 0,              // null key, U32 5
                            10,   0,    0, 0, 2, 0, 0, 0, 3,  0, 0, 0, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(aux.serialize(), expected);
}

TEST(DtxMessage, CallLengthsWithSelectorAndAux) {
    Message m;
    m.payload_header.msg_type = 2;
    m.data = plist::Value("takeScreenshot");
    const Bytes archive(40, 0x11);
    m.aux = Aux{{}, {AuxValue::u32(5), AuxValue::array(archive)}};
    auto bytes = m.serialize();
    ASSERT_TRUE(bytes);
    auto data_len = keyed_archive::encode(*m.data)->size();
    auto header = MessageHeader::parse(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    // Payload header 16, aux header 16, U32 12, array 12 + 40, then the archive. The aux header's
    // own item length leaves out its 16 bytes, so it reads 64 while aux_length reads 80.
    EXPECT_EQ(header.length, 16 + 16 + 12 + 12 + 40 + data_len);
    auto payload = PayloadHeader::parse(std::span<const std::uint8_t, 16>(bytes->data() + 32, 16));
    EXPECT_EQ(payload.aux_length, 16u + 24 + 40);
    EXPECT_EQ(payload.total_length, 16u + 24 + 40 + data_len);
    const Bytes aux_header = {0xF0, 0x01, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(bytes->begin() + 48, bytes->begin() + 64), aux_header);
    EXPECT_EQ(bytes->size(), 32 + header.length);
}

TEST(DtxMessage, RawReplyFlipsChannelOnEvenConversation) {
    // Replying to conversation 0 moves to conversation 1 and negates the channel, 3 to -3. An
    // empty reply has type 0 and just the payload header as its body.
    auto r = Message::build_raw_reply(3, 9, 0, {});
    Bytes expected = header_bytes(0, 1, 16, 9, 1, -3, 0);
    auto p = payload_bytes(0, 0, 0);
    expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(r, expected);

    const Bytes data = {1, 2, 3};
    // An odd conversation keeps the channel's sign. With data the type becomes 3 and the length 16
    // + 3.
    auto r2 = Message::build_raw_reply(3, 9, 1, data);
    Bytes expected2 = header_bytes(0, 1, 19, 9, 2, 3, 0);
    auto p2 = payload_bytes(3, 0, 3);
    expected2.insert(expected2.end(), p2.begin(), p2.end());
    expected2.insert(expected2.end(), data.begin(), data.end());
    EXPECT_EQ(r2, expected2);
}

TEST(DtxMessage, ChannelSignRuleOnRead) {
    auto odd = header_bytes(0, 1, 0, 1, 1, 7, 0);
    EXPECT_EQ(MessageHeader::parse(std::span<const std::uint8_t, 32>(odd.data(), 32)).channel, 7);
    // On an even conversation the parser negates the wire channel, so 7 is read as -7; the odd one
    // above left it alone.
    auto even = header_bytes(0, 1, 0, 1, 0, 7, 1);
    auto h = MessageHeader::parse(std::span<const std::uint8_t, 32>(even.data(), 32));
    EXPECT_EQ(h.channel, -7);
    EXPECT_TRUE(h.expects_reply);
    // The flag is not a plain non-zero test: 1 reads as true, 2 as false.
    auto two = header_bytes(0, 1, 0, 1, 0, 7, 2);
    EXPECT_FALSE(MessageHeader::parse(std::span<const std::uint8_t, 32>(two.data(), 32)).expects_reply);
}

TEST(DtxMessage, RoundTripThroughStream) {
    Message m;
    m.message_header.identifier = 42;
    m.message_header.channel = 0;
    m.message_header.conversation_index = 1;
    m.payload_header.msg_type = 2;
    m.data = plist::Value("_requestChannelWithCode:identifier:");
    auto ident = AuxValue::archived(plist::Value("com.example.service"));
    ASSERT_TRUE(ident);
    m.aux = Aux{{}, {AuxValue::u32(1), *ident, AuxValue::i64(-9), AuxValue::f64(2.5), AuxValue::string("héllo")}};
    auto bytes = m.serialize();
    ASSERT_TRUE(bytes);
    auto back = read_from(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->message_header.identifier, 42u);
    EXPECT_EQ(back->data, m.data);
    ASSERT_TRUE(back->aux);
    EXPECT_EQ(back->aux->values, m.aux->values);
    ASSERT_TRUE(back->raw_data);
    EXPECT_EQ(*back->raw_data, *keyed_archive::encode(*m.data));
}

TEST(DtxMessage, EmptyAuxBlockRoundTrips) {
    Aux empty;
    auto bytes = empty.serialize();
    EXPECT_EQ(bytes.size(), 16u);
    auto back = Aux::from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->values.empty());
}

TEST(DtxMessage, FragmentsAreJoined) {
    // One message body split over fragments 1 and 2, announced by fragment 0.
    Message m;
    m.payload_header.msg_type = 3;
    m.data = plist::Value(plist::Data(300, 0x5A));
    auto whole = *m.serialize();
    Bytes body(whole.begin() + 32, whole.end());
    const std::size_t half = body.size() / 2;
    // Fragment 0 of several is a header with no body behind it, and its length is that of the
    // whole body; the later headers give the length of their own piece.
    Bytes wire = header_bytes(0, 3, static_cast<std::uint32_t>(body.size()), 5, 1, 2, 0);
    auto f1 = header_bytes(1, 3, static_cast<std::uint32_t>(half), 5, 1, 2, 0);
    wire.insert(wire.end(), f1.begin(), f1.end());
    wire.insert(wire.end(), body.begin(), body.begin() + half);
    auto f2 = header_bytes(2, 3, static_cast<std::uint32_t>(body.size() - half), 5, 1, 2, 0);
    wire.insert(wire.end(), f2.begin(), f2.end());
    wire.insert(wire.end(), body.begin() + half, body.end());
    auto back = read_from(wire);
    ASSERT_TRUE(back) << back.error().message();
    // The joined message carries the header of the last fragment read, hence 2.
    EXPECT_EQ(back->message_header.fragment_id, 2);
    EXPECT_EQ(back->data, m.data);
}

TEST(DtxMessage, FragmentCountZeroIsOne) {
    Bytes wire = header_bytes(0, 0, 16, 1, 1, 0, 0);
    auto p = payload_bytes(0, 0, 0);
    wire.insert(wire.end(), p.begin(), p.end());
    auto back = read_from(wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_FALSE(back->data);
    EXPECT_FALSE(back->aux);
}

TEST(DtxMessage, OversizedMessageRefusedBeforeReading) {
    Bytes wire = header_bytes(0, 1, 0xFFFFFFF0u, 1, 1, 0, 0);
    ReadLimits limits;
    limits.max_message = 1024;
    // The wire holds nothing after the header, so trying to read the body would end in a Socket
    // error. Getting UnexpectedResponse shows that the announced length was held against
    // max_message first.
    auto back = read_from(wire, limits);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind(), PellixError::Kind::UnexpectedResponse);
}

TEST(DtxMessage, EndOfStreamIsSocketError) {
    Bytes wire = header_bytes(0, 1, 100, 1, 1, 0, 0);
    wire.resize(wire.size() + 10);
    auto back = read_from(wire);
    ASSERT_FALSE(back);
    ASSERT_EQ(back.error().kind(), PellixError::Kind::Socket);
    EXPECT_EQ(back.error().get<IoError>()->kind, IoErrorKind::UnexpectedEof);
}

TEST(DtxMessage, MalformedBodiesRejected) {
    MessageHeader h;
    // Shorter than a payload header.
    Bytes tiny = {1, 2, 3};
    auto r = Message::parse_body(h, tiny);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PellixError::not_enough_bytes(3, 16));
    // Aux length past the body.
    auto body = payload_bytes(2, 100, 100);
    r = Message::parse_body(h, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PellixError::not_enough_bytes(16, 116));
    // Total below aux.
    body = payload_bytes(2, 16, 4);
    Aux empty;
    // A real 16-byte aux block backs the aux length, leaving the total as the one bad field. The
    // data length is total minus aux, and 4 - 16 would wrap to a huge unsigned number if it were
    // not refused.
    auto a = empty.serialize();
    body.insert(body.end(), a.begin(), a.end());
    r = Message::parse_body(h, body);
    ASSERT_FALSE(r);
    // Data section that is no archive.
    body = payload_bytes(3, 0, 4);
    body.insert(body.end(), {1, 2, 3, 4});
    r = Message::parse_body(h, body);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), PellixError::Kind::Dvt);
    EXPECT_EQ(r.error().message(), "NSKeyedArchive error");
}

TEST(DtxAux, ShortBlock) {
    auto r = Aux::from_bytes(Bytes(10, 0xF0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PellixError::not_enough_bytes(10, 16));
}

TEST(DtxAux, StandardItemLengthBeyondBlock) {
    Bytes b = {0xF0, 1, 0, 0, 0, 0, 0, 0};
    le64(b, 100);
    auto r = Aux::from_bytes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PellixError::not_enough_bytes(16, 116));
    // In 64 bits 16 + (2^64 - 1) wraps to 15, less than the block's 16 bytes, so a bounds check
    // that simply adds would accept this length.
    Bytes huge = {0xF0, 1, 0, 0, 0, 0, 0, 0};
    le64(huge, ~std::uint64_t{0});
    EXPECT_FALSE(Aux::from_bytes(huge));
}

TEST(DtxAux, LowByteSelectsType) {
    Bytes b = {0xF0, 1, 0, 0, 0, 0, 0, 0};
    Bytes items;
    le32(items, 10);
    le32(items, 0x101);  // a string, whatever the upper bytes say
    le32(items, 2);
    items.push_back('h');
    items.push_back('i');
    le64(b, items.size());
    b.insert(b.end(), items.begin(), items.end());
    auto r = Aux::from_bytes(b);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->values.size(), 1u);
    EXPECT_EQ(*r->values[0].as_string(), "hi");
}

TEST(DtxAux, DictionaryWhereValueExpectedIsUnknownType) {
    Bytes b = {0xF0, 1, 0, 0, 0, 0, 0, 0};
    Bytes items;
    le32(items, 10);
    // In a standard block 0xF0, decimal 240, is refused where a value's type belongs, while the
    // lenient form tested further down skips it.
    le32(items, 0xF0);
    le32(items, 0);
    le64(items, 0);
    le64(b, items.size());
    b.insert(b.end(), items.begin(), items.end());
    auto r = Aux::from_bytes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PellixError(DvtError::unknown_aux_value_type(240)));
    EXPECT_EQ(r.error().message(), "Unknown aux value type: 240");
}

TEST(DtxAux, ValueRunningPastBlockIsEarlyEnd) {
    Bytes b = {0xF0, 1, 0, 0, 0, 0, 0, 0};
    Bytes items;
    le32(items, 10);
    le32(items, 1);
    le32(items, 50);  // a 50-byte string with nothing behind it
    // The item length of 12 is truthful, so the block's bounds check passes and the error comes
    // from reading the string, as a Socket error and not as not_enough_bytes.
    le64(b, items.size());
    b.insert(b.end(), items.begin(), items.end());
    auto r = Aux::from_bytes(b);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), PellixError::Kind::Socket);
    EXPECT_EQ(r.error().get<IoError>()->text, "failed to fill whole buffer");
}

TEST(DtxAux, InvalidUtf8String) {
    Bytes b = {0xF0, 1, 0, 0, 0, 0, 0, 0};
    Bytes items;
    le32(items, 10);
    le32(items, 1);
    le32(items, 2);
    items.push_back(0xC3);
    items.push_back(0x28);
    le64(b, items.size());
    b.insert(b.end(), items.begin(), items.end());
    auto r = Aux::from_bytes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Utf8);
}

TEST(DtxAux, LenientFormSkipsNestedDictionary) {
    // These 16 bytes are not the F0 01 header of a standard block. Bytes 8 to 15 would make an
    // enormous item length, yet parsing succeeds, so that field does not bound a lenient block.
    Bytes b = {0x01, 0x02, 0x03, 0x04, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    le32(b, 10);
    le32(b, 0xF0);
    le32(b, 0);
    // Four bytes to skip: the reader has to land exactly on the type 3 after them, and that value
    // has no null key before it.
    le64(b, 4);
    le32(b, 0xDEADBEEF);  // inside the skipped dictionary
    le32(b, 3);
    le32(b, 77);
    b.push_back(0xFF);  // trailing byte ignored
    auto r = Aux::from_bytes(b);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->values.size(), 1u);
    EXPECT_EQ(*r->values[0].as_u32(), 77u);
    EXPECT_EQ(r->header.buffer_size, 0x04030201u);
}

TEST(DtxAux, LenientNestedDictionaryBeyondBlock) {
    Bytes b(16, 0x01);
    le32(b, 0xF0);
    le32(b, 0);
    le64(b, 1000);
    auto r = Aux::from_bytes(b);
    ASSERT_FALSE(r);
    // The nested dictionary's data begins at 16 + 4 + 4 + 8 = 32, and 1000 more bytes would be
    // needed.
    EXPECT_EQ(r.error(), PellixError::not_enough_bytes(32, 1032));
}

// A nested-dictionary code with fewer than the 16 bytes of its header behind it
// is an early end, whatever sits at the position its length field would have.
TEST(DtxAux, TruncatedNestedDictionaryHeaderIsEarlyEnd) {
    // The code must be followed by 12 more bytes: a 4-byte word and an 8-byte length. A tail of 4
    // ends just before the length, and 11 is one byte short.
    for (std::size_t tail : {0u, 1u, 3u, 4u, 11u}) {
        Bytes b(16, 0);
        le32(b, 0xF0);
        b.insert(b.end(), tail, 0);
        auto r = Aux::from_bytes(b);
        ASSERT_FALSE(r) << tail;
        ASSERT_EQ(r.error().kind(), PellixError::Kind::Socket) << tail;
    }
}

// A standard block's values end where its item length says, not at the end of the buffer.
TEST(DtxAux, StandardValueRunningPastItemLengthIsEarlyEnd) {
    Bytes b = {0xF0, 1, 0, 0, 0, 0, 0, 0};
    Bytes items;
    le32(items, 10);
    le32(items, 3);
    le64(b, items.size());  // the value's four bytes lie outside the items
    b.insert(b.end(), items.begin(), items.end());
    // The block is 28 bytes long but its items end at 24. A reader bounded by the buffer would
    // take this 77 as the value.
    le32(b, 77);
    auto r = Aux::from_bytes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
}

TEST(DtxAux, PrimitiveDictionaryWrittenOneLevelDeep) {
    std::vector<AuxEntry> inner{{AuxValue::string("x"), {AuxValue::u32(1)}}};
    // Entries of the outer dictionary are written out, but a dictionary inside an entry becomes an
    // empty one: marker, zero word and length 0, with its x entry left out.
    std::vector<AuxEntry> entries{{AuxValue::string("k"), {AuxValue::u32(2), AuxValue::primitive_dictionary(inner)}}};
    Aux aux{{}, {AuxValue::primitive_dictionary(entries)}};
    Bytes expected = {0xF0, 0x01, 0, 0, 0, 0, 0, 0};
    Bytes entry;
    le32(entry, 10);
    le32(entry, 1);
    le32(entry, 1);
    entry.push_back('k');
    le32(entry, 3);
    le32(entry, 2);
    le32(entry, 0xF0);
    le32(entry, 0);
    le64(entry, 0);
    Bytes items;
    le32(items, 10);
    le32(items, 0xF0);
    le32(items, 0);
    le64(items, entry.size());
    items.insert(items.end(), entry.begin(), entry.end());
    le64(expected, items.size());
    expected.insert(expected.end(), items.begin(), items.end());
    EXPECT_EQ(aux.serialize(), expected);
}

TEST(DtxAux, DebugForms) {
    EXPECT_EQ(AuxValue::null().debug(), "Null");
    EXPECT_EQ(AuxValue::string("a\"b").debug(), "String(\"a\\\"b\")");
    // The length shown is the full 12, but the byte list stops after ten.
    EXPECT_EQ(AuxValue::array(Bytes(12, 1)).debug(), "Array(len=12, first_bytes=[1, 1, 1, 1, 1, 1, 1, 1, 1, 1])");
    EXPECT_EQ(AuxValue::u32(5).debug(), "U32(5)");
    EXPECT_EQ(AuxValue::i64(-5).debug(), "I64(-5)");
    EXPECT_EQ(AuxValue::f64(1.5).debug(), "Double(1.5)");
    EXPECT_EQ(AuxValue::primitive_dictionary({}).debug(), "PrimitiveDictionary");
}

TEST(DtxError, Messages) {
    EXPECT_EQ(PellixError(DvtError::unknown_channel(5)).message(), "unknown channel: 5");
    EXPECT_EQ(PellixError(DvtError::ns_keyed_archive_error("x")).message(), "NSKeyedArchive error");
}

}  // namespace dvt_message_test
