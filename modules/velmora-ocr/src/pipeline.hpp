#pragma once
// The OCR pipeline's steps, apart from the networks that feed them so that tests can
// drive them with made-up probability maps and logits. No OpenCV type appears here.

#include <velmora_ocr/lib.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_ocr {

struct Point {
    float x = 0;
    float y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

/// A text box: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

/// The detector's output: one text probability per pixel of the resized image, row-major.
struct ProbMap {
    int width = 0;
    int height = 0;
    std::span<const float> data;
};

struct DbParams {
    float threshold = 0.3f;      // a pixel is text above this probability
    float box_threshold = 0.6f;  // a region is kept when its mean probability reaches this
    float unclip_ratio = 1.5f;   // how far a region grows back to cover whole glyphs
    int max_candidates = 1000;
    int min_size = 3;            // shorter side in map pixels below which a region is noise
};

/// The detector's input size for a `width` x `height` image: scaled down so the longer
/// side is at most `limit`, each side then rounded to a multiple of 32 (at least 32).
struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};
Size detection_size(int width, int height, int limit = 2560);

/// Text regions of a probability map as quads in the coordinates of a `dest` image:
/// threshold, contours, the min-area rectangle of each, its mean probability, the
/// rectangle grown by area * ratio / perimeter on every side, then scaled to `dest`.
std::vector<Quad> db_boxes(const ProbMap& map, Size dest, const DbParams& params = {});

/// Puts each quad's corners in clockwise order from the top-left, clips them to the
/// image and drops boxes whose sides are 3 pixels or less.
std::vector<Quad> tidy_boxes(std::vector<Quad> boxes, Size image);

/// Reading order: by top-left corner (y, then x); then a box whose top differs by less
/// than 10 pixels from its predecessor's and that starts left of it moves before it.
void sort_reading_order(std::vector<Quad>& boxes);

/// The line's box as x, y, w, h: the bounding rectangle of the quad's corners.
std::array<float, 4> bounding_box(const Quad& quad);

/// The detector's input from an 8-bit BGR image already at the input size: three planes
/// (B, G, R) of `width * height` floats, each value v / 255 less the ImageNet mean,
/// divided by the ImageNet deviation, bit for bit as OpenCV's three steps compute it.
/// `planes` holds at least 3 * width * height floats. `bgr` may be the last 3 * width *
/// height bytes of `planes` itself: every pixel is read before a write reaches it.
void normalize_for_detection(std::span<const std::uint8_t> bgr, int width, int height, std::span<float> planes);

/// The width a crop of `width` x `height` gets at the recognition height of 48: its own
/// aspect ratio, at least 320.
int recognition_width(int width, int height);

struct Decoded {
    std::string text;
    float confidence = 0;
};

/// Greedy CTC decoding of `steps` x `classes` probabilities: the most likely class per
/// step, repeats merged, class 0 (blank) dropped. Class i (1 <= i <= charset size) is
/// charset line i-1; the class after the last line is a space; any further class adds
/// nothing. The confidence is the mean probability of the kept steps, 0 when none.
Decoded ctc_greedy_decode(std::span<const float> probs, int steps, int classes,
                          const std::vector<std::string>& charset);

/// The same from the scores the softmax would turn into those probabilities: the
/// highest score per step is the most likely class, and a kept step's probability is
/// 1 / sum(exp(score - highest)) over its classes, worked out for the kept steps only.
Decoded ctc_greedy_decode_scores(std::span<const float> scores, int steps, int classes,
                                 const std::vector<std::string>& charset);

/// The character list: one entry per line (a final line feed ends the last line; a
/// carriage return before a line feed is dropped).
std::vector<std::string> parse_charset(std::string_view text);

/// An image in memory: 8-bit BGR, row-major, `width * 3` bytes a row.
struct BgrImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

/// The loaded networks and character list.
class Engine {
public:
    /// Loads the two networks and the character list and checks that they fit together.
    /// The error is the loader's text (without the folder prefix).
    static std::expected<std::shared_ptr<Engine>, std::string> load(const std::filesystem::path& det,
                                                                    const std::filesystem::path& rec,
                                                                    const std::filesystem::path& charset);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    /// Recognises every line of `image`, the lines side by side on one recognition network
    /// per core OpenCV may use (at most four). Not thread-safe. The error is the pipeline's
    /// text. `timings`, when given, receives the time of each step but the decoding.
    std::expected<std::vector<OcrLine>, std::string> recognize(const BgrImage& image, OcrTimings* timings = nullptr);

    struct Impl;

private:
    explicit Engine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// Decodes PNG, JPEG and the other formats OpenCV reads into BGR; the error is the
/// decoder's text.
std::expected<BgrImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace velmora_ocr
