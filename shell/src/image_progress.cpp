/*
 * Turns developer-image progress into JSON events and emits them through the app handle. The
 * callback made by `image_progress_sink` passes each report through a thinner, which holds back
 * download ticks that show no visible advance, and emits what is left. Failures bypass the thinner
 * and go out at once under the same event name, so a listener tells them apart by the stage text.
 */
#include "app_lib/image_progress.hpp"

#include <algorithm>
#include <mutex>

namespace app_lib {

Json ImageProgressEvent::to_json() const {
    Json j = Json::object();
    j["stage"] = stage;
    // An unset field is left out of the object instead of being written as null, so a listener
    // must test for the key.
    if (got) j["got"] = *got;
    if (total) j["total"] = *total;
    if (seconds) j["seconds"] = *seconds;
    if (build) j["build"] = *build;
    if (error) j["error"] = *error;
    if (code) j["code"] = *code;
    return j;
}

ImageProgressEvent ImageProgressEvent::from(const ImageProgress& p) {
    ImageProgressEvent e;
    switch (p.stage) {
    case ImageProgress::Stage::checking: e.stage = "checking"; break;
    case ImageProgress::Stage::downloading:
        e.stage = "downloading";
        e.got = p.got;
        e.total = p.total;
        break;
    case ImageProgress::Stage::mounting:
        e.stage = "mounting";
        e.got = p.got;
        // Here an unknown total becomes 0, while a download with no known total has no such key.
        e.total = p.total.value_or(0);
        break;
    case ImageProgress::Stage::done:
        e.stage = "done";
        e.build = p.build;
        break;
    }
    return e;
}

std::optional<ImageProgressEvent> ImageProgressThinner::filter(const ImageProgress& p) {
    if (p.stage == ImageProgress::Stage::downloading) {
        // One counter for the whole process: parallel downloads each decide against
        // the other's last report, which only costs an extra or a missing tick.
        std::uint64_t previous = last_got_.exchange(p.got);
        if (p.got != p.total.value_or(0)) {
            // The step is one percent, or 256 KiB when the total is unknown. With a total of
            // 50,000,000 it is 500,000: going from 900,000 to 1,100,000 moves the quotient from 1
            // to 2 and is reported, going on to 1,400,000 is not. The minimum of 1 avoids dividing
            // by zero for totals under 100.
            std::uint64_t step = p.total ? std::max<std::uint64_t>(*p.total / 100, 1) : 262'144;
            if (p.got / step == previous / step) return std::nullopt;
        }
    }
    return ImageProgressEvent::from(p);
}

ImageProgressCallback image_progress_sink(std::shared_ptr<AppHandle> app) {
    auto thinner = std::make_shared<ImageProgressThinner>();
    return [app = std::move(app), thinner](const ImageProgress& p) {
        if (auto e = thinner->filter(p)) app->emit_all(IMAGE_PROGRESS_EVENT, e->to_json());
    };
}

void report_image_failure(AppHandle& app, std::string_view error, std::optional<std::string_view> code) {
    ImageProgressEvent e;
    e.stage = "failed";
    e.error = std::string(error);
    if (code) e.code = std::string(*code);
    app.emit_all(IMAGE_PROGRESS_EVENT, e.to_json());
}

std::filesystem::path developer_images_dir(const AppHandle& app) {
    if (auto dir = app.app_data_dir()) return *dir / "developer-images";
    std::error_code ec;
    // The error-code overload does not throw, so a missing temporary directory leads to the
    // fallback below.
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "velmora-developer-images";
}

}  // namespace app_lib
