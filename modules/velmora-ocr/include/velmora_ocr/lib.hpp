#pragma once
// Offline OCR: finds the model files, builds the detection + recognition pipeline
// once per model folder and turns PNG or JPEG bytes into lines of text with boxes.
// Used by the agent's `velmora_ocr` tool and by the chat copilot.

#include <velmora_base/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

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

// The model files of a model folder; the build writes them under these names into
// <build>/resources/ocr, and nothing else in the code names them.
inline constexpr std::string_view kDetectionModelFile = "PP-OCRv4_det.onnx";
inline constexpr std::string_view kRecognitionModelFile = "PP-OCRv4_rec.onnx";
inline constexpr std::string_view kCharsetFile = "ppocr_keys_v1.txt";

/// One recognised line.
struct OcrLine {
    std::string text;
    float confidence = 0;          // mean probability of the decoded characters, 0..1
    std::array<float, 4> bbox{};   // x, y, w, h in image pixels, whole numbers
};

/// JSON form: {"text": ..., "confidence": ..., "bbox": [x, y, w, h]}.
void to_json(nlohmann::json& j, const OcrLine& line);

/// The result of one recognition: the decoded image's size and its lines in reading
/// order (top to bottom, left to right within a row).
struct OcrImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<OcrLine> lines;
};

/// Wall-clock seconds of the steps of one recognition, for benchmarks: decoding the
/// image, the detector (input and network), turning its map into boxes, and
/// recognising the lines.
struct OcrTimings {
    double decode = 0;
    double detect = 0;
    double boxes = 0;
    double recognize = 0;
};

/// A built pipeline. Not thread-safe by itself: `recognize_blocking` serialises every
/// use behind the process-wide engine lock.
class Engine;

/// Records the application's resource directory; only the first call counts.
void set_resource_dir(std::filesystem::path dir);

/// The model folder to use now: $VELMORA_OCR_MODELS when set and not blank (used
/// untrimmed), else <resource dir>/resources/ocr, else <executable's folder>/resources/ocr,
/// else the relative "resources/ocr". Computed afresh at every call.
std::filesystem::path models_dir();

/// Checks the three model files of `dir` and loads the pipeline. Blocks for the load.
/// Errors are the user-facing texts ("OCR {label} not found: ...", "could not load
/// the OCR models from ...").
std::expected<std::shared_ptr<Engine>, std::string> build_engine(const std::filesystem::path& dir);

/// Decodes `image` (PNG, JPEG, or any format OpenCV reads, guessed from the content)
/// and recognises it with the process's engine for `dir`, building that engine first
/// when the folder changed. A build's outcome, error included, stays cached for its
/// folder. Blocks the calling thread for the whole recognition: run it on the blocking
/// pool. Recognitions of the whole process run one at a time. `timings`, when given,
/// receives the time of each step.
std::expected<OcrImage, std::string> recognize_blocking(std::span<const std::uint8_t> image,
                                                        const std::filesystem::path& dir,
                                                        OcrTimings* timings = nullptr);

/// `recognize_blocking` on the blocking pool. A job that ends abnormally gives
/// "OCR worker failed: {}".
velmora_base::Task<std::expected<OcrImage, std::string>> recognize_png(std::vector<std::uint8_t> image,
                                                                       std::filesystem::path dir);

}  // namespace velmora_ocr
