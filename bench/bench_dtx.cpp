// DTX and keyed-archive throughput: the screenshot answer path (a large archived
// data object) and the small call path (selector plus archived arguments).
#include "pellix/keyed_archive.hpp"
#include "pellix/services/dvt/message.hpp"

#include <benchmark/benchmark.h>

using namespace pellix;
using namespace pellix::services::dvt;

namespace {

// The payload is `bytes` copies of 0x42, so `bytes` sets the size of the data object alone; the
// serialized message is longer by its headers and the archive's own structure.
Message screenshot_reply(std::size_t bytes) {
    Message m;
    m.message_header.conversation_index = 1;
    m.payload_header.msg_type = 3;
    m.data = plist::Value(plist::Data(bytes, 0x42));
    return m;
}

Message launch_call() {
    Message m;
    m.message_header.identifier = 7;
    m.message_header.channel = 2;
    m.message_header.expects_reply = true;
    m.payload_header.msg_type = 2;
    m.data = plist::Value("launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:");
    plist::Dictionary options;
    options.insert("StartSuspendedKey", false);
    options.insert("KillExisting", true);
    // The five archived arguments follow the order of the selector's five colons: an empty device
    // path, the bundle identifier, an empty environment, an empty argument list, then the options.
    m.aux = Aux{{},
                {*AuxValue::archived(plist::Value("")), *AuxValue::archived(plist::Value("com.example.app")),
                 *AuxValue::archived(plist::Value(plist::Dictionary{})), *AuxValue::archived(plist::Value(plist::Array{})),
                 *AuxValue::archived(plist::Value(options))}};
    return m;
}

void BM_ParseScreenshotReply(benchmark::State& state) {
    // Building and serializing happen once, before the loop, so the timing covers parsing alone.
    auto bytes = *screenshot_reply(static_cast<std::size_t>(state.range(0))).serialize();
    auto header = MessageHeader::parse(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    // `body` is a view into `bytes` starting after the 32 header bytes, so `bytes` must stay alive
    // and unmodified while the loop runs.
    std::span<const std::uint8_t> body(bytes.data() + 32, bytes.size() - 32);
    for (auto _ : state) {
        auto m = Message::parse_body(header, body);
        benchmark::DoNotOptimize(m);
    }
    // The rate counts the whole message, including the 32 header bytes that were parsed before
    // timing began.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseScreenshotReply)->Arg(64 * 1024)->Arg(2 * 1024 * 1024);

void BM_SerializeLaunchCall(benchmark::State& state) {
    auto m = launch_call();
    std::size_t n = 0;
    for (auto _ : state) {
        auto bytes = m.serialize();
        // The message never changes between iterations, so the size kept from the last one stands
        // for each of them in the total below.
        n = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SerializeLaunchCall);

void BM_ParseLaunchCall(benchmark::State& state) {
    auto bytes = *launch_call().serialize();
    auto header = MessageHeader::parse(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    // As in the screenshot benchmark, the header is split off untimed and each iteration parses
    // the same bytes again.
    std::span<const std::uint8_t> body(bytes.data() + 32, bytes.size() - 32);
    for (auto _ : state) {
        auto m = Message::parse_body(header, body);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseLaunchCall);

void BM_DecodeArchivedDictionary(benchmark::State& state) {
    plist::Dictionary d;
    // The keys run from "key0" to "key199", all distinct, so the dictionary holds 200 integer
    // entries.
    for (int i = 0; i < 200; ++i) d.insert("key" + std::to_string(i), plist::Value(i));
    auto bytes = *keyed_archive::encode(plist::Value(d));
    for (auto _ : state) {
        auto v = keyed_archive::decode(bytes);
        benchmark::DoNotOptimize(v);
    }
    // Throughput is measured against the encoded archive's size, not the size of the decoded
    // dictionary.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeArchivedDictionary);

}  // namespace
