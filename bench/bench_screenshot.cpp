// The screenshot path on a full phone screen (1080x2400 RGBA, the size adb's
// screencap sends): shrinking to the default 1568 limit, JPEG at the default quality,
// and the whole tool's pixel work from the captured PNG to the JPEG.
//
// BM_ImageMagickShrink is the peer of the shrink: ImageMagick's Lanczos resize of the
// same pixels to the same size, as its time beyond reading and writing them (each
// iteration runs `convert` with and without the resize and counts the difference).
#include "velmora_mcp/image.hpp"

#include "velmora_base/process.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace velmora_mcp::image;

namespace {

// Something like a chat screen: flat bars, a gradient and fine text-like detail, so
// the encoders meet both smooth and busy areas.
Image screen() {
    Image img{1080, 2400, 4, {}};
    img.pixels.resize(std::size_t(1080) * 2400 * 4);
    for (std::uint32_t y = 0; y < 2400; ++y)
        for (std::uint32_t x = 0; x < 1080; ++x) {
            auto* p = img.pixels.data() + (std::size_t(y) * 1080 + x) * 4;
            const bool bar = y < 200 || y > 2200;
            const bool glyph = !bar && (y / 40) % 3 == 1 && ((x * 7 + y * 3) % 11 < 4) && x > 80 && x < 900;
            p[0] = bar ? 240 : glyph ? 20 : std::uint8_t(200 + y % 50);
            p[1] = bar ? 240 : glyph ? 20 : std::uint8_t(220 - x % 40);
            p[2] = bar ? 245 : glyph ? 30 : 250;
            p[3] = 255;
        }
    return img;
}

void BM_ShrinkToDefaultLimit(benchmark::State& state) {
    const Image img = screen();
    const Size size = fit_within({img.width, img.height}, 1568);
    for (auto _ : state) benchmark::DoNotOptimize(resize_lanczos3(img, size.width, size.height));
}
BENCHMARK(BM_ShrinkToDefaultLimit)->Unit(benchmark::kMillisecond);

void BM_JpegOfTheShrunkScreen(benchmark::State& state) {
    const Image img = screen();
    const Size size = fit_within({img.width, img.height}, 1568);
    const Image small = resize_lanczos3(img, size.width, size.height);
    for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(small, 80));
}
BENCHMARK(BM_JpegOfTheShrunkScreen)->Unit(benchmark::kMillisecond);

void BM_CapturedPngToDefaultJpeg(benchmark::State& state) {
    const std::string png = *encode_png(screen());
    for (auto _ : state) {
        auto img = decode(png);
        const Size size = fit_within({img->width, img->height}, 1568);
        benchmark::DoNotOptimize(encode_jpeg(resize_lanczos3(*img, size.width, size.height), 80));
    }
}
BENCHMARK(BM_CapturedPngToDefaultJpeg)->Unit(benchmark::kMillisecond);

// ImageMagick 6's own program by its full name: a `convert` earlier on PATH may be
// something else.
std::string imagemagick_convert() {
    for (const char* p : {"/usr/bin/convert-im6.q16", "/usr/bin/magick", "/usr/bin/convert"})
        if (std::filesystem::exists(p)) return p;
    return {};
}

void BM_ImageMagickShrink(benchmark::State& state) {
    namespace fs = std::filesystem;
    const std::string convert = imagemagick_convert();
    if (convert.empty()) {
        state.SkipWithError("ImageMagick missing: run scripts/setup --bench");
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-shrink-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path dir = tmpl;
    const Image img = screen();
    const Size size = fit_within({img.width, img.height}, 1568);
    std::ofstream(dir / "screen.rgba", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
    const std::string input = "rgba:" + (dir / "screen.rgba").string();
    const std::string output = "rgba:" + (dir / "out.rgba").string();
    const std::string geometry = std::to_string(size.width) + "x" + std::to_string(size.height) + "!";
    auto timed = [&](std::vector<std::string> middle) -> std::optional<double> {
        velmora_base::Command cmd{.program = convert, .args = {"-size", "1080x2400", "-depth", "8", input}};
        cmd.args.insert(cmd.args.end(), middle.begin(), middle.end());
        cmd.args.push_back(output);
        cmd.in = velmora_base::Stdio::null;
        const auto start = std::chrono::steady_clock::now();
        auto status = velmora_base::block_on(velmora_base::run_status(cmd));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!status || !status->success()) return std::nullopt;
        return took.count();
    };
    for (auto _ : state) {
        const auto resized = timed({"-filter", "Lanczos", "-resize", geometry});
        const auto copied = timed({});
        if (!resized || !copied) {
            state.SkipWithError("convert failed");
            break;
        }
        state.SetIterationTime(std::max(*resized - *copied, 0.0));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_ImageMagickShrink)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
