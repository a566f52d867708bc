#pragma once
// Developer-image progress as the console sees it: the "ios-image-progress" event,
// the thinning of download reports and the image cache folder.
#include "app_lib/app.hpp"
#include "velmora_ios/developer_image/progress.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app_lib {

inline constexpr std::string_view IMAGE_PROGRESS_EVENT = "ios-image-progress";

/// One progress report of a developer-image preparation (the iPhone layer's value).
using ImageProgress = velmora_ios::developer_image::ImageProgress;

/// The payload of "ios-image-progress". Absent fields are left out of the JSON.
struct ImageProgressEvent {
    std::string stage;  // "checking", "downloading", "mounting", "done", "failed"
    std::optional<std::uint64_t> got;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> seconds;  // never filled
    std::optional<std::string> build;
    std::optional<std::string> error;
    std::optional<std::string> code;

    Json to_json() const;
    static ImageProgressEvent from(const ImageProgress& p);
};

/// Decides which reports reach the console: download reports are thinned to one per
/// hundredth of the total (or per 256 KiB without a total), against the last count
/// seen by any download of the process.
class ImageProgressThinner {
public:
    std::optional<ImageProgressEvent> filter(const ImageProgress& p);

private:
    std::atomic<std::uint64_t> last_got_{0};
};

using ImageProgressCallback = std::function<void(const ImageProgress&)>;

/// The process's one progress callback: emits each report that passes the thinner
/// to every window. Never fails.
ImageProgressCallback image_progress_sink(std::shared_ptr<AppHandle> app);

/// Emits one "failed" event with the message and the optional code.
void report_image_failure(AppHandle& app, std::string_view error, std::optional<std::string_view> code);

/// "developer-images" in the application data folder, or
/// "velmora-developer-images" in the temporary folder when there is none.
std::filesystem::path developer_images_dir(const AppHandle& app);

}  // namespace app_lib
