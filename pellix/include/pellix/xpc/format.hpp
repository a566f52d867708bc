#pragma once
// XPC values and the RemoteXPC message wrapper: the data model and its wire codec.
//
// Pure: bytes in, values out. All integers of the format are little-endian. The
// transport (HTTP/2 streams) lives in pellix/xpc.hpp.

#include "pellix/plist.hpp"
#include "pellix/xpc/errors.hpp"

#include <array>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pellix {

/// Largest body this side accepts from the wire, and the deepest nesting of arrays,
/// dictionaries and file transfers. Real services stay far below both.
inline constexpr std::uint64_t kMaxXpcBodyLen = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxXpcDepth = 256;
/// Most objects one decoded body may hold, containers and their members all counted.
/// A body of 4-byte nulls would otherwise expand 64 MiB into gigabytes of values (and
/// more again as a property list); the property-list reader's object budget fits.
inline constexpr std::size_t kMaxXpcItems = plist::Limits{}.max_objects;

class XPCObject;

/// Insertion-ordered map from UTF-8 key to value. Inserting a present key replaces its
/// value and keeps its first position.
class XpcDictionary {
public:
    using Entry = std::pair<std::string, XPCObject>;

    XpcDictionary();
    XpcDictionary(const XpcDictionary&);
    XpcDictionary(XpcDictionary&&) noexcept;
    XpcDictionary& operator=(const XpcDictionary&);
    XpcDictionary& operator=(XpcDictionary&&) noexcept;
    ~XpcDictionary();

    void insert(std::string key, XPCObject value);
    /// Room for `n` entries; the hash index, when one is needed, is sized once for them.
    void reserve(std::size_t n);
    /// The value under `key`, or null when absent.
    const XPCObject* get(std::string_view key) const;
    XPCObject* get(std::string_view key);

    std::size_t size() const;
    bool empty() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    const std::vector<Entry>& entries() const { return entries_; }

    friend bool operator==(const XpcDictionary& a, const XpcDictionary& b);

private:
    friend class XPCObject;  // moves the entries out when converting to a property list
    std::optional<std::size_t> find(std::string_view key) const;
    void append(std::string&& key, XPCObject&& value);

    std::vector<Entry> entries_;
    // Entry positions by key hash (see key_index.hpp), built only for large maps so
    // small request dictionaries stay cheap.
    std::vector<std::uint64_t> index_;
};

/// A wall-clock instant with nanosecond resolution.
struct XpcDate {
    std::chrono::sys_seconds seconds{};
    std::uint32_t nanos = 0;  // below 1,000,000,000
    friend bool operator==(const XpcDate&, const XpcDate&) = default;
};

using XpcUuid = std::array<std::uint8_t, 16>;

struct XpcFileTransfer;

/// One XPC value. Every object owns its children.
class XPCObject {
public:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    using Array = std::vector<XPCObject>;
    using Dictionary = XpcDictionary;
    struct FileTransfer {
        std::uint64_t msg_id = 0;
        std::unique_ptr<XPCObject> data;  // never null once built

        FileTransfer() = default;
        FileTransfer(std::uint64_t id, XPCObject value);
        FileTransfer(const FileTransfer& o);
        FileTransfer(FileTransfer&&) noexcept = default;
        FileTransfer& operator=(const FileTransfer& o);
        FileTransfer& operator=(FileTransfer&&) noexcept = default;
        friend bool operator==(const FileTransfer& a, const FileTransfer& b);
    };

    // Declaration order of the variants; the index is `Kind`.
    using Value = std::variant<Null, bool, Dictionary, Array, double, std::int64_t, std::uint64_t, XpcDate,
                               std::string, std::vector<std::uint8_t>, XpcUuid, FileTransfer>;
    enum class Kind : std::uint8_t {
        Null, Bool, Dictionary, Array, Double, Int64, UInt64, Date, String, Data, Uuid, FileTransfer
    };

    XPCObject() = default;  // Null
    XPCObject(Null) {}
    XPCObject(bool b) : v_(b) {}
    XPCObject(Dictionary d) : v_(std::move(d)) {}
    XPCObject(Array a) : v_(std::move(a)) {}
    XPCObject(double d) : v_(d) {}
    XPCObject(std::int64_t i) : v_(i) {}
    XPCObject(std::uint64_t u) : v_(u) {}
    XPCObject(XpcDate d) : v_(d) {}
    XPCObject(std::string s) : v_(std::move(s)) {}
    XPCObject(const char* s) : v_(std::string(s)) {}
    XPCObject(std::vector<std::uint8_t> d) : v_(std::move(d)) {}
    XPCObject(XpcUuid u) : v_(u) {}
    XPCObject(FileTransfer f) : v_(std::move(f)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const Value& value() const { return v_; }
    Value& value() { return v_; }

    template <class T>
    const T* get_if() const { return std::get_if<T>(&v_); }
    template <class T>
    T* get_if() { return std::get_if<T>(&v_); }

    /// The body bytes: body header (magic, version) and this object as root.
    std::vector<std::uint8_t> encode() const;
    /// Appends this object (type code and payload) to `out`.
    void encode_object(std::vector<std::uint8_t>& out) const;

    /// Decodes a body: header, then one object; bytes after the root are ignored.
    /// More than `max_items` objects is malformed.
    static XpcResult<XPCObject> decode(std::span<const std::uint8_t> body, std::size_t max_items = kMaxXpcItems);
    /// Reads one object at `cursor` (an offset into `body`) and advances it.
    static XpcResult<XPCObject> decode_object(std::span<const std::uint8_t> body, std::size_t& cursor,
                                              std::size_t max_items = kMaxXpcItems);

    /// The equivalent property-list value: Null becomes "", a UUID its lower-case text,
    /// a file transfer a dictionary of "msg_id" and "data".
    plist::Value to_plist() const&;
    /// The same, moving strings and data instead of copying them.
    plist::Value to_plist() &&;
    /// The XPC form of a property-list value. Integers become Int64; dates, UIDs and
    /// integers above the signed 64-bit range have no XPC form (a Plist WrongType error).
    static XpcResult<XPCObject> from_plist(plist::Value value);

    /// The map when this is a Dictionary; nothing otherwise (the value is dropped).
    std::optional<Dictionary> to_dictionary() &&;

    /// Variant name and payload, e.g. `String("abc")`, for logs and tests.
    std::string debug_text() const;

    friend bool operator==(const XPCObject& a, const XPCObject& b) { return a.v_ == b.v_; }

private:
    Value v_;
};

// XpcDictionary's inline members need XPCObject complete (its entries hold them).
inline std::size_t XpcDictionary::size() const { return entries_.size(); }
inline bool XpcDictionary::empty() const { return entries_.empty(); }
inline std::vector<XpcDictionary::Entry>::const_iterator XpcDictionary::begin() const { return entries_.begin(); }
inline std::vector<XpcDictionary::Entry>::const_iterator XpcDictionary::end() const { return entries_.end(); }

/// Wire flag bits of the message wrapper.
class XPCFlag {
public:
    enum class Named : std::uint8_t {
        AlwaysSet, DataFlag, Reply, WantingReply, InitHandshake, FileTransferOpen, Flag200000, Custom
    };
    static constexpr std::uint32_t kAlwaysSet = 0x1;
    static constexpr std::uint32_t kDataFlag = 0x100;
    static constexpr std::uint32_t kReply = 0x20000;
    static constexpr std::uint32_t kWantingReply = 0x10000;
    static constexpr std::uint32_t kInitHandshake = 0x400000;
    static constexpr std::uint32_t kFileTransferOpen = 0x100000;
    static constexpr std::uint32_t kFlag200000 = 0x200000;

    static constexpr XPCFlag AlwaysSet() { return XPCFlag(Named::AlwaysSet, kAlwaysSet); }
    static constexpr XPCFlag DataFlag() { return XPCFlag(Named::DataFlag, kDataFlag); }
    static constexpr XPCFlag Reply() { return XPCFlag(Named::Reply, kReply); }
    static constexpr XPCFlag WantingReply() { return XPCFlag(Named::WantingReply, kWantingReply); }
    static constexpr XPCFlag InitHandshake() { return XPCFlag(Named::InitHandshake, kInitHandshake); }
    static constexpr XPCFlag FileTransferOpen() { return XPCFlag(Named::FileTransferOpen, kFileTransferOpen); }
    static constexpr XPCFlag Flag200000() { return XPCFlag(Named::Flag200000, kFlag200000); }
    static constexpr XPCFlag Custom(std::uint32_t bits) { return XPCFlag(Named::Custom, bits); }

    constexpr Named name() const { return name_; }
    constexpr std::uint32_t value() const { return bits_; }
    constexpr explicit operator std::uint32_t() const { return bits_; }

    /// Whatever both operands were, the result is `Custom` holding the or of their values.
    constexpr XPCFlag& operator|=(XPCFlag other) {
        *this = Custom(bits_ | other.bits_);
        return *this;
    }

private:
    constexpr XPCFlag(Named n, std::uint32_t bits) : name_(n), bits_(bits) {}
    Named name_;
    std::uint32_t bits_;
};

/// The 24-byte wrapper around a body.
struct XPCMessage {
    static constexpr std::uint32_t kMagic = 0x29B00B92;
    static constexpr std::size_t kHeaderSize = 24;

    std::optional<std::uint64_t> message_id;  // filled by decode; encode takes its own
    std::optional<XPCObject> message;
    std::uint32_t flags = 0;

    XPCMessage() = default;
    XPCMessage(XPCFlag f, std::optional<XPCObject> body, std::optional<std::uint64_t> id = std::nullopt)
        : message_id(id), message(std::move(body)), flags(f.value()) {}

    /// The wrapper bytes with `id` as message id. Never fails for values of this system;
    /// the result type leaves room for a value that cannot be written.
    XpcResult<std::vector<std::uint8_t>> encode(std::uint64_t id) &&;
    /// The same bytes, leaving the message as it was.
    XpcResult<std::vector<std::uint8_t>> encode(std::uint64_t id) const&;

    /// Reads one message from the front of `bytes` without consuming anything; the
    /// caller removes 24 + xpc_body_len(bytes) bytes after a success.
    static XpcResult<XPCMessage> decode(std::span<const std::uint8_t> bytes);

    /// "XPCMessage { flags: [...], message_id: Some(1), message: Some(...) }".
    std::string debug_text() const;
};

/// Body length stored in a wrapper (bytes 8 to 15); only for buffers that decoded.
std::uint64_t xpc_body_len(std::span<const std::uint8_t> bytes);

/// The flag names of a flags word, e.g. "AlwaysSet | Custom(0x100000)".
std::string xpc_flags_text(std::uint32_t flags);


}  // namespace pellix
