#pragma once
// The CoreDevice pasteboard service: puts a text on the device's pasteboard, so that
// text a keyboard cannot type key by key can be pasted.

#include "pellix/services/core_device.hpp"

#include <string>

namespace pellix::services::core_device {

inline constexpr std::string_view kPasteboardServiceName = "com.apple.coredevice.pasteboardservice";

/// The SET message: "command", "pasteboardName", one item carrying the text's UTF-8
/// bytes under three text types, and an explicit Null "sourceMetadata".
XpcDictionary pasteboard_set_message(std::string pasteboard_name, const std::string& text);

/// Success unless the reply carries "CoreDevice.error" (DeviceError): a rejected SET
/// must not pass for a set pasteboard, or the next paste would insert the old text.
Result<void> check_pasteboard_reply(const plist::Value& reply);

template <class Stream>
class PasteboardServiceClient {
public:
    static constexpr std::string_view service_name() { return kPasteboardServiceName; }

    static Task<Result<PasteboardServiceClient>> from_stream(Stream stream) {
        auto inner = co_await CoreDeviceServiceClient::create(std::move(stream));
        if (!inner) co_return std::unexpected(std::move(inner.error()));
        co_return PasteboardServiceClient(std::move(*inner));
    }

    explicit PasteboardServiceClient(CoreDeviceServiceClient inner) : inner_(std::move(inner)) {}
    PasteboardServiceClient(PasteboardServiceClient&&) noexcept = default;
    PasteboardServiceClient& operator=(PasteboardServiceClient&&) noexcept = default;

    /// Sends SET (wanting a reply) and reads the next message. Never logs the text.
    Task<Result<void>> set_text_ex(std::string pasteboard_name, std::string text) {
        XpcDictionary message = pasteboard_set_message(std::move(pasteboard_name), text);
        if (auto s = co_await inner_.inner().send_object(std::move(message), true); !s) co_return s;
        auto reply = co_await inner_.inner().recv();
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return check_pasteboard_reply(*reply);
    }

private:
    CoreDeviceServiceClient inner_;
};

}  // namespace pellix::services::core_device
