/*
 * Takes screenshots over a protocol whose messages are plist arrays with a string tag in front.
 * from_stream completes the version exchange before it hands out a service, so take_screenshot can
 * send its request at once. Both go through send_dl_array and receive_dl_message, which checks the
 * array shape for them. Replies carry no identifier here and are matched by order alone, so calls
 * on one service must not overlap.
 */
#include "pellix/services/screenshotr.hpp"

#include <spdlog/spdlog.h>

namespace pellix::services::screenshotr {

namespace {

constexpr std::string_view kVersionExchange = "DLMessageVersionExchange";
constexpr std::string_view kDeviceReady = "DLMessageDeviceReady";
constexpr std::string_view kProcessMessage = "DLMessageProcessMessage";

}  // namespace

Task<Result<ScreenshotService>> ScreenshotService::from_stream(Pellix connection) {
    ScreenshotService service(std::move(connection));
    // On failure the local service is destroyed together with the connection moved into it; the
    // caller gets only the error.
    if (auto r = co_await service.dl_version_exchange(); !r) co_return std::unexpected(std::move(r.error()));
    co_return service;
}

// Returns the tag beside the complete message, not the rest of it: the tag is still element 0 and
// the payload starts at element 1.
Task<Result<std::pair<std::string, plist::Value>>> ScreenshotService::receive_dl_message() {
    auto value = co_await connection_.read_plist_value();
    if (!value) co_return std::unexpected(std::move(value.error()));
    const plist::Array* array = value->as_array();
    // The order matters: the array must be known to exist and to be non-empty before element 0 is
    // looked at.
    if (!array || array->empty() || !(*array)[0].as_string()) {
        spdlog::warn("Invalid DL message format");
        co_return std::unexpected(
            PellixError::unexpected_response("invalid DL message format, expected array with string tag"));
    }
    // The tag is copied out first because `array` points into `value`, which the next statement
    // moves from.
    std::string name = *(*array)[0].as_string();
    co_return std::pair<std::string, plist::Value>(std::move(name), std::move(*value));
}

Task<Result<void>> ScreenshotService::send_dl_array(plist::Array elements) {
    co_return co_await connection_.send_bplist(plist::Value(std::move(elements)));
}

// The device speaks first, we answer, and it then reports that it is ready. That last message has
// to be consumed here, or take_screenshot would read it as the answer to its request.
Task<Result<void>> ScreenshotService::dl_version_exchange() {
    spdlog::debug("Starting DeviceLink version exchange");
    auto first = co_await receive_dl_message();
    if (!first) co_return std::unexpected(std::move(first.error()));
    // Every device version is accepted; the numbers are not even read.
    if (first->first != kVersionExchange) {
        spdlog::warn("Expected DLMessageVersionExchange, got {}", first->first);
        co_return std::unexpected(
            PellixError::unexpected_response("expected DLMessageVersionExchange, got " + first->first));
    }
    plist::Array answer;
    answer.emplace_back(kVersionExchange);
    answer.emplace_back("DLVersionsOk");
    answer.emplace_back(kHostVersion);
    if (auto r = co_await send_dl_array(std::move(answer)); !r) co_return std::unexpected(std::move(r.error()));
    auto ready = co_await receive_dl_message();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    if (ready->first != kDeviceReady) {
        spdlog::warn("Expected DLMessageDeviceReady, got {}", ready->first);
        co_return std::unexpected(PellixError::unexpected_response("expected DLMessageDeviceReady, got " + ready->first));
    }
    co_return Result<void>{};
}

// Request and reply have the same shape, a tag followed by one dictionary: the request names its
// MessageType, and the reply holds the image bytes under ScreenShotData.
Task<Result<std::vector<std::uint8_t>>> ScreenshotService::take_screenshot() {
    plist::Dictionary request;
    request.insert("MessageType", plist::Value("ScreenShotRequest"));
    plist::Array message;
    message.emplace_back(kProcessMessage);
    message.emplace_back(std::move(request));
    if (auto r = co_await send_dl_array(std::move(message)); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await receive_dl_message();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->first != kProcessMessage) {
        spdlog::warn("Expected DLMessageProcessMessage, got {}", reply->first);
        co_return std::unexpected(
            PellixError::unexpected_response("expected DLMessageProcessMessage, got " + reply->first));
    }
    // Dereferenced without a check because receive_dl_message returns only values that are arrays.
    // The reference is mutable so that the image can be moved out below.
    plist::Array& array = *reply->second.as_array();
    // The tag counts as one of the two elements, so exactly one payload element is accepted.
    if (array.size() != 2) {
        spdlog::warn("Invalid DLMessageScreenshotData format");
        co_return std::unexpected(
            PellixError::unexpected_response("expected array with 2 elements in DL screenshot response"));
    }
    plist::Dictionary* dict = array[1].as_dictionary();
    if (!dict) {
        spdlog::warn("Invalid DLMessageScreenshotData format");
        co_return std::unexpected(PellixError::unexpected_response("expected dictionary in DL screenshot response"));
    }
    plist::Value* data = dict->get("ScreenShotData");
    // The move at the end dereferences the stored data directly and depends on this type check.
    if (!data || !data->as_data()) {
        spdlog::warn("Invalid ScreenShotData format");
        co_return std::unexpected(PellixError::unexpected_response("missing ScreenShotData in response dictionary"));
    }
    // The image is moved out of the parsed reply: the one copy was the parse.
    co_return std::move(*std::get_if<plist::Data>(&data->storage()));
}

}  // namespace pellix::services::screenshotr
