// The depacketizers against a real sender: ffmpeg encodes a test picture with libx264
// and libx265 and sends it as RTP (single units, aggregation and fragmentation
// packets) to a loopback UDP port; the rebuilt Annex B stream must decode to the same
// number of pictures, also when the packets arrive reordered, repeated and across a
// sequence-number wrap. The sender reports ffmpeg sends alongside are read too.

#include "pellix/services/core_device/display_stream/avc.hpp"
#include "pellix/services/core_device/display_stream/hevc.hpp"
#include "pellix/services/core_device/display_stream/rtcp.hpp"
#include "pellix/services/core_device/display_stream/rtp.hpp"
#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace display_stream_ffmpeg_test {

using namespace pellix;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kFrames = 45;

struct Sent {
    std::vector<Bytes> datagrams;       // the RTP port
    std::vector<Bytes> rtcp_datagrams;  // the sender's reports on the RTCP port
    std::string ffmpeg_error;
    bool ok = false;
};

int bound_udp_socket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int rcvbuf = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    port = ntohs(addr.sin_port);
    return fd;
}

// Runs ffmpeg with the given encoder arguments, sending RTP to a fresh loopback UDP
// port (and its RTCP to another), and collects every datagram until ffmpeg has ended
// and both sockets are quiet.
Sent capture(const std::vector<std::string>& encoder) {
    Sent sent;
    std::uint16_t rtp_port = 0, rtcp_port = 0;
    const int rtp_fd = bound_udp_socket(rtp_port);
    const int rtcp_fd = bound_udp_socket(rtcp_port);

    velmora_base::Command cmd{.program = "ffmpeg", .in = velmora_base::Stdio::null};
    for (const char* a : {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                          "testsrc=size=320x240:rate=30", "-frames:v"})
        cmd.arg(a);
    cmd.arg(std::to_string(kFrames)).arg("-pix_fmt").arg("yuv420p");
    for (const auto& a : encoder) cmd.arg(a);
    cmd.arg("-f").arg("rtp").arg("rtp://127.0.0.1:" + std::to_string(rtp_port) +
                                 "?pkt_size=700&rtcpport=" + std::to_string(rtcp_port));

    std::atomic<bool> done = false;
    std::thread runner([&] {
        auto r = velmora_base::block_on(velmora_base::run_output(cmd));
        if (!r) {
            sent.ffmpeg_error = r.error();
        } else {
            sent.ok = r->status.success();
            sent.ffmpeg_error = r->err;
        }
        done = true;
    });
    Bytes buf(65536);
    for (;;) {
        const bool finished = done;
        pollfd fds[2] = {{.fd = rtp_fd, .events = POLLIN, .revents = 0}, {.fd = rtcp_fd, .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, 300) <= 0) {
            if (finished) break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
            if (n > 0) (i == 0 ? sent.datagrams : sent.rtcp_datagrams).emplace_back(buf.begin(), buf.begin() + n);
        }
    }
    runner.join();
    ::close(rtp_fd);
    ::close(rtcp_fd);
    return sent;
}

struct Rtp {
    std::uint16_t seq;
    std::uint32_t ts;
    Bytes payload;
};

std::vector<Rtp> parse_all(const std::vector<Bytes>& datagrams) {
    std::vector<Rtp> out;
    for (const auto& d : datagrams) {
        EXPECT_FALSE(is_rtcp(d));
        auto p = RtpPacket::parse(d);
        EXPECT_TRUE(p);
        if (p) out.push_back({p->sequence_number, p->timestamp, Bytes(p->payload.begin(), p->payload.end())});
    }
    return out;
}

// Feeds every packet in arrival order. With `resync_on_gap` it behaves like the
// tunnel actor on a stream it knows to be in order: a jump in the sequence numbers
// means loss, and ordering restarts at the packet that arrived.
template <class D>
Bytes depacketize(const std::vector<Rtp>& packets, bool resync_on_gap = false) {
    D d;
    Bytes annexb;
    std::optional<std::uint16_t> expected;
    for (const auto& p : packets) {
        if (resync_on_gap && expected && p.seq != *expected) d.resync(p.seq);
        expected = static_cast<std::uint16_t>(p.seq + 1);
        d.push(p.seq, p.ts, p.payload);
        annexb.insert(annexb.end(), d.output.begin(), d.output.end());
        d.output.clear();
    }
    return annexb;
}

struct Probe {
    int frames = -1;
    bool clean = false;  // decoded without a single decoder complaint
};

Probe probe(const Bytes& annexb, const std::string& format) {
    static int counter = 0;
    auto path = std::filesystem::temp_directory_path() /
                ("velmora-depacketized-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + format);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(annexb.data()),
                                                static_cast<std::streamsize>(annexb.size()));
    Probe result;
    velmora_base::Command count{.program = "ffprobe", .in = velmora_base::Stdio::null};
    for (const char* a : {"-v", "error", "-f", format.c_str(), "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0"})
        count.arg(a);
    count.arg(path.string());
    if (auto r = velmora_base::block_on(velmora_base::run_output(count)); r && r->status.success())
        result.frames = std::atoi(r->out.c_str());

    velmora_base::Command decode{.program = "ffmpeg", .in = velmora_base::Stdio::null};
    for (const char* a : {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-f", format.c_str(), "-i"})
        decode.arg(a);
    decode.arg(path.string()).arg("-f").arg("null").arg("-");
    if (auto r = velmora_base::block_on(velmora_base::run_output(decode)))
        result.clean = r->status.success() && r->err.empty();
    std::filesystem::remove(path);
    return result;
}

// The same packets as a receiver might see them: sequence numbers moved so that they
// wrap through 65535, every packet at most a few places from where it belongs, and
// every seventh one arriving twice.
std::vector<Rtp> shuffled_across_wrap(std::vector<Rtp> packets) {
    const std::uint16_t shift = static_cast<std::uint16_t>(65536 - 20 - packets.front().seq);
    for (auto& p : packets) p.seq = static_cast<std::uint16_t>(p.seq + shift);
    // The first packet to arrive fixes where the stream starts, so it stays first.
    std::mt19937 rng(1234);
    for (std::size_t i = 1; i + 6 <= packets.size(); i += 6) std::shuffle(packets.begin() + i, packets.begin() + i + 6, rng);
    std::vector<Rtp> out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        out.push_back(packets[i]);
        if (i % 7 == 3) out.push_back(packets[i]);
    }
    return out;
}

int delimiter_count(const Bytes& annexb, const Bytes& aud) {
    Bytes needle = {0, 0, 0, 1};
    needle.insert(needle.end(), aud.begin(), aud.end());
    int n = 0;
    for (auto it = annexb.begin(); (it = std::search(it, annexb.end(), needle.begin(), needle.end())) != annexb.end(); ++it) ++n;
    return n;
}

template <class D>
void check_stream(const std::vector<std::string>& encoder, const std::string& format, const Bytes& aud,
                  std::set<int> want_types, int (*type_of)(const Bytes&)) {
    auto sent = capture(encoder);
    ASSERT_TRUE(sent.ok) << sent.ffmpeg_error;
    auto packets = parse_all(sent.datagrams);
    ASSERT_GT(packets.size(), static_cast<std::size_t>(kFrames));

    // The sender's own reports: RTCP by their type byte, each with a sender report
    // from the stream's source.
    ASSERT_FALSE(sent.rtcp_datagrams.empty());
    const std::uint32_t ssrc = RtpPacket::parse(sent.datagrams.front())->ssrc;
    for (const auto& d : sent.rtcp_datagrams) {
        EXPECT_TRUE(is_rtcp(d));
        auto sr = SenderReport::parse_first(d);
        ASSERT_TRUE(sr);
        EXPECT_EQ(sr->ssrc, ssrc);
    }

    // The sender used the packet kinds this test is about.
    std::set<int> seen;
    for (const auto& p : packets) seen.insert(type_of(p.payload));
    for (int t : want_types) EXPECT_TRUE(seen.contains(t)) << "payload type " << t << " never sent";

    const Bytes in_order = depacketize<D>(packets);
    std::set<std::uint32_t> timestamps;
    for (const auto& p : packets) timestamps.insert(p.ts);
    EXPECT_EQ(delimiter_count(in_order, aud), static_cast<int>(timestamps.size()) - 1);
    auto pr = probe(in_order, format);
    EXPECT_EQ(pr.frames, kFrames);
    EXPECT_TRUE(pr.clean);

    // Reordering, repeats and the wrap change nothing in the output.
    EXPECT_EQ(depacketize<D>(shuffled_across_wrap(packets)), in_order);

    // One packet lost for good in the middle: after the resync the stream goes on,
    // and what comes out still decodes (the damaged pictures aside).
    auto lossy = packets;
    lossy.erase(lossy.begin() + static_cast<std::ptrdiff_t>(lossy.size() / 3));
    auto lossy_probe = probe(depacketize<D>(lossy, true), format);
    EXPECT_GE(lossy_probe.frames, kFrames / 2);
    EXPECT_LE(lossy_probe.frames, kFrames);
}

}  // namespace

TEST(DepacketizerAgainstFfmpeg, H264) {
    check_stream<AvcDepacketizer>({"-c:v", "libx264", "-g", "15", "-preset", "veryfast"}, "h264", {0x09, 0xF0},
                                  {1, 24, 28}, [](const Bytes& p) { return p.empty() ? -1 : p[0] & 0x1F; });
}

TEST(DepacketizerAgainstFfmpeg, Hevc) {
    check_stream<HevcDepacketizer>({"-c:v", "libx265", "-g", "15", "-x265-params", "log-level=error", "-preset",
                                    "veryfast"},
                                   "hevc", {0x46, 0x01, 0x50}, {48, 49},
                                   [](const Bytes& p) { return p.size() < 2 ? -1 : (p[0] >> 1) & 0x3F; });
}

}  // namespace display_stream_ffmpeg_test
