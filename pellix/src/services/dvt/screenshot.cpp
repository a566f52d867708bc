/*
 * Captures a screenshot by sending one method call over a remote server channel and reading the
 * message that follows. The channel is opened at creation and kept, so later captures reuse it.
 */
#include "pellix/services/dvt/screenshot.hpp"

namespace pellix::services::dvt {

Task<Result<ScreenshotClient>> ScreenshotClient::create(RemoteServerClient& client) {
    auto channel = co_await client.make_channel(std::string(kIdentifier));
    if (!channel) co_return std::unexpected(channel.error());
    co_return ScreenshotClient(std::move(*channel));
}

Task<Result<std::vector<std::uint8_t>>> ScreenshotClient::take_screenshot() {
    // No waiter: the answer is the next message queued on the channel.
    if (auto r = co_await channel_.call_method(plist::Value("takeScreenshot"), std::nullopt, true); !r)
        co_return std::unexpected(r.error());
    auto m = co_await channel_.read_message();
    if (!m) co_return std::unexpected(m.error());
    // A message without a payload, or with one that isn't binary data, falls through to the error
    // below.
    if (m->data) {
        if (auto* bytes = m->data->as_data()) co_return std::move(*bytes);
    }
    co_return std::unexpected(PellixError::unexpected_response("missing screenshot data in DVT response"));
}

}  // namespace pellix::services::dvt
