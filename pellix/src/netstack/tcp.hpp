#pragma once
// One TCP connection as a pure state machine: each step takes the connection, what
// happened (a segment, a tick of the clock, a call of its owner) and the time, and
// writes into `Actions` what must follow: packets to send, waiters to wake, whether
// the connection is gone. No I/O, no lock, no executor; the time is always passed in,
// and the deadlines a step sets (retransmission, persist, connect, TIME-WAIT) are read
// back by the next `on_tick`.

#include "pellix/netstack.hpp"

#include "netstack/byte_ring.hpp"
#include "netstack/congestion.hpp"
#include "netstack/packet.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace pellix::netstack {

enum class TcpState { syn_sent, established, fin_wait1, fin_wait2, closing, time_wait, close_wait, last_ack, closed };

/// The state of one connection.
struct Tcb {
    Tcb(const StackOptions& o, const IpAddr& local_addr, const IpAddr& peer_addr)
        : opt(o), local(local_addr), peer(peer_addr), sndbuf(o.send_buffer), rcvbuf(o.receive_buffer) {}

    StackOptions opt;
    IpAddr local, peer;
    std::uint16_t lport = 0, rport = 0;
    TcpState state = TcpState::syn_sent;

    std::uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0, snd_wnd = 0, snd_wl1 = 0, snd_wl2 = 0;
    std::uint8_t snd_shift = 0;
    std::uint32_t rcv_nxt = 0;
    std::uint64_t rcv_abs = 0;  // rcv_nxt as a count of stream bytes, which never wraps
    std::uint8_t rcv_shift = 0;
    bool sack_ok = false;       // the peer offered SACK on its SYN
    std::size_t last_adv = 0;   // receive window last announced, in bytes
    std::uint32_t acked_to = 0;  // rcv_nxt as last announced in an ACK
    std::uint16_t mss = 536;

    ByteRing sndbuf;  // data from snd_una on
    ByteRing rcvbuf;  // in-order data not yet read
    // Ranges received beyond a hole, by stream offset (start -> end): their bytes
    // already sit in rcvbuf's free space at their final place.
    std::map<std::uint64_t, std::uint64_t> beyond_hole;
    std::size_t beyond_hole_bytes = 0;
    std::optional<std::uint32_t> fin_beyond_hole;  // a FIN that arrived beyond a hole
    // Stream offsets of the latest segments kept beyond a hole, newest first: the SACK
    // blocks name the ranges holding them.
    std::array<std::uint64_t, kMaxSackBlocks> sack_recent{};
    std::size_t sack_recent_n = 0;

    bool fin_queued = false, fin_sent = false, fin_acked = false, fin_received = false;
    std::optional<std::uint32_t> fin_seq;  // where our FIN sits once it was first sent
    bool user_closed = false;
    bool ack_pending = false;   // an ACK owed at the end of the current batch
    bool data_arrived = false;  // the reader is owed a wake-up at the end of the batch
    int batch_dup_acks = 0;     // duplicate ACKs sent at once in the current batch
    std::optional<NetError> error;

    Clock::time_point rto_at{}, persist_at{}, connect_deadline{}, time_wait_at{};
    Clock::duration rto{std::chrono::seconds(1)};
    Clock::duration persist_interval{};
    int retransmits = 0;

    bool timing = false;  // a segment is being timed for a round-trip sample
    std::uint32_t timed_seq = 0;
    Clock::time_point timed_at{};
    RttEstimate rtt;
    CongestionWindow window;

    std::size_t data_sent() const { return std::min<std::size_t>(snd_nxt - snd_una, sndbuf.size()); }
    std::size_t in_flight() const { return snd_nxt - snd_una; }
};

/// What steps ask of the stack around them. `packets` accumulates over steps until the
/// stack writes it out; the rest describes the last step only (`clear_step` resets it).
struct Actions {
    std::vector<std::uint8_t> packets;  // whole IP packets to send, back to back
    std::vector<std::uint8_t> scratch;  // one segment's payload on its way into `packets`
    StackCounters counted;              // added to by every step
    bool wake_reader = false;
    bool wake_writer = false;
    bool wake_connected = false;
    bool in_batch = false;  // owes an ACK or a wake-up at the end of the current batch
    bool gone = false;      // closed: the stack forgets it after waking every waiter

    void clear_step() { wake_reader = wake_writer = wake_connected = in_batch = gone = false; }
};

/// The window scale that lets a receive buffer of this size be announced whole.
std::uint8_t window_shift(std::size_t receive_buffer);

/// Starts an active open from `lport` to `rport` with initial sequence `iss`: sends the SYN.
void open_connection(Tcb& t, std::uint16_t lport, std::uint16_t rport, std::uint32_t iss, Clock::time_point now,
                     Actions& a);

/// A segment for this connection arrived.
void on_segment(Tcb& t, const TcpSegment& s, Clock::time_point now, Actions& a);

/// The clock ticked: retransmission, persist probes, the connect and TIME-WAIT deadlines.
void on_tick(Tcb& t, Clock::time_point now, Actions& a);

/// The batch of arrivals ended: the ACK owed goes out, the reader learns of new data.
void end_batch(Tcb& t, Actions& a);

/// The owner queued data in `sndbuf`: sends what the windows allow.
void send_queued(Tcb& t, Clock::time_point now, Actions& a);

/// The owner ends its direction: a FIN after the queued data.
void shutdown_send(Tcb& t, Clock::time_point now, Actions& a);

/// The owner dropped the connection: a graceful close, or a reset when data was left unread.
void close_by_owner(Tcb& t, Clock::time_point now, Actions& a);

/// The owner took `n` bytes out of `rcvbuf`: the window opens again once that matters.
void after_read(Tcb& t, std::size_t n, Actions& a);

/// The stack stops: a connection still open is reset towards the peer.
void reset_for_stop(Tcb& t, Actions& a);

/// The answer to a segment that matches no connection.
void reset_for(const TcpSegment& s, const IpAddr& local, const IpAddr& peer, Actions& a);

}  // namespace pellix::netstack
