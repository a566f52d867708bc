// Display stream receive path: RTP parsing and depacketising of a captured 1080p60
// stream, and the tunnel actor's whole video path (datagram, parse, gap check,
// depacketiser, access unit on the frame channel). At start ffmpeg encodes two seconds
// of a 1080p60 test picture (libx264 and libx265) and sends it as RTP to a loopback
// port; the datagrams are kept and replayed.
//
// The AirPlay receiver's path: GStreamer's rtph264pay packetises two seconds of a
// 1080p60 picture (kept packet by packet through rtpstreampay), replayed through
// velmora_ios's RtpDepacketizer and, for comparison, pellix's AvcDepacketizer; the
// allocations per packet are counted.
#include "pellix/services/core_device/display_stream/avc.hpp"
#include "pellix/services/core_device/display_stream/hevc.hpp"
#include "pellix/services/core_device/display_stream/rtp.hpp"
#include "velmora_ios/tunnel/stream.hpp"

#include "velmora_base/process.hpp"
#include "velmora_ios/rtp.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Every allocation of the process is counted, so a benchmark can report how many a
// packet costs.
std::atomic<std::uint64_t> g_allocations{0};

// Array new reaches this function through its default implementation, so vectors and strings are
// counted too. Relaxed order is enough because only the total matters, not its order against other
// memory. A request for zero bytes asks malloc for one, since malloc(0) may return null and that
// would be taken for a failure and thrown as bad_alloc.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms have to be replaced along with operator new, because its memory comes from malloc and
// must go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs ffmpeg on a second thread while this one collects its datagrams in arrival order. The
// socket is bound before ffmpeg starts, so the first packets already have somewhere to go. If
// ffmpeg cannot run, nothing arrives and the result is empty, which the benchmarks check for and
// report.
std::vector<Bytes> capture_1080p60(const std::string& codec) {
    std::vector<Bytes> out;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initialiser, so bind lets the kernel choose a free one.
    // getsockname then writes the chosen port back into addr, where the rtp URL below takes it
    // from.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // UDP drops datagrams once the receive buffer is full, so 32 MiB (32 << 20) is requested to
    // ride out bursts. The FORCE variant may exceed the system limit but needs privileges; without
    // them the plain option is used, which the kernel caps.
    int rcvbuf = 32 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The half-second timeout makes recv return when nothing comes. Without it the loop would
    // block for good after the last datagram and never look at the done flag again.
    timeval tv{.tv_sec = 0, .tv_usec = 500'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    velmora_base::Command cmd{.program = "ffmpeg", .in = velmora_base::Stdio::null};
    // -re paces the input at its own frame rate, so 120 frames at 60 per second take about two
    // seconds to send instead of arriving in one burst.
    for (const char* a : {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                          "testsrc2=size=1920x1080:rate=60", "-frames:v", "120", "-pix_fmt", "yuv420p", "-g", "60",
                          "-b:v", "8M", "-preset", "ultrafast", "-c:v"})
        cmd.arg(a);
    cmd.arg(codec);
    if (codec == "libx265") cmd.arg("-x265-params").arg("log-level=error");
    cmd.arg("-f").arg("rtp").arg("rtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "?pkt_size=1400");

    std::atomic<bool> done = false;
    std::thread runner([&] {
        (void)velmora_base::block_on(velmora_base::run_status(cmd));
        done = true;
    });
    // Larger than the biggest UDP payload, so recv never cuts a datagram short.
    Bytes buf(65536);
    for (;;) {
        // The flag is read before recv, and the order matters. If it was already set, ffmpeg had
        // exited before this recv began, so a timeout means the queue is drained. Read after the
        // timeout instead, it could turn true just after the last datagrams came in, and they
        // would be left behind.
        const bool finished = done;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) out.emplace_back(buf.begin(), buf.begin() + n);
        else if (finished) break;
    }
    runner.join();
    ::close(fd);
    return out;
}

// Captures once per codec and keeps the result, since the benchmark library may call a benchmark
// function several times while it settles on an iteration count. References into a std::map stay
// valid when other codecs are added. An empty capture is kept as well, so a failed one is not
// retried.
const std::vector<Bytes>& stream(const std::string& codec) {
    static std::map<std::string, std::vector<Bytes>> cache;
    auto it = cache.find(codec);
    if (it == cache.end()) it = cache.emplace(codec, capture_1080p60(codec)).first;
    return it->second;
}

// Sums whole datagrams, RTP headers included, so the byte rates cover more than the video payload.
std::int64_t total_bytes(const std::vector<Bytes>& s) {
    std::int64_t n = 0;
    for (const auto& d : s) n += static_cast<std::int64_t>(d.size());
    return n;
}

void BM_RtpParse(benchmark::State& state) {
    const auto& s = stream("libx264");
    if (s.empty()) return state.SkipWithError("no packets captured (is ffmpeg installed?)");
    for (auto _ : state)
        for (const auto& d : s) benchmark::DoNotOptimize(pellix::RtpPacket::parse(d));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(s));
}
BENCHMARK(BM_RtpParse);

// Parses the packets before the loop, so only D's push and the handling of its output are timed.
// The codec must match D: libx264 for the AVC type, libx265 for the HEVC one.
template <class D>
void depacketize(benchmark::State& state, const std::string& codec, bool reorder) {
    const auto& s = stream(codec);
    if (s.empty()) return state.SkipWithError("no packets captured (is ffmpeg installed?)");
    std::vector<pellix::RtpPacket> packets;
    for (const auto& d : s) packets.push_back(*pellix::RtpPacket::parse(d));
    // Swaps the middle two of each four packets, so 0 1 2 3 4 5 6 7 arrives as 0 2 1 3 4 6 5 7.
    // The sequence numbers travel with their packets, so D sees a number skipped and then the late
    // one. The bound i + 1 keeps the swap inside the vector.
    if (reorder)
        for (std::size_t i = 1; i + 1 < packets.size(); i += 4) std::swap(packets[i], packets[i + 1]);
    std::uint16_t base = 0;
    for (auto _ : state) {
        // A fresh sequence range every round, so one depacketizer keeps running.
        static D d;
        for (const auto& p : packets) {
            // The sum is computed as int and cut back to 16 bits, which wraps as RTP sequence
            // numbers do: 65000 + 1000 becomes 464. The timestamps are not shifted and repeat each
            // round.
            d.push(static_cast<std::uint16_t>(p.sequence_number + base), p.timestamp, p.payload);
            benchmark::DoNotOptimize(d.output.data());
            // Emptied after each packet, so the output does not pile up over the iterations.
            d.output.clear();
        }
        base = static_cast<std::uint16_t>(base + packets.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(s));
}

void BM_AvcDepacketizeInOrder(benchmark::State& state) { depacketize<pellix::AvcDepacketizer>(state, "libx264", false); }
void BM_AvcDepacketizeReordered(benchmark::State& state) { depacketize<pellix::AvcDepacketizer>(state, "libx264", true); }
void BM_HevcDepacketizeInOrder(benchmark::State& state) { depacketize<pellix::HevcDepacketizer>(state, "libx265", false); }
BENCHMARK(BM_AvcDepacketizeInOrder);

// The receiver executable's stream as rtph264pay writes it, one datagram per packet.
const std::vector<Bytes>& gst_stream() {
    // The lambda runs on the first call only, so GStreamer encodes once per process and later
    // calls share the vector. The process id in the directory name keeps two runs at the same time
    // apart, and the directory is removed once the packets are in memory.
    static const std::vector<Bytes> packets = [] {
        std::vector<Bytes> out;
        const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-rtp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto file = dir / "rtp.bin";
        velmora_base::Command cmd{.program = "gst-launch-1.0", .in = velmora_base::Stdio::null,
                                  .out = velmora_base::Stdio::null};
        for (const char* a : {"-q", "videotestsrc", "num-buffers=120", "pattern=smpte", "!",
                              "video/x-raw,width=1920,height=1080,framerate=60/1", "!", "x264enc",
                              "speed-preset=ultrafast", "key-int-max=60", "bitrate=8000", "aud=false", "!",
                              "rtph264pay", "pt=96", "mtu=1400", "!", "rtpstreampay", "!", "filesink"})
            cmd.arg(a);
        cmd.arg("location=" + file.string());
        (void)velmora_base::block_on(velmora_base::run_status(cmd));
        // If the pipeline wrote no file, the read yields no bytes, the loop below does not run and
        // callers get an empty vector.
        std::ifstream f(file, std::ios::binary);
        const Bytes framed((std::istreambuf_iterator<char>(f)), {});
        // rtpstreampay puts a two-byte length, high byte first, before each packet. Bytes 05 78
        // mean 1400, so the packet spans offsets 2 to 1401 and the next length starts at 1402. A
        // last packet cut off by the end of the file is dropped.
        for (std::size_t i = 0; i + 2 <= framed.size();) {
            const std::size_t n = (std::size_t(framed[i]) << 8) | framed[i + 1];
            if (i + 2 + n > framed.size()) break;
            out.emplace_back(framed.begin() + std::ptrdiff_t(i + 2), framed.begin() + std::ptrdiff_t(i + 2 + n));
            i += 2 + n;
        }
        std::filesystem::remove_all(dir);
        return out;
    }();
    return packets;
}

void BM_ReceiverRtpDepacketizer(benchmark::State& state) {
    const auto& s = gst_stream();
    if (s.empty()) return state.SkipWithError("no packets captured (is GStreamer installed?)");
    velmora_ios::rtp::RtpDepacketizer d;
    for (const auto& p : s) benchmark::DoNotOptimize(d.push(p));  // the buffer has grown
    std::uint64_t units = 0;
    // Taken after the warm-up pass, so the allocations that first grow the buffers are not charged
    // to the measured packets.
    const auto before = g_allocations.load();
    for (auto _ : state)
        for (const auto& p : s)
            if (auto u = d.push(p)) {
                ++units;
                benchmark::DoNotOptimize(u->data.data());
            }
    const double packets = double(state.iterations()) * double(s.size());
    state.counters["allocs_per_packet"] = double(g_allocations.load() - before) / packets;
    // The floor of one avoids a division by zero when no unit was completed.
    state.counters["allocs_per_unit"] = double(g_allocations.load() - before) / double(std::max<std::uint64_t>(units, 1));
    state.SetItemsProcessed(state.iterations() * std::int64_t(s.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(s));
}
BENCHMARK(BM_ReceiverRtpDepacketizer);

// pellix's depacketizer over the same packets, in order.
void BM_ReceiverStreamAvcDepacketize(benchmark::State& state) {
    const auto& s = gst_stream();
    if (s.empty()) return state.SkipWithError("no packets captured (is GStreamer installed?)");
    std::vector<pellix::RtpPacket> packets;
    for (const auto& d : s) packets.push_back(*pellix::RtpPacket::parse(d));
    std::uint16_t base = 0;
    // Created together with base on each call, so it first sees the captured sequence numbers.
    // With 5000 packets, the second round adds 5000 to each number and follows on from the first.
    pellix::AvcDepacketizer d;
    for (auto _ : state) {
        for (const auto& p : packets) {
            d.push(static_cast<std::uint16_t>(p.sequence_number + base), p.timestamp, p.payload);
            benchmark::DoNotOptimize(d.output.data());
            d.output.clear();
        }
        base = static_cast<std::uint16_t>(base + packets.size());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(packets.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(s));
}
BENCHMARK(BM_ReceiverStreamAvcDepacketize);
BENCHMARK(BM_AvcDepacketizeReordered);
BENCHMARK(BM_HevcDepacketizeInOrder);

// The tunnel actor's video path over the same stream: each datagram through
// `on_video_datagram` until its access unit is on the frame channel (drained as a
// console would). Compare the time per packet with BM_AvcDepacketizeInOrder and
// BM_HevcDepacketizeInOrder (which start from parsed packets); "allocs/packet" counts
// every allocation the path makes, the units handed out included ("units/packet").
void tunnel_video_path(benchmark::State& state, const std::string& codec) {
    const auto& s = stream(codec);
    if (s.empty()) return state.SkipWithError("no packets captured (is ffmpeg installed?)");
    // A copy, because the loop rewrites the sequence numbers in place and s is the cached capture
    // that other benchmarks share.
    auto datagrams = s;
    auto [tx, rx] = velmora_ios::tunnel::frame_channel(100000);
    std::atomic<std::uint64_t> last_frame_ms{0};
    const auto origin = std::chrono::steady_clock::now();
    // The path keeps the sending end of the channel, while rx stays here to be drained. The first
    // callback discards its bytes and reports success, and the second ignores its message, so
    // neither does any work in the measurement. last_frame_ms is handed over by address and is
    // declared earlier, so it outlives the path.
    velmora_ios::tunnel::StreamState path(
        {.udid = "bench", .video = true, .sender_ssrc = 1, .origin = origin, .last_frame_ms = &last_frame_ms},
        std::move(tx), [](std::uint16_t, std::span<const std::uint8_t>) -> std::expected<void, std::string> { return {}; },
        [](const std::string&) {}, origin);
    std::uint16_t base = 0;
    std::uint64_t allocations = 0, units = 0, packets = 0;
    for (auto _ : state) {
        // A fresh sequence range every round, continuing the last one, so the path
        // sees one long stream without gaps.
        for (auto& d : datagrams) {
            const std::uint16_t seq = static_cast<std::uint16_t>(((d[2] << 8) | d[3]) - ((s[0][2] << 8) | s[0][3]) + base);
            // The sequence number occupies bytes 2 and 3 of the RTP header, high byte first, so
            // 0x1234 is stored as 0x12 and 0x34.
            d[2] = static_cast<std::uint8_t>(seq >> 8);
            d[3] = static_cast<std::uint8_t>(seq);
        }
        base = static_cast<std::uint16_t>(base + datagrams.size());
        // One arrival time serves the whole round, which keeps clock reads out of the per-packet
        // cost.
        const auto now = std::chrono::steady_clock::now();
        // The two readings enclose only the datagram loop, so allocations made while draining are
        // not counted. The renumbering above is still part of the timed section.
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        for (const auto& d : datagrams) path.on_video_datagram(d, 50001, now);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        packets += datagrams.size();
        // Draining happens with the clock stopped, so taking out and releasing the units does not
        // count towards the time per packet. It also empties the channel before the next round.
        state.PauseTiming();
        while (auto f = rx.try_recv()) {
            benchmark::DoNotOptimize(f);
            ++units;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
    state.SetBytesProcessed(state.iterations() * total_bytes(datagrams));
    state.counters["allocs/packet"] = packets ? double(allocations) / double(packets) : 0;
    // With 120 units from 6000 packets this gives 0.02. The dropped counter below is the path's
    // own total, not divided by packets.
    state.counters["units/packet"] = packets ? double(units) / double(packets) : 0;
    state.counters["dropped"] = double(path.dropped());
}

void BM_TunnelVideoPathAvc(benchmark::State& state) { tunnel_video_path(state, "libx264"); }
void BM_TunnelVideoPathHevc(benchmark::State& state) { tunnel_video_path(state, "libx265"); }
BENCHMARK(BM_TunnelVideoPathAvc);
BENCHMARK(BM_TunnelVideoPathHevc);

}  // namespace
