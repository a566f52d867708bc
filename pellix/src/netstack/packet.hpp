#pragma once
// IP, TCP and UDP packet codec of the tunnel's TCP/IP stack. Pure: bytes in, values
// out; building appends one whole IP packet to a caller's buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellix::netstack {

/// An IPv4 or IPv6 address as raw bytes (4 or 16 of them).
struct IpAddr {
    std::uint8_t version = 6;            // 4 or 6
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    std::size_t size() const { return version == 4 ? 4 : 16; }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size()}; }
    bool operator==(const IpAddr&) const = default;
};

/// Parses "fd00::1" or "10.0.0.1".
std::optional<IpAddr> parse_ip(const std::string& text);

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

enum class FrameStatus { complete, need_more, unparsable };

/// Length of the packet at the front of `buf` from its IP header (IPv6: 40 + payload
/// length; IPv4: total length). `need_more` until enough header bytes are there.
FrameStatus packet_length(std::span<const std::uint8_t> buf, std::size_t& length);

struct IpPacket {
    IpAddr src;
    IpAddr dst;
    std::uint8_t protocol = 0;
    std::span<const std::uint8_t> payload;  // the transport segment
};

/// Reads the IP header of one whole packet. Nothing for a bad header (wrong version,
/// IPv4 checksum, lengths that disagree, IPv6 extension headers).
std::optional<IpPacket> parse_ip_packet(std::span<const std::uint8_t> packet);

namespace tcp_flag {
inline constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
}

/// A block of sequence space received beyond a hole: [left, right).
struct SackBlock {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    bool operator==(const SackBlock&) const = default;
};
/// Blocks that fit the 40 bytes of TCP options beside nothing but their own header.
inline constexpr std::size_t kMaxSackBlocks = 4;

struct TcpSegment {
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    std::optional<std::uint16_t> mss;     // option kind 2
    std::optional<std::uint8_t> wscale;   // option kind 3
    bool sack_permitted = false;          // option kind 4
    std::span<const SackBlock> sack;      // option kind 5, at most kMaxSackBlocks; written only
    std::span<const std::uint8_t> payload;
};

/// Reads a TCP segment and verifies its checksum against the pseudo header.
std::optional<TcpSegment> parse_tcp(const IpPacket& ip);

struct UdpDatagram {
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::span<const std::uint8_t> payload;
};

/// Reads a UDP datagram; a zero checksum is accepted on IPv4 only.
std::optional<UdpDatagram> parse_udp(const IpPacket& ip);

/// Appends one IP packet holding `seg` from `src` to `dst`, checksums filled in.
void build_tcp(std::vector<std::uint8_t>& out, const IpAddr& src, const IpAddr& dst, const TcpSegment& seg);

/// Appends one IP packet holding a UDP datagram.
void build_udp(std::vector<std::uint8_t>& out, const IpAddr& src, const IpAddr& dst, std::uint16_t src_port,
               std::uint16_t dst_port, std::span<const std::uint8_t> payload);

/// The Internet checksum (ones' complement of the ones' complement sum) of `data`,
/// continuing from a partial sum.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data);
std::uint16_t checksum_fold(std::uint32_t sum);

/// IP header size of a family: 40 for IPv6, 20 for IPv4.
inline std::size_t ip_header_size(std::uint8_t version) { return version == 4 ? 20 : 40; }

}  // namespace pellix::netstack
