// Tunnel input over the stand-in iOS 17 phone (needs root for the tunnel's network
// namespace): what a tap and a 100-step swipe cost beyond the pauses they are made
// of (target: under 2 ms), and how many video datagrams were lost while the actor was
// busy with a 2 s gesture (the stack queues 8 MiB per UDP socket; 0 expected).
//
// Iteration times are the measured cost beyond the pauses (manual time).
#include "velmora_ios/tunnel/handle.hpp"
#include "velmora_ios/tunnel/settings.hpp"

#include "tunnel_stand_in.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace tunnel = velmora_ios::tunnel;
namespace vb = velmora_base;
using Clock = std::chrono::steady_clock;

// The phone and its tunnel, made once for every benchmark of the program.
struct Rig {
    iphone_test::TempDir socket_dir;
    std::unique_ptr<iphone_test::TunnelPhone> phone;
    std::shared_ptr<tunnel::TunnelHandle> handle;
    std::thread drain;
    std::atomic<bool> draining{true};
    std::string error;

    Rig() {
        if (::geteuid() != 0) {
            error = "needs root for the tunnel's network namespace";
            return;
        }
        auto table = iphone_test::default_table();
        table["video"] = {{"sender", "ffmpeg"}, {"codec", "h264"}, {"frames", 30 * 600}, {"size", "1280x720"},
                          {"rate", 30}, {"gop", 60}};
        const std::string socket = (socket_dir.path() / "usbmuxd").string();
        phone = std::make_unique<iphone_test::TunnelPhone>(table, socket);
        if (!phone->ok()) {
            error = "the stand-in phone did not start";
            return;
        }
        tunnel::TunnelSettings s;
        s.discovery.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{socket});
        auto started = vb::block_on(tunnel::TunnelHandle::start(phone->udid(), true, s));
        if (!started) {
            error = started.error();
            return;
        }
        handle = *started;
        if (!iphone_test::TunnelPhone::wait_for([&] { return handle->input_ready(); }, 10s)) {
            error = "tunnel input never became ready";
            return;
        }
        // A console that shows every frame.
        auto rx = handle->take_frames();
        drain = std::thread([this, rx = std::move(*rx)]() mutable {
            while (draining) (void)vb::block_on(vb::with_timeout(rx.recv(), 200ms));
        });
    }
    ~Rig() {
        draining = false;
        if (drain.joinable()) drain.join();
        if (handle) handle->stop();
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// Standard error into a file for a while, to read the tunnel's lines back.
class StderrCapture {
public:
    StderrCapture() {
        char tmpl[] = "/tmp/velmora-bench-stderr-XXXXXX";
        fd_ = ::mkstemp(tmpl);
        path_ = tmpl;
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    std::string finish() {
        ::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fd_);
        std::string text = iphone_test::read_file(path_);
        ::unlink(path_.c_str());
        return text;
    }

private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

// Datagrams missing in the "RTP gap a -> b" lines (a lower bound: a gap seen while a
// picture is already being dropped is not printed).
std::uint64_t missing_in(const std::string& lines) {
    static const std::regex gap(R"(RTP gap (\d+) -> (\d+))");
    std::uint64_t missing = 0;
    for (std::sregex_iterator it(lines.begin(), lines.end(), gap), end; it != end; ++it) {
        const auto a = std::stoul((*it)[1]), b = std::stoul((*it)[2]);
        missing += (b + 65536 - a - 1) % 65536;
    }
    return missing;
}

void measure(benchmark::State& state, tunnel::TunnelInput input, std::chrono::milliseconds pauses) {
    Rig& r = rig();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    std::uint64_t gaps = 0, missing = 0;
    double worst = 0;
    for (auto _ : state) {
        StderrCapture err;
        const auto t0 = Clock::now();
        auto done = vb::block_on(r.handle->input(input));
        const auto elapsed = Clock::now() - t0;
        const std::string lines = err.finish();
        if (!done) return state.SkipWithError(done.error().c_str());
        const double cost = std::chrono::duration<double>(elapsed - pauses).count();
        worst = std::max(worst, cost);
        state.SetIterationTime(std::max(cost, 0.0));
        for (auto p = lines.find("RTP gap"); p != std::string::npos; p = lines.find("RTP gap", p + 1)) ++gaps;
        missing += missing_in(lines);
    }
    state.counters["worst_ms"] = worst * 1000;
    state.counters["rtp_gaps"] = double(gaps);
    state.counters["datagrams_lost"] = double(missing);
}

void BM_TunnelTapBeyondItsPause(benchmark::State& state) {
    measure(state, tunnel::input::Tap{0.5, 0.5}, 50ms);
}
BENCHMARK(BM_TunnelTapBeyondItsPause)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// 2 s of gesture (100 steps of 20 ms) during which the actor reads no datagram.
void BM_TunnelSwipe100StepsBeyondItsPauses(benchmark::State& state) {
    measure(state, tunnel::input::Swipe{0.5, 0.8, 0.5, 0.2, 2000}, 2000ms);
}
BENCHMARK(BM_TunnelSwipe100StepsBeyondItsPauses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
