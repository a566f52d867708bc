// The Android video task's own share of the time per packet: a 24 Mbit/s 60 fps
// stream (about 50 KB a frame, a key frame each second) from a loopback socket to a
// frame channel that only counts what it gets.
#include "app_lib/video.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <random>
#include <thread>

using namespace app_lib;
namespace vb = velmora_base;

namespace {

constexpr std::size_t FRAME_BYTES = 24'000'000 / 8 / 60;

class CountingChannel final : public Channel {
public:
    bool send(const Json&) override { return true; }
    bool send_bytes(std::string_view) override { return true; }
    bool send_json(std::string_view text) override {
        ++messages;
        bytes += text.size();
        return true;
    }
    std::size_t messages = 0;
    std::size_t bytes = 0;
};

// One access unit: a slice NAL with random bytes (start codes cannot appear in them
// after the emulation-prevention rule, so none are made here either).
std::string access_unit(std::mt19937& rng, bool key) {
    std::string au("\x00\x00\x00\x01", 4);
    au.push_back(key ? '\x65' : '\x41');
    std::uniform_int_distribution<int> byte(1, 255);
    while (au.size() < FRAME_BYTES) au.push_back(static_cast<char>(byte(rng)));
    return au;
}

std::string packet(std::uint64_t head, const std::string& payload) {
    std::string out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(head >> (8 * i)));
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
    return out + payload;
}

std::string stream(int frames) {
    std::mt19937 rng(7);
    std::string config("\x00\x00\x00\x01\x67\x64\x00\x1f\xac\x00\x00\x00\x01\x68\xeb\xe3", 16);
    std::string s = packet(1ull << 63, config);
    for (int i = 0; i < frames; ++i) {
        bool key = i % 60 == 0;
        s += packet((key ? 1ull << 62 : 0) | static_cast<std::uint64_t>(i) * 16'667, access_unit(rng, key));
    }
    return s;
}

void BM_SocketToChannel(benchmark::State& state) {
    const int frames = 600;
    const std::string bytes = stream(frames);
    for (auto _ : state) {
        auto ex = vb::runtime_executor();
        boost::asio::ip::tcp::acceptor acceptor(ex, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        boost::asio::ip::tcp::socket phone(ex);
        phone.connect(acceptor.local_endpoint());
        auto ours = acceptor.accept();
        std::thread writer([&] {
            boost::asio::write(phone, boost::asio::buffer(bytes));
            phone.close();
        });
        CountingChannel channel;
        vb::block_on([](boost::asio::ip::tcp::socket s, CountingChannel& ch) -> vb::Task<void> {
            (void)co_await forward_loop(s, ch, false);
        }(std::move(ours), channel));
        writer.join();
        benchmark::DoNotOptimize(channel.bytes);
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SocketToChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-packet work alone: Annex-B to length-prefixed and the packet event's JSON.
void BM_PacketConversion(benchmark::State& state) {
    std::mt19937 rng(7);
    const std::string au = access_unit(rng, false);
    std::vector<std::uint8_t> converted;
    std::string json;
    for (auto _ : state) {
        nals_to_avcc(Bytes(reinterpret_cast<const std::uint8_t*>(au.data()), au.size()), converted);
        json.clear();
        write_packet_event(json, false, converted, 123456);
        benchmark::DoNotOptimize(json.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(au.size()));
}
BENCHMARK(BM_PacketConversion)->Unit(benchmark::kMicrosecond);

}  // namespace
