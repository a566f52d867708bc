// The classic path (iOS 16 and older, and the first try when the version is
// unknown): one screenshotr connection and one DeviceLink exchange per screenshot,
// the whole of it within one time limit.

#include "screenshot_internal.hpp"

#include "pellix/service.hpp"
#include "pellix/services/screenshotr.hpp"

#include "velmora_ios/service_missing.hpp"

#include "velmora_base/timeout.hpp"

namespace velmora_ios::screenshot {

Task<PngResult> screenshot_classic(const PellixProvider& provider) {
    using pellix::services::screenshotr::ScreenshotService;
    auto service = co_await pellix::connect_service<ScreenshotService>(provider);
    if (!service)
        co_return std::unexpected(service_failure(
            service.error(), "screenshotr connect failed: " + service.error().message() + " (is the device paired?)"));
    // The library checks the reply (name, two elements, a dictionary, data under
    // "ScreenShotData") and warns about what it rejects.
    auto png = co_await service->take_screenshot();
    if (!png) co_return std::unexpected(service_failure(png.error(), "screenshot failed: " + png.error().message()));
    co_return std::move(*png);
    // The connection closes here, whatever the outcome: nothing is kept between calls.
}

Task<PngResult> classic_capture(const PellixProvider& provider, std::string udid, const Seams& seams) {
    auto png = co_await velmora_base::with_timeout(screenshot_classic(provider), seams.limits.classic);
    if (!png) co_return std::unexpected("iOS screenshot timed out (" + udid + ")");
    co_return std::move(*png);
}

}  // namespace velmora_ios::screenshot
