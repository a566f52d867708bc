// Developer images: the downloader against local nginx (plain HTTP and TLS) beside
// the curl command on the same file, with the memory the download holds; the Cryptex
// payloads to the device-side responder over a socket pair and through the stand-in
// phone's tunnel; the shell's progress sink on a loopback download.
//
// The TLS rows trust a CA made at run time: run as root, the program starts itself
// again in a private mount namespace where the system bundle also holds that CA
// (both the downloader and the curl command read the system bundle). Without root
// the TLS and tunnel rows are skipped. VELMORA_BENCH_DDI_MIB sets the download size
// (512 by default), VELMORA_BENCH_CRYPTEX_MIB the Cryptex image (256).
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/downloader.hpp"
#include "velmora_ios/developer_image/progress.hpp"
#include "velmora_ios/device.hpp"

#include "app_lib/image_progress.hpp"
#include "fake_app.hpp"
#include "iphone_fixture.hpp"
#include "responder.hpp"
#include "tss_endpoint.hpp"
#include "tunnel_stand_in.hpp"

#include "pellix/xpc.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <benchmark/benchmark.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace {

namespace di = velmora_ios::developer_image;
namespace cx = velmora_ios::cryptex;
namespace vb = velmora_base;
namespace fs = std::filesystem;
using iphone_test::Json;
using iphone_test::read_file;
using iphone_test::run;
using iphone_test::StandIn;
using iphone_test::TempDir;
using iphone_test::write_file;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kInside = "VELMORA_BENCH_DDI_INSIDE";

std::size_t mib_from_env(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::size_t(std::atoi(v)) : fallback;
}

// ---- memory: the peak resident size since the last reset

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- the mirrors: nginx over a folder with one large file, plain and TLS

struct Mirrors {
    TempDir dir;
    std::size_t size = 0;
    std::unique_ptr<PeerProcess> plain;
    std::unique_ptr<PeerProcess> tls;  // only in the private namespace
    std::string http, https;

    Mirrors() {
        size = mib_from_env("VELMORA_BENCH_DDI_MIB", 512) << 20;
        fs::create_directories(dir.path() / "root");
        {
            std::ofstream out(dir.path() / "root" / "image.dmg", std::ios::binary);
            std::vector<char> block(1 << 20);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4093);
            for (std::size_t done = 0; done < size; done += block.size()) out.write(block.data(), std::streamsize(block.size()));
        }
        plain = start(true);
        if (plain->ok()) http = "http://127.0.0.1:" + std::to_string(plain->port());
        if (std::getenv(kInside)) {
            tls = start(false);
            if (tls->ok() && trust(dir.path() / "tls" / "ca.pem")) https = "https://127.0.0.1:" + std::to_string(tls->port());
        }
    }

    std::unique_ptr<PeerProcess> start(bool plain_http) {
        vb::Command cmd{.program = "/usr/bin/python3",
                        .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/https_mirror.py", "--root",
                                 (dir.path() / "root").string(), "--dir",
                                 (dir.path() / (plain_http ? "plain" : "tls")).string()}};
        if (plain_http) cmd.args.push_back("--plain");
        return std::make_unique<PeerProcess>(cmd, "READY ", std::chrono::seconds(60));
    }

    // The system bundle with the CA appended, bound over the system's one (this
    // process runs in a private mount namespace).
    bool trust(const fs::path& ca) {
        const fs::path system = "/etc/ssl/certs/ca-certificates.crt";
        const fs::path bundle = dir.path() / "bundle.pem";
        write_file(bundle, read_file(system) + "\n" + read_file(ca));
        return ::mount(bundle.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }

    static Mirrors& get() {
        static Mirrors m;
        return m;
    }
};

const std::string& base_for(benchmark::State& state) {
    auto& m = Mirrors::get();
    return state.range(0) == 0 ? m.http : m.https;
}

// ---- the downloader beside the curl command

void BM_DownloaderNginx(benchmark::State& state) {
    const std::string base = base_for(state);
    if (base.empty()) {
        state.SkipWithError("no mirror (TLS needs root for its private mount namespace)");
        return;
    }
    TempDir out;
    std::uint64_t growth = 0;
    for (auto _ : state) {
        reset_peak();
        const std::uint64_t before = status_kib("VmRSS:");
        di::Downloader downloader({base});
        auto r = run(downloader.to_file("image.dmg", out.path() / "image.dmg"));
        growth = std::max(growth, status_kib("VmHWM:") - before);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        std::error_code ec;
        fs::remove(out.path() / "image.dmg", ec);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Mirrors::get().size));
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
}
BENCHMARK(BM_DownloaderNginx)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlCommandNginx(benchmark::State& state) {
    const std::string base = base_for(state);
    if (base.empty()) {
        state.SkipWithError("no mirror (TLS needs root for its private mount namespace)");
        return;
    }
    TempDir out;
    for (auto _ : state) {
        vb::Command cmd{.program = "curl",
                        .args = {"-s", "-f", "-o", (out.path() / "image.dmg").string(), base + "/image.dmg"},
                        .in = vb::Stdio::null};
        auto st = vb::block_on(vb::run_status(cmd));
        if (!st || !st->success()) {
            state.SkipWithError("curl failed");
            return;
        }
        std::error_code ec;
        fs::remove(out.path() / "image.dmg", ec);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Mirrors::get().size));
}
BENCHMARK(BM_CurlCommandNginx)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the shell's sink on a loopback download

// The process's one sink forwards to the shell's when `shell_sink_on` is set, so the
// two rows differ only in the shell's work.
std::atomic<bool> shell_sink_on{false};
std::atomic<std::uint64_t> reports{0};

void install_forwarding_sink() {
    static bool installed = [] {
        auto app = std::make_shared<app_lib::fakes::FakeApp>();
        auto shell = app_lib::image_progress_sink(app);
        return di::set_progress_sink([app, shell](di::ImageProgress p) {
            reports.fetch_add(1, std::memory_order_relaxed);
            if (!shell_sink_on.load(std::memory_order_relaxed)) return;
            shell(p);
            // What the link would send: keep the recorder from growing.
            std::lock_guard lock(app->mutex);
            app->emitted.clear();
        });
    }();
    (void)installed;
}

void BM_LoopbackDownloadSink(benchmark::State& state) {
    const std::string& base = Mirrors::get().http;
    if (base.empty()) {
        state.SkipWithError("no mirror");
        return;
    }
    install_forwarding_sink();
    shell_sink_on = state.range(0) == 1;
    TempDir out;
    reports = 0;
    for (auto _ : state) {
        di::Downloader downloader({base});
        auto r = run(downloader.to_file("image.dmg", out.path() / "image.dmg"));
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        std::error_code ec;
        fs::remove(out.path() / "image.dmg", ec);
    }
    shell_sink_on = false;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(Mirrors::get().size));
    state.counters["reports"] = double(reports.load()) / double(state.iterations());
}
BENCHMARK(BM_LoopbackDownloadSink)->ArgName("shell_sink")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Cryptex payloads

std::size_t cryptex_size() { return mib_from_env("VELMORA_BENCH_CRYPTEX_MIB", 256) << 20; }

const Bytes& cryptex_image() {
    static const Bytes image = [] {
        Bytes b(cryptex_size());
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 4099);
        return b;
    }();
    return image;
}

// The payload lent to the client (no copy) and sent as one file transfer to the
// responder, which counts what arrives and returns credit as a device does.
void BM_CryptexPayloadSocketPair(benchmark::State& state) {
    namespace asio = boost::asio;
    using Socket = asio::local::stream_protocol::socket;
    const Bytes& image = cryptex_image();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    rxpc_testing::ResponderOptions options;
    options.keep_file_data = false;
    rxpc_testing::Responder device(fds[1], options);
    asio::io_context ctx;
    Socket sock(ctx);
    sock.assign(asio::local::stream_protocol(), fds[0]);
    std::optional<pellix::RemoteXpcClient> client;
    asio::co_spawn(
        ctx,
        [&]() -> vb::Task<void> {
            auto c = co_await pellix::RemoteXpcClient::create(pellix::make_unix_stream(std::move(sock)));
            if (!c) co_return;
            if (auto h = co_await c->do_handshake(); !h) co_return;
            client.emplace(std::move(*c));
        },
        asio::detached);
    ctx.run();
    if (!client) {
        state.SkipWithError("no RemoteXPC connection");
        return;
    }
    std::uint64_t id = 0;
    std::uint32_t stream = 3;
    for (auto _ : state) {
        ctx.restart();
        bool ok = false;
        const std::span<const std::uint8_t> lent(image);
        asio::co_spawn(
            ctx, [&]() -> vb::Task<void> { ok = (co_await client->send_file_transfer(++id, lent)).has_value(); },
            asio::detached);
        ctx.run();
        stream += 2;
        // Sent is not received: the row ends when the device has every byte.
        if (!ok || !device.wait_until([&] { return device.file_size(stream) >= image.size(); },
                                      std::chrono::minutes(5))) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(image.size()));
    client.reset();
}
BENCHMARK(BM_CryptexPayloadSocketPair)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole install through the stand-in phone's tunnel (usbmuxd, CoreDeviceProxy, the
// kernel behind TUN, the CoreDevice stand-in's cryptexd, the stand-in TSS service):
// the image dominates what is sent.
void BM_CryptexInstallThroughTunnel(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for the tunnel's TUN device");
        return;
    }
    tss_test::Endpoint tss;
    TempDir dir;
    Json table = {{"rsd_port", 58783},
                  {"services", {{"com.apple.security.cryptexd.remote", {{"port", 50610}, {"handler", "cryptexd"}}}}},
                  {"knobs", {{"cryptexd_keep_streams", false}}}};
    write_file(dir.path() / "table.json", table.dump());
    Json server = {{"argv",
                    {VELMORA_COREDEVICE_STAND_IN, "--config", (dir.path() / "table.json").string(), "--address",
                     "{device}", "--log", (dir.path() / "device.jsonl").string()}},
                   {"ready", "READY"}};
    Json faults = {{"cdtunnel_peer_config", {{"servers", Json::array({server})}}}};
    StandIn phone(faults.dump(), false, (dir.path() / "usbmuxd").string());
    if (!tss.ok() || !phone.ok()) {
        state.SkipWithError("stand-ins did not start");
        return;
    }
    velmora_ios::device::DiscoveryOptions discovery;
    discovery.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone.socket_path()});
    auto provider = run(velmora_ios::device::provider_for(StandIn::kUdid, discovery));
    if (!provider) {
        state.SkipWithError(provider.error().c_str());
        return;
    }
    cx::CryptexAssets assets;
    assets.build = "bench";
    assets.identity = *pellix::plist::from_bytes(iphone_test::bytes_of(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Cryptex1,ChipID</key><integer>33040</integer><key>Cryptex1,ProductClass</key><integer>1</integer>
<key>Cryptex1,Type</key><integer>3</integer><key>Cryptex1,SubType</key><integer>2</integer>
<key>Cryptex1,UseProductClass</key><true/><key>Cryptex1,NonceDomain</key><integer>2</integer>
<key>Cryptex1,Version</key><string>23.0.0</string><key>Cryptex1,PreauthorizationVersion</key><string>1.0</string>
<key>Manifest</key><dict><key>Cryptex1,GenericDmg</key><dict><key>Digest</key><data>AQI=</data>
<key>Info</key><dict><key>Personalize</key><true/></dict></dict></dict>
</dict></plist>)"))
                          ->as_dictionary();
    assets.image = cryptex_image();
    assets.trust_cache = Bytes(1000, 1);
    assets.info = Bytes(200, 2);
    assets.root_hash = Bytes(64, 3);
    for (auto _ : state) {
        ::testing::internal::CaptureStderr();
        auto r = run(cx::install(**provider, assets));
        ::testing::internal::GetCapturedStderr();
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(assets.image.size()));
}
BENCHMARK(BM_CryptexInstallThroughTunnel)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As root, run again in a private mount namespace (see the header comment).
    if (::geteuid() == 0 && !std::getenv(kInside)) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            ::setenv(kInside, "1", 1);
            std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-m"),
                                       const_cast<char*>("--propagation"), const_cast<char*>("private"), self};
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            ::execvp("unshare", args.data());
            ::unsetenv(kInside);  // no unshare: the TLS rows are skipped
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
