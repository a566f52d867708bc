// The negotiation offers read back by independent decoders: Python's plistlib and
// zlib for the property list and its compressed blob, `protoc --decode_raw` for the
// protobuf messages inside.
#include "pellix/services/core_device/display_stream/negotiation.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace core_device_offer_oracle_test {

using namespace pellix;
using namespace pellix::services::core_device;
using velmora_base::block_on;
using velmora_base::Command;
using velmora_base::Stdio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Owns a fresh directory for one test. The offers, blobs and child processes' output files live
// under it, so the object has to outlast each read_offer or decode_raw call that uses its path.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/velmora-offer-XXXXXX";
        // mkdtemp writes the chosen suffix over the X characters in place, which is why the
        // template is a local array and not a pointer to a literal.
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing, so leaving a test
        // cannot end in an exception from this destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The stream is closed when it goes out of scope, so the bytes are on file before a caller starts
// the process that reads them.
void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a command to its end and returns its standard output. A failed start or a non-zero exit is
// recorded as a test failure, the latter with the child's standard error, but the test goes on.
// Callers then compare against whatever text there was.
std::string run_ok(Command cmd) {
    cmd.in = Stdio::null;
    auto out = block_on(velmora_base::run_output(std::move(cmd)));
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << out->err;
    return out->out;
}

struct OracleLine {
    std::string key, kind, value;
};

// Has the Python script decode the offer and turns its tab-separated output into rows, kept in the
// order printed. The tests index rows by position, so that order is part of what they check.
std::vector<OracleLine> read_offer(const Bytes& offer, const std::filesystem::path& dir) {
    write_file(dir / "offer.bplist", offer);
    std::string text = run_ok(Command{
        .program = "/usr/bin/python3",
        .args = {std::string(VELMORA_TESTING_DIR) + "/coredevice/offer_oracle.py", (dir / "offer.bplist").string(),
                 (dir / "blob.bin").string()}});
    std::vector<OracleLine> lines;
    for (std::string_view line : velmora_base::lines(text)) {
        auto tab1 = line.find('\t');
        // Without a first tab, tab1 + 1 wraps to 0 and this search finds nothing either, so the
        // check below drops the line.
        auto tab2 = line.find('\t', tab1 + 1);
        // The value is everything after the second tab and may be empty: "key\tstring\t" still
        // gives a row, which the audio test needs for its empty call ID.
        if (tab1 == std::string_view::npos || tab2 == std::string_view::npos) continue;
        lines.push_back({std::string(line.substr(0, tab1)), std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                         std::string(line.substr(tab2 + 1))});
    }
    return lines;
}

// Two lowercase digits per byte with leading zeros kept, so 0x0A becomes "0a" and byte n starts at
// character 2n. The offset arithmetic in the video test depends on that.
std::string hex_of(const Bytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

std::string decode_raw(const std::filesystem::path& blob) {
    // The path arrives as $0 and is expanded inside quotes, so the shell does not split it. With
    // exec, the exit status seen by run_ok is that of protoc.
    return run_ok(Command{.program = "/bin/sh", .args = {"-c", "exec protoc --decode_raw < \"$0\"", blob.string()}});
}

std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes one character after the start of a match, not after its end, so matches
    // that share a newline are both counted.
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

const CallInfoBlob kHost{.first_number = 0, .second_number = 1, .model_identifier = "Mac17,7",
                         .version_text = "2205.3.1", .os_build = "25F71"};

}  // namespace

TEST(CoreDeviceOfferOracle, VideoOfferReadsBackWithPlistlibAndZlib) {
    TempDir dir;
    auto offer = build_screen_video_offer_with_codec("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", kHost, 0xDEADBEEF, 1);
    ASSERT_TRUE(offer.has_value()) << offer.error().message();
    auto lines = read_offer(*offer, dir.path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].key, "avcMediaStreamOptionCallID");
    EXPECT_EQ(lines[0].value, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(lines[1].key, "avcMediaStreamNegotiatorMediaBlob");
    EXPECT_EQ(lines[2].key, "zlib");
    EXPECT_EQ(lines[2].value, "789c");  // zlib stream at the default level
    EXPECT_EQ(lines[3].key, "avcMediaStreamNegotiatorMode");
    EXPECT_EQ(lines[3].kind, "int");
    EXPECT_EQ(lines[3].value, "5");
    EXPECT_EQ(lines[4].key, "avcMediaStreamOptionRemoteEndpointInfo");
    EXPECT_EQ(lines[4].value, hex_of(kHost.encode()));

    // The blob equals ours at the time it was taken, and the time is recent.
    std::string blob_hex = lines[1].value;
    ASSERT_GT(blob_hex.size(), 20u);
    auto tail = std::string("68");  // field 13, varint
    // These are the fields after the timestamp: 70 02 is field 14 with value 2 (14 * 8 = 112 =
    // 0x70), 80 01 00 is field 16 with 0, and 90 01 01 is field 18 with 1. Searching from the back
    // finds the end of the blob.
    auto at = blob_hex.rfind("7002800100900101");
    ASSERT_NE(at, std::string::npos);
    // The ten-byte NTP varint sits right before field 14.
    std::string ntp_hex = blob_hex.substr(at - 20, 20);
    std::uint64_t ntp = 0;
    // A varint stores its lowest seven bits first, so the loop runs from the last byte to the
    // first and masks off the continuation bit. Ten bytes are needed once bit 63 is set, since
    // nine carry 63 bits.
    for (int i = 9; i >= 0; --i) ntp = (ntp << 7) | (std::stoul(ntp_hex.substr(2 * i, 2), nullptr, 16) & 0x7F);
    EXPECT_EQ(blob_hex.substr(at - 22, 2), tail);
    // The time is the one input that can't be known beforehand. Once it is read out, the builder
    // has to reproduce the blob byte for byte.
    EXPECT_EQ(blob_hex, hex_of(build_screen_media_blob_with_fls(0xDEADBEEF, ntp, 1)));
    EXPECT_LE(ntp, ntp_timestamp_now());
    // Whole seconds are in the upper 32 bits, so this allows a minute between building the offer
    // and checking it.
    EXPECT_GE(ntp + (std::uint64_t{60} << 32), ntp_timestamp_now());
}

TEST(CoreDeviceOfferOracle, AudioOfferReadsBack) {
    TempDir dir;
    auto offer = build_screen_audio_offer("", kHost);
    ASSERT_TRUE(offer.has_value()) << offer.error().message();
    auto lines = read_offer(*offer, dir.path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].key, "avcMediaStreamOptionCallID");
    EXPECT_EQ(lines[0].kind, "string");
    EXPECT_EQ(lines[0].value, "");
    EXPECT_EQ(lines[3].value, "6");
    // The tag 1a is 3 * 8 + 2, field 3 with a length-delimited body.
    EXPECT_EQ(lines[1].value.substr(0, 10), "080110011a");  // 1, 1, then the audio stream message
}

TEST(CoreDeviceOfferOracle, BlobsDecodeAsProtobuf) {
    TempDir dir;
    // A fixed timestamp makes the decoded text fully predictable, so the end of the blob can be
    // compared literally.
    write_file(dir.path / "video.bin", build_screen_media_blob_with_fls(42, 0x83AA7E8000000001ull, 0));
    std::string video = decode_raw(dir.path / "video.bin");
    EXPECT_TRUE(video.starts_with("1: 1\n2: 1\n5 {\n  1: 42\n  2: 0\n  3 {\n    1: 123\n")) << video;
    EXPECT_NE(video.find("    3: \"FLS;SW:1;\"\n    4: 1\n"), std::string::npos) << video;
    EXPECT_NE(video.find("    1: 100\n"), std::string::npos) << video;
    EXPECT_NE(video.find("4: 14\n"), std::string::npos) << video;
    EXPECT_NE(video.find("  7: 1\n  8: 63\n  12: 1\n}\n6: \"Viceroy 1.7.0\"\n8: 0\n"), std::string::npos) << video;
    // The newline directly before the 9 limits the count to top-level fields, as nested ones are
    // indented. The six spaces in the next needle pick out one nesting depth in the same way.
    EXPECT_EQ(count(video, "\n9 {\n"), 10u);
    EXPECT_EQ(count(video, "      3: 50115\n"), 6u);
    EXPECT_NE(video.find("9 {\n  1: 4074\n  2: 0\n  3: 16384\n}\n"), std::string::npos) << video;
    EXPECT_NE(video.find("9 {\n  1: 1\n  2: 299\n}\n"), std::string::npos) << video;
    EXPECT_TRUE(video.ends_with("13: " + std::to_string(0x83AA7E8000000001ull) + "\n14: 2\n16: 0\n18: 1\n")) << video;

    write_file(dir.path / "audio.bin", build_screen_audio_media_blob(24191, 5));
    std::string audio = decode_raw(dir.path / "audio.bin");
    EXPECT_TRUE(audio.starts_with("1: 1\n2: 1\n3 {\n  1: 24191\n  2: 0\n  3: 0\n  4: 24191\n  5: 0\n  6: 0\n}\n"))
        << audio;

    write_file(dir.path / "host.bin", kHost.encode());
    // The whole output is compared, so this also shows that the zero in field 1 is written out and
    // not dropped as a default.
    EXPECT_EQ(decode_raw(dir.path / "host.bin"), "1: 0\n2: 1\n3: \"Mac17,7\"\n4: \"2205.3.1\"\n5: \"25F71\"\n");
}

}  // namespace core_device_offer_oracle_test
