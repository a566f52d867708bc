// The iPhone screenshot pipeline around a capture that hands back a 4 MB PNG at
// once: what one call costs beside copying the bytes (target: under 20 µs more),
// eight callers of one phone at once (target: at most 1.2 times one call plus seven
// copies), and the byte-counting wrapper of the Instruments connection beside the
// bare stream (target: 98% or more of its rate; socketpair, 64 KiB reads).
#include "velmora_ios/screenshot.hpp"

#include "velmora_base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <unistd.h>

namespace {

namespace vb = velmora_base;
namespace shot = velmora_ios::screenshot;
using shot::Png;
using shot::PngResult;

constexpr std::size_t kPngSize = 4 << 20;

const Png& big_png() {
    static const Png png = [] {
        Png p(kPngSize);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
        return p;
    }();
    return png;
}

class NoDevice final : public pellix::provider::PellixProvider {
public:
    std::string debug() const override { return "NoDevice"; }
    vb::Task<pellix::Result<pellix::Pellix>> connect(std::uint16_t) const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device"));
    }
    const std::string& label() const override { return label_; }
    vb::Task<pellix::Result<pellix::pairing_file::PairingFile>> get_pairing_file() const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device"));
    }

private:
    std::string label_ = "velmora";
};

/// A 17.x phone whose capture returns the big PNG at once; lines go nowhere.
/// `gate`, when set, holds every capture until it is released.
shot::Seams seams_with(std::shared_future<void> gate = {}) {
    shot::Seams s = shot::default_seams();
    s.log = [](const std::string&) {};
    s.provider_for = [](std::string) -> vb::Task<std::expected<shot::ProviderPtr, std::string>> {
        co_return shot::ProviderPtr(std::make_unique<NoDevice>());
    };
    s.read_version = [](const pellix::provider::PellixProvider&) -> vb::Task<std::expected<std::string, std::string>> {
        co_return std::string("17.2.1");
    };
    s.modern = [gate](std::string, const shot::Seams&) -> vb::Task<PngResult> {
        if (gate.valid()) gate.wait();
        co_return big_png();
    };
    return s;
}

void BM_CopyOf4MbPng(benchmark::State& state) {
    for (auto _ : state) {
        Png copy = big_png();
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyOf4MbPng)->Unit(benchmark::kMicrosecond);

// The capture's own copy is in the comparison: one call makes it and the caller's
// copy, so the pipeline's cost is this minus two copies.
void BM_PipelineOneCall(benchmark::State& state) {
    const shot::Seams seams = seams_with();
    for (auto _ : state) {
        auto png = vb::block_on(shot::take_screenshot("bench-one", seams));
        benchmark::DoNotOptimize(png->data());
    }
}
BENCHMARK(BM_PipelineOneCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight callers of one phone: the first leads, seven join and copy the result.
void BM_EightCallersOfOnePhone(benchmark::State& state) {
    for (auto _ : state) {
        std::promise<void> open;
        const shot::Seams seams = seams_with(open.get_future().share());
        std::vector<std::future<PngResult>> calls;
        for (int i = 0; i < 8; ++i)
            calls.push_back(boost::asio::co_spawn(vb::runtime_executor(), shot::take_screenshot("bench-eight", seams),
                                                  boost::asio::use_future));
        // Let the seven joiners find the running attempt before it ends.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto start = std::chrono::steady_clock::now();
        open.set_value();
        for (auto& c : calls) benchmark::DoNotOptimize(c.get()->data());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_EightCallersOfOnePhone)->Unit(benchmark::kMicrosecond)->UseManualTime();

// 64 MiB through a socketpair in 64 KiB reads, bare and counted.
template <bool Counted>
void BM_InstrumentsStreamRead(benchmark::State& state) {
    constexpr std::size_t kTotal = 64 << 20;
    constexpr std::size_t kRead = 64 << 10;
    for (auto _ : state) {
        boost::asio::local::stream_protocol::socket a(vb::runtime_executor()), b(vb::runtime_executor());
        boost::asio::local::connect_pair(a, b);
        const int writer_fd = b.release();
        std::thread writer([writer_fd] {
            std::vector<char> chunk(kRead, 'x');
            std::size_t sent = 0;
            while (sent < kTotal) {
                auto n = ::write(writer_fd, chunk.data(), chunk.size());
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(writer_fd);
        });
        pellix::BoxedReadWrite stream = pellix::make_unix_stream(std::move(a));
        auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
        if constexpr (Counted) stream = std::make_unique<shot::CountingStream>(std::move(stream), rx);
        auto got = vb::block_on([](pellix::BoxedReadWrite s) -> vb::Task<std::size_t> {
            std::vector<std::uint8_t> buf(kRead);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await s->read_some(buf);
                if (!n || *n == 0) break;
                total += *n;
            }
            co_return total;
        }(std::move(stream)));
        writer.join();
        if (got != kTotal) state.SkipWithError("short read");
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(kTotal));
    }
}
BENCHMARK(BM_InstrumentsStreamRead<false>)->Name("BM_InstrumentsStreamBare")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstrumentsStreamRead<true>)->Name("BM_InstrumentsStreamCounted")->Unit(benchmark::kMillisecond);

}  // namespace
