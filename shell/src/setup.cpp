#include "app_lib/image_progress.hpp"
#include "app_lib/lib.hpp"
#include "velmora_base/file.hpp"
#include "velmora_core/adb.hpp"
#include "velmora_ios/developer_image/cache.hpp"
#include "velmora_ios/developer_image/progress.hpp"
#include "velmora_ios/tunnel/cleanup.hpp"
#include "velmora_ios/uxplay.hpp"
#include "velmora_ocr/lib.hpp"

#include <cstdio>

namespace app_lib {

void register_autostart_once(AppHandle& app) {
    auto dir = app.app_data_dir();
    if (!dir) return;
    std::error_code ec;
    auto marker = *dir / AUTOSTART_MARKER;
    (void)std::filesystem::status(marker, ec);
    if (!ec && std::filesystem::exists(marker, ec)) return;
    // The marker is written whatever the registration gives, so it is tried once per
    // installation; later changes come only from the user.
    if (auto r = app.autostart().enable(); r) {
        std::fputs("[autostart] registered on first run\n", stderr);
    } else {
        std::fprintf(stderr, "[autostart] first-run registration failed: %s\n", r.error().c_str());
    }
    std::filesystem::create_directories(*dir, ec);
    (void)velmora_base::replace_file(marker, "1");
}

std::expected<void, std::string> setup_app(const std::shared_ptr<AppHandle>& app) {
    app->analytics().track("app_started", Json::object());

    if (auto dir = app->app_data_dir()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        // The tunnel layer keeps its "pending-media-cleanup" file here.
        velmora_ios::tunnel::set_state_dir(*dir);
    }

    register_autostart_once(*app);

    // The adb copy, the AirPlay receiver and the OCR models are looked for below the
    // resource folder.
    if (auto resources = app->resource_dir()) {
        velmora_core::adb::set_resource_dir(*resources);
        velmora_ios::uxplay::set_resource_dir(*resources);
        velmora_ocr::set_resource_dir(*resources);
    }

    // Developer images are cached in the data folder; their progress reaches every
    // window. Both are set once for the process.
    velmora_ios::developer_image::set_cache_dir(developer_images_dir(*app));
    velmora_ios::developer_image::set_progress_sink(image_progress_sink(app));

    app->hide_main_zoom_button();
    app->watch_main_window_close();
    return app->build_tray();
}

}  // namespace app_lib
