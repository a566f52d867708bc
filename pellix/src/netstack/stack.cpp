#include "pellix/netstack.hpp"

#include "netstack/packet.hpp"
#include "netstack/tcp.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <type_traits>

namespace pellix::netstack {

namespace asio = boost::asio;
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

// A connection's state and the waiters of its owner. Touched on the stack's strand only.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::any_io_executor ex, const StackOptions& o, const IpAddr& local, const IpAddr& peer)
        : tcb(o, local, peer), readable(ex), writable(ex), connected(ex) {}
    Tcb tcb;
    Notify readable, writable, connected;
    bool in_batch = false;  // listed among the batch's touched connections
};

struct UdpBinding {
    explicit UdpBinding(asio::any_io_executor ex) : ready(ex) {}
    std::uint16_t port = 0;
    std::deque<Datagram> queue;  // on the strand only, like `bytes` and `closed`
    std::size_t bytes = 0;
    bool closed = false;
    std::atomic<std::uint64_t> dropped{0};  // read by the owner from anywhere
    Notify ready;
};

namespace {

// What the owner may read from any thread while the strand counts.
struct SharedCounters {
    std::atomic<std::uint64_t> retransmission_timeouts{0}, fast_retransmits{0}, duplicate_acks_sent{0},
        out_of_order_segments{0}, reassembly_drops{0}, zero_window_announcements{0};

    void add(StackCounters& c) {
        auto move = [](std::atomic<std::uint64_t>& to, std::uint64_t& from) {
            if (from) to.fetch_add(std::exchange(from, 0), std::memory_order_relaxed);
        };
        move(retransmission_timeouts, c.retransmission_timeouts);
        move(fast_retransmits, c.fast_retransmits);
        move(duplicate_acks_sent, c.duplicate_acks_sent);
        move(out_of_order_segments, c.out_of_order_segments);
        move(reassembly_drops, c.reassembly_drops);
        move(zero_window_announcements, c.zero_window_announcements);
    }
    StackCounters snapshot() const {
        constexpr auto r = std::memory_order_relaxed;
        return {retransmission_timeouts.load(r), fast_retransmits.load(r), duplicate_acks_sent.load(r),
                out_of_order_segments.load(r),   reassembly_drops.load(r), zero_window_announcements.load(r)};
    }
};

// UDP ports taken, one bit each, so that binding answers at once from any thread
// while the bindings themselves live on the strand.
class PortSet {
public:
    bool take(std::uint16_t port) {
        const std::uint64_t bit = std::uint64_t{1} << (port % 64);
        return !(words_[port / 64].fetch_or(bit, std::memory_order_relaxed) & bit);
    }
    void give_back(std::uint16_t port) {
        words_[port / 64].fetch_and(~(std::uint64_t{1} << (port % 64)), std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<std::uint64_t>, 65536 / 64> words_{};
};

}  // namespace

// The shared state of one instance. Everything but the atomics is touched on `ex`
// only: the tasks run there, and every call of a handle hops onto it.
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

    // Set once the stack stops or its carrier ends: the handles refuse new work at
    // once, before the strand has run the stop.
    std::atomic<bool> closing{false};
    SharedCounters shared_counters;
    PortSet udp_ports;

    bool dead = false;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::shared_ptr<Connection>> tcbs;  // (local, remote port)
    std::map<std::uint16_t, std::shared_ptr<UdpBinding>> udp;
    Actions act;                        // `act.packets`: whole packets back to back, waiting to be written
    bool writing = false;               // a flush task is writing `act.packets` to the carrier
    std::vector<std::uint8_t> sending;  // the flush task's buffer, swapped with `act.packets`
    bool stopping = false;              // stopped by its owner: the carrier closes once the packets are out
    bool carrier_closed = false;
    std::optional<asio::steady_timer> linger;  // bounds the last write of a stop
    std::mt19937 rng;
    std::vector<std::shared_ptr<Connection>> touched;  // connections owing an ACK or a wake-up after the current batch

    // Carries out what a step of `c` asked for. May forget `c`; the caller holds it.
    void settle(Connection& c) {
        if (act.wake_reader) c.readable.notify_one();
        if (act.wake_writer) c.writable.notify_one();
        if (act.wake_connected) c.connected.notify_one();
        if (act.in_batch && !c.in_batch) {
            c.in_batch = true;
            touched.push_back(c.shared_from_this());
        }
        const bool gone = act.gone;
        act.clear_step();
        shared_counters.add(act.counted);
        if (gone) tcbs.erase({c.tcb.lport, c.tcb.rport});
    }

    void on_timer(Clock::time_point now) {
        std::vector<std::shared_ptr<Connection>> all;
        all.reserve(tcbs.size());
        for (auto& [k, c] : tcbs) all.push_back(c);
        for (auto& c : all) {
            on_tick(c->tcb, now, act);
            settle(*c);
        }
    }

    void on_udp(const IpPacket& ip) {
        auto d = parse_udp(ip);
        if (!d) return;
        auto it = udp.find(d->dst_port);
        if (it == udp.end()) return;  // nothing is emitted unasked: no port-unreachable
        UdpBinding& b = *it->second;
        if (b.bytes + d->payload.size() > opt.udp_queue_bytes) {
            b.dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        b.bytes += d->payload.size();
        b.queue.push_back(Datagram{{d->payload.begin(), d->payload.end()}, d->src_port});
        b.ready.notify_one();
    }

    // `now`: when the batch holding the packet was read; one clock reading serves the
    // whole batch.
    void on_packet(std::span<const std::uint8_t> packet, Clock::time_point now) {
        auto ip = parse_ip_packet(packet);
        if (!ip || ip->src != peer || ip->dst != local) return;
        if (ip->protocol == kProtoUdp) return on_udp(*ip);
        if (ip->protocol != kProtoTcp) return;
        auto seg = parse_tcp(*ip);
        if (!seg) return;
        auto it = tcbs.find({seg->dst_port, seg->src_port});
        if (it == tcbs.end()) return reset_for(*seg, local, peer, act);
        std::shared_ptr<Connection> keep = it->second;
        on_segment(keep->tcb, *seg, now, act);
        settle(*keep);
    }

    // ACKs for in-order data go out once per batch read from the carrier, and a reader
    // is woken once per batch, not once per segment: waking a thread costs about as
    // much as copying a large segment.
    void flush_acks() {
        for (auto& c : touched) {
            c->in_batch = false;
            end_batch(c->tcb, act);
            settle(*c);
        }
        touched.clear();
    }

    void shutdown_all(NetError reason) {
        if (dead) return;
        dead = true;
        closing = true;
        for (auto& [k, c] : tcbs) {
            if (!c->tcb.error) c->tcb.error = reason;
            c->tcb.state = TcpState::closed;
            c->readable.notify_one();
            c->writable.notify_one();
            c->connected.notify_one();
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
        shutdown_all(reason);
        close_carrier();
    }

    // Once closed, a stop's linger has nothing left to bound.
    void close_carrier() {
        if (carrier_closed) return;
        carrier_closed = true;
        carrier->close();
        if (linger) linger->cancel();
    }

    // The owner's stop: unlike a failed carrier, this one can still carry the resets
    // (see `reset_for_stop`), so the carrier closes once they are written, or after
    // `stop_linger` when the carrier does not take them.
    void stop() {
        if (dead) return;
        for (auto& [k, c] : tcbs) reset_for_stop(c->tcb, act);
        shutdown_all(NetError::tunnel_closed);
        stopping = true;
        if (!writing && act.packets.empty()) return close_carrier();
        if (!writing) {
            writing = true;
            velmora_base::spawn_detached(ex, flush_task(shared_from_this()), "tunnel");
        }
        if (carrier_closed) return;
        linger.emplace(ex, opt.stop_linger);
        linger->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->close_carrier();
        });
    }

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
            if (dead) break;
            have += n;
            const auto now = Clock::now();
            std::size_t off = 0;
            for (;;) {
                std::size_t len = 0;
                auto status = packet_length(in.subspan(off, have - off), len);
                if (status == FrameStatus::need_more) break;
                if (status == FrameStatus::unparsable) {
                    broken = true;  // no way to find the next packet boundary
                    break;
                }
                if (off + len > have) break;
                on_packet(in.subspan(off, len), now);
                off += len;
            }
            flush_acks();
            std::memmove(in.data(), in.data() + off, have - off);
            have -= off;
            // Started from here, the flush writes this batch's ACKs before the next
            // read: the sender waits on them.
            flush();
        }
        // After a stop the carrier closes once the resets are out: ending here (on the
        // stop's dead state, or on the carrier's close) must not cut that write short.
        if (!stopping) shutdown(NetError::tunnel_closed);
    }

    // Writes what `act.packets` holds unless a flush is already under way. On the
    // strand the flush starts writing before this returns, so nothing waits for a
    // task to wake up.
    void flush() {
        if (writing || act.packets.empty()) return;
        writing = true;
        // The task's frame owns the engine from the start: a task that only begins later
        // on the strand may outlive every other holder.
        velmora_base::spawn_detached(ex, flush_task(shared_from_this()), "tunnel");
    }

    Task<void> flush_task([[maybe_unused]] std::shared_ptr<Engine> keep_alive) {
        for (;;) {
            sending.clear();
            if (act.packets.empty()) {
                writing = false;
                if (stopping) close_carrier();
                co_return;
            }
            std::swap(act.packets, sending);
            boost::system::error_code ec;
            co_await carrier->write_all(sending, ec);
            if (ec) {
                writing = false;
                act.packets.clear();
                shutdown(NetError::tunnel_closed);
                co_return;
            }
        }
    }

    Task<void> timer() {
        auto self = shared_from_this();
        for (;;) {
            co_await velmora_base::sleep_for(opt.tick);
            if (dead) break;
            on_timer(Clock::now());
            flush();
        }
    }
};

namespace {

template <class T>
struct TaskValue;
template <class T>
struct TaskValue<Task<T>> {
    using type = T;
};

// Runs `body` on the stack's strand and resumes the caller on its own executor,
// posted there rather than inline while the strand is still held: a caller that then
// blocks, or waits for the stack some other way, would stall every connection. The
// caller's cancellation (a read raced against a timer) reaches the body on the strand.
// The callers keep what this returns in a named variable before awaiting it: g++ 12
// destroys a lambda made inside a co_await expression twice.
template <class F>
auto on_strand(Engine& e, F body) -> Task<typename TaskValue<std::invoke_result_t<F&>>::type> {
    auto task = body();
    co_return co_await velmora_base::run_on(e.ex, std::move(task));
}

}  // namespace

// ---------------------------------------------------------------- TcpStream

TcpStream::TcpStream(std::shared_ptr<Engine> e, std::shared_ptr<Connection> c)
    : engine_(std::move(e)), conn_(std::move(c)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        close();
        engine_ = std::move(o.engine_);
        conn_ = std::move(o.conn_);
    }
    return *this;
}
TcpStream::~TcpStream() { close(); }

// Both are set before the stream is handed out and never change.
std::uint16_t TcpStream::local_port() const { return conn_ ? conn_->tcb.lport : 0; }
std::uint16_t TcpStream::remote_port() const { return conn_ ? conn_->tcb.rport : 0; }

Task<std::expected<std::size_t, NetError>> TcpStream::read_some(std::span<std::uint8_t> buf) {
    if (!conn_) co_return std::unexpected(NetError::closed);
    auto e = engine_;
    auto c = conn_;
    auto wait = on_strand(*e, [c, want = buf.size()]() -> Task<std::expected<std::size_t, NetError>> {
        Tcb& t = c->tcb;
        for (;;) {
            if (t.rcvbuf.size() > 0) co_return std::min(want, t.rcvbuf.size());
            if (t.fin_received) co_return 0;
            if (t.error) co_return std::unexpected(*t.error);
            if (t.state == TcpState::closed) co_return std::unexpected(NetError::closed);
            co_await c->readable.notified();
        }
    });
    auto ready = co_await std::move(wait);
    if (!ready || *ready == 0) co_return ready;
    // The copy runs off the strand, so the stack goes on taking packets meanwhile: it
    // only ever writes the ring's free space, and only this reader (one at a time)
    // moves its head, which the strand does after the copy. Once handed to the strand,
    // the head moves before any later call of this stream runs there.
    const std::size_t n = *ready;
    c->tcb.rcvbuf.copy_out(0, buf.first(n));
    asio::dispatch(e->ex, [e, c, n] {
        if (e->dead) return c->tcb.rcvbuf.pop(n);
        after_read(c->tcb, n, e->act);
        e->settle(*c);
        e->flush();
    });
    co_return n;
}

Task<std::expected<void, NetError>> TcpStream::write_all(std::span<const std::uint8_t> data) {
    if (!conn_) co_return std::unexpected(NetError::closed);
    auto e = engine_;
    auto c = conn_;
    auto queue = on_strand(*e, [e, c, data]() -> Task<std::expected<void, NetError>> {
        Tcb& t = c->tcb;
        std::size_t off = 0;
        for (;;) {
            if (t.error) co_return std::unexpected(*t.error);
            if (t.fin_queued || t.state == TcpState::closed) co_return std::unexpected(NetError::closed);
            const std::size_t n = t.sndbuf.push(data.subspan(off));
            off += n;
            if (n > 0) {
                send_queued(t, Clock::now(), e->act);
                e->settle(*c);
                e->flush();
            }
            if (off == data.size()) co_return std::expected<void, NetError>{};
            co_await c->writable.notified();
        }
    });
    co_return co_await std::move(queue);
}

void TcpStream::shutdown_send() {
    if (!conn_) return;
    asio::dispatch(engine_->ex, [e = engine_, c = conn_] {
        netstack::shutdown_send(c->tcb, Clock::now(), e->act);
        e->settle(*c);
        e->flush();
    });
}

void TcpStream::close() {
    if (!conn_) return;
    auto e = std::move(engine_);
    auto c = std::move(conn_);
    auto& strand = e->ex;
    asio::dispatch(strand, [e = std::move(e), c = std::move(c)] {
        close_by_owner(c->tcb, Clock::now(), e->act);
        e->settle(*c);
        e->flush();
    });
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
    // The port is free again at once; a binding made for it meanwhile replaces this
    // one on the strand, and this erase leaves it alone.
    auto e = std::move(engine_);
    auto b = std::move(binding_);
    e->udp_ports.give_back(b->port);
    auto& strand = e->ex;
    asio::dispatch(strand, [e = std::move(e), b = std::move(b)] {
        auto it = e->udp.find(b->port);
        if (it != e->udp.end() && it->second == b) e->udp.erase(it);
    });
}

std::uint16_t UdpSocket::local_port() const { return binding_ ? binding_->port : 0; }
std::uint64_t UdpSocket::dropped() const { return binding_->dropped.load(std::memory_order_relaxed); }

Task<std::expected<Datagram, NetError>> UdpSocket::recv() {
    auto take = on_strand(*engine_, [b = binding_]() -> Task<std::expected<Datagram, NetError>> {
        for (;;) {
            if (!b->queue.empty()) {
                Datagram d = std::move(b->queue.front());
                b->queue.pop_front();
                b->bytes -= d.data.size();
                co_return d;
            }
            if (b->closed) co_return std::unexpected(NetError::tunnel_closed);
            co_await b->ready.notified();
        }
    });
    co_return co_await std::move(take);
}

std::expected<void, NetError> UdpSocket::send_to(std::uint16_t port, std::span<const std::uint8_t> data) {
    Engine& e = *engine_;
    std::size_t max_payload = static_cast<std::size_t>(e.opt.mss) + 60 - ip_header_size(e.local.version) - 8;
    if (data.size() > max_payload) return std::unexpected(NetError::message_too_large);
    if (e.closing) return std::unexpected(NetError::tunnel_closed);
    auto send = [e = engine_, from = binding_->port, port](std::span<const std::uint8_t> payload) {
        if (e->dead) return;
        build_udp(e->act.packets, e->local, e->peer, from, port, payload);
        e->flush();
    };
    if (e.ex.running_in_this_thread()) {
        send(data);
    } else {
        asio::dispatch(e.ex, [send, copy = std::vector<std::uint8_t>(data.begin(), data.end())] { send(copy); });
    }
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
    if (!engine_) return;
    auto e = std::exchange(engine_, nullptr);
    e->closing = true;
    asio::dispatch(e->ex, [e] { e->stop(); });
}

StackCounters Stack::counters() const {
    if (!engine_) return {};
    return engine_->shared_counters.snapshot();
}

bool Stack::running() const { return engine_ && !engine_->closing; }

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
    if (!engine_ || engine_->closing) co_return std::unexpected(NetError::tunnel_closed);
    auto engine = engine_;
    auto open = on_strand(*engine, [e = engine, port]() -> Task<std::expected<std::shared_ptr<Connection>, NetError>> {
        if (e->dead) co_return std::unexpected(NetError::tunnel_closed);
        auto c = std::make_shared<Connection>(e->ex, e->opt, e->local, e->peer);
        std::uniform_int_distribution<std::uint32_t> any;
        std::uniform_int_distribution<std::uint16_t> ephemeral(49152, 65535);
        std::uint16_t lport = 0;
        do {
            lport = ephemeral(e->rng);
        } while (e->tcbs.contains({lport, port}));
        e->tcbs.emplace(std::pair{lport, port}, c);
        open_connection(c->tcb, lport, port, any(e->rng), Clock::now(), e->act);
        e->settle(*c);
        e->flush();
        for (;;) {
            co_await c->connected.notified();
            if (c->tcb.error) co_return std::unexpected(*c->tcb.error);
            if (c->tcb.state == TcpState::closed) co_return std::unexpected(NetError::tunnel_closed);
            if (c->tcb.state != TcpState::syn_sent) co_return c;
        }
    });
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(opened.error());
    co_return TcpStream(std::move(engine), std::move(*opened));
}

std::expected<UdpSocket, NetError> Stack::bind_udp(std::uint16_t port) {
    if (!engine_ || engine_->closing) return std::unexpected(NetError::tunnel_closed);
    if (port == 0) {
        std::minstd_rand pick(std::random_device{}());
        std::uniform_int_distribution<std::uint16_t> ephemeral(49152, 65535);
        do {
            port = ephemeral(pick);
        } while (!engine_->udp_ports.take(port));
    } else if (!engine_->udp_ports.take(port)) {
        return std::unexpected(NetError::address_in_use);
    }
    auto b = std::make_shared<UdpBinding>(engine_->ex);
    b->port = port;
    asio::dispatch(engine_->ex, [e = engine_, b] {
        if (e->dead) {
            b->closed = true;
            b->ready.notify_one();
            return;
        }
        e->udp[b->port] = b;
    });
    return UdpSocket(engine_, b);
}

}  // namespace pellix::netstack
