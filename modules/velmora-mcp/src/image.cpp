// Decoding through libpng's simplified reader and TurboJPEG, encoding through
// libpng's full writer (the simplified one cannot set the compression level or the
// filters) and TurboJPEG, resampling of our own.

#include "velmora_mcp/image.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>

namespace velmora_mcp::image {

namespace {

bool is_png(std::string_view bytes) { return bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n"); }
bool is_jpeg(std::string_view bytes) { return bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff"); }

const unsigned char* data_of(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

std::string too_large(std::uint64_t w, std::uint64_t h) {
    return "the image is " + std::to_string(w) + "x" + std::to_string(h) + ", more pixels than a screen capture has";
}

// ---- PNG --------------------------------------------------------------------------

std::expected<Image, std::string> decode_png(std::string_view bytes) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::unexpected(png.message);
    std::unique_ptr<png_image, void (*)(png_image*)> cleanup(&png, png_image_free);
    if (std::uint64_t(png.width) * png.height > kMaxPixels) return std::unexpected(too_large(png.width, png.height));
    const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
    Image img{png.width, png.height, PNG_IMAGE_SAMPLE_CHANNELS(png.format), {}};
    img.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.pixels.data(), 0, nullptr)) return std::unexpected(png.message);
    return img;
}

struct PngSink {
    std::string out;
    char message[256] = {};
};

void png_fail(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t size) {
    static_cast<PngSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), size);
}

void png_no_flush(png_structp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool write_png(const Image& img, PngSink& sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_ignore_warning);
    if (!png) {
        std::snprintf(sink.message, sizeof sink.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink.message, sizeof sink.message, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    static constexpr int kColourTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                           PNG_COLOR_TYPE_RGB_ALPHA};
    if (img.channels < 1 || img.channels > 4) png_error(png, "unsupported number of channels");
    if (img.pixels.size() != std::size_t(img.width) * img.height * img.channels)
        png_error(png, "pixel buffer does not match the image size");
    png_set_write_fn(png, &sink, png_append, png_no_flush);
    png_set_IHDR(png, info, img.width, img.height, 8, kColourTypes[img.channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    const std::size_t stride = std::size_t(img.width) * img.channels;
    for (std::uint32_t y = 0; y < img.height; ++y) png_write_row(png, img.pixels.data() + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// ---- JPEG -------------------------------------------------------------------------

struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle handle) : h(handle) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

std::expected<Image, std::string> decode_jpeg(std::string_view bytes) {
    TjHandle tj(tjInitDecompress());
    if (!tj.h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
    int w = 0, h = 0, subsamp = 0, colourspace = 0;
    if (tjDecompressHeader3(tj.h, data_of(bytes), bytes.size(), &w, &h, &subsamp, &colourspace) != 0)
        return std::unexpected(std::string(tjGetErrorStr2(tj.h)));
    if (std::uint64_t(w) * std::uint64_t(h) > kMaxPixels) return std::unexpected(too_large(w, h));
    const bool grey = colourspace == TJCS_GRAY;
    Image img{std::uint32_t(w), std::uint32_t(h), grey ? 1u : 3u, {}};
    img.pixels.resize(std::size_t(w) * h * img.channels);
    if (tjDecompress2(tj.h, data_of(bytes), bytes.size(), img.pixels.data(), w, 0, h, grey ? TJPF_GRAY : TJPF_RGB,
                      0) != 0)
        return std::unexpected(std::string(tjGetErrorStr2(tj.h)));
    return img;
}

// ---- Lanczos ----------------------------------------------------------------------

constexpr double kRadius = 3.0;

// The most threads one resize shares its rows out to.
constexpr std::uint32_t kMaxResizeThreads = 4;

double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -kRadius || x >= kRadius) return 0.0;
    const double px = std::numbers::pi * x;
    return kRadius * std::sin(px) * std::sin(px / kRadius) / (px * px);
}

// For each output position: the first source index and the normalised weights of
// the source samples from there on. The weights are worked out in double and kept
// as float: the filter loops run in float, which is what lets them vectorise.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // count[i] weights for output i, back to back
    std::vector<std::size_t> offset;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
    Taps t;
    t.first.resize(out);
    t.count.resize(out);
    t.offset.resize(out);
    const double scale = double(in) / double(out);
    const double stretch = std::max(scale, 1.0);
    const double support = kRadius * stretch;
    std::vector<double> w;
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
        const auto hi = static_cast<std::int64_t>(std::min(double(in), std::ceil(centre + support)));
        t.first[i] = std::uint32_t(lo);
        t.offset[i] = t.weights.size();
        w.clear();
        double sum = 0.0;
        for (std::int64_t j = lo; j < hi; ++j) {
            w.push_back(lanczos3((double(j) + 0.5 - centre) / stretch));
            sum += w.back();
        }
        t.count[i] = std::uint32_t(hi - lo);
        for (double v : w) t.weights.push_back(float(v / sum));
    }
    return t;
}

// Rounded half up and clamped: once clamped the value is not negative, so the cast's
// truncation is the floor (and no call to floor is made per sample).
std::uint8_t to_sample(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// Four floats in one register, as both g++ and clang spell it; loads and stores go
// through memcpy, so no alignment is assumed.
typedef float Float4 __attribute__((vector_size(16)));

Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One output row across: each sample a weighted sum of its taps along the filtered
// column row. The channel count is a constant here, so a pixel's channels stay in
// registers together.
template <std::uint32_t C>
void filter_across(const float* column, const Taps& across, std::uint32_t width, std::uint8_t* dst) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* w = across.weights.data() + across.offset[x];
        const float* p = column + std::size_t(across.first[x]) * C;
        float acc[C] = {};
        for (std::uint32_t k = 0; k < across.count[x]; ++k, p += C)
            for (std::uint32_t ch = 0; ch < C; ++ch) acc[ch] += w[k] * p[ch];
        for (std::uint32_t ch = 0; ch < C; ++ch) dst[std::size_t(x) * C + ch] = to_sample(acc[ch]);
    }
}

// RGB and RGBA, the screen capture's layouts: a pixel is one register (for RGB its
// fourth lane holds the next pixel's red, which is never stored; the column row has
// one float of room beyond its end for the last pixel's load). Four sums run side by
// side over the taps, so each add waits on the one four taps back, not on the last.
template <std::uint32_t C>
    requires(C == 3 || C == 4)
void filter_across_vector(const float* column, const Taps& across, std::uint32_t width, std::uint8_t* dst) {
    typedef std::int32_t Int4 __attribute__((vector_size(16)));
    const Float4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* w = across.weights.data() + across.offset[x];
        const float* p = column + std::size_t(across.first[x]) * C;
        const std::uint32_t n = across.count[x];
        Float4 a = zero, b = zero, c = zero, d = zero;
        std::uint32_t k = 0;
        for (; k + 4 <= n; k += 4, p += 4 * C) {
            a += w[k] * load4(p);
            b += w[k + 1] * load4(p + C);
            c += w[k + 2] * load4(p + 2 * C);
            d += w[k + 3] * load4(p + 3 * C);
        }
        for (; k < n; ++k, p += C) a += w[k] * load4(p);
        Float4 v = (a + b) + (c + d);
        // to_sample on all lanes at once.
        v = v < zero ? zero : v;
        v = v > top ? top : v;
        const Int4 q = __builtin_convertvector(v + half, Int4);
        for (std::uint32_t ch = 0; ch < C; ++ch) dst[std::size_t(x) * C + ch] = static_cast<std::uint8_t>(q[ch]);
    }
}

// The column pass for one output row: out[i] = sum over k of weights[k] * rows[k][i].
// Sixteen samples at a time, their sums kept in registers across all the taps, so
// the output row is written once instead of once per tap.
void filter_down(const float* const* rows, const float* weights, std::uint32_t count, std::size_t n, float* out) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Float4 a = {0, 0, 0, 0}, b = a, c = a, d = a;
        for (std::uint32_t k = 0; k < count; ++k) {
            const float* r = rows[k] + i;
            const float wk = weights[k];
            a += wk * load4(r);
            b += wk * load4(r + 4);
            c += wk * load4(r + 8);
            d += wk * load4(r + 12);
        }
        std::memcpy(out + i, &a, sizeof a);
        std::memcpy(out + i + 4, &b, sizeof b);
        std::memcpy(out + i + 8, &c, sizeof c);
        std::memcpy(out + i + 12, &d, sizeof d);
    }
    for (; i < n; ++i) {
        float acc = 0;
        for (std::uint32_t k = 0; k < count; ++k) acc += weights[k] * rows[k][i];
        out[i] = acc;
    }
}

}  // namespace

std::expected<Image, std::string> decode(std::string_view bytes) {
    if (is_png(bytes)) return decode_png(bytes);
    if (is_jpeg(bytes)) return decode_jpeg(bytes);
    return std::unexpected(std::string("neither a PNG nor a JPEG image"));
}

std::optional<Size> probe(std::string_view bytes) {
    if (is_png(bytes)) {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
        Size s{png.width, png.height};
        png_image_free(&png);
        return s;
    }
    if (is_jpeg(bytes)) {
        TjHandle tj(tjInitDecompress());
        int w = 0, h = 0, subsamp = 0, colourspace = 0;
        if (!tj.h || tjDecompressHeader3(tj.h, data_of(bytes), bytes.size(), &w, &h, &subsamp, &colourspace) != 0)
            return std::nullopt;
        return Size{std::uint32_t(w), std::uint32_t(h)};
    }
    return std::nullopt;
}

Size fit_within(Size size, std::uint32_t limit) {
    const std::uint64_t longer = std::max(size.width, size.height);
    if (limit == 0 || longer <= limit) return size;
    // side * limit / longer, rounded half up in whole numbers.
    auto side = [&](std::uint64_t s) {
        return std::uint32_t(std::max<std::uint64_t>(1, (2 * s * limit + longer) / (2 * longer)));
    };
    return {side(size.width), side(size.height)};
}

Image resize_lanczos3(const Image& src, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t c = src.channels;
    Image out{width, height, c, {}};
    out.pixels.resize(std::size_t(width) * height * c);
    if (width == 0 || height == 0 || src.width == 0 || src.height == 0 || c < 1 || c > 4) return out;

    const Taps across = make_taps(src.width, width);
    const Taps down = make_taps(src.height, height);

    // Output row by output row: first down the columns, the row's taps over whole
    // source rows into one float row (the inner loop walks memory in order), then
    // along that row. The filter is separable, so the order of the two passes changes
    // nothing but float rounding. Each source row is turned into floats once, into a
    // ring that holds as many rows as the widest tap window: the windows only move
    // down, so a row is overwritten only after the last output row that needs it.
    //
    // Bands of output rows are independent (each with its own ring), so a large image
    // is shared out over a few threads; the result is the same however it is split.
    const std::size_t src_stride = std::size_t(src.width) * c;
    const std::uint32_t ring_rows = *std::max_element(down.count.begin(), down.count.end());
    auto band = [&](std::uint32_t y0, std::uint32_t y1) {
        std::vector<float> ring(std::size_t(ring_rows) * src_stride);
        std::uint32_t converted = 0;  // source rows below this are (or were) in the ring
        std::vector<float> column(src_stride + 1);  // the last RGB pixel loads four floats
        std::vector<const float*> rows;
        rows.reserve(ring_rows);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint32_t first = down.first[y];
            const std::uint32_t count = down.count[y];
            for (converted = std::max(converted, first); converted < first + count; ++converted) {
                const std::uint8_t* row = src.pixels.data() + std::size_t(converted) * src_stride;
                float* slot = ring.data() + std::size_t(converted % ring_rows) * src_stride;
                for (std::size_t i = 0; i < src_stride; ++i) slot[i] = float(row[i]);
            }
            rows.clear();
            for (std::uint32_t k = 0; k < count; ++k)
                rows.push_back(ring.data() + std::size_t((first + k) % ring_rows) * src_stride);
            filter_down(rows.data(), down.weights.data() + down.offset[y], count, src_stride, column.data());
            std::uint8_t* dst = out.pixels.data() + std::size_t(y) * width * c;
            switch (c) {
                case 1: filter_across<1>(column.data(), across, width, dst); break;
                case 2: filter_across<2>(column.data(), across, width, dst); break;
                case 3: filter_across_vector<3>(column.data(), across, width, dst); break;
                default: filter_across_vector<4>(column.data(), across, width, dst); break;
            }
        }
    };
    // A band is worth a thread from about a quarter of a million output samples on.
    const std::uint64_t samples = std::uint64_t(width) * height * c;
    const std::uint32_t bands = std::uint32_t(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(samples / (256 * 1024), std::max(1u, std::thread::hardware_concurrency())), 1,
        std::min<std::uint32_t>(kMaxResizeThreads, height)));
    std::vector<std::jthread> helpers;
    std::uint32_t y0 = 0;
    for (std::uint32_t b = 1; b < bands; ++b) {
        const std::uint32_t y1 = std::uint32_t(std::uint64_t(height) * b / bands);
        try {
            helpers.emplace_back(band, y0, y1);
        } catch (const std::system_error&) {
            band(y0, y1);  // no thread to be had: this one does the band itself
        }
        y0 = y1;
    }
    band(y0, height);
    helpers.clear();  // joins
    return out;
}

std::expected<std::string, std::string> encode_png(const Image& img) {
    PngSink sink;
    if (!write_png(img, sink)) return std::unexpected(std::string(sink.message));
    return std::move(sink.out);
}

std::expected<std::string, std::string> encode_jpeg(const Image& img, int quality) {
    quality = std::clamp(quality, 1, 100);
    if (img.pixels.size() != std::size_t(img.width) * img.height * img.channels || img.channels < 1 ||
        img.channels > 4)
        return std::unexpected(std::string("pixel buffer does not match the image size"));
    // RGB and RGBA go in as they are (TurboJPEG skips the fourth byte); grey is spread
    // to RGB first.
    const unsigned char* pixels = img.pixels.data();
    int format = img.channels == 4 ? TJPF_RGBX : TJPF_RGB;
    std::vector<std::uint8_t> rgb;
    if (img.channels <= 2) {
        rgb.resize(std::size_t(img.width) * img.height * 3);
        for (std::size_t i = 0, n = std::size_t(img.width) * img.height; i < n; ++i)
            std::fill_n(rgb.data() + i * 3, 3, img.pixels[i * img.channels]);
        pixels = rgb.data();
        format = TJPF_RGB;
    }
    TjHandle tj(tjInitCompress());
    if (!tj.h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj.h, pixels, int(img.width), 0, int(img.height), format, &jpeg, &size, TJSAMP_420, quality,
                    0) != 0) {
        std::string message = tjGetErrorStr2(tj.h);
        tjFree(jpeg);
        return std::unexpected(std::move(message));
    }
    std::string out(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    return out;
}

}  // namespace velmora_mcp::image
