// Exact segment sequences: the test plays the device's TCP by hand over a socket pair.
#include "pellix/netstack.hpp"

#include "netstack/packet.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

namespace netstack_scripted_test {

using namespace pellix::netstack;
using namespace velmora_base;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// make_pair gives the stack the same two addresses as text, and next_segment checks that each
// packet from the host carries them.
const IpAddr kHost = *parse_ip("fd00::1");
const IpAddr kDevice = *parse_ip("fd00::2");

// The device side of the carrier: reads and writes whole packets.
struct Device {
    Socket sock;
    // Bytes read but not handed out yet. The stream keeps no packet boundaries: one read may bring
    // half a packet or several, and what follows the first whole one waits here for the next call.
    std::vector<std::uint8_t> pending;

    Task<std::vector<std::uint8_t>> next_packet() {
        for (;;) {
            std::size_t len = 0;
            // A complete status means just that the header tells the length, so the body needs its
            // own check: the first 6 bytes of an IPv6 packet are enough for the status, not for
            // the packet.
            if (packet_length(pending, len) == FrameStatus::complete && pending.size() >= len) {
                std::vector<std::uint8_t> p(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
                co_return p;
            }
            std::uint8_t buf[4096];
            // With use_awaitable an error or the end of the stream is thrown, so a closed host
            // side ends the caller with an exception instead of an empty packet.
            std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
            pending.insert(pending.end(), buf, buf + n);
        }
    }

    // The next TCP segment from the host, copied out so it outlives the packet.
    struct Seg {
        TcpSegment seg;
        std::vector<std::uint8_t> payload;
    };
    Task<Seg> next_segment() {
        auto p = co_await next_packet();
        auto ip = parse_ip_packet(p);
        // A coroutine may not contain the plain return that the ASSERT macros expand to, so the
        // coroutines here use EXPECT, which records a failure and goes on.
        EXPECT_TRUE(ip);
        EXPECT_EQ(ip->src, kHost);
        EXPECT_EQ(ip->dst, kDevice);
        auto s = parse_tcp(*ip);
        EXPECT_TRUE(s);
        Seg out{*s, {s->payload.begin(), s->payload.end()}};
        // The parsed payload is a view into p, which dies with this coroutine. Its bytes were
        // copied into out.payload above, and the view is emptied so that it cannot dangle.
        out.seg.payload = {};
        co_return out;
    }

    // The defaults play the real device; a test passes another source to play a stranger. The
    // segment's payload is a view, so the caller's bytes must live until this is awaited to its
    // end.
    Task<void> send(TcpSegment s, const IpAddr& src = kDevice, const IpAddr& dst = kHost) {
        std::vector<std::uint8_t> p;
        build_tcp(p, src, dst, s);
        co_await asio::async_write(sock, asio::buffer(p), asio::use_awaitable);
    }
};

// A Device holds a socket, which has no default constructor, so the members start empty and are
// filled in once the pieces exist.
struct Pair {
    std::optional<Stack> stack;
    std::optional<Device> device;
};

Pair make_pair(asio::any_io_executor ex, StackOptions o = {}) {
    // Two connected local sockets stand in for the tunnel: the stack owns a through its carrier,
    // the test keeps b as the device, and what one side writes the other reads.
    Socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    Pair p;
    auto st = Stack::start(ex, std::make_unique<StreamCarrier>(std::move(a)), "fd00::1", "fd00::2", o);
    EXPECT_TRUE(st.has_value());
    p.stack.emplace(std::move(*st));
    p.device.emplace(Device{std::move(b), {}});
    return p;
}

// Starts a connect now; its result arrives through the receiver.
Oneshot<std::expected<TcpStream, NetError>>::Receiver connect_now(asio::any_io_executor ex, Stack& s,
                                                                  std::uint16_t port) {
    // Awaiting connect directly would suspend the test before it could play the device's answer,
    // so the connect runs as a coroutine of its own and reports through the Oneshot.
    auto [tx, rx] = Oneshot<std::expected<TcpStream, NetError>>::make(ex);
    // The lambda captures nothing and takes parameters instead: these are kept in the coroutine
    // frame, while captures would die with the temporary lambda. The stack is passed by reference
    // and must outlive the connect.
    spawn_detached(
        ex,
        [](Stack& s, std::uint16_t port, Oneshot<std::expected<TcpStream, NetError>>::Sender tx) -> Task<void> {
            tx.send(co_await s.connect(port));
        }(s, port, std::move(tx)),
        "test");
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
}

}  // namespace

TEST(NetstackScripted, HandshakeDataAndCloseInBothDirections) {
    block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto p = make_pair(ex, StackOptions{.mss = 1000});
        Device& dev = *p.device;
        auto connecting = connect_now(ex, *p.stack, 8080);

        // SYN: our MSS and a window scale, no ACK.
        auto syn = co_await dev.next_segment();
        EXPECT_EQ(syn.seg.flags, tcp_flag::syn);
        EXPECT_EQ(syn.seg.dst_port, 8080);
        // 49152 is where the range of dynamic ports begins.
        EXPECT_GE(syn.seg.src_port, 49152);
        EXPECT_EQ(syn.seg.mss, std::optional<std::uint16_t>(1000));
        EXPECT_TRUE(syn.seg.wscale.has_value());
        std::uint16_t port = syn.seg.src_port;
        std::uint32_t iss = syn.seg.seq;

        // A SYN takes one sequence number, so acknowledging it means iss + 1, which is also the
        // number of our first data byte. The device's own SYN at 5000 is acknowledged with 5001 in
        // the same way.
        co_await dev.send({.src_port = 8080, .dst_port = port, .seq = 5000, .ack = iss + 1,
                           .flags = tcp_flag::syn | tcp_flag::ack, .window = 4096, .mss = 1400, .wscale = 0});
        auto ack = co_await dev.next_segment();
        EXPECT_EQ(ack.seg.flags, tcp_flag::ack);
        EXPECT_EQ(ack.seg.seq, iss + 1);
        EXPECT_EQ(ack.seg.ack, 5001u);
        auto conn = std::move(*co_await connecting.recv());
        EXPECT_TRUE(conn.has_value());

        // 2500 bytes go out in segments of the smaller MSS (ours: 1000).
        std::vector<std::uint8_t> data(2500, 'a');
        // The device has neither read nor acknowledged any of this data when write_all returns;
        // success means that the stack took the bytes, not that they arrived.
        EXPECT_TRUE((co_await conn->write_all(data)).has_value());
        std::size_t got = 0;
        std::uint32_t expect_seq = iss + 1;
        // The exact split is left open: each segment must start where the last one ended and stay
        // within the MSS. A split of 1000, 1000 and 500 leaves expect_seq at iss + 2501.
        while (got < data.size()) {
            auto s = co_await dev.next_segment();
            EXPECT_EQ(s.seg.seq, expect_seq);
            EXPECT_LE(s.payload.size(), 1000u);
            got += s.payload.size();
            expect_seq += static_cast<std::uint32_t>(s.payload.size());
        }
        EXPECT_EQ(got, 2500u);

        // The device acknowledges, sends 5 bytes and its FIN together.
        std::string hello = "hello";
        TcpSegment d{.src_port = 8080, .dst_port = port, .seq = 5001, .ack = expect_seq,
                     .flags = tcp_flag::ack | tcp_flag::psh | tcp_flag::fin, .window = 4096};
        d.payload = std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
        co_await dev.send(d);
        auto ack2 = co_await dev.next_segment();
        EXPECT_EQ(ack2.seg.ack, 5001u + 5 + 1);  // data and FIN

        std::vector<std::uint8_t> buf(16);
        auto n = co_await conn->read_some(buf);
        EXPECT_EQ(n.value_or(0), 5u);
        // A successful read of 0 bytes is the end of the stream, seen only after the data before
        // the FIN was read. The fallback of 99 keeps an error from passing as that end.
        auto eof = co_await conn->read_some(buf);
        EXPECT_EQ(eof.value_or(99), 0u);

        // Our close sends FIN; the device's ACK of it ends the connection.
        conn->close();
        auto fin = co_await dev.next_segment();
        EXPECT_EQ(fin.seg.flags, tcp_flag::fin | tcp_flag::ack);
        EXPECT_EQ(fin.seg.seq, expect_seq);
        // The device's 5 bytes and its FIN moved its next number from 5001 to 5007. Our FIN took
        // expect_seq, so its ACK is one more.
        co_await dev.send({.src_port = 8080, .dst_port = port, .seq = 5007, .ack = expect_seq + 1,
                           .flags = tcp_flag::ack, .window = 4096});

        // Anything for that connection now gets a reset.
        co_await dev.send({.src_port = 8080, .dst_port = port, .seq = 5007, .ack = expect_seq + 1,
                           .flags = tcp_flag::ack, .window = 4096});
        auto rst = co_await dev.next_segment();
        EXPECT_EQ(rst.seg.flags, tcp_flag::rst);
        // A reset that answers a segment with an ACK takes its sequence number from that ACK.
        EXPECT_EQ(rst.seg.seq, expect_seq + 1);
    }());
}

TEST(NetstackScripted, ResetAnswersRefuseAndSilenceTimesOut) {
    block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // The refusal runs under the usual limit: a loaded machine may take its time
        // delivering the reset.
        auto p = make_pair(ex);
        Device& dev = *p.device;
        auto connecting = connect_now(ex, *p.stack, 1);
        auto syn = co_await dev.next_segment();
        // The reset must acknowledge our SYN, its number plus one, to count as a refusal; the step
        // tests show that one with another number is ignored.
        co_await dev.send({.src_port = 1, .dst_port = syn.seg.src_port, .seq = 0, .ack = syn.seg.seq + 1,
                           .flags = tcp_flag::rst | tcp_flag::ack});
        auto refused = std::move(*co_await connecting.recv());
        EXPECT_EQ(refused.error(), NetError::refused);

        // Nobody answers: the SYN is repeated and the connect gives up on its own
        // (shortened) limit.
        auto quiet = make_pair(ex, StackOptions{.connect_timeout = 300ms});
        auto start = std::chrono::steady_clock::now();
        auto silent = co_await quiet.stack->connect(2);
        EXPECT_EQ(silent.error(), NetError::timed_out);
        // Just the lower bound is checked, since a loaded machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }());
}

TEST(NetstackScripted, UnsolicitedSegmentsGetResetsAndStrangersAreIgnored) {
    block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto p = make_pair(ex);
        Device& dev = *p.device;
        // A SYN to a port nobody connected from: RST|ACK acknowledging it.
        co_await dev.send({.src_port = 80, .dst_port = 1234, .seq = 77, .flags = tcp_flag::syn, .window = 100});
        // The SYN names no ACK from which the reset could take a sequence number, so the answer
        // acknowledges the SYN instead: 77 + 1.
        auto r = co_await dev.next_segment();
        EXPECT_EQ(r.seg.flags, tcp_flag::rst | tcp_flag::ack);
        EXPECT_EQ(r.seg.ack, 78u);
        // From an address other than the device's: dropped without an answer; the next
        // packet we see is the reset for the following, valid one.
        co_await dev.send({.src_port = 80, .dst_port = 1234, .seq = 1, .ack = 9, .flags = tcp_flag::ack},
                          *parse_ip("fd00::3"), kHost);
        co_await dev.send({.src_port = 81, .dst_port = 1234, .seq = 1, .ack = 9, .flags = tcp_flag::ack});
        auto r2 = co_await dev.next_segment();
        // Both segments carried ACK 9, so the port is what tells whose reset this is.
        EXPECT_EQ(r2.seg.dst_port, 81);
        EXPECT_EQ(r2.seg.flags, tcp_flag::rst);
        EXPECT_EQ(r2.seg.seq, 9u);
    }());
}

TEST(NetstackScripted, AddressesAndMssAreChecked) {
    auto ex = runtime_executor();
    // Each start takes its carrier over, so each call needs a fresh one. The other end closes when
    // mk returns, which is fine because these starts are expected to fail on their arguments.
    auto mk = [&] {
        Socket a(ex), b(ex);
        asio::local::connect_pair(a, b);
        return std::make_unique<StreamCarrier>(std::move(a));
    };
    // The two addresses must be of one IP version; each of these would parse on its own.
    EXPECT_EQ(Stack::start(ex, mk(), "fd00::1", "10.0.0.2").error(), NetError::bad_address);
    EXPECT_EQ(Stack::start(ex, mk(), "not-ip", "fd00::2").error(), NetError::bad_address);
    EXPECT_EQ(Stack::start(ex, mk(), "fd00::1", "fd00::2", StackOptions{.mss = 0}).error(), NetError::bad_mss);
}

// A carrier that delivers what its socket reads but fails every write.
class WriteFailsCarrier final : public Carrier {
public:
    explicit WriteFailsCarrier(Socket s) : inner_(std::move(s)) {}
    Task<std::size_t> read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec) override {
        co_return co_await inner_.read_some(buf, ec);
    }
    Task<void> write_all(std::span<const std::uint8_t>, boost::system::error_code& ec) override {
        ec = asio::error::broken_pipe;
        // Without this co_return the function would not be a coroutine and would have to return a
        // Task it built itself.
        co_return;
    }
    // Passed on so that stopping the stack really closes the socket; the test below waits for that
    // at the other end.
    void close() override { inner_.close(); }

private:
    StreamCarrier inner_;
};

TEST(NetstackScripted, AFailedWriteFailsEverySocketAndStopsTheReader) {
    block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // The pair is made by hand because make_pair would install a plain StreamCarrier.
        Socket a(ex), b(ex);
        asio::local::connect_pair(a, b);
        auto st = Stack::start(ex, std::make_unique<WriteFailsCarrier>(std::move(a)), "fd00::1", "fd00::2");
        EXPECT_TRUE(st.has_value());
        // This socket sends nothing itself, so its error shows that a failed write for one
        // connection reaches the other sockets too.
        auto u = st->bind_udp(5000);
        EXPECT_TRUE(u.has_value());
        // The SYN cannot be written: the connect fails with the tunnel, not at its
        // time-out (which would say `timed_out`).
        auto c = co_await st->connect(9);
        EXPECT_EQ(c.error(), NetError::tunnel_closed);
        // with_timeout gives an empty optional when time runs out, so a receive that is never
        // woken fails the test instead of hanging it. The inner value then holds the socket's own
        // error.
        auto d = co_await with_timeout(u->recv(), 5s);
        EXPECT_TRUE(d.has_value());
        if (d) {
            EXPECT_EQ(d->error(), NetError::tunnel_closed);
        }
        EXPECT_FALSE(st->running());
        // The reader was stopped too: our end of the carrier is closed.
        auto closed = [&b]() -> Task<bool> {
            std::uint8_t byte = 0;
            boost::system::error_code ec;
            co_await b.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            co_return ec == asio::error::eof;
        };
        EXPECT_EQ(co_await with_timeout(closed(), 5s), std::optional<bool>(true));
    }());
}

TEST(NetstackScripted, CarrierEndFailsEverySocket) {
    block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto p = make_pair(ex);
        auto u = p.stack->bind_udp(5000);
        EXPECT_TRUE(u.has_value());
        auto connecting = connect_now(ex, *p.stack, 9);
        (void)co_await p.device->next_segment();
        // The SYN was read first, so the connect is known to be waiting for its answer when the
        // carrier ends.
        p.device->sock.close();
        auto c = std::move(*co_await connecting.recv());
        EXPECT_EQ(c.error(), NetError::tunnel_closed);
        auto d = co_await u->recv();
        EXPECT_EQ(d.error(), NetError::tunnel_closed);
        EXPECT_FALSE(p.stack->running());
    }());
}

}  // namespace netstack_scripted_test
