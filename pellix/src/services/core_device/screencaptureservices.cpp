#include "pellix/services/core_device/screencaptureservices.hpp"

namespace pellix::services::core_device {

plist::Dictionary screenshot_input(const std::optional<std::string>& display, bool jpeg) {
    plist::Dictionary d;
    d.insert("requestedFormat", plist::Value(jpeg ? "jpeg" : "png"));
    if (display) d.insert("displayUniqueID", plist::Value(*display));
    return d;
}

Result<std::vector<std::uint8_t>> screenshot_image(const plist::Value& output) {
    if (const plist::Dictionary* d = output.as_dictionary())
        if (const plist::Value* image = d->get("image"))
            if (const plist::Data* bytes = image->as_data()) return *bytes;
    return std::unexpected(PellixError(CoreDeviceError::missing_field("image")));
}

}  // namespace pellix::services::core_device
