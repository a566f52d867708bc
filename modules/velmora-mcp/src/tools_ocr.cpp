// velmora_ocr: reads the text off an image file or a fresh capture of the device's
// screen with the offline OCR engine. Like the screenshot tool, its failures are
// protocol errors.

#include "velmora_mcp/server.hpp"

#include "limits.hpp"

#include "velmora_ocr/lib.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora_mcp {
namespace {

constexpr float kDefaultMinConfidence = 0.5f;

// The whole file, or the system's reason it could not be read. Only regular files
// are read: a FIFO or a device such as /dev/zero would block the tool forever or
// never end.
std::expected<std::vector<std::uint8_t>, std::string> read_image_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(velmora_base::os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(velmora_base::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(velmora_base::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
    // No screenshot comes near this; a bigger file is refused before it is read.
    if (static_cast<std::uint64_t>(st.st_size) > limits::kOcrFile) return std::unexpected("file too large");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(velmora_base::os_error_text(errno));
        }
        if (n == 0) break;
        // A file still growing while we read it meets the same bound.
        if (bytes.size() + static_cast<std::size_t>(n) > limits::kOcrFile) return std::unexpected("file too large");
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

}  // namespace

Task<ToolOutcome> VelmoraMcp::velmora_ocr(OcrParams p) {
    std::vector<std::uint8_t> image;
    std::string label;
    const std::string_view path = p.path ? velmora_base::trim(*p.path) : std::string_view{};
    if (!path.empty()) {
        label = std::string(path);
        auto bytes = read_image_file(label);
        if (!bytes)
            co_return ToolOutcome::protocol_error(kInternalError,
                                                  "OCR failed: could not read " + label + ": " + bytes.error());
        image = std::move(*bytes);
    } else {
        auto captured = co_await capture_screen_png_with_source();
        if (!captured) co_return ToolOutcome::protocol_error(captured.error().code, captured.error().message);
        image.assign(captured->png.begin(), captured->png.end());
        label = "the device screen";
    }

    auto recognised = co_await velmora_ocr::recognize_png(std::move(image), velmora_ocr::models_dir());
    if (!recognised) co_return ToolOutcome::protocol_error(kInternalError, "OCR failed: " + recognised.error());

    const float threshold = p.min_confidence.value_or(kDefaultMinConfidence);
    std::vector<velmora_ocr::OcrLine> kept;
    for (auto& line : recognised->lines)
        if (!std::isnan(line.confidence) && line.confidence >= threshold) kept.push_back(std::move(line));

    if (p.format && *p.format == "json") {
        // A plain (key-sorted) JSON object: "height", "lines", "width".
        nlohmann::json out = {{"width", recognised->width}, {"height", recognised->height}, {"lines", kept}};
        co_return ToolOutcome::answer(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (kept.empty()) co_return ToolOutcome::answer("no text found in " + label);
    std::string text;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) text += '\n';
        text += kept[i].text;
    }
    co_return ToolOutcome::answer(std::move(text));
}

}  // namespace velmora_mcp
