/*
 * Answers XPC requests as the device would. handle() records each non-empty dictionary from stream
 * 1 and, if the sender wants a reply, sends what answer() builds on stream 3. answer() tries a
 * pasteboard SET first, then requires the CoreDevice fields and chooses by feature identifier. The
 * recorded requests and the pasteboard text are shared with the test's thread under mu_, and the
 * accessors return copies. answer() may take mu_ itself, so it must be called without the lock.
 */
#include "core_device_peer.hpp"

namespace rxpc_testing {

using pellix::XPCFlag;
using pellix::XPCMessage;
using pellix::XPCObject;
using pellix::XpcDictionary;

namespace {

constexpr std::uint32_t kReplyFlags = XPCFlag::kReply | XPCFlag::kAlwaysSet;

// Null both when the key is absent and when its value is not a string. The pointer refers into d
// and is valid only while d is.
const std::string* text_at(const XpcDictionary& d, std::string_view key) {
    const XPCObject* v = d.get(key);
    return v ? v->get_if<std::string>() : nullptr;
}

XPCObject output(XPCObject value) {
    XpcDictionary d;
    d.insert("CoreDevice.output", std::move(value));
    return XPCObject(std::move(d));
}

// Nests the text one level down: "no items" becomes {"CoreDevice.error":
// {"NSLocalizedDescription": "no items"}}.
XPCObject device_error(const std::string& text) {
    XpcDictionary e;
    e.insert("NSLocalizedDescription", XPCObject(text));
    XpcDictionary d;
    d.insert("CoreDevice.error", XPCObject(std::move(e)));
    return XPCObject(std::move(d));
}

}  // namespace

std::vector<PeerRequest> CoreDevicePeer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

// Empty until a SET succeeds; a refused or unanswered SET leaves the earlier text in place.
std::optional<std::string> CoreDevicePeer::pasteboard_text() const {
    std::lock_guard lk(mu_);
    return pasteboard_;
}

void CoreDevicePeer::handle(Responder& r, std::uint32_t stream, const XPCMessage& m) {
    if (stream != 1 || !m.message) return;
    const auto* body = m.message->get_if<XpcDictionary>();
    if (!body || body->empty()) return;  // the handshake's empty dictionary
    {
        std::lock_guard lk(mu_);
        // Recorded before the reply flag is checked, so messages that want no reply and requests
        // left unanswered are listed too.
        requests_.push_back({m.flags, *body});
    }
    if (!(m.flags & XPCFlag::kWantingReply)) return;
    if (auto reply = answer(*body)) r.send_message(3, XPCMessage(XPCFlag::Custom(kReplyFlags), std::move(*reply)));
}

std::optional<XPCObject> CoreDevicePeer::answer(const XpcDictionary& request) {
    // A SET is recognised by its "command" key alone. It has to come before the CoreDevice checks,
    // which would refuse it for lacking a feature identifier.
    if (const std::string* command = text_at(request, "command"); command && *command == "SET") {
        if (options_.pasteboard_silent) return std::nullopt;
        if (options_.pasteboard_error) return device_error(*options_.pasteboard_error);
        // Walks items[0].data["public.utf8-plain-text"].data down to raw bytes. A missing or
        // wrongly typed step turns the later pointers null, so they all end in "no text item".
        // Items after the first are ignored.
        const XPCObject* items = request.get("items");
        const auto* list = items ? items->get_if<XPCObject::Array>() : nullptr;
        if (!list || list->empty()) return device_error("no items");
        const auto* item = (*list)[0].get_if<XpcDictionary>();
        const XPCObject* data = item ? item->get("data") : nullptr;
        const auto* by_type = data ? data->get_if<XpcDictionary>() : nullptr;
        const XPCObject* entry = by_type ? by_type->get("public.utf8-plain-text") : nullptr;
        const auto* entry_dict = entry ? entry->get_if<XpcDictionary>() : nullptr;
        const XPCObject* bytes = entry_dict ? entry_dict->get("data") : nullptr;
        const auto* raw = bytes ? bytes->get_if<std::vector<std::uint8_t>>() : nullptr;
        if (!raw) return device_error("no text item");
        std::lock_guard lk(mu_);
        pasteboard_ = std::string(raw->begin(), raw->end());
        return output(XPCObject(XpcDictionary()));
    }

    const std::string* feature = text_at(request, "CoreDevice.featureIdentifier");
    const XPCObject* input_obj = request.get("CoreDevice.input");
    const auto* input = input_obj ? input_obj->get_if<XpcDictionary>() : nullptr;
    // The invocation identifier only has to be present; its value is not examined.
    if (!feature || !input || !request.get("CoreDevice.invocationIdentifier"))
        return device_error("not a CoreDevice request");
    // May be null: a stream start does not look at it, while screenshot and stop insist on their
    // own action.
    const std::string* action = text_at(request, "CoreDevice.actionIdentifier");

    if (*feature == "com.apple.coredevice.feature.capturescreenshot") {
        if (!action || *action != "com.apple.coredevice.action.capturescreenshot")
            return device_error("missing capture action");
        // Silence wins when an error text is set as well.
        if (options_.screenshot_silent) return std::nullopt;
        if (options_.screenshot_error) return device_error(*options_.screenshot_error);
        XpcDictionary out;
        out.insert("image", XPCObject(options_.screenshot_image));
        return output(XPCObject(std::move(out)));
    }
    if (*feature == "com.apple.coredevice.feature.startmediastream") {
        // Runs without mu_ held, so the callback may call requests() without deadlocking.
        if (options_.on_start)
            if (auto err = options_.on_start(*input)) return device_error(*err);
        XpcDictionary out;
        out.insert("started", XPCObject(true));
        return output(XPCObject(std::move(out)));
    }
    if (*feature == "com.apple.coredevice.feature.stopmediastream") {
        if (!action || *action != "com.apple.coredevice.action.mediastreamstop")
            return device_error("missing stop action");
        if (options_.on_stop) options_.on_stop();
        if (options_.stop_silent && options_.stop_silent()) return std::nullopt;
        XpcDictionary out;
        out.insert("stopped", XPCObject(true));
        return output(XPCObject(std::move(out)));
    }
    return device_error("unknown feature " + *feature);
}

}  // namespace rxpc_testing
