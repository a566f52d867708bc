// Codec strings and decoder records against an independent reader: ffmpeg encodes a
// clip with libx264/libx265 into MP4, and the mp4box library reads both ffmpeg's own
// record and ours (shell/tests/node/codec_oracle.mjs).
#include "app_lib/video.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace codec_oracle_test {

using namespace app_lib;
namespace vb = velmora_base;
namespace fs = std::filesystem;

namespace {

// Encodes short clips with ffmpeg and compares the codec string and decoder record built by the
// app with what mp4box reads from the same MP4. Each Encoding is one encoder setup, and check()
// takes it through the whole chain: encode, unwrap to a raw stream, split into units, build the
// record, and hand the MP4 and the record to a node script that answers in JSON. An encoding this
// ffmpeg cannot make is skipped, but a failure in a later step fails the test. The files live in a
// temporary folder that goes when check() returns.
struct Encoding {
    std::string name;
    bool hevc;
    std::vector<std::string> ffmpeg_args;  // encoder options
    std::string size = "320x240";
};

// Removal sits in the destructor because check() can leave early through an ASSERT or a skip.
class TempFolder {
public:
    TempFolder() {
        std::string t = "/tmp/velmora-codec-XXXXXX";
        path = ::mkdtemp(t.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// The outer error means the program could not be run; a program that ran and failed still gives an
// Output with a non-zero status, so callers test both. Standard input is null so that a tool
// cannot wait for typing.
std::expected<vb::Output, std::string> run(std::string program, std::vector<std::string> args,
                                           std::optional<std::string> cwd = std::nullopt) {
    vb::Command c{.program = std::move(program), .args = std::move(args), .in = vb::Stdio::null};
    c.cwd = std::move(cwd);
    return vb::block_on(vb::run_output(c));
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// emptiness further on.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A codec string as numbers, so that writers that differ only in letter case, in
// zero padding of a hex byte, or in trailing zero constraint bytes compare equal.
std::vector<std::string> codec_fields(const std::string& codec) {
    std::vector<std::string> out;
    std::string lower = vb::ascii_lower(codec);
    std::stringstream ss(lower);
    std::string part;
    while (std::getline(ss, part, '.')) out.push_back(part);
    // Other names, such as avc1.64001F, are just lowered and split. The entry name itself is not
    // evened out, so hev1 and hvc1 still compare as different.
    if (!out.empty() && (out[0] == "hev1" || out[0] == "hvc1")) {
        // Fields from index 4 on are hex constraint bytes. "hvc1.1.6.L93.B0.00" becomes hvc1, 1,
        // 6, l93, 176, 0, and the trailing 0 is then dropped. The first four fields are kept even
        // if the last of them is zero. A field that is not hex makes stoul throw, which fails the
        // test.
        for (std::size_t i = 4; i < out.size(); ++i) out[i] = std::to_string(std::stoul(out[i], nullptr, 16));
        if (out.size() > 2) out[2] = std::to_string(std::stoul(out[2], nullptr, 16));
        while (out.size() > 4 && out.back() == "0") out.pop_back();
    }
    return out;
}

void check(const Encoding& e) {
    // The assertions below are shared by all the encodings, so the trace is what names the one
    // that failed.
    SCOPED_TRACE(e.name);
    TempFolder dir;
    auto mp4 = dir.path / "clip.mp4";
    auto annexb = dir.path / "clip.es";
    // The picture comes from ffmpeg's own test source, so no sample file is needed; 0.2 seconds at
    // 30 frames a second is 6 frames. The encoder options are added after the input so that they
    // apply to the output.
    std::vector<std::string> args{"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=" + e.size + ":rate=30:duration=0.2"};
    args.insert(args.end(), e.ffmpeg_args.begin(), e.ffmpeg_args.end());
    args.push_back(mp4.string());
    auto enc = run("ffmpeg", args);
    ASSERT_TRUE(enc) << enc.error();
    // The skip returns from check() alone, so the remaining encodings in a test's list still run.
    if (!enc->status.success()) GTEST_SKIP() << "this ffmpeg cannot make " << e.name << ": " << enc->err;
    // Copies the coded video without encoding it again. The filter swaps the MP4's length prefixes
    // for start codes and puts the parameter sets into the stream, so both readers work from the
    // same sets.
    auto copy = run("ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", mp4.string(), "-c", "copy", "-bsf:v",
                               e.hevc ? "hevc_mp4toannexb" : "h264_mp4toannexb", "-f", e.hevc ? "hevc" : "h264",
                               annexb.string()});
    ASSERT_TRUE(copy && copy->status.success()) << (copy ? copy->err : copy.error());

    auto stream = read_file(annexb);
    NalList units = split_nals(stream);
    ASSERT_FALSE(units.empty());
    // The parameter sets as a scrcpy configuration packet carries them: the units
    // before the first picture.
    NalList config;
    for (auto u : units) {
        // The unit type is in the first byte. H.265 keeps it in six bits above the lowest one, so
        // 0x40 gives 32; H.264 keeps it in the low five, so 0x67 gives 7.
        int type = e.hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
        // Types 32 to 34 are the H.265 video, sequence and picture parameter sets; 7 and 8 are the
        // H.264 sequence and picture sets.
        bool param = e.hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        if (param) config.push_back(u);
    }
    CodecConfig cfg = e.hevc ? parse_h265_config(config) : parse_h264_config(config);
    ASSERT_FALSE(cfg.record.empty());
    {
        // The enclosing braces close the stream, and so flush the record to disk, before the node
        // script opens it.
        std::ofstream f(dir.path / "record.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(cfg.record.data()), static_cast<std::streamsize>(cfg.record.size()));
    }
    auto node_dir = std::string(VELMORA_SOURCE_DIR) + "/shell/tests/node";
    auto oracle = run("node", {node_dir + "/codec_oracle.mjs", mp4.string(), (dir.path / "record.bin").string(),
                               e.hevc ? "hevc" : "avc"},
                      node_dir);
    ASSERT_TRUE(oracle) << oracle.error();
    ASSERT_TRUE(oracle->status.success()) << oracle->err;
    auto seen = nlohmann::ordered_json::parse(oracle->out);
    std::string file_codec = seen["file_codec"];
    // The string and the record are compared separately: first our string with the file's, then
    // the string read out of our record, then the record's contents. A mistake in one of them does
    // not hide behind the others.
    EXPECT_EQ(codec_fields(cfg.codec), codec_fields(file_codec)) << cfg.codec << " vs " << file_codec;
    EXPECT_EQ(codec_fields(seen["record_codec"]), codec_fields(file_codec));
    EXPECT_EQ(seen["record"], seen["file"]);
}

}  // namespace

TEST(CodecOracle, H264Profiles) {
    // The cases vary profile and level, both of which are part of the H.264 codec string. Entries
    // without a size use the default 320x240.
    std::vector<Encoding> cases = {
        {"h264 baseline 3.0", false, {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0"}},
        {"h264 main 3.1", false, {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "main", "-level", "3.1"}},
        {"h264 high 4.0", false, {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-level", "4.0"}},
        {"h264 high 4.2 720p", false,
         {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-level", "4.2"}, "1280x720"},
        {"h264 high 5.1", false, {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-level", "5.1"}},
    };
    for (auto& c : cases) check(c);
}

TEST(CodecOracle, H265Main) {
    // x265 prints messages of its own that ffmpeg's -v does not govern, hence the separate
    // log-level.
    check({"h265 main", true, {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", "log-level=error"}});
    check({"h265 main level 4.1", true,
           {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", "log-level=error:level-idc=4.1"}, "1280x720"});
}

TEST(CodecOracle, H265Main10) {
    // Main 10 needs ten-bit input, so the pixel format changes together with the profile.
    check({"h265 main10", true,
           {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-profile:v", "main10", "-x265-params", "log-level=error"}});
}

}  // namespace codec_oracle_test
