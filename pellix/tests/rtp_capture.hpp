#pragma once
// Real RTP for tests: a sender (ffmpeg or gst-launch-1.0, H.264 or HEVC) run against
// a loopback UDP port and its datagrams kept; and the other end, Annex-B bytes
// decoded back by ffmpeg, with ffprobe's picture count and key flags.

#include "velmora_base/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rtp_capture {

using Bytes = std::vector<std::uint8_t>;

/// Runs the sender `sender_for_port` makes for a fresh loopback port and keeps
/// every datagram until it has ended and the port is quiet.
inline std::vector<Bytes> capture(const std::function<velmora_base::Command(std::uint16_t port)>& sender_for_port) {
    std::vector<Bytes> out;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int rcvbuf = 16 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{.tv_sec = 0, .tv_usec = 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    velmora_base::Command cmd = sender_for_port(ntohs(addr.sin_port));
    cmd.in = velmora_base::Stdio::null;
    std::atomic<bool> done = false;
    std::thread runner([&] {
        (void)velmora_base::block_on(velmora_base::run_status(cmd));
        done = true;
    });
    Bytes buf(65536);
    for (int idle = 0; idle < 200;) {  // at most a minute of a silent sender
        const bool finished = done;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            out.emplace_back(buf.begin(), buf.begin() + n);
            idle = 0;
        } else if (finished) {
            break;
        } else {
            ++idle;
        }
    }
    runner.join();
    ::close(fd);
    return out;
}

/// ffmpeg encoding `frames` pictures of its test source (libx264 with payload type
/// 123, or libx265 with 100), without pacing.
inline velmora_base::Command ffmpeg_sender(bool hevc, int frames, std::uint16_t port,
                                           const std::string& size = "320x240") {
    velmora_base::Command c{.program = "ffmpeg"};
    for (const char* a : {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i"}) c.arg(a);
    c.arg("testsrc=size=" + size + ":rate=30");
    for (const char* a : {"-pix_fmt", "yuv420p", "-g", "15", "-frames:v"}) c.arg(a);
    c.arg(std::to_string(frames));
    if (hevc) {
        for (const char* a : {"-c:v", "libx265", "-tune", "zerolatency", "-x265-params", "log-level=error", "-preset",
                              "ultrafast", "-payload_type", "100"})
            c.arg(a);
    } else {
        for (const char* a : {"-c:v", "libx264", "-tune", "zerolatency", "-preset", "ultrafast", "-payload_type", "123"})
            c.arg(a);
    }
    return c.arg("-f").arg("rtp").arg("rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200");
}

/// gst-launch-1.0 with x264enc/rtph264pay (123) or x265enc/rtph265pay (100).
inline velmora_base::Command gst_sender(bool hevc, int frames, std::uint16_t port,
                                        const std::string& size = "320x240") {
    velmora_base::Command c{.program = "gst-launch-1.0"};
    // Moving colour bars: every picture takes several packets.
    for (const char* a : {"-q", "videotestsrc", "pattern=smpte", "horizontal-speed=8"}) c.arg(a);
    c.arg("num-buffers=" + std::to_string(frames));
    const auto x = size.find('x');
    c.arg("!").arg("video/x-raw,width=" + size.substr(0, x) + ",height=" + size.substr(x + 1) + ",framerate=30/1");
    c.arg("!");
    if (hevc) {
        for (const char* a : {"x265enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=15", "!", "rtph265pay",
                              "pt=100", "mtu=1200", "config-interval=-1"})
            c.arg(a);
    } else {
        // One slice per picture: with a slice per thread, rtph264pay repeats the
        // parameter sets before every slice of a key picture, which decoders read as
        // picture boundaries.
        for (const char* a : {"x264enc", "tune=zerolatency", "sliced-threads=false", "speed-preset=ultrafast",
                              "key-int-max=15", "!", "rtph264pay", "pt=123", "mtu=1200", "config-interval=-1"})
            c.arg(a);
    }
    for (const char* a : {"!", "udpsink", "host=127.0.0.1", "sync=false"}) c.arg(a);
    return c.arg("port=" + std::to_string(port));
}

struct Decoded {
    int frames = -1;         // pictures ffprobe decoded
    std::vector<bool> keys;  // its key flag of each, in order
    bool clean = false;      // ffmpeg -xerror decoded all without a complaint
};

/// Decodes access units written back to back as one Annex-B stream.
inline Decoded decode(const std::vector<Bytes>& units, bool hevc) {
    char tmpl[] = "/tmp/velmora-units-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string format = hevc ? "hevc" : "h264";
    const auto path = dir / ("units." + format);
    {
        std::ofstream f(path, std::ios::binary);
        for (const auto& u : units) f.write(reinterpret_cast<const char*>(u.data()), std::streamsize(u.size()));
    }
    Decoded d;
    velmora_base::Command probe{.program = "ffprobe", .in = velmora_base::Stdio::null};
    for (const char* a : {"-v", "error", "-f", format.c_str(), "-show_frames", "-show_entries", "frame=key_frame",
                          "-of", "csv=p=0"})
        probe.arg(a);
    probe.arg(path.string());
    if (auto r = velmora_base::block_on(velmora_base::run_output(probe)); r && r->status.success()) {
        std::istringstream in(r->out);
        std::string line;
        d.frames = 0;
        while (std::getline(in, line))
            if (!line.empty()) {
                ++d.frames;
                d.keys.push_back(line[0] == '1');
            }
    }
    velmora_base::Command dec{.program = "ffmpeg", .in = velmora_base::Stdio::null};
    for (const char* a : {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-f", format.c_str(), "-i"})
        dec.arg(a);
    dec.arg(path.string()).arg("-f").arg("null").arg("-");
    auto r = velmora_base::block_on(velmora_base::run_output(dec));
    d.clean = r && r->status.success() && r->err.empty();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return d;
}

}  // namespace rtp_capture
