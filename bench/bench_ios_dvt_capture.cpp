// iPhone screenshots through the Instruments channel against its stand-in
// (testing/iphone/dvt/dtx_peer.py) over loopback TCP, each screen a 4 MiB PNG, the
// whole entry as a console call takes it (an iOS 17 phone without a live tunnel):
//
// - cold: the first screenshot of a phone, so its Instruments actor builds the
//   connection (dial, the device's first message, the screenshot channel) and then
//   captures;
// - live: a screenshot of a phone whose actor is up, one capture on its channel.
//
// Targets: a live capture costs at most 20% of a cold one and moves the PNG at
// 40 MB/s or better. Every cold iteration uses a phone of its own, so a fresh
// connection; its actor stays up, idle, until the program ends. Both rows start slow
// and settle over the first few dozen captures (one run went 40 -> 15 ms cold and
// 27 -> 12 ms live over five repetitions), so the program first captures untimed for
// a while, each
// repetition of either row starts with one more, and every repetition measures the
// same settled path. The stand-in's own work (archiving the reply in Python) is
// inside both figures.
#include "velmora_ios/screenshot/entry.hpp"
#include "velmora_ios/screenshot/seams.hpp"

#include "peer_process.hpp"

#include "pellix/read_write.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

namespace shot = velmora_ios::screenshot;
namespace vb = velmora_base;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPng = 4u << 20;

class NoProvider final : public pellix::provider::PellixProvider {
public:
    std::string debug() const override { return "NoProvider"; }
    vb::Task<pellix::Result<pellix::Pellix>> connect(std::uint16_t) const override {
        co_return std::unexpected(pellix::PellixError::internal_error("the Instruments stand-in is dialled directly"));
    }
    const std::string& label() const override { return label_; }
    vb::Task<pellix::Result<pellix::pairing_file::PairingFile>> get_pairing_file() const override {
        co_return std::unexpected(pellix::PellixError::internal_error("the Instruments stand-in is dialled directly"));
    }

private:
    std::string label_ = "velmora";
};

vb::Task<std::expected<shot::DvtServer, vb::FailureText>> dial(int port) {
    boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(port));
    boost::system::error_code ec;
    co_await s.async_connect(at, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("dial the Instruments stand-in: " + ec.message());
    s.set_option(boost::asio::ip::tcp::no_delay(true));
    co_return co_await shot::open_remote_server(pellix::make_tcp_stream(std::move(s)), std::nullopt);
}

// The stand-in with its 4 MiB screen, and the seams of an iOS 17 phone that reach it.
struct Rig {
    fs::path dir;
    std::unique_ptr<PeerProcess> peer;
    shot::Seams seams;
    shot::Png png;
    std::string error;

    Rig() {
        char tmpl[] = "/tmp/velmora-bench-dvt-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error = "no temporary folder";
            return;
        }
        dir = tmpl;
        // Incompressible bytes behind the PNG signature: the path never decodes them.
        png.resize(kPng);
        std::mt19937 rng(25);
        for (auto& b : png) b = static_cast<std::uint8_t>(rng());
        const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        std::copy(std::begin(signature), std::end(signature), png.begin());
        std::ofstream(dir / "screen.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

        peer = std::make_unique<PeerProcess>(velmora_base::Command{
            .program = "/usr/bin/python3",
            .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/dvt/dtx_peer.py", "serve", "--png",
                     (dir / "screen.png").string()}});
        if (!peer->ok()) {
            error = "the Instruments stand-in did not start: " + peer->error();
            return;
        }
        const int port = peer->port();
        seams = shot::default_seams();
        seams.log = [](const std::string&) {};
        seams.provider_for = [](std::string) -> vb::Task<std::expected<shot::ProviderPtr, std::string>> {
            co_return shot::ProviderPtr(std::make_unique<NoProvider>());
        };
        seams.read_version = [](const pellix::provider::PellixProvider&)
            -> vb::Task<std::expected<std::string, std::string>> { co_return std::string("17.4.1"); };
        seams.tunnel_screenshot = [](std::string, bool) -> vb::Task<std::optional<shot::PngResult>> {
            co_return std::nullopt;  // no live tunnel: the Instruments channel answers
        };
        seams.build_dvt = [port](const pellix::provider::PellixProvider&)
            -> vb::Task<std::expected<shot::DvtServer, vb::FailureText>> { co_return co_await dial(port); };
        seams.ensure = [](std::optional<std::string>, std::string) -> vb::Task<std::expected<void, vb::FailureText>> {
            co_return std::unexpected(vb::FailureText("no developer image in this benchmark"));
        };
    }
    ~Rig() {
        peer.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

Rig& rig() {
    static Rig r;
    static const bool settled = [] {
        if (!r.error.empty()) return false;
        // A new phone every few captures, so the connection set-up settles too.
        for (int i = 0; i < 40; ++i)
            if (!vb::block_on(shot::take_screenshot("bench-settle-" + std::to_string(i / 4), r.seams))) return false;
        return true;
    }();
    (void)settled;
    return r;
}

bool capture(benchmark::State& state, const std::string& udid) {
    auto png = vb::block_on(shot::take_screenshot(udid, rig().seams));
    if (!png) {
        state.SkipWithError(png.error().c_str());
        return false;
    }
    if (*png != rig().png) {
        state.SkipWithError("the PNG came back changed");
        return false;
    }
    return true;
}

void BM_DvtColdCapture4MiB(benchmark::State& state) {
    if (!rig().error.empty()) return state.SkipWithError(rig().error.c_str());
    static int phones = 0;
    if (!capture(state, "bench-cold-" + std::to_string(++phones))) return;  // warms the stand-in
    for (auto _ : state) {
        if (!capture(state, "bench-cold-" + std::to_string(++phones))) return;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPng));
}
BENCHMARK(BM_DvtColdCapture4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_DvtLiveCapture4MiB(benchmark::State& state) {
    if (!rig().error.empty()) return state.SkipWithError(rig().error.c_str());
    if (!capture(state, "bench-live")) return;  // brings the phone's actor up (once)
    if (!capture(state, "bench-live")) return;  // warms the stand-in
    for (auto _ : state) {
        if (!capture(state, "bench-live")) return;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPng));
}
BENCHMARK(BM_DvtLiveCapture4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
