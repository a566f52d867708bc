// XPC codec and HTTP/2 DATA throughput: every RemoteXPC reply and file transfer
// goes through these paths.
#include "pellix/xpc.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace pellix;

namespace {

// One 4 MiB value under a short key, so the time goes almost wholly to moving bulk bytes rather
// than to per-entry work.
XPCObject big_data_message() {
    XpcDictionary d;
    d.insert("Command", "Transfer");
    d.insert("Payload", std::vector<std::uint8_t>(4 * 1024 * 1024, 0xA5));
    return XPCObject(std::move(d));
}

// The opposite load: keys key-0 to key-999 are all distinct, so none replaces another, and each
// carries only an 8-byte integer, which leaves per-entry work to dominate.
XPCObject thousand_entries() {
    XpcDictionary d;
    for (int i = 0; i < 1000; ++i) d.insert("key-" + std::to_string(i), std::int64_t(i));
    return XPCObject(std::move(d));
}

// The message is built once: encoding leaves it as it was, so only the encoder is timed.
void encode(benchmark::State& state, const XPCObject& o) {
    const XPCMessage message(XPCFlag::Custom(0x101), o);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = message.encode(1);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    // Each pass encodes the same message, so the length kept from the last pass stands for all of
    // them.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void decode(benchmark::State& state, const XPCObject& o) {
    // Encoded once before the loop, so each pass decodes the same bytes and only the decoder is
    // timed.
    auto bytes = *XPCMessage(XPCFlag::Custom(0x101), o).encode(1);
    for (auto _ : state) benchmark::DoNotOptimize(XPCMessage::decode(bytes));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

}  // namespace

static void BM_XpcEncode4MiBData(benchmark::State& state) { encode(state, big_data_message()); }
BENCHMARK(BM_XpcEncode4MiBData);

static void BM_XpcDecode4MiBData(benchmark::State& state) { decode(state, big_data_message()); }
BENCHMARK(BM_XpcDecode4MiBData);

static void BM_XpcEncode1000Entries(benchmark::State& state) { encode(state, thousand_entries()); }
BENCHMARK(BM_XpcEncode1000Entries);

static void BM_XpcDecode1000Entries(benchmark::State& state) { decode(state, thousand_entries()); }
BENCHMARK(BM_XpcDecode1000Entries);

static void BM_XpcToPlist1000Entries(benchmark::State& state) {
    auto o = thousand_entries();
    for (auto _ : state) benchmark::DoNotOptimize(o.to_plist());
}
BENCHMARK(BM_XpcToPlist1000Entries);

// DATA frames over a socket pair; the peer thread returns credit for every frame, as
// a device does, so the client's flow control is part of what is measured.
static void BM_Http2DataThroughput(benchmark::State& state) {
    namespace asio = boost::asio;
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread peer([fd = fds[1]] {
        std::vector<std::uint8_t> buf(1 << 20);
        std::vector<std::uint8_t> pending;
        // The client's connection preface is not a frame and has to come off before parsing. It
        // may arrive split: if 10 of its 24 bytes come first, skip is 10 and the other 14 are
        // dropped from later reads.
        std::size_t preface_left = http2::kPreface.size();
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            pending.insert(pending.end(), buf.begin(), buf.begin() + n);
            std::size_t skip = std::min(preface_left, pending.size());
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(skip));
            preface_left -= skip;
            std::size_t at = 0;
            std::vector<std::uint8_t> credit;
            for (;;) {
                auto f = http2::Frame::parse(std::span(pending).subspan(at));
                // An incomplete frame ends the scan; its bytes stay in pending until a later read
                // brings the rest.
                if (!f || !*f) break;
                // Empty DATA frames use no window, and HTTP/2 forbids a WINDOW_UPDATE with an
                // increment of zero.
                if (auto* d = std::get_if<http2::DataFrame>(&(*f)->frame.value); d && !d->payload.empty()) {
                    // DATA counts against two windows, so the same credit goes back twice: on
                    // stream 0 for the whole connection and on the frame's own stream.
                    auto c = http2::WindowUpdateFrame{std::uint32_t(d->payload.size()), 0}.serialize();
                    auto s = http2::WindowUpdateFrame{std::uint32_t(d->payload.size()), d->stream_id}.serialize();
                    credit.insert(credit.end(), c.begin(), c.end());
                    credit.insert(credit.end(), s.begin(), s.end());
                }
                at += (*f)->consumed;
            }
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(at));
            // MSG_NOSIGNAL turns a send to a closed client into an error that ends the loop, where
            // SIGPIPE would kill the benchmark.
            if (!credit.empty() && ::send(fd, credit.data(), credit.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    });

    asio::io_context ctx;
    asio::local::stream_protocol::socket sock(ctx);
    sock.assign(asio::local::stream_protocol(), fds[0]);
    std::optional<Http2Client> client;
    asio::co_spawn(ctx, [&]() -> Task<void> {
        auto c = co_await Http2Client::create(make_unix_stream(std::move(sock)));
        if (c) client.emplace(std::move(*c));
    }, asio::detached);
    ctx.run();

    // The peer sends no SETTINGS, so HTTP/2's initial window of 65,535 bytes applies: 1 MiB is
    // over 16 times that, and a send cannot finish without returned credit.
    std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
    for (auto _ : state) {
        // A run that has used up its work leaves the context stopped; without restart the next run
        // would return at once and ok would stay false.
        ctx.restart();
        bool ok = false;
        asio::co_spawn(ctx, [&]() -> Task<void> { ok = (co_await client->send(1, chunk)).has_value(); }, asio::detached);
        ctx.run();
        if (!ok) {
            state.SkipWithError("send failed");
            // SkipWithError only marks the run as failed; leaving the loop is up to the caller.
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(chunk.size()));
    // The peer stops only when its read or send fails or the stream ends, so the client holding
    // the other end must go before the join, which would otherwise wait forever.
    client.reset();
    peer.join();
}
BENCHMARK(BM_Http2DataThroughput);
