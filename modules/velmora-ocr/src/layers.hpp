#pragma once
// Two network layers of our own, for the steps OpenCV 4.6 runs slowly in these models:
// depthwise convolutions wider than 3x3 (it has a fast path for 3x3 only) and the
// hard-swish activation with the learned scale and shift that follows it (the importer
// makes six passes over the feature map of it). The model rewrite puts them in the
// graph as the node types named below; `register_layers` makes OpenCV's importer
// build them. No OpenCV type appears here, so tests can drive the kernels directly.

#include <span>
#include <string_view>

namespace velmora_ocr {

inline constexpr std::string_view kHardSwishAffineLayer = "VelmoraHardSwishAffine";
inline constexpr std::string_view kDepthwiseConvLayer = "VelmoraDepthwiseConv";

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

/// Registers both layers with OpenCV's layer factory; once per process, safe to call
/// from several threads.
void register_layers();

}  // namespace velmora_ocr
