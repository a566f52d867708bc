// The layers of layers.hpp and their registration with OpenCV's DNN module.

#include "layers.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.details.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace velmora_ocr {
namespace {

inline float hardswish(float x) {
    float gate = x + 3.0f;
    gate = gate < 0.0f ? 0.0f : gate;
    gate = gate > 6.0f ? 6.0f : gate;
    return x * gate * (1.0f / 6.0f);
}

// Stripes per parallel loop: enough for every worker to stay busy to the end, few enough
// that handing them out costs nothing next to the work in each.
constexpr int kStripes = 64;

int int_param(const cv::dnn::LayerParams& params, const char* name, int index) {
    const cv::dnn::DictValue& v = params.get(name);
    if (index >= v.size()) CV_Error(cv::Error::StsBadArg, std::string("layer parameter ") + name + " is too short");
    return v.get<int>(index);
}

// The one input and the one output of a layer's pass: headers over the network's own
// blobs, so writing `out` writes the network's output.
struct Blobs {
    cv::Mat in;
    cv::Mat out;
};

Blobs single_blobs(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, const char* layer) {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    if (inputs.size() != 1 || outputs.size() != 1)
        CV_Error(cv::Error::StsBadArg, std::string(layer) + " takes one input and gives one output");
    Blobs b{inputs[0], outputs[0]};
    if (b.in.type() != CV_32F || b.out.type() != CV_32F || !b.in.isContinuous() || !b.out.isContinuous())
        CV_Error(cv::Error::StsBadArg, std::string(layer) + " needs continuous float blobs");
    return b;
}

class HardSwishAffineLayer final : public cv::dnn::Layer {
public:
    explicit HardSwishAffineLayer(const cv::dnn::LayerParams& params) {
        setParamsFrom(params);
        scale_ = params.get<float>("scale", 1.0f);
        shift_ = params.get<float>("shift", 0.0f);
    }
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        return cv::makePtr<HardSwishAffineLayer>(params);
    }

    // Element by element, so the output may take the input's buffer.
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override {
        if (inputs.size() != 1) CV_Error(cv::Error::StsBadArg, "the hard-swish layer takes one input");
        outputs.assign(1, inputs[0]);
        return true;
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays) override {
        auto [in, out] = single_blobs(inputs_arr, outputs_arr, "the hard-swish layer");
        if (in.total() != out.total()) CV_Error(cv::Error::StsBadArg, "the hard-swish layer's blobs differ in size");
        const std::size_t n = in.total();
        const float* src = in.ptr<float>();
        float* dst = out.ptr<float>();
        const int stripes = static_cast<int>(std::min<std::size_t>(n / 4096 + 1, kStripes));
        cv::parallel_for_(
            cv::Range(0, stripes),
            [&](const cv::Range& r) {
                const std::size_t begin = n * static_cast<std::size_t>(r.start) / stripes;
                const std::size_t end = n * static_cast<std::size_t>(r.end) / stripes;
                hardswish_affine({src + begin, end - begin}, {dst + begin, end - begin}, scale_, shift_);
            },
            stripes);
    }

private:
    float scale_ = 1;
    float shift_ = 0;
};

class DepthwiseConvLayer final : public cv::dnn::Layer {
public:
    explicit DepthwiseConvLayer(const cv::dnn::LayerParams& params) {
        setParamsFrom(params);
        shape_.kernel_h = int_param(params, "kernel", 0);
        shape_.kernel_w = int_param(params, "kernel", 1);
        shape_.stride_y = int_param(params, "step", 0);
        shape_.stride_x = int_param(params, "step", 1);
        shape_.pad_top = int_param(params, "padding", 0);
        shape_.pad_left = int_param(params, "padding", 1);
        shape_.pad_bottom = int_param(params, "padding", 2);
        shape_.pad_right = int_param(params, "padding", 3);
        then_.enabled = params.get<int>("hardswish", 0) != 0;
        then_.scale = params.get<float>("scale", 1.0f);
        then_.shift = params.get<float>("shift", 0.0f);
    }
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        return cv::makePtr<DepthwiseConvLayer>(params);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override {
        if (inputs.size() != 1 || inputs[0].size() != 4 || inputs[0][0] != 1)
            CV_Error(cv::Error::StsBadArg, "the depthwise convolution takes one image of shape 1 x C x H x W");
        const DepthwiseShape s = shape_for(inputs[0]);
        outputs.assign(1, cv::dnn::MatShape{1, s.channels, s.out_height(), s.out_width()});
        return false;
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays) override {
        auto [in, out] = single_blobs(inputs_arr, outputs_arr, "the depthwise convolution");
        const DepthwiseShape s = shape_for(cv::dnn::shape(in));
        if (out.total() != static_cast<std::size_t>(s.channels) * s.out_height() * s.out_width())
            CV_Error(cv::Error::StsBadArg, "the depthwise convolution's output does not fit its input");
        const float* src = in.ptr<float>();
        float* dst = out.ptr<float>();
        const float* weights = blobs[0].ptr<float>();
        const std::span<const float> bias =
            blobs.size() > 1 ? std::span<const float>(blobs[1].ptr<float>(), blobs[1].total()) : std::span<const float>();
        const int rows = s.channels * s.out_height();
        const int stripes = std::min(rows, kStripes);
        cv::parallel_for_(
            cv::Range(0, stripes),
            [&](const cv::Range& r) {
                const int first = static_cast<int>(static_cast<long long>(rows) * r.start / stripes);
                const int end = static_cast<int>(static_cast<long long>(rows) * r.end / stripes);
                depthwise_conv_rows(s, src, weights, bias, then_, dst, first, end);
            },
            stripes);
    }

private:
    // The shape for one input, checked against the weights the importer handed over.
    DepthwiseShape shape_for(const cv::dnn::MatShape& input) const {
        DepthwiseShape s = shape_;
        s.channels = input[1];
        s.height = input[2];
        s.width = input[3];
        if (!s.valid()) CV_Error(cv::Error::StsBadArg, "the depthwise convolution's sizes do not fit its input");
        if (blobs.empty() || blobs[0].type() != CV_32F || blobs[0].dims != 4 || blobs[0].size[0] != s.channels ||
            blobs[0].size[1] != 1 || blobs[0].size[2] != s.kernel_h || blobs[0].size[3] != s.kernel_w)
            CV_Error(cv::Error::StsBadArg, "the depthwise convolution's weights are not C x 1 x KH x KW");
        if (blobs.size() > 1 &&
            (blobs[1].type() != CV_32F || blobs[1].total() != static_cast<std::size_t>(s.channels)))
            CV_Error(cv::Error::StsBadArg, "the depthwise convolution's bias is not one value per channel");
        return s;
    }

    DepthwiseShape shape_;
    HardSwishAffine then_;
};

}  // namespace

bool DepthwiseShape::valid() const {
    if (channels <= 0 || height <= 0 || width <= 0 || kernel_h <= 0 || kernel_w <= 0 || stride_y <= 0 ||
        stride_x <= 0)
        return false;
    if (pad_top < 0 || pad_bottom < 0 || pad_left < 0 || pad_right < 0) return false;
    if (pad_top >= kernel_h || pad_bottom >= kernel_h || pad_left >= kernel_w || pad_right >= kernel_w) return false;
    return height + pad_top + pad_bottom >= kernel_h && width + pad_left + pad_right >= kernel_w;
}

void hardswish_affine(std::span<const float> in, std::span<float> out, float scale, float shift) {
    const std::size_t n = std::min(in.size(), out.size());
    const float* src = in.data();
    float* dst = out.data();
    for (std::size_t i = 0; i < n; ++i) dst[i] = hardswish(src[i]) * scale + shift;
}

void depthwise_conv_rows(const DepthwiseShape& s, const float* in, const float* weights, std::span<const float> bias,
                         const HardSwishAffine& then, float* out, int first, int end) {
    const int oh = s.out_height();
    const int ow = s.out_width();
    for (int row = first; row < end; ++row) {
        const int c = row / oh;
        const int oy = row % oh;
        float* __restrict acc = out + (static_cast<std::size_t>(c) * oh + oy) * ow;
        const float b = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(c)];
        std::fill(acc, acc + ow, b);
        const float* kernel = weights + static_cast<std::size_t>(c) * s.kernel_h * s.kernel_w;
        for (int ky = 0; ky < s.kernel_h; ++ky) {
            const int iy = oy * s.stride_y - s.pad_top + ky;
            if (iy < 0 || iy >= s.height) continue;  // zero padding adds nothing
            const float* __restrict line = in + (static_cast<std::size_t>(c) * s.height + iy) * s.width;
            for (int kx = 0; kx < s.kernel_w; ++kx) {
                const float w = kernel[ky * s.kernel_w + kx];
                // Outputs whose tap lands inside the row: 0 <= ox * stride - pad + kx < width.
                const int offset = kx - s.pad_left;
                if (offset > s.width - 1) break;  // this tap and the ones right of it fall in the padding
                const int lo = offset >= 0 ? 0 : (-offset + s.stride_x - 1) / s.stride_x;
                const int hi = std::min(ow, (s.width - 1 - offset) / s.stride_x + 1);
                if (s.stride_x == 1) {
                    for (int x = lo; x < hi; ++x) acc[x] += w * line[x + offset];
                } else {
                    for (int x = lo; x < hi; ++x) acc[x] += w * line[x * s.stride_x + offset];
                }
            }
        }
        if (then.enabled) {
            const std::span<float> done(acc, static_cast<std::size_t>(ow));
            hardswish_affine(done, done, then.scale, then.shift);
        }
    }
}

void register_layers() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer(std::string(kHardSwishAffineLayer), HardSwishAffineLayer::create);
        cv::dnn::LayerFactory::registerLayer(std::string(kDepthwiseConvLayer), DepthwiseConvLayer::create);
    });
}

}  // namespace velmora_ocr
