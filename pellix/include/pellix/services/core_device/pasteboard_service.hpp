#pragma once
// The CoreDevice pasteboard service: puts a text on the device's pasteboard, so that
// text a keyboard cannot type key by key can be pasted.

#include "pellix/read_write.hpp"
#include "pellix/services/core_device.hpp"

#include <string>
#include <string_view>

namespace pellix::services::core_device {

inline constexpr std::string_view kPasteboardServiceName = "com.apple.coredevice.pasteboardservice";

/// The SET message: "command", "pasteboardName", one item carrying the text's UTF-8
/// bytes under three text types, and an explicit Null "sourceMetadata".
XpcDictionary pasteboard_set_message(std::string pasteboard_name, const std::string& text);

/// Success unless the reply carries "CoreDevice.error" (DeviceError): a rejected SET
/// must not pass for a set pasteboard, or the next paste would insert the old text.
Result<void> check_pasteboard_reply(const plist::Value& reply);

/// Puts texts on the device's pasteboard over one CoreDevice connection, which it
/// owns; one call at a time.
class PasteboardServiceClient {
public:
    static constexpr std::string_view service_name() { return kPasteboardServiceName; }

    /// RemoteXPC set-up and handshake on a stream connected to the service's port.
    static Task<Result<PasteboardServiceClient>> from_stream(BoxedReadWrite stream);

    explicit PasteboardServiceClient(CoreDeviceServiceClient inner);
    PasteboardServiceClient(PasteboardServiceClient&&) noexcept = default;
    PasteboardServiceClient& operator=(PasteboardServiceClient&&) noexcept = default;

    /// Sends SET (wanting a reply) and reads the next message. Never logs the text.
    Task<Result<void>> set_text_ex(std::string pasteboard_name, std::string text);

private:
    CoreDeviceServiceClient inner_;
};

}  // namespace pellix::services::core_device
