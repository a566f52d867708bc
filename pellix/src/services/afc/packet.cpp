/*
 * Encodes and decodes AFC packets and renders them for debug logs. On input, AfcPacket::read has
 * AfcPacketHeader::read fetch and check the fixed header, then uses its two lengths to read the
 * header payload and the payload, in that order. Both lengths count from the start of the packet,
 * so the size of each part is a difference. On output, serialize lays out the same format in one
 * buffer and takes the header fields as given.
 */
#include "pellix/services/afc.hpp"
#include "services/afc/packet.hpp"

#include <velmora_base/byte_order.hpp>
#include <spdlog/spdlog.h>

#include <cstring>

namespace pellix::services::afc {

namespace {

constexpr std::size_t kDebugBytes = 64;

// A buffer for a log line: its length and at most its first 64 bytes as numbers.
std::string debug_bytes(const std::vector<std::uint8_t>& b, bool show_bytes) {
    // The byte count is shown in both modes: bytes 1, 2, 3 give "[1, 2, 3] (3 bytes)", or "[...]
    // (3 bytes)" with show_bytes false.
    std::string out = "[";
    if (show_bytes) {
        const std::size_t n = std::min(b.size(), kDebugBytes);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            out += std::to_string(b[i]);
        }
        if (b.size() > n) out += ", ...";
    } else if (!b.empty()) {
        out += "...";
    }
    out += "] (" + std::to_string(b.size()) + " bytes)";
    return out;
}

// Tested before each debug call so that the dump strings are not built when debug logging is off.
bool debug_on() { return spdlog::should_log(spdlog::level::debug); }

}  // namespace

// There is no default label, so compilers can warn about an enumerator left out; a value without a
// case drops to the numeric form at the end.
std::string afc_opcode_name(AfcOpcode op) {
    switch (op) {
        case AfcOpcode::Status: return "Status";
        case AfcOpcode::Data: return "Data";
        case AfcOpcode::ReadDir: return "ReadDir";
        case AfcOpcode::ReadFile: return "ReadFile";
        case AfcOpcode::WriteFile: return "WriteFile";
        case AfcOpcode::WritePart: return "WritePart";
        case AfcOpcode::Truncate: return "Truncate";
        case AfcOpcode::RemovePath: return "RemovePath";
        case AfcOpcode::MakeDir: return "MakeDir";
        case AfcOpcode::GetFileInfo: return "GetFileInfo";
        case AfcOpcode::GetDevInfo: return "GetDevInfo";
        case AfcOpcode::WriteFileAtom: return "WriteFileAtom";
        case AfcOpcode::FileOpen: return "FileOpen";
        case AfcOpcode::FileOpenRes: return "FileOpenRes";
        case AfcOpcode::Read: return "Read";
        case AfcOpcode::Write: return "Write";
        case AfcOpcode::FileSeek: return "FileSeek";
        case AfcOpcode::FileTell: return "FileTell";
        case AfcOpcode::FileTellRes: return "FileTellRes";
        case AfcOpcode::FileClose: return "FileClose";
        case AfcOpcode::FileSetSize: return "FileSetSize";
        case AfcOpcode::GetConInfo: return "GetConInfo";
        case AfcOpcode::SetConOptions: return "SetConOptions";
        case AfcOpcode::RenamePath: return "RenamePath";
        case AfcOpcode::SetFsBs: return "SetFsBs";
        case AfcOpcode::SetSocketBs: return "SetSocketBs";
        case AfcOpcode::FileLock: return "FileLock";
        case AfcOpcode::MakeLink: return "MakeLink";
        case AfcOpcode::GetFileHash: return "GetFileHash";
        case AfcOpcode::SetFileTime: return "SetFileTime";
        case AfcOpcode::RemovePathAndContents: return "RemovePathAndContents";
    }
    return "Unknown(" + std::to_string(static_cast<std::uint64_t>(op)) + ")";
}

namespace packet {

// Uses the same little-endian load that decode applies to the received bytes, so the two numbers
// are equal exactly when all eight bytes match.
std::uint64_t AfcPacketHeader::magic_value() { return velmora_base::load_le64(kMagic.data()); }

Result<AfcPacketHeader> AfcPacketHeader::decode(std::span<const std::uint8_t, kHeaderSize> bytes) {
    AfcPacketHeader h;
    h.magic = velmora_base::load_le64(bytes.data());
    h.entire_len = velmora_base::load_le64(bytes.data() + 8);
    h.header_payload_len = velmora_base::load_le64(bytes.data() + 16);
    h.packet_num = velmora_base::load_le64(bytes.data() + 24);
    const std::uint64_t op = velmora_base::load_le64(bytes.data() + 32);
    // The operation is checked before the magic: a header wrong in both reports the
    // operation.
    if (op < 1 || op > 30) return std::unexpected(PellixError(AfcError{AfcError::UnknownOpcode}));
    // The range test has to come before this cast, so that a number outside 1 to 30 is not passed
    // on as an operation.
    h.operation = static_cast<AfcOpcode>(op);
    if (h.magic != magic_value()) return std::unexpected(PellixError(AfcError{AfcError::InvalidMagic}));
    // The lengths size our reads; reject any that break the packet's shape before a
    // subtraction could wrap or a buffer could be sized from them.
    if (h.header_payload_len < kHeaderSize)
        return std::unexpected(PellixError::unexpected_response("AFC header_payload_len is below the 40-byte header"));
    // header_payload_len includes the 40 header bytes, and entire_len includes both. With 56 and
    // 1080 the header payload is 16 bytes and the payload 1024; equal lengths mean there is no
    // payload.
    if (h.entire_len < h.header_payload_len)
        return std::unexpected(PellixError::unexpected_response("AFC entire_len is below header_payload_len"));
    // header_payload_len is known to be no larger than entire_len by now, so this one limit bounds
    // both of the reads that follow.
    if (h.entire_len > kMaxPacketLen)
        return std::unexpected(PellixError::unexpected_response("AFC packet length is above the 64 MiB limit"));
    return h;
}

Task<Result<AfcPacketHeader>> AfcPacketHeader::read(Pellix& connection) {
    auto raw = co_await connection.read_raw(kHeaderSize);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    // The span's length is fixed at kHeaderSize whatever raw->size() is, so this relies on
    // read_raw delivering all 40 bytes.
    co_return decode(std::span<const std::uint8_t, kHeaderSize>(raw->data(), kHeaderSize));
}

std::string AfcPacketHeader::debug() const {
    return "AfcPacketHeader { magic: " + std::to_string(magic) + ", entire_len: " + std::to_string(entire_len) +
           ", header_payload_len: " + std::to_string(header_payload_len) +
           ", packet_num: " + std::to_string(packet_num) + ", operation: " + afc_opcode_name(operation) + " }";
}

// The caller must set both length fields to match the buffers, for example 56 and 1080 for a
// 16-byte header payload and a 1024-byte payload. The output is sized from the vectors themselves,
// so mismatched fields mislead the receiver but do not affect the copies.
std::vector<std::uint8_t> AfcPacket::serialize() const {
    std::vector<std::uint8_t> out(kHeaderSize + header_payload.size() + payload.size());
    std::uint8_t* p = out.data();
    velmora_base::store_le64(p, header.magic);
    velmora_base::store_le64(p + 8, header.entire_len);
    velmora_base::store_le64(p + 16, header.header_payload_len);
    velmora_base::store_le64(p + 24, header.packet_num);
    velmora_base::store_le64(p + 32, static_cast<std::uint64_t>(header.operation));
    // The data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
    if (!header_payload.empty()) std::memcpy(p + kHeaderSize, header_payload.data(), header_payload.size());
    if (!payload.empty()) std::memcpy(p + kHeaderSize + header_payload.size(), payload.data(), payload.size());
    return out;
}

// An error at any stage returns at once and leaves the rest of the packet unread, so a later read
// on the same connection may not start at a packet boundary.
Task<Result<AfcPacket>> AfcPacket::read(Pellix& connection) {
    auto header = co_await AfcPacketHeader::read(connection);
    if (!header) co_return std::unexpected(std::move(header.error()));
    if (debug_on()) spdlog::debug("afc header: {}", header->debug());
    AfcPacket packet;
    packet.header = *header;
    // decode has rejected lengths below 40, so this subtraction cannot wrap. A result of zero
    // skips the read and leaves the buffer empty.
    if (const auto n = header->header_payload_len - kHeaderSize; n > 0) {
        auto hp = co_await connection.read_raw(static_cast<std::size_t>(n));
        if (!hp) co_return std::unexpected(std::move(hp.error()));
        packet.header_payload = std::move(*hp);
    }
    if (header->entire_len != header->header_payload_len) {
        auto body = co_await connection.read_raw(static_cast<std::size_t>(header->entire_len - header->header_payload_len));
        if (!body) co_return std::unexpected(std::move(body.error()));
        packet.payload = std::move(*body);
    }
    if (debug_on()) spdlog::debug("Recv afc: {}", packet.debug());
    co_return packet;
}

std::string AfcPacket::debug() const {
    return "AfcPacket { header: " + header.debug() + ", header_payload: " + debug_bytes(header_payload, true) +
           ", payload: " + debug_bytes(payload, false) + " }";
}

}  // namespace packet

}  // namespace pellix::services::afc
