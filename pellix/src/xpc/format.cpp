/*
 * Converts a tree of XPC values to and from its binary form, and to debug text and property lists.
 * Encoding measures the tree first and then writes it into one buffer; decoding walks the body
 * recursively through a Reader that moves a shared cursor and limits depth and item count. A
 * message puts a header with flags, body length and id in front of such a body. Dictionaries keep
 * their entries in insertion order and add a hash index when they grow large.
 */
#include "pellix/xpc/format.hpp"

#include "key_index.hpp"
#include "xpc/log.hpp"

#include <velmora_base/byte_order.hpp>
#include <velmora_base/text.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace pellix {

using velmora_base::append_le32;
using velmora_base::append_le64;
using velmora_base::load_le32;
using velmora_base::load_le64;
using velmora_base::store_le32;
using velmora_base::store_le64;

// ---------------------------------------------------------------------------------
// Dictionary

namespace {
// Up to 16 entries are searched one after another; appending the 17th builds the index. An empty
// index_ is the sign that lookups have to scan.
constexpr std::size_t kIndexThreshold = 16;
}

XpcDictionary::XpcDictionary() = default;
XpcDictionary::XpcDictionary(const XpcDictionary&) = default;
XpcDictionary::XpcDictionary(XpcDictionary&&) noexcept = default;
XpcDictionary& XpcDictionary::operator=(const XpcDictionary&) = default;
XpcDictionary& XpcDictionary::operator=(XpcDictionary&&) noexcept = default;
XpcDictionary::~XpcDictionary() = default;

// The result is a position in entries_, whichever way the key was found.
std::optional<std::size_t> XpcDictionary::find(std::string_view key) const {
    if (!index_.empty()) return detail::KeyIndex::find(index_, entries_, key, detail::KeyIndex::hash(key));
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
    return std::nullopt;
}

// Asking for more than the threshold sets up the index ahead of the inserts, which spares
// rebuilding it as the dictionary grows.
void XpcDictionary::reserve(std::size_t n) {
    entries_.reserve(n);
    if (n > kIndexThreshold) detail::KeyIndex::reserve(index_, entries_, n);
}

// The key must not be present yet: nothing here checks, and a second entry with the same key would
// be hidden behind the first. The hash is taken from the stored key because the parameter has been
// moved from.
void XpcDictionary::append(std::string&& key, XPCObject&& value) {
    entries_.emplace_back(std::move(key), std::move(value));
    if (!index_.empty())
        detail::KeyIndex::add(index_, entries_, entries_.size() - 1, detail::KeyIndex::hash(entries_.back().first));
    else if (entries_.size() > kIndexThreshold)
        detail::KeyIndex::reserve(index_, entries_, entries_.size());
}

// A key that exists keeps its place and gets the new value. Inserting a, b and a again leaves two
// entries, with a still first and holding the later value.
void XpcDictionary::insert(std::string key, XPCObject value) {
    if (index_.empty()) {
        if (auto i = find(key)) {
            entries_[*i].second = std::move(value);
            return;
        }
        append(std::move(key), std::move(value));
        return;
    }
    // One hash of the key serves the lookup and the new slot.
    const std::uint32_t h = detail::KeyIndex::hash(key);
    if (auto i = detail::KeyIndex::find(index_, entries_, key, h)) {
        entries_[*i].second = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    detail::KeyIndex::add(index_, entries_, entries_.size() - 1, h);
}

// The pointer leads into entries_, so an insert that makes the storage grow leaves it dangling. A
// missing key gives null.
const XPCObject* XpcDictionary::get(std::string_view key) const {
    auto i = find(key);
    return i ? &entries_[*i].second : nullptr;
}

XPCObject* XpcDictionary::get(std::string_view key) {
    auto i = find(key);
    return i ? &entries_[*i].second : nullptr;
}

// Order matters: the same pairs inserted in another order compare unequal. The index is left out,
// as it only mirrors the entries.
bool operator==(const XpcDictionary& a, const XpcDictionary& b) { return a.entries_ == b.entries_; }

XPCObject::FileTransfer::FileTransfer(std::uint64_t id, XPCObject value)
    : msg_id(id), data(std::make_unique<XPCObject>(std::move(value))) {}

// Copies the whole tree below, so that the two transfers share nothing; a null data stays null.
XPCObject::FileTransfer::FileTransfer(const FileTransfer& o)
    : msg_id(o.msg_id), data(o.data ? std::make_unique<XPCObject>(*o.data) : nullptr) {}

XPCObject::FileTransfer& XPCObject::FileTransfer::operator=(const FileTransfer& o) {
    // The copy is complete before the old data is released. A failed allocation therefore leaves
    // this object as it was, and o may even sit inside the tree being replaced.
    if (this != &o) *this = FileTransfer(o);
    return *this;
}

// Two null data pointers are equal. A null pointer and a pointer to a Null object are not,
// although both are written as the same bytes.
bool operator==(const XPCObject::FileTransfer& a, const XPCObject::FileTransfer& b) {
    if (a.msg_id != b.msg_id) return false;
    if (!a.data || !b.data) return a.data == b.data;
    return *a.data == *b.data;
}

std::optional<XpcDictionary> XPCObject::to_dictionary() && {
    if (auto* d = std::get_if<Dictionary>(&v_)) return std::move(*d);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Encoding

namespace {

// These two words open a body and take its first 8 bytes. Nested objects do not repeat them.
constexpr std::uint32_t kBodyMagic = 0x42133742;
constexpr std::uint32_t kBodyVersion = 5;

// Each object on the wire starts with one of these codes as a little-endian word. A new code has
// to be added to known_type and to the switch in Reader::object as well as to the writer.
enum TypeCode : std::uint32_t {
    kNull = 0x1000,
    kBool = 0x2000,
    kInt64 = 0x3000,
    kUInt64 = 0x4000,
    kDouble = 0x5000,
    kDate = 0x7000,
    kData = 0x8000,
    kString = 0x9000,
    kUuid = 0xA000,
    kArray = 0xE000,
    kDictionary = 0xF000,
    kFileTransfer = 0x1A000,
};

// The outer modulo turns a full 4 into 0: 5 bytes need 3 more, 8 bytes need none.
constexpr std::size_t padding_for(std::size_t n) { return (4 - n % 4) % 4; }

void put_padding(std::vector<std::uint8_t>& out, std::size_t n) { out.insert(out.end(), padding_for(n), 0); }

// Writes a container's length and count words, then its items, then patches the
// length: it counts the count word and the items, not the type code or itself.
template <class F>
void put_container(std::vector<std::uint8_t>& out, std::uint32_t code, std::size_t count, F&& items) {
    append_le32(out, code);
    // Kept as an offset and not as a pointer, since writing the items may move the buffer.
    std::size_t length_at = out.size();
    append_le32(out, 0);
    append_le32(out, std::uint32_t(count));
    items();
    // For an empty container 12 bytes have been written and length_at is 4 past its start, so the
    // stored length is 12 - 4 - 4 = 4, the count word alone.
    store_le32(out.data() + length_at, std::uint32_t(out.size() - length_at - 4));
}

// Bytes `o` takes on the wire, so a message is written into one buffer reserved once.
std::size_t encoded_size(const XPCObject& o) {
    // These sizes have to follow write_object case by case. As the writer appends, a wrong size
    // costs a reallocation or spare room and does not damage the output.
    struct Visitor {
        std::size_t operator()(const XPCObject::Null&) const { return 4; }
        std::size_t operator()(bool) const { return 8; }
        std::size_t operator()(const XpcDictionary& d) const {
            // Type code, length word and count word.
            std::size_t n = 12;
            // The key's NUL counts towards its padding: a four-letter key takes 4 + 1 + 3 = 8
            // bytes before its value.
            for (const auto& [key, value] : d) n += key.size() + 1 + padding_for(key.size() + 1) + encoded_size(value);
            return n;
        }
        std::size_t operator()(const XPCObject::Array& a) const {
            std::size_t n = 12;
            for (const auto& item : a) n += encoded_size(item);
            return n;
        }
        std::size_t operator()(double) const { return 12; }
        std::size_t operator()(std::int64_t) const { return 12; }
        std::size_t operator()(std::uint64_t) const { return 12; }
        std::size_t operator()(const XpcDate&) const { return 12; }
        // The 8 bytes are the type code and the length. For "hi" the total is 8 + 2 + 1 + 1 = 12.
        std::size_t operator()(const std::string& s) const { return 8 + s.size() + 1 + padding_for(s.size() + 1); }
        std::size_t operator()(const std::vector<std::uint8_t>& d) const { return 8 + d.size() + padding_for(d.size()); }
        std::size_t operator()(const XpcUuid&) const { return 20; }
        std::size_t operator()(const XPCObject::FileTransfer& f) const {
            // The 12 bytes are the type code and the 64-bit id. Null data takes the 4 bytes of a
            // Null object.
            return 12 + (f.data ? encoded_size(*f.data) : 4);
        }
    };
    return std::visit(Visitor{}, o.value());
}

// Appends `o` to `out`, which already has room for it.
void write_object(const XPCObject& o, std::vector<std::uint8_t>& out) {
    struct Visitor {
        std::vector<std::uint8_t>& out;
        void operator()(const XPCObject::Null&) { append_le32(out, kNull); }
        void operator()(bool b) {
            append_le32(out, kBool);
            // A bool fills a whole word, which keeps the next object on a 4-byte boundary.
            append_le32(out, b ? 1 : 0);
        }
        void operator()(const XpcDictionary& d) {
            put_container(out, kDictionary, d.size(), [&] {
                for (const auto& [key, value] : d) {
                    // Keys carry no length on the wire; the decoder finds their end by the NUL
                    // that follows.
                    out.insert(out.end(), key.begin(), key.end());
                    out.push_back(0);
                    put_padding(out, key.size() + 1);
                    write_object(value, out);
                }
            });
        }
        void operator()(const XPCObject::Array& a) {
            put_container(out, kArray, a.size(), [&] {
                for (const auto& item : a) write_object(item, out);
            });
        }
        void operator()(double d) {
            append_le32(out, kDouble);
            // The bit pattern is stored as it is, so infinities and NaN payloads survive a round
            // trip.
            append_le64(out, std::bit_cast<std::uint64_t>(d));
        }
        void operator()(std::int64_t i) {
            append_le32(out, kInt64);
            append_le64(out, static_cast<std::uint64_t>(i));
        }
        void operator()(std::uint64_t u) {
            append_le32(out, kUInt64);
            append_le64(out, u);
        }
        void operator()(const XpcDate& d) {
            append_le32(out, kDate);
            // Modulo 2^64 by unsigned arithmetic; dates before 1970 have no meaning here.
            auto secs = static_cast<std::uint64_t>(d.seconds.time_since_epoch().count());
            // The wire form is one count of nanoseconds since 1970: 1 second and 5 nanoseconds
            // become 1000000005.
            append_le64(out, secs * 1'000'000'000ull + d.nanos);
        }
        void operator()(const std::string& s) {
            append_le32(out, kString);
            // The length includes the NUL but not the padding: "hi" is stored with length 3 and
            // fills 4 bytes.
            append_le32(out, std::uint32_t(s.size() + 1));
            out.insert(out.end(), s.begin(), s.end());
            out.push_back(0);
            put_padding(out, s.size() + 1);
        }
        void operator()(const std::vector<std::uint8_t>& d) {
            append_le32(out, kData);
            // Unlike a string, data has no terminator, so the length is the bare byte count.
            append_le32(out, std::uint32_t(d.size()));
            out.insert(out.end(), d.begin(), d.end());
            put_padding(out, d.size());
        }
        void operator()(const XpcUuid& u) {
            append_le32(out, kUuid);
            // The size is fixed at 16 bytes, so neither a length nor padding is written.
            out.insert(out.end(), u.begin(), u.end());
        }
        void operator()(const XPCObject::FileTransfer& f) {
            append_le32(out, kFileTransfer);
            append_le64(out, f.msg_id);
            // The decoder expects an object after the id, so null data is written as a Null object
            // and comes back as one.
            if (f.data)
                write_object(*f.data, out);
            else
                write_object(XPCObject(), out);
        }
    };
    std::visit(Visitor{out}, o.value());
}

}  // namespace

// Appends the bare object without the magic and version words, to match decode_object.
void XPCObject::encode_object(std::vector<std::uint8_t>& out) const {
    const std::size_t need = out.size() + encoded_size(*this);
    // Reserving at least double keeps repeated appends to one buffer from reallocating each time.
    // With a capacity of 100 and a need of 104, room for 200 is reserved.
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    write_object(*this, out);
}

std::vector<std::uint8_t> XPCObject::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(8 + encoded_size(*this));
    append_le32(out, kBodyMagic);
    append_le32(out, kBodyVersion);
    write_object(*this, out);
    return out;
}

// The header holds the magic at offset 0, flags at 4, body length at 8 and id at 16, so a body
// starts at 24. The id written is the argument; the message's own message_id is not consulted.
XpcResult<std::vector<std::uint8_t>> XPCMessage::encode(std::uint64_t id) const& {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + (message ? 8 + encoded_size(*message) : 0));
    append_le32(out, kMagic);
    append_le32(out, flags);
    // Stays zero when there is no body, which decode reads back as a message without one.
    append_le64(out, 0);
    append_le64(out, id);
    if (message) {
        append_le32(out, kBodyMagic);
        append_le32(out, kBodyVersion);
        write_object(*message, out);
        std::uint64_t body_len = out.size() - kHeaderSize;
        // The length covers the body's magic and version too: a lone Null object gives 8 + 4 = 12.
        store_le64(out.data() + 8, body_len);
    }
    return out;
}

XpcResult<std::vector<std::uint8_t>> XPCMessage::encode(std::uint64_t id) && {
    return static_cast<const XPCMessage&>(*this).encode(id);
}

// ---------------------------------------------------------------------------------
// Decoding

namespace {

// Accepts an empty range. Instead of assembling the code point it narrows the range of the second
// byte, which alone shows whether a sequence is overlong, a surrogate or too large.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The defaults suit most lead bytes. After 0xE0 a second byte below 0xA0 would encode a
        // value under 0x800, after 0xF0 one below 0x90 a value under 0x10000, and after 0xF4 one
        // above 0x8F would pass U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // len is at least 2, so once this holds the second byte can be read without a further
        // check.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

// Reader::object asks this before its switch, which is why that switch has no default case.
bool known_type(std::uint32_t code) {
    switch (code) {
        case kNull: case kBool: case kInt64: case kUInt64: case kDouble: case kDate: case kData:
        case kString: case kUuid: case kArray: case kDictionary: case kFileTransfer:
            return true;
        default:
            return false;
    }
}

// Reads one object tree from a body. The cursor must not exceed the body's size, or the
// subtractions in take and remaining would wrap; the methods keep to this as long as the caller
// starts within it.
class Reader {
public:
    Reader(std::span<const std::uint8_t> body, std::size_t& cursor, std::size_t max_items)
        : body_(body), cur_(cursor), max_items_(max_items) {}

    // Every read needs its bytes present; otherwise the data was cut short.
    const std::uint8_t* take(std::size_t n) {
        // Comparing with what is left avoids the overflow that adding n to the cursor could bring.
        // On a shortfall the cursor moves to the end, so later reads of one or more bytes fail as
        // well.
        if (body_.size() - cur_ < n) {
            cur_ = body_.size();
            return nullptr;
        }
        const std::uint8_t* p = body_.data() + cur_;
        cur_ += n;
        return p;
    }
    // Padding is skipped, never read: a body may end without its last padding.
    void skip_padding(std::size_t n) { cur_ = std::min(body_.size(), cur_ + padding_for(n)); }
    std::size_t remaining() const { return body_.size() - cur_; }
    const std::uint8_t* here() const { return body_.data() + cur_; }
    // Does no check of its own: n may be at most remaining().
    void advance(std::size_t n) { cur_ += n; }

    XpcResult<XPCObject> object(std::size_t depth);

private:
    std::span<const std::uint8_t> body_;
    // A reference, so the caller sees how far decoding got, on failure as well as on success.
    std::size_t& cur_;
    std::size_t max_items_;
    // Counts over the whole tree, containers and their values alike; dictionary keys are not
    // counted.
    std::size_t items_ = 0;
};

// Decodes the object at the cursor and calls itself for nested ones. The first error is passed up
// through each level, and what was built so far is dropped.
XpcResult<XPCObject> Reader::object(std::size_t depth) {
    // A cut inside a body is a final error, which is_incomplete_xpc_message does not match: the
    // announced length has arrived by then, so waiting would not help.
    auto cut = [] { return std::unexpected(PellixError(IoError::unexpected_eof())); };
    const std::uint8_t* p = take(4);
    if (!p) return cut();
    std::uint32_t code = load_le32(p);
    if (!known_type(code)) return std::unexpected(PellixError(XpcError::unknown_xpc_type(code)));
    // With a limit of 1 a lone number passes, while an array holding one item is refused at that
    // item.
    if (++items_ > max_items_) return std::unexpected(PellixError(XpcError::malformed_xpc()));

    switch (code) {
        case kNull:
            return XPCObject();
        case kBool:
            if (!(p = take(4))) return cut();
            // The first byte of the word decides, which in little-endian order is where a 1 is
            // stored.
            return XPCObject(p[0] != 0);
        case kInt64:
            if (!(p = take(8))) return cut();
            return XPCObject(static_cast<std::int64_t>(load_le64(p)));
        case kUInt64:
            if (!(p = take(8))) return cut();
            return XPCObject(load_le64(p));
        case kDouble:
            if (!(p = take(8))) return cut();
            return XPCObject(std::bit_cast<double>(load_le64(p)));
        case kDate: {
            if (!(p = take(8))) return cut();
            std::uint64_t n = load_le64(p);
            XpcDate d;
            // Undoes the encoder's sum: 1000000005 gives 1 second and 5 nanoseconds. The largest
            // quotient is about 18 billion, so the cast to signed loses nothing.
            d.seconds = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(n / 1'000'000'000)));
            d.nanos = std::uint32_t(n % 1'000'000'000);
            return XPCObject(d);
        }
        case kUuid: {
            if (!(p = take(16))) return cut();
            XpcUuid u;
            std::memcpy(u.data(), p, 16);
            return XPCObject(u);
        }
        case kData: {
            if (!(p = take(4))) return cut();
            std::uint32_t n = load_le32(p);
            if (!(p = take(n))) return cut();  // checked against what is left before any copy
            std::vector<std::uint8_t> data(p, p + n);
            skip_padding(n);
            return XPCObject(std::move(data));
        }
        case kString: {
            if (!(p = take(4))) return cut();
            std::uint32_t n = load_le32(p);
            // A length of 0 gets through here and is refused below, where it is tested before p[n
            // - 1] is read. Even an empty string has length 1, for its NUL.
            if (!(p = take(n))) return cut();
            skip_padding(n);
            // The length counts the terminating NUL, so it must be there and be the only one.
            if (n == 0 || p[n - 1] != 0 || std::memchr(p, 0, n - 1) != nullptr || !valid_utf8(p, n - 1))
                return std::unexpected(PellixError(XpcError::invalid_c_string()));
            return XPCObject(std::string(reinterpret_cast<const char*>(p), n - 1));
        }
        case kArray:
        case kDictionary:
        case kFileTransfer:
            // These leave the switch to share the depth check below, which scalars do not need as
            // they do not recurse.
            break;
    }

    // Containers: a hostile body could nest deep enough to exhaust the stack.
    if (depth >= kMaxXpcDepth) return std::unexpected(PellixError(XpcError::malformed_xpc()));

    if (code == kFileTransfer) {
        if (!(p = take(8))) return cut();
        std::uint64_t id = load_le64(p);
        // One object follows the id directly, without a length or count word, and it counts as a
        // level deeper.
        auto inner = object(depth + 1);
        if (!inner) return inner;
        return XPCObject(XPCObject::FileTransfer(id, std::move(*inner)));
    }

    if (!take(4)) return cut();  // byte length: not checked
    if (!(p = take(4))) return cut();
    // The count alone drives the loops below, and a count larger than the data ends in an error
    // when the bytes run out.
    std::uint32_t count = load_le32(p);

    // The count is the peer's word: room is reserved only for as many items as the
    // bytes left could hold (4 per array item, 8 per dictionary entry at the least).
    if (code == kArray) {
        XPCObject::Array items;
        // With 40 bytes left, a count of four billion reserves room for 10 items.
        items.reserve(std::min<std::size_t>(count, remaining() / 4));
        for (std::uint32_t i = 0; i < count; ++i) {
            auto item = object(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
        }
        return XPCObject(std::move(items));
    }

    XpcDictionary dict;
    // The smallest entry is an empty key, whose NUL is padded to 4 bytes, and a 4-byte Null
    // object.
    dict.reserve(std::min<std::size_t>(count, remaining() / 8));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* start = here();
        std::size_t left = remaining();
        // The search stops at the end of the body. If no NUL turns up, also because no bytes are
        // left, the result is an invalid string and not an unexpected end.
        const void* nul = std::memchr(start, 0, left);
        std::size_t key_len = nul ? static_cast<const std::uint8_t*>(nul) - start : left;
        if (!nul || !valid_utf8(start, key_len)) {
            // Moves the cursor to the end, as take does when it fails.
            advance(left);
            return std::unexpected(PellixError(XpcError::invalid_c_string()));
        }
        std::string key(reinterpret_cast<const char*>(start), key_len);
        // The NUL lies inside the body, so one step past it is at most the end.
        advance(key_len + 1);
        skip_padding(key_len + 1);
        auto value = object(depth + 1);
        if (!value) return value;
        // A repeated key replaces the earlier value in the earlier place, so the dictionary may
        // end up with fewer entries than the count says.
        dict.insert(std::move(key), std::move(*value));
    }
    return XPCObject(std::move(dict));
}

}  // namespace

XpcResult<XPCObject> XPCObject::decode_object(std::span<const std::uint8_t> body, std::size_t& cursor,
                                              std::size_t max_items) {
    // Reader relies on a cursor within the body. One that starts past the end then meets an
    // unexpected end on its first read.
    if (cursor > body.size()) cursor = body.size();
    Reader r(body, cursor, max_items);
    // The root is at depth 0, so containers may nest kMaxXpcDepth levels, and a scalar may still
    // sit inside the innermost.
    return r.object(0);
}

// Checks the magic and version words and then decodes one object. Bytes left over after that
// object are ignored.
XpcResult<XPCObject> XPCObject::decode(std::span<const std::uint8_t> body, std::size_t max_items) {
    if (body.size() < 8) return std::unexpected(PellixError::not_enough_bytes(body.size(), 8));
    if (load_le32(body.data()) != kBodyMagic) {
        xpc_log::warn(xpc_log::kFormat, "Invalid magic for XPCObject");
        return std::unexpected(PellixError(XpcError::invalid_xpc_magic()));
    }
    if (load_le32(body.data() + 4) != kBodyVersion) {
        xpc_log::warn(xpc_log::kFormat, "Unexpected version for XPCObject");
        return std::unexpected(PellixError(XpcError::unexpected_xpc_version()));
    }
    std::size_t cursor = 8;
    return decode_object(body, cursor, max_items);
}

// Tells whether more bytes could complete the message. XPCMessage::decode reports a short header
// and a body that has not fully arrived in these two forms.
bool is_incomplete_xpc_message(const PellixError& e) {
    if (const auto* t = e.get<CdTunnelError>()) return *t == CdTunnelError::SizeMismatch;
    // The needed size tells a short header from a short body. A complete body of 5 bytes fails
    // with a need of 8, and further input would not mend that.
    if (e.kind() == PellixError::Kind::NotEnoughBytes)
        if (const auto* s = e.get<PellixError::Sizes>()) return s->second == XPCMessage::kHeaderSize;
    return false;
}

// Gives the length field as it stands, without the limit that decode applies, and 0 if the field
// has not arrived. Take it as a step through a buffer only after decode has succeeded.
std::uint64_t xpc_body_len(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16) return 0;
    return load_le64(bytes.data() + 8);
}

// Bad magic and oversized lengths are found from the header alone, before the body is waited for.
// Bytes after the message are left alone, so a buffer may hold several in a row.
XpcResult<XPCMessage> XPCMessage::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return std::unexpected(PellixError::not_enough_bytes(bytes.size(), kHeaderSize));
    if (load_le32(bytes.data()) != kMagic) {
        xpc_log::warn(xpc_log::kFormat, "XPCMessage magic is invalid.");
        return std::unexpected(PellixError(XpcError::malformed_xpc()));
    }
    std::uint64_t body_len = load_le64(bytes.data() + 8);
    xpc_log::debug(xpc_log::kFormat, [&] { return fmt::format("Body_len: {}", body_len); });
    // A peer announcing an absurd body would otherwise have us buffer it forever.
    if (body_len > kMaxXpcBodyLen) {
        xpc_log::warn(xpc_log::kFormat, "XPCMessage body length is over the limit.");
        return std::unexpected(PellixError(XpcError::malformed_xpc()));
    }
    // The size check at the top keeps this subtraction from wrapping.
    if (body_len > bytes.size() - kHeaderSize) {
        xpc_log::debug(xpc_log::kFormat, [&] {
            return fmt::format("Body length is {}, but received bytes is {}", body_len, bytes.size());
        });
        return std::unexpected(PellixError(CdTunnelError::SizeMismatch));
    }
    XPCMessage msg;
    // A length of 0 leaves message empty, which differs from a message whose body is a Null
    // object.
    if (body_len != 0) {
        // The subspan ends with this body, so a malformed one cannot run on into the next message.
        auto body = XPCObject::decode(bytes.subspan(kHeaderSize, body_len));
        if (!body) return std::unexpected(std::move(body.error()));
        msg.message = std::move(*body);
    }
    msg.flags = load_le32(bytes.data() + 4);
    msg.message_id = load_le64(bytes.data() + 16);
    xpc_log::debug(xpc_log::kFormat, [&] { return "Decoded " + msg.debug_text(); });
    return msg;
}

// ---------------------------------------------------------------------------------
// Debug text

std::string xpc_flags_text(std::uint32_t flags) {
    std::string out;
    auto add = [&](std::string_view name) {
        if (!out.empty()) out += " | ";
        out += name;
    };
    static constexpr std::pair<std::uint32_t, std::string_view> kNamed[] = {
        {XPCFlag::kAlwaysSet, "AlwaysSet"},
        {XPCFlag::kDataFlag, "DataFlag"},
        {XPCFlag::kWantingReply, "WantingReply"},
        {XPCFlag::kReply, "Reply"},
        {XPCFlag::kInitHandshake, "InitHandshake"},
    };
    // Bits are taken out as their names are printed, and what remains is shown as one hexadecimal
    // Custom term. Flags of 0 give an empty text.
    std::uint32_t rest = flags;
    for (auto [bit, name] : kNamed) {
        if (flags & bit) {
            add(name);
            rest &= ~bit;
        }
    }
    if (rest) add(fmt::format("Custom(0x{:X})", rest));
    return out;
}

namespace {

std::string uuid_text(const XpcUuid& u) {
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", u[i]);
    }
    return out;
}

}  // namespace

std::string XPCObject::debug_text() const {
    struct Visitor {
        std::string operator()(const Null&) const { return "Null"; }
        std::string operator()(bool b) const { return fmt::format("Bool({})", b); }
        std::string operator()(const Dictionary& d) const {
            std::string out = "Dictionary({";
            bool first = true;
            for (const auto& [k, v] : d) {
                if (!first) out += ", ";
                first = false;
                out += velmora_base::quoted_literal(k) + ": " + v.debug_text();
            }
            return out + "})";
        }
        std::string operator()(const Array& a) const {
            std::string out = "Array([";
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                out += a[i].debug_text();
            }
            return out + "])";
        }
        std::string operator()(double d) const { return fmt::format("Double({})", d); }
        std::string operator()(std::int64_t i) const { return fmt::format("Int64({})", i); }
        std::string operator()(std::uint64_t u) const { return fmt::format("UInt64({})", u); }
        std::string operator()(const XpcDate& d) const {
            // The nanoseconds are padded to nine digits to read as a decimal fraction: 1 second
            // and 5 nanoseconds print as 1.000000005s.
            return fmt::format("Date({}.{:09}s)", d.seconds.time_since_epoch().count(), d.nanos);
        }
        std::string operator()(const std::string& s) const { return "String(" + velmora_base::quoted_literal(s) + ")"; }
        std::string operator()(const std::vector<std::uint8_t>& d) const {
            // Payload bytes may be file contents: only their size goes into logs.
            return fmt::format("Data({} bytes)", d.size());
        }
        std::string operator()(const XpcUuid& u) const { return "Uuid(" + uuid_text(u) + ")"; }
        std::string operator()(const FileTransfer& f) const {
            return fmt::format("FileTransfer {{ msg_id: {}, data: {} }}", f.msg_id,
                               f.data ? f.data->debug_text() : std::string("Null"));
        }
    };
    return std::visit(Visitor{}, v_);
}

std::string XPCMessage::debug_text() const {
    std::string id = message_id ? fmt::format("Some({})", *message_id) : std::string("None");
    // A message without a body prints None, while one holding a Null object prints Some(Null).
    std::string body = message ? "Some(" + message->debug_text() + ")" : std::string("None");
    return fmt::format("XPCMessage {{ flags: [{}], message_id: {}, message: {} }}", xpc_flags_text(flags), id, body);
}

// ---------------------------------------------------------------------------------
// Property lists

plist::Value XPCObject::to_plist() const& {
    // The mapping loses type information: Null becomes an empty string, a UUID its text and a file
    // transfer a dictionary with msg_id and data. from_plist does not restore these.
    struct Visitor {
        plist::Value operator()(const Null&) const { return plist::Value(std::string()); }
        plist::Value operator()(bool b) const { return plist::Value(b); }
        plist::Value operator()(const Dictionary& d) const {
            plist::Dictionary out;
            out.reserve(d.size());
            for (const auto& [k, v] : d) out.insert(k, v.to_plist());
            return plist::Value(std::move(out));
        }
        plist::Value operator()(const Array& a) const {
            plist::Array out;
            out.reserve(a.size());
            for (const auto& item : a) out.push_back(item.to_plist());
            return plist::Value(std::move(out));
        }
        plist::Value operator()(double d) const { return plist::Value(d); }
        plist::Value operator()(std::int64_t i) const { return plist::Value(plist::Integer(i)); }
        plist::Value operator()(std::uint64_t u) const { return plist::Value(plist::Integer(u)); }
        plist::Value operator()(const XpcDate& d) const {
            // Whole seconds are shifted to the 2001 epoch before the fraction is added,
            // so the double keeps as much of the sub-second part as it can.
            double secs = double(d.seconds.time_since_epoch().count() - 978307200) + double(d.nanos) * 1e-9;
            // 978307201 seconds and 500000000 nanoseconds since 1970 come out as 1.5.
            return plist::Value(plist::Date{secs});
        }
        plist::Value operator()(const std::string& s) const { return plist::Value(s); }
        plist::Value operator()(const std::vector<std::uint8_t>& d) const { return plist::Value(d); }
        plist::Value operator()(const XpcUuid& u) const { return plist::Value(uuid_text(u)); }
        plist::Value operator()(const FileTransfer& f) const {
            plist::Dictionary out;
            out.insert("msg_id", plist::Value(plist::Integer(static_cast<std::int64_t>(f.msg_id))));
            out.insert("data", f.data ? f.data->to_plist() : plist::Value(std::string()));
            return plist::Value(std::move(out));
        }
    };
    return std::visit(Visitor{}, v_);
}

// The results have to match those of the const overload, so a change to the mapping of a kind
// handled here belongs in both.
plist::Value XPCObject::to_plist() && {
    // Strings and data move into the property list; everything else converts as above.
    switch (kind()) {
        case Kind::String: return plist::Value(std::move(std::get<std::string>(v_)));
        case Kind::Data: return plist::Value(std::move(std::get<std::vector<std::uint8_t>>(v_)));
        case Kind::Dictionary: {
            auto& d = std::get<Dictionary>(v_);
            plist::Dictionary out;
            out.reserve(d.size());
            // Goes to entries_ directly so that the keys can be moved out too. Their hashes no
            // longer fit afterwards, so the dictionary must not be searched again.
            for (auto& [k, v] : d.entries_) out.insert(std::move(k), std::move(v).to_plist());
            return plist::Value(std::move(out));
        }
        case Kind::Array: {
            plist::Array out;
            auto& a = std::get<Array>(v_);
            out.reserve(a.size());
            for (auto& item : a) out.push_back(std::move(item).to_plist());
            return plist::Value(std::move(out));
        }
        case Kind::FileTransfer: {
            auto& f = std::get<FileTransfer>(v_);
            plist::Dictionary out;
            out.insert("msg_id", plist::Value(plist::Integer(static_cast<std::int64_t>(f.msg_id))));
            out.insert("data", f.data ? std::move(*f.data).to_plist() : plist::Value(std::string()));
            return plist::Value(std::move(out));
        }
        // The other kinds hold small fixed-size values, for which a move would gain nothing.
        default: return static_cast<const XPCObject&>(*this).to_plist();
    }
}

// Takes the value over and moves strings and data out of it. A single element without an XPC form
// makes the whole conversion fail, however deep it sits.
XpcResult<XPCObject> XPCObject::from_plist(plist::Value value) {
    auto no_form = [](std::string what) {
        return std::unexpected(PellixError(plist::Error{plist::Error::Kind::WrongType, std::move(what)}));
    };
    switch (value.kind()) {
        case plist::Kind::Array: {
            Array out;
            auto& in = *value.as_array();
            out.reserve(in.size());
            for (auto& item : in) {
                auto x = from_plist(std::move(item));
                if (!x) return x;
                out.push_back(std::move(*x));
            }
            return XPCObject(std::move(out));
        }
        case plist::Kind::Dictionary: {
            Dictionary out;
            for (auto& [k, v] : *value.as_dictionary()) {
                auto x = from_plist(std::move(v));
                if (!x) return x;
                // Entries go in as the property list yields them, and that order is the one later
                // written to the wire.
                out.insert(k, std::move(*x));
            }
            return XPCObject(std::move(out));
        }
        case plist::Kind::Boolean: return XPCObject(*value.as_boolean());
        case plist::Kind::Data: return XPCObject(std::move(std::get<plist::Data>(value.storage())));
        case plist::Kind::Real: return XPCObject(*value.as_real());
        case plist::Kind::String: return XPCObject(std::move(std::get<std::string>(value.storage())));
        case plist::Kind::Integer:
            // Integers come back as Int64 even if they began as UInt64: a UInt64 7 sent through
            // to_plist returns as Int64 7.
            if (auto i = value.as_signed_integer()) return XPCObject(*i);
            return no_form("an integer above the signed 64-bit range has no XPC form");
        // to_plist does produce dates, so a tree that contains one cannot be converted back.
        case plist::Kind::Date: return no_form("a date has no XPC form");
        case plist::Kind::Uid: return no_form("a UID has no XPC form");
    }
    // Reached when kind() matches none of the cases above.
    return no_form("unknown property-list value");
}

}  // namespace pellix
