#pragma once
// Developer-image progress as the console sees it: the "ios-image-progress" event,
// the thinning of download reports and the image cache folder.
#include "app_lib/app.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app_lib {

inline constexpr std::string_view IMAGE_PROGRESS_EVENT = "ios-image-progress";

/// One progress report of a developer-image preparation.
struct ImageProgress {
    enum class Stage { checking, downloading, mounting, done };
    Stage stage = Stage::checking;
    std::uint64_t got = 0;                 // downloading, mounting
    std::optional<std::uint64_t> total;    // downloading (when known), mounting
    std::string build;                     // done
    bool downloaded = false;               // done; not shown to the console

    static ImageProgress checking() { return {}; }
    static ImageProgress downloading(std::uint64_t got, std::optional<std::uint64_t> total) {
        return {Stage::downloading, got, total, {}, false};
    }
    static ImageProgress mounting(std::uint64_t got, std::uint64_t total) { return {Stage::mounting, got, total, {}, false}; }
    static ImageProgress done(std::string build, bool downloaded) {
        return {Stage::done, 0, std::nullopt, std::move(build), downloaded};
    }
};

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

/// What the setup hook installed for the developer-image layer: its cache folder
/// and progress callback. Set once; later values are dropped.
struct DeveloperImageHooks {
    std::filesystem::path cache_dir;
    ImageProgressCallback sink;
};
bool install_developer_image_hooks(DeveloperImageHooks hooks);
const DeveloperImageHooks* developer_image_hooks();

}  // namespace app_lib
