// The pipeline's steps around the networks, on made-up images, maps and scores.

#include "pipeline.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace velmora_ocr::postprocess_test {
namespace {

TEST(DetectionSize, ScalesAndRoundsToMultiplesOf32) {
    struct Case {
        int w, h;
        Size want;
    };
    // 3000 x 1000 shrinks by 2560 / 3000 to 2560 x 853.3; 853.3 / 32 = 26.7 rounds to 27 blocks,
    // or 864. For 100 x 50 the blocks are 3.1 and 1.6, giving 96 and 64. Since the sides are
    // rounded apart, the proportions may change a little.
    const Case cases[] = {
        {1080, 2400, {1088, 2400}},  // a phone screen fits under the limit
        {2400, 1080, {2400, 1088}},
        {3000, 1000, {2560, 864}},   // longer side brought to 2560, the other in proportion
        {1000, 6000, {416, 2560}},
        {10, 10, {32, 32}},          // never below one block
        {100, 50, {96, 64}},         // nearest multiple, up or down
        {2560, 2560, {2560, 2560}},
    };
    for (const auto& c : cases) EXPECT_EQ(detection_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// The detector was trained on, and always got, OpenCV's three steps: scale by 1/255,
// subtract the mean, divide by the deviation. The one-pass version must give the same
// floats bit for bit, for every byte in every channel, also with the image in the tail
// of the output buffer.
TEST(DetectionInput, SameFloatsAsOpenCvsThreeSteps) {
    // A width of 256 lets x run through all byte values in each row. The offsets 85 and 170 give
    // the three channels different values at each pixel, so swapped channels or a mean used for
    // the wrong one would show.
    const int w = 256, h = 2;
    cv::Mat image(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>((x + 85 + y) % 256),
                                                  static_cast<uchar>((x + 170 + 2 * y) % 256));
    cv::Mat f;
    image.convertTo(f, CV_32FC3, 1.0 / 255.0);
    cv::subtract(f, cv::Scalar(0.485, 0.456, 0.406), f);
    cv::divide(f, cv::Scalar(0.229, 0.224, 0.225), f);
    std::vector<cv::Mat> want;
    // Splitting gives one plane per channel, the layout the network input has: plane c starts at c
    // * area. The image itself keeps its three channels side by side.
    cv::split(f, want);

    const std::size_t area = static_cast<std::size_t>(w) * h;
    const std::span<const std::uint8_t> bytes(image.data, area * 3);
    std::vector<float> apart(area * 3);
    normalize_for_detection(bytes, w, h, apart);
    std::vector<float> shared(area * 3);
    // The image takes the last quarter of the buffer. Here 1536 floats are 6144 bytes and the
    // image starts at byte 4608. Pixel i of the third plane ends at byte 4100 + 4i, and pixel i +
    // 1 of the image starts at 4611 + 3i, so a pass from front to back that reads a pixel before
    // writing it never overwrites one still to be read, up to the last, i = 511.
    auto* tail = reinterpret_cast<std::uint8_t*>(shared.data()) + area * 3 * (sizeof(float) - 1);
    std::memcpy(tail, image.data, area * 3);
    normalize_for_detection(std::span<const std::uint8_t>(tail, area * 3), w, h, shared);

    for (int c = 0; c < 3; ++c) {
        // The comparison below reads a whole plane from one pointer, so a plane with gaps between
        // its rows must stop the test.
        ASSERT_TRUE(want[c].isContinuous());
        EXPECT_EQ(std::memcmp(apart.data() + c * area, want[c].ptr<float>(), area * sizeof(float)), 0) << "plane " << c;
        EXPECT_EQ(std::memcmp(shared.data() + c * area, want[c].ptr<float>(), area * sizeof(float)), 0)
            << "plane " << c << " with the image in the buffer's tail";
    }
}

// A map of `w` x `h` with the given rectangles [x0, x1] x [y0, y1] filled with `p`.
struct Fill {
    // Both ends are included, so 10 to 49 covers 40 pixels. The rectangle must lie inside the map,
    // as make_map does not check it.
    int x0, y0, x1, y1;
    float p;
};
std::vector<float> make_map(int w, int h, std::initializer_list<Fill> fills) {
    std::vector<float> m(static_cast<std::size_t>(w) * h, 0.0f);
    for (const auto& f : fills)
        for (int y = f.y0; y <= f.y1; ++y)
            for (int x = f.x0; x <= f.x1; ++x) m[static_cast<std::size_t>(y) * w + x] = f.p;
    return m;
}

// The expected corners are the grown ones, rounded. Unscaled, 10 - 5.48 = 4.52 becomes 5 and 49 +
// 5.48 = 54.48 becomes 54. At twice the size 4.52 becomes 9.04, so 9, and 54.48 becomes 108.96, so
// 109. Rounding before scaling would give 10 and 108, so the order of the two steps matters.
TEST(DbBoxes, GrowsEachRegionAndScalesToTheImage) {
    struct Case {
        const char* what;
        std::vector<float> map;
        Size dest;
        std::vector<Quad> want;
    };
    // A 40 x 10 block spans 39 x 9 between its corner pixels; it grows by
    // 39 * 9 * 1.5 / (2 * 48) = 5.48 on every side.
    const std::vector<Case> cases = {
        {"one line", make_map(100, 60, {{10, 20, 49, 29, 0.9f}}), {100, 60},
         {Quad{Point{5, 15}, Point{54, 15}, Point{54, 34}, Point{5, 34}}}},
        {"scaled to an image twice the map's size", make_map(100, 60, {{10, 20, 49, 29, 0.9f}}), {200, 120},
         {Quad{Point{9, 29}, Point{109, 29}, Point{109, 69}, Point{9, 69}}}},
        {"below the box score", make_map(100, 60, {{10, 20, 49, 29, 0.5f}}), {100, 60}, {}},
        {"below the pixel threshold", make_map(100, 60, {{10, 20, 49, 29, 0.3f}}), {100, 60}, {}},
        {"too thin to be text", make_map(100, 60, {{10, 20, 49, 21, 0.9f}}), {100, 60}, {}},
        {"empty map", make_map(100, 60, {}), {100, 60}, {}},
    };
    for (const auto& c : cases) {
        const ProbMap map{100, 60, c.map};
        EXPECT_EQ(db_boxes(map, c.dest), c.want) << c.what;
    }
}

TEST(DbBoxes, FindsEverySeparateRegion) {
    const auto m = make_map(200, 100, {{10, 10, 89, 24, 0.95f}, {120, 60, 189, 79, 0.8f}, {150, 10, 151, 11, 0.99f}});
    auto boxes = db_boxes(ProbMap{200, 100, m}, {200, 100});
    // Puts the boxes in a known order, so the checks by index do not depend on the order in which
    // regions are found.
    sort_reading_order(boxes);
    ASSERT_EQ(boxes.size(), 2u);  // the 2 x 2 speck is noise
    // Corner 0 is the top left and corner 2 the bottom right. The strict comparisons with the
    // filled rectangles show that the boxes grew outwards, without fixing by how much.
    EXPECT_LT(boxes[0][0].x, 10);
    EXPECT_LT(boxes[0][0].y, 10);
    EXPECT_GT(boxes[1][2].x, 189);
    EXPECT_GT(boxes[1][2].y, 79);
}

// The map claims 100 x 60 = 6000 values and holds 10. All are high enough to count as text, so the
// empty result comes from the length and not from low scores.
TEST(DbBoxes, ToleratesAMapShorterThanItsSize) {
    const std::vector<float> m(10, 1.0f);
    EXPECT_TRUE(db_boxes(ProbMap{100, 60, m}, {100, 60}).empty());
}

// The corners come out as top left, top right, bottom right, bottom left. Clipping stops at the
// last pixel, 99 for a width of 100, and not at the width. A side of 3 is dropped in either
// direction.
TEST(TidyBoxes, OrdersCornersClipsAndDropsSlivers) {
    struct Case {
        const char* what;
        Quad in;
        std::vector<Quad> want;
    };
    const std::vector<Case> cases = {
        {"corners in any order", Quad{Point{50, 30}, Point{10, 10}, Point{10, 30}, Point{50, 10}},
         {Quad{Point{10, 10}, Point{50, 10}, Point{50, 30}, Point{10, 30}}}},
        {"clipped to the image", Quad{Point{-5, -2}, Point{120, -2}, Point{120, 20}, Point{-5, 20}},
         {Quad{Point{0, 0}, Point{99, 0}, Point{99, 20}, Point{0, 20}}}},
        {"three pixels high", Quad{Point{10, 10}, Point{50, 10}, Point{50, 13}, Point{10, 13}}, {}},
        {"three pixels wide", Quad{Point{10, 10}, Point{13, 10}, Point{13, 40}, Point{10, 40}}, {}},
        {"a point", Quad{Point{10, 10}, Point{10, 10}, Point{10, 10}, Point{10, 10}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tidy_boxes({c.in}, Size{100, 50}), c.want) << c.what;
}

// A box of 50 x 20 with its corners in the order tidy_boxes gives, so the cases have to state
// nothing but the top left corner.
Quad box_at(float x, float y) { return Quad{Point{x, y}, Point{x + 50, y}, Point{x + 50, y + 20}, Point{x, y + 20}}; }

// Tops 5 apart share a row and the left box goes first; tops exactly 10 apart do not, so the limit
// itself belongs to the next row.
TEST(ReadingOrder, TopToBottomThenLeftToRightWithinTenPixels) {
    struct Case {
        const char* what;
        std::vector<Quad> in;
        std::vector<Quad> want;
    };
    const std::vector<Case> cases = {
        {"rows by height", {box_at(0, 200), box_at(0, 100)}, {box_at(0, 100), box_at(0, 200)}},
        {"same row, left first although a little lower", {box_at(300, 100), box_at(10, 105)},
         {box_at(10, 105), box_at(300, 100)}},
        {"ten pixels apart is another row", {box_at(300, 100), box_at(10, 110)}, {box_at(300, 100), box_at(10, 110)}},
        {"three in one row", {box_at(200, 102), box_at(100, 104), box_at(0, 106)},
         {box_at(0, 106), box_at(100, 104), box_at(200, 102)}},
        {"equal tops by x", {box_at(80, 50), box_at(20, 50)}, {box_at(20, 50), box_at(80, 50)}},
    };
    // Taken by value because the sort works in place and the cases are const.
    for (auto c : cases) {
        sort_reading_order(c.in);
        EXPECT_EQ(c.in, c.want) << c.what;
    }
}

// The result is left, top, width, height. The leftmost corner is at 9 and the rightmost at 60, so
// the width is 51; the rows run from 5 to 30, so the height is 25. Sizes are plain differences,
// with no extra pixel for the far edge.
TEST(BoundingBox, WholePixelRectangleOfTheCorners) {
    EXPECT_EQ(bounding_box(Quad{Point{10, 5}, Point{60, 8}, Point{58, 30}, Point{9, 27}}),
              (std::array<float, 4>{9, 5, 51, 25}));
    EXPECT_EQ(bounding_box(box_at(0, 0)), (std::array<float, 4>{0, 0, 50, 20}));
}

// The width a line gets when brought to a height of 48: 500 * 48 / 24 = 1000. A line of 100 x 48
// would get 100 and is raised to 320. A height of zero has no ratio and takes the minimum as well.
TEST(RecognitionWidth, OwnRatioAtLeast320) {
    EXPECT_EQ(recognition_width(100, 48), 320);
    EXPECT_EQ(recognition_width(960, 48), 960);
    EXPECT_EQ(recognition_width(500, 24), 1000);
    EXPECT_EQ(recognition_width(10, 0), 320);
}

// Scores for a sequence of winning classes, each step's winner at `p` and the rest
// sharing what is left.
std::vector<float> steps_of(std::initializer_list<int> winners, int classes, float p = 0.9f) {
    // Lays the scores out step after step, with all classes of a step together. With 5 classes and
    // p = 0.9 the other four get 0.025 each. For the named class to win, p must be larger than
    // that share.
    std::vector<float> out;
    for (int w : winners)
        for (int c = 0; c < classes; ++c) out.push_back(c == w ? p : (1 - p) / static_cast<float>(classes - 1));
    return out;
}

// Class 0 is the blank, class i is entry i - 1 of the charset, and the space comes right after the
// last entry. A repeat is merged only when it follows directly: 0, 3, 3, 0, 3 yields the character
// twice, as the blank between them ends the first run.
TEST(CtcDecode, GreedyWithRepeatsMergedAndBlanksDropped) {
    const std::vector<std::string> charset = {"a", "b", "你"};
    constexpr int classes = 5;  // blank, a, b, 你, space
    struct Case {
        const char* what;
        std::vector<float> probs;
        int steps;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", steps_of({1, 2}, classes), 2, "ab"},
        {"repeat merged", steps_of({1, 1, 1, 2}, classes), 4, "ab"},
        {"blank separates a double letter", steps_of({1, 0, 1}, classes), 3, "aa"},
        {"space is the class after the charset", steps_of({1, 4, 2}, classes), 3, "a b"},
        {"multi-byte character", steps_of({0, 3, 3, 0, 3}, classes), 5, "你你"},
        {"only blanks", steps_of({0, 0, 0}, classes), 3, ""},
        {"no steps", {}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto d = ctc_greedy_decode(c.probs, c.steps, classes, charset);
        EXPECT_EQ(d.text, c.text) << c.what;
    }
}

// The kept steps are the first a and the b, so the mean is (0.8 + 0.6) / 2 = 0.7. With nothing
// kept there is no mean to take, and the confidence is 0.
TEST(CtcDecode, ConfidenceIsTheMeanOfTheKeptSteps) {
    const std::vector<std::string> charset = {"a", "b"};
    constexpr int classes = 4;
    std::vector<float> probs = {
        0.1f, 0.8f, 0.05f, 0.05f,  // a at 0.8
        0.1f, 0.7f, 0.1f, 0.1f,    // a again: merged, not counted
        0.9f, 0.05f, 0.05f, 0.0f,  // blank: not counted
        0.2f, 0.2f, 0.6f, 0.0f,    // b at 0.6
    };
    const auto d = ctc_greedy_decode(probs, 4, classes, charset);
    EXPECT_EQ(d.text, "ab");
    EXPECT_FLOAT_EQ(d.confidence, 0.7f);
    EXPECT_EQ(ctc_greedy_decode(steps_of({0, 0}, classes), 2, classes, charset).confidence, 0.0f);
}

// A network may have more outputs than the charset has entries. Here classes 3 and 4 win a step
// each and must neither add text nor be looked up past the end of the charset.
TEST(CtcDecode, ClassesBeyondTheSpaceAddNothing) {
    const std::vector<std::string> charset = {"a"};
    constexpr int classes = 5;  // blank, a, space, and two the charset does not cover
    const auto d = ctc_greedy_decode(steps_of({1, 3, 4, 2, 1}, classes, 0.5f), 5, classes, charset);
    EXPECT_EQ(d.text, "a a");
    EXPECT_FLOAT_EQ(d.confidence, 0.5f);
}

// Decoding raw scores should give what decoding their softmax gives, without working out all the
// probabilities beforehand. Softmax keeps the order of the scores, so the winners are the same;
// the confidence still needs the winner's probability.
TEST(CtcDecode, ScoresDecodeAsTheirSoftmaxDoes) {
    const std::vector<std::string> charset = {"a", "b", "你"};
    constexpr int classes = 6;  // blank, a, b, 你, space, one the charset does not cover
    const std::vector<float> scores = {
        -1.0f, 4.0f, 0.5f,  0.0f, -2.0f, 1.0f,   // a
        -1.0f, 3.0f, 0.5f,  0.0f, -2.0f, 1.0f,   // a again: merged
        9.0f,  1.0f, 0.0f,  0.0f, 0.0f,  0.0f,   // blank
        0.0f,  0.0f, 0.0f,  2.5f, 2.4f,  0.0f,   // 你, a near tie with the space
        0.0f,  0.0f, 0.0f,  0.0f, 7.0f,  0.0f,   // space
        0.0f,  0.0f, 0.0f,  0.0f, 0.0f,  30.0f,  // the uncovered class: nothing
        -50.f, -50.f, 40.0f, -50.f, -50.f, -50.f,  // b, its probability all but 1
    };
    const int steps = static_cast<int>(scores.size()) / classes;
    std::vector<float> probs(scores.size());
    // The softmax of each step on its own, summed in double so that the expected confidence
    // carries little rounding. In the near tie, 2.5 against 2.4 comes to about 0.45 against 0.40.
    for (int t = 0; t < steps; ++t) {
        const float* row = scores.data() + static_cast<std::size_t>(t) * classes;
        double total = 0;
        for (int c = 0; c < classes; ++c) total += std::exp(static_cast<double>(row[c]));
        for (int c = 0; c < classes; ++c)
            probs[static_cast<std::size_t>(t) * classes + c] = static_cast<float>(std::exp(static_cast<double>(row[c])) / total);
    }
    const auto want = ctc_greedy_decode(probs, steps, classes, charset);
    const auto got = ctc_greedy_decode_scores(scores, steps, classes, charset);
    // Checks the reference against a written-out text first, so the two decoders cannot pass by
    // agreeing on a wrong one.
    EXPECT_EQ(want.text, "a你 b");
    EXPECT_EQ(got.text, want.text);
    EXPECT_NEAR(got.confidence, want.confidence, 1e-6f);
    EXPECT_EQ(ctc_greedy_decode_scores(std::vector<float>(5, 0.5f), 4, 3, charset).text, "");  // short buffer
    EXPECT_EQ(ctc_greedy_decode_scores(scores, 0, classes, charset).confidence, 0.0f);        // no steps
}

// Four steps of three classes need 12 values and there are 5. The decoder returns empty text and
// does not decode the steps that would fit.
TEST(CtcDecode, ShortBufferDecodesNothing) {
    const std::vector<std::string> charset = {"a"};
    const std::vector<float> probs(5, 0.5f);
    EXPECT_EQ(ctc_greedy_decode(probs, 4, 3, charset).text, "");
}

// An entry's place in the list decides its class, so an empty line in the middle has to stay as an
// entry or all later characters would shift by one. The line break at the end adds no entry, and a
// carriage return is not part of one.
TEST(Charset, OneEntryPerLine) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a\nb\nc", {"a", "b", "c"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"'\n\xe7\x96\x97\n", {"'", "\xe7\x96\x97"}},
        {"a\n\nb", {"a", "", "b"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_charset(c.text), c.want) << c.text;
}

// Fixes the exact text of the output. The float 0.95 is not exact, and widened to double it prints
// as 0.949999988079071. The box values keep their .0 because they are floats, and the library
// sorts the keys of an object by name.
TEST(OcrLineJson, SortedKeysWidenedFloats) {
    const OcrLine line{"hi \"there\"", 0.95f, {12, 3, 40, 10}};
    EXPECT_EQ(nlohmann::json(line).dump(),
              R"({"bbox":[12.0,3.0,40.0,10.0],"confidence":0.949999988079071,"text":"hi \"there\""})");
}

}  // namespace
}  // namespace velmora_ocr::postprocess_test
