// The screenshot image path: sizes, the resampler against an independent reference
// (image/lanczos_reference.py), and the codecs against ImageMagick.

#include "session_support.hpp"
#include "../../velmora-core/tests/fake_adb.hpp"
#include "velmora_mcp/image.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora_mcp::image::image_test {
using velmora_testing::read_file;

namespace {

using velmora_mcp::testing::run_stdout;

namespace fs = std::filesystem;

// One resize with its known result. The pattern names the input that pattern_image builds;
// expected holds the output samples in the order of Image::pixels, row by row with the channels of
// a pixel side by side.
struct ResampleCase {
    const char* name;
    std::uint32_t width, height, channels, out_width, out_height;
    const char* pattern;
    std::vector<int> expected;
};

// Made by image/lanczos_reference.py.
const ResampleCase kResampleCases[] = {
#include "image/lanczos_expected.inc"
};

// Builds the input of a case. "edge" is a hard step: at width 5 columns 0 and 1 are 0 and columns
// 2 to 4 are 255. Any other name gives a wrapping mix of the coordinates: x 2, y 3, channel 1 is
// 74 + 273 + 53 + 78 = 478, stored as 222. The expected samples hold for exactly these inputs, so
// a change here means making them anew.
Image pattern_image(const ResampleCase& c) {
    Image img{c.width, c.height, c.channels, {}};
    for (std::uint32_t y = 0; y < c.height; ++y)
        for (std::uint32_t x = 0; x < c.width; ++x)
            for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                img.pixels.push_back(std::string_view(c.pattern) == "edge"
                                         ? (x >= c.width / 2 ? 255 : 0)
                                         : std::uint8_t((x * 37 + y * 91 + ch * 53 + x * y * 13) % 256));
    return img;
}

TEST(Resampler, MatchesTheReferenceComputation) {
    for (const auto& c : kResampleCases) {
        auto out = resize_lanczos3(pattern_image(c), c.out_width, c.out_height);
        EXPECT_EQ(out.width, c.out_width) << c.name;
        EXPECT_EQ(out.height, c.out_height) << c.name;
        EXPECT_EQ(out.channels, c.channels) << c.name;
        // The loop below indexes both vectors by the same i, so a wrong size has to stop the test
        // first.
        ASSERT_EQ(out.pixels.size(), c.expected.size()) << c.name;
        // The intermediate rows are kept as floats, the reference's as doubles: a sum
        // that lands on a half may round the other way.
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(out.pixels[i], c.expected[i], 1) << c.name << " sample " << i;
    }
}

// The filter weights of each output sample must add up to one, also at the borders where part of
// the kernel falls outside the image. If they did not, 200 would drift. The ratios, 37 to 11 and
// 23 to 7, are not whole, so the weights differ from sample to sample.
TEST(Resampler, KeepsAFlatImageFlat) {
    Image flat{37, 23, 3, std::vector<std::uint8_t>(37 * 23 * 3, 200)};
    auto out = resize_lanczos3(flat, 11, 7);
    for (auto v : out.pixels) ASSERT_EQ(v, 200);
}

// A full screen is shared out over threads in bands of rows: with every column the
// same, each output row must be the one-pixel-wide resize of that column, whatever
// band it fell in, in every layout.
TEST(Resampler, AScreenSplitIntoBandsMatchesOneColumn) {
    for (std::uint32_t channels : {3u, 4u}) {
        const std::uint32_t w = 1080, h = 2400;
        Image column{1, h, channels, {}};
        // Neighbouring rows differ and a further jump comes every 13 rows, so a band that starts
        // at the wrong row shows. Row 13, channel 1 is 91 + 61 + 29 = 181.
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t ch = 0; ch < channels; ++ch)
                column.pixels.push_back(std::uint8_t((y * 7 + ch * 61 + (y / 13) * 29) % 256));
        Image screen{w, h, channels, {}};
        screen.pixels.reserve(std::size_t(w) * h * channels);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                screen.pixels.insert(screen.pixels.end(), column.pixels.begin() + y * channels,
                                     column.pixels.begin() + (y + 1) * channels);
        // Gives 706x1568, the size a 1080x2400 screen gets at this limit.
        const Size size = fit_within({w, h}, 1568);
        // At width 1 there is nothing to mix sideways, so this result shows the vertical resize
        // alone.
        const Image expected = resize_lanczos3(column, 1, size.height);
        const Image out = resize_lanczos3(screen, size.width, size.height);
        ASSERT_EQ(out.pixels.size(), std::size_t(size.width) * size.height * channels);
        // Only the largest difference is kept: with four channels there are 706 * 1568 * 4 =
        // 4,428,032 samples, too many to report one by one.
        int worst = 0;
        for (std::uint32_t y = 0; y < size.height; ++y)
            for (std::uint32_t x = 0; x < size.width; ++x)
                for (std::uint32_t ch = 0; ch < channels; ++ch)
                    worst = std::max(worst, std::abs(int(out.pixels[(std::size_t(y) * size.width + x) * channels + ch]) -
                                                     int(expected.pixels[y * channels + ch])));
        // The wide image also goes through horizontal weights, whose float sums may tip a rounding
        // by one.
        EXPECT_LE(worst, 1) << channels << " channels";
    }
}

TEST(FitWithin, ScalesTheLongerSideToTheLimit) {
    // A limit of 0 means no limit. The shorter side is scaled by the same ratio and rounded to the
    // nearest pixel: 1179 * 100 / 2556 is 46.13 and gives 46, while 1 * 10 / 5000 would round to 0
    // and is raised to 1.
    const std::tuple<Size, std::uint32_t, Size> cases[] = {
        {{1080, 2400}, 1568, {706, 1568}},  // 705.6 rounds up
        {{2400, 1080}, 1568, {1568, 706}},
        {{1000, 800}, 1568, {1000, 800}},   // never enlarged
        {{1568, 1568}, 1568, {1568, 1568}},
        {{1080, 2400}, 0, {1080, 2400}},
        {{3000, 1}, 1568, {1568, 1}},
        {{1, 5000}, 10, {1, 10}},           // at least 1
        {{2000, 1000}, 3, {3, 2}},          // 1.5 rounds up
        {{1179, 2556}, 100, {46, 100}},
    };
    for (const auto& [in, limit, out] : cases)
        EXPECT_EQ(fit_within(in, limit), out) << in.width << "x" << in.height << " in " << limit;
}

// ---- Codecs against ImageMagick ----------------------------------------------------

void write_file(const fs::path& p, std::string_view bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // another program opens it.
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(Codecs, DecodeImageMagickPngsInTheirOwnColourType) {
    velmora_testing::TempDir tmp;
    const std::tuple<const char*, const char*, std::uint32_t> cases[] = {
        {"PNG8:", "palette.png", 3},  // a palette becomes RGB
        {"PNG24:", "rgb.png", 3},
        {"PNG32:", "rgba.png", 4},
    };
    for (auto [kind, name, channels] : cases) {
        // The prefix before the path makes ImageMagick write that PNG variant whatever it would
        // choose itself. Three different colour values make a swapped channel order visible.
        run_stdout({"convert", "-size", "5x3", "xc:rgb(10,200,30)", std::string(kind) + (tmp / name).string()});
        auto img = decode(read_file(tmp / name));
        ASSERT_TRUE(img) << name << ": " << img.error();
        EXPECT_EQ(img->width, 5u);
        EXPECT_EQ(img->height, 3u);
        EXPECT_EQ(img->channels, channels) << name;
        EXPECT_EQ(img->pixels[0], 10) << name;
        EXPECT_EQ(img->pixels[1], 200) << name;
        EXPECT_EQ(img->pixels[2], 30) << name;
        EXPECT_EQ(probe(read_file(tmp / name)), (Size{5, 3}));
    }
    // Two steps: the first makes a small grey picture, the second rewrites it with PNG colour type
    // 0, plain greyscale. The decoder must keep that as one channel and not widen it to RGB.
    run_stdout({"convert", "-size", "4x2", "xc:gray(40%)", "-type", "Grayscale", "PNG8:" + (tmp / "g.png").string()});
    run_stdout({"convert", (tmp / "g.png").string(), "-define", "png:color-type=0", (tmp / "grey.png").string()});
    auto grey = decode(read_file(tmp / "grey.png"));
    ASSERT_TRUE(grey) << grey.error();
    EXPECT_EQ(grey->channels, 1u);
}

TEST(Codecs, DecodeImageMagickJpegs) {
    velmora_testing::TempDir tmp;
    run_stdout({"convert", "-size", "16x8", "xc:rgb(250,20,20)", "-quality", "95", (tmp / "a.jpg").string()});
    auto img = decode(read_file(tmp / "a.jpg"));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 8u);
    EXPECT_EQ(img->channels, 3u);
    // JPEG is lossy, so even a flat colour may come back slightly off.
    EXPECT_NEAR(img->pixels[0], 250, 2);
}

TEST(Codecs, RefuseWhatTheyCannotRead) {
    EXPECT_EQ(decode("not an image").error(), "neither a PNG nor a JPEG image");
    EXPECT_EQ(probe("not an image"), std::nullopt);
    // The length is given because the literal contains zero bytes, at which a plain conversion
    // would stop. The 16 bytes are the 8-byte signature, a chunk length of 13 and the chunk type;
    // the 13 bytes of data are missing.
    const std::string truncated("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
    auto bad = decode(truncated);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
    // Starts like a JPEG, so it gets past the format check and has to fail inside the decoder,
    // again with a message.
    auto bad_jpeg = decode(std::string("\xff\xd8\xff\xe0garbage", 11));
    ASSERT_FALSE(bad_jpeg);
    EXPECT_FALSE(bad_jpeg.error().empty());
}

// A header may claim any size; a claim far beyond any screen is refused before the
// pixels are allocated.
TEST(Codecs, RefuseHeadersThatClaimHugeImages) {
    // PNG stores its numbers with the high byte first: 100000 is 0x000186A0 and becomes 00 01 86
    // a0.
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
    };
    // The stored length leaves out the 4-byte type, but the checksum covers it. An IHDR of 4 + 13
    // bytes is written with length 13. With a correct checksum, the size is what decode has left
    // to refuse.
    auto chunk = [&](std::string type_and_data) {
        const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
                                 static_cast<uInt>(type_and_data.size()));
        return be32(std::uint32_t(type_and_data.size() - 4)) + type_and_data + be32(std::uint32_t(crc));
    };
    // The header and the start of the pixel data, which the header reader stops at.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                            chunk("IHDR" + be32(100000) + be32(100000) + std::string("\x08\x06\x00\x00\x00", 5)) +
                            chunk("IDAT" + std::string("\x78\x9c\x03\x00", 4));
    // probe reports the claimed size without judging it; the limit belongs to decode, which faces
    // ten billion pixels here.
    EXPECT_EQ(probe(png), (Size{100000, 100000}));
    auto img = decode(png);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error(), "the image is 100000x100000, more pixels than a screen capture has");
}

TEST(Codecs, PngKeepsColourTypeAndPixels) {
    velmora_testing::TempDir tmp;
    // Channels and the PNG colour type they must be written as.
    const std::pair<std::uint32_t, int> cases[] = {{1, 0}, {2, 4}, {3, 2}, {4, 6}};
    for (auto [channels, type] : cases) {
        Image img{7, 3, channels, {}};
        // Samples wrap at 256, so sample 24 is 264 - 256 = 8. PNG is lossless, and the round trip
        // below must return exactly these bytes.
        for (std::size_t i = 0; i < 7 * 3 * channels; ++i) img.pixels.push_back(std::uint8_t(i * 11));
        auto png = encode_png(img);
        ASSERT_TRUE(png) << png.error();
        auto back = decode(*png);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->channels, channels);
        EXPECT_EQ(back->pixels, img.pixels);
        // Guards the fixed offsets below. After the 8-byte signature and 4-byte length the type
        // stands at 12, width at 16, height at 20, bit depth at 24 and colour type at 25.
        ASSERT_GT(png->size(), 26u);
        EXPECT_EQ(png->substr(12, 4), "IHDR");
        EXPECT_EQ(int((*png)[24]), 8);  // bit depth
        EXPECT_EQ(int((*png)[25]), type) << channels;
        write_file(tmp / "out.png", *png);
        // A reader other than the project's own decoder must accept the file too, or an error
        // shared by encoder and decoder would go unnoticed.
        EXPECT_EQ(run_stdout({"identify", "-format", "%m %w %h", (tmp / "out.png").string()}), "PNG 7 3");
    }
}

TEST(Codecs, JpegIsRgbAtTheAskedQuality) {
    velmora_testing::TempDir tmp;
    Image img{64, 32, 4, {}};
    // The x ^ y channel adds fine detail, so that the quality setting has a clear effect on the
    // file size. Alpha is 0 throughout; JPEG cannot store it, and the encoder has to take
    // four-channel input all the same.
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            for (std::uint8_t v : {std::uint8_t(x * 4), std::uint8_t(y * 8), std::uint8_t((x ^ y) * 3), std::uint8_t(0)})
                img.pixels.push_back(v);
    auto low = encode_jpeg(img, 0);   // taken as 1
    auto high = encode_jpeg(img, 255);  // taken as 100
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->size(), high->size());
    write_file(tmp / "low.jpg", *low);
    write_file(tmp / "high.jpg", *high);
    // identify works out the quality from the file's quantisation tables, so this shows that 0 and
    // 255 were really encoded as 1 and 100.
    EXPECT_EQ(run_stdout({"identify", "-format", "%w %h %[colorspace] %Q", (tmp / "low.jpg").string()}), "64 32 sRGB 1");
    EXPECT_EQ(run_stdout({"identify", "-format", "%w %h %[colorspace] %Q", (tmp / "high.jpg").string()}),
              "64 32 sRGB 100");
    // One grey channel goes in and three come back: the encoder writes RGB whatever the input
    // layout.
    Image grey{3, 2, 1, {0, 50, 100, 150, 200, 250}};
    auto g = encode_jpeg(grey, 90);
    ASSERT_TRUE(g);
    auto back = decode(*g);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channels, 3u);
}

TEST(Codecs, EncoderErrorsAreMessages) {
    // An image without pixels has to come back as an error value with text from both encoders, not
    // as an exception or an empty file.
    Image empty{0, 0, 3, {}};
    auto png = encode_png(empty);
    ASSERT_FALSE(png);
    EXPECT_FALSE(png.error().empty());
    auto jpeg = encode_jpeg(empty, 80);
    ASSERT_FALSE(jpeg);
    EXPECT_FALSE(jpeg.error().empty());
}

}  // namespace
}  // namespace velmora_mcp::image::image_test
