#pragma once
// Errors of the XPC codec and of the HTTP/2 layer under RemoteXPC.
//
// `XpcError` is the error of this layer proper. Everything the layer returns is an
// `XpcStackError` (see `XpcStackError` below), which carries either an `XpcError` or one
// of the few generic device-library failures the layer shares with the rest of pellix
// (socket I/O, short buffers, incomplete messages, odd answers).

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace pellix {

/// I/O failures that have no errno of their own.
enum class XpcIoErrc { unexpected_eof = 1, write_zero = 2 };
const std::error_category& xpc_io_category();
inline std::error_code make_error_code(XpcIoErrc e) { return {static_cast<int>(e), xpc_io_category()}; }

class XpcError {
public:
    enum class Kind : std::uint8_t {
        UnknownFrame,           // payload: frame type byte
        UnknownHttpSetting,     // payload: setting identifier
        UninitializedStreamId,
        UnknownXpcType,         // payload: type code
        MalformedXpc,
        InvalidXpcMagic,
        UnexpectedXpcVersion,
        InvalidCString,
        HttpStreamReset,
        HttpGoAway,             // payload: text
    };

    static XpcError unknown_frame(std::uint8_t type) { return {Kind::UnknownFrame, type, {}}; }
    static XpcError unknown_http_setting(std::uint16_t id) { return {Kind::UnknownHttpSetting, id, {}}; }
    static XpcError uninitialized_stream_id() { return {Kind::UninitializedStreamId, 0, {}}; }
    static XpcError unknown_xpc_type(std::uint32_t code) { return {Kind::UnknownXpcType, code, {}}; }
    static XpcError malformed_xpc() { return {Kind::MalformedXpc, 0, {}}; }
    static XpcError invalid_xpc_magic() { return {Kind::InvalidXpcMagic, 0, {}}; }
    static XpcError unexpected_xpc_version() { return {Kind::UnexpectedXpcVersion, 0, {}}; }
    static XpcError invalid_c_string() { return {Kind::InvalidCString, 0, {}}; }
    static XpcError http_stream_reset() { return {Kind::HttpStreamReset, 0, {}}; }
    static XpcError http_go_away(std::string text) { return {Kind::HttpGoAway, 0, std::move(text)}; }

    Kind kind() const { return kind_; }
    /// The numeric payload (frame type, setting id or type code); 0 for the others.
    std::uint64_t number() const { return number_; }
    /// The GOAWAY text; empty for the others.
    const std::string& text() const { return text_; }

    /// The fixed English message, e.g. "unknown XPC type: 24576".
    std::string message() const;

    friend bool operator==(const XpcError&, const XpcError&) = default;

private:
    XpcError(Kind k, std::uint64_t n, std::string t) : kind_(k), number_(n), text_(std::move(t)) {}
    Kind kind_;
    std::uint64_t number_;
    std::string text_;
};

/// The failures the XPC/HTTP/2 layer returns. Callers should only rely on the
/// constructors below, `message()` and the few predicates, so that this type can be
/// folded into the library-wide error without touching the layer's code.
class XpcStackError {
public:
    struct Socket { std::error_code code; };
    struct UnexpectedResponse { std::string text; };
    struct NotEnoughBytes { std::size_t got; std::size_t expected; };
    struct SizeMismatch {};

    static XpcStackError socket(std::error_code ec) { return XpcStackError(Socket{ec}); }
    static XpcStackError unexpected_response(std::string text) {
        return XpcStackError(UnexpectedResponse{std::move(text)});
    }
    static XpcStackError not_enough_bytes(std::size_t got, std::size_t expected) {
        return XpcStackError(NotEnoughBytes{got, expected});
    }
    static XpcStackError size_mismatch() { return XpcStackError(SizeMismatch{}); }
    static XpcStackError xpc(XpcError e) { return XpcStackError(std::move(e)); }
    /// Object data cut short inside a body: an unexpected end of data, like a short read.
    static XpcStackError truncated() { return socket(make_error_code(XpcIoErrc::unexpected_eof)); }

    /// The message a user sees, e.g. "device socket io failed".
    std::string message() const;

    /// The message did not fully arrive yet: a short wrapper header or a short body.
    bool is_incomplete_message() const;

    const XpcError* as_xpc() const { return std::get_if<XpcError>(&v_); }
    const NotEnoughBytes* as_not_enough_bytes() const { return std::get_if<NotEnoughBytes>(&v_); }
    const Socket* as_socket() const { return std::get_if<Socket>(&v_); }
    const UnexpectedResponse* as_unexpected_response() const { return std::get_if<UnexpectedResponse>(&v_); }
    bool is_size_mismatch() const { return std::holds_alternative<SizeMismatch>(v_); }

private:
    using V = std::variant<Socket, UnexpectedResponse, NotEnoughBytes, SizeMismatch, XpcError>;
    explicit XpcStackError(V v) : v_(std::move(v)) {}
    V v_;
};

template <class T>
using XpcResult = std::expected<T, XpcStackError>;

}  // namespace pellix

template <>
struct std::is_error_code_enum<pellix::XpcIoErrc> : std::true_type {};
