#include "netstack/tcp.hpp"

#include <algorithm>
#include <utility>

namespace pellix::netstack {

namespace {

bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }

constexpr int kMaxRetransmits = 12;
// Duplicate ACKs of one batch sent at once to a SACK peer before later ones are
// folded into the batch's last ACK.
constexpr int kBatchDupAcksAtOnce = 3;
// In-order data is acknowledged at the end of each batch, and within a long batch as
// soon as this much is unacknowledged: a sender that paces itself by the ACKs, or has
// no more than a window's worth in flight, learns of the data before the whole batch
// is taken.
constexpr std::uint32_t kAckEveryBytes = 64 * 1024;

// Data held beyond a hole already lies inside this space, so the right edge of the
// window stays where it was while holes are filled: the duplicate ACKs that report
// a hole then carry the same window, which is what makes the sender count them.
std::size_t free_window(const Tcb& t) { return t.rcvbuf.free(); }

// The SACK blocks of an ACK: the ranges that hold the latest arrivals beyond a hole.
std::size_t sack_blocks(const Tcb& t, std::array<SackBlock, kMaxSackBlocks>& out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.sack_recent_n; ++i) {
        auto it = t.beyond_hole.upper_bound(t.sack_recent[i]);
        if (it == t.beyond_hole.begin()) continue;
        --it;
        if (it->second <= t.sack_recent[i]) continue;
        SackBlock b{t.rcv_nxt + static_cast<std::uint32_t>(it->first - t.rcv_abs),
                    t.rcv_nxt + static_cast<std::uint32_t>(it->second - t.rcv_abs)};
        if (std::find(out.begin(), out.begin() + n, b) == out.begin() + n) out[n++] = b;
    }
    return n;
}

void emit(Tcb& t, Actions& a, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> payload = {}) {
    TcpSegment s;
    s.src_port = t.lport;
    s.dst_port = t.rport;
    s.seq = seq;
    s.flags = flags;
    std::size_t window = free_window(t);
    std::array<SackBlock, kMaxSackBlocks> blocks;
    if (flags & tcp_flag::syn) {
        s.mss = t.opt.mss;
        s.wscale = t.rcv_shift;
        s.sack_permitted = true;
        s.window = static_cast<std::uint16_t>(std::min<std::size_t>(window, 0xFFFF));
    } else {
        if (t.sack_ok && !t.beyond_hole.empty() && (flags & tcp_flag::ack) && !(flags & tcp_flag::rst))
            s.sack = std::span(blocks).first(sack_blocks(t, blocks));
        std::size_t scaled = std::min<std::size_t>(window >> t.rcv_shift, 0xFFFF);
        s.window = static_cast<std::uint16_t>(scaled);
        window = scaled << t.rcv_shift;
    }
    if (flags & tcp_flag::ack) {
        s.ack = t.rcv_nxt;
        t.acked_to = t.rcv_nxt;
        t.last_adv = window;
        t.ack_pending = false;
        if (window == 0 && !(flags & tcp_flag::rst)) ++a.counted.zero_window_announcements;
    }
    s.payload = payload;
    build_tcp(a.packets, t.local, t.peer, s);
}

void arm_rto(Tcb& t, Clock::time_point now) {
    if (t.rto_at == Clock::time_point{}) t.rto_at = now + t.rto;
}

void wake_all(Actions& a) { a.wake_reader = a.wake_writer = a.wake_connected = true; }

void drop(Tcb& t, Actions& a) {
    t.state = TcpState::closed;
    wake_all(a);
    a.gone = true;
}

void fail(Tcb& t, NetError e, Actions& a) {
    if (!t.error) t.error = e;
    drop(t, a);
}

// Sends what the windows allow: new data, then our FIN once the data is out.
void output(Tcb& t, Clock::time_point now, Actions& a) {
    if (t.state == TcpState::syn_sent || t.state == TcpState::closed || t.state == TcpState::time_wait) return;
    std::uint32_t window = std::min(t.snd_wnd, t.window.cwnd);
    for (;;) {
        std::size_t sent = t.data_sent();
        std::size_t unsent = t.sndbuf.size() - sent;
        std::size_t flight = t.in_flight();
        std::size_t usable = window > flight ? window - flight : 0;
        if (unsent > 0 && usable > 0 && !t.fin_sent) {
            std::size_t n = std::min({static_cast<std::size_t>(t.mss), unsent, usable});
            a.scratch.resize(n);
            t.sndbuf.copy_out(sent, a.scratch);
            std::uint8_t flags = tcp_flag::ack | (n == unsent ? tcp_flag::psh : 0);
            std::uint32_t seq = t.snd_nxt;
            emit(t, a, flags, seq, a.scratch);
            t.snd_nxt += static_cast<std::uint32_t>(n);
            if (seq_gt(t.snd_nxt, t.snd_max)) t.snd_max = t.snd_nxt;
            if (!t.timing && seq_ge(seq, t.snd_una)) {
                t.timing = true;
                t.timed_seq = t.snd_nxt;
                t.timed_at = now;
            }
            arm_rto(t, now);
            continue;
        }
        if (unsent == 0 && t.fin_queued && !t.fin_sent) {
            emit(t, a, tcp_flag::fin | tcp_flag::ack, t.snd_nxt);
            t.fin_seq = t.snd_nxt;
            t.snd_nxt += 1;
            if (seq_gt(t.snd_nxt, t.snd_max)) t.snd_max = t.snd_nxt;
            t.fin_sent = true;
            if (t.state == TcpState::established) t.state = TcpState::fin_wait1;
            if (t.state == TcpState::close_wait) t.state = TcpState::last_ack;
            arm_rto(t, now);
        }
        break;
    }
    bool stalled = t.sndbuf.size() > t.data_sent() && t.snd_wnd == 0 && t.in_flight() == 0;
    if (stalled && t.persist_at == Clock::time_point{}) {
        t.persist_interval = t.rto;
        t.persist_at = now + t.persist_interval;
    }
}

void retransmit_head(Tcb& t, Actions& a) {
    if (t.state == TcpState::syn_sent) {
        emit(t, a, tcp_flag::syn, t.iss);
        return;
    }
    std::size_t n = std::min<std::size_t>(t.mss, t.sndbuf.size());
    if (n > 0) {
        a.scratch.resize(n);
        t.sndbuf.copy_out(0, a.scratch);
        emit(t, a, tcp_flag::ack | tcp_flag::psh, t.snd_una, a.scratch);
    } else if (t.fin_sent) {
        emit(t, a, tcp_flag::fin | tcp_flag::ack, t.snd_una);
    }
}

void enter_time_wait(Tcb& t, Clock::time_point now, Actions& a) {
    t.state = TcpState::time_wait;
    t.time_wait_at = now + t.opt.time_wait;
    t.rto_at = {};
    t.persist_at = {};
    wake_all(a);
}

void schedule_ack(Tcb& t, Actions& a) {
    t.ack_pending = true;
    a.in_batch = true;
}

void schedule_wake(Tcb& t, Actions& a) {
    t.data_arrived = true;
    a.in_batch = true;
}

void advance_rcv(Tcb& t, std::size_t n) {
    t.rcv_nxt += static_cast<std::uint32_t>(n);
    t.rcv_abs += n;
}

void accept_fin(Tcb& t, Clock::time_point now, Actions& a) {
    t.rcv_nxt += 1;  // the FIN takes a sequence number, not a stream byte
    t.fin_received = true;
    t.fin_beyond_hole.reset();
    if (t.state == TcpState::established) {
        t.state = TcpState::close_wait;
    } else if (t.state == TcpState::fin_wait1) {
        if (t.fin_acked)
            enter_time_wait(t, now, a);
        else
            t.state = TcpState::closing;
    } else if (t.state == TcpState::fin_wait2) {
        enter_time_wait(t, now, a);
    }
    a.wake_reader = true;
}

// What `hold_range` did with an arrival.
enum class Kept {
    nothing,   // a new range would pass the limit on ranges
    opened,    // a range of its own, or joined to an older one
    extended,  // grew the range that holds the newest arrival before it
};

// Records `n` bytes at stream offset `start` as held beyond a hole, merged with the
// ranges they touch. Nothing is kept when a new range would pass the limit on
// ranges, which only a peer sending scattered slivers reaches.
Kept hold_range(Tcb& t, std::uint64_t start, std::size_t n) {
    const std::uint64_t arrived = start;
    std::uint64_t end = start + n;
    auto it = t.beyond_hole.upper_bound(start);
    if (it != t.beyond_hole.begin() && std::prev(it)->second >= start) --it;
    const bool merges = it != t.beyond_hole.end() && it->first <= end;
    const std::size_t limit = std::max<std::size_t>(64, t.opt.receive_buffer / std::max<std::size_t>(t.mss, 1));
    if (!merges && t.beyond_hole.size() >= limit) return Kept::nothing;
    const std::size_t ranges_before = t.beyond_hole.size();
    while (it != t.beyond_hole.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        t.beyond_hole_bytes -= it->second - it->first;
        it = t.beyond_hole.erase(it);
    }
    t.beyond_hole.emplace_hint(it, start, end);
    t.beyond_hole_bytes += end - start;
    // As many ranges as before: the arrival joined exactly one.
    const bool extended = t.beyond_hole.size() == ranges_before && t.sack_recent_n > 0 &&
                          t.sack_recent[0] >= start && t.sack_recent[0] < end;
    // Newest first; an arrival inside a range already named replaces that entry.
    std::size_t keep = 0;
    std::array<std::uint64_t, kMaxSackBlocks> recent{};
    recent[keep++] = arrived;
    for (std::size_t i = 0; i < t.sack_recent_n && keep < recent.size(); ++i)
        if (t.sack_recent[i] < start || t.sack_recent[i] >= end) recent[keep++] = t.sack_recent[i];
    t.sack_recent = recent;
    t.sack_recent_n = keep;
    return extended ? Kept::extended : Kept::opened;
}

// Ranges that the in-order data has reached join the queue.
void drain_beyond_hole(Tcb& t, Clock::time_point now, Actions& a) {
    while (!t.beyond_hole.empty()) {
        auto it = t.beyond_hole.begin();
        if (it->first > t.rcv_abs) break;
        if (it->second > t.rcv_abs) {
            // The bytes are in place already: they only join the queue.
            const std::size_t n = static_cast<std::size_t>(it->second - t.rcv_abs);
            t.rcvbuf.commit(n);
            advance_rcv(t, n);
        }
        t.beyond_hole_bytes -= static_cast<std::size_t>(it->second - it->first);
        t.beyond_hole.erase(it);
    }
    if (t.beyond_hole.empty()) t.sack_recent_n = 0;
    if (t.fin_beyond_hole && *t.fin_beyond_hole == t.rcv_nxt && !t.fin_received) accept_fin(t, now, a);
}

void receive(Tcb& t, std::uint32_t seq, std::span<const std::uint8_t> payload, bool fin, Clock::time_point now,
             Actions& a) {
    if (t.fin_received) {
        schedule_ack(t, a);  // a retransmitted FIN: repeat our ACK
        return;
    }
    if (seq_lt(seq, t.rcv_nxt)) {
        std::uint32_t skip = t.rcv_nxt - seq;
        if (skip > payload.size() || (skip == payload.size() && !fin)) {
            emit(t, a, tcp_flag::ack, t.snd_nxt);  // all old: the peer missed our ACK
            return;
        }
        payload = payload.subspan(skip);
        seq = t.rcv_nxt;
    }
    if (seq == t.rcv_nxt) {
        // A segment that fills all or part of a hole is acknowledged at once, so the
        // sender learns of the repair (and of the next hole) without waiting.
        const bool hole = !t.beyond_hole.empty();
        std::size_t n = t.rcvbuf.push(payload);
        advance_rcv(t, n);
        if (n == payload.size() && fin) accept_fin(t, now, a);
        drain_beyond_hole(t, now, a);
        if (n > 0) schedule_wake(t, a);
        if (hole || t.rcv_nxt - t.acked_to >= kAckEveryBytes)
            emit(t, a, tcp_flag::ack, t.snd_nxt);
        else
            schedule_ack(t, a);
        return;
    }
    // Ahead of what we have: keep what fits the window we announced in its place,
    // and say at once what we miss so the peer can retransmit without waiting for
    // its timer.
    ++a.counted.out_of_order_segments;
    const std::uint32_t ahead = seq - t.rcv_nxt;
    const std::size_t room = t.rcvbuf.free();
    const std::size_t fits = ahead < room ? std::min(payload.size(), room - ahead) : 0;
    Kept kept = Kept::nothing;
    if (payload.empty()) {
        if (ahead <= room) t.fin_beyond_hole = seq;  // a FIN alone, beyond a hole
    } else if (fits > 0 && (kept = hold_range(t, t.rcv_abs + ahead, fits)) != Kept::nothing) {
        t.rcvbuf.write_at(t.rcvbuf.size() + ahead, payload.first(fits));
        if (fin && fits == payload.size()) t.fin_beyond_hole = seq + static_cast<std::uint32_t>(fits);
        if (fits < payload.size()) ++a.counted.reassembly_drops;
    } else {
        ++a.counted.reassembly_drops;
    }
    // A peer without SACK counts duplicate ACKs, one per segment. One with SACK counts
    // the segments its blocks name: a segment that only extends the range the last
    // arrival opened changes nothing but that block's edge, which the batch's last
    // ACK carries. Every new range still gets an ACK of its own, so each block is
    // named at least once however many follow it in the batch. The first few of a
    // batch go at once all the same: an ACK can be lost too, and a sender in
    // recovery with a short flight has nothing but these to go by before its timer.
    if (t.sack_ok && kept == Kept::extended && t.batch_dup_acks >= kBatchDupAcksAtOnce) {
        schedule_ack(t, a);
        return;
    }
    ++t.batch_dup_acks;
    a.in_batch = true;  // the count starts again with the next batch
    ++a.counted.duplicate_acks_sent;
    emit(t, a, tcp_flag::ack, t.snd_nxt);
}

void on_syn_sent(Tcb& t, const TcpSegment& s, Clock::time_point now, Actions& a) {
    bool ack_ok = (s.flags & tcp_flag::ack) && s.ack == t.iss + 1;
    if ((s.flags & tcp_flag::ack) && !ack_ok) return reset_for(s, t.local, t.peer, a);
    if (s.flags & tcp_flag::rst) {
        if (ack_ok) fail(t, NetError::refused, a);
        return;
    }
    if (!(s.flags & tcp_flag::syn) || !ack_ok) return;
    t.rcv_nxt = s.seq + 1;
    t.sack_ok = s.sack_permitted;
    t.snd_una = s.ack;
    std::uint16_t peer_mss = s.mss.value_or(t.local.version == 4 ? 536 : 1220);
    t.mss = std::max<std::uint16_t>(1, std::min(t.opt.mss, peer_mss));
    if (s.wscale) {
        t.snd_shift = std::min<std::uint8_t>(*s.wscale, 14);
    } else {
        t.rcv_shift = 0;  // scaling is on only when both sides offered it
    }
    t.snd_wnd = s.window;  // never scaled in a SYN
    t.snd_wl1 = s.seq;
    t.snd_wl2 = s.ack;
    t.window.cwnd = initial_window(t.mss);
    t.state = TcpState::established;
    t.rto_at = {};
    t.retransmits = 0;
    emit(t, a, tcp_flag::ack, t.snd_nxt);
    a.wake_connected = true;
    output(t, now, a);
}

}  // namespace

std::uint8_t window_shift(std::size_t receive_buffer) {
    std::uint8_t s = 0;
    while (s < 14 && (receive_buffer >> s) > 0xFFFF) ++s;
    return s;
}

void open_connection(Tcb& t, std::uint16_t lport, std::uint16_t rport, std::uint32_t iss, Clock::time_point now,
                     Actions& a) {
    t.lport = lport;
    t.rport = rport;
    t.iss = iss;
    t.snd_una = iss;
    t.snd_nxt = iss + 1;
    t.snd_max = t.snd_nxt;
    t.rcv_shift = window_shift(t.opt.receive_buffer);
    t.rto = std::chrono::seconds(1);
    t.rto_at = now + t.rto;
    t.connect_deadline = now + t.opt.connect_timeout;
    emit(t, a, tcp_flag::syn, iss);
}

void reset_for(const TcpSegment& seg, const IpAddr& local, const IpAddr& peer, Actions& a) {
    if (seg.flags & tcp_flag::rst) return;
    TcpSegment r;
    r.src_port = seg.dst_port;
    r.dst_port = seg.src_port;
    if (seg.flags & tcp_flag::ack) {
        r.seq = seg.ack;
        r.flags = tcp_flag::rst;
    } else {
        std::uint32_t len = static_cast<std::uint32_t>(seg.payload.size()) + ((seg.flags & tcp_flag::syn) ? 1 : 0) +
                            ((seg.flags & tcp_flag::fin) ? 1 : 0);
        r.ack = seg.seq + len;
        r.flags = tcp_flag::rst | tcp_flag::ack;
    }
    build_tcp(a.packets, local, peer, r);
}

void on_segment(Tcb& t, const TcpSegment& s, Clock::time_point now, Actions& a) {
    if (t.state == TcpState::syn_sent) return on_syn_sent(t, s, now, a);
    if (t.state == TcpState::closed) return;
    std::size_t window = std::max<std::size_t>(free_window(t), 1);
    if (s.flags & tcp_flag::rst) {
        bool in_window = seq_ge(s.seq, t.rcv_nxt) && seq_lt(s.seq, t.rcv_nxt + static_cast<std::uint32_t>(window));
        if (in_window) {
            if (t.state == TcpState::time_wait) return drop(t, a);
            fail(t, NetError::reset, a);
        }
        return;
    }
    if (s.flags & tcp_flag::syn) {
        emit(t, a, tcp_flag::ack, t.snd_nxt);  // a challenge ACK; the SYN itself is ignored
        return;
    }
    if (!(s.flags & tcp_flag::ack)) return;

    // Acknowledgement. After a timeout we resend from the oldest byte, so an ACK may
    // cover more than snd_nxt: anything up to the highest byte ever sent is valid.
    if (seq_gt(s.ack, t.snd_max)) {
        emit(t, a, tcp_flag::ack, t.snd_nxt);
        return;
    }
    if (seq_gt(s.ack, t.snd_una)) {
        std::uint32_t acked = s.ack - t.snd_una;
        std::size_t data_acked = std::min<std::size_t>(acked, t.sndbuf.size());
        t.sndbuf.pop(data_acked);
        if (t.fin_seq && seq_gt(s.ack, *t.fin_seq)) {
            t.fin_acked = true;
            t.fin_sent = true;
        }
        t.snd_una = s.ack;
        if (seq_gt(s.ack, t.snd_nxt)) t.snd_nxt = s.ack;
        t.retransmits = 0;
        if (t.timing && seq_ge(s.ack, t.timed_seq)) {
            add_rtt_sample(t.rtt, std::chrono::duration<double>(now - t.timed_at).count());
            t.timing = false;
        }
        if (t.rtt.have) t.rto = retransmission_timeout(t.rtt, t.opt.min_rto, t.opt.max_rto);
        if (window_on_new_ack(t.window, s.ack, acked, t.mss))
            retransmit_head(t, a);  // a partial ACK: the next hole is at snd_una
        t.rto_at = t.snd_una == t.snd_nxt ? Clock::time_point{} : now + t.rto;
        a.wake_writer = true;
    } else if (s.ack == t.snd_una && s.payload.empty() && !(s.flags & tcp_flag::fin) && t.in_flight() > 0 &&
               (static_cast<std::uint32_t>(s.window) << t.snd_shift) == t.snd_wnd) {
        if (window_on_duplicate_ack(t.window, static_cast<std::uint32_t>(t.in_flight()), t.snd_max, t.mss)) {
            t.timing = false;
            ++a.counted.fast_retransmits;
            retransmit_head(t, a);
        }
    }
    if (seq_lt(t.snd_wl1, s.seq) || (t.snd_wl1 == s.seq && seq_le(t.snd_wl2, s.ack))) {
        t.snd_wnd = static_cast<std::uint32_t>(s.window) << t.snd_shift;
        t.snd_wl1 = s.seq;
        t.snd_wl2 = s.ack;
        if (t.snd_wnd > 0) t.persist_at = {};
    }
    if (t.fin_acked) {
        if (t.state == TcpState::fin_wait1) {
            t.state = TcpState::fin_wait2;
            t.time_wait_at = now + t.opt.max_rto;
        }
        if (t.state == TcpState::closing) enter_time_wait(t, now, a);
        if (t.state == TcpState::last_ack) return drop(t, a);
    }

    // Data and FIN.
    bool fin = s.flags & tcp_flag::fin;
    if (!s.payload.empty() || fin) {
        if (t.user_closed && !s.payload.empty()) {
            // Nobody will read this any more: tell the peer at once.
            emit(t, a, tcp_flag::rst | tcp_flag::ack, t.snd_nxt);
            return fail(t, NetError::closed, a);
        }
        receive(t, s.seq, s.payload, fin, now, a);
    }
    output(t, now, a);
}

void on_tick(Tcb& t, Clock::time_point now, Actions& a) {
    if (t.state == TcpState::closed) return;
    if (t.state == TcpState::time_wait) {
        if (now >= t.time_wait_at) drop(t, a);
        return;
    }
    if (t.state == TcpState::fin_wait2 && t.user_closed && now >= t.time_wait_at) {
        drop(t, a);  // the peer never closed its side of an abandoned connection
        return;
    }
    if (t.state == TcpState::syn_sent && now >= t.connect_deadline) {
        fail(t, NetError::timed_out, a);
        return;
    }
    if (t.rto_at != Clock::time_point{} && now >= t.rto_at) {
        ++a.counted.retransmission_timeouts;
        if (++t.retransmits > kMaxRetransmits) {
            fail(t, t.state == TcpState::syn_sent ? NetError::timed_out : NetError::reset, a);
            return;
        }
        t.rto = backed_off(t.rto, t.opt.max_rto);
        t.rto_at = now + t.rto;
        t.timing = false;
        if (t.state != TcpState::syn_sent) {
            // Go back to the oldest unacknowledged byte and restart slowly.
            window_on_timeout(t.window, static_cast<std::uint32_t>(t.in_flight()), t.mss);
            t.snd_nxt = t.snd_una;
            t.fin_sent = false;
            output(t, now, a);
        } else {
            retransmit_head(t, a);
        }
    }
    if (t.persist_at != Clock::time_point{} && now >= t.persist_at) {
        if (t.snd_wnd == 0 && t.sndbuf.size() > t.data_sent()) {
            // An old sequence number makes the peer answer with its current window.
            emit(t, a, tcp_flag::ack, t.snd_una - 1);
            t.persist_interval = backed_off(t.persist_interval, t.opt.max_rto);
            t.persist_at = now + t.persist_interval;
        } else {
            t.persist_at = {};
        }
    }
}

void end_batch(Tcb& t, Actions& a) {
    t.batch_dup_acks = 0;
    if (t.ack_pending && t.state != TcpState::closed) {
        if (!t.beyond_hole.empty()) ++a.counted.duplicate_acks_sent;  // it names a hole
        emit(t, a, tcp_flag::ack, t.snd_nxt);
    }
    if (std::exchange(t.data_arrived, false)) a.wake_reader = true;
}

void send_queued(Tcb& t, Clock::time_point now, Actions& a) { output(t, now, a); }

void shutdown_send(Tcb& t, Clock::time_point now, Actions& a) {
    if (t.fin_queued || t.state == TcpState::closed || t.state == TcpState::syn_sent) return;
    t.fin_queued = true;
    output(t, now, a);
}

void close_by_owner(Tcb& t, Clock::time_point now, Actions& a) {
    t.user_closed = true;
    if (t.state == TcpState::closed || t.state == TcpState::time_wait) return;
    if (t.state == TcpState::syn_sent) {
        drop(t, a);
    } else if (t.rcvbuf.size() > 0 || t.beyond_hole_bytes > 0) {
        // Unread data would be lost silently: a reset tells the peer.
        emit(t, a, tcp_flag::rst | tcp_flag::ack, t.snd_nxt);
        fail(t, NetError::closed, a);
    } else {
        t.fin_queued = true;
        output(t, now, a);
    }
}

void after_read(Tcb& t, std::size_t n, Actions& a) {
    t.rcvbuf.pop(n);
    // Open the window again once enough room has come free for it to matter.
    if (t.state != TcpState::closed && t.last_adv < t.rcvbuf.capacity() / 2 &&
        free_window(t) >= t.last_adv + 2u * t.mss)
        emit(t, a, tcp_flag::ack, t.snd_nxt);
}

// The peer learns that a connection is gone only from us: a device whose tunnel
// went quiet keeps its side (and the service behind it) open until its own
// timers give up, which a phone's services may never do. So every connection
// still open when the owner stops the stack is reset. That includes a stream
// dropped just before: its close waits for tasks that let go of it only after the
// stack is gone, and a FIN queued a moment earlier is answered by nobody. The
// reset goes at the highest sequence sent (what the peer expects once all has
// arrived) and, when data is still unacknowledged, at the oldest unacknowledged
// one too: a reset the peer does not expect exactly only draws a challenge.
void reset_for_stop(Tcb& t, Actions& a) {
    if (t.state == TcpState::closed || t.state == TcpState::time_wait) return;
    const std::uint8_t flags = t.state == TcpState::syn_sent ? tcp_flag::rst : (tcp_flag::rst | tcp_flag::ack);
    emit(t, a, flags, t.snd_max);
    if (t.state != TcpState::syn_sent && t.snd_una != t.snd_max) emit(t, a, flags, t.snd_una);
}

}  // namespace pellix::netstack
