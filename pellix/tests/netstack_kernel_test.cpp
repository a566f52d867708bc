// The stack against the Linux kernel's TCP and UDP: a TUN device in a private network
// namespace, bridged to our carrier by testing/tunnel/tun_peer.py with optional faults.
#include "pellix/netstack.hpp"
#include "pellix/services/core_device_proxy.hpp"
#include "pellix/services/rsd.hpp"

#include "kernel_peer.hpp"
#include "responder.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netstack_kernel_test {

using namespace pellix::netstack;
using namespace velmora_base;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

using kernel_peer::namespaces_available;
using kernel_peer::listen_in_namespace_of;
using kernel_peer::accept_within;

namespace {

// The sink answers with the CRC-32 of what it read, as 8 hex digits.
std::string crc32_hex(std::span<const std::uint8_t> data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
        auto part = data.subspan(off, std::min<std::size_t>(1 << 20, data.size() - off));
        crc = crc32(crc, part.data(), static_cast<uInt>(part.size()));
    }
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08lx", crc);
    return buf;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

std::vector<std::uint8_t> source_pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(((i % 65536) * 7 + 3) & 0xFF);
    return v;
}

struct PeerOptions {
    int family = 6;
    int mtu = 1500;
    std::string faults;
    int break_after = 0;
    int seed = 1;
    bool cdtunnel = false;  // the CoreDeviceProxy handshake first, then packets
    int rto_min_ms = 0;     // the peer's least retransmission time-out; 0 keeps the kernel's
};

// One kernel peer and our stack bridged to it.
struct Tunnel {
    std::filesystem::path dir;
    std::optional<Child> peer;
    std::optional<Stack> stack;
    pellix::services::core_device_proxy::TunnelInfo info;

    ~Tunnel() {
        stack.reset();
        if (peer) {
            block_on([this]() -> Task<void> {
                if (!co_await with_timeout(peer->wait(), 5s)) {
                    peer->kill();
                    co_await peer->wait();
                }
            }());
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool open(const PeerOptions& o, StackOptions so = {}) {
        char tmpl[] = "/tmp/velmora-tun-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string sock = (dir / "carrier.sock").string();
        Command cmd{.program = "unshare",
                    .args = {"-n", "/usr/bin/python3", std::string(VELMORA_TESTING_DIR) + "/tunnel/tun_peer.py",
                             "--socket", sock, "--family", std::to_string(o.family), "--mtu",
                             std::to_string(o.mtu), "--faults", o.faults, "--break-after",
                             std::to_string(o.break_after), "--seed", std::to_string(o.seed)},
                    .in = Stdio::null,
                    .out = Stdio::pipe};
        if (o.cdtunnel) cmd.args.push_back("--cdtunnel");
        if (o.rto_min_ms > 0) {
            cmd.args.push_back("--rto-min-ms");
            cmd.args.push_back(std::to_string(o.rto_min_ms));
        }
        return block_on([&]() -> Task<bool> {
            auto ex = co_await asio::this_coro::executor;
            auto child = spawn(ex, cmd);
            if (!child) co_return false;
            peer.emplace(std::move(*child));
            std::string line;
            char c;
            while (line != "READY") {
                auto [ec, n] = co_await asio::async_read(*peer->stdout_pipe, asio::buffer(&c, 1),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec || n == 0) co_return false;
                if (c == '\n') {
                    if (line == "READY") break;
                    line.clear();
                } else {
                    line += c;
                }
            }
            asio::local::stream_protocol::socket s(ex);
            co_await s.async_connect(asio::local::stream_protocol::endpoint(sock), asio::use_awaitable);
            if (o.cdtunnel) {
                using namespace pellix::services::core_device_proxy;
                auto proxy = co_await CoreDeviceProxy::from_stream(pellix::make_unix_stream(std::move(s)));
                if (!proxy) co_return false;
                info = proxy->info();
                auto st = std::move(*proxy).create_software_tunnel(ex, so);
                if (!st) co_return false;
                stack.emplace(std::move(*st));
                co_return true;
            }
            so.mss = static_cast<std::uint16_t>(o.mtu - 60);
            auto carrier = std::make_unique<StreamCarrier>(std::move(s));
            auto st = o.family == 6 ? Stack::start(ex, std::move(carrier), "fd00::1", "fd00::2", so)
                                    : Stack::start(ex, std::move(carrier), "169.254.77.1", "169.254.77.2", so);
            if (!st) co_return false;
            stack.emplace(std::move(*st));
            co_return true;
        }());
    }
};

Task<std::vector<std::uint8_t>> read_to_end(TcpStream& s) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) throw std::runtime_error("read failed: " + to_string(n.error()));
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

Task<std::vector<std::uint8_t>> read_exactly(TcpStream& s, std::size_t count) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (out.size() < count) {
        auto n = co_await s.read_some(std::span(buf).first(std::min(buf.size(), count - out.size())));
        if (!n || *n == 0) throw std::runtime_error("stream ended early");
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

Task<void> write_or_throw(TcpStream& s, std::span<const std::uint8_t> data) {
    auto r = co_await s.write_all(data);
    if (!r) throw std::runtime_error("write failed: " + to_string(r.error()));
}

// Asks the source port, connected as `s`, for `count` bytes of its pattern.
Task<void> ask_source(TcpStream& s, std::size_t count) {
    std::string req = std::to_string(count) + "\n";
    co_await write_or_throw(s, std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
}

// Sends `data` to the echo port while reading it back; true when it comes back whole.
Task<bool> echo_round_trip(Stack& stack, std::vector<std::uint8_t> data) {
    auto conn = co_await stack.connect(7);
    if (!conn) throw std::runtime_error("connect: " + to_string(conn.error()));
    auto writer = [&]() -> Task<void> {
        for (std::size_t off = 0; off < data.size(); off += 100'000) {
            co_await write_or_throw(*conn, std::span(data).subspan(off, std::min<std::size_t>(100'000, data.size() - off)));
        }
    };
    auto back = co_await (writer() && read_exactly(*conn, data.size()));
    co_return back == data;
}

#define REQUIRE_NAMESPACES()                                                          \
    if (!namespaces_available()) GTEST_SKIP() << "needs root and network namespaces"

}  // namespace

class KernelPeer : public ::testing::TestWithParam<int> {};

TEST_P(KernelPeer, EchoSinkAndSourceAtThisMtu) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({.mtu = GetParam()}));
    block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await echo_round_trip(*t.stack, random_bytes(4 << 20, 1)));

        // Upload with a half-close: the sink answers only after our FIN.
        auto up = random_bytes(8 << 20, 2);
        auto sink = co_await t.stack->connect(9);
        EXPECT_TRUE(sink.has_value());
        std::string hdr = "0\n";
        co_await write_or_throw(*sink, std::span(reinterpret_cast<const std::uint8_t*>(hdr.data()), hdr.size()));
        co_await write_or_throw(*sink, up);
        sink->shutdown_send();
        auto digest = co_await read_to_end(*sink);
        EXPECT_EQ(std::string(digest.begin(), digest.end()), crc32_hex(up));

        // Download until the peer closes.
        auto src = co_await t.stack->connect(19);
        EXPECT_TRUE(src.has_value());
        co_await ask_source(*src, 8 << 20);
        auto down = co_await read_to_end(*src);
        EXPECT_TRUE(down == source_pattern(8 << 20));
    }());
}

INSTANTIATE_TEST_SUITE_P(Mtus, KernelPeer, ::testing::Values(1500, 16000));

TEST(KernelPeerErrors, RefusedResetAndClosedTunnel) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({}));
    block_on([&]() -> Task<void> {
        auto refused = co_await t.stack->connect(1);
        EXPECT_EQ(refused.error(), NetError::refused);

        auto r = co_await t.stack->connect(11);
        EXPECT_TRUE(r.has_value());
        std::uint8_t one = 'x';
        co_await write_or_throw(*r, std::span(&one, 1));
        std::vector<std::uint8_t> buf(16);
        auto n = co_await r->read_some(buf);
        EXPECT_EQ(n.error(), NetError::reset);
    }());
}

TEST(KernelPeerErrors, AnUnparsableHeaderClosesTheTunnel) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({.break_after = 3}));
    block_on([&]() -> Task<void> {
        auto c = co_await t.stack->connect(7);
        EXPECT_TRUE(c.has_value());
        auto big = random_bytes(1 << 20, 3);
        auto w = co_await c->write_all(big);
        std::vector<std::uint8_t> buf(64 * 1024);
        std::expected<std::size_t, NetError> n;
        do {
            n = co_await c->read_some(buf);
        } while (n && *n > 0);
        EXPECT_FALSE(n.has_value());
        if (!n) {
            EXPECT_EQ(n.error(), NetError::tunnel_closed);
        }
        (void)w;
        EXPECT_FALSE(t.stack->running());
        auto again = co_await t.stack->connect(7);
        EXPECT_EQ(again.error(), NetError::tunnel_closed);
    }());
}

// ---- the end of a connection, as the device side sees it

namespace {

using kernel_peer::PeerEnd;
using kernel_peer::tcp6_states;
using kernel_peer::wait_for_end;

constexpr std::uint16_t kClosePort = 5001;

const char* end_name(PeerEnd e) {
    switch (e) {
        case PeerEnd::end_of_stream: return "end of stream";
        case PeerEnd::reset: return "reset";
        case PeerEnd::other_error: return "other error";
        case PeerEnd::data: return "data";
        case PeerEnd::nothing: return "nothing";
    }
    return "?";
}

// One connection through the tunnel to a socket of the kernel's that we hold, with a
// byte each way read: established on both sides and nothing left unread.
struct Connection {
    int listener = -1;
    int theirs = -1;
    std::optional<TcpStream> ours;

    ~Connection() {
        ours.reset();
        if (theirs >= 0) ::close(theirs);
        if (listener >= 0) ::close(listener);
    }

    bool open(Tunnel& t) {
        listener = listen_in_namespace_of(t.peer->pid(), "fd00::2", kClosePort);
        if (listener < 0) return false;
        return block_on([&]() -> Task<bool> {
            auto c = co_await t.stack->connect(kClosePort);
            if (!c) co_return false;
            ours.emplace(std::move(*c));
            theirs = accept_within(listener, 10000);
            if (theirs < 0) co_return false;
            std::uint8_t b = 'h';
            if (::send(theirs, &b, 1, 0) != 1) co_return false;
            if (!co_await ours->write_all(std::span(&b, 1))) co_return false;
            char got;
            if (::recv(theirs, &got, 1, 0) != 1) co_return false;
            auto n = co_await ours->read_some(std::span(&b, 1));
            co_return n && *n == 1;
        }());
    }
};

std::string ms_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

// Our close ends the stream for the device side at once (it is meant to within a
// second; the bound leaves a loaded machine room), and both FINs are acknowledged:
// once the device closes too, the kernel holds nothing of the connection.
TEST(KernelPeerClose, AGracefulCloseReachesTheDeviceAndLeavesNothingHeld) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({}));
    Connection c;
    ASSERT_TRUE(c.open(t));
    c.ours.reset();  // dropping the stream is its close
    auto seen = wait_for_end(c.theirs, 10'000);
    EXPECT_EQ(seen.end, PeerEnd::end_of_stream) << end_name(seen.end);
    std::printf("[ measured ] the device read the end %s after our close\n", ms_text(seen.after).c_str());
    ::close(std::exchange(c.theirs, -1));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!tcp6_states(t.peer->pid(), kClosePort).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tcp6_states(t.peer->pid(), kClosePort).empty()) << "the kernel still holds the connection";
}

// Releasing a session drops its connection and, right after, the tunnel that carries
// it: the close must still reach the device before the carrier goes.
TEST(KernelPeerClose, ACloseRightBeforeTheTunnelStopsStillReachesTheDevice) {
    REQUIRE_NAMESPACES();
    // Over a plain socket, and over the CoreDeviceProxy stream as sessions use it.
    for (bool cdtunnel : {false, true}) {
        SCOPED_TRACE(cdtunnel ? "CoreDeviceProxy stream" : "plain carrier");
        Tunnel t;
        ASSERT_TRUE(t.open({.cdtunnel = cdtunnel}));
        Connection c;
        ASSERT_TRUE(c.open(t));
        c.ours.reset();
        t.stack.reset();
        auto seen = wait_for_end(c.theirs, 10'000);
        EXPECT_TRUE(seen.end == PeerEnd::end_of_stream || seen.end == PeerEnd::reset) << end_name(seen.end);
        std::printf("[ measured ] the device saw the %s %s after our close\n", end_name(seen.end),
                    ms_text(seen.after).c_str());
    }
}

// Aborts: a stream dropped with bytes unread, and a tunnel stopped under an open
// connection, each reset the device's side of the connection.
TEST(KernelPeerClose, AnAbortResetsTheDevicesSide) {
    REQUIRE_NAMESPACES();
    for (bool stop_tunnel : {false, true}) {
        SCOPED_TRACE(stop_tunnel ? "the tunnel stopped" : "unread data");
        Tunnel t;
        ASSERT_TRUE(t.open({.cdtunnel = stop_tunnel}));
        Connection c;
        ASSERT_TRUE(c.open(t));
        if (stop_tunnel) {
            t.stack.reset();
        } else {
            std::uint8_t b = 'u';
            ASSERT_EQ(::send(c.theirs, &b, 1, 0), 1);
            // The byte must be ours, unread, before the close.
            std::this_thread::sleep_for(200ms);
            c.ours.reset();
        }
        auto seen = wait_for_end(c.theirs, 10'000);
        EXPECT_EQ(seen.end, PeerEnd::reset) << end_name(seen.end);
        std::printf("[ measured ] the device saw the reset %s after our abort\n", ms_text(seen.after).c_str());
    }
}

class KernelPeerFaults : public ::testing::TestWithParam<int> {};

TEST_P(KernelPeerFaults, DataSurvivesDropsDuplicatesReorderingAndBadChecksums) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({.faults = "drop=0.01,dup=0.01,swap=0.02,badsum=0.01,delay=0.002", .seed = GetParam()},
                       StackOptions{.min_rto = 50ms}));
    block_on([&]() -> Task<void> { EXPECT_TRUE(co_await echo_round_trip(*t.stack, random_bytes(2 << 20, 4))); }());
}

INSTANTIATE_TEST_SUITE_P(Seeds, KernelPeerFaults, ::testing::Values(1, 2, 3, 4));

// The kernel's count of retransmission time-outs in the namespace of process `pid`.
static std::int64_t kernel_timeouts(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/netstat");
    std::string names, values, line;
    while (std::getline(in, line)) {
        if (line.rfind("TcpExt:", 0) != 0) continue;
        (names.empty() ? names : values) = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "TCPTimeouts") return std::stoll(value);
    return -1;
}

class KernelPeerLoss : public ::testing::TestWithParam<const char*> {};

// 64 MiB from the kernel through a bridge that loses packets both ways: while later
// segments keep arriving, every lost segment comes back through our duplicate ACKs and
// SACK blocks, never through a retransmission timer. Counted from the first byte to
// the last receive window: before it a lost handshake ACK or request costs a time-out
// of the handshake's, and in the last window nothing may follow a lost retransmission,
// so only the sender's timer can find it (the kernel sends no loss probe while it
// recovers).
TEST_P(KernelPeerLoss, DownloadRecoversEveryLossWithoutATimeout) {
    REQUIRE_NAMESPACES();
    constexpr std::size_t kBytes = 64u << 20;
    Tunnel t;
    // The kernel's timer at ten times its usual least: a loaded machine can hold our
    // acknowledgements back for its 200 ms, and that time-out would say nothing of
    // the recovery. A loss only the timer can find still shows, two seconds later.
    ASSERT_TRUE(t.open({.faults = std::string("drop=") + GetParam(), .seed = 11, .rto_min_ms = 2000}));
    uLong expected = crc32(0L, Z_NULL, 0);
    {
        auto pattern = source_pattern(kBytes);
        expected = crc32(expected, pattern.data(), static_cast<uInt>(pattern.size()));
    }
    std::int64_t timeouts_before = -1, timeouts_after = -1;
    StackCounters ours_before, ours_after;
    const std::size_t last_window = kBytes - StackOptions{}.receive_buffer;
    block_on([&]() -> Task<void> {
        auto src = co_await t.stack->connect(19);
        EXPECT_TRUE(src.has_value());
        if (!src) co_return;
        co_await ask_source(*src, kBytes);
        std::vector<std::uint8_t> buf(256 * 1024);
        uLong crc = crc32(0L, Z_NULL, 0);
        std::size_t got = 0;
        for (;;) {
            auto n = co_await src->read_some(buf);
            if (!n) throw std::runtime_error("read failed: " + to_string(n.error()));
            if (*n == 0) break;
            if (got == 0) {
                timeouts_before = kernel_timeouts(t.peer->pid());
                ours_before = t.stack->counters();
            }
            if (got < last_window && got + *n >= last_window) {
                timeouts_after = kernel_timeouts(t.peer->pid());
                ours_after = t.stack->counters();
            }
            crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
            got += *n;
        }
        EXPECT_EQ(got, kBytes);
        EXPECT_EQ(crc, expected);
    }());
    ASSERT_GE(timeouts_before, 0) << "no TCPTimeouts counter in the peer's namespace";
    EXPECT_EQ(timeouts_after - timeouts_before, 0) << "kernel retransmission time-outs while data kept arriving";
    EXPECT_EQ(ours_after.retransmission_timeouts, ours_before.retransmission_timeouts);
    EXPECT_GT(ours_after.duplicate_acks_sent, ours_before.duplicate_acks_sent);
    EXPECT_EQ(ours_after.reassembly_drops, 0u);  // the kernel never sends beyond the window we announce
}

// A segment that only extends the newest range beyond a hole changes nothing but the
// edge of one SACK block, so past the first few of a batch such segments share the
// batch's last ACK instead of each drawing a duplicate ACK of its own.
TEST(KernelPeerAcks, ASackPeerGetsFewerDuplicateAcksThanSegmentsBeyondAHole) {
    REQUIRE_NAMESPACES();
    constexpr std::size_t kBytes = 16u << 20;
    Tunnel t;
    ASSERT_TRUE(t.open({.faults = "drop=0.01", .seed = 5}));
    block_on([&]() -> Task<void> {
        auto src = co_await t.stack->connect(19);
        EXPECT_TRUE(src.has_value());
        if (!src) co_return;
        co_await ask_source(*src, kBytes);
        auto got = co_await with_timeout(read_to_end(*src), 120s);
        if (!got) {
            ADD_FAILURE() << "the transfer did not end within 120 s";
            co_return;
        }
        EXPECT_EQ(got->size(), kBytes);
        EXPECT_TRUE(*got == source_pattern(kBytes));
    }());
    const auto c = t.stack->counters();
    ASSERT_GT(c.out_of_order_segments, 0u) << "no segment arrived beyond a hole";
    // About one in fifteen in runs here; one per segment before.
    EXPECT_LT(c.duplicate_acks_sent, c.out_of_order_segments / 2)
        << c.duplicate_acks_sent << " duplicate ACKs for " << c.out_of_order_segments << " segments";
}

INSTANTIATE_TEST_SUITE_P(Drops, KernelPeerLoss, ::testing::Values("0.01", "0.05"),
                         [](const auto& info) { return std::string(info.param[3] == '1' ? "OnePercent" : "FivePercent"); });

TEST(KernelPeerFlow, ASlowReaderStopsUsAndWeResumeAfterThePersistProbe) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({}, StackOptions{.send_buffer = 1 << 20}));
    block_on([&]() -> Task<void> {
        // The kernel does not read for 1.5 s: its window closes while we keep writing.
        auto up = random_bytes(12 << 20, 5);
        auto sink = co_await t.stack->connect(9);
        EXPECT_TRUE(sink.has_value());
        std::string hdr = "1500\n";
        co_await write_or_throw(*sink, std::span(reinterpret_cast<const std::uint8_t*>(hdr.data()), hdr.size()));
        co_await write_or_throw(*sink, up);
        sink->shutdown_send();
        auto digest = co_await read_to_end(*sink);
        EXPECT_EQ(std::string(digest.begin(), digest.end()), crc32_hex(up));

        // We stop reading: the kernel's source must wait for our window, then finish.
        auto src = co_await t.stack->connect(19);
        co_await ask_source(*src, 10 << 20);
        co_await sleep_for(1s);
        auto down = co_await read_to_end(*src);
        EXPECT_TRUE(down == source_pattern(10 << 20));
    }());
}

TEST(KernelPeerMany, ManyConnectionsUdpAndIpv4) {
    REQUIRE_NAMESPACES();
    Tunnel v6, v4;
    ASSERT_TRUE(v6.open({}));
    ASSERT_TRUE(v4.open({.family = 4}));
    block_on([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<bool>> results;
        for (int i = 0; i < 16; ++i) {
            Stack& s = i % 2 ? *v4.stack : *v6.stack;
            results.push_back(asio::co_spawn(ex, echo_round_trip(s, random_bytes(256 * 1024, 10 + i)), asio::use_future));
        }
        co_await sleep_for(10ms);
        for (auto& r : results) {
            while (r.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
            EXPECT_TRUE(r.get());
        }

        for (Tunnel* t : {&v6, &v4}) {
            auto u = t->stack->bind_udp(0);
            EXPECT_TRUE(u.has_value());
            auto msg = random_bytes(1200, 99);
            EXPECT_TRUE(u->send_to(7, msg).has_value());
            auto d = co_await with_timeout(u->recv(), 5s);
            EXPECT_TRUE(d.has_value());
            if (d && *d) {
                EXPECT_EQ((*d)->src_port, 7);
                EXPECT_TRUE((*d)->data == msg);
            }
            EXPECT_EQ(u->send_to(7, random_bytes(2000, 1)).error(), NetError::message_too_large);
            EXPECT_EQ(t->stack->bind_udp(u->local_port()).error(), NetError::address_in_use);
        }
    }());
}

TEST(KernelPeerCdTunnel, HandshakeThenConnectionsThroughTheSoftwareTunnel) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({.mtu = 16000, .cdtunnel = true}));
    EXPECT_EQ(t.info.client_address, "fd00::1");
    EXPECT_EQ(t.info.server_address, "fd00::2");
    EXPECT_EQ(t.info.mtu, 16000);
    EXPECT_EQ(t.info.server_rsd_port, 58783);
    block_on([&]() -> Task<void> { EXPECT_TRUE(co_await echo_round_trip(*t.stack, random_bytes(4 << 20, 7))); }());
}


TEST(KernelPeerCdTunnel, RsdHandshakeThroughTheTunnel) {
    REQUIRE_NAMESPACES();
    Tunnel t;
    ASSERT_TRUE(t.open({.cdtunnel = true}));
    int listener = listen_in_namespace_of(t.peer->pid(), "fd00::2", t.info.server_rsd_port);
    ASSERT_GE(listener, 0);
    std::unique_ptr<rxpc_testing::Responder> device;
    std::thread server([&] {
        int fd = accept_within(listener, 10000);
        if (fd < 0) return;
        device = std::make_unique<rxpc_testing::Responder>(
            fd, rxpc_testing::ResponderOptions{}, [](rxpc_testing::Responder& r, std::uint32_t stream, const pellix::XPCMessage& m) {
                if (stream != 1 || !m.message) return;
                const auto* d = std::get_if<pellix::XpcDictionary>(&m.message->value());
                if (!d || !d->get("MessageType")) return;
                pellix::XpcDictionary entry;
                entry.insert("Entitlement", pellix::XPCObject(std::string("com.apple.private.dt")));
                entry.insert("Port", pellix::XPCObject(std::string("50123")));
                pellix::XpcDictionary services;
                services.insert("com.apple.instruments.dtservicehub", pellix::XPCObject(std::move(entry)));
                pellix::XpcDictionary reply;
                reply.insert("MessagingProtocolVersion", pellix::XPCObject(std::uint64_t{7}));
                reply.insert("UUID", pellix::XPCObject(std::string("device-uuid")));
                reply.insert("Properties", pellix::XPCObject(pellix::XpcDictionary()));
                reply.insert("Services", pellix::XPCObject(std::move(services)));
                r.send_message(1, pellix::XPCMessage(pellix::XPCFlag::Custom(0x101), pellix::XPCObject(std::move(reply))));
            });
    });
    auto table = block_on([&]() -> Task<std::expected<pellix::services::rsd::RsdHandshake, pellix::PellixError>> {
        auto stream = co_await pellix::services::core_device_proxy::connect_port(*t.stack, t.info.server_rsd_port);
        if (!stream) co_return std::unexpected(stream.error());
        co_return co_await pellix::services::rsd::RsdHandshake::create(std::move(*stream));
    }());
    server.join();
    ::close(listener);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->uuid, "device-uuid");
    EXPECT_EQ(table->services.at("com.apple.instruments.dtservicehub").port, 50123);
}

}  // namespace netstack_kernel_test
