/*
 * Speaks the client side of AFC, a request and reply protocol for files on a device. An operation
 * packs its arguments into a header payload, sends it under the next packet number and waits for
 * one packet in return, where a status packet with a nonzero code becomes an error. Replies are
 * taken in order of arrival and not matched by number, so an operation must finish before the next
 * one starts on the same client. Directory listings and file attributes arrive as NUL-separated
 * strings and are split and interpreted here.
 */
#include "pellix/services/afc.hpp"
#include "services/afc/packet.hpp"

#include "velmora_base/text.hpp"

#include <velmora_base/byte_order.hpp>
#include <spdlog/spdlog.h>

#include <charconv>

namespace pellix::services::afc {

namespace {

// The path goes out as its bare bytes, with no terminating NUL.
std::vector<std::uint8_t> path_bytes(std::string_view path) { return {path.begin(), path.end()}; }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits with an optional "+"; nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // all_digits has already ruled out stray characters, so what can still fail here is a number
    // beyond 64 bits.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Decimal digits with an optional "+" or "-"; nothing else, within 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // from_chars understands a minus but no plus, so only the minus is put back. Parsing it
    // together with the digits lets -9223372036854775808 through, whose magnitude alone would not
    // fit.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string debug_map(const std::map<std::string, std::string>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += velmora_base::quoted_literal(k) + ": " + velmora_base::quoted_literal(v);
    }
    return out + "}";
}

// A request's packet with its header filled in for a payload of `payload_size`
// bytes, which the caller sends after it or sets as the packet's own.
packet::AfcPacket packet_for(std::uint64_t number, AfcOpcode op, std::vector<std::uint8_t> header_payload,
                             std::size_t payload_size) {
    packet::AfcPacket p;
    p.header.magic = packet::AfcPacketHeader::magic_value();
    p.header.packet_num = number;
    p.header.operation = op;
    // The two lengths nest: the first covers header and header payload, the second adds the
    // payload. With an 8-byte header payload and a 100-byte payload they are kHeaderSize + 8 and
    // kHeaderSize + 108.
    p.header.header_payload_len = packet::kHeaderSize + header_payload.size();
    p.header.entire_len = p.header.header_payload_len + payload_size;
    p.header_payload = std::move(header_payload);
    return p;
}

}  // namespace

std::vector<std::string> split_nul_strings(std::span<const std::uint8_t> payload) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the end so that a last string without a NUL is closed as well. Empty
    // strings are dropped: the bytes "a", NUL, NUL, "b" give just "a" and "b".
    for (std::size_t i = 0; i <= payload.size(); ++i) {
        if (i == payload.size() || payload[i] == 0) {
            if (i > start)
                out.push_back(velmora_base::lossy_utf8(
                    std::string_view(reinterpret_cast<const char*>(payload.data()) + start, i - start)));
            start = i + 1;
        }
    }
    return out;
}

// Only wraps the connection; nothing is sent or read.
Task<Result<AfcClient>> AfcClient::from_stream(Pellix connection) { co_return AfcClient(std::move(connection)); }

Task<Result<void>> AfcClient::send(packet::AfcPacket packet) {
    const auto bytes = packet.serialize();
    if (!connection_.socket()) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    co_return co_await connection_.send_raw(bytes);
}

// Reads one packet and separates success from failure for all operations, so their callers need
// not look at status codes themselves.
Task<Result<packet::AfcPacket>> AfcClient::read() {
    auto res = co_await packet::AfcPacket::read(connection_);
    if (!res) co_return std::unexpected(std::move(res.error()));
    if (res->header.operation != AfcOpcode::Status) co_return std::move(*res);
    if (res->header_payload.size() < 8) {
        spdlog::error("AFC returned error opcode, but not a code");
        co_return std::unexpected(PellixError::unexpected_response("AFC error status response too short for error code"));
    }
    const std::uint64_t code = velmora_base::load_le64(res->header_payload.data());
    // Code 0 is the plain acknowledgement and is handed back like any other reply.
    if (code == 0) co_return std::move(*res);
    // Codes in these two ranges are passed on as they are. Others, such as 1 or 24, are reported
    // as UnknownError.
    if ((code >= 2 && code <= 23) || (code >= 30 && code <= 36))
        co_return std::unexpected(PellixError(AfcError{static_cast<std::uint32_t>(code)}));
    co_return std::unexpected(PellixError(AfcError{AfcError::UnknownError}));
}

Task<Result<packet::AfcPacket>> AfcClient::send_op(AfcOpcode op, std::vector<std::uint8_t> header_payload,
                                                   std::vector<std::uint8_t> payload) {
    // The number is used up even if sending fails. payload.size() is read here, before the payload
    // is moved into the packet on the next line.
    packet::AfcPacket p = packet_for(next_packet_num_++, op, std::move(header_payload), payload.size());
    p.payload = std::move(payload);
    if (auto r = co_await send(std::move(p)); !r) co_return std::unexpected(std::move(r.error()));
    co_return co_await read();
}

Task<Result<packet::AfcPacket>> AfcClient::send_op_with(AfcOpcode op, std::vector<std::uint8_t> header_payload,
                                                        std::span<const std::uint8_t> payload) {
    // The header already announces the payload's length although the packet itself carries none.
    // The caller's bytes must therefore follow at once, and the span has to stay valid until the
    // task is done.
    packet::AfcPacket p = packet_for(next_packet_num_++, op, std::move(header_payload), payload.size());
    // The header goes out as serialised; the payload follows from where it lies, so a
    // megabyte piece costs no allocation and no copy of ours.
    const auto head = p.serialize();
    ReadWrite* socket = connection_.socket();
    if (!socket) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    if (auto r = co_await write_all(*socket, head); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    if (auto r = co_await write_all(*socket, payload); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    if (auto r = co_await socket->flush(); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    co_return co_await read();
}

Task<Result<std::vector<std::string>>> AfcClient::list_dir(std::string path) {
    auto reply = co_await send_op(AfcOpcode::ReadDir, path_bytes(path), {});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return split_nul_strings(reply->payload);
}

std::map<std::string, std::string> AfcClient::parse_kv_payload(std::span<const std::uint8_t> payload) {
    auto strings = split_nul_strings(payload);
    std::map<std::string, std::string> out;
    // Strings alternate between key and value. A last key without a value is ignored, and for a
    // repeated key the later value wins.
    for (std::size_t i = 0; i + 1 < strings.size(); i += 2) out.insert_or_assign(std::move(strings[i]), std::move(strings[i + 1]));
    return out;
}

Task<Result<std::map<std::string, std::string>>> AfcClient::get_file_info_raw(std::string path) {
    auto reply = co_await send_op(AfcOpcode::GetFileInfo, path_bytes(path), {});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return parse_kv_payload(reply->payload);
}

// Takes the map by value because it is emptied on the way. Six attributes are required, and one
// that is absent and one that fails to parse as a number both give MissingAttribute.
Result<FileInfo> file_info_from_map(std::map<std::string, std::string> kvs) {
    const PellixError missing(AfcError{AfcError::MissingAttribute});
    // Removes the entry it returns, so whatever is left at the end is an attribute this function
    // does not know.
    auto take = [&kvs](const char* key) -> std::optional<std::string> {
        auto node = kvs.extract(key);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    };
    auto size = take("st_size");
    auto blocks = take("st_blocks");
    auto birth = take("st_birthtime");
    auto mtime = take("st_mtime");
    auto nlink = take("st_nlink");
    auto ifmt = take("st_ifmt");
    if (!size || !blocks || !birth || !mtime || !nlink || !ifmt) return std::unexpected(missing);
    auto size_n = parse_unsigned(*size);
    auto blocks_n = parse_unsigned(*blocks);
    auto birth_n = parse_signed(*birth);
    auto mtime_n = parse_signed(*mtime);
    if (!size_n || !blocks_n || !birth_n || !mtime_n) return std::unexpected(missing);
    FileInfo info;
    info.size = *size_n;
    info.blocks = *blocks_n;
    // Nanoseconds since 1970 in a signed 64-bit count: every value converts, floor
    // semantics included, since the time point is that count itself.
    info.creation = FileInfo::DateTime(std::chrono::nanoseconds(*birth_n));
    info.modified = FileInfo::DateTime(std::chrono::nanoseconds(*mtime_n));
    info.st_nlink = std::move(*nlink);
    info.st_ifmt = std::move(*ifmt);
    // Optional, so its absence is not an error. It must be taken before the leftover check, or it
    // would be logged as unknown.
    info.st_link_target = take("st_link_target");
    if (!kvs.empty()) spdlog::warn("File info kvs not empty: {}", debug_map(kvs));
    return info;
}

Task<Result<FileInfo>> AfcClient::get_file_info(std::string path) {
    auto kvs = co_await get_file_info_raw(std::move(path));
    if (!kvs) co_return std::unexpected(std::move(kvs.error()));
    co_return file_info_from_map(std::move(*kvs));
}

Task<Result<void>> AfcClient::remove(std::string path) {
    auto reply = co_await send_op(AfcOpcode::RemovePath, path_bytes(path), {});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The reply has no content of interest; a refusal by the device has already become an error in
    // read().
    co_return Result<void>{};
}

Task<Result<file::FileDescriptor>> AfcClient::open(std::string path, AfcOpenMode mode) {
    std::vector<std::uint8_t> hp;
    hp.reserve(8 + path.size());
    // The header payload is the mode as eight little-endian bytes followed directly by the path,
    // so the path's length follows from the header payload's length.
    velmora_base::append_le64(hp, static_cast<std::uint64_t>(mode));
    hp.insert(hp.end(), path.begin(), path.end());
    auto reply = co_await send_op(AfcOpcode::FileOpen, std::move(hp), {});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The file handle comes back as the first eight bytes of the reply's header payload, so a
    // shorter one must be refused before it is loaded.
    if (reply->header_payload.size() < 8) {
        spdlog::warn("Header payload fd is less than 8 bytes");
        co_return std::unexpected(PellixError::unexpected_response("AFC FileOpen response header payload too short for fd"));
    }
    co_return file::FileDescriptor::make(*this, velmora_base::load_le64(reply->header_payload.data()), std::move(path));
}

}  // namespace pellix::services::afc
