// The bridge link's own time per line: packing a 58-character TEXT frame and
// reading it back through a pipe (Base64, AES, the checks). The serial line itself
// takes about 10 ms for such a frame at 115,200 baud; our share should stay far
// below (target: under 20 µs).
#include "velmora_ios/hid.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace hid = velmora_ios::hid;

void BM_HidTextFrameRoundTrip(benchmark::State& state) {
    const auto keys = hid::LinkKeys::builtin();
    const std::string text = "TEXT " + std::string(hid::kTextChunk, 'w');
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return state.SkipWithError("pipe");
    hid::LineReader reader(fds[0]);
    std::uint32_t seq = 0;
    for (auto _ : state) {
        const std::string line = hid::pack_frame(++seq, text, keys) + "\r\n";
        if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return state.SkipWithError("write");
        auto f = hid::read_frame(reader, std::chrono::seconds(1), keys);
        if (!f || f->text != text) return state.SkipWithError("frame did not come back");
        benchmark::DoNotOptimize(f->seq);
    }
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HidTextFrameRoundTrip);

void BM_HidPackTextFrame(benchmark::State& state) {
    const auto keys = hid::LinkKeys::builtin();
    const std::string text = "TEXT " + std::string(hid::kTextChunk, 'w');
    std::uint32_t seq = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hid::pack_frame(++seq, text, keys));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HidPackTextFrame);

}  // namespace
