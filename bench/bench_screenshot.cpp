// The screenshot path on a full phone screen (1080x2400 RGBA, the size adb's
// screencap sends): shrinking to the default 1568 limit, JPEG at the default quality,
// and the whole tool's pixel work from the captured PNG to the JPEG.
#include "velmora_mcp/image.hpp"

#include <benchmark/benchmark.h>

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

}  // namespace
