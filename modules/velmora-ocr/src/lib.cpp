// Where the models are, the process's one engine, and recognition on top of it.

#include <velmora_ocr/lib.hpp>

#include "pipeline.hpp"

#include <velmora_base/text.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <mutex>
#include <optional>
#include <system_error>

namespace velmora_ocr {
namespace {

// Recognition decodes the image before it takes the engine lock, so bytes that do not decode cost
// no model load. Under the lock it compares the requested folder with the cached one, builds an
// engine when they differ, runs it, and hands failures back as text in std::expected. Two
// function-local statics hold the shared state: the resource folder, which models_dir() reads, and
// the engine slot. Each has its own mutex, and no path here holds both. Recognition takes its
// folder from the caller and does not consult models_dir() itself.
struct ResourceDir {
    std::mutex mutex;
    // Empty until set_resource_dir() first runs; that value then stays for the life of the
    // process.
    std::optional<std::filesystem::path> dir;
};

ResourceDir& resource_dir() {
    static ResourceDir r;
    return r;
}

// The engine built for one model folder: the pipeline, or why it could not be built.
struct EngineCache {
    std::filesystem::path dir;
    // A failed build is kept like a good one: while the same folder is asked for, the same error
    // returns without another look at the disk.
    std::expected<std::shared_ptr<Engine>, std::string> engine;
};

// OpenCV's networks are not thread-safe, and a load must happen once: every
// recognition of the process holds this lock from the folder check to the last line.
struct EngineSlot {
    std::mutex mutex;
    std::optional<EngineCache> cache;
};

EngineSlot& engine_slot() {
    static EngineSlot slot;
    return slot;
}

struct ModelFile {
    std::string_view name;
    std::string_view label;
};

// build_engine() checks the files in this order, and its message names entries 0, 1 and 2 by
// index, so a longer list needs that text extended too.
constexpr ModelFile kModelFiles[] = {
    {kDetectionModelFile, "detection model"},
    {kRecognitionModelFile, "recognition model"},
    {kCharsetFile, "charset"},
};

}  // namespace

void to_json(nlohmann::json& j, const OcrLine& line) {
    j = nlohmann::json{{"text", line.text}, {"confidence", line.confidence}, {"bbox", line.bbox}};
}

void set_resource_dir(std::filesystem::path dir) {
    auto& r = resource_dir();
    std::lock_guard lock(r.mutex);
    if (!r.dir) r.dir = std::move(dir);
}

std::filesystem::path models_dir() {
    if (const char* env = std::getenv("VELMORA_OCR_MODELS")) {
        const std::string_view value(env);
        // A value that lossy_utf8() would alter is passed over, as is one that trims to nothing.
        // Trimming is only a test: the path returned keeps its blanks.
        if (velmora_base::lossy_utf8(value) == value && !velmora_base::trim(value).empty())
            return std::filesystem::path(std::string(value));
    }
    {
        auto& r = resource_dir();
        std::lock_guard lock(r.mutex);
        if (r.dir) return *r.dir / "resources" / "ocr";
    }
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; the path then falls back to one
    // relative to the working directory.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) return exe.parent_path() / "resources" / "ocr";
    return std::filesystem::path("resources") / "ocr";
}

std::expected<std::shared_ptr<Engine>, std::string> build_engine(const std::filesystem::path& dir) {
    for (const auto& file : kModelFiles) {
        const auto path = dir / file.name;
        std::error_code ec;
        // Links are followed, so a link to a model passes, while a folder does not. The error code
        // is dropped: a path that cannot be examined is also reported as not found.
        if (!std::filesystem::is_regular_file(path, ec))
            return std::unexpected("OCR " + std::string(file.label) + " not found: " + path.string() + " (looked in " +
                                   dir.string() + "; set VELMORA_OCR_MODELS to a directory holding " +
                                   std::string(kModelFiles[0].name) + ", " + std::string(kModelFiles[1].name) +
                                   " and " + std::string(kModelFiles[2].name) + ")");
    }
    auto engine = Engine::load(dir / kDetectionModelFile, dir / kRecognitionModelFile, dir / kCharsetFile);
    if (!engine) return std::unexpected("could not load the OCR models from " + dir.string() + ": " + engine.error());
    return engine;
}

namespace {

std::expected<BgrImage, std::string> decode_for_recognition(std::span<const std::uint8_t> image, OcrTimings* timings) {
    const auto start = std::chrono::steady_clock::now();
    auto decoded = decode_image(image);
    if (!decoded) return std::unexpected("could not decode the image: " + decoded.error());
    if (timings) timings->decode = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return decoded;
}

std::expected<OcrImage, std::string> recognize_decoded(std::expected<BgrImage, std::string> decoded,
                                                       const std::filesystem::path& dir, OcrTimings* timings) {
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto& slot = engine_slot();
    std::lock_guard lock(slot.mutex);
    // Paths compare element by element, not by what they point to: "models" and "models/" count as
    // different folders and cause a reload.
    if (!slot.cache || slot.cache->dir != dir) {
        // Release the old networks before loading new ones: two sets at once is a lot of memory.
        slot.cache.reset();
        // If build_engine() throws, the slot stays empty and the next call builds again.
        slot.cache.emplace(EngineCache{dir, build_engine(dir)});
    }
    if (!slot.cache->engine) return std::unexpected(slot.cache->engine.error());

    auto lines = (*slot.cache->engine)->recognize(*decoded, timings);
    if (!lines) return std::unexpected("OCR failed: " + lines.error());
    return OcrImage{static_cast<std::uint32_t>(decoded->width), static_cast<std::uint32_t>(decoded->height),
                    std::move(*lines)};
}

}  // namespace

std::expected<OcrImage, std::string> recognize_blocking(std::span<const std::uint8_t> image,
                                                        const std::filesystem::path& dir, OcrTimings* timings) {
    return recognize_decoded(decode_for_recognition(image, timings), dir, timings);
}

velmora_base::Task<std::expected<OcrImage, std::string>> recognize_png(std::vector<std::uint8_t> image,
                                                                       std::filesystem::path dir) {
    // The encoded bytes are let go once decoded: a screenshot's file can be megabytes,
    // and the recognition after it is the process's peak.
    auto job = [image = std::move(image), dir = std::move(dir)]() mutable {
        auto decoded = decode_for_recognition(image, nullptr);
        // Swapping with an empty temporary frees the buffer, where clear() would keep its
        // capacity. The decoded pixels live in their own vector.
        std::vector<std::uint8_t>().swap(image);
        return recognize_decoded(std::move(decoded), dir, nullptr);
    };
    try {
        // An exception that surfaces at this await becomes an error value, so callers have one
        // kind of failure to handle.
        co_return co_await velmora_base::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected("OCR worker failed: " + std::string(e.what()));
    } catch (...) {
        co_return std::unexpected(std::string("OCR worker failed: unknown error"));
    }
}

}  // namespace velmora_ocr
