#include "pellix/netstack.hpp"

#include "netstack/byte_ring.hpp"
#include "netstack/packet.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace pellix::netstack {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using velmora_base::Notify;

std::string to_string(NetError e) {
    switch (e) {
        case NetError::refused: return "connection refused";
        case NetError::timed_out: return "connection timed out";
        case NetError::reset: return "connection reset by peer";
        case NetError::tunnel_closed: return "tunnel closed";
        case NetError::closed: return "connection closed";
        case NetError::address_in_use: return "address in use";
        case NetError::message_too_large: return "message too large";
        case NetError::bad_address: return "bad tunnel address";
        case NetError::bad_mss: return "maximum segment size of 0";
    }
    return "network error";
}

namespace {

bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }

enum class St { syn_sent, established, fin_wait1, fin_wait2, closing, time_wait, close_wait, last_ack, closed };

constexpr int kMaxRetransmits = 12;
// Duplicate ACKs of one batch sent at once to a SACK peer before later ones are
// folded into the batch's last ACK.
constexpr int kBatchDupAcksAtOnce = 3;

}  // namespace

struct Tcb : std::enable_shared_from_this<Tcb> {
    Tcb(asio::any_io_executor ex, const StackOptions& o)
        : sndbuf(o.send_buffer), rcvbuf(o.receive_buffer), readable(ex), writable(ex), connected(ex) {}

    std::uint16_t lport = 0, rport = 0;
    St st = St::syn_sent;

    std::uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0, snd_wnd = 0, snd_wl1 = 0, snd_wl2 = 0;
    std::uint8_t snd_shift = 0;
    std::uint32_t rcv_nxt = 0;
    std::uint64_t rcv_abs = 0;  // rcv_nxt as a count of stream bytes, which never wraps
    std::uint8_t rcv_shift = 0;
    bool sack_ok = false;       // the peer offered SACK on its SYN
    std::size_t last_adv = 0;  // receive window last announced, in bytes
    std::uint16_t mss = 536;

    ByteRing sndbuf;  // data from snd_una on
    ByteRing rcvbuf;  // in-order data not yet read
    // Ranges received beyond a hole, by stream offset (start -> end): their bytes
    // already sit in rcvbuf's free space at their final place.
    std::map<std::uint64_t, std::uint64_t> ooo;
    std::size_t ooo_bytes = 0;
    std::optional<std::uint32_t> ooo_fin;
    // Stream offsets of the latest segments kept out of order, newest first: the SACK
    // blocks name the ranges holding them.
    std::array<std::uint64_t, kMaxSackBlocks> sack_recent{};
    std::size_t sack_recent_n = 0;

    bool fin_queued = false, fin_sent = false, fin_acked = false, fin_received = false;
    std::optional<std::uint32_t> fin_seq;  // where our FIN sits once it was first sent
    bool user_closed = false;
    bool ack_pending = false;
    int batch_dup_acks = 0;        // duplicate ACKs sent at once in the current batch
    bool wake_reader = false;  // data arrived in the current batch
    bool in_batch = false;     // listed among the batch's touched connections
    std::optional<NetError> error;

    Clock::time_point rto_at{}, persist_at{}, connect_deadline{}, time_wait_at{};
    Clock::duration rto{std::chrono::seconds(1)};
    Clock::duration persist_interval{};
    int retransmits = 0;

    bool timing = false;
    std::uint32_t timed_seq = 0;
    Clock::time_point timed_at{};
    bool have_rtt = false;
    double srtt = 0, rttvar = 0;  // seconds

    std::uint32_t cwnd = 0, ssthresh = 0xFFFFFFFF;
    int dupacks = 0;
    bool recovering = false;
    std::uint32_t recover = 0;

    Notify readable, writable, connected;

    std::size_t data_sent() const {
        std::size_t n = snd_nxt - snd_una;
        return std::min(n, sndbuf.size());
    }
    std::size_t in_flight() const { return snd_nxt - snd_una; }
};

struct UdpBinding {
    explicit UdpBinding(asio::any_io_executor ex) : ready(ex) {}
    std::uint16_t port = 0;
    std::deque<Datagram> queue;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    bool closed = false;
    Notify ready;
};

struct Engine : std::enable_shared_from_this<Engine> {
    Engine(asio::any_io_executor executor, std::unique_ptr<Carrier> c, IpAddr l, IpAddr p, StackOptions o)
        : ex(asio::make_strand(executor)),
          carrier(std::move(c)),
          local(l),
          peer(p),
          opt(o),
          rng(std::random_device{}()) {}

    asio::strand<asio::any_io_executor> ex;
    std::unique_ptr<Carrier> carrier;
    IpAddr local, peer;
    StackOptions opt;

    std::mutex m;
    bool dead = false;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::shared_ptr<Tcb>> tcbs;  // (local, remote port)
    std::map<std::uint16_t, std::shared_ptr<UdpBinding>> udp;
    std::vector<std::uint8_t> outq;  // whole packets back to back, waiting to be written
    bool writing = false;            // a flush task is writing `outq` to the carrier
    std::vector<std::uint8_t> sending;  // the flush task's buffer, swapped with `outq`
    bool stopping = false;        // stopped by its owner: the carrier closes once `outq` is out
    bool carrier_closed = false;  // on the strand only
    std::optional<asio::steady_timer> linger;  // bounds the last write of a stop; on the strand only
    std::mt19937 rng;
    std::vector<std::shared_ptr<Tcb>> touched;  // connections owing an ACK or a wake-up after the current batch
    StackCounters counters;

    // ---- everything below runs with `m` held ----

    std::uint8_t wanted_shift() const {
        std::uint8_t s = 0;
        while (s < 14 && (opt.receive_buffer >> s) > 0xFFFF) ++s;
        return s;
    }

    // Data held out of order already lies inside this space, so the right edge of the
    // window stays where it was while holes are filled: the duplicate ACKs that report
    // a hole then carry the same window, which is what makes the sender count them.
    std::size_t free_window(const Tcb& t) const { return t.rcvbuf.free(); }

    // The SACK blocks of an ACK: the ranges that hold the latest out-of-order arrivals.
    std::size_t sack_blocks(const Tcb& t, std::array<SackBlock, kMaxSackBlocks>& out) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < t.sack_recent_n; ++i) {
            auto it = t.ooo.upper_bound(t.sack_recent[i]);
            if (it == t.ooo.begin()) continue;
            --it;
            if (it->second <= t.sack_recent[i]) continue;
            SackBlock b{t.rcv_nxt + static_cast<std::uint32_t>(it->first - t.rcv_abs),
                        t.rcv_nxt + static_cast<std::uint32_t>(it->second - t.rcv_abs)};
            if (std::find(out.begin(), out.begin() + n, b) == out.begin() + n) out[n++] = b;
        }
        return n;
    }

    void emit(Tcb& t, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> payload = {}) {
        TcpSegment s;
        s.src_port = t.lport;
        s.dst_port = t.rport;
        s.seq = seq;
        s.flags = flags;
        std::size_t window = free_window(t);
        std::array<SackBlock, kMaxSackBlocks> blocks;
        if (flags & tcp_flag::syn) {
            s.mss = opt.mss;
            s.wscale = t.rcv_shift;
            s.sack_permitted = true;
            s.window = static_cast<std::uint16_t>(std::min<std::size_t>(window, 0xFFFF));
        } else {
            if (t.sack_ok && !t.ooo.empty() && (flags & tcp_flag::ack) && !(flags & tcp_flag::rst))
                s.sack = std::span(blocks).first(sack_blocks(t, blocks));
            std::size_t scaled = std::min<std::size_t>(window >> t.rcv_shift, 0xFFFF);
            s.window = static_cast<std::uint16_t>(scaled);
            window = scaled << t.rcv_shift;
        }
        if (flags & tcp_flag::ack) {
            s.ack = t.rcv_nxt;
            t.last_adv = window;
            t.ack_pending = false;
            if (window == 0 && !(flags & tcp_flag::rst)) ++counters.zero_window_announcements;
        }
        s.payload = payload;
        build_tcp(outq, local, peer, s);
    }

    void send_reset_for(const TcpSegment& seg) {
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
        build_tcp(outq, local, peer, r);
    }

    void arm_rto(Tcb& t, Clock::time_point now) {
        if (t.rto_at == Clock::time_point{}) t.rto_at = now + t.rto;
    }

    // Sends what the windows allow: new data, then our FIN once the data is out.
    void output(Tcb& t) {
        if (t.st == St::syn_sent || t.st == St::closed || t.st == St::time_wait) return;
        auto now = Clock::now();
        std::uint32_t window = std::min(t.snd_wnd, t.cwnd);
        for (;;) {
            std::size_t sent = t.data_sent();
            std::size_t unsent = t.sndbuf.size() - sent;
            std::size_t flight = t.in_flight();
            std::size_t usable = window > flight ? window - flight : 0;
            if (unsent > 0 && usable > 0 && !t.fin_sent) {
                std::size_t n = std::min({static_cast<std::size_t>(t.mss), unsent, usable});
                segment_buf.resize(n);
                t.sndbuf.copy_out(sent, segment_buf);
                std::uint8_t flags = tcp_flag::ack | (n == unsent ? tcp_flag::psh : 0);
                std::uint32_t seq = t.snd_nxt;
                emit(t, flags, seq, segment_buf);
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
                emit(t, tcp_flag::fin | tcp_flag::ack, t.snd_nxt);
                t.fin_seq = t.snd_nxt;
                t.snd_nxt += 1;
                if (seq_gt(t.snd_nxt, t.snd_max)) t.snd_max = t.snd_nxt;
                t.fin_sent = true;
                if (t.st == St::established) t.st = St::fin_wait1;
                if (t.st == St::close_wait) t.st = St::last_ack;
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

    void retransmit_head(Tcb& t) {
        if (t.st == St::syn_sent) {
            emit(t, tcp_flag::syn, t.iss);
            return;
        }
        std::size_t n = std::min<std::size_t>(t.mss, t.sndbuf.size());
        if (n > 0) {
            segment_buf.resize(n);
            t.sndbuf.copy_out(0, segment_buf);
            emit(t, tcp_flag::ack | tcp_flag::psh, t.snd_una, segment_buf);
        } else if (t.fin_sent) {
            emit(t, tcp_flag::fin | tcp_flag::ack, t.snd_una);
        }
    }

    void notify_all(Tcb& t) {
        t.readable.notify_one();
        t.writable.notify_one();
        t.connected.notify_one();
    }

    void drop(Tcb& t) {
        t.st = St::closed;
        notify_all(t);
        tcbs.erase({t.lport, t.rport});  // may destroy `t` when no stream holds it
    }

    void fail(Tcb& t, NetError e) {
        if (!t.error) t.error = e;
        drop(t);
    }

    void on_timer(Clock::time_point now) {
        std::vector<std::shared_ptr<Tcb>> all;
        all.reserve(tcbs.size());
        for (auto& [k, t] : tcbs) all.push_back(t);
        for (auto& sp : all) {
            Tcb& t = *sp;
            if (t.st == St::closed) continue;
            if (t.st == St::time_wait) {
                if (now >= t.time_wait_at) drop(t);
                continue;
            }
            if (t.st == St::fin_wait2 && t.user_closed && now >= t.time_wait_at) {
                drop(t);  // the peer never closed its side of an abandoned connection
                continue;
            }
            if (t.st == St::syn_sent && now >= t.connect_deadline) {
                fail(t, NetError::timed_out);
                continue;
            }
            if (t.rto_at != Clock::time_point{} && now >= t.rto_at) {
                ++counters.retransmission_timeouts;
                if (++t.retransmits > kMaxRetransmits) {
                    fail(t, t.st == St::syn_sent ? NetError::timed_out : NetError::reset);
                    continue;
                }
                t.rto = std::min<Clock::duration>(t.rto * 2, opt.max_rto);
                t.rto_at = now + t.rto;
                t.timing = false;
                if (t.st != St::syn_sent) {
                    // Go back to the oldest unacknowledged byte and restart slowly.
                    std::uint32_t flight = static_cast<std::uint32_t>(t.in_flight());
                    t.ssthresh = std::max<std::uint32_t>(flight / 2, 2u * t.mss);
                    t.cwnd = t.mss;
                    t.recovering = false;
                    t.dupacks = 0;
                    t.snd_nxt = t.snd_una;
                    t.fin_sent = false;
                    output(t);
                } else {
                    retransmit_head(t);
                }
            }
            if (t.persist_at != Clock::time_point{} && now >= t.persist_at) {
                if (t.snd_wnd == 0 && t.sndbuf.size() > t.data_sent()) {
                    // An old sequence number makes the peer answer with its current window.
                    emit(t, tcp_flag::ack, t.snd_una - 1);
                    t.persist_interval = std::min<Clock::duration>(t.persist_interval * 2, opt.max_rto);
                    t.persist_at = now + t.persist_interval;
                } else {
                    t.persist_at = {};
                }
            }
        }
    }

    void on_udp(const IpPacket& ip) {
        auto d = parse_udp(ip);
        if (!d) return;
        auto it = udp.find(d->dst_port);
        if (it == udp.end()) return;  // nothing is emitted unasked: no port-unreachable
        UdpBinding& b = *it->second;
        if (b.bytes + d->payload.size() > opt.udp_queue_bytes) {
            ++b.dropped;
            return;
        }
        b.bytes += d->payload.size();
        b.queue.push_back(Datagram{{d->payload.begin(), d->payload.end()}, d->src_port});
        b.ready.notify_one();
    }

    void on_packet(std::span<const std::uint8_t> packet) {
        auto ip = parse_ip_packet(packet);
        if (!ip || ip->src != peer || ip->dst != local) return;
        if (ip->protocol == kProtoUdp) return on_udp(*ip);
        if (ip->protocol != kProtoTcp) return;
        auto seg = parse_tcp(*ip);
        if (!seg) return;
        auto it = tcbs.find({seg->dst_port, seg->src_port});
        if (it == tcbs.end()) return send_reset_for(*seg);
        std::shared_ptr<Tcb> keep = it->second;
        on_segment(*keep, *seg);
    }

    void on_syn_sent(Tcb& t, const TcpSegment& s) {
        bool ack_ok = (s.flags & tcp_flag::ack) && s.ack == t.iss + 1;
        if ((s.flags & tcp_flag::ack) && !ack_ok) return send_reset_for(s);
        if (s.flags & tcp_flag::rst) {
            if (ack_ok) fail(t, NetError::refused);
            return;
        }
        if (!(s.flags & tcp_flag::syn) || !ack_ok) return;
        t.rcv_nxt = s.seq + 1;
        t.sack_ok = s.sack_permitted;
        t.snd_una = s.ack;
        std::uint16_t peer_mss = s.mss.value_or(local.version == 4 ? 536 : 1220);
        t.mss = std::max<std::uint16_t>(1, std::min(opt.mss, peer_mss));
        if (s.wscale) {
            t.snd_shift = std::min<std::uint8_t>(*s.wscale, 14);
        } else {
            t.rcv_shift = 0;  // scaling is on only when both sides offered it
        }
        t.snd_wnd = s.window;  // never scaled in a SYN
        t.snd_wl1 = s.seq;
        t.snd_wl2 = s.ack;
        t.cwnd = 10u * t.mss;
        t.st = St::established;
        t.rto_at = {};
        t.retransmits = 0;
        emit(t, tcp_flag::ack, t.snd_nxt);
        t.connected.notify_one();
        output(t);
    }

    void on_segment(Tcb& t, const TcpSegment& s) {
        if (t.st == St::syn_sent) return on_syn_sent(t, s);
        if (t.st == St::closed) return;
        auto now = Clock::now();
        std::size_t window = std::max<std::size_t>(free_window(t), 1);
        if (s.flags & tcp_flag::rst) {
            bool in_window = seq_ge(s.seq, t.rcv_nxt) && seq_lt(s.seq, t.rcv_nxt + static_cast<std::uint32_t>(window));
            if (in_window) {
                if (t.st == St::time_wait) return drop(t);
                fail(t, NetError::reset);
            }
            return;
        }
        if (s.flags & tcp_flag::syn) {
            emit(t, tcp_flag::ack, t.snd_nxt);  // a challenge ACK; the SYN itself is ignored
            return;
        }
        if (!(s.flags & tcp_flag::ack)) return;

        // Acknowledgement. After a timeout we resend from the oldest byte, so an ACK may
        // cover more than snd_nxt: anything up to the highest byte ever sent is valid.
        if (seq_gt(s.ack, t.snd_max)) {
            emit(t, tcp_flag::ack, t.snd_nxt);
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
                double sample = std::chrono::duration<double>(now - t.timed_at).count();
                if (!t.have_rtt) {
                    t.srtt = sample;
                    t.rttvar = sample / 2;
                    t.have_rtt = true;
                } else {
                    t.rttvar = 0.75 * t.rttvar + 0.25 * std::abs(t.srtt - sample);
                    t.srtt = 0.875 * t.srtt + 0.125 * sample;
                }
                t.timing = false;
            }
            if (t.have_rtt) {
                auto computed = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(t.srtt + 4 * t.rttvar));
                t.rto = std::clamp<Clock::duration>(computed, opt.min_rto, opt.max_rto);
            }
            if (t.recovering) {
                if (seq_ge(s.ack, t.recover)) {
                    t.recovering = false;
                    t.cwnd = t.ssthresh;
                } else {
                    retransmit_head(t);  // a partial ACK: the next hole is at snd_una
                }
            } else if (t.cwnd < t.ssthresh) {
                t.cwnd += acked;
            } else {
                t.cwnd += std::max<std::uint32_t>(1, t.mss * t.mss / std::max<std::uint32_t>(t.cwnd, 1));
            }
            t.dupacks = 0;
            t.rto_at = t.snd_una == t.snd_nxt ? Clock::time_point{} : now + t.rto;
            t.writable.notify_one();
        } else if (s.ack == t.snd_una && s.payload.empty() && !(s.flags & tcp_flag::fin) && t.in_flight() > 0 &&
                   (static_cast<std::uint32_t>(s.window) << t.snd_shift) == t.snd_wnd) {
            if (++t.dupacks == 3 && !t.recovering) {
                t.ssthresh = std::max<std::uint32_t>(static_cast<std::uint32_t>(t.in_flight()) / 2, 2u * t.mss);
                t.cwnd = t.ssthresh;
                t.recovering = true;
                t.recover = t.snd_max;
                t.timing = false;
                ++counters.fast_retransmits;
                retransmit_head(t);
            }
        }
        if (seq_lt(t.snd_wl1, s.seq) || (t.snd_wl1 == s.seq && seq_le(t.snd_wl2, s.ack))) {
            t.snd_wnd = static_cast<std::uint32_t>(s.window) << t.snd_shift;
            t.snd_wl1 = s.seq;
            t.snd_wl2 = s.ack;
            if (t.snd_wnd > 0) t.persist_at = {};
        }
        if (t.fin_acked) {
            if (t.st == St::fin_wait1) {
                t.st = St::fin_wait2;
                t.time_wait_at = now + opt.max_rto;
            }
            if (t.st == St::closing) enter_time_wait(t, now);
            if (t.st == St::last_ack) return drop(t);
        }

        // Data and FIN.
        bool fin = s.flags & tcp_flag::fin;
        if (!s.payload.empty() || fin) {
            if (t.user_closed && !s.payload.empty()) {
                // Nobody will read this any more: tell the peer at once.
                emit(t, tcp_flag::rst | tcp_flag::ack, t.snd_nxt);
                return fail(t, NetError::closed);
            }
            receive(t, s.seq, s.payload, fin);
        }
        output(t);
    }

    void enter_time_wait(Tcb& t, Clock::time_point now) {
        t.st = St::time_wait;
        t.time_wait_at = now + opt.time_wait;
        t.rto_at = {};
        t.persist_at = {};
        notify_all(t);
    }

    void receive(Tcb& t, std::uint32_t seq, std::span<const std::uint8_t> payload, bool fin) {
        if (t.fin_received) {
            t.ack_pending = true;  // a retransmitted FIN: repeat our ACK
            schedule_ack(t);
            return;
        }
        if (seq_lt(seq, t.rcv_nxt)) {
            std::uint32_t skip = t.rcv_nxt - seq;
            if (skip > payload.size() || (skip == payload.size() && !fin)) {
                emit(t, tcp_flag::ack, t.snd_nxt);  // all old: the peer missed our ACK
                return;
            }
            payload = payload.subspan(skip);
            seq = t.rcv_nxt;
        }
        if (seq == t.rcv_nxt) {
            // A segment that fills all or part of a hole is acknowledged at once, so the
            // sender learns of the repair (and of the next hole) without waiting.
            const bool hole = !t.ooo.empty();
            std::size_t n = t.rcvbuf.push(payload);
            advance_rcv(t, n);
            if (n == payload.size() && fin) accept_fin(t);
            drain_out_of_order(t);
            if (n > 0) schedule_wake(t);
            if (hole)
                emit(t, tcp_flag::ack, t.snd_nxt);
            else
                schedule_ack(t);
            return;
        }
        // Ahead of what we have: keep what fits the window we announced in its place,
        // and say at once what we miss so the peer can retransmit without waiting for
        // its timer.
        ++counters.out_of_order_segments;
        const std::uint32_t ahead = seq - t.rcv_nxt;
        const std::size_t room = t.rcvbuf.free();
        const std::size_t fits = ahead < room ? std::min(payload.size(), room - ahead) : 0;
        Kept kept = Kept::nothing;
        if (payload.empty()) {
            if (ahead <= room) t.ooo_fin = seq;  // a FIN alone, beyond a hole
        } else if (fits > 0 && (kept = add_range(t, t.rcv_abs + ahead, fits)) != Kept::nothing) {
            t.rcvbuf.write_at(t.rcvbuf.size() + ahead, payload.first(fits));
            if (fin && fits == payload.size()) t.ooo_fin = seq + static_cast<std::uint32_t>(fits);
            if (fits < payload.size()) ++counters.reassembly_drops;
        } else {
            ++counters.reassembly_drops;
        }
        // A peer without SACK counts duplicate ACKs, one per segment. One with SACK counts
        // the segments its blocks name: a segment that only extends the range the last
        // arrival opened changes nothing but that block's edge, which the batch's last
        // ACK carries. Every new range still gets an ACK of its own, so each block is
        // named at least once however many follow it in the batch. The first few of a
        // batch go at once all the same: an ACK can be lost too, and a sender in
        // recovery with a short flight has nothing but these to go by before its timer.
        if (t.sack_ok && kept == Kept::extended && t.batch_dup_acks >= kBatchDupAcksAtOnce) {
            schedule_ack(t);
            return;
        }
        ++t.batch_dup_acks;
        touch(t);  // the count starts again with the next batch
        ++counters.duplicate_acks_sent;
        emit(t, tcp_flag::ack, t.snd_nxt);
    }

    void advance_rcv(Tcb& t, std::size_t n) {
        t.rcv_nxt += static_cast<std::uint32_t>(n);
        t.rcv_abs += n;
    }

    // What `add_range` did with an arrival.
    enum class Kept {
        nothing,   // a new range would pass the limit on ranges
        opened,    // a range of its own, or joined to an older one
        extended,  // grew the range that holds the newest arrival before it
    };

    // Records `n` bytes at stream offset `start` as held out of order, merged with the
    // ranges they touch. Nothing is kept when a new range would pass the limit on
    // ranges, which only a peer sending scattered slivers reaches.
    Kept add_range(Tcb& t, std::uint64_t start, std::size_t n) {
        const std::uint64_t arrived = start;
        std::uint64_t end = start + n;
        auto it = t.ooo.upper_bound(start);
        if (it != t.ooo.begin() && std::prev(it)->second >= start) --it;
        const bool merges = it != t.ooo.end() && it->first <= end;
        const std::size_t limit = std::max<std::size_t>(64, opt.receive_buffer / std::max<std::size_t>(t.mss, 1));
        if (!merges && t.ooo.size() >= limit) return Kept::nothing;
        const std::size_t ranges_before = t.ooo.size();
        while (it != t.ooo.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            t.ooo_bytes -= it->second - it->first;
            it = t.ooo.erase(it);
        }
        t.ooo.emplace_hint(it, start, end);
        t.ooo_bytes += end - start;
        // As many ranges as before: the arrival joined exactly one.
        const bool extended = t.ooo.size() == ranges_before && t.sack_recent_n > 0 &&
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

    void drain_out_of_order(Tcb& t) {
        while (!t.ooo.empty()) {
            auto it = t.ooo.begin();
            if (it->first > t.rcv_abs) break;
            if (it->second > t.rcv_abs) {
                // The bytes are in place already: they only join the queue.
                const std::size_t n = static_cast<std::size_t>(it->second - t.rcv_abs);
                t.rcvbuf.commit(n);
                advance_rcv(t, n);
            }
            t.ooo_bytes -= static_cast<std::size_t>(it->second - it->first);
            t.ooo.erase(it);
        }
        if (t.ooo.empty()) t.sack_recent_n = 0;
        if (t.ooo_fin && *t.ooo_fin == t.rcv_nxt && !t.fin_received) accept_fin(t);
    }

    void accept_fin(Tcb& t) {
        t.rcv_nxt += 1;  // the FIN takes a sequence number, not a stream byte
        t.fin_received = true;
        t.ooo_fin.reset();
        if (t.st == St::established) t.st = St::close_wait;
        else if (t.st == St::fin_wait1) t.fin_acked ? enter_time_wait(t, Clock::now()) : void(t.st = St::closing);
        else if (t.st == St::fin_wait2) enter_time_wait(t, Clock::now());
        t.readable.notify_one();
    }

    void touch(Tcb& t) {
        if (!t.in_batch) {
            t.in_batch = true;
            touched.push_back(t.shared_from_this());
        }
    }
    void schedule_ack(Tcb& t) {
        t.ack_pending = true;
        touch(t);
    }
    void schedule_wake(Tcb& t) {
        t.wake_reader = true;
        touch(t);
    }

    // ACKs for in-order data go out once per batch read from the carrier, and a reader
    // is woken once per batch, not once per segment: waking a thread costs about as
    // much as copying a large segment.
    void flush_acks() {
        for (auto& t : touched) {
            t->in_batch = false;
            t->batch_dup_acks = 0;
            if (t->ack_pending && t->st != St::closed) {
                if (!t->ooo.empty()) ++counters.duplicate_acks_sent;  // it names a hole
                emit(*t, tcp_flag::ack, t->snd_nxt);
            }
            if (std::exchange(t->wake_reader, false)) t->readable.notify_one();
        }
        touched.clear();
    }

    void shutdown_locked(NetError reason) {
        if (dead) return;
        dead = true;
        for (auto& [k, t] : tcbs) {
            if (!t->error) t->error = reason;
            t->st = St::closed;
            notify_all(*t);
        }
        tcbs.clear();
        for (auto& [p, b] : udp) {
            b->closed = true;
            b->ready.notify_one();
        }
        udp.clear();
    }

    // The carrier ended or failed: nothing more can be said to the peer.
    void shutdown(NetError reason) {
        {
            std::lock_guard lock(m);
            shutdown_locked(reason);
        }
        asio::dispatch(ex, [self = shared_from_this()] { self->close_carrier(); });
    }

    // On the strand. Once closed, a stop's linger has nothing left to bound.
    void close_carrier() {
        if (carrier_closed) return;
        carrier_closed = true;
        carrier->close();
        if (linger) linger->cancel();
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
    void reset_for_stop(Tcb& t) {
        if (t.st == St::closed || t.st == St::time_wait) return;
        const std::uint8_t flags = t.st == St::syn_sent ? tcp_flag::rst : (tcp_flag::rst | tcp_flag::ack);
        emit(t, flags, t.snd_max);
        if (t.st != St::syn_sent && t.snd_una != t.snd_max) emit(t, flags, t.snd_una);
    }

    // The owner's stop: unlike a failed carrier, this one can still carry the resets,
    // so the carrier closes once they are written, or after `stop_linger` when the
    // carrier does not take them.
    void stop() {
        bool start_writer = false;
        bool idle = false;
        {
            std::lock_guard lock(m);
            if (dead) return;
            for (auto& [k, t] : tcbs) reset_for_stop(*t);
            shutdown_locked(NetError::tunnel_closed);
            stopping = true;
            idle = !writing && outq.empty();
            if (!idle && !writing) start_writer = writing = true;
        }
        auto self = shared_from_this();
        if (start_writer) velmora_base::spawn_detached(ex, flush_task(self), "tunnel");
        asio::dispatch(ex, [self, idle] {
            if (idle) return self->close_carrier();
            if (self->carrier_closed) return;
            self->linger.emplace(self->ex, self->opt.stop_linger);
            self->linger->async_wait([self](const boost::system::error_code& ec) {
                if (!ec) self->close_carrier();
            });
        });
    }

    std::vector<std::uint8_t> segment_buf;

    // ---- tasks ----

    Task<void> reader() {
        auto self = shared_from_this();
        // Left uninitialised: only what the carrier delivers is ever read, and zeroing
        // a quarter megabyte per stack is most of the cost of a short-lived one.
        constexpr std::size_t kReadRoom = 256 * 1024;
        const auto room = std::make_unique_for_overwrite<std::uint8_t[]>(kReadRoom);
        const std::span<std::uint8_t> in(room.get(), kReadRoom);
        std::size_t have = 0;
        bool broken = false;
        while (!broken) {
            boost::system::error_code ec;
            std::size_t n = co_await carrier->read_some(in.subspan(have), ec);
            if (ec || n == 0) break;
            have += n;
            std::size_t off = 0;
            {
                std::lock_guard lock(m);
                if (dead) break;
                for (;;) {
                    std::size_t len = 0;
                    auto status = packet_length(in.subspan(off, have - off), len);
                    if (status == FrameStatus::need_more) break;
                    if (status == FrameStatus::unparsable) {
                        broken = true;  // no way to find the next packet boundary
                        break;
                    }
                    if (off + len > have) break;
                    on_packet(in.subspan(off, len));
                    off += len;
                }
                flush_acks();
            }
            std::memmove(in.data(), in.data() + off, have - off);
            have -= off;
            // Started from here, the flush writes this batch's ACKs before the next
            // read: the sender waits on them.
            flush();
        }
        bool stopped = false;
        {
            std::lock_guard lock(m);
            stopped = stopping;
        }
        // After a stop the carrier closes once the resets are out: ending here (on the
        // stop's dead state, or on the carrier's close) must not cut that write short.
        if (!stopped) shutdown(NetError::tunnel_closed);
    }

    // Writes what `outq` holds unless a flush is already under way. Called without `m`
    // held: on the stack's own strand the flush starts writing before this returns, so
    // nothing waits for a task to wake up.
    void flush() {
        {
            std::lock_guard lock(m);
            if (writing || outq.empty()) return;
            writing = true;
        }
        // The task's frame owns the engine from the start: a task that only begins later
        // on the strand may outlive every other holder.
        velmora_base::spawn_detached(ex, flush_task(shared_from_this()), "tunnel");
    }

    Task<void> flush_task([[maybe_unused]] std::shared_ptr<Engine> keep_alive) {
        for (;;) {
            {
                std::lock_guard lock(m);
                sending.clear();
                if (outq.empty()) {
                    writing = false;
                    if (stopping) asio::dispatch(ex, [self = shared_from_this()] { self->close_carrier(); });
                    co_return;
                }
                std::swap(outq, sending);
            }
            boost::system::error_code ec;
            co_await carrier->write_all(sending, ec);
            if (ec) {
                {
                    std::lock_guard lock(m);
                    writing = false;
                    outq.clear();
                }
                shutdown(NetError::tunnel_closed);
                co_return;
            }
        }
    }

    Task<void> timer() {
        auto self = shared_from_this();
        for (;;) {
            co_await velmora_base::sleep_for(opt.tick);
            {
                std::lock_guard lock(m);
                if (dead) break;
                on_timer(Clock::now());
            }
            flush();
        }
    }
};

// ---------------------------------------------------------------- TcpStream

TcpStream::TcpStream(std::shared_ptr<Engine> e, std::shared_ptr<Tcb> t) : engine_(std::move(e)), tcb_(std::move(t)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        close();
        engine_ = std::move(o.engine_);
        tcb_ = std::move(o.tcb_);
    }
    return *this;
}
TcpStream::~TcpStream() { close(); }

std::uint16_t TcpStream::local_port() const { return tcb_ ? tcb_->lport : 0; }
std::uint16_t TcpStream::remote_port() const { return tcb_ ? tcb_->rport : 0; }

Task<std::expected<std::size_t, NetError>> TcpStream::read_some(std::span<std::uint8_t> buf) {
    if (!tcb_) co_return std::unexpected(NetError::closed);
    Engine& e = *engine_;
    Tcb& t = *tcb_;
    for (;;) {
        std::size_t n = 0;
        {
            std::lock_guard lock(e.m);
            if (t.rcvbuf.size() > 0) {
                n = std::min(buf.size(), t.rcvbuf.size());
            } else {
                if (t.fin_received) co_return 0;
                if (t.error) co_return std::unexpected(*t.error);
                if (t.st == St::closed) co_return std::unexpected(NetError::closed);
            }
        }
        if (n == 0) {
            co_await t.readable.notified();
            continue;
        }
        // The copy runs without the lock, so the stack goes on taking packets meanwhile:
        // it only ever writes the ring's free space, and only this reader (one at a
        // time) moves its head, which happens below, after the copy.
        t.rcvbuf.copy_out(0, buf.first(n));
        bool update = false;
        {
            std::lock_guard lock(e.m);
            t.rcvbuf.pop(n);
            // Open the window again once enough room has come free for it to matter.
            std::size_t now_free = e.free_window(t);
            if (t.st != St::closed && !e.dead && t.last_adv < t.rcvbuf.capacity() / 2 &&
                now_free >= t.last_adv + 2u * t.mss) {
                e.emit(t, tcp_flag::ack, t.snd_nxt);
                update = true;
            }
        }
        if (update) e.flush();
        co_return n;
    }
}

Task<std::expected<void, NetError>> TcpStream::write_all(std::span<const std::uint8_t> data) {
    if (!tcb_) co_return std::unexpected(NetError::closed);
    Engine& e = *engine_;
    Tcb& t = *tcb_;
    std::size_t off = 0;
    for (;;) {
        std::size_t n = 0;
        {
            std::lock_guard lock(e.m);
            if (t.error) co_return std::unexpected(*t.error);
            if (t.fin_queued || t.st == St::closed) co_return std::unexpected(NetError::closed);
            n = t.sndbuf.push(data.subspan(off));
            off += n;
            if (n > 0) e.output(t);
        }
        if (n > 0) e.flush();
        if (off == data.size()) co_return std::expected<void, NetError>{};
        co_await t.writable.notified();
    }
}

void TcpStream::shutdown_send() {
    if (!tcb_) return;
    {
        std::lock_guard lock(engine_->m);
        if (tcb_->fin_queued || tcb_->st == St::closed || tcb_->st == St::syn_sent) return;
        tcb_->fin_queued = true;
        engine_->output(*tcb_);
    }
    engine_->flush();
}

void TcpStream::close() {
    if (!tcb_) return;
    auto engine = std::move(engine_);
    auto tcb = std::move(tcb_);
    {
        std::lock_guard lock(engine->m);
        Tcb& t = *tcb;
        t.user_closed = true;
        if (t.st == St::closed || t.st == St::time_wait) return;
        if (t.st == St::syn_sent) {
            engine->drop(t);
        } else if (t.rcvbuf.size() > 0 || t.ooo_bytes > 0) {
            // Unread data would be lost silently: a reset tells the peer.
            engine->emit(t, tcp_flag::rst | tcp_flag::ack, t.snd_nxt);
            engine->fail(t, NetError::closed);
        } else {
            t.fin_queued = true;
            engine->output(t);
        }
    }
    engine->flush();
}

// ---------------------------------------------------------------- UdpSocket

UdpSocket::UdpSocket(std::shared_ptr<Engine> e, std::shared_ptr<UdpBinding> b)
    : engine_(std::move(e)), binding_(std::move(b)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        this->~UdpSocket();
        new (this) UdpSocket(std::move(o));
    }
    return *this;
}
UdpSocket::~UdpSocket() {
    if (!binding_) return;
    std::lock_guard lock(engine_->m);
    auto it = engine_->udp.find(binding_->port);
    if (it != engine_->udp.end() && it->second == binding_) engine_->udp.erase(it);
}

std::uint16_t UdpSocket::local_port() const { return binding_ ? binding_->port : 0; }
std::uint64_t UdpSocket::dropped() const {
    std::lock_guard lock(engine_->m);
    return binding_->dropped;
}

Task<std::expected<Datagram, NetError>> UdpSocket::recv() {
    UdpBinding& b = *binding_;
    for (;;) {
        {
            std::lock_guard lock(engine_->m);
            if (!b.queue.empty()) {
                Datagram d = std::move(b.queue.front());
                b.queue.pop_front();
                b.bytes -= d.data.size();
                co_return d;
            }
            if (b.closed) co_return std::unexpected(NetError::tunnel_closed);
        }
        co_await b.ready.notified();
    }
}

std::expected<void, NetError> UdpSocket::send_to(std::uint16_t port, std::span<const std::uint8_t> data) {
    Engine& e = *engine_;
    std::size_t max_payload = static_cast<std::size_t>(e.opt.mss) + 60 - ip_header_size(e.local.version) - 8;
    if (data.size() > max_payload) return std::unexpected(NetError::message_too_large);
    {
        std::lock_guard lock(e.m);
        if (e.dead || binding_->closed) return std::unexpected(NetError::tunnel_closed);
        build_udp(e.outq, e.local, e.peer, binding_->port, port, data);
    }
    e.flush();
    return {};
}

// ---------------------------------------------------------------- Stack

Stack::Stack(std::shared_ptr<Engine> e) : engine_(std::move(e)) {}
Stack::Stack(Stack&&) noexcept = default;
Stack& Stack::operator=(Stack&& o) noexcept {
    if (this != &o) {
        stop();
        engine_ = std::move(o.engine_);
    }
    return *this;
}
Stack::~Stack() { stop(); }

void Stack::stop() {
    if (engine_) std::exchange(engine_, nullptr)->stop();
}

StackCounters Stack::counters() const {
    if (!engine_) return {};
    std::lock_guard lock(engine_->m);
    return engine_->counters;
}

bool Stack::running() const {
    if (!engine_) return false;
    std::lock_guard lock(engine_->m);
    return !engine_->dead;
}

std::expected<Stack, NetError> Stack::start(asio::any_io_executor ex, std::unique_ptr<Carrier> carrier,
                                            const std::string& local, const std::string& peer, StackOptions options) {
    auto l = parse_ip(local);
    auto p = parse_ip(peer);
    if (!l || !p || l->version != p->version) return std::unexpected(NetError::bad_address);
    if (options.mss == 0) return std::unexpected(NetError::bad_mss);
    auto engine = std::make_shared<Engine>(std::move(ex), std::move(carrier), *l, *p, options);
    velmora_base::spawn_detached(engine->ex, engine->reader(), "tunnel");
    velmora_base::spawn_detached(engine->ex, engine->timer(), "tunnel");
    return Stack(std::move(engine));
}

Task<std::expected<TcpStream, NetError>> Stack::connect(std::uint16_t port) {
    if (!engine_) co_return std::unexpected(NetError::tunnel_closed);
    auto engine = engine_;
    std::shared_ptr<Tcb> t;
    {
        std::lock_guard lock(engine->m);
        if (engine->dead) co_return std::unexpected(NetError::tunnel_closed);
        t = std::make_shared<Tcb>(engine->ex, engine->opt);
        std::uniform_int_distribution<std::uint32_t> any;
        std::uniform_int_distribution<std::uint16_t> ephemeral(49152, 65535);
        do {
            t->lport = ephemeral(engine->rng);
        } while (engine->tcbs.contains({t->lport, port}));
        t->rport = port;
        t->iss = any(engine->rng);
        t->snd_una = t->iss;
        t->snd_nxt = t->iss + 1;
        t->snd_max = t->snd_nxt;
        t->rcv_shift = engine->wanted_shift();
        t->rto = std::chrono::seconds(1);
        auto now = Clock::now();
        t->rto_at = now + t->rto;
        t->connect_deadline = now + engine->opt.connect_timeout;
        engine->tcbs.emplace(std::pair{t->lport, port}, t);
        engine->emit(*t, tcp_flag::syn, t->iss);
    }
    engine->flush();
    for (;;) {
        co_await t->connected.notified();
        std::lock_guard lock(engine->m);
        if (t->error) co_return std::unexpected(*t->error);
        if (t->st == St::closed) co_return std::unexpected(NetError::tunnel_closed);
        if (t->st != St::syn_sent) co_return TcpStream(engine, t);
    }
}

std::expected<UdpSocket, NetError> Stack::bind_udp(std::uint16_t port) {
    if (!engine_) return std::unexpected(NetError::tunnel_closed);
    std::lock_guard lock(engine_->m);
    if (engine_->dead) return std::unexpected(NetError::tunnel_closed);
    if (port == 0) {
        std::uniform_int_distribution<std::uint16_t> ephemeral(49152, 65535);
        do {
            port = ephemeral(engine_->rng);
        } while (engine_->udp.contains(port));
    } else if (engine_->udp.contains(port)) {
        return std::unexpected(NetError::address_in_use);
    }
    auto b = std::make_shared<UdpBinding>(engine_->ex);
    b->port = port;
    engine_->udp.emplace(port, b);
    return UdpSocket(engine_, b);
}

}  // namespace pellix::netstack
