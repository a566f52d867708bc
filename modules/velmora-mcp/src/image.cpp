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

double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -kRadius || x >= kRadius) return 0.0;
    const double px = std::numbers::pi * x;
    return kRadius * std::sin(px) * std::sin(px / kRadius) / (px * px);
}

// For each output position: the first source index and the normalised weights of
// the source samples from there on.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<double> weights;  // count[i] weights for output i, back to back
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
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
        const auto hi = static_cast<std::int64_t>(std::min(double(in), std::ceil(centre + support)));
        t.first[i] = std::uint32_t(lo);
        t.offset[i] = t.weights.size();
        double sum = 0.0;
        for (std::int64_t j = lo; j < hi; ++j) {
            const double w = lanczos3((double(j) + 0.5 - centre) / stretch);
            t.weights.push_back(w);
            sum += w;
        }
        t.count[i] = std::uint32_t(hi - lo);
        for (std::size_t k = t.offset[i]; k < t.weights.size(); ++k) t.weights[k] /= sum;
    }
    return t;
}

std::uint8_t to_sample(double v) {
    const double r = std::floor(v + 0.5);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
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
    if (width == 0 || height == 0 || src.width == 0 || src.height == 0) return out;

    const Taps across = make_taps(src.width, width);
    const Taps down = make_taps(src.height, height);

    // Rows first, into floats: every source row once, each output sample from its
    // taps along the row.
    const std::size_t mid_stride = std::size_t(width) * c;
    std::vector<float> mid(std::size_t(src.height) * mid_stride);
    const std::size_t src_stride = std::size_t(src.width) * c;
    for (std::uint32_t y = 0; y < src.height; ++y) {
        const std::uint8_t* row = src.pixels.data() + y * src_stride;
        float* dst = mid.data() + y * mid_stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            const double* w = across.weights.data() + across.offset[x];
            const std::uint8_t* p = row + std::size_t(across.first[x]) * c;
            double acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < across.count[x]; ++k, p += c)
                for (std::uint32_t ch = 0; ch < c; ++ch) acc[ch] += w[k] * p[ch];
            for (std::uint32_t ch = 0; ch < c; ++ch) dst[std::size_t(x) * c + ch] = float(acc[ch]);
        }
    }

    // Then columns: each output row is a weighted sum of whole intermediate rows, so
    // the inner loop walks memory in order.
    std::vector<double> acc(mid_stride);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double* w = down.weights.data() + down.offset[y];
        for (std::uint32_t k = 0; k < down.count[y]; ++k) {
            const float* row = mid.data() + std::size_t(down.first[y] + k) * mid_stride;
            const double wk = w[k];
            for (std::size_t i = 0; i < mid_stride; ++i) acc[i] += wk * row[i];
        }
        std::uint8_t* dst = out.pixels.data() + std::size_t(y) * mid_stride;
        for (std::size_t i = 0; i < mid_stride; ++i) dst[i] = to_sample(acc[i]);
    }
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
