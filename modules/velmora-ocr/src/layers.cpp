// The layers of layers.hpp and their registration with OpenCV's DNN module.

#include "layers.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.details.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <memory>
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

// Runs `rows(first, end)` over the rows [0, count) in up to kStripes stripes on the
// thread pool.
template <typename Rows>
void in_stripes(int count, const Rows& rows) {
    const int stripes = std::min(count, kStripes);
    cv::parallel_for_(
        cv::Range(0, stripes),
        [&](const cv::Range& r) {
            const int first = static_cast<int>(static_cast<long long>(count) * r.start / stripes);
            const int end = static_cast<int>(static_cast<long long>(count) * r.end / stripes);
            rows(first, end);
        },
        stripes);
}

// A layer's bias: its second blob, or none when the importer handed over weights alone.
std::span<const float> bias_of(const std::vector<cv::Mat>& blobs) {
    return blobs.size() > 1 ? std::span<const float>(blobs[1].ptr<float>(), blobs[1].total()) : std::span<const float>();
}

// Outputs of one channel the 1x1 convolution works out together: three vectors, so
// that a block of output channels keeps twelve sums in flight, enough to hide the
// latency of the fused multiply-adds.
constexpr int kConv1x1Vectors = 3;
constexpr std::size_t kConv1x1Pixels = 8 * kConv1x1Vectors;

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
        const std::span<const float> bias = bias_of(blobs);
        const int rows = s.channels * s.out_height();
        in_stripes(rows, [&](int first, int end) { depthwise_conv_rows(s, src, weights, bias, then_, dst, first, end); });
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

class Conv3x3Layer final : public cv::dnn::Layer {
public:
    explicit Conv3x3Layer(const cv::dnn::LayerParams& params) {
        setParamsFrom(params);
        if (blobs.empty() || blobs[0].type() != CV_32F || blobs[0].dims != 4 || !blobs[0].isContinuous() ||
            blobs[0].size[2] != 3 || blobs[0].size[3] != 3)
            CV_Error(cv::Error::StsBadArg, "the 3x3 convolution's weights are not K x C x 3 x 3");
        shape_.out_channels = blobs[0].size[0];
        shape_.channels = blobs[0].size[1];
        shape_.height = shape_.width = 1;
        if (!shape_.valid())
            CV_Error(cv::Error::StsBadArg, "the 3x3 convolution's output channels are not a multiple of its block");
        if (blobs.size() > 1 && (blobs[1].type() != CV_32F || !blobs[1].isContinuous() ||
                                 blobs[1].total() != static_cast<std::size_t>(shape_.out_channels)))
            CV_Error(cv::Error::StsBadArg, "the 3x3 convolution's bias is not one value per output channel");
        packed_ = pack_conv3x3_weights(shape_, {blobs[0].ptr<float>(), blobs[0].total()});
    }
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) { return cv::makePtr<Conv3x3Layer>(params); }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override {
        const Conv3x3Shape s = shape_for(inputs);
        outputs.assign(1, cv::dnn::MatShape{1, s.out_channels, s.height, s.width});
        return false;
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays) override {
        auto [in, out] = single_blobs(inputs_arr, outputs_arr, "the 3x3 convolution");
        const Conv3x3Shape s = shape_for({cv::dnn::shape(in)});
        if (out.total() != static_cast<std::size_t>(s.out_channels) * s.height * s.width)
            CV_Error(cv::Error::StsBadArg, "the 3x3 convolution's output does not fit its input");
        const float* src = in.ptr<float>();
        float* dst = out.ptr<float>();
        const std::span<const float> bias = bias_of(blobs);
        in_stripes(s.height, [&](int first, int end) { conv3x3_rows(s, src, packed_, bias, dst, first, end); });
    }

private:
    Conv3x3Shape shape_for(const std::vector<cv::dnn::MatShape>& inputs) const {
        if (inputs.size() != 1 || inputs[0].size() != 4 || inputs[0][0] != 1 || inputs[0][1] != shape_.channels)
            CV_Error(cv::Error::StsBadArg, "the 3x3 convolution takes one image of shape 1 x C x H x W");
        Conv3x3Shape s = shape_;
        s.height = inputs[0][2];
        s.width = inputs[0][3];
        if (!s.valid()) CV_Error(cv::Error::StsBadArg, "the 3x3 convolution's input is empty");
        return s;
    }

    Conv3x3Shape shape_;
    std::vector<float> packed_;
};

class Conv1x1Layer final : public cv::dnn::Layer {
public:
    explicit Conv1x1Layer(const cv::dnn::LayerParams& params) {
        setParamsFrom(params);
        if (blobs.empty() || blobs[0].type() != CV_32F || blobs[0].dims != 4 || !blobs[0].isContinuous() ||
            blobs[0].size[2] != 1 || blobs[0].size[3] != 1)
            CV_Error(cv::Error::StsBadArg, "the 1x1 convolution's weights are not K x C x 1 x 1");
        shape_.out_channels = blobs[0].size[0];
        shape_.channels = blobs[0].size[1];
        shape_.pixels = 1;
        shape_.relu = params.get<int>("relu", 0) != 0;
        shape_.then.enabled = params.get<int>("hardswish", 0) != 0;
        shape_.then.scale = params.get<float>("scale", 1.0f);
        shape_.then.shift = params.get<float>("shift", 0.0f);
        if (shape_.relu && shape_.then.enabled)
            CV_Error(cv::Error::StsBadArg, "the 1x1 convolution takes a ReLU or a hard-swish after it, not both");
        if (!shape_.valid())
            CV_Error(cv::Error::StsBadArg, "the 1x1 convolution's output channels are not a multiple of its block");
        if (blobs.size() > 1 && (blobs[1].type() != CV_32F || !blobs[1].isContinuous() ||
                                 blobs[1].total() != static_cast<std::size_t>(shape_.out_channels)))
            CV_Error(cv::Error::StsBadArg, "the 1x1 convolution's bias is not one value per output channel");
        packed_ = pack_conv1x1_weights(shape_, {blobs[0].ptr<float>(), blobs[0].total()});
    }
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) { return cv::makePtr<Conv1x1Layer>(params); }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override {
        check_input(inputs);
        outputs.assign(1, cv::dnn::MatShape{1, shape_.out_channels, inputs[0][2], inputs[0][3]});
        return false;
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays) override {
        auto [in, out] = single_blobs(inputs_arr, outputs_arr, "the 1x1 convolution");
        const cv::dnn::MatShape input = cv::dnn::shape(in);
        check_input({input});
        Conv1x1Shape s = shape_;
        s.pixels = static_cast<std::size_t>(input[2]) * input[3];
        if (out.total() != static_cast<std::size_t>(s.out_channels) * s.pixels)
            CV_Error(cv::Error::StsBadArg, "the 1x1 convolution's output does not fit its input");
        const float* src = in.ptr<float>();
        float* dst = out.ptr<float>();
        const std::span<const float> bias = bias_of(blobs);
        // Stripes of whole blocks.
        const std::size_t blocks = (s.pixels + kConv1x1Pixels - 1) / kConv1x1Pixels;
        const int stripes = static_cast<int>(std::min<std::size_t>(blocks, kStripes));
        cv::parallel_for_(
            cv::Range(0, stripes),
            [&](const cv::Range& r) {
                const std::size_t first = blocks * static_cast<std::size_t>(r.start) / stripes * kConv1x1Pixels;
                const std::size_t end = blocks * static_cast<std::size_t>(r.end) / stripes * kConv1x1Pixels;
                conv1x1_pixels(s, src, packed_, bias, dst, first, end);
            },
            stripes);
    }

private:
    void check_input(const std::vector<cv::dnn::MatShape>& inputs) const {
        if (inputs.size() != 1 || inputs[0].size() != 4 || inputs[0][0] != 1 || inputs[0][1] != shape_.channels ||
            inputs[0][2] <= 0 || inputs[0][3] <= 0)
            CV_Error(cv::Error::StsBadArg, "the 1x1 convolution takes one image of shape 1 x C x H x W");
    }

    Conv1x1Shape shape_;
    std::vector<float> packed_;
};

class ConvTranspose2x2Layer final : public cv::dnn::Layer {
public:
    explicit ConvTranspose2x2Layer(const cv::dnn::LayerParams& params) {
        setParamsFrom(params);
        if (blobs.empty() || blobs[0].type() != CV_32F || blobs[0].dims != 4 || !blobs[0].isContinuous() ||
            blobs[0].size[2] != 2 || blobs[0].size[3] != 2)
            CV_Error(cv::Error::StsBadArg, "the 2x2 transposed convolution's weights are not C x K x 2 x 2");
        shape_.channels = blobs[0].size[0];
        shape_.out_channels = blobs[0].size[1];
        shape_.height = shape_.width = 1;
        const std::string then = params.get<std::string>("activation", "");
        if (then == "relu")
            shape_.then = ConvTranspose2x2Shape::Then::relu;
        else if (then == "sigmoid")
            shape_.then = ConvTranspose2x2Shape::Then::sigmoid;
        else if (!then.empty())
            CV_Error(cv::Error::StsBadArg, "the 2x2 transposed convolution has no activation " + then);
        if (!shape_.valid()) CV_Error(cv::Error::StsBadArg, "the 2x2 transposed convolution's weights are empty");
        if (blobs.size() > 1 && (blobs[1].type() != CV_32F || !blobs[1].isContinuous() ||
                                 blobs[1].total() != static_cast<std::size_t>(shape_.out_channels)))
            CV_Error(cv::Error::StsBadArg, "the 2x2 transposed convolution's bias is not one value per output channel");
        packed_ = pack_conv_transpose2x2_weights(shape_, {blobs[0].ptr<float>(), blobs[0].total()});
    }
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
        return cv::makePtr<ConvTranspose2x2Layer>(params);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override {
        const ConvTranspose2x2Shape s = shape_for(inputs);
        outputs.assign(1, cv::dnn::MatShape{1, s.out_channels, 2 * s.height, 2 * s.width});
        return false;
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays) override {
        auto [in, out] = single_blobs(inputs_arr, outputs_arr, "the 2x2 transposed convolution");
        const ConvTranspose2x2Shape s = shape_for({cv::dnn::shape(in)});
        if (out.total() != static_cast<std::size_t>(s.out_channels) * 4 * s.height * s.width)
            CV_Error(cv::Error::StsBadArg, "the 2x2 transposed convolution's output does not fit its input");
        const float* src = in.ptr<float>();
        float* dst = out.ptr<float>();
        const std::span<const float> bias = bias_of(blobs);
        in_stripes(s.height, [&](int first, int end) { conv_transpose2x2_rows(s, src, packed_, bias, dst, first, end); });
    }

private:
    ConvTranspose2x2Shape shape_for(const std::vector<cv::dnn::MatShape>& inputs) const {
        if (inputs.size() != 1 || inputs[0].size() != 4 || inputs[0][0] != 1 || inputs[0][1] != shape_.channels ||
            inputs[0][2] <= 0 || inputs[0][3] <= 0)
            CV_Error(cv::Error::StsBadArg, "the 2x2 transposed convolution takes one image of shape 1 x C x H x W");
        ConvTranspose2x2Shape s = shape_;
        s.height = inputs[0][2];
        s.width = inputs[0][3];
        return s;
    }

    ConvTranspose2x2Shape shape_;
    std::vector<float> packed_;
};

// Two inputs: the map and the map of half its size that is upsampled onto it. The sum
// may take the first input's buffer.
class UpsampleAddLayer final : public cv::dnn::Layer {
public:
    explicit UpsampleAddLayer(const cv::dnn::LayerParams& params) { setParamsFrom(params); }
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) { return cv::makePtr<UpsampleAddLayer>(params); }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override {
        check(inputs);
        outputs.assign(1, inputs[0]);
        return true;
    }

    void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
                 cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputs_arr.getMatVector(inputs);
        outputs_arr.getMatVector(outputs);
        if (inputs.size() != 2 || outputs.size() != 1)
            CV_Error(cv::Error::StsBadArg, "the upsampling sum takes two inputs and gives one output");
        for (const cv::Mat* m : {&inputs[0], &inputs[1], &outputs[0]})
            if (m->type() != CV_32F || !m->isContinuous())
                CV_Error(cv::Error::StsBadArg, "the upsampling sum needs continuous float blobs");
        check({cv::dnn::shape(inputs[0]), cv::dnn::shape(inputs[1])});
        if (outputs[0].total() != inputs[0].total())
            CV_Error(cv::Error::StsBadArg, "the upsampling sum's output does not fit its input");
        const int height = inputs[0].size[2], width = inputs[0].size[3];
        const int rows = inputs[0].size[1] * height;
        const float* a = inputs[0].ptr<float>();
        const float* b = inputs[1].ptr<float>();
        float* out = outputs[0].ptr<float>();
        in_stripes(rows, [&](int first, int end) { upsample_add_rows(a, b, height, width, out, first, end); });
    }

private:
    static void check(const std::vector<cv::dnn::MatShape>& inputs) {
        if (inputs.size() != 2 || inputs[0].size() != 4 || inputs[1].size() != 4 || inputs[0][0] != 1 ||
            inputs[1][0] != 1 || inputs[0][1] != inputs[1][1] || inputs[0][2] <= 0 || inputs[0][3] <= 0 ||
            inputs[1][2] != (inputs[0][2] + 1) / 2 || inputs[1][3] != (inputs[0][3] + 1) / 2)
            CV_Error(cv::Error::StsBadArg,
                     "the upsampling sum takes a 1 x C x H x W map and a 1 x C x H/2 x W/2 map to upsample onto it");
    }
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

namespace {

// Outputs computed together in registers: each tap is one multiply and one add per
// output, with no load and store of the partial sums between taps.
constexpr int kDepthwiseBlock = 16;

// Every output is the bias, then the product of each tap inside the image added in
// row-major order of the kernel. The fast path below reads the row from a copy with
// zeros on either side and adds the padding's taps as well: a product with zero added
// to a non-zero sum leaves it as it is, and a zero sum started from a bias other than
// -0 is +0, which adding a zero leaves at +0. So both paths give the same bits as long
// as the bias is not -0 and the weights are finite; rows where they are not take the
// slow path.
void depthwise_row_exact(const DepthwiseShape& s, const float* plane, const float* kernel, float b, int ky0, int ky1,
                         int top, float* out) {
    const int ow = s.out_width();
    std::fill(out, out + ow, b);
    for (int ky = ky0; ky < ky1; ++ky) {
        const float* line = plane + static_cast<std::size_t>(top + ky) * s.width;
        for (int kx = 0; kx < s.kernel_w; ++kx) {
            const float w = kernel[ky * s.kernel_w + kx];
            // Outputs whose tap lands inside the row: 0 <= ox * stride - pad + kx < width.
            const int offset = kx - s.pad_left;
            if (offset > s.width - 1) break;  // this tap and the ones right of it fall in the padding
            const int lo = offset >= 0 ? 0 : (-offset + s.stride_x - 1) / s.stride_x;
            const int hi = std::min(ow, (s.width - 1 - offset) / s.stride_x + 1);
            for (int x = lo; x < hi; ++x) out[x] += w * line[x * s.stride_x + offset];
        }
    }
}

// Vectors of floats; GCC's vector arithmetic is the scalar arithmetic lane by lane.
using Floats4 = float __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));

// A row of outputs from zero-padded input rows (`padded` is the padded row of kernel
// row ky0, `pitch` floats apart), kDepthwiseBlock at a time, for a kernel KW wide and a
// column stride SX known to the compiler. The row holds at least one block.
template <typename V, int KW, int SX>
[[gnu::always_inline]] inline void depthwise_row_blocks(const float* padded, std::size_t pitch, const float* kernel,
                                                        float b, int ky0, int ky1, int ow, float* out) {
    static_assert(SX == 1 || SX == 2);
    constexpr int kLanes = sizeof(V) / sizeof(float);
    constexpr int kVectors = kDepthwiseBlock / kLanes;
    // The last block may overlap the one before it: outputs worked out twice come out
    // the same both times.
    for (int ox = 0, next = 0; ox < ow; ox = next) {
        ox = std::min(ox, ow - kDepthwiseBlock);
        next = ox + kDepthwiseBlock;
        V sum[kVectors];
        for (V& v : sum)
            for (int l = 0; l < kLanes; ++l) v[l] = b;
        const float* line = padded + static_cast<std::size_t>(ox) * SX;
        for (int ky = ky0; ky < ky1; ++ky, line += pitch) {
            const float* taps = kernel + ky * KW;
            for (int kx = 0; kx < KW; ++kx) {
                const float w = taps[kx];
                for (int v = 0; v < kVectors; ++v) {
                    V x;
                    if constexpr (SX == 1) {
                        std::memcpy(&x, line + kLanes * v + kx, sizeof x);
                    } else {
                        // Every other float of two vectors' worth.
                        V lo, hi;
                        std::memcpy(&lo, line + 2 * kLanes * v + kx, sizeof lo);
                        std::memcpy(&hi, line + 2 * kLanes * v + kx + kLanes, sizeof hi);
                        if constexpr (kLanes == 4)
                            x = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
                        else
                            x = __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
                    }
                    sum[v] += w * x;
                }
            }
        }
        std::memcpy(out + ox, sum, sizeof sum);
    }
}

template <int KW, int SX>
void depthwise_row_sse(const float* padded, std::size_t pitch, const float* kernel, float b, int ky0, int ky1, int ow,
                       float* out) {
    depthwise_row_blocks<Floats4, KW, SX>(padded, pitch, kernel, b, ky0, ky1, ow, out);
}

// The same on processors with AVX2, eight lanes at a time. Only AVX2 is enabled, not
// FMA: fused multiply-adds would round differently from the plain path.
template <int KW, int SX>
__attribute__((target("avx2"))) void depthwise_row_avx2(const float* padded, std::size_t pitch, const float* kernel,
                                                        float b, int ky0, int ky1, int ow, float* out) {
    depthwise_row_blocks<Floats8, KW, SX>(padded, pitch, kernel, b, ky0, ky1, ow, out);
}

using BlockRow = void (*)(const float*, std::size_t, const float*, float, int, int, int, float*);

template <int KW, int SX>
BlockRow pick_block_row() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? depthwise_row_avx2<KW, SX> : depthwise_row_sse<KW, SX>;
}

BlockRow block_row_for(const DepthwiseShape& s) {
    if (s.kernel_w == 5 && s.stride_x == 1) return pick_block_row<5, 1>();
    if (s.kernel_w == 5 && s.stride_x == 2) return pick_block_row<5, 2>();
    if (s.kernel_w == 3 && s.stride_x == 1) return pick_block_row<3, 1>();
    if (s.kernel_w == 3 && s.stride_x == 2) return pick_block_row<3, 2>();
    if (s.kernel_w == 7 && s.stride_x == 1) return pick_block_row<7, 1>();
    if (s.kernel_w == 7 && s.stride_x == 2) return pick_block_row<7, 2>();
    return nullptr;
}

}  // namespace

void depthwise_conv_rows(const DepthwiseShape& s, const float* in, const float* weights, std::span<const float> bias,
                         const HardSwishAffine& then, float* out, int first, int end) {
    const int oh = s.out_height();
    const int ow = s.out_width();
    const BlockRow block_row = ow >= kDepthwiseBlock ? block_row_for(s) : nullptr;
    // Input rows of one channel with the padding's zeros on either side, and slack past
    // the last row for the stride-2 loads, which read a few floats beyond what they use.
    const std::size_t pitch = static_cast<std::size_t>(s.pad_left) + s.width + s.pad_right;
    std::vector<float> padded;
    int padded_channel = -1, padded_lo = 0, padded_hi = 0;  // input rows [lo, hi) of that channel
    bool padded_ok = false;
    for (int row = first; row < end; ++row) {
        const int c = row / oh;
        const int oy = row % oh;
        float* acc = out + (static_cast<std::size_t>(c) * oh + oy) * ow;
        const float b = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(c)];
        const float* kernel = weights + static_cast<std::size_t>(c) * s.kernel_h * s.kernel_w;
        const float* plane = in + static_cast<std::size_t>(c) * s.height * s.width;
        // Kernel rows inside the image: zero padding above and below adds nothing.
        const int top = oy * s.stride_y - s.pad_top;
        const int ky0 = std::max(0, -top);
        const int ky1 = std::min(s.kernel_h, s.height - top);
        if (block_row && c != padded_channel) {
            // The input rows this call reads of channel c.
            const int last_row = std::min(end - 1, (c + 1) * oh - 1) % oh;
            padded_lo = std::max(0, top);
            padded_hi = std::min(s.height, last_row * s.stride_y - s.pad_top + s.kernel_h);
            padded_ok = padded_hi > padded_lo && !(b == 0.0f && std::signbit(b)) &&
                        std::all_of(kernel, kernel + s.kernel_h * s.kernel_w, [](float w) { return std::isfinite(w); });
            if (padded_ok) {
                padded.assign(static_cast<std::size_t>(padded_hi - padded_lo) * pitch + 8, 0.0f);
                for (int y = padded_lo; y < padded_hi; ++y)
                    std::memcpy(padded.data() + static_cast<std::size_t>(y - padded_lo) * pitch + s.pad_left,
                                plane + static_cast<std::size_t>(y) * s.width, sizeof(float) * s.width);
            }
            padded_channel = c;
        }
        if (block_row && padded_ok && ky1 > ky0)
            block_row(padded.data() + static_cast<std::size_t>(top + ky0 - padded_lo) * pitch, pitch, kernel, b, ky0,
                      ky1, ow, acc);
        else
            depthwise_row_exact(s, plane, kernel, b, ky0, ky1, top, acc);
        if (then.enabled) {
            const std::span<float> done(acc, static_cast<std::size_t>(ow));
            hardswish_affine(done, done, then.scale, then.shift);
        }
    }
}

bool Conv3x3Shape::valid() const {
    return channels > 0 && out_channels > 0 && out_channels % kConvBlock == 0 && height > 0 && width > 0;
}

namespace {

// Per block of output channels: for each of an output's `taps` weights in turn, the
// block's side by side.
std::vector<float> pack_blocks(int out_channels, std::size_t taps, std::span<const float> weights) {
    std::vector<float> packed(static_cast<std::size_t>(out_channels) * taps);
    if (weights.size() != packed.size()) return {};
    for (int k = 0; k < out_channels; ++k)
        for (std::size_t t = 0; t < taps; ++t)
            packed[(static_cast<std::size_t>(k / kConvBlock) * taps + t) * kConvBlock + k % kConvBlock] =
                weights[static_cast<std::size_t>(k) * taps + t];
    return packed;
}

bool fast_kernels() {
    static const bool fast = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return fast;
}

}  // namespace

std::vector<float> pack_conv3x3_weights(const Conv3x3Shape& s, std::span<const float> weights) {
    if (!s.valid()) return {};
    return pack_blocks(s.out_channels, static_cast<std::size_t>(s.channels) * 9, weights);
}

namespace {

// Output rows worked out from one copy of the input rows they read.
constexpr int kConv3x3Rows = 8;
// Outputs of one row worked out together: two vectors of the widest kind.
constexpr int kConv3x3Pixels = 16;

// Input rows [y0 - 1, y1 + 1) of every channel, `pitch` floats apart, each with a zero
// before its first float and zeros after its last; rows outside the image all zeros.
void fill_conv3x3_band(const Conv3x3Shape& s, const float* in, int y0, int y1, std::size_t pitch, float* band) {
    const int rows = y1 - y0 + 2;
    for (int c = 0; c < s.channels; ++c)
        for (int r = 0; r < rows; ++r) {
            float* line = band + (static_cast<std::size_t>(c) * rows + r) * pitch;
            const int y = y0 - 1 + r;
            if (y < 0 || y >= s.height) {
                std::fill(line, line + pitch, 0.0f);
                continue;
            }
            line[0] = 0.0f;
            std::memcpy(line + 1, in + (static_cast<std::size_t>(c) * s.height + y) * s.width,
                        sizeof(float) * s.width);
            std::fill(line + 1 + s.width, line + pitch, 0.0f);
        }
}

// Output rows [y0, y1) from their band, one output at a time.
void conv3x3_band_rows_plain(const Conv3x3Shape& s, const float* band, std::size_t pitch, const float* packed,
                             std::span<const float> bias, float* out, int y0, int y1) {
    const int rows = y1 - y0 + 2;
    const std::size_t taps = static_cast<std::size_t>(s.channels) * 9;
    for (int k = 0; k < s.out_channels; ++k) {
        const float b = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(k)];
        const float* w0 = packed + static_cast<std::size_t>(k / kConvBlock) * taps * kConvBlock + k % kConvBlock;
        for (int y = y0; y < y1; ++y) {
            float* o = out + (static_cast<std::size_t>(k) * s.height + y) * s.width;
            for (int x = 0; x < s.width; ++x) {
                float sum = b;
                const float* w = w0;
                for (int c = 0; c < s.channels; ++c) {
                    const float* line = band + (static_cast<std::size_t>(c) * rows + (y - y0)) * pitch + x;
                    for (int ky = 0; ky < 3; ++ky, line += pitch)
                        for (int kx = 0; kx < 3; ++kx, w += kConvBlock) sum = std::fma(*w, line[kx], sum);
                }
                o[x] = sum;
            }
        }
    }
}

// The same with AVX2 and FMA, kConv3x3Pixels outputs of a row for each of a block of
// output channels in registers over all channels and taps: each tap is two loads and a
// fused multiply-add per vector. A fused multiply-add rounds once, as std::fma does, so
// both paths give the same bits; on the processors here it also runs twice as fast as
// a multiply and an add.
__attribute__((target("avx2,fma"))) void conv3x3_band_rows_avx2(const Conv3x3Shape& s, const float* band,
                                                                 std::size_t pitch, const float* packed,
                                                                 std::span<const float> bias, float* out, int y0,
                                                                 int y1) {
    static_assert(kConv3x3Pixels == 16);
    const int rows = y1 - y0 + 2;
    const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
    // Every block of output channels in turn for one stretch of a row, so that the
    // stretch's inputs (channels x 3 rows x 18 floats) stay in the nearest caches for all
    // of them; block by block over the whole row, each pass read the band's three rows
    // of every channel again from the far caches.
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < s.width; x += kConv3x3Pixels)
            for (int kb = 0; kb < s.out_channels; kb += kConvBlock) {
                const float* block_weights = packed + static_cast<std::size_t>(kb) * s.channels * 9;
                __m256 sum[kConvBlock][2];
                for (int k = 0; k < kConvBlock; ++k)
                    sum[k][0] = sum[k][1] = _mm256_set1_ps(bias.empty() ? 0.0f : bias[static_cast<std::size_t>(kb + k)]);
                const float* w = block_weights;
                for (int c = 0; c < s.channels; ++c) {
                    const float* line = band + (static_cast<std::size_t>(c) * rows + (y - y0)) * pitch + x;
                    for (int ky = 0; ky < 3; ++ky, line += pitch)
                        for (int kx = 0; kx < 3; ++kx, w += kConvBlock) {
                            const __m256 left = _mm256_loadu_ps(line + kx);
                            const __m256 right = _mm256_loadu_ps(line + kx + 8);
                            for (int k = 0; k < kConvBlock; ++k) {
                                const __m256 weight = _mm256_broadcast_ss(w + k);
                                sum[k][0] = _mm256_fmadd_ps(weight, left, sum[k][0]);
                                sum[k][1] = _mm256_fmadd_ps(weight, right, sum[k][1]);
                            }
                        }
                }
                const std::size_t n = static_cast<std::size_t>(std::min(kConv3x3Pixels, s.width - x));
                for (int k = 0; k < kConvBlock; ++k) {
                    float* o = out + static_cast<std::size_t>(kb + k) * plane + static_cast<std::size_t>(y) * s.width + x;
                    if (n == kConv3x3Pixels) {
                        _mm256_storeu_ps(o, sum[k][0]);
                        _mm256_storeu_ps(o + 8, sum[k][1]);
                    } else {
                        float done[kConv3x3Pixels];
                        _mm256_storeu_ps(done, sum[k][0]);
                        _mm256_storeu_ps(done + 8, sum[k][1]);
                        std::memcpy(o, done, sizeof(float) * n);
                    }
                }
            }
}

}  // namespace

void conv3x3_rows(const Conv3x3Shape& s, const float* in, std::span<const float> packed, std::span<const float> bias,
                  float* out, int first, int end, KernelPath path) {
    if (!s.valid() || packed.size() != static_cast<std::size_t>(s.out_channels) * s.channels * 9 ||
        (!bias.empty() && bias.size() != static_cast<std::size_t>(s.out_channels)))
        return;
    first = std::max(first, 0);
    end = std::min(end, s.height);
    if (first >= end) return;
    const auto band_rows =
        fast_kernels() && path == KernelPath::fastest ? conv3x3_band_rows_avx2 : conv3x3_band_rows_plain;
    // Room for the zero column on the left, the row, and the last block's reads past it.
    const std::size_t pitch = static_cast<std::size_t>(s.width) + 2 * kConv3x3Pixels;
    const int rows = std::min(kConv3x3Rows, end - first);
    const auto band = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(s.channels) * (rows + 2) * pitch);
    for (int y0 = first; y0 < end; y0 += kConv3x3Rows) {
        const int y1 = std::min(end, y0 + kConv3x3Rows);
        fill_conv3x3_band(s, in, y0, y1, pitch, band.get());
        band_rows(s, band.get(), pitch, packed.data(), bias, out, y0, y1);
    }
}

bool Conv1x1Shape::valid() const {
    return channels > 0 && out_channels > 0 && out_channels % kConvBlock == 0 && pixels > 0 &&
           !(relu && then.enabled);
}

std::vector<float> pack_conv1x1_weights(const Conv1x1Shape& s, std::span<const float> weights) {
    if (!s.valid()) return {};
    return pack_blocks(s.out_channels, static_cast<std::size_t>(s.channels), weights);
}

namespace {

inline float relu_of(float x) { return x > 0.0f ? x : 0.0f; }

void conv1x1_plain(const Conv1x1Shape& s, const float* in, const float* packed, std::span<const float> bias,
                   float* out, std::size_t first, std::size_t end) {
    for (int k = 0; k < s.out_channels; ++k) {
        const float b = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(k)];
        const float* w = packed + static_cast<std::size_t>(k / kConvBlock) * s.channels * kConvBlock +
                         k % kConvBlock;
        for (std::size_t p = first; p < end; ++p) {
            float sum = b;
            for (int c = 0; c < s.channels; ++c)
                sum = std::fma(w[static_cast<std::size_t>(c) * kConvBlock], in[c * s.pixels + p], sum);
            out[k * s.pixels + p] = s.relu ? relu_of(sum) : sum;
        }
    }
}

// kConv1x1Pixels outputs of every block of output channels in turn, so the inputs of
// those pixels (channels x kConv1x1Pixels floats) are read from the nearest cache for
// all of them. `in` and `pitch` give channel c's pixel p at in[c * pitch + p]: the
// image itself, or a copy of its last, partial block.
__attribute__((target("avx2,fma"))) void conv1x1_block(const Conv1x1Shape& s, const float* in, std::size_t pitch,
                                                        const float* packed, std::span<const float> bias, float* out,
                                                        std::size_t n) {
    const __m256 zero = _mm256_setzero_ps();
    for (int kb = 0; kb < s.out_channels; kb += kConvBlock) {
        __m256 sum[kConvBlock][kConv1x1Vectors];
        for (int k = 0; k < kConvBlock; ++k)
            for (int v = 0; v < kConv1x1Vectors; ++v)
                sum[k][v] = _mm256_set1_ps(bias.empty() ? 0.0f : bias[static_cast<std::size_t>(kb + k)]);
        const float* w = packed + static_cast<std::size_t>(kb) * s.channels;
        const float* x = in;
        for (int c = 0; c < s.channels; ++c, w += kConvBlock, x += pitch) {
            __m256 pixels[kConv1x1Vectors];
            for (int v = 0; v < kConv1x1Vectors; ++v) pixels[v] = _mm256_loadu_ps(x + 8 * v);
            for (int k = 0; k < kConvBlock; ++k) {
                const __m256 weight = _mm256_broadcast_ss(w + k);
                for (int v = 0; v < kConv1x1Vectors; ++v) sum[k][v] = _mm256_fmadd_ps(weight, pixels[v], sum[k][v]);
            }
        }
        for (int k = 0; k < kConvBlock; ++k) {
            // MAXPS gives its second operand when both are zeros or one is NaN: +0, as
            // relu_of does.
            if (s.relu)
                for (int v = 0; v < kConv1x1Vectors; ++v) sum[k][v] = _mm256_max_ps(sum[k][v], zero);
            float* o = out + static_cast<std::size_t>(kb + k) * s.pixels;
            if (n == kConv1x1Pixels) {
                for (int v = 0; v < kConv1x1Vectors; ++v) _mm256_storeu_ps(o + 8 * v, sum[k][v]);
            } else {
                float done[kConv1x1Pixels];
                for (int v = 0; v < kConv1x1Vectors; ++v) _mm256_storeu_ps(done + 8 * v, sum[k][v]);
                std::memcpy(o, done, sizeof(float) * n);
            }
        }
    }
}

// Blocks of pixels whose sums get their hard-swish together: their outputs (out
// channels x 16 blocks) are still in the nearest caches, and each channel's stretch is
// long enough for the activation's own vector loop.
constexpr std::size_t kHardSwishBlocks = 16;

// The hard-swish after the sums of output pixels [first, end), by the activation
// layer's own function, so that it rounds as that layer did after the convolution. It
// is left out of the kernel with FMA enabled: there the multiply by the scale and the
// add of the shift could be fused and round once instead of twice.
void hardswish_after(const Conv1x1Shape& s, float* out, std::size_t first, std::size_t end) {
    if (!s.then.enabled) return;
    for (int k = 0; k < s.out_channels; ++k) {
        const std::span<float> done(out + k * s.pixels + first, end - first);
        hardswish_affine(done, done, s.then.scale, s.then.shift);
    }
}

}  // namespace

void conv1x1_pixels(const Conv1x1Shape& s, const float* in, std::span<const float> packed, std::span<const float> bias,
                    float* out, std::size_t first, std::size_t end, KernelPath path) {
    if (!s.valid() || packed.size() != static_cast<std::size_t>(s.out_channels) * s.channels ||
        (!bias.empty() && bias.size() != static_cast<std::size_t>(s.out_channels)))
        return;
    end = std::min(end, s.pixels);
    if (first >= end) return;
    if (!fast_kernels() || path == KernelPath::plain) {
        conv1x1_plain(s, in, packed.data(), bias, out, first, end);
        hardswish_after(s, out, first, end);
        return;
    }
    std::size_t p = first;
    while (end - p >= kConv1x1Pixels) {
        const std::size_t stop = p + std::min((end - p) / kConv1x1Pixels, kHardSwishBlocks) * kConv1x1Pixels;
        for (std::size_t q = p; q < stop; q += kConv1x1Pixels)
            conv1x1_block(s, in + q, s.pixels, packed.data(), bias, out + q, kConv1x1Pixels);
        hardswish_after(s, out, p, stop);
        p = stop;
    }
    if (p == end) return;
    // The last pixels, fewer than a block, from a copy with zeros after them: loads of
    // a whole block from the image itself would read past the end of its last channel.
    std::vector<float> tail(static_cast<std::size_t>(s.channels) * kConv1x1Pixels, 0.0f);
    for (int c = 0; c < s.channels; ++c)
        std::memcpy(tail.data() + static_cast<std::size_t>(c) * kConv1x1Pixels, in + c * s.pixels + p,
                    sizeof(float) * (end - p));
    conv1x1_block(s, tail.data(), kConv1x1Pixels, packed.data(), bias, out + p, end - p);
    hardswish_after(s, out, p, end);
}

bool ConvTranspose2x2Shape::valid() const { return channels > 0 && out_channels > 0 && height > 0 && width > 0; }

std::vector<float> pack_conv_transpose2x2_weights(const ConvTranspose2x2Shape& s, std::span<const float> weights) {
    if (!s.valid()) return {};
    // Per output channel, each input channel's four taps side by side.
    std::vector<float> packed(static_cast<std::size_t>(s.out_channels) * s.channels * 4);
    if (weights.size() != packed.size()) return {};
    for (int c = 0; c < s.channels; ++c)
        for (int k = 0; k < s.out_channels; ++k)
            for (int t = 0; t < 4; ++t)
                packed[(static_cast<std::size_t>(k) * s.channels + c) * 4 + t] =
                    weights[(static_cast<std::size_t>(c) * s.out_channels + k) * 4 + t];
    return packed;
}

namespace {

// Input pixels of one row worked out together: two vectors.
constexpr int kConvTransposePixels = 16;

inline float transpose_then(ConvTranspose2x2Shape::Then then, float x) {
    switch (then) {
    case ConvTranspose2x2Shape::Then::relu: return relu_of(x);
    case ConvTranspose2x2Shape::Then::sigmoid: return 1.0f / (1.0f + std::exp(-x));
    case ConvTranspose2x2Shape::Then::nothing: break;
    }
    return x;
}

void conv_transpose2x2_plain(const ConvTranspose2x2Shape& s, const float* in, const float* packed,
                             std::span<const float> bias, float* out, int y, int x0, int x1) {
    const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
    const std::size_t out_width = 2 * static_cast<std::size_t>(s.width);
    for (int k = 0; k < s.out_channels; ++k) {
        const float* w0 = packed + static_cast<std::size_t>(k) * s.channels * 4;
        float* o = out + (static_cast<std::size_t>(k) * 2 * s.height + 2 * static_cast<std::size_t>(y)) * out_width;
        for (int x = x0; x < x1; ++x)
            for (int t = 0; t < 4; ++t) {
                float sum = bias.empty() ? 0.0f : bias[static_cast<std::size_t>(k)];
                for (int c = 0; c < s.channels; ++c)
                    sum = std::fma(w0[c * 4 + t], in[c * plane + static_cast<std::size_t>(y) * s.width + x], sum);
                o[(t / 2) * out_width + 2 * static_cast<std::size_t>(x) + t % 2] = transpose_then(s.then, sum);
            }
    }
}

// One output row of a block: its even and odd columns (the two taps of a kernel row)
// for the left and right eight input pixels, activated, interleaved, and the first
// `count` floats stored.
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) void put_transposed_row(
    ConvTranspose2x2Shape::Then then, float* dst, std::size_t count, __m256 even_lo, __m256 odd_lo, __m256 even_hi,
    __m256 odd_hi) {
    if (then == ConvTranspose2x2Shape::Then::relu) {
        // MAXPS gives its second operand when both are zeros or one is NaN: +0, as
        // relu_of does.
        const __m256 zero = _mm256_setzero_ps();
        even_lo = _mm256_max_ps(even_lo, zero), odd_lo = _mm256_max_ps(odd_lo, zero);
        even_hi = _mm256_max_ps(even_hi, zero), odd_hi = _mm256_max_ps(odd_hi, zero);
    }
    float row[2 * kConvTransposePixels];
    __m256 lo = _mm256_unpacklo_ps(even_lo, odd_lo);  // pixels 0, 1, 4, 5 of the vectors
    __m256 hi = _mm256_unpackhi_ps(even_lo, odd_lo);  // pixels 2, 3, 6, 7
    _mm256_storeu_ps(row, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(row + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    lo = _mm256_unpacklo_ps(even_hi, odd_hi);
    hi = _mm256_unpackhi_ps(even_hi, odd_hi);
    _mm256_storeu_ps(row + 16, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(row + 24, _mm256_permute2f128_ps(lo, hi, 0x31));
    if (then == ConvTranspose2x2Shape::Then::sigmoid)
        for (std::size_t i = 0; i < count; ++i) row[i] = transpose_then(then, row[i]);
    std::memcpy(dst, row, sizeof(float) * count);
}

// kConvTransposePixels input pixels of a row, each output channel in turn with its four
// taps for all of them in registers. `in` and `pitch` give channel c's pixel at
// in[c * pitch]: the image itself, or a copy of its last, partial block. The taps of
// one output row come out as two vectors a tap and are interleaved into output order.
// The sums are named one by one and the sizes read once: held in an array, or read
// through the shape, they went to memory and back at every channel.
__attribute__((target("avx2,fma"))) void conv_transpose2x2_block(const ConvTranspose2x2Shape& s, const float* in,
                                                                  std::size_t pitch, const float* packed,
                                                                  std::span<const float> bias, float* out, int y,
                                                                  int x, int n) {
    static_assert(kConvTransposePixels == 16);
    const int channels = s.channels, out_channels = s.out_channels;
    const auto then = s.then;
    const std::size_t out_width = 2 * static_cast<std::size_t>(s.width);
    const std::size_t out_plane = 2 * static_cast<std::size_t>(s.height) * out_width;
    const std::size_t count = 2 * static_cast<std::size_t>(n);
    float* o = out + 2 * static_cast<std::size_t>(y) * out_width + 2 * static_cast<std::size_t>(x);
    for (int k = 0; k < out_channels; ++k, o += out_plane) {
        const __m256 b = _mm256_set1_ps(bias.empty() ? 0.0f : bias[static_cast<std::size_t>(k)]);
        __m256 t0l = b, t0r = b, t1l = b, t1r = b, t2l = b, t2r = b, t3l = b, t3r = b;
        const float* w = packed + static_cast<std::size_t>(k) * channels * 4;
        const float* line = in;
        for (int c = 0; c < channels; ++c, w += 4, line += pitch) {
            const __m256 left = _mm256_loadu_ps(line);
            const __m256 right = _mm256_loadu_ps(line + 8);
            __m256 weight = _mm256_broadcast_ss(w);
            t0l = _mm256_fmadd_ps(weight, left, t0l), t0r = _mm256_fmadd_ps(weight, right, t0r);
            weight = _mm256_broadcast_ss(w + 1);
            t1l = _mm256_fmadd_ps(weight, left, t1l), t1r = _mm256_fmadd_ps(weight, right, t1r);
            weight = _mm256_broadcast_ss(w + 2);
            t2l = _mm256_fmadd_ps(weight, left, t2l), t2r = _mm256_fmadd_ps(weight, right, t2r);
            weight = _mm256_broadcast_ss(w + 3);
            t3l = _mm256_fmadd_ps(weight, left, t3l), t3r = _mm256_fmadd_ps(weight, right, t3r);
        }
        put_transposed_row(then, o, count, t0l, t1l, t0r, t1r);              // taps (0, 0) and (0, 1)
        put_transposed_row(then, o + out_width, count, t2l, t3l, t2r, t3r);  // taps (1, 0) and (1, 1)
    }
}

}  // namespace

void conv_transpose2x2_rows(const ConvTranspose2x2Shape& s, const float* in, std::span<const float> packed,
                            std::span<const float> bias, float* out, int first, int end, KernelPath path) {
    if (!s.valid() || packed.size() != static_cast<std::size_t>(s.out_channels) * s.channels * 4 ||
        (!bias.empty() && bias.size() != static_cast<std::size_t>(s.out_channels)))
        return;
    first = std::max(first, 0);
    end = std::min(end, s.height);
    const std::size_t plane = static_cast<std::size_t>(s.height) * s.width;
    std::vector<float> tail;
    for (int y = first; y < end; ++y) {
        if (!fast_kernels() || path == KernelPath::plain) {
            conv_transpose2x2_plain(s, in, packed.data(), bias, out, y, 0, s.width);
            continue;
        }
        const float* row = in + static_cast<std::size_t>(y) * s.width;
        int x = 0;
        for (; s.width - x >= kConvTransposePixels; x += kConvTransposePixels)
            conv_transpose2x2_block(s, row + x, plane, packed.data(), bias, out, y, x, kConvTransposePixels);
        if (x == s.width) continue;
        // The last pixels, fewer than a block, from a copy with zeros after them: loads
        // of a whole block from the image itself would read past the end of its last
        // channel.
        tail.assign(static_cast<std::size_t>(s.channels) * kConvTransposePixels, 0.0f);
        for (int c = 0; c < s.channels; ++c)
            std::memcpy(tail.data() + static_cast<std::size_t>(c) * kConvTransposePixels, row + c * plane + x,
                        sizeof(float) * static_cast<std::size_t>(s.width - x));
        conv_transpose2x2_block(s, tail.data(), kConvTransposePixels, packed.data(), bias, out, y, x, s.width - x);
    }
}

void upsample_add_rows(const float* a, const float* b, int height, int width, float* out, int first, int end) {
    if (height <= 0 || width <= 0 || first >= end) return;
    const int half_h = (height + 1) / 2, half_w = (width + 1) / 2;
    for (int row = std::max(first, 0); row < end; ++row) {
        const int c = row / height, y = row % height;
        const std::size_t at = static_cast<std::size_t>(row) * width;
        const float* from = b + (static_cast<std::size_t>(c) * half_h + y / 2) * half_w;
        const float* src = a + at;
        float* dst = out + at;
        int x = 0;
        for (; x + 1 < width; x += 2) {
            const float v = from[x / 2];
            dst[x] = src[x] + v;
            dst[x + 1] = src[x + 1] + v;
        }
        if (x < width) dst[x] = src[x] + from[x / 2];
    }
}

void register_layers() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer(std::string(kHardSwishAffineLayer), HardSwishAffineLayer::create);
        cv::dnn::LayerFactory::registerLayer(std::string(kDepthwiseConvLayer), DepthwiseConvLayer::create);
        cv::dnn::LayerFactory::registerLayer(std::string(kConv3x3Layer), Conv3x3Layer::create);
        cv::dnn::LayerFactory::registerLayer(std::string(kConv1x1Layer), Conv1x1Layer::create);
        cv::dnn::LayerFactory::registerLayer(std::string(kConvTranspose2x2Layer), ConvTranspose2x2Layer::create);
        cv::dnn::LayerFactory::registerLayer(std::string(kUpsampleAddLayer), UpsampleAddLayer::create);
    });
}

}  // namespace velmora_ocr
