// Our network layers against OpenCV's own: the depthwise convolution against its
// grouped convolution, the dense 3x3 and 1x1 convolutions against its convolution, the
// 2x2 transposed convolution against its deconvolution, the hard-swish and the
// upsampling sum against their formulas written out.

#include "layers.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_ocr::layers_test {
namespace {

// Worked in double, so its own rounding stays far below the tolerances it is used with. At or
// below -3 the gate is 0 and the result is just shift; at or above 3 the gate is 1 and the result
// is x * scale + shift. Between them, x = 1 with scale 0.5 and shift -1 gives 1 * 4 / 6 * 0.5 - 1
// = -0.667.
double hardswish_reference(double x, double scale, double shift) {
    return x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0 * scale + shift;
}

// The seed fixes the values, so a failing comparison can be run again on the same numbers. Tests
// give input, weights and bias different seeds to keep the blobs unrelated.
cv::Mat random_blob(std::vector<int> dims, unsigned seed) {
    // A newly allocated Mat has no gaps between its rows, and the tests count on that when they
    // index a blob of any number of axes as one flat run through ptr<float>()[i].
    cv::Mat m(static_cast<int>(dims.size()), dims.data(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, -4.0, 4.0);
    return m;
}

// Compares the two as flat runs of floats and says nothing about their shapes, so callers check
// the axes themselves. Both Mats must be continuous CV_32F.
float max_difference(const cv::Mat& a, const cv::Mat& b) {
    // EXPECT records a mismatch but lets the function go on, which is why the loop stops at the
    // smaller total: a result of the wrong size is reported without reading past the end of either
    // Mat.
    EXPECT_EQ(a.total(), b.total());
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.total(), b.total()); ++i)
        worst = std::max(worst, std::abs(a.ptr<float>()[i] - b.ptr<float>()[i]));
    return worst;
}

// Builds a network of one layer and runs it once, so OpenCV's layers and ours go through the same
// path. A type of our own must have been registered with register_layers() first. The params are
// taken by value: the name and type set here do not reach the caller, who can add keys and run
// again. An error in a layer leaves as an exception, which the tests of bad weights rely on.
cv::Mat run_one_layer(const std::string& type, cv::dnn::LayerParams params, const cv::Mat& input) {
    params.name = "layer";
    params.type = type;
    cv::dnn::Net net;
    net.addLayerToPrev(params.name, params.type, params);
    // Pins the run to OpenCV's own implementation, so the reference does not depend on which other
    // backends a build prefers.
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setInput(input);
    // The clone gives the caller a result with memory of its own, apart from the blobs of the
    // network that ends with this function.
    return net.forward().clone();
}

TEST(HardSwishAffine, MatchesTheFormulaAtItsCorners) {
    // Both bends of the gate (-3 and 3), zero, and values far out on either side.
    const std::vector<float> xs = {-1000.0f, -3.5f, -3.0f, -2.999f, -1.0f, 0.0f, 0.5f, 2.999f, 3.0f, 3.001f, 6.0f, 1000.0f};
    // The first pair is the bare hard-swish. The others scale and shift it, and the negative scale
    // turns the curve over, so a mix-up of scale and shift or a lost sign shows.
    for (const auto& [scale, shift] : {std::pair{1.0f, 0.0f}, std::pair{0.75f, -0.25f}, std::pair{-2.0f, 1.5f}}) {
        std::vector<float> out(xs.size());
        hardswish_affine(xs, out, scale, shift);
        // The tolerance grows with the output because float spacing does. For x = 1000 and scale
        // 0.75 the output is near 750, where neighbouring floats are about 6e-5 apart; a flat 1e-5
        // would demand more than a float can hold, while the scaled one allows about 0.0075.
        for (std::size_t i = 0; i < xs.size(); ++i)
            EXPECT_NEAR(out[i], hardswish_reference(xs[i], scale, shift), 1e-5 * (1 + std::abs(out[i])))
                << "x=" << xs[i] << " scale=" << scale << " shift=" << shift;
        std::vector<float> in_place = xs;  // the layer may be given one buffer for both
        hardswish_affine(in_place, in_place, scale, shift);
        // Exact equality, not a tolerance: writing over the input must not change a single result.
        EXPECT_EQ(in_place, out);
    }
}

TEST(HardSwishAffine, RunsAsANetworkLayer) {
    // Each test that runs a network makes this call itself, so it can run alone or in any order.
    // In a full run it therefore happens many times in one process and must bear being repeated.
    register_layers();
    const cv::Mat input = random_blob({1, 5, 7, 300}, 1);  // more values than one stripe holds
    cv::dnn::LayerParams params;
    // 0.5 and 0.125 are exact in binary, so the float parameters here and the double ones in the
    // reference are the same numbers.
    params.set("scale", 0.5f);
    params.set("shift", 0.125f);
    const cv::Mat out = run_one_layer(std::string(kHardSwishAffineLayer), params, input);
    ASSERT_EQ(out.total(), input.total());
    // A flat tolerance is enough here: inputs stay within 4 of zero, so outputs stay within 4 *
    // 0.5 + 0.125 = 2.125. ASSERT stops at the first wrong value instead of printing thousands.
    for (std::size_t i = 0; i < input.total(); ++i)
        ASSERT_NEAR(out.ptr<float>()[i], hardswish_reference(input.ptr<float>()[i], 0.5, 0.125), 1e-5) << i;
}

// One shape for the comparison with OpenCV: kernel, stride and padding, the padding in the order
// top, left, bottom, right. The cases fill the fields by position, so changing the order here
// silently changes what they test.
struct DepthwiseCase {
    const char* what;
    int channels, height, width, kh, kw, sy, sx, pt, pl, pb, pr;
    bool hardswish;
    // GoogleTest finds this by argument lookup and prints the description in place of the raw
    // bytes of the struct.
    friend void PrintTo(const DepthwiseCase& c, std::ostream* os) { *os << c.what; }
};

class DepthwiseConv : public ::testing::TestWithParam<DepthwiseCase> {};

// Runs the same blobs through both layers. OpenCV has no layer for the convolution and its
// hard-swish in one, so for those cases the formula is applied to its result afterwards.
TEST_P(DepthwiseConv, MatchesOpenCvsGroupedConvolution) {
    register_layers();
    const DepthwiseCase& c = GetParam();
    SCOPED_TRACE(c.what);
    const cv::Mat input = random_blob({1, c.channels, c.height, c.width}, 2);
    // One kernel for each channel, each reading a single input channel. This is the layout OpenCV
    // expects when the group count equals the channel count, and it lets both layers take the same
    // blob.
    const cv::Mat weights = random_blob({c.channels, 1, c.kh, c.kw}, 3);
    const cv::Mat bias = random_blob({c.channels, 1}, 4);

    cv::dnn::LayerParams conv;
    conv.set("kernel_h", c.kh);
    conv.set("kernel_w", c.kw);
    conv.set("stride_h", c.sy);
    conv.set("stride_w", c.sx);
    conv.set("pad_t", c.pt);
    conv.set("pad_l", c.pl);
    conv.set("pad_b", c.pb);
    conv.set("pad_r", c.pr);
    conv.set("num_output", c.channels);
    conv.set("group", c.channels);
    conv.set("bias_term", true);
    conv.blobs = {weights, bias};
    // Not const, because the hard-swish below is written over it.
    cv::Mat want = run_one_layer("Convolution", conv, input);
    if (c.hardswish)
        for (std::size_t i = 0; i < want.total(); ++i)
            want.ptr<float>()[i] = static_cast<float>(hardswish_reference(want.ptr<float>()[i], 0.5, -1.0));

    cv::dnn::LayerParams ours;
    // Our layer takes its shape as three arrays: kernel and step as height then width, padding as
    // top, left, bottom, right. Swapped entries would go unnoticed in the square cases; those with
    // uneven kernels or strides are there to catch them.
    const int kernel[] = {c.kh, c.kw}, step[] = {c.sy, c.sx}, padding[] = {c.pt, c.pl, c.pb, c.pr};
    ours.set("kernel", cv::dnn::DictValue::arrayInt(kernel, 2));
    ours.set("step", cv::dnn::DictValue::arrayInt(step, 2));
    ours.set("padding", cv::dnn::DictValue::arrayInt(padding, 4));
    // The keys are set just for the cases that want the activation, so the others also check that
    // the layer without them is a plain convolution.
    if (c.hardswish) {
        ours.set("hardswish", 1);
        ours.set("scale", 0.5f);
        ours.set("shift", -1.0f);
    }
    ours.blobs = {weights, bias};
    const cv::Mat got = run_one_layer(std::string(kDepthwiseConvLayer), ours, input);

    // Has to stop the test on failure, since the loop after it reads four axis sizes. Those sizes
    // are worth checking apart from the values: 13 rows with padding 2 + 2, a kernel of 5 and
    // stride 2 must give (13 + 4 - 5) / 2 + 1 = 7 rows.
    ASSERT_EQ(got.dims, 4);
    for (int d = 0; d < 4; ++d) EXPECT_EQ(got.size[d], want.size[d]) << "axis " << d;
    // Sums of up to 25 products of values below 16: the order of the additions moves
    // the last bits only.
    EXPECT_LT(max_difference(got, want), 1e-4f);
}

// The small images exercise the borders. The 1 x 1 image padded by 2 all round becomes 5 x 5 and
// yields one pixel, where just the kernel's middle tap lies on the image. The 3 x 2 image at
// stride 2 yields 2 rows of 1. Test names are built from the index because GoogleTest allows only
// letters, digits and underscores in them, and the descriptions have spaces and commas.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DepthwiseConv,
    ::testing::Values(DepthwiseCase{"5x5, same size", 6, 12, 40, 5, 5, 1, 1, 2, 2, 2, 2, false},
                      DepthwiseCase{"5x5, same size, hard-swish after", 6, 12, 40, 5, 5, 1, 1, 2, 2, 2, 2, true},
                      DepthwiseCase{"halved height only", 4, 13, 33, 5, 5, 2, 1, 2, 2, 2, 2, true},
                      DepthwiseCase{"halved both ways", 4, 17, 21, 5, 5, 2, 2, 2, 2, 2, 2, false},
                      DepthwiseCase{"5x3, padding on one axis", 3, 9, 11, 5, 3, 1, 1, 0, 1, 0, 1, false},
                      DepthwiseCase{"1x3, no padding", 3, 4, 9, 1, 3, 1, 1, 0, 0, 0, 0, false},
                      DepthwiseCase{"image narrower than the kernel", 2, 1, 1, 5, 5, 1, 1, 2, 2, 2, 2, false},
                      DepthwiseCase{"narrow image, stride 2", 2, 3, 2, 5, 5, 2, 2, 2, 2, 2, 2, true},
                      DepthwiseCase{"7x7", 2, 15, 16, 7, 7, 1, 1, 3, 3, 3, 3, false},
                      DepthwiseCase{"rows of 180, halved height", 3, 12, 180, 5, 5, 2, 1, 2, 2, 2, 2, true},
                      DepthwiseCase{"rows of 68, halved both ways", 3, 15, 68, 5, 5, 2, 2, 2, 2, 2, 2, false},
                      DepthwiseCase{"rows of 37, 3x3", 3, 6, 37, 3, 3, 1, 1, 1, 1, 1, 1, true}),
    [](const ::testing::TestParamInfo<DepthwiseCase>& info) { return "case" + std::to_string(info.index); });

// The plain sum: the bias, then each tap inside the image in the kernel's row-major
// order. The networks were checked against these bits, so any faster path must keep them.
float depthwise_reference(const DepthwiseShape& s, const std::vector<float>& in, const std::vector<float>& w, float b,
                          int c, int oy, int ox) {
    // Starts from the bias instead of adding it last. Float addition is not associative, so either
    // order is close but their last bits can differ.
    float acc = b;
    for (int ky = 0; ky < s.kernel_h; ++ky)
        for (int kx = 0; kx < s.kernel_w; ++kx) {
            // The input pixel under this tap, which may lie outside the image. With stride 2 and
            // padding 2, output row 0 and ky = 0 give row -2; output row 1 and ky = 0 give row 0.
            const int iy = oy * s.stride_y - s.pad_top + ky, ix = ox * s.stride_x - s.pad_left + kx;
            // Taps on the padding are left out, not added as zeros. The difference can be seen in
            // the bits: -0 plus +0 is +0, so a sum still at -0 would lose its sign.
            if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width) continue;
            // Weights are laid out as channel, kernel row, kernel column and the input as channel,
            // row, column. The cast makes the index arithmetic run in size_t, not int.
            acc += w[(static_cast<std::size_t>(c) * s.kernel_h + ky) * s.kernel_w + kx] *
                   in[(static_cast<std::size_t>(c) * s.height + iy) * s.width + ix];
        }
    return acc;
}

// Calls the row kernel directly, without a network, and compares it bit for bit with
// depthwise_reference. The widths are chosen to leave different remainders after whole blocks,
// with strides 1 and 2, so that the fast path and its leftovers both get checked.
TEST(DepthwiseConv, SameBitsAsThePlainSumInTapOrder) {
    struct Case {
        const char* what;
        DepthwiseShape shape;
    };
    const Case cases[] = {
        {"5x5, rows of 68", {4, 9, 68, 5, 5, 1, 1, 2, 2, 2, 2}},
        {"5x5, stride 2 both ways", {4, 9, 45, 5, 5, 2, 2, 2, 2, 2, 2}},
        {"5x5, rows of 180, halved height", {4, 12, 180, 5, 5, 2, 1, 2, 2, 2, 2}},
        {"3x3, padding on the right only", {3, 7, 33, 3, 3, 1, 1, 0, 0, 2, 2}},
        {"7x7, stride 2, rows of 50", {2, 11, 50, 7, 7, 2, 2, 3, 3, 3, 3}},
        {"5x5, rows of 15 (narrower than a block)", {2, 6, 15, 5, 5, 1, 1, 2, 2, 2, 2}},
        {"5x3, an odd kernel", {2, 8, 40, 5, 3, 1, 1, 2, 1, 2, 1}},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (const auto& [what, s] : cases) {
        SCOPED_TRACE(what);
        // The sizes below are taken from the shape, so a shape the kernel would refuse has to stop
        // the test first.
        ASSERT_TRUE(s.valid());
        // Output rows are numbered through all channels: row c * oh + oy is row oy of channel c.
        // The kernel's first and last row use this numbering.
        const int oh = s.out_height(), ow = s.out_width(), rows = s.channels * oh;
        std::vector<float> in(static_cast<std::size_t>(s.channels) * s.height * s.width);
        std::vector<float> w(static_cast<std::size_t>(s.channels) * s.kernel_h * s.kernel_w);
        std::vector<float> bias(static_cast<std::size_t>(s.channels));
        for (auto* v : {&in, &w, &bias})
            for (float& x : *v) x = value(rng);
        bias[0] = -0.0f;  // a sum that may stay -0 keeps its sign
        // A zero input makes products of +0 or -0, depending on the weight's sign. Added to the -0
        // bias they decide the sign of the partial sum, which is where a path that begins with +0
        // or adds padding would differ.
        in[0] = 0.0f;
        for (const bool hardswish : {false, true}) {
            const HardSwishAffine then{hardswish, 0.75f, -0.5f};
            // Whole, and cut into stripes that start and end inside channels.
            for (const int cut : {rows, 1, 5}) {
                // A fresh buffer for each cut, filled with a value no sum here can come near. A
                // row that the kernel skips keeps 1e9 and fails, and cannot pass on the results of
                // an earlier cut.
                std::vector<float> out(static_cast<std::size_t>(rows) * ow, 1e9f);
                // The last stripe may be short. Four channels of 9 rows make 36 rows; in cuts of 5
                // the stripes are 0-5, 5-10 and so on to 35-36, and 5-10 runs from the first
                // channel into the second.
                for (int first = 0; first < rows; first += cut)
                    depthwise_conv_rows(s, in.data(), w.data(), bias, then, out.data(), first,
                                        std::min(rows, first + cut));
                for (int c = 0; c < s.channels; ++c)
                    for (int oy = 0; oy < oh; ++oy)
                        for (int ox = 0; ox < ow; ++ox) {
                            float want = depthwise_reference(s, in, w, bias[static_cast<std::size_t>(c)], c, oy, ox);
                            // Uses the library's own activation on a single value, since the
                            // double formula would not round to the same bits. It thereby requires
                            // a value to come out the same alone or inside a long row; whether the
                            // formula is right is tested above.
                            if (hardswish) hardswish_affine({&want, 1}, {&want, 1}, then.scale, then.shift);
                            const float got = out[(static_cast<std::size_t>(c) * oh + oy) * ow + ox];
                            // Compares the bytes because == calls -0 and +0 equal, and the sign of
                            // zero is part of what must be kept.
                            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                                << "cut " << cut << " channel " << c << " at " << oy << "," << ox << ": " << got
                                << " != " << want;
                        }
            }
        }
    }
}

// Each set of weights has one thing wrong for a layer given a 5x5 kernel and an input of three
// channels. Building and running the network both happen inside the expectation, so it does not
// matter at which of the two the layer refuses.
TEST(DepthwiseConv, WeightsThatDoNotFitAreAnErrorNotACrash) {
    register_layers();
    cv::dnn::LayerParams params;
    const int kernel[] = {5, 5}, step[] = {1, 1}, padding[] = {2, 2, 2, 2};
    params.set("kernel", cv::dnn::DictValue::arrayInt(kernel, 2));
    params.set("step", cv::dnn::DictValue::arrayInt(step, 2));
    params.set("padding", cv::dnn::DictValue::arrayInt(padding, 4));
    params.blobs = {random_blob({4, 1, 5, 5}, 5)};  // four channels of weights
    EXPECT_THROW(run_one_layer(std::string(kDepthwiseConvLayer), params, random_blob({1, 3, 8, 8}, 6)),
                 cv::Exception);
    params.blobs = {random_blob({3, 1, 3, 3}, 5)};  // a kernel of another size
    EXPECT_THROW(run_one_layer(std::string(kDepthwiseConvLayer), params, random_blob({1, 3, 8, 8}, 6)),
                 cv::Exception);
}

// Every output's bias, then each tap fused-multiply-added in the order channel, kernel
// row, kernel column, the padding's taps as products with zero.
float conv3x3_reference(const Conv3x3Shape& s, const std::vector<float>& in, const std::vector<float>& w, float b,
                        int k, int y, int x) {
    // Handles one output pixel at stride 1 with a border of one pixel, which keeps the output as
    // large as the input. Unlike depthwise_reference it runs over all input channels and fuses
    // each step.
    float acc = b;
    for (int c = 0; c < s.channels; ++c)
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
                const int iy = y - 1 + ky, ix = x - 1 + kx;
                const bool inside = iy >= 0 && iy < s.height && ix >= 0 && ix < s.width;
                // Zero stands in for the padding and still goes through the sum. Skipping the tap,
                // as the depthwise reference does, could leave a -0 that the fused step turns into
                // +0.
                const float v = inside ? in[(static_cast<std::size_t>(c) * s.height + iy) * s.width + ix] : 0.0f;
                // std::fma rounds once per tap, where a product and a sum would round twice, so
                // the two give different bits. The weights run output channel, input channel, row,
                // column: with 5 input channels, k = 1, c = 2, ky = 1, kx = 0 is weight ((1 * 5 +
                // 2) * 3 + 1) * 3 + 0 = 66.
                acc = std::fma(w[((static_cast<std::size_t>(k) * s.channels + c) * 3 + ky) * 3 + kx], v, acc);
            }
    return acc;
}

TEST(Conv3x3, SameBitsAsTheFusedSumInTapOrder) {
    struct Case {
        const char* what;
        Conv3x3Shape shape;
    };
    // The output channels are multiples of 4 throughout, as the packed weights need whole blocks.
    // The widths cover whole and partial blocks of 16: 34 is 16 + 16 + 2, and 7 never fills one.
    const Case cases[] = {
        {"rows of 34: two blocks and a part", {5, 8, 7, 34}},
        {"rows of exactly one block", {3, 4, 9, 16}},
        {"one pixel", {2, 4, 1, 1}},
        {"more rows than one copy of the input holds", {4, 8, 19, 40}},
        {"one input channel, rows of 7", {1, 12, 5, 7}},
    };
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (const auto& [what, s] : cases) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(s.valid());
        const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
        std::vector<float> in(s.channels * plane), w(static_cast<std::size_t>(s.out_channels) * s.channels * 9),
            bias(static_cast<std::size_t>(s.out_channels));
        for (auto* v : {&in, &w, &bias})
            for (float& x : *v) x = value(rng);
        bias[0] = -0.0f;
        // The kernel reads the packed weights while the reference reads the plain ones, so a
        // mistake in the packing shows up here too. One packing serves both paths and all cuts.
        const std::vector<float> packed = pack_conv3x3_weights(s, w);
        for (const bool with_bias : {true, false}) {
            // An empty span tells the kernel there is no bias. The reference then starts from +0,
            // so the kernel must do the same and not from -0.
            const std::span<const float> b = with_bias ? std::span<const float>(bias) : std::span<const float>();
            // Both paths; whole, and cut into stripes of one row and of five.
            for (const auto& [path, cut] : {std::pair{KernelPath::fastest, s.height}, std::pair{KernelPath::fastest, 1},
                                            std::pair{KernelPath::fastest, 5}, std::pair{KernelPath::plain, s.height},
                                            std::pair{KernelPath::plain, 5}}) {
                // The filler again exposes pixels that were never written, and each path and cut
                // starts from a clean buffer.
                std::vector<float> out(s.out_channels * plane, 1e9f);
                // Stripes are rows of the image, and one call fills those rows in all output
                // channels. For 19 rows cut by 5 the calls cover 0-5, 5-10, 10-15 and 15-19; rows
                // at a cut still need their neighbours from the next stripe's input.
                for (int first = 0; first < s.height; first += cut)
                    conv3x3_rows(s, in.data(), packed, b, out.data(), first, std::min(s.height, first + cut), path);
                for (int k = 0; k < s.out_channels; ++k)
                    for (int y = 0; y < s.height; ++y)
                        for (int x = 0; x < s.width; ++x) {
                            const float want =
                                conv3x3_reference(s, in, w, with_bias ? bias[static_cast<std::size_t>(k)] : 0.0f, k, y, x);
                            const float got = out[k * plane + static_cast<std::size_t>(y) * s.width + x];
                            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                                << (path == KernelPath::plain ? "plain path, " : "") << "cut " << cut
                                << " output channel " << k << " at " << y << "," << x << ": " << got << " != " << want;
                        }
            }
        }
    }
}

// Checks what the direct kernel test cannot: that the layer reads its shape correctly and hands
// the right pieces to the kernel. A tolerance is used because OpenCV may add in another order.
TEST(Conv3x3, MatchesOpenCvsConvolutionAsANetworkLayer) {
    register_layers();
    for (const bool with_bias : {true, false}) {
        SCOPED_TRACE(with_bias ? "with a bias" : "without a bias");
        const cv::Mat input = random_blob({1, 6, 11, 37}, 7);
        const cv::Mat weights = random_blob({8, 6, 3, 3}, 8);
        const cv::Mat bias = random_blob({8, 1}, 9);
        cv::dnn::LayerParams conv;
        conv.set("kernel_size", 3);
        conv.set("pad", 1);
        conv.set("num_output", 8);
        conv.set("bias_term", with_bias);
        conv.blobs = {weights};
        if (with_bias) conv.blobs.push_back(bias);
        const cv::Mat want = run_one_layer("Convolution", conv, input);

        cv::dnn::LayerParams ours;
        // Nothing but the blobs is set. The layer has to take its channel counts from the shape of
        // the weights, and whether there is a bias from the presence of a second blob.
        ours.blobs = conv.blobs;
        const cv::Mat got = run_one_layer(std::string(kConv3x3Layer), ours, input);
        ASSERT_EQ(got.dims, 4);
        for (int d = 0; d < 4; ++d) EXPECT_EQ(got.size[d], want.size[d]) << "axis " << d;
        // Sums of 54 products of values below 4 and their bias: the order of the
        // additions and the rounding of each move the last bits only.
        EXPECT_LT(max_difference(got, want), 1e-3f);
    }
}

// Each set of blobs breaks one rule and keeps the others. The later ones have four output
// channels, a whole block, so they cannot be refused for the reason of the first.
TEST(Conv3x3, WeightsThatDoNotFitAreAnErrorNotACrash) {
    register_layers();
    cv::dnn::LayerParams params;
    params.blobs = {random_blob({6, 3, 3, 3}, 5)};  // six output channels: not whole blocks
    EXPECT_THROW(run_one_layer(std::string(kConv3x3Layer), params, random_blob({1, 3, 8, 8}, 6)), cv::Exception);
    params.blobs = {random_blob({4, 3, 5, 5}, 5)};  // a 5x5 kernel
    EXPECT_THROW(run_one_layer(std::string(kConv3x3Layer), params, random_blob({1, 3, 8, 8}, 6)), cv::Exception);
    params.blobs = {random_blob({4, 3, 3, 3}, 5)};  // weights for three channels, an input of two
    EXPECT_THROW(run_one_layer(std::string(kConv3x3Layer), params, random_blob({1, 2, 8, 8}, 6)), cv::Exception);
    params.blobs = {random_blob({4, 3, 3, 3}, 5), random_blob({3, 1}, 7)};  // a bias too short
    EXPECT_THROW(run_one_layer(std::string(kConv3x3Layer), params, random_blob({1, 3, 8, 8}, 6)), cv::Exception);
}

// A 1x1 kernel never looks at neighbours, so the shape has a count of pixels in place of height
// and width, and the work can be cut at any pixel.
TEST(Conv1x1, SameBitsAsTheFusedSumInChannelOrder) {
    struct Case {
        const char* what;
        Conv1x1Shape shape;
    };
    // 41 pixels are 16 + 16 + 9 and 327 are 20 blocks and 7 over, so the full blocks and the
    // leftover pixels both have to apply the activation.
    const Case cases[] = {
        {"pixels of two blocks and a part, a ReLU after", {5, 8, 41, true}},
        {"pixels of exactly one block", {3, 4, 16, false}},
        {"one pixel (a squeeze-and-excitation gate)", {7, 4, 1, true}},
        {"fewer pixels than a block", {2, 12, 9, false}},
        // More blocks than the activation takes at once, and a part: every stretch and
        // the last pixels get it.
        {"a hard-swish after, over many blocks", {3, 8, 16 * 20 + 7, false, {true, 0.75f, -0.25f}}},
        {"a hard-swish after, fewer pixels than a block", {4, 4, 5, false, {true, -2.0f, 1.5f}}},
    };
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (const auto& [what, s] : cases) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(s.valid());
        std::vector<float> in(s.channels * s.pixels), w(static_cast<std::size_t>(s.out_channels) * s.channels),
            bias(static_cast<std::size_t>(s.out_channels));
        for (auto* v : {&in, &w, &bias})
            for (float& x : *v) x = value(rng);
        const std::vector<float> packed = pack_conv1x1_weights(s, w);
        for (const bool with_bias : {true, false}) {
            const std::span<const float> b = with_bias ? std::span<const float>(bias) : std::span<const float>();
            // Both paths; whole, and cut into runs of 16 pixels and of 5.
            for (const auto& [path, cut] : {std::pair{KernelPath::fastest, s.pixels}, std::pair{KernelPath::fastest, std::size_t{16}},
                                            std::pair{KernelPath::fastest, std::size_t{5}}, std::pair{KernelPath::plain, s.pixels}}) {
                std::vector<float> out(s.out_channels * s.pixels, 1e9f);
                for (std::size_t first = 0; first < s.pixels; first += cut)
                    conv1x1_pixels(s, in.data(), packed, b, out.data(), first, std::min(s.pixels, first + cut), path);
                for (int k = 0; k < s.out_channels; ++k)
                    for (std::size_t p = 0; p < s.pixels; ++p) {
                        // The same fused sum as for the 3x3 kernel, over the input channels alone,
                        // with the values of a channel lying together and the pixels of one
                        // position c * s.pixels apart.
                        float want = with_bias ? bias[static_cast<std::size_t>(k)] : 0.0f;
                        for (int c = 0; c < s.channels; ++c)
                            want = std::fma(w[static_cast<std::size_t>(k) * s.channels + c], in[c * s.pixels + p], want);
                        // Written as a comparison because it turns -0 into +0. std::max(want,
                        // 0.0f) would return the -0, and the byte comparison would see it.
                        if (s.relu) want = want > 0.0f ? want : 0.0f;
                        // As the activation layer does it after the convolution.
                        if (s.then.enabled) hardswish_affine({&want, 1}, {&want, 1}, s.then.scale, s.then.shift);
                        const float got = out[k * s.pixels + p];
                        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                            << (path == KernelPath::plain ? "plain path, " : "") << "cut " << cut << " output channel "
                            << k << " pixel " << p << ": " << got << " != " << want;
                    }
            }
        }
    }
}

TEST(Conv1x1, MatchesOpenCvsConvolutionAndReluAsANetworkLayer) {
    register_layers();
    for (const bool relu : {false, true}) {
        SCOPED_TRACE(relu ? "ReLU after" : "no ReLU");
        const cv::Mat input = random_blob({1, 12, 7, 9}, 10);
        const cv::Mat weights = random_blob({8, 12, 1, 1}, 11);
        const cv::Mat bias = random_blob({8, 1}, 12);
        cv::dnn::LayerParams conv;
        conv.set("kernel_size", 1);
        conv.set("num_output", 8);
        conv.set("bias_term", true);
        conv.blobs = {weights, bias};
        cv::Mat want = run_one_layer("Convolution", conv, input);
        // std::max will do here, as the results are compared by difference and the two zeros do
        // not differ.
        if (relu)
            for (std::size_t i = 0; i < want.total(); ++i) want.ptr<float>()[i] = std::max(want.ptr<float>()[i], 0.0f);

        cv::dnn::LayerParams ours;
        ours.blobs = conv.blobs;
        if (relu) ours.set("relu", 1);
        const cv::Mat got = run_one_layer(std::string(kConv1x1Layer), ours, input);
        ASSERT_EQ(got.dims, 4);
        for (int d = 0; d < 4; ++d) EXPECT_EQ(got.size[d], want.size[d]) << "axis " << d;
        EXPECT_LT(max_difference(got, want), 1e-3f);  // sums of 12 products of values below 4
    }
    cv::dnn::LayerParams odd;
    odd.blobs = {random_blob({6, 12, 1, 1}, 11)};  // six output channels: not whole blocks
    EXPECT_THROW(run_one_layer(std::string(kConv1x1Layer), odd, random_blob({1, 12, 4, 4}, 6)), cv::Exception);
    odd.blobs = {random_blob({8, 12, 1, 1}, 11)};  // weights for twelve channels, an input of three
    EXPECT_THROW(run_one_layer(std::string(kConv1x1Layer), odd, random_blob({1, 3, 4, 4}, 6)), cv::Exception);
    // The weights and the input now agree in their channels, so the pair of activations is the one
    // reason left to refuse.
    odd.set("relu", 1);  // two activations after one convolution
    odd.set("hardswish", 1);
    EXPECT_THROW(run_one_layer(std::string(kConv1x1Layer), odd, random_blob({1, 12, 4, 4}, 6)), cv::Exception);
}

// The activation inside the convolution saves a pass over the data but must not change the result.
// The expected bits come from our own two layers run one after the other.
TEST(Conv1x1, WithItsHardSwishGivesTheBitsOfTheTwoLayers) {
    register_layers();
    // Wide enough for several stripes of the thread pool, with a partial last block.
    const cv::Mat input = random_blob({1, 12, 9, 131}, 13);
    cv::dnn::LayerParams conv;
    conv.blobs = {random_blob({8, 12, 1, 1}, 14), random_blob({8, 1}, 15)};
    const cv::Mat plain = run_one_layer(std::string(kConv1x1Layer), conv, input);
    cv::dnn::LayerParams swish;
    swish.set("scale", 0.5f);
    swish.set("shift", -0.125f);
    const cv::Mat want = run_one_layer(std::string(kHardSwishAffineLayer), swish, plain);
    // Added after the plain result was taken. run_one_layer works on a copy of the params, so the
    // same object can serve both runs.
    conv.set("hardswish", 1);
    conv.set("scale", 0.5f);
    conv.set("shift", -0.125f);
    const cv::Mat got = run_one_layer(std::string(kConv1x1Layer), conv, input);
    // Must stop on failure, because memcmp below reads got.total() floats from both.
    ASSERT_EQ(got.total(), want.total());
    EXPECT_EQ(std::memcmp(got.data, want.data, got.total() * sizeof(float)), 0);
}

// The stride equals the kernel size, so the 2x2 patches do not overlap and each output pixel gets
// a single tap per input channel. That makes the expected value a short sum over channels.
TEST(ConvTranspose2x2, SameBitsAsTheFusedSumInChannelOrder) {
    using Then = ConvTranspose2x2Shape::Then;
    struct Case {
        const char* what;
        ConvTranspose2x2Shape shape;
    };
    const Case cases[] = {
        {"rows of two blocks and a part, a ReLU after", {5, 3, 3, 37, Then::relu}},
        {"a row of exactly one block, a sigmoid after", {4, 1, 2, 16, Then::sigmoid}},
        {"fewer pixels than a block", {3, 2, 4, 5, Then::nothing}},
        {"one pixel, one channel", {1, 1, 1, 1, Then::relu}},
    };
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (const auto& [what, s] : cases) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(s.valid());
        const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
        // Transposed weights run input channel first, then output channel, then the four taps, the
        // reverse of the channel order in the convolutions above.
        std::vector<float> in(s.channels * plane), w(static_cast<std::size_t>(s.channels) * s.out_channels * 4),
            bias(static_cast<std::size_t>(s.out_channels));
        for (auto* v : {&in, &w, &bias})
            for (float& x : *v) x = value(rng);
        const std::vector<float> packed = pack_conv_transpose2x2_weights(s, w);
        const int out_w = 2 * s.width;
        for (const bool with_bias : {true, false}) {
            const std::span<const float> b = with_bias ? std::span<const float>(bias) : std::span<const float>();
            // Both paths; whole, and a row at a time.
            for (const auto& [path, cut] : {std::pair{KernelPath::fastest, s.height}, std::pair{KernelPath::fastest, 1},
                                            std::pair{KernelPath::plain, s.height}}) {
                // Four times the input's plane, for an output twice as high and twice as wide.
                std::vector<float> out(s.out_channels * plane * 4, 1e9f);
                // Stripes are counted in input rows, and each input row gives two output rows, so
                // cutting them anywhere never splits a patch.
                for (int first = 0; first < s.height; first += cut)
                    conv_transpose2x2_rows(s, in.data(), packed, b, out.data(), first, std::min(s.height, first + cut),
                                           path);
                for (int k = 0; k < s.out_channels; ++k)
                    for (int oy = 0; oy < 2 * s.height; ++oy)
                        for (int ox = 0; ox < out_w; ++ox) {
                            // The tap comes from the pixel's place in its 2x2 patch, the input
                            // pixel from halving its coordinates. Output row 3, column 4 takes tap
                            // 1 * 2 + 0 = 2 of input row 1, column 2.
                            const int tap = (oy % 2) * 2 + ox % 2;
                            float want = with_bias ? bias[static_cast<std::size_t>(k)] : 0.0f;
                            for (int c = 0; c < s.channels; ++c)
                                want = std::fma(w[(static_cast<std::size_t>(c) * s.out_channels + k) * 4 + tap],
                                                in[c * plane + static_cast<std::size_t>(oy / 2) * s.width + ox / 2], want);
                            if (s.then == Then::relu) want = want > 0.0f ? want : 0.0f;
                            // Compared bit for bit like the rest, so the kernel has to match this
                            // form with std::exp; a quicker approximation of the sigmoid would
                            // fail here.
                            if (s.then == Then::sigmoid) want = 1.0f / (1.0f + std::exp(-want));
                            const float got = out[(static_cast<std::size_t>(k) * 2 * s.height + oy) * out_w + ox];
                            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                                << (path == KernelPath::plain ? "plain path, " : "") << "cut " << cut
                                << " output channel " << k << " row " << oy << " column " << ox << ": " << got
                                << " != " << want;
                        }
            }
        }
    }
}

TEST(ConvTranspose2x2, MatchesOpenCvsDeconvolutionAsANetworkLayer) {
    register_layers();
    const cv::Mat input = random_blob({1, 6, 5, 19}, 13);
    const cv::Mat weights = random_blob({6, 3, 2, 2}, 14);
    const cv::Mat bias = random_blob({3, 1}, 15);
    cv::dnn::LayerParams deconv;
    deconv.set("kernel_size", 2);
    deconv.set("stride", 2);
    deconv.set("num_output", 3);
    deconv.set("bias_term", true);
    deconv.blobs = {weights, bias};
    const cv::Mat plain = run_one_layer("Deconvolution", deconv, input);
    for (const char* then : {"", "relu", "sigmoid"}) {
        SCOPED_TRACE(*then ? then : "nothing after");
        // Copying a Mat shares its values. Without the clone the ReLU would be written into plain,
        // and the sigmoid after it would start from the wrong numbers.
        cv::Mat want = plain.clone();
        for (std::size_t i = 0; i < want.total(); ++i) {
            float& v = want.ptr<float>()[i];
            if (std::string_view(then) == "relu") v = std::max(v, 0.0f);
            if (std::string_view(then) == "sigmoid") v = 1.0f / (1.0f + std::exp(-v));
        }
        cv::dnn::LayerParams ours;
        ours.blobs = deconv.blobs;
        if (*then) ours.set("activation", std::string(then));
        const cv::Mat got = run_one_layer(std::string(kConvTranspose2x2Layer), ours, input);
        ASSERT_EQ(got.dims, 4);
        for (int d = 0; d < 4; ++d) EXPECT_EQ(got.size[d], want.size[d]) << "axis " << d;
        EXPECT_LT(max_difference(got, want), 1e-3f);  // sums of 6 products of values below 4
    }
    cv::dnn::LayerParams odd;
    odd.blobs = {random_blob({6, 3, 3, 3}, 14)};  // a 3x3 kernel
    EXPECT_THROW(run_one_layer(std::string(kConvTranspose2x2Layer), odd, input), cv::Exception);
    odd.blobs = {weights};  // weights for six channels, an input of two
    EXPECT_THROW(run_one_layer(std::string(kConvTranspose2x2Layer), odd, random_blob({1, 2, 4, 4}, 6)), cv::Exception);
    // The weights fit this input of six channels, so the name of the activation is what must be
    // refused.
    odd.set("activation", std::string("tanh"));  // an activation it does not have
    EXPECT_THROW(run_one_layer(std::string(kConvTranspose2x2Layer), odd, input), cv::Exception);
}

TEST(UpsampleAdd, EachPixelPlusTheSmallMapsPixelOverIt) {
    struct Case {
        const char* what;
        int channels, height, width;
    };
    const Case cases[] = {
        {"even sizes", 3, 4, 6},
        {"odd sizes: the last row and column take the small map's last", 2, 5, 7},
        {"one pixel", 1, 1, 1},
    };
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    for (const auto& [what, channels, height, width] : cases) {
        SCOPED_TRACE(what);
        // Half sizes are rounded up, so y / 2 and x / 2 always land inside the small map. For 5 x
        // 7 it is 3 x 4: row 4 takes row 2, and column 6 takes column 3.
        const int half_h = (height + 1) / 2, half_w = (width + 1) / 2;
        std::vector<float> a(static_cast<std::size_t>(channels) * height * width),
            b(static_cast<std::size_t>(channels) * half_h * half_w);
        for (auto* v : {&a, &b})
            for (float& x : *v) x = value(rng);
        std::vector<float> want(a.size());
        for (int c = 0; c < channels; ++c)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    want[(static_cast<std::size_t>(c) * height + y) * width + x] =
                        a[(static_cast<std::size_t>(c) * height + y) * width + x] +
                        b[(static_cast<std::size_t>(c) * half_h + y / 2) * half_w + x / 2];
        const int rows = channels * height;
        std::vector<float> out(a.size(), 1e9f);
        // Rows are numbered through the channels as in the depthwise kernel. Two channels of 5
        // rows are cut into 0-3, 3-6, 6-9 and 9-10, and the second run crosses into the next
        // channel.
        for (int first = 0; first < rows; first += 3)  // in runs of three rows, across channels
            upsample_add_rows(a.data(), b.data(), height, width, out.data(), first, std::min(rows, first + 3));
        // Exact equality is fair, since each output is one addition of the same two floats.
        EXPECT_EQ(out, want);
        std::vector<float> in_place = a;
        // Possible because an output pixel needs no pixel of the larger map but its own, which is
        // read before it is overwritten.
        upsample_add_rows(in_place.data(), b.data(), height, width, in_place.data(), 0, rows);
        EXPECT_EQ(in_place, want) << "written over the larger map";
    }
}

}  // namespace
}  // namespace velmora_ocr::layers_test
