// The MCP endpoint: a tools/call of a parameterless tool answered over one keep-alive
// HTTP connection (the agent's whole round trip on loopback), and our own share of it
// (parse the body, dispatch, frame the answer as an event) without the socket.
//
// BM_SdkTapBesideReferenceEcho is the agent's view: the official MCP client calls
// `velmora_tap` here and `echo` on the SDK's reference server, one call to each in
// turn (bench/node/tap_vs_echo.mjs). It needs node and the packages that
// `scripts/setup --bench` installs in bench/node; without them it is skipped.
#include "velmora_base/process.hpp"
#include "velmora_core/control.hpp"
#include "velmora_core/json.hpp"
#include "velmora_mcp/lib.hpp"
#include "velmora_mcp/server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace velmora_mcp;

namespace {

// Measures a tool call at three depths: over a raw socket, in process without one, and from a Node
// client script. The two server benchmarks run start_sse_server on a thread of its own, learn its
// port through a promise that on_listening fulfils, and take it down by cancelling the token,
// waiting for its future and joining the thread. The raw client must send kInit first, because the
// session id in that answer goes into the header of each later call. The in-process one hands the
// parsed kCall straight to the handler and needs no session.
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velmora_rotate_device","arguments":{}}})";
constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})";

std::string post(std::uint16_t port, std::string_view body, std::string_view session) {
    std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    // The initialize request has no session yet and passes an empty one, which leaves the header
    // out.
    if (!session.empty()) r += "Mcp-Session-Id: " + std::string(session) + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

// Reads one chunked event-stream response off a keep-alive connection.
std::string read_response(asio::ip::tcp::socket& s, std::string& buf) {
    // Matches the zero-length last chunk. The leading line break belongs to the chunk before it,
    // so a size line such as "10" is not taken for the end. read_until may read past the match;
    // those bytes stay in buf for the next call, which is why the caller keeps one buffer per
    // connection.
    auto end = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n0\r\n\r\n");
    std::string out = buf.substr(0, end);
    buf.erase(0, end);
    return out;
}

void BM_ToolsCallRoundTrip(benchmark::State& state) {
    asio::io_context server_io;
    velmora_base::CancellationToken token;
    std::promise<std::uint16_t> bound;
    ServerOptions options;
    options.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
    auto done = asio::co_spawn(server_io,
                               start_sse_server(0, std::nullopt, token, std::make_shared<KeyboardSlot>(), HostHooks{},
                                                options),
                               asio::use_future);
    std::thread runner([&] { server_io.run(); });
    // Blocks until the server has its port, since port 0 lets the kernel choose one.
    auto port = bound.get_future().get();

    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // Keeps Nagle's algorithm from holding back small writes, which would show up in the timing.
    s.set_option(asio::ip::tcp::no_delay(true));
    std::string buf;
    asio::write(s, asio::buffer(post(port, kInit, {})));
    auto head = read_response(s, buf);
    auto at = head.find("Mcp-Session-Id: ");
    // The header name with its colon and space is 16 characters long; the id is taken as the 32
    // after it.
    auto session = head.substr(at + 16, 32);
    auto request = post(port, kCall, session);

    for (auto _ : state) {
        asio::write(s, asio::buffer(request));
        benchmark::DoNotOptimize(read_response(s, buf));
    }
    s.close();
    // run() on the other thread returns only when its work is done, so the server is cancelled and
    // awaited before the join.
    token.cancel();
    done.get();
    runner.join();
}
// The server works on another thread, so this thread's CPU time would miss its share.
BENCHMARK(BM_ToolsCallRoundTrip)->UseRealTime();

void BM_ToolsCallOwnShare(benchmark::State& state) {
    asio::io_context io;
    auto shared = std::make_shared<Shared>(io.get_executor());
    auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
    const std::string body(kCall);
    for (auto _ : state) {
        asio::co_spawn(
            io,
            [&]() -> velmora_base::Task<void> {
                auto message = velmora_core::json::parse(body);
                auto response = co_await mcp->handle_request(*message);
                auto event = "data: " + response.dump() + "\n\n";
                benchmark::DoNotOptimize(event);
            },
            asio::detached);
        io.run();
        // Clears the stopped state that run() leaves behind, so the next iteration's coroutine
        // gets to run.
        io.restart();
    }
}
BENCHMARK(BM_ToolsCallOwnShare);

// Sorts its own copy. An odd count gives the middle value, an even one the mean of the middle two:
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. Needs at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One run of the client script against a server whose console shows an Android phone;
// the phone's end of the control stream reads and drops what the taps send.
void BM_SdkTapBesideReferenceEcho(benchmark::State& state) {
    const std::filesystem::path node_dir = VELMORA_SOURCE_DIR "/bench/node";
    // Checked before any thread starts, so this return has nothing to stop or join.
    if (!std::filesystem::exists(node_dir / "node_modules/@modelcontextprotocol/server-everything")) {
        state.SkipWithError("reference server missing: run scripts/setup --bench");
        return;
    }
    asio::io_context server_io;
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket phone_end(server_io);
    phone_end.connect(acceptor.local_endpoint());
    auto control = std::make_shared<velmora_core::control::ControlStream>(acceptor.accept());
    std::thread phone([&phone_end] {
        std::vector<char> sink(64 * 1024);
        boost::system::error_code ec;
        while (!ec) phone_end.read_some(asio::buffer(sink), ec);
    });

    HostHooks hooks;
    // The hook holds its own reference to control, so the stream lives as long as the server may
    // ask for it.
    hooks.current_android = [control] {
        return ConsoleView<AndroidHandle>::of({"bench-phone", control, {1080, 2400}});
    };
    hooks.ask_connect_android = [](const std::string&) {};
    velmora_base::CancellationToken token;
    std::promise<std::uint16_t> bound;
    ServerOptions options;
    options.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
    auto done = asio::co_spawn(server_io,
                               start_sse_server(0, std::nullopt, token, std::make_shared<KeyboardSlot>(),
                                                std::move(hooks), options),
                               asio::use_future);
    std::thread runner([&] { server_io.run(); });
    const auto port = bound.get_future().get();

    const auto calls = std::to_string(state.range(0));
    for (auto _ : state) {
        velmora_base::Command script{.program = "node",
                                     .args = {(node_dir / "tap_vs_echo.mjs").string(), std::to_string(port), calls}};
        script.in = velmora_base::Stdio::null;
        auto ran = velmora_base::block_on(velmora_base::run_output(script));
        std::optional<velmora_core::json::Json> report;
        // report stays empty unless the script exits with success and prints JSON with both lists,
        // so one test below covers every failure.
        if (ran && ran->status.success()) {
            auto parsed = velmora_core::json::parse(ran->out);
            if (parsed && parsed->contains("tap_ms") && parsed->contains("echo_ms")) report = std::move(*parsed);
        }
        if (!report) {
            const std::string why = ran ? "client script failed: " + ran->err : ran.error();
            state.SkipWithError(why.c_str());
            // Leaves the loop rather than the function: the teardown below must still run, because
            // destroying a joinable std::thread ends the process.
            break;
        }
        const double tap = median((*report)["tap_ms"].get<std::vector<double>>());
        const double echo = median((*report)["echo_ms"].get<std::vector<double>>());
        // The reported time is the median tap, not the script's run time. It is given in seconds,
        // so 2 ms becomes 0.002.
        state.SetIterationTime(tap / 1e3);
        state.counters["tap_median_ms"] = tap;
        state.counters["echo_median_ms"] = echo;
    }

    token.cancel();
    // Waits for the server to finish before the control stream it writes taps to is shut down.
    done.get();
    // The phone sees its stream end and stops reading.
    boost::system::error_code ec;
    control->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    phone.join();
    runner.join();
}
// One iteration is a whole script run of 500 calls to each tool. The count is fixed at 1 because
// the library would otherwise judge from the few milliseconds reported that many more runs are
// needed.
BENCHMARK(BM_SdkTapBesideReferenceEcho)->Arg(500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
