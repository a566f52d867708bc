// The iPhone screenshot pipeline around a capture that hands back a 4 MB PNG at once:
// what one call costs beyond copying the picture, eight callers of one phone at once
// (one capture, seven copies), and the byte counter on the Instruments connection
// against the bare stream (a socket pair, 64 KiB reads).
#include "velmora_ios/screenshot/entry.hpp"
#include "velmora_ios/screenshot/seams.hpp"

#include "pellix/read_write.hpp"

#include "velmora_base/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

namespace shot = velmora_ios::screenshot;
namespace vb = velmora_base;

namespace {

constexpr std::size_t kPng = 4u << 20;

class NoProvider final : public pellix::provider::PellixProvider {
public:
    std::string debug() const override { return "NoProvider"; }
    vb::Task<pellix::Result<pellix::Pellix>> connect(std::uint16_t) const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device in this benchmark"));
    }
    const std::string& label() const override { return label_; }
    vb::Task<pellix::Result<pellix::pairing_file::PairingFile>> get_pairing_file() const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device in this benchmark"));
    }

private:
    std::string label_ = "velmora";
};

const shot::Png& picture() {
    static const shot::Png png(kPng, 0x5a);
    return png;
}

// An iOS 16 phone whose classic capture answers at once with the picture.
const shot::Seams& seams() {
    static const shot::Seams s = [] {
        shot::Seams s = shot::default_seams();
        s.log = [](const std::string&) {};
        s.provider_for = [](std::string) -> vb::Task<std::expected<shot::ProviderPtr, std::string>> {
            co_return shot::ProviderPtr(std::make_unique<NoProvider>());
        };
        s.read_version = [](const pellix::provider::PellixProvider&) -> vb::Task<std::expected<std::string, std::string>> {
            co_return std::string("16.7.2");
        };
        s.classic = [](const pellix::provider::PellixProvider&, std::string, const shot::Seams&)
            -> vb::Task<shot::PngResult> { co_return picture(); };
        return s;
    }();
    return s;
}

void BM_CopyOfThePicture(benchmark::State& state) {
    for (auto _ : state) {
        shot::Png copy = picture();
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kPng);
}
BENCHMARK(BM_CopyOfThePicture)->Unit(benchmark::kMicrosecond);

// One call through the entry: single flight, routing, the copy to the caller.
void BM_OneCall(benchmark::State& state) {
    for (auto _ : state) {
        auto png = vb::block_on(shot::take_screenshot("bench-one", seams()));
        if (!png || png->size() != kPng) state.SkipWithError("the capture failed");
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_OneCall)->Unit(benchmark::kMicrosecond);

// Eight callers of one phone at the same moment: one leads, the others join it.
void BM_EightCallersOfOnePhone(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::future<shot::PngResult>> calls;
        calls.reserve(8);
        for (int i = 0; i < 8; ++i)
            calls.push_back(boost::asio::co_spawn(vb::runtime_executor(), shot::take_screenshot("bench-eight", seams()),
                                                  boost::asio::use_future));
        for (auto& c : calls) {
            auto png = c.get();
            if (!png || png->size() != kPng) state.SkipWithError("a capture failed");
        }
    }
}
BENCHMARK(BM_EightCallersOfOnePhone)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reads 64 MiB in 64 KiB pieces from a socket pair whose other end a thread fills.
template <bool Counted>
void read_socket_pair(benchmark::State& state) {
    constexpr std::size_t kTotal = 64u << 20;
    for (auto _ : state) {
        boost::asio::local::stream_protocol::socket a(vb::runtime_executor()), b(vb::runtime_executor());
        boost::asio::local::connect_pair(a, b);
        int writer_fd = b.release();
        std::thread writer([writer_fd] {
            std::vector<std::uint8_t> chunk(64 * 1024, 1);
            std::size_t sent = 0;
            while (sent < kTotal) {
                auto n = ::write(writer_fd, chunk.data(), chunk.size());
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            ::close(writer_fd);
        });
        pellix::BoxedReadWrite stream = pellix::make_unix_stream(std::move(a));
        auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
        if constexpr (Counted) stream = std::make_unique<shot::CountingStream>(std::move(stream), rx);
        auto read_all = [](pellix::ReadWrite& s) -> vb::Task<std::size_t> {
            std::vector<std::uint8_t> buf(64 * 1024);
            std::size_t got = 0;
            for (;;) {
                auto n = co_await s.read_some(buf);
                if (!n || *n == 0) break;
                got += *n;
            }
            co_return got;
        };
        const std::size_t got = vb::block_on(read_all(*stream));
        writer.join();
        if (got != kTotal) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kTotal);
}
void BM_BareStreamRead(benchmark::State& state) { read_socket_pair<false>(state); }
void BM_CountingStreamRead(benchmark::State& state) { read_socket_pair<true>(state); }
BENCHMARK(BM_BareStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountingStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
