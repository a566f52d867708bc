#pragma once
// The CoreDevice screen capture service: one still image of the screen per call.

#include "pellix/services/core_device.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pellix::services::core_device {

inline constexpr std::string_view kScreenCaptureServiceName = "com.apple.coredevice.screencaptureservice";
inline constexpr std::string_view kCaptureScreenshotFeature = "com.apple.coredevice.feature.capturescreenshot";
inline constexpr std::string_view kCaptureScreenshotAction = "com.apple.coredevice.action.capturescreenshot";

/// {"requestedFormat": "jpeg" or "png", then "displayUniqueID" when a display is named}.
plist::Dictionary screenshot_input(const std::optional<std::string>& display, bool jpeg);

/// The image bytes out of a capture output: its "image" entry when that is data;
/// MissingField "image" for anything else.
Result<std::vector<std::uint8_t>> screenshot_image(const plist::Value& output);

template <class Stream>
class ScreenCaptureServiceClient {
public:
    static constexpr std::string_view service_name() { return kScreenCaptureServiceName; }

    /// RemoteXPC set-up on a stream already connected to the service's port.
    static Task<Result<ScreenCaptureServiceClient>> from_stream(Stream stream) {
        auto inner = co_await CoreDeviceServiceClient::create(std::move(stream));
        if (!inner) co_return std::unexpected(std::move(inner.error()));
        co_return ScreenCaptureServiceClient(std::move(*inner));
    }

    explicit ScreenCaptureServiceClient(CoreDeviceServiceClient inner) : inner_(std::move(inner)) {}
    ScreenCaptureServiceClient(ScreenCaptureServiceClient&&) noexcept = default;
    ScreenCaptureServiceClient& operator=(ScreenCaptureServiceClient&&) noexcept = default;

    /// PNG (or JPEG when asked) bytes as the device delivers them.
    Task<Result<std::vector<std::uint8_t>>> take_screenshot(std::optional<std::string> display, bool jpeg) {
        plist::Value input(screenshot_input(display, jpeg));
        auto out = co_await inner_.invoke_with_plist_action(std::string(kCaptureScreenshotFeature),
                                                            std::string(kCaptureScreenshotAction), std::move(input));
        if (!out) co_return std::unexpected(std::move(out.error()));
        co_return screenshot_image(*out);
    }

private:
    CoreDeviceServiceClient inner_;
};

}  // namespace pellix::services::core_device
