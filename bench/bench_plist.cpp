// Property-list codec: large data values (developer images, screenshots travel as
// data) and wide dictionaries (app lists, device values). With libplist present at
// configure time (a bench-only peer, see scripts/bench), its rows decode and encode
// the same bytes.
#include "pellix/plist.hpp"

#include <benchmark/benchmark.h>

#if VELMORA_BENCH_LIBPLIST
#include <plist/plist.h>
#endif

#include <random>

namespace {

using namespace pellix::plist;

// Seeding with a constant makes the 10 MiB of bytes identical on each call and run, so the encode
// and decode benchmarks work on the same value and their timings can be compared between builds.
// Each draw yields 32 bits, of which the cast keeps the low 8.
Value big_data() {
    std::mt19937 rng(1);
    Data d(10u * 1024 * 1024);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return Dictionary{{"ImageSignature", std::move(d)}};
}

// The index keeps the 1000 keys distinct, from CFBundleIdentifier.0 to CFBundleIdentifier.999, so
// no insert meets a key that is already there. The values differ as well, which leaves no repeated
// string among the entries.
Value wide_dictionary() {
    Dictionary d;
    for (int i = 0; i < 1000; ++i) d.insert("CFBundleIdentifier." + std::to_string(i), "com.example.app" + std::to_string(i));
    return d;
}

void BM_EncodeBinaryData10MB(benchmark::State& state) {
    const Value v = big_data();
    for (auto _ : state) benchmark::DoNotOptimize(to_binary(v));
    // The rate is over the raw payload, 10 * 1024 * 1024 = 10485760 bytes per iteration, not over
    // the encoded output. The XML encoder below uses the same figure, so the two encode rates
    // compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10 * 1024 * 1024);
}
BENCHMARK(BM_EncodeBinaryData10MB);

void BM_DecodeBinaryData10MB(benchmark::State& state) {
    // Encoding happens once, before the loop, so only from_binary is timed. The decoded result is
    // a temporary, so its destruction falls inside each iteration too.
    const auto bytes = *to_binary(big_data());
    for (auto _ : state) benchmark::DoNotOptimize(from_binary(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBinaryData10MB);

void BM_EncodeXmlData10MB(benchmark::State& state) {
    const Value v = big_data();
    for (auto _ : state) benchmark::DoNotOptimize(to_xml(v));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10 * 1024 * 1024);
}
BENCHMARK(BM_EncodeXmlData10MB);

void BM_DecodeXmlData10MB(benchmark::State& state) {
    const auto text = *to_xml(big_data());
    for (auto _ : state) benchmark::DoNotOptimize(from_xml(text));
    // The decode rate counts the input text. XML property lists carry data as base64, four
    // characters for three bytes, so this rate covers about a third more bytes than the payload
    // holds.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeXmlData10MB);

void BM_EncodeBinaryDict1000(benchmark::State& state) {
    const Value v = wide_dictionary();
    for (auto _ : state) benchmark::DoNotOptimize(to_binary(v));
}
BENCHMARK(BM_EncodeBinaryDict1000);

void BM_DecodeBinaryDict1000(benchmark::State& state) {
    const auto bytes = *to_binary(wide_dictionary());
    for (auto _ : state) benchmark::DoNotOptimize(from_binary(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBinaryDict1000);

void BM_EncodeXmlDict1000(benchmark::State& state) {
    const Value v = wide_dictionary();
    for (auto _ : state) benchmark::DoNotOptimize(to_xml(v));
}
BENCHMARK(BM_EncodeXmlDict1000);

void BM_DecodeXmlDict1000(benchmark::State& state) {
    const auto text = *to_xml(wide_dictionary());
    for (auto _ : state) benchmark::DoNotOptimize(from_xml(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeXmlDict1000);

#if VELMORA_BENCH_LIBPLIST

void BM_LibplistDecodeBinaryDict1000(benchmark::State& state) {
    const auto bytes = *to_binary(wide_dictionary());
    for (auto _ : state) {
        // Resetting p to null each round is what lets the check below detect a refused input. On
        // success the tree belongs to this loop, and freeing it here puts the release in the
        // timing, as with pellix's temporaries.
        plist_t p = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &p);
        if (!p) return state.SkipWithError("libplist refused the bytes");
        plist_free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibplistDecodeBinaryDict1000);

void BM_LibplistEncodeBinaryDict1000(benchmark::State& state) {
    const auto bytes = *to_binary(wide_dictionary());
    plist_t p = nullptr;
    // The tree is built once and only read by the loop, so it is freed after the last iteration.
    // The output buffer is new each round and must go back through plist_to_bin_free.
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &p);
    for (auto _ : state) {
        char* out = nullptr;
        std::uint32_t n = 0;
        plist_to_bin(p, &out, &n);
        benchmark::DoNotOptimize(out);
        plist_to_bin_free(out);
    }
    plist_free(p);
}
BENCHMARK(BM_LibplistEncodeBinaryDict1000);

void BM_LibplistDecodeXmlDict1000(benchmark::State& state) {
    const auto text = *to_xml(wide_dictionary());
    for (auto _ : state) {
        plist_t p = nullptr;
        plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &p);
        if (!p) return state.SkipWithError("libplist refused the text");
        plist_free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibplistDecodeXmlDict1000);

#endif

}  // namespace
