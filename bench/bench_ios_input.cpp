// One bridge command line from the console to a ready tunnel: `ios_hid_send` looks
// the session's tunnel up, reads the line and hands the input to the tunnel with its
// time limit. The tunnel here answers at once, so what is measured is our share per
// line (target: under 50 µs). Each iteration sends a batch of lines from one
// coroutine on the runtime, as the console's command handler does.
#include "ios_input.hpp"

#include "app_lib/state.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

using namespace app_lib;
namespace vb = velmora_base;

namespace {

constexpr int kBatch = 100;

// A tunnel whose input is ready and that takes every input at once.
class ReadyTunnel final : public velmora_mcp::TunnelHandle {
public:
    bool input_ready() const override { return true; }
    std::optional<std::chrono::milliseconds> frame_age() const override { return std::nullopt; }
    vb::Task<std::expected<void, std::string>> input(velmora_mcp::TunnelInput in) override {
        benchmark::DoNotOptimize(in.index());
        taken.fetch_add(1, std::memory_order_relaxed);
        co_return std::expected<void, std::string>{};
    }
    std::atomic<std::uint64_t> taken{0};
};

const std::vector<std::string>& lines() {
    static const std::vector<std::string> l = {"MDOWN 540,1200", "M 560,1100", "MUP 560,1100", "K ENTER",
                                               "KEY HOME",       "TEXT hello, world"};
    return l;
}

void BM_IosHidSendOverReadyTunnel(benchmark::State& state) {
    const std::string line = lines()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(line);
    auto app = AppState::create();
    auto tunnel = std::make_shared<ReadyTunnel>();
    app->ios_session->value = IosSession{.udid = "bench-phone",
                                         .stop = make_stop_signal(),
                                         .receiver = nullptr,
                                         .bridge = nullptr,
                                         .tunnel_handle = tunnel,
                                         .screen_source = "tunnel"};
    auto batch = [](std::shared_ptr<AppState> st, std::string l) -> vb::Task<bool> {
        for (int i = 0; i < kBatch; ++i) {
            auto sent = co_await ios_input::ios_hid_send(st, l);
            if (!sent) co_return false;
        }
        co_return true;
    };
    for (auto _ : state) {
        if (!vb::block_on(batch(app, line))) return state.SkipWithError("a line was refused");
    }
    if (tunnel->taken.load() != static_cast<std::uint64_t>(state.iterations()) * kBatch)
        state.SkipWithError("the tunnel did not take every line");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_IosHidSendOverReadyTunnel)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
