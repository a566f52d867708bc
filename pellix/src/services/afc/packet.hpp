#pragma once
// The AFC packet codec: the 40-byte header (magic, lengths, number, operation), then
// the header payload and the payload. Decoding is pure; `read` takes exactly one
// packet from a connection.

#include "pellix/error.hpp"
#include "pellix/pellix.hpp"
#include "pellix/services/afc.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pellix::services::afc {

namespace packet {

inline constexpr std::size_t kHeaderSize = 40;
inline constexpr std::array<std::uint8_t, 8> kMagic = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
/// Largest `entire_len` we accept from a device. A Read reply holds one piece of at
/// most 1 MiB, so this leaves ample room while keeping a lying length from sizing
/// anything in memory.
inline constexpr std::uint64_t kMaxPacketLen = 64u * 1024 * 1024;

struct AfcPacketHeader {
    std::uint64_t magic = 0;  // the eight magic bytes read as a little-endian number
    std::uint64_t entire_len = 0;
    std::uint64_t header_payload_len = 0;
    std::uint64_t packet_num = 0;
    AfcOpcode operation = AfcOpcode::Status;

    /// The magic as a number, as it sits in `magic` of a well-formed header.
    static std::uint64_t magic_value();

    /// Decodes and checks 40 header bytes (pure): an operation outside 1..30 is
    /// UnknownOpcode (checked first), a wrong magic InvalidMagic, and lengths that
    /// break the packet's invariants or pass `kMaxPacketLen` UnexpectedResponse.
    static Result<AfcPacketHeader> decode(std::span<const std::uint8_t, kHeaderSize> bytes);
    /// Reads exactly 40 bytes from the connection and decodes them.
    static Task<Result<AfcPacketHeader>> read(Pellix& connection);

    /// Field-by-field form for logs.
    std::string debug() const;
    bool operator==(const AfcPacketHeader&) const = default;
};

struct AfcPacket {
    AfcPacketHeader header;
    std::vector<std::uint8_t> header_payload;
    std::vector<std::uint8_t> payload;

    /// The wire bytes: the header fields as they are set (nothing recomputed), then
    /// the header payload, then the payload.
    std::vector<std::uint8_t> serialize() const;
    /// Reads one whole packet: header, header payload, payload.
    static Task<Result<AfcPacket>> read(Pellix& connection);

    /// Field-by-field form for logs. Buffers show their length and at most their
    /// first 64 bytes; the payload (file contents) shows its length only.
    std::string debug() const;
    bool operator==(const AfcPacket&) const = default;
};

}  // namespace packet

}  // namespace pellix::services::afc
