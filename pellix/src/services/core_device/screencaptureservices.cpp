/*
 * Asks the device for a screenshot and returns the encoded image bytes. take_screenshot builds the
 * plist input, sends it as a feature with an action through the shared CoreDevice client, and
 * picks the image out of the output.
 */
#include "pellix/services/core_device/screencaptureservices.hpp"

namespace pellix::services::core_device {

plist::Dictionary screenshot_input(const std::optional<std::string>& display, bool jpeg) {
    plist::Dictionary d;
    d.insert("requestedFormat", plist::Value(jpeg ? "jpeg" : "png"));
    // Without a display the key is left out altogether instead of being sent empty.
    if (display) d.insert("displayUniqueID", plist::Value(*display));
    return d;
}

// Output that is not a dictionary, has no image or holds an image that is not data ends in the
// same missing-field error. The bytes are copied, as the output is const.
Result<std::vector<std::uint8_t>> screenshot_image(const plist::Value& output) {
    if (const plist::Dictionary* d = output.as_dictionary())
        if (const plist::Value* image = d->get("image"))
            if (const plist::Data* bytes = image->as_data()) return *bytes;
    return std::unexpected(PellixError(CoreDeviceError::missing_field("image")));
}

Task<Result<ScreenCaptureServiceClient>> ScreenCaptureServiceClient::from_stream(BoxedReadWrite stream) {
    auto inner = co_await CoreDeviceServiceClient::create(std::move(stream));
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    co_return ScreenCaptureServiceClient(std::move(*inner));
}

ScreenCaptureServiceClient::ScreenCaptureServiceClient(CoreDeviceServiceClient inner) : inner_(std::move(inner)) {}

Task<Result<std::vector<std::uint8_t>>> ScreenCaptureServiceClient::take_screenshot(std::optional<std::string> display,
                                                                                     bool jpeg) {
    plist::Value input(screenshot_input(display, jpeg));
    auto out = co_await inner_.invoke_with_plist_action(std::string(kCaptureScreenshotFeature),
                                                        std::string(kCaptureScreenshotAction), std::move(input));
    // Transport errors and errors reported by the device both arrive here and pass through
    // unchanged.
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return screenshot_image(*out);
}

}  // namespace pellix::services::core_device
