// Macros: the listing of a folder of 1,000 macros of 100 events beside merely
// reading and parsing the same files, and Android playback over a socket pair
// with every event due at once (our cost per event, no waits).
#include "app_lib/macros.hpp"
#include "velmora_core/control.hpp"
#include "velmora_core/json.hpp"
#include "velmora_core/macro_engine.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace me = velmora_core::macro_engine;

namespace {

// Times macro listing and playback on generated data. sample cycles through touch down, touch up,
// scroll and text events 40 ms apart, and fills both the folder on disk and the playback run. The
// two listing benchmarks read that same folder, so their figures compare directly. Playback leaves
// the folder alone: it runs a coroutine on a local io_context and writes to a socket that a second
// thread keeps empty.
me::Macro sample(int n, int events) {
    me::Macro m{"Macro " + std::to_string(n), {}};
    for (int i = 0; i < events; ++i) {
        switch (i % 4) {
            case 0: m.events.push_back({std::uint64_t(i * 40), {me::MacroEvent::Touch{"down", 0.25 + i * 0.001, 0.5}}}); break;
            case 1: m.events.push_back({std::uint64_t(i * 40), {me::MacroEvent::Touch{"up", 0.25 + i * 0.001, 0.5}}}); break;
            case 2: m.events.push_back({std::uint64_t(i * 40), {me::MacroEvent::Scroll{0.5, 0.5, 0.0, -1.0}}}); break;
            default: m.events.push_back({std::uint64_t(i * 40), {me::MacroEvent::Text{"hello"}}}); break;
        }
    }
    return m;
}

// One folder for the whole run, made on first use and removed at exit.
const fs::path& folder() {
    // Built on the first call, so whichever benchmark asks first pays for writing the files,
    // before its timed loop starts.
    static struct Folder {
        fs::path path;
        Folder() {
            // mkdtemp overwrites the X's in place, so this has to be a writable array.
            char tmpl[] = "/tmp/velmora-bench-macros-XXXXXX";
            path = mkdtemp(tmpl);
            for (int i = 0; i < 1000; ++i) (void)app_lib::macros::save_macro_file(path, sample(i, 100));
        }
        ~Folder() { fs::remove_all(path); }
    } f;
    return f.path;
}

}  // namespace

static void BM_ListMacroFiles(benchmark::State& state) {
    const auto& dir = folder();
    for (auto _ : state) {
        auto list = app_lib::macros::list_macro_files(dir);
        if (!list || list->size() != 1000) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListMacroFiles)->Unit(benchmark::kMillisecond);

// The floor: every file read whole and parsed as JSON, nothing more.
static void BM_ReadAndParseOnly(benchmark::State& state) {
    const auto& dir = folder();
    for (auto _ : state) {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(dir)) {
            std::ifstream f(e.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            auto doc = velmora_core::json::parse(text);
            n += doc ? 1 : 0;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadAndParseOnly)->Unit(benchmark::kMillisecond);

static void BM_PlayEventsAndroid(benchmark::State& state) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ctx);
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // from the listen queue.
    client.connect(acceptor.local_endpoint());
    auto peer = acceptor.accept();
    auto control = std::make_shared<velmora_core::control::ControlStream>(std::move(client));
    // Without a reader the socket buffers could fill and stall playback.
    std::thread drain([&] {
        std::array<char, 65536> buf;
        boost::system::error_code ec;
        while (!ec) peer.read_some(asio::buffer(buf), ec);
    });
    auto macro = sample(0, 1000);
    // As built, the last event is due at 999 * 40 = 39,960 ms.
    for (auto& e : macro.events) e.timestamp_ms = 0;  // no waits: only our own cost
    for (auto _ : state) {
        asio::co_spawn(ctx, [&]() -> velmora_base::Task<void> {
            auto r = co_await me::play_events(control, 1080, 2400, macro.events, [] { return false; });
            benchmark::DoNotOptimize(r);
        }, asio::detached);
        // run() leaves the context stopped when it is out of work; without the restart the next
        // run() would return at once and the new coroutine would not start.
        ctx.restart();
        ctx.run();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    // Ends the peer's stream so that drain leaves its loop; joining first would wait forever.
    control->socket().shutdown(asio::ip::tcp::socket::shutdown_both);
    drain.join();
}
BENCHMARK(BM_PlayEventsAndroid)->Unit(benchmark::kMillisecond);
