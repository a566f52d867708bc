/*
 * Puts text on a named pasteboard by sending a SET message and looking for an error in the one
 * reply that is read. The connection is set up by CoreDeviceServiceClient, but the message then
 * goes straight to the XPC client inside it, without the envelope that invoke adds.
 */
#include "pellix/services/core_device/pasteboard_service.hpp"

#include <spdlog/spdlog.h>

namespace pellix::services::core_device {

// Offers the same bytes under three type names. The names listed in "types" are also the keys of
// "data", so both are filled in one loop to stay in step: "hi" gives three entries, each with the
// bytes 0x68 0x69.
XpcDictionary pasteboard_set_message(std::string pasteboard_name, const std::string& text) {
    static constexpr std::string_view kTypes[] = {"public.utf8-plain-text", "public.plain-text", "public.text"};
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    XPCObject::Array types;
    XpcDictionary data;
    for (std::string_view type : kTypes) {
        types.emplace_back(std::string(type));
        XpcDictionary entry;
        // Copied, not moved, since the next type needs the bytes again.
        entry.insert("data", XPCObject(bytes));
        data.insert(std::string(type), XPCObject(std::move(entry)));
    }
    XpcDictionary item;
    item.insert("types", XPCObject(std::move(types)));
    item.insert("data", XPCObject(std::move(data)));
    XPCObject::Array items;
    items.emplace_back(std::move(item));

    XpcDictionary m;
    m.insert("command", XPCObject(std::string("SET")));
    m.insert("pasteboardName", XPCObject(std::move(pasteboard_name)));
    m.insert("items", XPCObject(std::move(items)));
    m.insert("sourceMetadata", XPCObject(XPCObject::Null{}));
    return m;
}

// Only a CoreDevice.error key counts as a refusal; a reply without it, or one that is not a
// dictionary, is taken as acceptance.
Result<void> check_pasteboard_reply(const plist::Value& reply) {
    const plist::Dictionary* d = reply.as_dictionary();
    if (!d) return {};
    const plist::Value* err = d->get("CoreDevice.error");
    if (!err) return {};
    std::string rendered = plist::to_debug_string(*err);
    spdlog::warn("[pellix::services::core_device::pasteboard_service] pasteboard SET rejected: {}", rendered);
    return std::unexpected(PellixError(CoreDeviceError::device_error(std::move(rendered))));
}

Task<Result<PasteboardServiceClient>> PasteboardServiceClient::from_stream(BoxedReadWrite stream) {
    auto inner = co_await CoreDeviceServiceClient::create(std::move(stream));
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    co_return PasteboardServiceClient(std::move(*inner));
}

PasteboardServiceClient::PasteboardServiceClient(CoreDeviceServiceClient inner) : inner_(std::move(inner)) {}

Task<Result<void>> PasteboardServiceClient::set_text_ex(std::string pasteboard_name, std::string text) {
    XpcDictionary message = pasteboard_set_message(std::move(pasteboard_name), text);
    if (auto s = co_await inner_.inner().send_object(std::move(message), true); !s) co_return s;
    // The reply is awaited even though success carries no value; left unread, it could be taken
    // for the answer to the next request.
    auto reply = co_await inner_.inner().recv();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return check_pasteboard_reply(*reply);
}

}  // namespace pellix::services::core_device
