/*
 * Turns message structs into little-endian wire bytes and back. On the way out, Message::serialize
 * encodes the aux block and the archived data first, because both headers carry their lengths. On
 * the way in, Message::from_reader joins the fragments of one message into a single body, and
 * parse_body checks the lengths and cuts that body into payload header, aux block and data. The
 * aux block goes through Aux::from_bytes, which walks it with a Cursor whose reads are
 * bounds-checked. Failures come back as Result errors, with no partly filled message.
 */
#include "pellix/services/dvt/message.hpp"

#include "velmora_base/utf8.hpp"

#include <velmora_base/byte_order.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace pellix::services::dvt {

namespace {

using velmora_base::append_le32;
using velmora_base::append_le64;
using velmora_base::load_le16;
using velmora_base::load_le32;
using velmora_base::load_le64;
using velmora_base::store_le16;
using velmora_base::store_le32;

// A fixed-width value of any 4- or 8-byte type, as the wire holds it.
template <class T>
T load_le(const std::uint8_t* p) {
    // Any other size stops the build instead of reading the wrong number of bytes. bit_cast keeps
    // the bit pattern, so doubles and signed integers come back exactly as they were sent.
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 4)
        return std::bit_cast<T>(load_le32(p));
    else
        return std::bit_cast<T>(load_le64(p));
}

// Bytes left behind the cursor; a cursor placed past the end has none (never a
// wrapped-around count).
std::size_t left(const Cursor& c) { return c.pos < c.bytes.size() ? c.bytes.size() - c.pos : 0; }

// Reads a fixed-width value at the cursor; running past the end is an early end of
// the stream, as if the block had been read from the socket.
template <class T>
Result<T> take(Cursor& c) {
    // load_le has no bounds check of its own, so this test must come first. On failure the cursor
    // has not moved.
    if (left(c) < sizeof(T)) return std::unexpected(PellixError(IoError::unexpected_eof()));
    T v = load_le<T>(c.bytes.data() + c.pos);
    c.pos += sizeof(T);
    return v;
}

// Returns a view into the cursor's buffer, not a copy, so a caller that keeps the bytes must copy
// them while the buffer lives. Comparing n with what is left avoids the sum pos + n, which a huge
// n could wrap. A length of 0 succeeds with an empty view, even at the end.
Result<std::span<const std::uint8_t>> take_bytes(Cursor& c, std::size_t n) {
    if (left(c) < n) return std::unexpected(PellixError(IoError::unexpected_eof()));
    auto s = c.bytes.subspan(c.pos, n);
    c.pos += n;
    return s;
}

// Written ahead of each top-level argument and of each dictionary entry's key. On reading it is an
// ordinary null value in one aux layout and a separator to skip in the other.
constexpr std::uint32_t kNullCode = 10;
constexpr std::uint32_t kDictCode = 0xF0;

// Appends a 4-byte type code and then the payload; strings and arrays put a 4-byte length in
// between. The string "ab" becomes 01 00 00 00, 02 00 00 00, 61 62. The codes must match the cases
// in Aux::parse_primitive.
void write_value(const AuxValue& value, std::vector<std::uint8_t>& out) {
    struct Visitor {
        std::vector<std::uint8_t>& out;
        // Writes nothing at all, not even a code. A null dictionary key therefore shows up only as
        // the kNullCode that write_argument puts before it.
        void operator()(const AuxValue::Null&) {}
        void operator()(const std::string& s) {
            append_le32(out, 1);
            append_le32(out, static_cast<std::uint32_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
        }
        void operator()(const AuxValue::ArchiveBytes& a) {
            append_le32(out, 2);
            append_le32(out, static_cast<std::uint32_t>(a.bytes.size()));
            out.insert(out.end(), a.bytes.begin(), a.bytes.end());
        }
        void operator()(std::uint32_t n) {
            append_le32(out, 3);
            append_le32(out, n);
        }
        void operator()(std::int64_t n) {
            append_le32(out, 6);
            append_le64(out, static_cast<std::uint64_t>(n));
        }
        void operator()(double d) {
            append_le32(out, 9);
            append_le64(out, std::bit_cast<std::uint64_t>(d));
        }
        // A dictionary that reaches this point is written as a bare 16-byte head with length 0;
        // its entries are written only by write_argument.
        void operator()(const std::vector<AuxEntry>&) {
            append_le32(out, kDictCode);
            append_le32(out, 0);
            append_le64(out, 0);
        }
    };
    std::visit(Visitor{out}, value.v);
}

// A top-level argument: a primitive dictionary carries its entries.
void write_argument(const AuxValue& value, std::vector<std::uint8_t>& out) {
    append_le32(out, kNullCode);
    const auto* entries = value.as_primitive_dictionary();
    if (!entries) {
        write_value(value, out);
        return;
    }
    // The entries go to a buffer of their own because their total length is written before them.
    // One entry with a u32 key and one u32 value takes 4 + 8 + 8 = 20 bytes, so the length says 20
    // and the whole argument is 4 + 16 + 20 = 40 bytes.
    std::vector<std::uint8_t> body;
    for (const AuxEntry& e : *entries) {
        append_le32(body, kNullCode);
        write_value(e.key, body);
        for (const AuxValue& v : e.values) write_value(v, body);
    }
    append_le32(out, kDictCode);
    // Code, zero word and 8-byte length form the 16-byte head that Aux::from_bytes steps over when
    // it meets a dictionary.
    append_le32(out, 0);
    append_le64(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

PellixError archive_error(const keyed_archive::Error& e) { return DvtError::ns_keyed_archive_error(e.text); }

}  // namespace

// ---------------------------------------------------------------------------------
// Headers

std::array<std::uint8_t, kMessageHeaderLen> MessageHeader::serialize() const {
    std::array<std::uint8_t, kMessageHeaderLen> b{};
    store_le32(b.data() + 0, magic);
    store_le32(b.data() + 4, header_len);
    store_le16(b.data() + 8, fragment_id);
    store_le16(b.data() + 10, fragment_count);
    store_le32(b.data() + 12, length);
    store_le32(b.data() + 16, identifier);
    store_le32(b.data() + 20, conversation_index);
    // Written with the sign it has in the struct: -1 goes out as FF FF FF FF. The sign rule for
    // conversation steps is applied in parse and build_raw_reply, not here.
    store_le32(b.data() + 24, static_cast<std::uint32_t>(channel));
    store_le32(b.data() + 28, expects_reply ? 1 : 0);
    return b;
}

MessageHeader MessageHeader::parse(std::span<const std::uint8_t, kMessageHeaderLen> b) {
    MessageHeader h;
    h.magic = load_le32(b.data() + 0);
    h.header_len = load_le32(b.data() + 4);
    h.fragment_id = load_le16(b.data() + 8);
    h.fragment_count = load_le16(b.data() + 10);
    h.length = load_le32(b.data() + 12);
    h.identifier = load_le32(b.data() + 16);
    h.conversation_index = load_le32(b.data() + 20);
    // With conversation_index 0 a wire value of 5 is stored as -5; with conversation_index 1 it
    // stays 5. The negation below is done on unsigned values because negating INT32_MIN as a
    // signed number would overflow.
    const auto wire = static_cast<std::int32_t>(load_le32(b.data() + 24));
    // The speaker of an even conversation step sees the channel with the other sign.
    h.channel = (h.conversation_index % 2 == 1)
                    ? wire
                    : static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(wire));
    // Exactly 1 means yes; any other number reads as no.
    h.expects_reply = load_le32(b.data() + 28) == 1;
    return h;
}

std::string MessageHeader::debug() const {
    return fmt::format(
        "MessageHeader {{ magic: {:#x}, header_len: {}, fragment_id: {}, fragment_count: {}, length: {}, "
        "identifier: {}, conversation_index: {}, channel: {}, expects_reply: {} }}",
        magic, header_len, fragment_id, fragment_count, length, identifier, conversation_index, channel,
        expects_reply);
}

std::array<std::uint8_t, kPayloadHeaderLen> PayloadHeader::serialize() const {
    std::array<std::uint8_t, kPayloadHeaderLen> b{};
    b[0] = msg_type;
    b[1] = flags_a;
    b[2] = flags_b;
    b[3] = reserved;
    store_le32(b.data() + 4, aux_length);
    store_le32(b.data() + 8, total_length);
    store_le32(b.data() + 12, flags);
    return b;
}

PayloadHeader PayloadHeader::parse(std::span<const std::uint8_t, kPayloadHeaderLen> b) {
    // The values are matched to fields by position, so the declared order of the PayloadHeader
    // members has to stay the same as the wire order.
    return PayloadHeader{b[0], b[1], b[2], b[3], load_le32(b.data() + 4),
                         load_le32(b.data() + 8), load_le32(b.data() + 12)};
}

std::string PayloadHeader::debug() const {
    return fmt::format(
        "PayloadHeader {{ msg_type: {}, flags_a: {}, flags_b: {}, reserved: {}, aux_length: {}, total_length: {}, "
        "flags: {} }}",
        msg_type, flags_a, flags_b, reserved, aux_length, total_length, flags);
}

// ---------------------------------------------------------------------------------
// Aux values

Result<AuxValue> AuxValue::archived(const plist::Value& value) {
    // The archive travels as a plain byte array, type code 2, so the receiver has to decode it
    // again, as RemoteServerClient::decode_identifier does.
    auto bytes = keyed_archive::encode(value);
    if (!bytes) return std::unexpected(archive_error(bytes.error()));
    return AuxValue::array(std::move(*bytes));
}

AuxValue AuxValue::primitive_dictionary(std::vector<AuxEntry> entries) { return {std::move(entries)}; }

// The kind counts as well as the content: a u32 1 and an i64 1 are not equal. Doubles compare by
// value, so NaN differs from itself.
bool AuxValue::operator==(const AuxValue& o) const { return v == o.v; }

std::string AuxValue::debug() const {
    struct Visitor {
        std::string operator()(const Null&) { return "Null"; }
        std::string operator()(const std::string& s) { return fmt::format("String({:?})", s); }
        std::string operator()(const ArchiveBytes& a) {
            std::string first = "[";
            // At most ten bytes are printed, which keeps log lines short for large archives; len
            // still gives the full size.
            for (std::size_t i = 0; i < std::min<std::size_t>(10, a.bytes.size()); ++i)
                first += fmt::format("{}{}", i ? ", " : "", a.bytes[i]);
            first += "]";
            return fmt::format("Array(len={}, first_bytes={})", a.bytes.size(), first);
        }
        std::string operator()(std::uint32_t n) { return fmt::format("U32({})", n); }
        std::string operator()(std::int64_t n) { return fmt::format("I64({})", n); }
        std::string operator()(double d) { return fmt::format("Double({})", d); }
        std::string operator()(const std::vector<AuxEntry>&) { return "PrimitiveDictionary"; }
    };
    return std::visit(Visitor{}, v);
}

// Gives other code the bare value form, without the leading kNullCode of a top-level argument. A
// dictionary passed here is written as an empty one.
void write_primitive_value(const AuxValue& value, std::vector<std::uint8_t>& out) { write_value(value, out); }

// ---------------------------------------------------------------------------------
// Aux block

std::vector<std::uint8_t> Aux::serialize() const {
    std::vector<std::uint8_t> items;
    for (const AuxValue& v : values) write_argument(v, items);
    std::vector<std::uint8_t> out;
    out.reserve(16 + items.size());
    // Stored little-endian, 0x1F0 begins with the byte F0, and that byte is what from_bytes tests
    // to choose the layout. The item size and the zero word after it are read back there as one
    // 64-bit length.
    append_le32(out, 0x1F0);
    append_le32(out, 0);
    append_le32(out, static_cast<std::uint32_t>(items.size()));
    append_le32(out, 0);
    out.insert(out.end(), items.begin(), items.end());
    return out;
}

// Reads one type code and its payload and leaves the cursor on the next value. After an error the
// cursor may stand part-way through the value, so callers stop there.
Result<AuxValue> Aux::parse_primitive(Cursor& c) {
    auto code = take<std::uint32_t>(c);
    if (!code) return std::unexpected(code.error());
    // Only the low byte names the type; the full code is what an error reports.
    switch (*code & 0xFF) {
        case 1: {
            auto len = take<std::uint32_t>(c);
            if (!len) return std::unexpected(len.error());
            // The length comes from the peer; it is checked against the bytes left before anything
            // is copied, so a false length allocates nothing.
            auto bytes = take_bytes(c, *len);
            if (!bytes) return std::unexpected(bytes.error());
            std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            // Text has to be valid UTF-8. The error takes its own copy of the bytes, since the
            // view ends with the caller's buffer.
            if (auto bad = velmora_base::utf8::find_invalid(text))
                return std::unexpected(
                    PellixError(Utf8ConversionError{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), *bad}));
            return AuxValue::string(std::string(text));
        }
        case 2: {
            auto len = take<std::uint32_t>(c);
            if (!len) return std::unexpected(len.error());
            auto bytes = take_bytes(c, *len);
            if (!bytes) return std::unexpected(bytes.error());
            return AuxValue::array(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
        }
        case 3: {
            auto n = take<std::uint32_t>(c);
            if (!n) return std::unexpected(n.error());
            return AuxValue::u32(*n);
        }
        case 6: {
            auto n = take<std::int64_t>(c);
            if (!n) return std::unexpected(n.error());
            return AuxValue::i64(*n);
        }
        case 9: {
            auto d = take<double>(c);
            if (!d) return std::unexpected(d.error());
            return AuxValue::f64(*d);
        }
        // A null has no payload, so only the four code bytes are consumed.
        case 10: return AuxValue::null();
        default: return std::unexpected(PellixError(DvtError::unknown_aux_value_type(*code)));
    }
}

// Handles two layouts, told apart by the first byte. Both begin with a 16-byte header, so 1 to 15
// bytes are an error, while an empty buffer gives an Aux without values.
Result<Aux> Aux::from_bytes(std::vector<std::uint8_t> bytes) {
    Aux aux;
    if (bytes.empty()) return aux;
    if (bytes.size() < 16) return std::unexpected(PellixError::not_enough_bytes(bytes.size(), 16));
    Cursor c{bytes, 16};
    if (bytes[0] == 0xF0) {
        const auto item_len = load_le64(bytes.data() + 8);
        // The subtraction cannot go below zero, as the size is known to be at least 16, whereas 16
        // + item_len could wrap. A 40-byte buffer with an item length of 30 fails, since 30 > 24,
        // and reports 46 bytes needed; a sum that does not fit is reported as SIZE_MAX.
        if (item_len > bytes.size() - 16) {
            const std::size_t needed = item_len > SIZE_MAX - 16 ? SIZE_MAX : static_cast<std::size_t>(item_len) + 16;
            return std::unexpected(PellixError::not_enough_bytes(bytes.size(), needed));
        }
        const std::size_t end = 16 + static_cast<std::size_t>(item_len);
        // Values end where the item length says, whatever follows in the buffer.
        c.bytes = std::span<const std::uint8_t>(bytes).first(end);
        // Items come in key and value pairs. The key is parsed only to move past it, and null
        // values are kept here, unlike in the other layout. A key without a value fails with an
        // early end of stream.
        while (c.pos < end) {
            auto key = parse_primitive(c);
            if (!key) return std::unexpected(key.error());
            auto value = parse_primitive(c);
            if (!value) return std::unexpected(value.error());
            aux.values.push_back(std::move(*value));
        }
        return aux;
    }

    aux.header = AuxHeader{load_le32(bytes.data()), load_le32(bytes.data() + 4),
                           load_le32(bytes.data() + 8), load_le32(bytes.data() + 12)};
    // Fewer than four bytes cannot hold a code, so such a tail is ignored.
    while (left(c) >= 4) {
        // Only peeked at: parse_primitive reads the code itself, so the cursor has to stay in
        // front of it.
        const auto code = load_le32(bytes.data() + c.pos);
        if (code == kNullCode) {
            c.pos += 4;
            continue;
        }
        if (code == kDictCode) {
            // Code, a reserved word and the 8-byte length: all 16 must be there
            // before the length is read.
            Cursor at{bytes, c.pos};
            if (auto head = take_bytes(at, 8); !head) return std::unexpected(head.error());
            auto len = take<std::uint64_t>(at);
            if (!len) return std::unexpected(len.error());
            if (*len > left(at)) {
                const std::size_t needed = *len > SIZE_MAX - at.pos ? SIZE_MAX : at.pos + static_cast<std::size_t>(*len);
                return std::unexpected(PellixError::not_enough_bytes(bytes.size(), needed));
            }
            c.pos = at.pos + static_cast<std::size_t>(*len);
            continue;
        }
        auto value = parse_primitive(c);
        if (!value) return std::unexpected(value.error());
        // The separator test above compares the full code, but the parser looks at the low byte,
        // so a code such as 0x10A arrives here as a null and is dropped.
        if (!value->is_null()) aux.values.push_back(std::move(*value));
    }
    return aux;
}

// ---------------------------------------------------------------------------------
// Messages

Result<std::vector<std::uint8_t>> Message::serialize() const {
    // A missing aux takes no bytes, while an Aux that is present but has no values still writes
    // its 16-byte header.
    std::vector<std::uint8_t> aux_bytes = aux ? aux->serialize() : std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> data_bytes;
    if (data) {
        auto encoded = keyed_archive::encode(*data);
        if (!encoded) return std::unexpected(archive_error(encoded.error()));
        data_bytes = std::move(*encoded);
    }
    // The headers are copied and their length fields replaced, so lengths set by a caller are
    // ignored. With 40 aux bytes and 100 data bytes, aux_length is 40, total_length 140 and the
    // message length 156, which adds the payload header but not the message header.
    PayloadHeader ph = payload_header;
    ph.aux_length = static_cast<std::uint32_t>(aux_bytes.size());
    ph.total_length = static_cast<std::uint32_t>(aux_bytes.size() + data_bytes.size());
    MessageHeader mh = message_header;
    mh.length = static_cast<std::uint32_t>(kPayloadHeaderLen + aux_bytes.size() + data_bytes.size());

    std::vector<std::uint8_t> out;
    out.reserve(kMessageHeaderLen + mh.length);
    auto h = mh.serialize();
    out.insert(out.end(), h.begin(), h.end());
    auto p = ph.serialize();
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), aux_bytes.begin(), aux_bytes.end());
    out.insert(out.end(), data_bytes.begin(), data_bytes.end());
    return out;
}

Result<Message> Message::parse_body(const MessageHeader& header, std::span<const std::uint8_t> body,
                                    const keyed_archive::DecodeLimits& limits) {
    if (body.size() < kPayloadHeaderLen) return std::unexpected(PellixError::not_enough_bytes(body.size(), 16));
    Message m;
    m.message_header = header;
    m.payload_header = PayloadHeader::parse(body.first<kPayloadHeaderLen>());
    // Worked out in 64 bits, because a 32-bit sum would wrap: 0xFFFFFFF8 + 16 would become 8 and
    // pass the size checks.
    const std::uint64_t aux_end = kPayloadHeaderLen + std::uint64_t{m.payload_header.aux_length};
    const std::uint64_t data_end = kPayloadHeaderLen + std::uint64_t{m.payload_header.total_length};
    if (aux_end > body.size())
        return std::unexpected(PellixError::not_enough_bytes(body.size(), static_cast<std::size_t>(aux_end)));
    // Needed for the slicing below: once all three checks pass, aux_end <= data_end <=
    // body.size(), so data_end - aux_end cannot wrap. Bytes after data_end are ignored.
    if (m.payload_header.total_length < m.payload_header.aux_length)
        return std::unexpected(PellixError::unexpected_response("DTX total length below its aux length"));
    if (data_end > body.size())
        return std::unexpected(PellixError::not_enough_bytes(body.size(), static_cast<std::size_t>(data_end)));
    // With length 0 the aux stays unset rather than becoming an empty Aux, and callers test for
    // that.
    if (m.payload_header.aux_length != 0) {
        auto aux = Aux::from_bytes(std::vector<std::uint8_t>(body.begin() + kPayloadHeaderLen, body.begin() + aux_end));
        if (!aux) return std::unexpected(aux.error());
        m.aux = std::move(*aux);
    }
    if (data_end > aux_end) {
        auto section = body.subspan(aux_end, data_end - aux_end);
        auto value = keyed_archive::decode(section, limits);
        if (!value) return std::unexpected(archive_error(value.error()));
        m.data = std::move(*value);
        // Keeps the undecoded archive beside the decoded value, as a copy because the body belongs
        // to the caller.
        m.raw_data = std::vector<std::uint8_t>(section.begin(), section.end());
    }
    return m;
}

// Reads headers and bodies until the fragment numbered count - 1 arrives. With a count of 3,
// fragment 0 is only a header and fragments 1 and 2 bring the bytes; a message with count 1 ends
// with fragment 0. Bodies are joined in the order they arrive, and the header handed to parse_body
// is that of the last fragment.
Task<Result<Message>> Message::from_reader(ReadWrite& reader, const ReadLimits& limits) {
    // Bodies grow in steps as bytes arrive, so a length field cannot make us
    // allocate gigabytes before the peer has sent them.
    constexpr std::size_t kStep = 1u << 20;
    std::vector<std::uint8_t> body;
    MessageHeader header;
    for (;;) {
        std::array<std::uint8_t, kMessageHeaderLen> raw{};
        if (auto r = co_await read_exact(reader, raw); !r) co_return std::unexpected(PellixError(r.error()));
        header = MessageHeader::parse(raw);
        // A count of 0 cannot be meant; it is read as an unfragmented message.
        const std::uint16_t count = header.fragment_count == 0 ? 1 : header.fragment_count;
        if (count >= 2 && header.fragment_id == 0) continue;  // the announcement carries no body
        // The limit covers the sum of all fragments. With a limit of 100 and 60 bytes gathered, a
        // fragment of 40 passes and one of 41 is refused. The inner min keeps the subtraction from
        // wrapping.
        if (header.length > limits.max_message - std::min(limits.max_message, body.size()))
            co_return std::unexpected(PellixError::unexpected_response(
                fmt::format("DTX message larger than {} bytes", limits.max_message)));
        std::size_t remaining = header.length;
        while (remaining > 0) {
            const std::size_t have = body.size();
            const std::size_t want = std::min(kStep, remaining);
            // A length of 2.5 MiB is taken as reads of 1, 1 and 0.5 MiB, and each step is
            // allocated only after the previous one has arrived.
            body.resize(have + want);
            if (auto r = co_await read_exact(reader, std::span(body).subspan(have, want)); !r)
                co_return std::unexpected(PellixError(r.error()));
            remaining -= want;
        }
        if (header.fragment_id == static_cast<std::uint16_t>(count - 1)) break;
    }
    co_return parse_body(header, body, limits.archive);
}

// Builds a reply around data that is already encoded, with no aux block. It keeps the request's
// identifier and adds one to its conversation index, which lets the other side match the two.
std::vector<std::uint8_t> Message::build_raw_reply(std::int32_t channel, std::uint32_t identifier,
                                                   std::uint32_t conversation_index,
                                                   std::span<const std::uint8_t> data) {
    MessageHeader mh;
    mh.length = static_cast<std::uint32_t>(data.size() + kPayloadHeaderLen);
    mh.identifier = identifier;
    mh.conversation_index = conversation_index + 1;
    // Undoes the sign change made in MessageHeader::parse, so the reply carries the channel number
    // the request had on the wire: a request with wire value 5 and index 0 was stored as -5 and is
    // answered on 5.
    mh.channel = (conversation_index % 2 == 1) ? channel
                                               : static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(channel));
    mh.expects_reply = false;
    PayloadHeader ph;
    // An empty reply is a bare acknowledgement of type 0; a reply with data has type 3.
    ph.msg_type = data.empty() ? 0 : 3;
    ph.total_length = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> out;
    out.reserve(kMessageHeaderLen + kPayloadHeaderLen + data.size());
    auto h = mh.serialize();
    out.insert(out.end(), h.begin(), h.end());
    auto p = ph.serialize();
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::string Message::debug() const {
    // A message without aux prints None, one with an empty aux prints [].
    std::string aux_text = "None";
    if (aux) {
        aux_text = "[";
        for (std::size_t i = 0; i < aux->values.size(); ++i) aux_text += (i ? ", " : "") + aux->values[i].debug();
        aux_text += "]";
    }
    return fmt::format("Message {{\n    message_header: {},\n    payload_header: {},\n    aux: {},\n    data: {}\n}}",
                       message_header.debug(), payload_header.debug(), aux_text,
                       data ? plist::to_debug_string(*data) : std::string("None"));
}

}  // namespace pellix::services::dvt
