// Screen capture and the screenshot tool.
//
// The capture finds the screen wherever it can be had: adb on Android; on an iPhone
// the console's own frame first (cheapest, and what the user sees), then the
// console's tunnel, then the screenshot pipeline. The tool shrinks the capture to
// what a vision model looks at and encodes it; the pixel work runs on the blocking
// pool so the server's threads stay free for other tools.

#include "velmora_mcp/image.hpp"
#include "velmora_mcp/server.hpp"

#include "velmora_core/adb.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

namespace velmora_mcp {

namespace {

namespace adb = velmora_core::adb;

constexpr std::uint32_t kDefaultLimit = 1568;
constexpr int kDefaultQuality = 80;

std::unexpected<RpcError> capture_error(std::string message) {
    return std::unexpected(RpcError{kInternalError, std::move(message)});
}

std::string tunnel_note(const std::optional<std::chrono::milliseconds>& age) {
    if (!age) return "tunnel has produced no frames";
    return "tunnel last frame " + std::to_string(age->count()) + "ms ago";
}

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The image the tool sends, or the failure text after "Screenshot failed: ".
struct Encoded {
    std::string bytes;
    std::string size_text;
    std::string error;
};

struct EncodeJob {
    std::string capture;
    bool png = false;
    std::uint32_t limit = kDefaultLimit;
    int quality = kDefaultQuality;

    Encoded operator()() const {
        Encoded out;
        auto img = image::decode(capture);
        if (!img) {
            out.error = "could not read the capture: " + img.error();
            return out;
        }
        out.size_text = std::to_string(img->width) + "x" + std::to_string(img->height);
        const auto size = image::fit_within({img->width, img->height}, limit);
        if (size.width != img->width || size.height != img->height)
            *img = image::resize_lanczos3(*img, size.width, size.height);
        auto encoded = png ? image::encode_png(*img) : image::encode_jpeg(*img, quality);
        if (!encoded) {
            out.error = "could not encode the capture: " + encoded.error();
            return out;
        }
        out.bytes = std::move(*encoded);
        return out;
    }
};

}  // namespace

Task<std::expected<ScreenCapture, RpcError>> VelmoraMcp::capture_screen_png_with_source() {
    std::string udid;
    std::optional<std::chrono::milliseconds> frame_age;
    {
        auto current = co_await current_session(*android_session, *ios_session);
        if (auto* android = std::get_if<AndroidBranch>(&current)) {
            // The Android slot stays locked until adb has finished.
            auto png = co_await adb::screencap(android->session->serial);
            if (!png) co_return capture_error("Screenshot failed: " + png.error());
            co_return ScreenCapture{std::move(*png), "adb screencap"};
        }
        auto* iphone = std::get_if<IosBranch>(&current);
        if (!iphone) co_return capture_error("No device connected");
        udid = iphone->session->udid;
        if (iphone->session->tunnel_handle) frame_age = iphone->session->tunnel_handle->frame_age();
    }
    // No session lock from here on.

    if (hooks.frames.request) {
        if (auto frame = co_await hooks.frames.get(console_frame_wait)) {
            auto png = velmora_base::base64_decode(frame->data);
            if (!png) co_return capture_error("Screenshot failed: malformed frame: " + png.error());
            const std::string note = tunnel_note(frame_age);
            co_return ScreenCapture{std::move(*png), frame->diag.empty()
                                                         ? "the app's mirror canvas (" + note + ")"
                                                         : "the app's mirror canvas (" + frame->diag + ", " + note + ")"};
        }
    }

    // Whatever keeps the tunnel from answering in time, the pipeline below still can.
    auto tunnel_task = ios.screenshots->tunnel_screenshot(udid);
    if (auto tunnel = co_await velmora_base::with_timeout(std::move(tunnel_task), tunnel_screenshot_limit);
        tunnel && *tunnel && **tunnel)
        co_return ScreenCapture{bytes_of(***tunnel), "the app's USB tunnel"};

    auto direct = co_await ios.screenshots->take_screenshot(udid);
    if (!direct) co_return capture_error("iOS screenshot failed: " + direct.error());
    co_return ScreenCapture{bytes_of(*direct), "a direct DVT capture"};
}

Task<ToolOutcome> VelmoraMcp::velmora_take_screenshot(ScreenshotParams p) {
    auto capture = co_await capture_screen_png_with_source();
    if (!capture) co_return ToolOutcome::protocol_error(capture.error().code, std::move(capture.error().message));

    const bool png = p.format && p.format->size() == 3 && velmora_base::ascii_lower(*p.format) == "png";
    const std::uint32_t limit = p.max_dimension.value_or(kDefaultLimit);

    Encoded encoded;
    if (png && limit == 0) {
        // Pixel-exact and full size: the capture's own bytes, never decoded.
        const auto size = image::probe(capture->png);
        encoded.size_text = size ? std::to_string(size->width) + "x" + std::to_string(size->height)
                                 : std::string("an unknown size");
        encoded.bytes = std::move(capture->png);
    } else {
        EncodeJob job{std::move(capture->png), png, limit, p.quality ? int(*p.quality) : kDefaultQuality};
        encoded = co_await velmora_base::spawn_blocking(std::move(job));
        if (!encoded.error.empty())
            co_return ToolOutcome::protocol_error(kInternalError, "Screenshot failed: " + encoded.error);
    }

    nlohmann::ordered_json result;
    result["content"] = nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"type", "text"},
                                {"text", "Captured " + encoded.size_text + " from " + capture->source + "."}},
         nlohmann::ordered_json{{"type", "image"},
                                {"data", velmora_base::base64_encode(encoded.bytes)},
                                {"mimeType", png ? "image/png" : "image/jpeg"}}});
    result["isError"] = false;
    co_return ToolOutcome::full(std::move(result));
}

}  // namespace velmora_mcp
