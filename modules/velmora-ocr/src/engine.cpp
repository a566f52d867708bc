// The two networks (OpenCV DNN over the rewritten PP-OCRv4 ONNX models) and the
// steps between them: detection, box extraction, crops, recognition, decoding.

#include "pipeline.hpp"

#include <velmora_base/text.hpp>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <fstream>
#include <sstream>

namespace velmora_ocr {
namespace {

constexpr int kDetectionLimit = 2560;  // longer side fed to the detector
constexpr int kRecHeight = 48;
constexpr int kRecMinWidth = 320;

std::string cv_error_text(const cv::Exception& e) {
    // e.what() repeats the source location of OpenCV's own files; the message and the
    // function are what tell a user something.
    std::string text = e.err.empty() ? std::string(velmora_base::trim(e.what())) : e.err;
    if (!e.func.empty()) text += " (in " + e.func + ")";
    return text;
}

// The detector's input: the image resized to multiples of 32 and normalised with the
// ImageNet mean and deviation, channel by channel in the image's BGR order.
cv::Mat detection_blob(const cv::Mat& bgr, Size size) {
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(size.width, size.height));
    cv::Mat f;
    resized.convertTo(f, CV_32FC3, 1.0 / 255.0);
    cv::subtract(f, cv::Scalar(0.485, 0.456, 0.406), f);
    cv::divide(f, cv::Scalar(0.229, 0.224, 0.225), f);
    return cv::dnn::blobFromImage(f);
}

// The line under the quad, straightened by a perspective warp; a crop at least 1.5
// times taller than wide is vertical text and is turned to lie horizontally.
cv::Mat crop_line(const cv::Mat& bgr, const Quad& q) {
    const auto dist = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
    const int w = static_cast<int>(std::max(dist(q[0], q[1]), dist(q[2], q[3])));
    const int h = static_cast<int>(std::max(dist(q[0], q[3]), dist(q[1], q[2])));
    if (w <= 0 || h <= 0) return {};
    const cv::Point2f src[4] = {{q[0].x, q[0].y}, {q[1].x, q[1].y}, {q[2].x, q[2].y}, {q[3].x, q[3].y}};
    const cv::Point2f dst[4] = {{0, 0},
                                {static_cast<float>(w), 0},
                                {static_cast<float>(w), static_cast<float>(h)},
                                {0, static_cast<float>(h)}};
    const cv::Mat m = cv::getPerspectiveTransform(src, dst);
    cv::Mat out;
    cv::warpPerspective(bgr, out, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (static_cast<double>(out.rows) / out.cols >= 1.5) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
    return out;
}

// The recogniser's input: height 48, the crop's own aspect ratio (at least 320 wide),
// values in [-1, 1], zero padding on the right.
cv::Mat recognition_blob(const cv::Mat& crop) {
    const int width = recognition_width(crop.cols, crop.rows);
    const double ratio = static_cast<double>(crop.cols) / crop.rows;
    const int resized_w = std::clamp(static_cast<int>(std::ceil(kRecHeight * ratio)), 1, width);
    cv::Mat resized;
    cv::resize(crop, resized, cv::Size(resized_w, kRecHeight));
    cv::Mat f;
    resized.convertTo(f, CV_32FC3, 1.0 / 127.5, -1.0);
    cv::Mat padded = cv::Mat::zeros(kRecHeight, width, CV_32FC3);
    f.copyTo(padded(cv::Rect(0, 0, resized_w, kRecHeight)));
    return cv::dnn::blobFromImage(padded);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read " + path.string());
    return std::move(ss).str();
}

cv::dnn::Net make_net(const std::vector<uchar>& onnx) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(onnx);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

}  // namespace

struct Engine::Impl {
    std::vector<uchar> detector_onnx;
    cv::dnn::Net detector;
    Size detector_input;  // the input size `detector` last ran at
    bool detector_ran = false;
    cv::dnn::Net recognizer;
    std::vector<std::string> charset;
    int classes = 0;

    // OpenCV 4.6 gives this detector a wrong, empty map when one network runs at a
    // second input size (seen with 832x288, then 832x128). A fresh network per input
    // size costs one parse of the model (tens of milliseconds); images of one size,
    // such as a phone's screens, keep theirs.
    cv::Mat detect(const cv::Mat& bgr, Size input) {
        if (detector_ran && !(input == detector_input)) detector = make_net(detector_onnx);
        detector_ran = true;
        detector_input = input;
        detector.setInput(detection_blob(bgr, input));
        return detector.forward();  // 1 x 1 x H x W
    }

    Decoded recognize_crop(const cv::Mat& crop) {
        recognizer.setInput(recognition_blob(crop));
        const cv::Mat out = recognizer.forward();  // 1 x steps x classes
        const int steps = out.size[1];
        const std::span<const float> probs(out.ptr<float>(), static_cast<std::size_t>(steps) * classes);
        return ctc_greedy_decode(probs, steps, classes, charset);
    }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::expected<std::shared_ptr<Engine>, std::string> Engine::load(const std::filesystem::path& det,
                                                                 const std::filesystem::path& rec,
                                                                 const std::filesystem::path& charset) {
    auto impl = std::make_unique<Impl>();
    auto keys = read_file(charset);
    if (!keys) return std::unexpected(keys.error());
    impl->charset = parse_charset(*keys);
    if (impl->charset.empty()) return std::unexpected("the charset " + charset.string() + " is empty");
    auto det_bytes = read_file(det);
    if (!det_bytes) return std::unexpected(det_bytes.error());
    impl->detector_onnx.assign(det_bytes->begin(), det_bytes->end());
    auto rec_bytes = read_file(rec);
    if (!rec_bytes) return std::unexpected(rec_bytes.error());
    try {
        impl->detector = make_net(impl->detector_onnx);
        impl->recognizer = make_net(std::vector<uchar>(rec_bytes->begin(), rec_bytes->end()));
        // One pass over a blank line tells the class count, which must be the charset
        // plus the blank and the space; a charset of another model would decode garbage.
        const int dims[] = {1, 3, kRecHeight, kRecMinWidth};
        impl->recognizer.setInput(cv::Mat(4, dims, CV_32F, cv::Scalar(0)));
        const cv::Mat out = impl->recognizer.forward();
        if (out.dims != 3) return std::unexpected("the recognition model does not give per-step class scores");
        impl->classes = out.size[2];
        if (impl->classes != static_cast<int>(impl->charset.size()) + 2)
            return std::unexpected("the recognition model has " + std::to_string(impl->classes) +
                                   " classes but the charset has " + std::to_string(impl->charset.size()) +
                                   " entries");
    } catch (const cv::Exception& e) {
        return std::unexpected(cv_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

std::expected<std::vector<OcrLine>, std::string> Engine::recognize(const BgrImage& image) {
    std::vector<OcrLine> lines;
    if (image.width <= 0 || image.height <= 0) return lines;
    try {
        const cv::Mat bgr(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.pixels.data()));
        const Size input = detection_size(image.width, image.height, kDetectionLimit);
        const cv::Mat prob = impl_->detect(bgr, input);
        if (prob.dims != 4 || prob.size[2] <= 0 || prob.size[3] <= 0)
            return std::unexpected("the detection model gave no probability map");
        const ProbMap map{prob.size[3], prob.size[2],
                          std::span<const float>(prob.ptr<float>(),
                                                 static_cast<std::size_t>(prob.size[2]) * prob.size[3])};
        const Size dest{image.width, image.height};
        auto boxes = tidy_boxes(db_boxes(map, dest), dest);
        sort_reading_order(boxes);
        for (const Quad& quad : boxes) {
            const cv::Mat crop = crop_line(bgr, quad);
            if (crop.empty()) continue;
            Decoded d = impl_->recognize_crop(crop);
            if (d.text.empty()) continue;  // nothing legible in the box
            lines.push_back(OcrLine{std::move(d.text), d.confidence, bounding_box(quad)});
        }
    } catch (const cv::Exception& e) {
        return std::unexpected(cv_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return lines;
}

std::expected<BgrImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected("no image data");
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected("the image file is too large");
    cv::Mat img;
    try {
        const cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
        img = cv::imdecode(buf, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        return std::unexpected(cv_error_text(e));
    }
    if (img.empty()) {
        static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        static constexpr std::uint8_t jpeg[] = {0xff, 0xd8, 0xff};
        const auto starts = [&](std::span<const std::uint8_t> sig) {
            return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin());
        };
        if (starts(png)) return std::unexpected("the PNG data is damaged or truncated");
        if (starts(jpeg)) return std::unexpected("the JPEG data is damaged or truncated");
        return std::unexpected("unrecognised image format");
    }
    if (img.type() != CV_8UC3) img.convertTo(img, CV_8UC3);
    BgrImage out{img.cols, img.rows, {}};
    out.pixels.resize(static_cast<std::size_t>(img.cols) * img.rows * 3);
    for (int y = 0; y < img.rows; ++y)
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * img.cols * 3, img.ptr(y),
                    static_cast<std::size_t>(img.cols) * 3);
    return out;
}

}  // namespace velmora_ocr
