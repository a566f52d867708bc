// The two networks (OpenCV DNN over the rewritten PP-OCRv4 ONNX models) and the
// steps between them: detection, box extraction, crops, recognition, decoding.

#include "layers.hpp"
#include "pipeline.hpp"

#include <velmora_base/text.hpp>

#include <chrono>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>

namespace velmora_ocr {
namespace {

constexpr int kDetectionLimit = 2560;  // longer side fed to the detector
constexpr int kRecHeight = 48;
constexpr int kRecMinWidth = 320;
// Recognition networks of one engine at most, one per core. Each holds its own copy of
// the weights and its own buffers, about 30 MB with its thread's allocator arena; with
// four, a phone screen's recognition peaks near 700 MB, most of it the detector's
// buffers. More networks would add memory for little: the detector's time stays.
constexpr int kMaxRecognizers = 4;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string cv_error_text(const cv::Exception& e) {
    // e.what() repeats the source location of OpenCV's own files; the message and the
    // function are what tell a user something.
    std::string text = e.err.empty() ? std::string(velmora_base::trim(e.what())) : e.err;
    if (!e.func.empty()) text += " (in " + e.func + ")";
    return text;
}

// Memory for one image's detector input, mapped for the call and returned right after.
// Every page of fresh memory costs a fault when first touched, and a phone screen's
// input is tens of megabytes: huge pages, where the kernel offers them, need 512 times
// fewer faults. Kept memory would instead add to the detector's peak.
class ScratchMemory {
public:
    explicit ScratchMemory(std::size_t bytes) : size_(std::max<std::size_t>(bytes, 1)) {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(p, size_, MADV_HUGEPAGE);  // a hint: without it the memory works the same
#endif
        data_ = static_cast<std::uint8_t*>(p);
    }
    ~ScratchMemory() { munmap(data_, size_); }
    ScratchMemory(const ScratchMemory&) = delete;
    ScratchMemory& operator=(const ScratchMemory&) = delete;
    std::uint8_t* data() const { return data_; }

private:
    std::size_t size_;
    std::uint8_t* data_ = nullptr;
};

// The size of a line's crop: the quad's longer opposite sides, turned when the crop is at
// least 1.5 times taller than wide (vertical text, laid down to be read).
struct CropSize {
    int width = 0;   // before the turn
    int height = 0;  // before the turn
    bool turned = false;
    int cols() const { return turned ? height : width; }
    int rows() const { return turned ? width : height; }
    bool empty() const { return width <= 0 || height <= 0; }
};

CropSize crop_size(const Quad& q) {
    const auto dist = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
    CropSize size;
    size.width = static_cast<int>(std::max(dist(q[0], q[1]), dist(q[2], q[3])));
    size.height = static_cast<int>(std::max(dist(q[0], q[3]), dist(q[1], q[2])));
    size.turned = !size.empty() && static_cast<double>(size.height) / size.width >= 1.5;
    return size;
}

// The line under the quad, straightened by a perspective warp and turned as
// `crop_size` says.
cv::Mat crop_line(const cv::Mat& bgr, const Quad& q) {
    const CropSize size = crop_size(q);
    if (size.empty()) return {};
    const int w = size.width, h = size.height;
    const cv::Point2f src[4] = {{q[0].x, q[0].y}, {q[1].x, q[1].y}, {q[2].x, q[2].y}, {q[3].x, q[3].y}};
    const cv::Point2f dst[4] = {{0, 0},
                                {static_cast<float>(w), 0},
                                {static_cast<float>(w), static_cast<float>(h)},
                                {0, static_cast<float>(h)}};
    const cv::Mat m = cv::getPerspectiveTransform(src, dst);
    cv::Mat out;
    cv::warpPerspective(bgr, out, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (size.turned) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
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

// Hands the allocator's free pages back to the system. A recognition leaves tens of
// megabytes of short-lived buffers free (the decoder's image, crops, line inputs, the
// networks' buffers for each line width); kept, they would lie under the next image's
// detector input and raise the process's peak by as much.
void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// One line on its way through recognition.
struct LineJob {
    Quad quad;
    int width = 0;  // of the recogniser's input
    Decoded decoded;
    std::string error;
};

// Whether a recogniser's output rows are probabilities (each in [0, 1], together 1),
// as from a model that still ends in its softmax, rather than the scores before it.
bool rows_are_probabilities(const cv::Mat& out) {
    const int classes = out.size[2];
    const float* row = out.ptr<float>();
    double total = 0;
    for (int c = 0; c < classes; ++c) {
        if (!(row[c] >= 0.0f && row[c] <= 1.0f)) return false;
        total += row[c];
    }
    return std::abs(total - 1.0) < 1e-3;
}

Decoded recognize_blob(cv::dnn::Net& net, const cv::Mat& blob, int classes, bool probabilities,
                       const std::vector<std::string>& charset) {
    net.setInput(blob);
    const cv::Mat out = net.forward();  // 1 x steps x classes
    const int steps = out.size[1];
    const std::span<const float> rows(out.ptr<float>(), static_cast<std::size_t>(steps) * classes);
    return probabilities ? ctc_greedy_decode(rows, steps, classes, charset)
                         : ctc_greedy_decode_scores(rows, steps, classes, charset);
}

}  // namespace

struct Engine::Impl {
    std::vector<uchar> detector_onnx;
    cv::dnn::Net detector;
    Size detector_input;  // the input size `detector` last ran at
    bool detector_ran = false;
    // Networks of one model, one per worker: a network runs one line at a time, and
    // lines side by side on a core each finish sooner than lines one after another over
    // all the cores (most of a line's layers are too small to share out).
    std::vector<cv::dnn::Net> recognizers;
    std::vector<std::string> charset;
    int classes = 0;
    // The build's model gives scores, its softmax left out; a model folder rewritten by
    // an earlier build still ends in the softmax and gives probabilities.
    bool probabilities = false;

    // OpenCV 4.6 gives this detector a wrong, empty map when one network runs at a
    // second input size (seen with 832x288, then 832x128). A fresh network per input
    // size costs one parse of the model (tens of milliseconds); images of one size,
    // such as a phone's screens, keep theirs.
    cv::Mat detect(const cv::Mat& bgr, Size input) {
        if (detector_ran && !(input == detector_input)) detector = make_net(detector_onnx);
        detector_ran = true;
        detector_input = input;
        const std::size_t area = static_cast<std::size_t>(input.width) * static_cast<std::size_t>(input.height);
        {
            // One buffer for both steps: the resized image sits in the last quarter of
            // the float planes, where the normalisation reads each pixel before any
            // write reaches it.
            ScratchMemory scratch(area * 3 * sizeof(float));
            auto* planes = reinterpret_cast<float*>(scratch.data());
            cv::Mat resized(input.height, input.width, CV_8UC3, scratch.data() + area * 3 * (sizeof(float) - 1));
            cv::resize(bgr, resized, cv::Size(input.width, input.height));  // fills `resized` where it is
            normalize_for_detection(std::span<const std::uint8_t>(resized.data, area * 3), input.width, input.height,
                                    std::span<float>(planes, area * 3));
            const int dims[] = {1, 3, input.height, input.width};
            detector.setInput(cv::Mat(4, dims, CV_32F, planes));  // copied into the network
        }
        return detector.forward();  // 1 x 1 x H x W
    }

    std::expected<std::vector<OcrLine>, std::string> recognize(const BgrImage& image, OcrTimings* timings);

    // Recognises the lines of `bgr` side by side, one worker per network, the widest
    // first so that no worker is left with a long line at the end. Each worker crops its
    // own lines, so the crops are shared out too and each input lives only for its line.
    // Each line keeps its own outcome; the order of `jobs` is untouched.
    void recognize_lines(const cv::Mat& bgr, std::vector<LineJob>& jobs) {
        std::vector<std::size_t> order(jobs.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return jobs[a].width > jobs[b].width; });
        std::atomic<std::size_t> next{0};
        const auto run = [&](cv::dnn::Net& net) {
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                LineJob& job = jobs[order[i]];
                try {
                    job.decoded = recognize_blob(net, recognition_blob(crop_line(bgr, job.quad)), classes,
                                                  probabilities, charset);
                } catch (const cv::Exception& e) {
                    job.error = cv_error_text(e);
                } catch (const std::exception& e) {
                    job.error = e.what();
                } catch (...) {
                    job.error = "unknown error";
                }
            }
        };
        const int workers = static_cast<int>(std::min(recognizers.size(), jobs.size()));
        if (workers <= 1) {
            // One line or one network: the network may spread its layers over the cores.
            if (!jobs.empty()) run(recognizers.front());
            return;
        }
        // The first network runs on this thread and each other one on a thread started
        // for this image, so that a network's buffers stay with one thread's allocator
        // arena: on OpenCV's worker pool they spread over every worker's arena and the
        // process grew by tens of megabytes per image. The threads run inside one of
        // OpenCV's parallel loops: while it runs, OpenCV runs every other parallel loop
        // of the process on its caller's thread, so each network keeps to one core
        // instead of all of them contending for every layer.
        cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
            std::vector<std::jthread> threads;
            threads.reserve(static_cast<std::size_t>(workers - 1));
            for (int k = 1; k < workers; ++k)
                threads.emplace_back([&run, &net = recognizers[static_cast<std::size_t>(k)]] { run(net); });
            run(recognizers.front());
        });  // the threads are joined as the loop body ends
    }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::expected<std::shared_ptr<Engine>, std::string> Engine::load(const std::filesystem::path& det,
                                                                 const std::filesystem::path& rec,
                                                                 const std::filesystem::path& charset) {
    register_layers();  // the rewritten models name two layers of our own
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
        const std::vector<uchar> rec_onnx(rec_bytes->begin(), rec_bytes->end());
        rec_bytes->clear();
        rec_bytes->shrink_to_fit();
        impl->recognizers.push_back(make_net(rec_onnx));
        // One pass over a blank line tells the class count, which must be the charset
        // plus the blank and the space; a charset of another model would decode garbage.
        const int dims[] = {1, 3, kRecHeight, kRecMinWidth};
        impl->recognizers.front().setInput(cv::Mat(4, dims, CV_32F, cv::Scalar(0)));
        const cv::Mat out = impl->recognizers.front().forward();
        if (out.dims != 3) return std::unexpected("the recognition model does not give per-step class scores");
        impl->classes = out.size[2];
        impl->probabilities = out.size[1] > 0 && rows_are_probabilities(out);
        if (impl->classes != static_cast<int>(impl->charset.size()) + 2)
            return std::unexpected("the recognition model has " + std::to_string(impl->classes) +
                                   " classes but the charset has " + std::to_string(impl->charset.size()) +
                                   " entries");
        const int pool = std::clamp(cv::getNumThreads(), 1, kMaxRecognizers);
        while (static_cast<int>(impl->recognizers.size()) < pool) impl->recognizers.push_back(make_net(rec_onnx));
    } catch (const cv::Exception& e) {
        return std::unexpected(cv_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

std::expected<std::vector<OcrLine>, std::string> Engine::Impl::recognize(const BgrImage& image, OcrTimings* timings) {
    std::vector<OcrLine> lines;
    if (image.width <= 0 || image.height <= 0) return lines;
    try {
        auto start = Clock::now();
        const cv::Mat bgr(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.pixels.data()));
        const Size input = detection_size(image.width, image.height, kDetectionLimit);
        const cv::Mat prob = detect(bgr, input);
        if (prob.dims != 4 || prob.size[2] <= 0 || prob.size[3] <= 0)
            return std::unexpected("the detection model gave no probability map");
        if (timings) timings->detect = seconds_since(start);

        start = Clock::now();
        const ProbMap map{prob.size[3], prob.size[2],
                          std::span<const float>(prob.ptr<float>(),
                                                 static_cast<std::size_t>(prob.size[2]) * prob.size[3])};
        const Size dest{image.width, image.height};
        auto boxes = tidy_boxes(db_boxes(map, dest), dest);
        sort_reading_order(boxes);
        if (timings) timings->boxes = seconds_since(start);

        start = Clock::now();
        std::vector<LineJob> jobs;
        jobs.reserve(boxes.size());
        for (const Quad& quad : boxes) {
            const CropSize size = crop_size(quad);
            if (size.empty()) continue;
            jobs.push_back(LineJob{quad, recognition_width(size.cols(), size.rows()), {}, {}});
        }
        recognize_lines(bgr, jobs);
        for (LineJob& job : jobs) {
            if (!job.error.empty()) return std::unexpected(std::move(job.error));
            if (job.decoded.text.empty()) continue;  // nothing legible in the box
            lines.push_back(OcrLine{std::move(job.decoded.text), job.decoded.confidence, bounding_box(job.quad)});
        }
        if (timings) timings->recognize = seconds_since(start);
    } catch (const cv::Exception& e) {
        return std::unexpected(cv_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return lines;
}

std::expected<std::vector<OcrLine>, std::string> Engine::recognize(const BgrImage& image, OcrTimings* timings) {
    auto lines = impl_->recognize(image, timings);
    release_free_memory();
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
