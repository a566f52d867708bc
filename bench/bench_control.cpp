// Android input: one touch message built and written through the control stream's
// async mutex onto a loopback socket (the peer drains it on its own thread).
#include "velmora_core/control.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <atomic>
#include <thread>

namespace asio = boost::asio;
using namespace velmora_core::control;

namespace {

struct Loopback {
    // Declared first so that it is destroyed last, after the sockets that refer to it.
    asio::io_context ctx;
    SharedControl control;
    asio::ip::tcp::socket peer{ctx};
    std::thread drain;

    Loopback() {
        // Port 0 lets the system pick a free one, which `local_endpoint` then reports.
        asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(ctx);
        // This blocking connect returns before `accept` is called, because the kernel completes
        // the handshake for a listening socket.
        client.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        control = std::make_shared<ControlStream>(std::move(client));
        // Started once `peer` is connected. Without a reader the socket buffers would fill and the
        // timed writes would stall.
        drain = std::thread([this] {
            std::array<char, 65536> buf;
            boost::system::error_code ec;
            while (!ec) peer.read_some(asio::buffer(buf), ec);
        });
    }
    ~Loopback() {
        // Ends the drain thread's blocking read with an error or end of stream, without which the
        // join would never return.
        control->socket().shutdown(asio::ip::tcp::socket::shutdown_both);
        drain.join();
    }

    // Runs one step to completion on this thread's own io_context.
    template <class Step>
    void run(Step step) {
        asio::co_spawn(ctx, step(), asio::detached);
        // A finished `run` leaves the context stopped; without the restart the second step would
        // not execute.
        ctx.restart();
        ctx.run();
    }
};

}  // namespace

static void BM_InjectTouch(benchmark::State& state) {
    Loopback lo;
    std::int32_t x = 0;
    for (auto _ : state) {
        lo.run([&]() -> velmora_base::Task<void> {
            // The mask cycles x through 0 to 1023, inside the 1080-pixel width: call 1025 sends 0
            // again.
            auto r = co_await inject_touch(lo.control, "move", x++ & 1023, 500, 1080, 2400);
            benchmark::DoNotOptimize(r);
        });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectTouch);

static void BM_Tap(benchmark::State& state) {
    Loopback lo;
    for (auto _ : state) {
        lo.run([&]() -> velmora_base::Task<void> {
            auto r = co_await tap(lo.control, 540, 1200, 1080, 2400);
            benchmark::DoNotOptimize(r);
        });
    }
    // One item is a whole tap, however many messages it takes.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tap);

// Encoding alone, with no socket or coroutine, to set against the touch row above.
static void BM_EncodeTouch(benchmark::State& state) {
    std::array<std::uint8_t, touch_msg_size> out;
    std::int32_t x = 0;
    for (auto _ : state) {
        encode_touch(out, "move", x++, 500, 1080, 2400);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EncodeTouch);
