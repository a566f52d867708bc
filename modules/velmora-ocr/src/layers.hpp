#pragma once
// Network layers of our own, for the steps OpenCV 4.6 runs slowly in these models:
// depthwise convolutions wider than 3x3 (it has a fast path for 3x3 only), the
// hard-swish activation with the learned scale and shift that follows it (the importer
// makes six passes over the feature map of it), and the detector's dense 3x3
// convolutions (its general convolution reaches half the speed of the one below). The
// model rewrite puts them in the graph as the node types named below;
// `register_layers` makes OpenCV's importer build them. No OpenCV type appears here, so
// tests can drive the kernels directly.

#include <span>
#include <string_view>
#include <vector>

namespace velmora_ocr {

inline constexpr std::string_view kHardSwishAffineLayer = "VelmoraHardSwishAffine";
inline constexpr std::string_view kDepthwiseConvLayer = "VelmoraDepthwiseConv";
inline constexpr std::string_view kConv3x3Layer = "VelmoraConv3x3";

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
    int out_channels = 0;  // a multiple of kConv3x3Block
    int height = 0;
    int width = 0;
    /// Positive sizes, and out_channels a multiple of the block.
    bool valid() const;
};

/// Output channels worked out together.
inline constexpr int kConv3x3Block = 4;

/// The weights, out_channels x channels x 3 x 3, in the order `conv3x3_rows` reads them.
std::vector<float> pack_conv3x3_weights(const Conv3x3Shape& shape, std::span<const float> weights);

/// Output rows [first, end) of every output channel. `in` holds channels x height x
/// width floats, `packed` what `pack_conv3x3_weights` made, `bias` one per output
/// channel or is empty, `out` out_channels x height x width. Each output is its bias,
/// then every tap multiplied and added with one rounding (std::fma) in the order
/// channel, kernel row, kernel column, the padding's taps as products with zero: the
/// same bits on every processor.
/// `plain` takes the path of processors without AVX2 and FMA on any processor.
enum class Conv3x3Path { fastest, plain };
void conv3x3_rows(const Conv3x3Shape& shape, const float* in, std::span<const float> packed,
                  std::span<const float> bias, float* out, int first, int end,
                  Conv3x3Path path = Conv3x3Path::fastest);

/// Registers the layers with OpenCV's layer factory; once per process, safe to call
/// from several threads.
void register_layers();

}  // namespace velmora_ocr
