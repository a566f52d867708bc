// The RTP H.264 depacketiser: the edge cases as one table, then real packetisers
// (GStreamer's rtph264pay with FU-A, STAP-A and a time-stamp wrap; ffmpeg's RTP
// muxer) whose NAL units must come back unchanged and decodable.

#include "velmora_ios/rtp.hpp"

#include "velmora_base/byte_order.hpp"
#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rtp_test {

using velmora_ios::rtp::RtpAccessUnit;
using velmora_ios::rtp::RtpDepacketizer;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Cases use designated initialisers, so the fields must be named in this order. The defaults
// describe a plain packet of payload type 96 without a marker, CSRCs or an extension. An unset
// ext_words leaves the extension out altogether, whereas a value of 0 would still write its
// four-byte header.
struct Packet {
    std::uint8_t pt = 96;
    bool marker = false;
    std::uint32_t ts = 0;
    Bytes payload;
    std::uint8_t csrc = 0;
    std::optional<std::uint16_t> ext_words;  // header extension with this many words
};

// Builds the datagram in wire order: 12-byte fixed header, CSRC list, optional extension, payload.
// The sequence number (bytes 2 and 3) and the SSRC (bytes 8 to 11) stay zero, so a test that needs
// them patches the result.
Bytes datagram(const Packet& p) {
    Bytes d(12, 0);
    // 0x80 is RTP version 2 and 0x10 the extension bit. The CSRC count shares this byte's low four
    // bits, so csrc must stay at 15 or below; 16 would set the extension bit instead.
    d[0] = static_cast<std::uint8_t>(0x80 | (p.ext_words ? 0x10 : 0) | p.csrc);
    d[1] = static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | p.pt);
    velmora_base::store_be32(&d[4], p.ts);
    // The filler bytes for CSRCs and extension are non-zero and differ from each other, so a
    // payload offset that is wrong shows up in the output. With two CSRCs and two extension words
    // the payload starts at 12 + 8 + 4 + 8 = 32.
    d.resize(12 + 4 * p.csrc, 0xCC);
    if (p.ext_words) {
        d.insert(d.end(), {0xBE, 0xDE, 0, 0});
        // The length field counts 32-bit words and leaves out the extension's own four-byte
        // header, hence the factor of 4 on the next line.
        velmora_base::store_be16(&d[d.size() - 2], *p.ext_words);
        d.insert(d.end(), 4 * std::size_t(*p.ext_words), 0xEE);
    }
    d.insert(d.end(), p.payload.begin(), p.payload.end());
    return d;
}

// Takes the left side by value, so chains such as kSc + a + kSc + b build up expected output
// without changing the named constants.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The four-byte Annex-B start code, expected before every NAL unit in the output, also when
// several share one access unit.
const Bytes kSc{0, 0, 0, 1};

// One push and its expected result. An empty out means that push must return nothing, and then pts
// and key are not looked at.
struct Step {
    Packet packet;
    std::optional<Bytes> out;  // the access unit's data, when one is expected
    std::uint64_t pts = 0;
    bool key = false;
};

// The steps of a case share one depacketiser, so a later step can depend on what an earlier one
// left collected.
struct Case {
    const char* name;
    std::vector<Step> steps;
    Bytes raw_first = {};  // a raw datagram fed before the steps
};

TEST(RtpDepacketizer, EdgeCases) {
    const Bytes sps{0x67, 1, 2}, idr{0x65, 9, 9, 9}, slice{0x41, 7};
    // In the FU-A rows 0x7C is the indicator (type 28) and the next byte holds start bit 0x80, end
    // bit 0x40 and the real type. The rebuilt header joins the indicator's top three bits to that
    // type: (0x7C & 0xE0) | (0x85 & 0x1F) = 0x65, an IDR slice, so key is expected. Times are 90
    // kHz ticks turned into microseconds and rounded down: 496 * 1,000,000 / 90,000 = 5,511.
    const std::vector<Case> cases = {
        {"single NAL unit with marker", {{{.marker = true, .payload = idr}, kSc + idr, 0, true}}},
        {"payload type 97 and an 11-byte datagram change nothing",
         {{{.pt = 97, .marker = true, .payload = idr}, std::nullopt},
          {{.marker = true, .ts = 900, .payload = slice}, kSc + slice, 0, false}},
         Bytes(11, 0x80)},
        {"STAP-A of 5 and 7 bytes (22 bytes out)",
         {{{.marker = true, .payload = Bytes{24, 0, 5, 0x41, 1, 2, 3, 4, 0, 7, 0x41, 1, 2, 3, 4, 5, 6}},
           kSc + Bytes{0x41, 1, 2, 3, 4} + kSc + Bytes{0x41, 1, 2, 3, 4, 5, 6}}}},
        {"STAP-A stops at a unit that does not fit",
         {{{.marker = true, .payload = Bytes{24, 0, 2, 0x41, 1, 0, 9, 0x41}}, kSc + Bytes{0x41, 1}}}},
        {"FU-A start, middle, end give one rebuilt NAL unit",
         {{{.payload = Bytes{0x7C, 0x85, 1, 2}}, std::nullopt},
          {{.payload = Bytes{0x7C, 0x05, 3}}, std::nullopt},
          {{.marker = true, .payload = Bytes{0x7C, 0x45, 4}}, kSc + Bytes{0x65, 1, 2, 3, 4}, 0, true}}},
        {"a middle FU-A fragment first is dropped",
         {{{.marker = true, .payload = Bytes{0x7C, 0x05, 3}}, std::nullopt},
          {{.marker = true, .payload = slice}, kSc + slice}}},
        {"a one-byte FU-A with the marker ends the call before the marker step",
         {{{.payload = slice}, std::nullopt},
          {{.marker = true, .payload = Bytes{0x7C}}, std::nullopt},
          {{.marker = true, .payload = sps}, kSc + slice + kSc + sps}}},
        {"a marker on an ignored type (29) completes the collected unit",
         {{{.payload = slice}, std::nullopt}, {{.marker = true, .payload = Bytes{0x1D, 0x85, 1}}, kSc + slice}}},
        {"a marker with nothing collected gives nothing",
         {{{.marker = true, .payload = Bytes{0x00, 1}}, std::nullopt}}},
        {"CSRCs and a header extension are skipped",
         {{{.marker = true, .payload = slice, .csrc = 2, .ext_words = 2}, kSc + slice}}},
        {"a header with no payload after it is ignored",
         {{{.marker = true, .payload = {}, .ext_words = 1}, std::nullopt}}},
        {"forward wrap: 2^32 - 296 then 200 is 496 ticks, 5,511 us",
         {{{.marker = true, .ts = 4294967000u, .payload = slice}, kSc + slice, 0},
          {{.marker = true, .ts = 200, .payload = slice}, kSc + slice, 5511}}},
        {"a packet stamped before the first, without a wrap, is given 0",
         {{{.marker = true, .ts = 90000, .payload = slice}, kSc + slice, 0},
          {{.marker = true, .ts = 180000, .payload = slice}, kSc + slice, 1000000},
          {{.marker = true, .ts = 1000, .payload = slice}, kSc + slice, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, since both the collected bytes and the first time stamp
        // carry over between pushes.
        RtpDepacketizer d;
        if (!c.raw_first.empty()) {
            EXPECT_FALSE(d.push(c.raw_first));
        }
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            auto got = d.push(datagram(s.packet));
            // Must be an ASSERT: once both sides agree, a returned unit implies that s.out holds a
            // value, which the dereference below relies on.
            ASSERT_EQ(got.has_value(), s.out.has_value()) << "step " << i;
            if (!got) continue;
            EXPECT_EQ(got->data, *s.out) << "step " << i;
            EXPECT_EQ(got->pts_us, s.pts) << "step " << i;
            EXPECT_EQ(got->key, s.key) << "step " << i;
        }
    }
}

TEST(RtpDepacketizer, FinishNalAndKeyDetection) {
    RtpDepacketizer d;
    // Hands over a whole NAL unit without a packet. It joins the same collection as packet
    // payloads and gets its own start code, but comes out only when the marker of the next push
    // completes the access unit.
    d.finish_nal(Bytes{0x06, 5});
    auto unit = d.push(datagram({.marker = true, .payload = Bytes{0x41, 1}}));
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->data, (kSc + Bytes{0x06, 5} + kSc + Bytes{0x41, 1}));
    EXPECT_TRUE(velmora_ios::rtp::has_idr(Bytes{0, 0, 1, 0x65, 0}));
    // The IDR unit may come second and follow a three-byte start code. 0x25 counts as well as
    // 0x65, because only the low five bits (type 5) matter.
    EXPECT_TRUE(velmora_ios::rtp::has_idr(Bytes{0, 0, 0, 1, 0x41, 0, 0, 1, 0x25}));
    // Here 0x65 is payload inside a slice with no start code before it, so a plain byte search
    // would wrongly report a key frame.
    EXPECT_FALSE(velmora_ios::rtp::has_idr(Bytes{0, 0, 0, 1, 0x41, 0x65}));
}

// The request the receiver task sends back for a unit that cannot be decoded: the
// tunnel's compound (RR, SDES, PLI, FIR) addressed to the unit's source, paced on
// the caller's clock.
TEST(KeyframeRequests, AddressTheUnitsSourceAtMostOncePerInterval) {
    using Clock = std::chrono::steady_clock;
    RtpDepacketizer d(96);
    Bytes pkt = datagram({.marker = true, .ts = 90, .payload = {0x41, 0x9A}});
    // datagram() leaves both fields zero; distinct values here prove that they travel from the
    // packet through the unit into the request.
    velmora_base::store_be16(&pkt[2], 4321);
    velmora_base::store_be32(&pkt[8], 0x0BADCAFE);
    auto unit = d.push(pkt);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->ssrc, 0x0BADCAFEu);
    EXPECT_EQ(unit->sequence, 4321);

    velmora_ios::rtp::KeyframeRequests requests(0x11223344);
    // Times are passed in, so the pacing is tested to the millisecond without sleeping.
    const Clock::time_point t0(10s);
    auto first = requests.due(*unit, t0);
    ASSERT_TRUE(first);
    // RR with one block (32), SDES with "velmora@receiver" (28), PLI (12), FIR (20).
    ASSERT_EQ(first->size(), 92u);
    EXPECT_EQ(velmora_base::load_be32(&(*first)[4]), 0x11223344u);   // our SSRC
    EXPECT_EQ(velmora_base::load_be32(&(*first)[8]), 0x0BADCAFEu);   // the block is about the source
    // The field is the extended sequence number: wrap count in the upper 16 bits, sequence in the
    // lower. With no wrap it equals 4321.
    EXPECT_EQ(velmora_base::load_be32(&(*first)[16]), 4321u);        // its highest sequence
    // The fourth byte of each packet is its length in words minus one: 2 gives 12 bytes for the
    // PLI, 4 gives 20 for the FIR. The FIR leaves the media source field zero and names its target
    // in the entry that follows, whose command number starts at 0.
    const Bytes pli_fir = {0x81, 206, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x0B, 0xAD, 0xCA, 0xFE,
                           0x84, 206, 0, 4, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0x0B, 0xAD, 0xCA, 0xFE, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(first->end() - 32, first->end()), pli_fir);

    // A refused call must not restart the interval, or the request at exactly one second would be
    // refused too. The last check shows that a granted one does: 1999 ms is only 999 ms after the
    // second request.
    EXPECT_FALSE(requests.due(*unit, t0 + 999ms));
    auto second = requests.due(*unit, t0 + 1s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[second->size() - 4], 1);  // the next FIR command number
    EXPECT_FALSE(requests.due(*unit, t0 + 1999ms));
}

TEST(RtpDepacketizer, UnitOverTheCapIsDroppedUntilTheNextNalStart) {
    RtpDepacketizer d;
    const Bytes big(60000, 0x11);
    // FU-A fragments of one huge NAL unit: after the cap the rest of it is dropped.
    ASSERT_FALSE(d.push(datagram({.payload = Bytes{0x7C, 0x81} + big})));
    // The division rounds down, so the extra two fragments push the total past the cap whatever
    // its remainder, even before the start fragment is counted.
    const std::size_t fragments = RtpDepacketizer::kMaxAccessUnit / big.size() + 2;
    for (std::size_t i = 0; i < fragments; ++i) ASSERT_FALSE(d.push(datagram({.payload = Bytes{0x7C, 0x01} + big})));
    // A marker on the last fragment: nothing was kept.
    EXPECT_FALSE(d.push(datagram({.marker = true, .payload = Bytes{0x7C, 0x41, 1}})));
    // The next NAL unit starts a fresh collection.
    auto unit = d.push(datagram({.marker = true, .payload = Bytes{0x41, 2}}));
    ASSERT_TRUE(unit);
    // Exact equality also shows that no bytes of the oversized unit leak into the next one.
    EXPECT_EQ(unit->data, (kSc + Bytes{0x41, 2}));
}

// ---- real packetisers

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "velmora-rtp-XXXXXX").string();
        // mkdtemp replaces the X characters in t itself, so the path is taken only after it
        // succeeds; otherwise it stays empty.
        if (::mkdtemp(t.data())) path = t;
    }
    ~TempDir() {
        // With an error_code a failed removal is ignored rather than thrown out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Bytes read_bytes(const fs::path& p) {
    // A file that cannot be opened yields an empty vector, so callers check for content
    // themselves.
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// argv[0] is the program and must be present. No shell is involved, so arguments such as "!" need
// no quoting.
velmora_base::Output run(std::vector<std::string> argv) {
    velmora_base::Command cmd{.program = argv[0], .in = velmora_base::Stdio::null};
    cmd.args.assign(argv.begin() + 1, argv.end());
    auto out = velmora_base::block_on(velmora_base::run_output(cmd));
    EXPECT_TRUE(out.has_value()) << argv[0] << ": " << (out ? "" : out.error());
    // Failures are recorded without stopping the caller, which then goes on with empty output and
    // trips over its own checks. A non-zero exit still returns what was captured.
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << argv[0] << " " << out->status.to_string() << "\n" << out->err;
    return *out;
}

// NAL units of an Annex-B stream (three- or four-byte start codes), without their
// trailing zero bytes and without access unit delimiters.
std::vector<Bytes> nal_units(const Bytes& s) {
    std::vector<Bytes> out;
    std::vector<std::size_t> starts;
    // Writing the bound as i + 2 avoids unsigned underflow on inputs shorter than three bytes. The
    // added 2 and the loop's own step move past the start code just found.
    for (std::size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3), i += 2;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // Ends the unit before the next three-byte start code; the extra zero of a four-byte code
        // is then trimmed as a trailing zero. For 0 0 0 1 41 7 0 0 0 1 65 (hex) the starts are 4
        // and 10, the first end is 7, and trimming makes it 6, leaving 41 7.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end;
        Bytes nal(s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
        if (!nal.empty() && (nal[0] & 0x1F) != 9) out.push_back(std::move(nal));
    }
    return out;
}

// ffprobe's key-frame flags of an Annex-B file, one line per decoded frame.
std::string key_frames(const fs::path& file) {
    // Asking for frames makes ffprobe decode the pictures, so a damaged stream shows up as missing
    // or different lines. If the command fails the result is empty.
    auto out = run({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v", "-show_entries",
                    "frame=key_frame", "-of", "csv=p=0", file.string()});
    // Frames with side data get a trailing comma and an extra line: keep the flags only.
    std::string flags;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        if (line == "0" || line == "1") flags += line + "\n";
    }
    return flags;
}

struct Replayed {
    std::vector<RtpAccessUnit> units;
    Bytes stream;
    // Indexed by the low five bits of the first payload byte, so 32 entries cover every value.
    // Fragments count as 28, not as the type of the unit they carry.
    std::size_t type_count[32] = {};
};

Replayed replay(const std::vector<Bytes>& datagrams) {
    Replayed r;
    RtpDepacketizer d;
    for (const auto& dg : datagrams) {
        if (dg.size() > 12) ++r.type_count[dg[12 + 4 * (dg[0] & 0x0F)] & 0x1F];
        if (auto u = d.push(dg)) {
            // The bytes are copied into the stream before the unit is moved away on the next line;
            // the other order would read an emptied unit.
            r.stream.insert(r.stream.end(), u->data.begin(), u->data.end());
            r.units.push_back(std::move(*u));
        }
    }
    return r;
}

// Compares a replayed stream with its source: the same NAL units, decodable with
// the same key frames, the key flags where the IDR pictures are and rising times.
void expect_same_stream(const Replayed& r, const fs::path& source, const fs::path& dir) {
    const Bytes src = read_bytes(source);
    ASSERT_FALSE(src.empty());
    const auto ours_nals = nal_units(r.stream), src_nals = nal_units(src);
    // Thirty frames plus parameter sets give more than 30 units, so a nearly empty source cannot
    // pass as a match.
    EXPECT_GT(src_nals.size(), 30u);
    EXPECT_EQ(ours_nals.size(), src_nals.size());
    EXPECT_TRUE(ours_nals == src_nals) << "the NAL units differ";
    const fs::path ours = dir / "ours.h264";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe reads it.
    std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(r.stream.data()),
                                                static_cast<std::streamsize>(r.stream.size()));
    const std::string want = key_frames(source);
    // Without this, two failed ffprobe runs would compare as equal empty strings.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(key_frames(ours), want);
    std::string flags;
    for (std::size_t i = 0; i < r.units.size(); ++i) {
        // One line per access unit is set against one line per decoded frame, so this also checks
        // that each unit holds exactly one picture.
        flags += r.units[i].key ? "1\n" : "0\n";
        if (i > 0) {
            // Strictly rising times in sending order hold because both encoders run the ultrafast
            // preset, which uses no B-frames; reordered pictures would make the times step back.
            EXPECT_GT(r.units[i].pts_us, r.units[i - 1].pts_us) << "unit " << i;
        }
    }
    EXPECT_EQ(flags, want);
    ASSERT_FALSE(r.units.empty());
    EXPECT_EQ(r.units[0].pts_us, 0u);
}

// GStreamer encodes one clip and packetises the same bytes; rtpstreampay keeps the
// packet boundaries in a file, so nothing can be lost on the way.
std::vector<Bytes> gst_packets(const fs::path& dir, const std::string& payloader) {
    // Both tee branches need their own queue, or one sink waiting for its first buffer could stall
    // the other. The source file and the packets come from a single encode, so their NAL units can
    // be compared byte for byte.
    run({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=30", "!", "video/x-raw,width=320,height=240,framerate=30/1",
         "!", "x264enc", "key-int-max=10", "aud=false", "speed-preset=ultrafast", "!",
         "video/x-h264,stream-format=byte-stream,alignment=au", "!", "tee", "name=t", "t.", "!", "queue",
         "!", "filesink", "location=" + (dir / "src.h264").string(), "t.", "!", "queue", "!", "rtph264pay", "pt=96",
         payloader, "!", "rtpstreampay", "!", "filesink", "location=" + (dir / "rtp.bin").string()});
    const Bytes framed = read_bytes(dir / "rtp.bin");
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + 2 <= framed.size();) {
        // Each packet is preceded by its length as 16 bits, big-endian, which does not include the
        // two length bytes themselves.
        const std::size_t n = velmora_base::load_be16(&framed[i]);
        // A record cut short at the end of the file is left out rather than read past the buffer.
        if (i + 2 + n > framed.size()) break;
        out.emplace_back(framed.begin() + static_cast<std::ptrdiff_t>(i + 2),
                         framed.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
        i += 2 + n;
    }
    return out;
}

TEST(RtpDepacketizer, GStreamerFragmentedAggregatedAndWrapping) {
    struct Variant {
        const char* name;
        std::string property;
        std::size_t type;  // a packet type the stream must hold
    };
    const Variant variants[] = {
        {"FU-A with a small mtu", "mtu=300", 28},
        {"STAP-A, zero-latency aggregation", "aggregate-mode=zero-latency", 24},
        {"time stamps wrapping", "timestamp-offset=4294967000", 28},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        auto packets = gst_packets(dir.path, v.property);
        ASSERT_GT(packets.size(), 30u);
        auto r = replay(packets);
        // Guards against a payloader that ignores the property: the stream could then match
        // without ever using the packet type under test.
        EXPECT_GT(r.type_count[v.type], 0u);
        expect_same_stream(r, dir.path / "src.h264", dir.path);
        if (v.property.starts_with("timestamp-offset")) {
            // The clip lasts a second of the 90 kHz clock and wraps early in it.
            EXPECT_GT(velmora_base::load_be32(&packets.front()[4]), 4'000'000'000u);
            // At 3,000 ticks a frame, the 30th frame lies 87,000 ticks after the first. Starting
            // 296 ticks before the wrap it would be stamped 86,704.
            EXPECT_LT(velmora_base::load_be32(&packets.back()[4]), 100'000u);
            // The last of 30 frames starts 29/30 of a second in, about 966,667 us. A wrap that was
            // missed would land far outside these bounds.
            EXPECT_GT(r.units.back().pts_us, 900'000u);
            EXPECT_LT(r.units.back().pts_us, 1'100'000u);
        }
    }
}

TEST(RtpDepacketizer, FfmpegRtpMuxer) {
    TempDir dir;
    const fs::path src = dir.path / "src.h264";
    run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
         "testsrc2=size=320x240:rate=30", "-frames:v", "30", "-g", "10", "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-preset", "ultrafast", "-bsf:v", "h264_mp4toannexb", "-f", "h264", src.string()});

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and getsockname reads it back for the
    // sender. Binding before the sender starts lets early packets queue in the socket.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int rcvbuf = 16 << 20;
    // The forced size may exceed the system limit but needs privileges; without them the plain
    // option asks for as much as the limit allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The timeout lets the receive loop wake up and notice that the sender has finished; a
    // blocking recv would wait forever after the last packet.
    timeval tv{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::atomic<bool> done = false;
    std::thread sender([&] {
        // -re paces the packets like a live stream, so a loaded machine drops none.
        run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "h264", "-i", src.string(),
             "-c:v", "copy", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "?pkt_size=1200"});
        done = true;
    });
    std::vector<Bytes> packets;
    // Larger than any UDP payload over IPv4, so recv never truncates a packet.
    Bytes buf(65536);
    for (;;) {
        // Read before recv, not after it. If the sender had already finished and recv still finds
        // nothing, the queue is drained; reading the flag afterwards could miss packets that
        // arrived between the timeout and the check.
        const bool finished = done;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) packets.emplace_back(buf.begin(), buf.begin() + n);
        else if (finished) break;
    }
    // The join comes before the next ASSERT, because returning from the test with a joinable
    // thread would terminate the program.
    sender.join();
    ::close(fd);
    ASSERT_GT(packets.size(), 30u);
    auto r = replay(packets);
    expect_same_stream(r, src, dir.path);
}

}  // namespace

}  // namespace rtp_test
