// Decoding adb output: every adb call goes through lossy UTF-8 decoding.
#include "velmora_base/text.hpp"

#include <benchmark/benchmark.h>

static void BM_LossyUtf8Ascii(benchmark::State& state) {
    std::string input(64 * 1024, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(velmora_base::lossy_utf8(input));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_LossyUtf8Ascii);

static void BM_LossyUtf8Mixed(benchmark::State& state) {
    // Each repeat is 16 bytes: a two-byte and a four-byte character, some ASCII, and a lone 0xFF,
    // which is never valid UTF-8. 4096 repeats give exactly 64 KiB, so both benchmarks report
    // throughput over the same input size.
    std::string input;
    while (input.size() < 64 * 1024) input += "caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF ok ";
    for (auto _ : state) benchmark::DoNotOptimize(velmora_base::lossy_utf8(input));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_LossyUtf8Mixed);
