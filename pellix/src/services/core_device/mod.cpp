/*
 * Wraps a CoreDevice request in an XPC dictionary, sends it and reduces the reply to its output
 * value or an error. A client comes into being only after the XPC handshake has succeeded, so a
 * request can go out at once. Both public ways of invoking meet in invoke_inner, which builds the
 * envelope, sends it, receives one reply and interprets it, in that order. Nothing here matches a
 * reply to its invocation identifier, so one call on a client has to finish before the next
 * begins.
 */
#include "pellix/services/core_device.hpp"

#include "pellix/services/rsd.hpp"

#include <spdlog/spdlog.h>

#include <charconv>

namespace pellix::services::core_device {

namespace {

constexpr std::string_view kTarget = "pellix::services::core_device";

// An optional "+", then one or more ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_component(std::string_view piece) {
    // The sign is stripped by hand because from_chars takes no leading plus. One sign is allowed:
    // "+7" gives 7, while "++7" fails at the digit check below.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // A value past 64 bits, such as 18446744073709551616, comes back as an out-of-range error and
    // is refused instead of wrapping.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return v;
}

}  // namespace

// Splits at the dots and drops the pieces that are not numbers, while stringValue keeps the whole
// text. "1.x.3" gives the components 1 and 3 with a count of 2; an empty text gives no components
// and a count of 0.
XpcDictionary create_xpc_version_from_string(std::string_view text) {
    XPCObject::Array components;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (auto v = parse_component(piece)) components.emplace_back(*v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    XpcDictionary d;
    // The count has to be taken before the next insert moves the array away. It goes in as a
    // signed integer, the components as unsigned ones.
    d.insert("originalComponentsCount", XPCObject(static_cast<std::int64_t>(components.size())));
    d.insert("components", XPCObject(std::move(components)));
    d.insert("stringValue", XPCObject(std::string(text)));
    return d;
}

std::string random_uuid_lower() {
    XpcUuid u = rsd::random_uuid();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < u.size(); ++i) {
        // Dashes go in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
        // digits: 32 digits and 4 dashes fill the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[u[i] >> 4];
        out += kHex[u[i] & 0x0F];
    }
    return out;
}

// The feature and action keys are left out when they have no value, but the input key is always
// there, as an empty dictionary if need be. An action also changes the protocol version from 0 to
// 2.
XpcDictionary build_envelope(const std::optional<std::string>& feature, std::optional<XpcDictionary> input,
                             const std::optional<std::string>& action, std::string device_identifier,
                             std::string invocation_identifier) {
    XpcDictionary e;
    e.insert("CoreDevice.CoreDeviceDDIProtocolVersion", XPCObject(std::int64_t{action ? 2 : 0}));
    e.insert("CoreDevice.action", XPCObject(XpcDictionary()));
    e.insert("CoreDevice.coreDeviceVersion", XPCObject(create_xpc_version_from_string(kCoreDeviceVersion)));
    e.insert("CoreDevice.deviceIdentifier", XPCObject(std::move(device_identifier)));
    if (feature) e.insert("CoreDevice.featureIdentifier", XPCObject(*feature));
    e.insert("CoreDevice.input", XPCObject(input ? std::move(*input) : XpcDictionary()));
    e.insert("CoreDevice.invocationIdentifier", XPCObject(std::move(invocation_identifier)));
    if (action) e.insert("CoreDevice.actionIdentifier", XPCObject(*action));
    return e;
}

// Draws new device and invocation identifiers on each call; use the longer overload where they
// must be fixed or known.
XpcDictionary build_envelope(const std::optional<std::string>& feature, std::optional<XpcDictionary> input,
                             const std::optional<std::string>& action) {
    return build_envelope(feature, std::move(input), action, random_uuid_lower(), random_uuid_lower());
}

Result<plist::Value> interpret_reply(plist::Value reply) {
    plist::Dictionary* d = reply.as_dictionary();
    if (!d) {
        spdlog::warn("[{}] XPC response was not a dictionary", kTarget);
        return std::unexpected(PellixError(CoreDeviceError::malformed_field("(root)")));
    }
    // An output wins even if an error stands beside it. It is moved out of the reply, so the
    // logging and the error lookup below run only while the reply is still whole.
    if (plist::Value* out = d->get("CoreDevice.output")) return std::move(*out);
    spdlog::warn("[{}] XPC response did not have an output: {}", kTarget, plist::to_debug_string(reply));
    if (const plist::Value* err = d->get("CoreDevice.error"))
        return std::unexpected(PellixError(CoreDeviceError::device_error(plist::to_debug_string(*err))));
    return std::unexpected(PellixError(CoreDeviceError::missing_field("CoreDevice.output")));
}

Result<XpcDictionary> plist_input_to_xpc(plist::Value input) {
    // The root is checked before the conversion, so an array or a plain string is refused early.
    // All failures in this function give the same InvalidArgument.
    if (!input.as_dictionary()) return std::unexpected(PellixError(PellixError::Kind::InvalidArgument));
    auto x = XPCObject::from_plist(std::move(input));
    if (!x) return std::unexpected(PellixError(PellixError::Kind::InvalidArgument));
    auto d = std::move(*x).to_dictionary();
    if (!d) return std::unexpected(PellixError(PellixError::Kind::InvalidArgument));
    return std::move(*d);
}

Task<Result<CoreDeviceServiceClient>> CoreDeviceServiceClient::create(BoxedReadWrite stream) {
    auto inner = co_await RemoteXpcClient::create(std::move(stream));
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    if (auto h = co_await inner->do_handshake(); !h) co_return std::unexpected(std::move(h.error()));
    co_return CoreDeviceServiceClient(std::move(*inner));
}

// Not a coroutine itself: it hands on the task of invoke_inner, which is safe for the arguments
// because they are moved into parameters taken by value.
Task<Result<plist::Value>> CoreDeviceServiceClient::invoke(std::string feature, std::optional<XpcDictionary> input) {
    return invoke_inner(std::optional<std::string>(std::move(feature)), std::move(input), std::nullopt);
}

Task<Result<plist::Value>> CoreDeviceServiceClient::invoke_with_plist_action(std::string feature, std::string action,
                                                                             plist::Value input) {
    // The input is converted before anything is sent, so a bad argument leaves the connection as
    // it was.
    auto dict = plist_input_to_xpc(std::move(input));
    if (!dict) co_return std::unexpected(std::move(dict.error()));
    std::optional<std::string> f(std::move(feature));
    std::optional<std::string> a(std::move(action));
    std::optional<XpcDictionary> in(std::move(*dict));
    co_return co_await invoke_inner(std::move(f), std::move(in), std::move(a));
}

Task<Result<plist::Value>> CoreDeviceServiceClient::invoke_inner(std::optional<std::string> feature,
                                                                 std::optional<XpcDictionary> input,
                                                                 std::optional<std::string> action) {
    XpcDictionary envelope = build_envelope(feature, std::move(input), action);
    if (auto s = co_await inner_.send_object(std::move(envelope), true); !s)
        co_return std::unexpected(std::move(s.error()));
    auto reply = co_await inner_.recv();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return interpret_reply(std::move(*reply));
}

}  // namespace pellix::services::core_device
