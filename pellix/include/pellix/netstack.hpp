#pragma once
// A small user-space TCP/IP stack for the device tunnel: one instance per tunnel (no
// global state), IPv6 or IPv4, TCP client connections and UDP sockets, carried as raw
// IP packets back to back over one byte stream.
//
// Every instance runs two tasks on its own strand (carrier reader, timers) and writes
// queued packets to the carrier as they come. Its state is touched on that strand only;
// sockets may be used from any executor (each call hops onto the strand and back).
// When the carrier ends or fails, every socket fails with `NetError::tunnel_closed`.

#include "velmora_base/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pellix::netstack {

using velmora_base::Task;

enum class NetError {
    refused,            // the peer answered the connect with a reset
    timed_out,          // the peer never answered the connect
    reset,              // the peer reset an established connection
    tunnel_closed,      // the carrier ended, failed, or the stack was stopped
    closed,             // this side already closed or shut down the direction used
    address_in_use,     // a UDP port that is already bound
    message_too_large,  // a UDP payload that does not fit one packet
    bad_address,        // local and peer addresses of different families, or not IP addresses
    bad_mss,            // a maximum segment size of 0
};

std::string to_string(NetError e);

/// The byte stream that carries the packets.
class Carrier {
public:
    virtual ~Carrier() = default;
    /// Bytes read into `buf`; 0 with `ec` set at end or on error.
    virtual Task<std::size_t> read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec) = 0;
    /// Writes all of `data`; `ec` set on error.
    virtual Task<void> write_all(std::span<const std::uint8_t> data, boost::system::error_code& ec) = 0;
    virtual void close() = 0;
};

/// A carrier over a stream socket (Unix-domain or TCP; a socket of either converts).
class StreamCarrier final : public Carrier {
public:
    explicit StreamCarrier(boost::asio::generic::stream_protocol::socket s);
    Task<std::size_t> read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec) override;
    Task<void> write_all(std::span<const std::uint8_t> data, boost::system::error_code& ec) override;
    void close() override;

private:
    boost::asio::generic::stream_protocol::socket socket_;
};

struct StackOptions {
    std::uint16_t mss = 1440;                              // TCP payload bytes per segment
    std::size_t receive_buffer = 4 << 20;                  // per connection
    std::size_t send_buffer = 4 << 20;                     // per connection
    std::size_t udp_queue_bytes = 8 << 20;                 // per UDP socket
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds min_rto{200};
    std::chrono::milliseconds max_rto{60'000};
    std::chrono::milliseconds time_wait{2'000};
    std::chrono::milliseconds tick{10};                    // timer resolution
    std::chrono::milliseconds stop_linger{1'000};          // longest wait for the resets a stop sends
};

/// What one instance has counted since it started, over all its connections: where
/// the time of a slow transfer goes.
struct StackCounters {
    std::uint64_t retransmission_timeouts = 0;    // our retransmission timer fired
    std::uint64_t fast_retransmits = 0;           // we resent after three duplicate ACKs
    std::uint64_t duplicate_acks_sent = 0;        // ACKs naming a hole
    std::uint64_t out_of_order_segments = 0;      // segments that arrived beyond a hole
    std::uint64_t reassembly_drops = 0;           // such segments, or parts, not kept
    std::uint64_t zero_window_announcements = 0;  // ACKs announcing no room at all
};

struct Engine;  // the shared state of one instance
struct Connection;
struct UdpBinding;

/// One TCP connection. Reads and writes may run at the same time (one reader and one
/// writer); dropping it closes the connection (a reset when unread data is left,
/// otherwise a graceful close that the stack finishes on its own).
class TcpStream {
public:
    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;
    ~TcpStream();

    /// Bytes read into `buf`, 0 at the peer's end of stream.
    Task<std::expected<std::size_t, NetError>> read_some(std::span<std::uint8_t> buf);
    /// Queues all of `data`, waiting while the send buffer is full.
    Task<std::expected<void, NetError>> write_all(std::span<const std::uint8_t> data);
    /// Ends our direction (FIN after the queued data); reading goes on.
    void shutdown_send();
    /// Closes the connection (see the class comment).
    void close();
    std::uint16_t local_port() const;
    std::uint16_t remote_port() const;

private:
    friend class Stack;
    TcpStream(std::shared_ptr<Engine> e, std::shared_ptr<Connection> c);
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Connection> conn_;
};

struct Datagram {
    std::vector<std::uint8_t> data;
    std::uint16_t src_port = 0;
};

/// A bound UDP port. Datagrams wait in a queue bounded by bytes; what does not fit is
/// counted as dropped.
class UdpSocket {
public:
    UdpSocket(UdpSocket&&) noexcept;
    UdpSocket& operator=(UdpSocket&&) noexcept;
    ~UdpSocket();

    Task<std::expected<Datagram, NetError>> recv();
    std::expected<void, NetError> send_to(std::uint16_t port, std::span<const std::uint8_t> data);
    std::uint16_t local_port() const;
    std::uint64_t dropped() const;

private:
    friend class Stack;
    UdpSocket(std::shared_ptr<Engine> e, std::shared_ptr<UdpBinding> b);
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<UdpBinding> binding_;
};

/// The handle of one running instance. Dropping it stops the stack: every socket
/// fails with `tunnel_closed` at once, each connection still open is reset towards
/// the peer, and the carrier closes once those resets are written (after
/// `stop_linger` at the latest).
class Stack {
public:
    /// Builds and starts an instance on `ex`. `local` and `peer` are IP address texts of
    /// the same family.
    static std::expected<Stack, NetError> start(boost::asio::any_io_executor ex, std::unique_ptr<Carrier> carrier,
                                                const std::string& local, const std::string& peer,
                                                StackOptions options = {});
    Stack(Stack&&) noexcept;
    Stack& operator=(Stack&&) noexcept;
    ~Stack();

    /// Opens a TCP connection to `port` of the peer.
    Task<std::expected<TcpStream, NetError>> connect(std::uint16_t port);
    /// Binds a UDP port (0 picks a free one).
    std::expected<UdpSocket, NetError> bind_udp(std::uint16_t port);
    /// Stops the instance now (see the class comment).
    void stop();
    /// True until the carrier ends or `stop` runs.
    bool running() const;
    /// The counters so far (all zero once stopped).
    StackCounters counters() const;

private:
    explicit Stack(std::shared_ptr<Engine> e);
    std::shared_ptr<Engine> engine_;
};

}  // namespace pellix::netstack
