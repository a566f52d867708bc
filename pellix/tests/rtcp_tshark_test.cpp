// Our RTCP packets read by a real dissector: each built packet goes into a capture
// file as a UDP datagram, and tshark must decode every field back, without marking
// anything malformed.
#include "pellix/services/core_device/display_stream/rtcp.hpp"
#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rtcp_tshark_test {

using namespace pellix;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The UDP headers in the capture and tshark's decode rule share this port; if they differed,
// tshark would not read the payload as RTCP.
constexpr std::uint16_t kRtcpPort = 50001;

void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32le(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A classic pcap file of raw IPv4 packets (link type 101), one UDP datagram each.
Bytes pcap(const std::vector<Bytes>& payloads) {
    Bytes f;
    // The 24-byte file header is little-endian throughout: the magic lands as D4 C3 B2 A1, from
    // which a reader learns the byte order and that timestamps count microseconds.
    put32le(f, 0xA1B2C3D4);
    f.insert(f.end(), {2, 0, 4, 0});
    put32le(f, 0);
    put32le(f, 0);
    put32le(f, 65535);
    put32le(f, 101);
    std::uint32_t t = 1;
    for (const auto& p : payloads) {
        Bytes ip = {0x45, 0x00};
        put16(ip, static_cast<std::uint32_t>(20 + 8 + p.size()));
        // Protocol 17 is UDP. The two bytes after it are the checksum, which must be zero while
        // the sum below is taken.
        ip.insert(ip.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
        // The checksum adds the header as ten 16-bit words, folds the carries back in and inverts.
        // For a 60-byte payload the total length is 88, the sum 0x1C36B, folded 0xC36C, stored
        // 0x3C93.
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        put16(ip, 40000);
        put16(ip, kRtcpPort);
        put16(ip, static_cast<std::uint32_t>(8 + p.size()));
        put16(ip, 0);  // no UDP checksum
        ip.insert(ip.end(), p.begin(), p.end());
        // A record header holds seconds, microseconds, stored length and original length; equal
        // lengths tell the reader that nothing was cut off.
        put32le(f, t++);
        put32le(f, 0);
        put32le(f, static_cast<std::uint32_t>(ip.size()));
        put32le(f, static_cast<std::uint32_t>(ip.size()));
        f.insert(f.end(), ip.begin(), ip.end());
    }
    return f;
}

// tshark's reading of the capture: one line per packet with the asked fields.
std::vector<std::string> tshark_fields(const std::vector<Bytes>& packets, const std::vector<std::string>& fields) {
    auto path = std::filesystem::temp_directory_path() / ("velmora-rtcp-" + std::to_string(::getpid()) + ".pcap");
    const Bytes file = pcap(packets);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // tshark opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    velmora_base::Command cmd{.program = "tshark", .in = velmora_base::Stdio::null};
    for (const char* a : {"-n", "-r"}) cmd.arg(a);
    cmd.arg(path.string()).arg("-d").arg("udp.port==" + std::to_string(kRtcpPort) + ",rtcp");
    // A field that occurs several times in one compound packet is joined with commas, while bars
    // part the columns, so an empty column still shows up in the expected strings.
    cmd.arg("-T").arg("fields").arg("-E").arg("separator=|").arg("-E").arg("aggregator=,");
    for (const auto& f : fields) cmd.arg("-e").arg(f);
    cmd.env["HOME"] = std::filesystem::temp_directory_path().string();  // no user profile
    auto r = velmora_base::block_on(velmora_base::run_output(cmd));
    std::filesystem::remove(path);
    // A failure to start tshark is recorded here and yields an empty list, which the callers'
    // line-count assertions catch before they index it.
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
    std::vector<std::string> lines;
    if (!r) return lines;
    std::istringstream in(r->out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(RtcpAgainstTshark, DecodesLivenessAndKeyframeRequest) {
    // 70000 needs more than 16 bits, so it shows that the extended sequence number survives;
    // 0xCCDDEEFF is the 3437096703 expected below.
    const ReportBlock block{.ssrc = 0x0A0B0C0D, .cumulative_lost = 3, .highest_seq = 70000, .jitter = 9,
                            .lsr = 0xCCDDEEFF, .dlsr = 65536, .fraction_lost = 64};
    std::vector<Bytes> packets = {
        build_liveness(0x01020304, "velmora@host01", std::span(&block, 1)),
        build_keyframe_request(0x01020304, "velmora@host01", 0x0A0B0C0D, std::span(&block, 1), 7),
        build_receiver_report(0x01020304, {}),
        build_sdes(0x01020304, std::string(300, 'x')),
    };
    auto lines = tshark_fields(packets, {"rtcp.pt", "rtcp.senderssrc", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction",
                                         "rtcp.ssrc.cum_nr", "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr",
                                         "rtcp.ssrc.dlsr", "rtcp.sdes.text", "rtcp.psfb.fmt", "rtcp.mediassrc",
                                         "rtcp.psfb.fir.fci.ssrc", "rtcp.psfb.fir.fci.csn", "_ws.malformed",
                                         "_ws.expert.message"});
    ASSERT_EQ(lines.size(), 4u);
    // The SDES chunk's SSRC reads as a second identifier; LSR is shown in decimal.
    EXPECT_EQ(lines[0], "201,202|0x01020304|0x0a0b0c0d,0x01020304|64|3|70000|9|3437096703|65536|velmora@host01||||||");
    // RR, SDES, PLI and FIR follow one another here. SDES adds nothing to the sender column, hence
    // three senders for four types; the FIR leaves its media SSRC zero and names the stream in its
    // own entry.
    EXPECT_EQ(lines[1],
              "201,202,206,206|0x01020304,0x01020304,0x01020304|0x0a0b0c0d,0x01020304|64|3|70000|9|3437096703|65536|velmora@host01|"
              "1,4|0x0a0b0c0d,0x00000000|0x0a0b0c0d|7||");
    EXPECT_EQ(lines[2], "201|0x01020304||||||||||||||");
    EXPECT_EQ(lines[3], "202||0x01020304|||||||" + std::string(255, 'x') + "||||||");
}

TEST(RtcpAgainstTshark, DecodesApplicationPackets) {
    std::vector<Bytes> packets = {build_frame_ack(0x01020304, 0xDEADBEEF), build_rctl(0x01020304, 1500, 30, 4242)};
    auto lines = tshark_fields(packets, {"rtcp.pt", "rtcp.app.subtype", "rtcp.senderssrc", "rtcp.ssrc.identifier",
                                         "rtcp.app.name", "rtcp.length", "_ws.malformed"});
    ASSERT_EQ(lines.size(), 2u);
    // The frame acknowledgement's name field is the number 5, which the dissector
    // shows as raw characters; what matters is that the packet parses whole.
    EXPECT_TRUE(lines[0].starts_with("204|0|")) << lines[0];
    // RTCP length counts 32-bit words less one: 16 bytes give 3, and the 32 bytes of the second
    // packet give 7. The empty last column means no malformed mark.
    EXPECT_TRUE(lines[0].ends_with("|3|")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("204|0|")) << lines[1];
    EXPECT_NE(lines[1].find("RCTL"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("|7|")) << lines[1];
}

}  // namespace rtcp_tshark_test
