#pragma once
// The CoreDevice screen capture service: one still image of the screen per call.

#include "pellix/read_write.hpp"
#include "pellix/services/core_device.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

/// Still images of the screen over one CoreDevice connection, which it owns; one
/// call at a time.
class ScreenCaptureServiceClient {
public:
    static constexpr std::string_view service_name() { return kScreenCaptureServiceName; }

    /// RemoteXPC set-up and handshake on a stream connected to the service's port.
    static Task<Result<ScreenCaptureServiceClient>> from_stream(BoxedReadWrite stream);

    explicit ScreenCaptureServiceClient(CoreDeviceServiceClient inner);
    ScreenCaptureServiceClient(ScreenCaptureServiceClient&&) noexcept = default;
    ScreenCaptureServiceClient& operator=(ScreenCaptureServiceClient&&) noexcept = default;

    /// PNG (or JPEG when asked) bytes as the device delivers them.
    Task<Result<std::vector<std::uint8_t>>> take_screenshot(std::optional<std::string> display, bool jpeg);

private:
    CoreDeviceServiceClient inner_;
};

}  // namespace pellix::services::core_device
