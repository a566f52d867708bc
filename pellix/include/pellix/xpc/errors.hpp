#pragma once
// Errors of the XPC codec and of the HTTP/2 layer under RemoteXPC: `XpcError`
// (held by `PellixError` as its Xpc variant) and the few generic device-library
// failures the layer shares with the rest of pellix, all carried as `PellixError`.

#include "pellix/error.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace pellix {

namespace xpc {
/// Errors of the XPC codec and of HTTP/2 framing.
struct XpcError {
    enum class Kind : std::uint8_t {
        UnknownFrame,          // number: frame type
        UnknownHttpSetting,    // number: setting id
        UninitializedStreamId,
        UnknownXpcType,        // number: type code
        MalformedXpc,
        InvalidXpcMagic,
        UnexpectedXpcVersion,
        InvalidCString,
        HttpStreamReset,
        HttpGoAway,            // text
    };
    Kind kind = Kind::MalformedXpc;
    std::uint32_t number = 0;
    std::string text;

    static XpcError unknown_frame(std::uint8_t type) { return {Kind::UnknownFrame, type, {}}; }
    static XpcError unknown_http_setting(std::uint16_t id) { return {Kind::UnknownHttpSetting, id, {}}; }
    static XpcError unknown_xpc_type(std::uint32_t code) { return {Kind::UnknownXpcType, code, {}}; }
    static XpcError malformed_xpc() { return {Kind::MalformedXpc, 0, {}}; }
    static XpcError invalid_xpc_magic() { return {Kind::InvalidXpcMagic, 0, {}}; }
    static XpcError unexpected_xpc_version() { return {Kind::UnexpectedXpcVersion, 0, {}}; }
    static XpcError invalid_c_string() { return {Kind::InvalidCString, 0, {}}; }
    static XpcError http_stream_reset() { return {Kind::HttpStreamReset, 0, {}}; }
    static XpcError http_go_away(std::string text) { return {Kind::HttpGoAway, 0, std::move(text)}; }

    std::string message() const;
    std::string debug() const;
    bool operator==(const XpcError&) const = default;
};
}  // namespace xpc

using xpc::XpcError;

template <class T>
using XpcResult = Result<T>;

/// True when a message has not fully arrived yet: a wrapper header shorter than 24
/// bytes, or a body still incomplete. A body shorter than its own 8-byte header is a
/// malformed message, not an incomplete one.
bool is_incomplete_xpc_message(const PellixError& e);

}  // namespace pellix
