#pragma once
// Network layers of our own, for the steps OpenCV 4.6 runs slowly in these models:
// depthwise convolutions wider than 3x3 (it has a fast path for 3x3 only), the
// hard-swish activation with the learned scale and shift that follows it (the importer
// makes six passes over the feature map of it), the detector's dense 3x3 and 1x1
// convolutions (its general convolution reaches half the speed of the ones below), and
// the detector head's 2x2 transposed convolutions (a tenth of the speed of the one
// below, on the largest maps of the network), and the neck's nearest-neighbour
// upsampling with the sum after it (a map-sized buffer and a pass of its own each). The model rewrite puts them in the graph
// as the node types named below; `register_layers` makes OpenCV's importer build them.
// No OpenCV type appears here, so tests can drive the kernels directly.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace velmora_ocr {

inline constexpr std::string_view kHardSwishAffineLayer = "VelmoraHardSwishAffine";
inline constexpr std::string_view kDepthwiseConvLayer = "VelmoraDepthwiseConv";
inline constexpr std::string_view kConv3x3Layer = "VelmoraConv3x3";
inline constexpr std::string_view kConv1x1Layer = "VelmoraConv1x1";
inline constexpr std::string_view kConvTranspose2x2Layer = "VelmoraConvTranspose2x2";
inline constexpr std::string_view kUpsampleAddLayer = "VelmoraUpsampleAdd";

/// What follows a layer's main step: nothing, or y = hardswish(x) * scale + shift with
/// hardswish(x) = x * min(max(x + 3, 0), 6) / 6.
struct HardSwishAffine {
    bool enabled = false;
    float scale = 1;
    float shift = 0;
};

/// out[i] = hardswish(in[i]) * scale + shift. `out` may be `in` itself.
void hardswish_affine(std::span<const float> in, std::span<float> out, float scale, float shift);

/// A depthwise convolution of one image: every channel convolved with its own
/// kernel_h x kernel_w filter, zero padding, no dilation.
struct DepthwiseShape {
    int channels = 0;
    int height = 0;
    int width = 0;
    int kernel_h = 0;
    int kernel_w = 0;
    int stride_y = 1;
    int stride_x = 1;
    int pad_top = 0;
    int pad_left = 0;
    int pad_bottom = 0;
    int pad_right = 0;
    int out_height() const { return (height + pad_top + pad_bottom - kernel_h) / stride_y + 1; }
    int out_width() const { return (width + pad_left + pad_right - kernel_w) / stride_x + 1; }
    /// Positive sizes and strides, padding at least 0 and smaller than the kernel, and
    /// an output of at least one pixel.
    bool valid() const;
};

/// Output rows [first, end) of the convolution, counted over every channel's rows in
/// turn (row r is row r % out_height of channel r / out_height). `in` holds channels x
/// height x width floats, `weights` channels x kernel_h x kernel_w, `bias` one per
/// channel or is empty, `out` channels x out_height x out_width.
void depthwise_conv_rows(const DepthwiseShape& shape, const float* in, const float* weights,
                         std::span<const float> bias, const HardSwishAffine& then, float* out, int first, int end);

/// A dense 3x3 convolution of one image: stride 1, no dilation, one pixel of zero
/// padding on every side, so the output has the input's height and width.
struct Conv3x3Shape {
    int channels = 0;
    int out_channels = 0;  // a multiple of kConvBlock
    int height = 0;
    int width = 0;
    /// Positive sizes, and out_channels a multiple of the block.
    bool valid() const;
};

/// Output channels worked out together by the dense convolutions.
inline constexpr int kConvBlock = 4;

/// Which code a dense convolution runs: the fastest the processor has, or the one for
/// processors without AVX2 and FMA (which gives the same bits).
enum class KernelPath { fastest, plain };

/// The weights, out_channels x channels x 3 x 3, in the order `conv3x3_rows` reads them.
std::vector<float> pack_conv3x3_weights(const Conv3x3Shape& shape, std::span<const float> weights);

/// Output rows [first, end) of every output channel. `in` holds channels x height x
/// width floats, `packed` what `pack_conv3x3_weights` made, `bias` one per output
/// channel or is empty, `out` out_channels x height x width. Each output is its bias,
/// then every tap multiplied and added with one rounding (std::fma) in the order
/// channel, kernel row, kernel column, the padding's taps as products with zero: the
/// same bits on every processor.
void conv3x3_rows(const Conv3x3Shape& shape, const float* in, std::span<const float> packed,
                  std::span<const float> bias, float* out, int first, int end,
                  KernelPath path = KernelPath::fastest);

/// A dense 1x1 convolution of one image of `pixels` pixels a channel, then a ReLU when
/// `relu` is set or the hard-swish and its scale and shift when `then` is enabled (not
/// both).
struct Conv1x1Shape {
    int channels = 0;
    int out_channels = 0;  // a multiple of kConvBlock
    std::size_t pixels = 0;
    bool relu = false;
    HardSwishAffine then;
    bool valid() const;
};

/// The weights, out_channels x channels, in the order `conv1x1_pixels` reads them.
std::vector<float> pack_conv1x1_weights(const Conv1x1Shape& shape, std::span<const float> weights);

/// Output pixels [first, end) of every output channel; `in` holds channels x pixels
/// floats, `out` out_channels x pixels. Each output is its bias, then every channel's
/// product fused-multiply-added (std::fma) in channel order, then with `relu` the sum
/// when it is above zero and +0 otherwise, with `then` what `hardswish_affine` makes of
/// the sum: the same bits as that layer after the convolution.
void conv1x1_pixels(const Conv1x1Shape& shape, const float* in, std::span<const float> packed,
                    std::span<const float> bias, float* out, std::size_t first, std::size_t end,
                    KernelPath path = KernelPath::fastest);

/// A transposed convolution of one image with a 2x2 kernel and a stride of 2, no
/// padding: every input pixel spreads over the 2x2 output pixels it covers, so the
/// output is twice the input's height and width. Then nothing, a ReLU, or the logistic
/// sigmoid.
struct ConvTranspose2x2Shape {
    enum class Then { nothing, relu, sigmoid };
    int channels = 0;
    int out_channels = 0;
    int height = 0;  // of the input
    int width = 0;
    Then then = Then::nothing;
    bool valid() const;
};

/// The weights, channels x out_channels x 2 x 2 as a model holds them, in the order
/// `conv_transpose2x2_rows` reads them.
std::vector<float> pack_conv_transpose2x2_weights(const ConvTranspose2x2Shape& shape, std::span<const float> weights);

/// Input rows [first, end), so output rows [2 first, 2 end), of every output channel.
/// `in` holds channels x height x width floats, `packed` what
/// `pack_conv_transpose2x2_weights` made, `bias` one per output channel or is empty,
/// `out` out_channels x 2 height x 2 width. Each output is its bias, then the product of
/// every channel's input pixel under it and its tap fused-multiply-added (std::fma) in
/// channel order, then with a ReLU the sum when it is above zero and +0 otherwise, with
/// the sigmoid 1 / (1 + exp(-sum)) in single precision.
void conv_transpose2x2_rows(const ConvTranspose2x2Shape& shape, const float* in, std::span<const float> packed,
                            std::span<const float> bias, float* out, int first, int end,
                            KernelPath path = KernelPath::fastest);

/// Rows [first, end), counted over every channel's rows in turn, of a + b, where b is
/// upsampled to twice its height and width by repeating each pixel: out[c][y][x] =
/// a[c][y][x] + b[c][y / 2][x / 2]. `a` and `out` hold channels x height x width
/// floats, `b` channels x ceil(height / 2) x ceil(width / 2); `out` may be `a` itself.
void upsample_add_rows(const float* a, const float* b, int height, int width, float* out, int first, int end);

/// Registers the layers with OpenCV's layer factory; once per process, safe to call
/// from several threads.
void register_layers();

}  // namespace velmora_ocr
