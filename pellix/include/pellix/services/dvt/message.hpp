#pragma once
// DTX, the message format of the Instruments remote server: a 32-byte message
// header, a 16-byte payload header, an optional block of typed auxiliary
// arguments and an optional data object (a keyed archive). Little-endian, no
// padding.
//
// Encoding and parsing are pure; `Message::from_reader` is the one step that reads
// a stream, one whole (possibly fragmented) message per call.

#include "pellix/error.hpp"
#include "pellix/services/dvt/error.hpp"
#include "pellix/keyed_archive.hpp"
#include "pellix/plist.hpp"
#include "pellix/read_write.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pellix::services::dvt {

inline constexpr std::uint32_t kDtxMagic = 0x1F3D5B79;
inline constexpr std::size_t kMessageHeaderLen = 32;
inline constexpr std::size_t kPayloadHeaderLen = 16;

/// Routing and framing fields. `channel` is the local view of the channel code:
/// positive (or 0) for channels we opened, negative for the device's.
struct MessageHeader {
    std::uint32_t magic = kDtxMagic;
    std::uint32_t header_len = kMessageHeaderLen;
    std::uint16_t fragment_id = 0;
    std::uint16_t fragment_count = 1;
    std::uint32_t length = 0;
    std::uint32_t identifier = 0;
    std::uint32_t conversation_index = 0;
    std::int32_t channel = 0;
    bool expects_reply = false;

    /// The 32 wire bytes from the stored fields, unchanged.
    std::array<std::uint8_t, kMessageHeaderLen> serialize() const;
    /// Reads the wire bytes. The channel is turned into the local view: kept on an
    /// odd conversation index, negated on an even one.
    static MessageHeader parse(std::span<const std::uint8_t, kMessageHeaderLen> bytes);
    std::string debug() const;
    bool operator==(const MessageHeader&) const = default;
};

struct PayloadHeader {
    std::uint8_t msg_type = 0;
    std::uint8_t flags_a = 0;
    std::uint8_t flags_b = 0;
    std::uint8_t reserved = 0;
    std::uint32_t aux_length = 0;
    std::uint32_t total_length = 0;
    std::uint32_t flags = 0;

    std::array<std::uint8_t, kPayloadHeaderLen> serialize() const;
    static PayloadHeader parse(std::span<const std::uint8_t, kPayloadHeaderLen> bytes);
    std::string debug() const;
    bool operator==(const PayloadHeader&) const = default;
};

struct AuxHeader {
    std::uint32_t buffer_size = 0;
    std::uint32_t unknown = 0;
    std::uint32_t aux_size = 0;
    std::uint32_t unknown2 = 0;
    bool operator==(const AuxHeader&) const = default;
};

struct AuxEntry;

/// One typed auxiliary argument. `Array` holds a keyed archive of any object.
struct AuxValue {
    struct Null {
        bool operator==(const Null&) const = default;
    };
    struct ArchiveBytes {
        std::vector<std::uint8_t> bytes;
        bool operator==(const ArchiveBytes&) const = default;
    };
    using Storage = std::variant<Null, std::string, ArchiveBytes, std::uint32_t, std::int64_t, double,
                                 std::vector<AuxEntry>>;
    Storage v;

    static AuxValue null();
    static AuxValue string(std::string s);
    static AuxValue array(std::vector<std::uint8_t> archive);
    /// `Array` with the keyed archive of `value`.
    static Result<AuxValue> archived(const plist::Value& value);
    static AuxValue u32(std::uint32_t n);
    static AuxValue i64(std::int64_t n);
    static AuxValue f64(double d);
    static AuxValue primitive_dictionary(std::vector<AuxEntry> entries);

    bool is_null() const { return std::holds_alternative<Null>(v); }
    const std::string* as_string() const { return std::get_if<std::string>(&v); }
    const std::vector<std::uint8_t>* as_array() const {
        auto* a = std::get_if<ArchiveBytes>(&v);
        return a ? &a->bytes : nullptr;
    }
    const std::uint32_t* as_u32() const { return std::get_if<std::uint32_t>(&v); }
    const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v); }
    const std::vector<AuxEntry>* as_primitive_dictionary() const { return std::get_if<std::vector<AuxEntry>>(&v); }

    /// "Null", "String(\"x\")", "Array(len=3, first_bytes=[1, 2, 3])", "U32(5)" ...
    std::string debug() const;
    bool operator==(const AuxValue&) const;
};

struct AuxEntry {
    AuxValue key;
    std::vector<AuxValue> values;
    bool operator==(const AuxEntry&) const = default;
};

// AuxValue's makers build its variant, which needs AuxEntry complete.
inline AuxValue AuxValue::null() { return {Null{}}; }
inline AuxValue AuxValue::string(std::string s) { return {std::move(s)}; }
inline AuxValue AuxValue::array(std::vector<std::uint8_t> archive) { return {ArchiveBytes{std::move(archive)}}; }
inline AuxValue AuxValue::u32(std::uint32_t n) { return {n}; }
inline AuxValue AuxValue::i64(std::int64_t n) { return {n}; }
inline AuxValue AuxValue::f64(double d) { return {d}; }

/// Appends the wire form of a value inside a primitive dictionary. A nested
/// dictionary is written empty: nesting goes one level deep only.
void write_primitive_value(const AuxValue& value, std::vector<std::uint8_t>& out);

/// A cursor over a byte slice for `Aux::parse_primitive`.
struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

struct Aux {
    AuxHeader header;
    std::vector<AuxValue> values;

    /// The block: a computed header (0x1F0, 0, item length, 0) and the items, each
    /// preceded by the null key.
    std::vector<std::uint8_t> serialize() const;
    static Result<Aux> from_bytes(std::vector<std::uint8_t> bytes);
    static Result<AuxValue> parse_primitive(Cursor& cursor);
    bool operator==(const Aux&) const = default;
};

/// Bounds on what a peer can make us hold. The joined body of a message is read
/// as it arrives, never sized from a length field alone.
struct ReadLimits {
    std::size_t max_message = 256u * 1024 * 1024;
    keyed_archive::DecodeLimits archive{};
};

struct Message {
    MessageHeader message_header;
    PayloadHeader payload_header;
    std::optional<Aux> aux;
    std::optional<plist::Value> data;
    /// The data section as received; only set by `from_reader` / `parse_body`.
    std::optional<std::vector<std::uint8_t>> raw_data;

    /// The whole message ready to write, lengths computed. Fails only when the data
    /// object cannot be archived (a UID).
    Result<std::vector<std::uint8_t>> serialize() const;

    /// Reads one message, joining fragments; the result keeps the last fragment's
    /// header.
    static Task<Result<Message>> from_reader(ReadWrite& reader, const ReadLimits& limits = {});

    /// Splits a joined body (payload header, aux block, data section).
    static Result<Message> parse_body(const MessageHeader& header, std::span<const std::uint8_t> body,
                                      const keyed_archive::DecodeLimits& limits = {});

    /// A complete reply without aux around already-archived `data` (empty for a
    /// plain acknowledgement).
    static std::vector<std::uint8_t> build_raw_reply(std::int32_t channel, std::uint32_t identifier,
                                                     std::uint32_t conversation_index,
                                                     std::span<const std::uint8_t> data);

    /// Multi-line form for debug logs; data shows as a property list with byte
    /// strings reduced to their length.
    std::string debug() const;
};

}  // namespace pellix::services::dvt
