// The tunnel's TCP engine fed segments from the device side. The stack connects;
// the input then describes the segments the peer sends (flags, sequence and
// acknowledgement offsets from the numbers in play, window, payload), each built
// with correct checksums so the engine's state machine, not the checksum test,
// sees them. The application side reads what arrives and sends once. The input's
// end ends the carrier, which must end every task of the stack.
#include "netstack/packet.hpp"
#include "pellix/netstack.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

using namespace pellix::netstack;
namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kPeerPort = 58783;

struct Feed {
    std::span<const std::uint8_t> input;
    std::size_t pos = 0;
    std::optional<std::uint32_t> our_isn;
    std::uint16_t our_port = 0;
    std::uint32_t peer_isn = 0x10000000;
    std::uint32_t peer_sent = 0;  // payload bytes and SYN/FIN counted from the ISN
    IpAddr local, peer;
};

class FuzzCarrier final : public Carrier {
public:
    explicit FuzzCarrier(Feed& feed) : feed_(feed) {}

    Task<std::size_t> read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec) override {
        // Nothing to answer until the stack has sent its SYN.
        for (int spins = 0; !feed_.our_isn && spins < 64; ++spins)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        std::vector<std::uint8_t> packet;
        if (!feed_.our_isn || !next_segment(packet)) {
            ec = asio::error::eof;
            co_return 0;
        }
        const std::size_t n = std::min(packet.size(), buf.size());
        std::copy_n(packet.begin(), n, buf.begin());
        co_return n;
    }

    Task<void> write_all(std::span<const std::uint8_t> data, boost::system::error_code&) override {
        // Learn our own ISN and port from the first SYN; everything else is dropped.
        std::size_t off = 0;
        while (off < data.size()) {
            std::size_t len = 0;
            if (packet_length(data.subspan(off), len) != FrameStatus::complete || off + len > data.size()) break;
            if (auto ip = parse_ip_packet(data.subspan(off, len)))
                if (auto seg = parse_tcp(*ip); seg && (seg->flags & tcp_flag::syn) && !feed_.our_isn) {
                    feed_.our_isn = seg->seq;
                    feed_.our_port = seg->src_port;
                }
            off += len;
        }
        co_return;
    }

    void close() override {}

private:
    // One record: flags, sequence offset, acknowledgement offset (signed bytes),
    // window (in 256-byte units), payload length, payload.
    bool next_segment(std::vector<std::uint8_t>& out) {
        auto& in = feed_.input;
        if (in.size() - feed_.pos < 5) return false;
        const std::uint8_t* r = in.data() + feed_.pos;
        const std::size_t len = std::min<std::size_t>(r[4], in.size() - feed_.pos - 5);
        TcpSegment seg;
        seg.src_port = kPeerPort;
        seg.dst_port = feed_.our_port;
        seg.flags = r[0] & 0x3F;
        seg.seq = feed_.peer_isn + feed_.peer_sent + static_cast<std::uint32_t>(static_cast<std::int8_t>(r[1]));
        seg.ack = *feed_.our_isn + 1 + static_cast<std::uint32_t>(static_cast<std::int8_t>(r[2]) * 64);
        seg.window = static_cast<std::uint16_t>(r[3] << 8);
        if (seg.flags & tcp_flag::syn) {
            seg.mss = 1200;
            seg.wscale = static_cast<std::uint8_t>(r[3] & 0x0F);
            seg.sack_permitted = (r[0] & 0x40) != 0;
        }
        seg.payload = in.subspan(feed_.pos + 5, len);
        feed_.pos += 5 + len;
        feed_.peer_sent += static_cast<std::uint32_t>(len) + ((seg.flags & tcp_flag::syn) ? 1 : 0) +
                           ((seg.flags & tcp_flag::fin) ? 1 : 0);
        build_tcp(out, feed_.peer, feed_.local, seg);
        return true;
    }

    Feed& feed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    Feed feed;
    feed.input = std::span(data, size);
    feed.local = *parse_ip("fd00::2");
    feed.peer = *parse_ip("fd00::1");
    StackOptions options;
    options.tick = std::chrono::milliseconds(1);
    options.time_wait = std::chrono::milliseconds(1);
    options.receive_buffer = 64 * 1024;
    options.send_buffer = 64 * 1024;
    auto stack = Stack::start(io.get_executor(), std::make_unique<FuzzCarrier>(feed), "fd00::2", "fd00::1", options);
    if (!stack) std::abort();
    bool done = false;
    auto app = [&]() -> Task<void> {
        auto stream = co_await stack->connect(kPeerPort);
        if (stream) {
            static constexpr std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
            (void)co_await stream->write_all(hello);
            std::vector<std::uint8_t> buf(4096);
            for (;;) {
                auto n = co_await stream->read_some(buf);
                if (!n || *n == 0) break;
            }
            stream->close();
        }
        done = true;
    };
    asio::co_spawn(io, app(), asio::detached);
    // The input's end ends the carrier, which ends the application side. The stack's
    // timer task would then sleep out one more tick before it sees the end; it is
    // stopped and dropped with the event loop instead of waited for, which is most of
    // the time an input took.
    while (!done && io.run_one()) {
    }
    stack->stop();
    io.poll();
    return 0;
}
