// The tunnel's access units through the console's video code, with no second
// converter: ffmpeg encodes a clip into MP4, sends the same stream as RTP, the
// tunnel's video path puts it back together, and the Annex-B units give the shell the
// decoder record that the mp4box library reads from ffmpeg's own MP4
// (shell/tests/node/codec_oracle.mjs, as in codec_oracle_test.cpp).
#include "app_lib/video.hpp"

#include "velmora_ios/tunnel/stream.hpp"

#include "rtp_capture.hpp"

#include "velmora_base/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace tunnel_video_test {

using namespace app_lib;
namespace vb = velmora_base;
namespace fs = std::filesystem;
namespace tunnel = velmora_ios::tunnel;

namespace {

struct Folder {
    Folder() {
        std::string t = "/tmp/velmora-tunnel-video-XXXXXX";
        path = ::mkdtemp(t.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::vector<tunnel::frame::AccessUnit> through_the_tunnel_path(const std::vector<std::vector<std::uint8_t>>& rtp) {
    auto [tx, rx] = tunnel::frame_channel(1000);
    std::atomic<std::uint64_t> last{0};
    const auto t0 = std::chrono::steady_clock::now();
    tunnel::StreamState path({.udid = "U", .video = true, .sender_ssrc = 1, .origin = t0, .last_frame_ms = &last},
                             std::move(tx),
                             [](std::uint16_t, std::span<const std::uint8_t>) -> std::expected<void, std::string> {
                                 return {};
                             },
                             [](const std::string&) {}, t0);
    for (const auto& d : rtp) path.on_video_datagram(d, 50001, t0);
    std::vector<tunnel::frame::AccessUnit> units;
    while (auto f = rx.try_recv())
        if (auto* u = std::get_if<tunnel::frame::AccessUnit>(&*f)) units.push_back(std::move(*u));
    return units;
}

void check(bool hevc) {
    SCOPED_TRACE(hevc ? "hevc" : "h264");
    Folder dir;
    const auto mp4 = dir.path / "clip.mp4";
    vb::Command enc{.program = "ffmpeg", .in = vb::Stdio::null};
    for (const char* a : {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=0.5",
                          "-pix_fmt", "yuv420p", "-c:v", hevc ? "libx265" : "libx264"})
        enc.arg(a);
    if (hevc) enc.arg("-x265-params").arg("log-level=error");
    enc.arg(mp4.string());
    auto made = vb::block_on(vb::run_output(enc));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());

    // The same coded pictures as RTP, parameter sets in band as a device sends them.
    auto datagrams = rtp_capture::capture([&](std::uint16_t port) {
        vb::Command c{.program = "ffmpeg"};
        for (const char* a : {"-v", "error", "-nostdin", "-re", "-i"}) c.arg(a);
        c.arg(mp4.string());
        for (const char* a : {"-c", "copy", "-bsf:v"}) c.arg(a);
        c.arg(hevc ? "hevc_mp4toannexb" : "h264_mp4toannexb");
        c.arg("-payload_type").arg(hevc ? "100" : "123");
        return c.arg("-f").arg("rtp").arg("rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200");
    });
    auto units = through_the_tunnel_path(datagrams);
    ASSERT_EQ(units.size(), 15u);
    ASSERT_TRUE(units[0].key);

    // The shell's own steps on the units as they come: NAL split, decoder record from
    // the key unit's parameter sets, length-prefixed packets.
    NalList nals = split_nals(units[0].data);
    NalList params;
    for (auto u : nals) {
        const int type = hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
        if (hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8)) params.push_back(u);
    }
    CodecConfig cfg = hevc ? parse_h265_config(params) : parse_h264_config(params);
    ASSERT_FALSE(cfg.record.empty());
    for (const auto& u : units) {
        auto avcc = nals_to_avcc(u.data);
        std::size_t expected = 0;
        for (auto n : split_nals(u.data)) expected += 4 + n.size();
        EXPECT_EQ(avcc.size(), expected);
        std::string event;
        write_packet_event(event, u.key, avcc, u.pts_ns / 1000);
        EXPECT_TRUE(nlohmann::json::accept(event));
    }

    {
        std::ofstream f(dir.path / "record.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(cfg.record.data()), static_cast<std::streamsize>(cfg.record.size()));
    }
    const std::string node_dir = std::string(VELMORA_SOURCE_DIR) + "/shell/tests/node";
    vb::Command oracle{.program = "node", .in = vb::Stdio::null};
    oracle.arg(node_dir + "/codec_oracle.mjs").arg(mp4.string()).arg((dir.path / "record.bin").string());
    oracle.arg(hevc ? "hevc" : "avc");
    oracle.cwd = node_dir;
    auto seen = vb::block_on(vb::run_output(oracle));
    ASSERT_TRUE(seen && seen->status.success()) << (seen ? seen->err : seen.error());
    auto j = nlohmann::ordered_json::parse(seen->out);
    EXPECT_EQ(j["record"], j["file"]);
}

}  // namespace

TEST(TunnelVideo, H264UnitsGiveFfmpegsRecord) { check(false); }
TEST(TunnelVideo, HevcUnitsGiveFfmpegsRecord) { check(true); }

}  // namespace tunnel_video_test
