// One connection's state machine alone: segments in, the packets and wake-ups it asks
// for out, the time passed by hand.
#include "netstack/congestion.hpp"
#include "netstack/tcp.hpp"

#include "velmora_base/byte_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netstack_tcp_step_test {

using namespace pellix::netstack;
using namespace std::chrono_literals;
using velmora_base::load_be32;

namespace {

const IpAddr kHost = *parse_ip("fd00::1");
const IpAddr kDevice = *parse_ip("fd00::2");
constexpr std::uint16_t kLocalPort = 50000, kRemotePort = 62078;
// Each side's SYN uses its initial number, so data starts at kIss + 1 for us and at kPeerIss + 1
// for the peer.
constexpr std::uint32_t kIss = 1000, kPeerIss = 5000;
constexpr std::uint8_t kSyn = tcp_flag::syn, kAck = tcp_flag::ack, kFin = tcp_flag::fin, kRst = tcp_flag::rst,
                       kPsh = tcp_flag::psh;

// With an MSS of 1000 a byte count shows at once how many segments to expect. Both buffers are
// 16384 bytes, which fits the 16-bit window field as it is, so the tests can compare that field
// with byte counts directly.
StackOptions small_options() {
    StackOptions o;
    o.mss = 1000;
    o.receive_buffer = 16 * 1024;  // no window scaling
    o.send_buffer = 16 * 1024;
    return o;
}

// A segment as it left us, copied out of the packet.
struct Sent {
    std::uint8_t flags = 0;
    std::uint32_t seq = 0, ack = 0;
    std::uint16_t window = 0;
    // Payload bytes alone; a SYN or FIN takes a sequence number but adds nothing here.
    std::size_t length = 0;
    std::vector<SackBlock> sack;
};

// The SACK option of a segment we built (the codec only writes it).
std::vector<SackBlock> sack_of(std::span<const std::uint8_t> tcp) {
    std::vector<SackBlock> out;
    // The top four bits of byte 12 hold the header length in 32-bit words: a value of 8 means 32
    // bytes, so the options fill bytes 20 to 31.
    const std::size_t header = (tcp[12] >> 4) * 4u;
    for (std::size_t i = 20; i < header;) {
        const std::uint8_t kind = tcp[i];
        if (kind == 0) break;
        // Padding is a single byte without a length, so it must be stepped over before a length is
        // read.
        if (kind == 1) {
            ++i;
            continue;
        }
        // The length counts the kind and length bytes too. A SACK option with two ranges has 2 + 2
        // * 8 = 18 bytes, and the loop below reads a left and a right edge from each 8.
        const std::uint8_t len = tcp[i + 1];
        if (kind == 5)
            for (std::size_t j = i + 2; j + 8 <= i + len; j += 8)
                out.push_back({load_be32(&tcp[j]), load_be32(&tcp[j + 4])});
        i += len;
    }
    return out;
}

// Takes every packet the steps so far asked for.
std::vector<Sent> take(Actions& a) {
    std::vector<Sent> out;
    // The packets lie back to back in one buffer, and each one's own header tells where the next
    // begins.
    std::span<const std::uint8_t> rest = a.packets;
    while (!rest.empty()) {
        std::size_t len = 0;
        EXPECT_EQ(packet_length(rest, len), FrameStatus::complete);
        auto ip = parse_ip_packet(rest.first(len));
        EXPECT_TRUE(ip);
        EXPECT_EQ(ip->src, kHost);
        EXPECT_EQ(ip->dst, kDevice);
        auto s = parse_tcp(*ip);
        EXPECT_TRUE(s);
        out.push_back({s->flags, s->seq, s->ack, s->window, s->payload.size(), sack_of(ip->payload)});
        rest = rest.subspan(len);
    }
    // Cleared after the loop, because rest is a view into this buffer. The counters and wake flags
    // are left alone for the tests to look at.
    a.packets.clear();
    return out;
}

TcpSegment from_peer(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t window = 16 * 1024,
                     std::span<const std::uint8_t> payload = {}) {
    // The ports are swapped against ours, as the peer sees them. The payload is kept as a view, so
    // the caller's bytes must outlive the step that handles the segment.
    TcpSegment s;
    s.src_port = kRemotePort;
    s.dst_port = kLocalPort;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.window = window;
    s.payload = payload;
    return s;
}

// A connection driven by hand, with the clock starting at an arbitrary point.
struct Conn {
    Tcb t;
    // Its counters run on across steps, even though each helper calls clear_step first: thirteen
    // ticks with a timeout each leave a count of 13.
    Actions a;
    // A default time_point means that a timer is not set, as the persist_at checks show; starting
    // an hour later keeps real times apart from it.
    Clock::time_point now = Clock::time_point{} + 1h;
    // The helpers do not advance this. A test that has sent the peer's FIN adds the one number it
    // took.
    std::uint32_t peer_seq = kPeerIss + 1;  // the next byte the peer sends
    // Source for both directions: queue and data take their first n bytes, so n may not exceed
    // 8000.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(8000, 0x5A);

    // The SYN stays in a.packets after construction. A test has to take it, or call establish,
    // before it looks at later packets.
    explicit Conn(const StackOptions& o = small_options()) : t(o, kHost, kDevice) {
        open_connection(t, kLocalPort, kRemotePort, kIss, now, a);
    }

    // One segment as a batch of its own: the batch's ACK and wake-up included.
    std::vector<Sent> deliver(const TcpSegment& s) {
        a.clear_step();
        on_segment(t, s, now, a);
        // on_segment may leave an ACK owing, and the end of the batch sends it. The long-batch
        // test calls the two separately to see which of them sends what.
        end_batch(t, a);
        return take(a);
    }
    std::vector<Sent> tick(Clock::duration later) {
        // Time moves first, so a timer due exactly at the new time counts. However long the jump,
        // on_tick runs once.
        now += later;
        a.clear_step();
        on_tick(t, now, a);
        return take(a);
    }
    std::vector<Sent> establish(std::uint16_t window = 16 * 1024) {
        // Throws our SYN away, so that what is returned is the answer to the SYN-ACK alone.
        take(a);
        TcpSegment s = from_peer(kSyn | kAck, kPeerIss, kIss + 1, window);
        // Larger than our 1000, so the connection keeps ours.
        s.mss = 1200;
        s.sack_permitted = true;
        s.wscale = 0;
        return deliver(s);
    }
    std::vector<Sent> queue(std::size_t n) {
        // Filling the buffer sends nothing by itself; send_queued then sends what the windows
        // allow, which is nothing at all when the peer's window is zero.
        t.sndbuf.push(std::span(bytes).first(n));
        a.clear_step();
        send_queued(t, now, a);
        return take(a);
    }
    std::vector<Sent> data(std::uint32_t offset, std::size_t n, std::uint8_t flags = kAck) {
        // The offset counts from the peer's first data byte, and the ACK is our current snd_nxt,
        // so the segment brings data without acknowledging anything we have not sent.
        return deliver(from_peer(flags, kPeerIss + 1 + offset, t.snd_nxt, 16 * 1024, std::span(bytes).first(n)));
    }
};

}  // namespace

// ---------------------------------------------------------------- handshake

TEST(TcpStepHandshake, TheSynCarriesOurOptions) {
    Conn c;
    // open_connection's SYN is still queued: take it from a fresh connection.
    Tcb t{small_options(), kHost, kDevice};
    Actions a;
    open_connection(t, kLocalPort, kRemotePort, kIss, c.now, a);
    std::span<const std::uint8_t> p = a.packets;
    auto seg = parse_tcp(*parse_ip_packet(p));
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->flags, kSyn);
    EXPECT_EQ(seg->seq, kIss);
    EXPECT_EQ(seg->mss, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(seg->wscale, std::optional<std::uint8_t>(0));
    EXPECT_TRUE(seg->sack_permitted);
    EXPECT_EQ(t.state, TcpState::syn_sent);
}

TEST(TcpStepHandshake, AnswersToOurSyn) {
    struct Case {
        std::string what;
        std::uint8_t flags;
        std::uint32_t ack;
        TcpState state;
        std::optional<NetError> error;
        std::vector<std::uint8_t> sent;  // flags of what we answer
        // Expected wake_connected: a refusal wakes the waiting connect just as success does, and
        // an ignored answer leaves it waiting.
        bool connected;
    };
    // Only kIss + 1 acknowledges our SYN. With kIss + 7 a SYN-ACK is answered by a reset, but a
    // reset is dropped, since a reset is never answered. An ACK without a SYN does not open the
    // connection even with the right number.
    const std::vector<Case> cases = {
        {"SYN-ACK of our SYN", kSyn | kAck, kIss + 1, TcpState::established, {}, {kAck}, true},
        {"reset of our SYN", kRst | kAck, kIss + 1, TcpState::closed, NetError::refused, {}, true},
        {"reset without an ACK", kRst, 0, TcpState::syn_sent, {}, {}, false},
        {"reset of another SYN", kRst | kAck, kIss + 7, TcpState::syn_sent, {}, {}, false},
        {"SYN-ACK of another SYN", kSyn | kAck, kIss + 7, TcpState::syn_sent, {}, {kRst}, false},
        {"bare ACK", kAck, kIss + 1, TcpState::syn_sent, {}, {}, false},
        {"SYN alone", kSyn, 0, TcpState::syn_sent, {}, {}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Conn c;
        take(c.a);
        auto sent = c.deliver(from_peer(k.flags, kPeerIss, k.ack));
        EXPECT_EQ(c.t.state, k.state);
        EXPECT_EQ(c.t.error, k.error);
        std::vector<std::uint8_t> flags;
        for (auto& s : sent) flags.push_back(s.flags);
        EXPECT_EQ(flags, k.sent);
        EXPECT_EQ(c.a.wake_connected, k.connected);
        if (k.sent == std::vector<std::uint8_t>{kRst}) {
            EXPECT_EQ(sent[0].seq, k.ack);  // at the ACK it named
        }
    }
}

TEST(TcpStepHandshake, TheSmallerMssAndScalingOnlyWhenBothOfferIt) {
    Conn c;
    take(c.a);
    // This SYN-ACK offers neither window scaling nor SACK, unlike the one establish sends.
    TcpSegment s = from_peer(kSyn | kAck, kPeerIss, kIss + 1, 4000);
    s.mss = 700;
    auto sent = c.deliver(s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, kPeerIss + 1);
    EXPECT_EQ(c.t.mss, 700);
    EXPECT_EQ(c.t.rcv_shift, 0);
    EXPECT_FALSE(c.t.sack_ok);
    EXPECT_EQ(c.t.snd_wnd, 4000u);
    // The first congestion window is ten segments of the agreed size: 10 * 700.
    EXPECT_EQ(c.t.window.cwnd, 7000u);
}

TEST(TcpStepHandshake, TheSynIsResentThenTheConnectGivesUp) {
    Conn c;
    take(c.a);
    auto sent = c.tick(1s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, kSyn);
    EXPECT_EQ(sent[0].seq, kIss);
    EXPECT_EQ(c.a.counted.retransmission_timeouts, 1u);
    // The second that has passed already is added to this, so the clock is past the limit whenever
    // the SYN was last resent.
    c.tick(small_options().connect_timeout);
    EXPECT_EQ(c.t.state, TcpState::closed);
    EXPECT_EQ(c.t.error, NetError::timed_out);
    EXPECT_TRUE(c.a.gone);
}

// ---------------------------------------------------------------- retransmission

TEST(TcpStepRetransmit, ATimeoutResendsFromTheOldestByteWithOneSegment) {
    Conn c;
    c.establish();
    auto first = c.queue(3000);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].seq, kIss + 1);
    EXPECT_EQ(first[2].flags, kAck | kPsh);
    auto again = c.tick(1s);
    ASSERT_EQ(again.size(), 1u);  // the window falls to one segment
    EXPECT_EQ(again[0].seq, kIss + 1);
    EXPECT_EQ(again[0].length, 1000u);
    EXPECT_EQ(c.t.window.cwnd, 1000u);
    // Half of the 3000 bytes in flight would be 1500, but the threshold never falls below two
    // segments.
    EXPECT_EQ(c.t.window.ssthresh, 2000u);
    EXPECT_EQ(c.t.rto, 2s);  // backed off
    // The ACK of the resent segment opens the window again: two more go.
    auto next = c.deliver(from_peer(kAck, c.peer_seq, kIss + 1001));
    // The 1000 acknowledged bytes raise the window from 1000 to 2000, since it is still below the
    // threshold. That has room for the two segments left, at kIss + 1001 and kIss + 2001.
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].seq, kIss + 1001);
}

TEST(TcpStepRetransmit, ThreeDuplicateAcksResendTheHeadOnce) {
    Conn c;
    c.establish();
    c.queue(5000);
    // This ACK is new and leaves 4000 bytes in flight; the repeats after it are the ones that
    // count as duplicates.
    c.deliver(from_peer(kAck, c.peer_seq, kIss + 1001));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(c.deliver(from_peer(kAck, c.peer_seq, kIss + 1001)).empty());
    auto resent = c.deliver(from_peer(kAck, c.peer_seq, kIss + 1001));
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].seq, kIss + 1001);
    EXPECT_TRUE(c.t.window.recovering);
    EXPECT_EQ(c.a.counted.fast_retransmits, 1u);
    EXPECT_TRUE(c.deliver(from_peer(kAck, c.peer_seq, kIss + 1001)).empty());  // a fourth: no second resend
    // A partial ACK resends the next hole at once; the full one ends the recovery.
    auto partial = c.deliver(from_peer(kAck, c.peer_seq, kIss + 2001));
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(partial[0].seq, kIss + 2001);
    // snd_max is kIss + 5001, the end of what was in flight when the loss was noticed, so no hole
    // can be left.
    c.deliver(from_peer(kAck, c.peer_seq, c.t.snd_max));
    EXPECT_FALSE(c.t.window.recovering);
}

TEST(TcpStepRetransmit, TwelveTimeoutsInARowResetTheConnection) {
    Conn c;
    c.establish();
    c.queue(100);
    for (int i = 0; i < 12; ++i) {
        // The timeout doubles each time but stops at max_rto, so a jump of that length reaches the
        // next deadline however far it has backed off, and each tick brings one timeout.
        c.tick(small_options().max_rto);
        ASSERT_EQ(c.t.state, TcpState::established) << i;
    }
    c.tick(small_options().max_rto);
    EXPECT_EQ(c.t.state, TcpState::closed);
    EXPECT_EQ(c.t.error, NetError::reset);
    // The last timeout is counted too, although it closes the connection instead of resending.
    EXPECT_EQ(c.a.counted.retransmission_timeouts, 13u);
}

TEST(TcpStepRetransmit, AnAckOfNothingSentIsAnsweredAndIgnored) {
    Conn c;
    c.establish();
    c.queue(1000);
    // Our data ends at kIss + 1001, so this names bytes that were never sent. The answer tells the
    // peer where we stand, and snd_una must not move.
    auto sent = c.deliver(from_peer(kAck, c.peer_seq, kIss + 5000));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, kPeerIss + 1);
    EXPECT_EQ(c.t.snd_una, kIss + 1);
}

// ---------------------------------------------------------------- holes and SACK

TEST(TcpStepSack, SegmentsBeyondAHoleAreNamedNewestFirstUntilTheHoleFills) {
    struct Step {
        std::uint32_t offset;
        std::size_t length;
        std::uint32_t ack;             // relative to the peer's first byte
        std::vector<SackBlock> sack;   // relative too
    };
    // The ACK stays at 0 while the first byte is missing. Bytes 0 to 1999 then join the stored
    // range up to 4000, so the ACK jumps there and only 5000 to 6000 is still named; the last 1000
    // bytes carry it to 6000.
    const std::vector<Step> steps = {
        {2000, 1000, 0, {{2000, 3000}}},                  // a hole at 0
        {5000, 1000, 0, {{5000, 6000}, {2000, 3000}}},    // a second hole at 3000
        {3000, 1000, 0, {{2000, 4000}, {5000, 6000}}},    // grows the first range
        {0, 2000, 4000, {{5000, 6000}}},                  // fills the first hole
        {4000, 1000, 6000, {}},                           // and the last one
    };
    Conn c;
    c.establish();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.offset);
        auto sent = c.data(s.offset, s.length);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].ack - (kPeerIss + 1), s.ack);
        std::vector<SackBlock> relative;
        for (auto b : sent[0].sack) relative.push_back({b.left - (kPeerIss + 1), b.right - (kPeerIss + 1)});
        EXPECT_EQ(relative, s.sack);
    }
    EXPECT_EQ(c.t.rcvbuf.size(), 6000u);
    EXPECT_TRUE(c.t.beyond_hole.empty());
    EXPECT_TRUE(c.a.wake_reader);
    // The first three steps arrived beyond a hole; the last two began at the byte we were waiting
    // for.
    EXPECT_EQ(c.a.counted.out_of_order_segments, 3u);
}

TEST(TcpStepSack, AFinBeyondAHoleWaitsForTheHole) {
    Conn c;
    c.establish();
    // The FIN comes after byte 1999 of the stream, and bytes 0 to 999 are missing. Taking it now
    // would report an end of stream before data that is still to come.
    c.data(1000, 1000, kAck | kFin);
    EXPECT_EQ(c.t.state, TcpState::established);
    auto sent = c.data(0, 1000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, kPeerIss + 1 + 2000 + 1);  // the data and the FIN
    EXPECT_EQ(c.t.state, TcpState::close_wait);
}

TEST(TcpStepSack, OldDataIsAnsweredWithAnAck) {
    Conn c;
    c.establish();
    c.data(0, 1000);
    // Our first ACK may have been lost; without a new one the peer would go on resending. The
    // buffer must not grow, or the reader would get the bytes twice.
    auto sent = c.data(0, 1000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, kPeerIss + 1001);
    EXPECT_EQ(c.t.rcvbuf.size(), 1000u);
}

TEST(TcpStepSack, InOrderDataIsAcknowledgedAtTheBatchEndAndEvery64KiBWithinALongBatch) {
    StackOptions o = small_options();
    // Room for the 100,000 bytes, so the receive window does not close in the middle of the batch.
    o.receive_buffer = 256 * 1024;
    Conn c(o);
    c.establish();
    // 100 segments of 1000 bytes in one batch: one ACK once 64 KiB are unacknowledged,
    // the rest at the batch's end.
    std::vector<Sent> during;
    for (std::uint32_t off = 0; off < 100'000; off += 1000) {
        c.a.clear_step();
        // Called without end_batch, so an ACK seen in this loop was sent by on_segment itself.
        on_segment(c.t, from_peer(kAck, kPeerIss + 1 + off, c.t.snd_nxt, 16 * 1024, std::span(c.bytes).first(1000)),
                   c.now, c.a);
        for (const auto& s : take(c.a)) during.push_back(s);
    }
    ASSERT_EQ(during.size(), 1u);
    // After 65 segments 65,000 bytes are owing, short of 65,536; the 66th makes it 66,000 and
    // draws the ACK. The other 34,000 bytes wait for end_batch.
    EXPECT_EQ(during[0].ack, kPeerIss + 1 + 66'000);
    c.a.clear_step();
    end_batch(c.t, c.a);
    auto last = take(c.a);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].ack, kPeerIss + 1 + 100'000);
    EXPECT_TRUE(c.a.wake_reader);
    EXPECT_EQ(c.a.counted.duplicate_acks_sent, 0u);
}

// ---------------------------------------------------------------- windows

TEST(TcpStepWindow, AZeroWindowStopsUsAndTheProbeAsksAgain) {
    Conn c;
    // The handshake succeeds although the peer announces no room at all.
    c.establish(0);
    EXPECT_TRUE(c.queue(500).empty());
    // With nothing in flight no retransmission is pending, so this timer is what keeps the
    // connection from stalling if the peer's window update is lost.
    ASSERT_NE(c.t.persist_at, Clock::time_point{});
    auto probe = c.tick(1s);
    ASSERT_EQ(probe.size(), 1u);
    // An old number makes the peer answer with an ACK, which carries its current window, without
    // our sending a byte it has no room for.
    EXPECT_EQ(probe[0].seq, kIss);  // one below the oldest unacknowledged byte
    EXPECT_EQ(probe[0].length, 0u);
    // The peer's answer opens the window: the data goes and the probes stop.
    auto sent = c.deliver(from_peer(kAck, c.peer_seq, kIss + 1, 4000));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].length, 500u);
    EXPECT_EQ(c.t.persist_at, Clock::time_point{});
}

TEST(TcpStepWindow, AFullReceiveBufferIsAnnouncedAndReopenedAfterReads) {
    Conn c;
    c.establish();
    std::vector<Sent> last;
    // Sixteen segments of 1000 bytes and a last one of 384 fill the 16384 bytes exactly.
    for (std::uint32_t off = 0; off < 16 * 1024; off += 1000)
        last = c.data(off, std::min<std::size_t>(1000, 16 * 1024 - off));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].window, 0);
    EXPECT_EQ(c.a.counted.zero_window_announcements, 1u);
    // A small read leaves the window shut; reading half the buffer opens it.
    c.a.clear_step();
    after_read(c.t, 1000, c.a);
    EXPECT_TRUE(take(c.a).empty());
    // Both reads count: 1000 + 8000 = 9000 is more than half the buffer, 8192, while 8000 alone
    // would not be. Announcing small openings would draw small segments from the peer.
    after_read(c.t, 8000, c.a);
    auto update = take(c.a);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].window, 9000);
}

// ---------------------------------------------------------------- FIN

TEST(TcpStepFin, APeersFinInEveryState) {
    struct Case {
        std::string what;
        // Brings a fresh, established connection to the state in which the FIN is to arrive.
        void (*reach)(Conn&);
        TcpState after;
        std::uint32_t acked;  // what our answer acknowledges beyond the peer's first byte
    };
    auto ours = [](Conn& c) {
        c.a.clear_step();
        shutdown_send(c.t, c.now, c.a);
        take(c.a);
    };
    // The table stores plain function pointers, and only a lambda without captures converts to
    // one. A static variable can be used in such a lambda without being captured.
    static decltype(ours) close_ours = ours;
    const std::vector<Case> cases = {
        {"established", [](Conn&) {}, TcpState::close_wait, 1},
        {"fin_wait1", [](Conn& c) { close_ours(c); }, TcpState::closing, 1},
        {"fin_wait2",
         [](Conn& c) {
             close_ours(c);
             c.deliver(from_peer(kAck, c.peer_seq, kIss + 2));
         },
         TcpState::time_wait, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Conn c;
        c.establish();
        k.reach(c);
        // Acknowledges no more than was acknowledged before. In fin_wait1 our own FIN therefore
        // stays open, which leads to closing; with its ACK in the same segment the state would be
        // time_wait.
        auto sent = c.deliver(from_peer(kAck | kFin, c.peer_seq, c.t.snd_una));
        EXPECT_EQ(c.t.state, k.after);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].ack, kPeerIss + 1 + k.acked);
        EXPECT_TRUE(c.a.wake_reader);
        // The same FIN again is answered with the same ACK and changes nothing.
        auto again = c.deliver(from_peer(kAck | kFin, c.peer_seq, c.t.snd_una));
        ASSERT_EQ(again.size(), 1u);
        // The FIN took one number the first time and must not take another when it is repeated.
        EXPECT_EQ(again[0].ack, kPeerIss + 2);
        EXPECT_EQ(c.t.state, k.after);
    }
}

TEST(TcpStepFin, OurFinThroughEveryState) {
    // established -> fin_wait1 -> fin_wait2 -> time_wait -> gone.
    Conn c;
    c.establish();
    c.a.clear_step();
    shutdown_send(c.t, c.now, c.a);
    auto fin = take(c.a);
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].flags, kFin | kAck);
    EXPECT_EQ(c.t.state, TcpState::fin_wait1);
    // Our FIN took kIss + 1, as no data was sent before it, so kIss + 2 acknowledges it.
    c.deliver(from_peer(kAck, c.peer_seq, kIss + 2));
    EXPECT_EQ(c.t.state, TcpState::fin_wait2);
    c.deliver(from_peer(kAck | kFin, c.peer_seq, kIss + 2));
    EXPECT_EQ(c.t.state, TcpState::time_wait);
    c.tick(small_options().time_wait);
    EXPECT_EQ(c.t.state, TcpState::closed);
    EXPECT_TRUE(c.a.gone);
    // An orderly end leaves no error, which is how it differs from a reset or a timeout.
    EXPECT_FALSE(c.t.error);

    // closing: both FINs crossed; the ACK of ours ends in time_wait.
    Conn d;
    d.establish();
    d.a.clear_step();
    shutdown_send(d.t, d.now, d.a);
    // kIss + 1 covers our SYN but not our FIN, as when the two FINs pass each other on the way.
    d.deliver(from_peer(kAck | kFin, d.peer_seq, kIss + 1));
    EXPECT_EQ(d.t.state, TcpState::closing);
    // The peer's FIN took a number, so its next segment starts one later.
    d.deliver(from_peer(kAck, d.peer_seq + 1, kIss + 2));
    EXPECT_EQ(d.t.state, TcpState::time_wait);

    // close_wait -> last_ack -> gone once our FIN is acknowledged.
    Conn e;
    e.establish();
    e.deliver(from_peer(kAck | kFin, e.peer_seq, kIss + 1));
    EXPECT_EQ(e.t.state, TcpState::close_wait);
    e.a.clear_step();
    shutdown_send(e.t, e.now, e.a);
    EXPECT_EQ(e.t.state, TcpState::last_ack);
    // The peer's FIN came first here, so the connection closes at once, without a time_wait.
    e.deliver(from_peer(kAck, e.peer_seq + 1, kIss + 2));
    EXPECT_EQ(e.t.state, TcpState::closed);
    EXPECT_TRUE(e.a.gone);
    EXPECT_FALSE(e.t.error);
}

TEST(TcpStepFin, AnOwnerWhoLeftFinWait2IsForgottenAfterTheLongestTimeout) {
    Conn c;
    c.establish();
    c.a.clear_step();
    // After shutdown_send the owner can still read, but here nobody is left to do so. Waiting for
    // a FIN without a limit would keep the connection for as long as the peer stays silent.
    close_by_owner(c.t, c.now, c.a);
    c.deliver(from_peer(kAck, c.peer_seq, kIss + 2));
    ASSERT_EQ(c.t.state, TcpState::fin_wait2);
    c.tick(small_options().max_rto - 1s);
    EXPECT_EQ(c.t.state, TcpState::fin_wait2);
    // Together the two ticks make exactly max_rto, so the limit is checked from both sides.
    c.tick(1s);
    EXPECT_EQ(c.t.state, TcpState::closed);
}

TEST(TcpStepFin, DataAfterTheOwnerClosedDrawsAReset) {
    Conn c;
    c.establish();
    c.a.clear_step();
    close_by_owner(c.t, c.now, c.a);
    take(c.a);
    // Nobody can read these bytes any more. A plain ACK would tell the peer that they were
    // received, so the connection is reset instead.
    auto sent = c.data(0, 100);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, kRst | kAck);
    EXPECT_EQ(c.t.error, NetError::closed);
}

// ---------------------------------------------------------------- RST

TEST(TcpStepRst, OnlyAResetInsideTheWindowCounts) {
    struct Case {
        std::string what;
        std::uint32_t seq;  // beyond the peer's next byte
        bool time_wait;
        TcpState after;
        std::optional<NetError> error;
    };
    // The window covers the next 16384 bytes, offsets 0 to 16383, so 16 * 1024 is the first number
    // outside it. The cast of -1 wraps around to the number just before the window. In time_wait
    // both directions had already finished, so the reset leaves no error.
    const std::vector<Case> cases = {
        {"at the next byte", 0, false, TcpState::closed, NetError::reset},
        {"inside the window", 5000, false, TcpState::closed, NetError::reset},
        {"past the window", 16 * 1024, false, TcpState::established, {}},
        {"before the next byte", static_cast<std::uint32_t>(-1), false, TcpState::established, {}},
        {"in time_wait", 0, true, TcpState::closed, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Conn c;
        c.establish();
        std::uint32_t next = c.peer_seq;
        if (k.time_wait) {
            c.a.clear_step();
            shutdown_send(c.t, c.now, c.a);
            // This FIN also acknowledges ours, so the connection goes from fin_wait1 straight to
            // time_wait.
            c.deliver(from_peer(kAck | kFin, c.peer_seq, kIss + 2));
            ASSERT_EQ(c.t.state, TcpState::time_wait);
            // The FIN just delivered took one number, so the next expected one moves with it.
            next += 1;
        }
        auto sent = c.deliver(from_peer(kRst, next + k.seq, 0));
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(c.t.state == TcpState::closed ? TcpState::closed : (k.time_wait ? TcpState::time_wait : c.t.state),
                  k.after);
        EXPECT_EQ(c.t.error, k.error);
    }
}

TEST(TcpStepRst, ASynOnAnOpenConnectionDrawsAChallengeAck) {
    Conn c;
    c.establish();
    // Neither accepted nor treated as a reset: a peer that really restarted answers the ACK with a
    // reset of its own, and a stray old SYN does no harm.
    auto sent = c.deliver(from_peer(kSyn, kPeerIss + 77, 0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, kAck);
    EXPECT_EQ(sent[0].ack, kPeerIss + 1);
    EXPECT_EQ(c.t.state, TcpState::established);
}

TEST(TcpStepRst, ASegmentForNoConnectionIsReset) {
    struct Case {
        std::uint8_t flags;
        std::size_t length;
        std::uint8_t answer;
        std::uint32_t seq, ack;
    };
    std::vector<std::uint8_t> payload(10);
    // Each segment has 777 in its ACK field, but the number means something only when the ACK flag
    // is set. The other answers acknowledge data, SYN and FIN together: 10 bytes and a FIN end at
    // kPeerIss + 11.
    const std::vector<Case> cases = {
        {kAck, 0, kRst, 777, 0},                 // at the ACK it named
        {kSyn, 0, kRst | kAck, 0, kPeerIss + 1},  // acknowledging what it took
        {kFin, 10, kRst | kAck, 0, kPeerIss + 11},
    };
    for (const auto& k : cases) {
        Actions a;
        reset_for(from_peer(k.flags, kPeerIss, 777, 0, std::span(payload).first(k.length)), kHost, kDevice, a);
        auto sent = take(a);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, k.answer);
        EXPECT_EQ(sent[0].seq, k.seq);
        EXPECT_EQ(sent[0].ack, k.ack);
    }
    Actions a;
    reset_for(from_peer(kRst, kPeerIss, 0), kHost, kDevice, a);  // a reset is never answered
    EXPECT_TRUE(a.packets.empty());
}

TEST(TcpStepRst, AStopResetsAtTheHighestAndTheOldestSequence) {
    Conn c;
    c.establish();
    c.queue(2000);
    c.a.clear_step();
    // A peer takes a reset only at a number that fits its window, and we cannot know how much has
    // reached it. One reset fits if both segments arrived, the other if neither did.
    reset_for_stop(c.t, c.a);
    auto sent = take(c.a);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].flags, kRst | kAck);
    EXPECT_EQ(sent[0].seq, kIss + 2001);
    EXPECT_EQ(sent[1].seq, kIss + 1);
}

// ---------------------------------------------------------------- congestion

TEST(Congestion, RttEstimateAndTimeout) {
    struct Case {
        std::vector<double> samples;
        double srtt, rttvar;
        Clock::duration rto;
    };
    // The first sample sets the mean and half of it as variation; the timeout is the mean plus
    // four variations, 0.1 + 4 * 0.05 = 0.3 s. For 0.5 after 0.1 the variation is 3/4 * 0.05 + 1/4
    // * 0.4 = 0.1375, using the old mean, and the mean 7/8 * 0.1 + 1/8 * 0.5 = 0.15, which makes
    // 0.7 s.
    const std::vector<Case> cases = {
        {{0.100}, 0.100, 0.050, 300ms},
        {{0.100, 0.100}, 0.100, 0.0375, 250ms},
        {{0.010}, 0.010, 0.005, 200ms},          // held at the floor
        {{100.0}, 100.0, 50.0, 60s},             // and at the ceiling
        {{0.100, 0.500}, 0.150, 0.1375, 700ms},  // a late sample widens the variation
    };
    for (const auto& k : cases) {
        RttEstimate e;
        for (double s : k.samples) add_rtt_sample(e, s);
        EXPECT_TRUE(e.have);
        EXPECT_NEAR(e.srtt, k.srtt, 1e-9);
        EXPECT_NEAR(e.rttvar, k.rttvar, 1e-9);
        // Compared with a tolerance, since the estimate is kept in floating point.
        EXPECT_NEAR(std::chrono::duration<double>(retransmission_timeout(e, 200ms, 60s) - k.rto).count(), 0, 1e-6);
    }
    EXPECT_EQ(backed_off(1s, 60s), 2s);
    // Doubling would give 80 s, so the ceiling applies.
    EXPECT_EQ(backed_off(40s, 60s), 60s);
}

TEST(Congestion, WindowGrowthRecoveryAndTimeout) {
    constexpr std::uint16_t mss = 1000;
    // Ten segments. In the calls below, the number after the window is the ACK's sequence number
    // and the next one is how many bytes it newly acknowledged.
    CongestionWindow w{.cwnd = initial_window(mss), .ssthresh = 20000};
    EXPECT_EQ(w.cwnd, 10000u);
    // Slow start grows by what was acknowledged; past ssthresh by about a segment per window.
    EXPECT_FALSE(window_on_new_ack(w, 100, 5000, mss));
    EXPECT_EQ(w.cwnd, 15000u);
    // The window was still below the threshold before this ACK, so it grows by the full 6000 and
    // may end above 20000.
    window_on_new_ack(w, 200, 6000, mss);
    EXPECT_EQ(w.cwnd, 21000u);
    // Past the threshold the growth is mss * mss / cwnd: 1,000,000 / 21,000 gives 47 whole bytes.
    window_on_new_ack(w, 300, 1000, mss);
    EXPECT_EQ(w.cwnd, 21047u);
    // The third duplicate starts a recovery, once.
    EXPECT_FALSE(window_on_duplicate_ack(w, 16000, 9000, mss));
    EXPECT_FALSE(window_on_duplicate_ack(w, 16000, 9000, mss));
    // Returning true asks the caller to resend the head. Threshold and window both become half of
    // the 16000 in flight, and 9000 is kept as the point that ends the recovery.
    EXPECT_TRUE(window_on_duplicate_ack(w, 16000, 9000, mss));
    EXPECT_FALSE(window_on_duplicate_ack(w, 16000, 9000, mss));
    EXPECT_EQ(w.ssthresh, 8000u);
    EXPECT_EQ(w.cwnd, 8000u);
    // A partial ACK asks for the next hole; one past the recovery point ends it.
    EXPECT_TRUE(window_on_new_ack(w, 5000, 1000, mss));
    EXPECT_TRUE(w.recovering);
    // This ACK reaches 9000, so everything sent before the loss was noticed has arrived. The
    // window stays at the threshold instead of growing by the 4000 acknowledged bytes.
    EXPECT_FALSE(window_on_new_ack(w, 9000, 4000, mss));
    EXPECT_FALSE(w.recovering);
    EXPECT_EQ(w.cwnd, 8000u);
    // A timeout: one segment, half the flight as threshold but never under two segments.
    window_on_timeout(w, 3000, mss);
    EXPECT_EQ(w.cwnd, 1000u);
    // Half of 3000 is 1500, which is raised to two segments.
    EXPECT_EQ(w.ssthresh, 2000u);
}

}  // namespace netstack_tcp_step_test
