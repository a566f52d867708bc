// The iPhone screen tasks of the shell, on real 1080p60 streams that ffmpeg encodes
// on the first run (about 32 Mbit/s, a key frame every half second, access
// unit delimiters as the device sends them):
//
// - the tunnel screen task, access unit to "packet" message, on H.264 and HEVC: our
//   time per unit (target: under 1 ms) over the clip played twice, and the bytes
//   allocated per unit in the second pass, once the reused buffers have grown to
//   the clip's largest unit: far below a unit's size when nothing is copied beyond
//   the conversion buffer (counted in builds without the address sanitizer);
// - the receiver-process task, RTP datagram to "packet" message: the stream's RTP
//   (RFC 6184 single NAL unit and FU-A packets, 1,400-byte payloads) waits in the
//   socket's receive buffer before the task starts, and the task's rate draining it
//   is set against the 32 Mbit/s of the stream (target: 10x). Enlarging the receive
//   buffer beyond the system's maximum needs root; without it the row is skipped.
#include "ios_video.hpp"

#include "app_lib/state.hpp"
#include "app_lib/video_codec.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace app_lib;
namespace vb = velmora_base;
namespace fs = std::filesystem;
namespace tunnel = velmora_ios::tunnel;
using Clock = std::chrono::steady_clock;

// ---- bytes allocated while a measurement runs (not with the address sanitizer,
// which brings its own allocator)

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocated{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Kept out of line so the compiler never pairs an inlined `free` with a new-expression.
__attribute__((noinline)) void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

constexpr bool kCountsAllocations =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

constexpr int kFps = 60;
constexpr int kFrames = 120;  // two seconds
constexpr double kStreamBitsPerSecond = 32e6;

struct Unit {
    std::vector<std::uint8_t> data;  // Annex-B, 4-byte start codes
    bool key = false;
};

struct Clip {
    std::vector<Unit> units;
    std::size_t bytes = 0;
    std::string error;
};

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Encodes two seconds of moving, noisy 1080p60 (kept in a folder of the temporary
// directory, so a second run skips the encoder) and cuts the elementary stream into
// access units at its delimiters.
Clip encode(bool hevc) {
    Clip clip;
    const fs::path dir = fs::temp_directory_path() / "velmora-bench-ios-video";
    const fs::path out =
        dir / (hevc ? "testsrc2-noise-1080p60-32M-g30-aud.hevc" : "testsrc2-noise-1080p60-32M-g30-aud.h264");
    std::error_code ec;
    if (!fs::exists(out, ec)) {
        fs::create_directories(dir, ec);
        const fs::path part = out.string() + "." + std::to_string(::getpid());
        vb::Command enc{.program = "ffmpeg", .in = vb::Stdio::null};
        for (const char* a : {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=1920x1080:rate=60,noise=alls=12:allf=t+u", "-frames:v", "120",
                              "-pix_fmt", "yuv420p", "-b:v", "32M", "-maxrate", "32M", "-bufsize", "8M", "-g", "30",
                              "-preset", "ultrafast"})
            enc.arg(a);
        if (hevc) enc.arg("-c:v").arg("libx265").arg("-x265-params").arg("aud=1:log-level=error").arg("-f").arg("hevc");
        else enc.arg("-c:v").arg("libx264").arg("-x264-params").arg("aud=1").arg("-f").arg("h264");
        enc.arg(part.string());
        auto made = vb::block_on(vb::run_output(enc));
        if (!made || !made->status.success()) {
            clip.error = "ffmpeg failed: " + (made ? made->err : made.error());
            fs::remove(part, ec);
            return clip;
        }
        fs::rename(part, out, ec);
        if (ec) {
            clip.error = "cannot keep the encoded clip: " + ec.message();
            return clip;
        }
    }
    const std::string raw = read_all(out);

    const auto nals = split_nals(Bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    for (auto n : nals) {
        const int type = hevc ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
        const bool delimiter = hevc ? type == 35 : type == 9;
        if (delimiter || clip.units.empty()) clip.units.emplace_back();
        auto& u = clip.units.back();
        u.key |= hevc ? (type >= 16 && type <= 21) : type == 5;
        u.data.insert(u.data.end(), {0, 0, 0, 1});
        u.data.insert(u.data.end(), n.begin(), n.end());
    }
    for (auto& u : clip.units) clip.bytes += u.data.size();
    if (clip.units.size() != kFrames || !clip.units.front().key)
        clip.error = "the clip has " + std::to_string(clip.units.size()) + " access units, not " +
                     std::to_string(kFrames) + " starting with a key frame";
    return clip;
}

const Clip& clip(bool hevc) {
    static const Clip h264 = encode(false);
    static const Clip h265 = encode(true);
    return hevc ? h265 : h264;
}

// The console's side: counts "packet" messages and the longest time between two of
// them (the slowest unit when units are queued back to back).
class CountingChannel final : public Channel {
public:
    explicit CountingChannel(std::size_t expected = 0, vb::Notify* done = nullptr,
                             std::size_t count_allocations_after = SIZE_MAX)
        : expected_(expected), done_(done), count_after_(count_allocations_after) {}
    bool send(const Json&) override { return true; }
    bool send_bytes(std::string_view) override { return true; }
    bool send_json(std::string_view text) override {
        if (!text.starts_with(R"({"event":"packet")")) return true;
        const auto now = Clock::now();
        if (packets > 0) worst = std::max(worst, now - last);
        last = now;
        bytes += text.size();
        if (++packets == expected_ && done_) done_->notify_one();
        if (packets == count_after_) g_counting = true;
        return true;
    }
    std::size_t packets = 0;
    std::size_t bytes = 0;
    Clock::duration worst{};
    Clock::time_point last;

private:
    std::size_t expected_;
    vb::Notify* done_;
    std::size_t count_after_;
};

// Standard error to /dev/null while a task prints its per-stream line.
class QuietStderr {
public:
    QuietStderr() : saved_(::dup(2)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

// ---- tunnel screen task

void tunnel_task(benchmark::State& state, bool hevc) {
    const Clip& c = clip(hevc);
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    constexpr std::size_t kPasses = 2;
    const std::size_t n = c.units.size() * kPasses;
    std::vector<double> worst_us;  // the slowest unit of each run
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        // The tunnel's queue holds the screen size and every unit before the task
        // starts; the copies made here are the tunnel's, not the task's.
        auto [tx, rx] = tunnel::frame_channel(n + 1);
        (void)tx.try_send(tunnel::frame::Size{1920, 1080});
        for (std::size_t i = 0; i < n; ++i) {
            const Unit& u = c.units[i % c.units.size()];
            tunnel::frame::AccessUnit au{
                .data = u.data, .pts_ns = static_cast<std::uint64_t>(i) * 1'000'000'000 / kFps, .key = u.key};
            (void)tx.try_send(std::move(au));
        }
        tx = tunnel::FrameSender{};  // the stream ends after the last unit
        auto channel = std::make_shared<CountingChannel>(0, nullptr, c.units.size());
        ios_video::TunnelScreen task{.frames = std::move(rx),
                                     .channel = channel,
                                     .stop = make_stop_signal(),
                                     .slot = std::make_shared<AsyncSlot<IosSession>>()};
        QuietStderr quiet;
        g_allocated = 0;
        const auto t0 = Clock::now();
        vb::block_on(ios_video::stream_ios_video_tunnel(std::move(task)));
        const auto elapsed = Clock::now() - t0;
        g_counting = false;
        allocated += g_allocated.load();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        if (channel->packets != n) return state.SkipWithError("not every unit became a packet message");
        worst_us.push_back(std::chrono::duration<double, std::micro>(channel->worst).count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.bytes * kPasses));
    state.counters["units"] = double(n);
    state.counters["mean_unit_bytes"] = double(c.bytes) / double(c.units.size());
    // The median run's slowest unit: the maximum over every run would mostly show
    // the scheduler of a shared machine.
    std::nth_element(worst_us.begin(), worst_us.begin() + worst_us.size() / 2, worst_us.end());
    if (!worst_us.empty()) state.counters["slowest_unit_us"] = worst_us[worst_us.size() / 2];
    if (kCountsAllocations)
        state.counters["alloc_bytes_per_unit"] =
            double(allocated) / double(state.iterations()) / double(n - c.units.size());
}

void BM_TunnelTaskH264_1080p60(benchmark::State& state) { tunnel_task(state, false); }
void BM_TunnelTaskHevc_1080p60(benchmark::State& state) { tunnel_task(state, true); }
BENCHMARK(BM_TunnelTaskH264_1080p60)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelTaskHevc_1080p60)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- receiver-process task

constexpr std::size_t kRtpPayload = 1400;

void rtp_packet(std::vector<std::vector<std::uint8_t>>& out, std::uint16_t seq, std::uint32_t ts, bool marker,
                std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> p = {0x80,
                                   static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
                                   static_cast<std::uint8_t>(seq >> 8),
                                   static_cast<std::uint8_t>(seq),
                                   static_cast<std::uint8_t>(ts >> 24),
                                   static_cast<std::uint8_t>(ts >> 16),
                                   static_cast<std::uint8_t>(ts >> 8),
                                   static_cast<std::uint8_t>(ts),
                                   0x12,
                                   0x34,
                                   0x56,
                                   0x78};
    p.insert(p.end(), head.begin(), head.end());
    p.insert(p.end(), body.begin(), body.end());
    out.push_back(std::move(p));
}

// The H.264 clip as RTP, `loops` times over with running numbers and a 90 kHz clock.
std::vector<std::vector<std::uint8_t>> rtp_stream(const Clip& c, int loops) {
    std::vector<std::vector<std::uint8_t>> out;
    std::uint16_t seq = 0;
    std::uint32_t frame = 0;
    for (int l = 0; l < loops; ++l) {
        for (const auto& u : c.units) {
            const std::uint32_t ts = frame++ * (90'000 / kFps);
            const auto nals = split_nals(u.data);
            for (std::size_t i = 0; i < nals.size(); ++i) {
                const auto nal = nals[i];
                const bool last_nal = i + 1 == nals.size();
                if (nal.size() <= kRtpPayload) {
                    rtp_packet(out, seq++, ts, last_nal, {}, nal);
                    continue;
                }
                const std::uint8_t indicator = (nal[0] & 0xE0) | 28;
                for (std::size_t at = 1; at < nal.size(); at += kRtpPayload - 2) {
                    const std::size_t len = std::min(kRtpPayload - 2, nal.size() - at);
                    const bool first = at == 1, end = at + len == nal.size();
                    const std::uint8_t header = static_cast<std::uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) |
                                                                          (nal[0] & 0x1F));
                    const std::uint8_t fu[2] = {indicator, header};
                    rtp_packet(out, seq++, ts, last_nal && end, fu, nal.subspan(at, len));
                }
            }
        }
    }
    return out;
}

class IdleProcess final : public velmora_mcp::ReceiverProcess {
public:
    explicit IdleProcess(vb::Notify& done) : done_(done) {}
    bool start_kill() override { return false; }
    // "Exits" once the last packet went out, or after a bound should datagrams be lost.
    vb::Task<void> wait() override { (void)co_await vb::with_timeout(done_.notified(), std::chrono::seconds(20)); }

private:
    vb::Notify& done_;
};

void BM_ReceiverProcessTaskRtpH264_1080p60(benchmark::State& state) {
    const Clip& c = clip(false);
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    constexpr int kLoops = 3;  // six seconds of stream
    const auto datagrams = rtp_stream(c, kLoops);
    std::size_t rtp_bytes = 0;
    for (const auto& d : datagrams) rtp_bytes += d.size();
    const std::size_t units = c.units.size() * kLoops;
    const double stream_seconds = double(units) / kFps;
    namespace asio = boost::asio;
    asio::ip::udp::socket sender(vb::runtime_executor(), asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    double busy = 0;
    for (auto _ : state) {
        asio::ip::udp::socket socket(vb::runtime_executor(),
                                     asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        // Room for the whole stream (datagrams take about twice their size in the buffer).
        const int room = static_cast<int>(rtp_bytes * 4);
        if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            return state.SkipWithError("needs root to enlarge the receive buffer (SO_RCVBUFFORCE)");
        for (const auto& d : datagrams) sender.send_to(asio::buffer(d), socket.local_endpoint());

        vb::Notify done;
        auto channel = std::make_shared<CountingChannel>(units, &done);
        ios_video::ProcessScreen task{.socket = std::move(socket),
                                      .process = std::make_unique<IdleProcess>(done),
                                      .channel = channel,
                                      .stop = make_stop_signal(),
                                      .slot = std::make_shared<AsyncSlot<IosSession>>()};
        const auto t0 = Clock::now();
        vb::block_on(ios_video::stream_ios_video(std::move(task)));
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(elapsed);
        if (channel->packets != units) return state.SkipWithError("datagrams were lost before the task read them");
        busy += elapsed;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rtp_bytes));
    state.counters["datagrams"] = double(datagrams.size());
    state.counters["stream_mbit_s"] = double(rtp_bytes) * 8 / stream_seconds / 1e6;
    if (busy > 0)
        state.counters["x_32mbit"] = double(rtp_bytes) * 8 * double(state.iterations()) / busy / kStreamBitsPerSecond;
}
BENCHMARK(BM_ReceiverProcessTaskRtpH264_1080p60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
