#pragma once
// The Instruments screenshot service: one picture of the current screen per call.

#include "pellix/services/dvt/remote_server.hpp"

namespace pellix::services::dvt {

class ScreenshotClient {
public:
    static constexpr std::string_view kIdentifier = "com.apple.instruments.server.services.screenshot";

    /// Opens the screenshot channel on `client`, which must outlive this object.
    static Task<Result<ScreenshotClient>> create(RemoteServerClient& client);
    ScreenshotClient() = default;
    explicit ScreenshotClient(Channel channel) : channel_(std::move(channel)) {}

    /// The PNG bytes as the device sent them. Calls must not overlap.
    Task<Result<std::vector<std::uint8_t>>> take_screenshot();

private:
    Channel channel_;
};

}  // namespace pellix::services::dvt
