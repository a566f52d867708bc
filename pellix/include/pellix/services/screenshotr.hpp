#pragma once
// The classic screenshot service ("com.apple.mobile.screenshotr"), which speaks the
// DeviceLink message protocol: every message is one property-list array whose first
// element names it. Building the client runs the version exchange, so a service
// that exists is ready for `take_screenshot`.

#include "pellix/error.hpp"
#include "pellix/pellix.hpp"
#include "pellix/plist.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::services::screenshotr {

class ScreenshotService {
public:
    /// The version number we always answer the device's version message with.
    static constexpr std::int64_t kHostVersion = 400;

    static constexpr std::string_view service_name() { return "com.apple.mobile.screenshotr"; }
    /// Wraps the connection and runs the DeviceLink version exchange.
    static Task<Result<ScreenshotService>> from_stream(Pellix connection);

    explicit ScreenshotService(Pellix connection) : connection_(std::move(connection)) {}
    ScreenshotService(ScreenshotService&&) noexcept = default;
    ScreenshotService& operator=(ScreenshotService&&) noexcept = default;

    /// Device's version message, our "DLVersionsOk" answer, the device's ready message.
    Task<Result<void>> dl_version_exchange();
    /// One request and its reply: the image file exactly as the device sent it.
    Task<Result<std::vector<std::uint8_t>>> take_screenshot();
    /// Sends the elements as one array message (binary property list).
    Task<Result<void>> send_dl_array(plist::Array elements);
    /// Reads one message: its name and the whole array, name included.
    Task<Result<std::pair<std::string, plist::Value>>> receive_dl_message();

    Pellix& connection() { return connection_; }

private:
    Pellix connection_;
};

}  // namespace pellix::services::screenshotr
