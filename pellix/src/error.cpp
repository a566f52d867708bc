/*
 * Gives the library's error values their text and builds them from system errors and device
 * replies. A `PellixError` pairs a kind with a payload variant, and the constructors and factories
 * here set both together, because equality, `message()` and `debug()` choose their path by the
 * payload's type. Constant tables, checked at compile time against their enums, supply the variant
 * names and message templates. `message()` fills a template for people, while `debug()` prints the
 * variant name with the payload's details. System and Boost error codes first become an `IoError`,
 * which then travels as the Socket kind.
 */
#include "pellix/error.hpp"

#include "error_text.hpp"
#include "pellix/plist.hpp"
#include "pellix/services/afc.hpp"
#include "pellix/services/core_device/error.hpp"
#include "pellix/services/dvt/error.hpp"
#include "pellix/services/installation_proxy.hpp"
#include "pellix/usbmuxd.hpp"
#include "pellix/xpc/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <fmt/format.h>

namespace pellix {

namespace {

constexpr struct IoErrorKindRow {
    IoErrorKind kind;
    std::string_view name;
} kIoErrorKindRows[] = {
    {IoErrorKind::NotFound, "NotFound"},
    {IoErrorKind::PermissionDenied, "PermissionDenied"},
    {IoErrorKind::ConnectionRefused, "ConnectionRefused"},
    {IoErrorKind::ConnectionReset, "ConnectionReset"},
    {IoErrorKind::ConnectionAborted, "ConnectionAborted"},
    {IoErrorKind::NotConnected, "NotConnected"},
    {IoErrorKind::AddrInUse, "AddrInUse"},
    {IoErrorKind::AddrNotAvailable, "AddrNotAvailable"},
    {IoErrorKind::BrokenPipe, "BrokenPipe"},
    {IoErrorKind::AlreadyExists, "AlreadyExists"},
    {IoErrorKind::WouldBlock, "WouldBlock"},
    {IoErrorKind::InvalidInput, "InvalidInput"},
    {IoErrorKind::InvalidData, "InvalidData"},
    {IoErrorKind::TimedOut, "TimedOut"},
    {IoErrorKind::WriteZero, "WriteZero"},
    {IoErrorKind::Interrupted, "Interrupted"},
    {IoErrorKind::Unsupported, "Unsupported"},
    {IoErrorKind::UnexpectedEof, "UnexpectedEof"},
    {IoErrorKind::OutOfMemory, "OutOfMemory"},
    {IoErrorKind::Other, "Other"},
};
// Ties the row count to the last enumerator: a kind inserted before `Other` without a row stops
// the build. The check relies on `Other` staying last, since a kind added after it would not
// change the expected count.
static_assert(std::size(kIoErrorKindRows) == static_cast<std::size_t>(IoErrorKind::Other) + 1);
static_assert(error_text::in_declared_order(kIoErrorKindRows));

}  // namespace

// A value that has no row, such as an integer cast to the enum, reads as "Other" instead of
// dereferencing a null row.
std::string_view io_error_kind_name(IoErrorKind kind) {
    const IoErrorKindRow* row = error_text::find(kIoErrorKindRows, kind);
    return row ? row->name : "Other";
}

IoError IoError::unexpected_eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
IoError IoError::write_zero() { return {IoErrorKind::WriteZero, "failed to write whole buffer"}; }

namespace {

// Maps an errno number to a kind, and anything not listed becomes `Other`. EWOULDBLOCK has the
// same value as EAGAIN on common platforms, where a separate case for it would be a duplicate
// label and not compile. InvalidData, WriteZero and UnexpectedEof have no errno here, so they come
// only from code that names them.
IoErrorKind kind_from_errno(int e) {
    switch (e) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

}  // namespace

// The number is read as an errno only in the generic and system categories. In a library's own
// category the value 2 need not mean ENOENT, so such codes stay `Other` and are told apart by the
// message, which is kept in every case.
IoError IoError::from(const std::error_code& ec) {
    IoErrorKind kind = IoErrorKind::Other;
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        kind = kind_from_errno(ec.value());
    return {kind, ec.message()};
}

IoError IoError::from(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    // End of file must be tested before the category check: Asio keeps `eof` in a category of its
    // own, so it would otherwise end up as `Other`. Going through `unexpected_eof()` also gives it
    // the same text as a short read reported elsewhere.
    if (ec == error::eof) return unexpected_eof();
    IoErrorKind kind = IoErrorKind::Other;
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        kind = kind_from_errno(ec.value());
    return {kind, ec.message()};
}

// ---------------------------------------------------------------------------------

namespace {

using Kind = PellixError::Kind;

// "{}" stands for the payload: the text, the two sizes in the order shown, or a
// layer's own message.
constexpr struct KindRow {
    Kind kind;
    std::string_view name;
    // Kinds whose payload is a plain `IoError`, TLS, PEM, JSON, address or UTF-8 error have no
    // "{}" here, so their details show only in `debug()`.
    std::string_view message;
} kKindRows[] = {
    {Kind::Socket, "Socket", "device socket io failed"},
    {Kind::PemParseFailed, "PemParseFailed", "PEM parse failed"},
    {Kind::Tls, "Tls", "TLS error"},
    {Kind::TlsBuilderFailed, "TlsBuilderFailed", "TLS verification build failed"},
    {Kind::Timeout, "Timeout", "Operation Timeout"},
    {Kind::Plist, "Plist", "io on plist"},
    {Kind::Utf8, "Utf8", "can't convert bytes to utf8"},
    {Kind::Utf8Error, "Utf8Error", "failed to parse bytes as valid utf8"},
    {Kind::Json, "Json", "JSON serialization failed"},
    {Kind::AddrParseError, "AddrParseError", "cannot parse string as IpAddr"},
    {Kind::NotEnoughBytes, "NotEnoughBytes", "not enough bytes, expected {}, got {}"},
    {Kind::IntegerOverflow, "IntegerOverflow", "integer overflow"},
    {Kind::Http, "Http", "HTTP request failed: {}"},
    {Kind::UnexpectedResponse, "UnexpectedResponse", "unexpected response from device: {}"},
    {Kind::GetProhibited, "GetProhibited", "this request was prohibited"},
    {Kind::UnknownErrorType, "UnknownErrorType", "unknown error `{}` returned from device"},
    {Kind::InternalError, "InternalError", "internal error"},
    {Kind::SessionInactive, "SessionInactive", "no SSL session is active"},
    {Kind::InvalidHostID, "InvalidHostID", "device does not have pairing file"},
    {Kind::NoEstablishedConnection, "NoEstablishedConnection", "no established connection"},
    {Kind::NotFound, "NotFound", "not found"},
    {Kind::ServiceNotFound, "ServiceNotFound", "service not found"},
    {Kind::DeviceNotFound, "DeviceNotFound", "device not found"},
    {Kind::DeviceLocked, "DeviceLocked", "device locked"},
    {Kind::DeveloperModeNotEnabled, "DeveloperModeNotEnabled", "Developer mode is not enabled"},
    {Kind::UnsupportedWatchKey, "UnsupportedWatchKey", "unsupported watch key"},
    {Kind::MalformedCommand, "MalformedCommand", "malformed command"},
    {Kind::CanceledByUser, "CanceledByUser", "canceled by user"},
    {Kind::BadBuildManifest, "BadBuildManifest", "bad build manifest"},
    {Kind::ImageNotMounted, "ImageNotMounted", "image not mounted"},
    {Kind::PairingDialogResponsePending, "PairingDialogResponsePending", "pairing trust dialog pending"},
    {Kind::UserDeniedPairing, "UserDeniedPairing", "user denied pairing trust"},
    {Kind::PasswordProtected, "PasswordProtected", "device is locked"},
    {Kind::FfiInvalidArg, "FfiInvalidArg", "invalid arguments were passed"},
    {Kind::FfiInvalidString, "FfiInvalidString", "invalid string was passed"},
    {Kind::FfiBufferTooSmall, "FfiBufferTooSmall", "buffer passed is too small - needs {}, got {}"},
    {Kind::InvalidArgument, "InvalidArgument", "invalid argument passed"},
    {Kind::Heartbeat, "Heartbeat", "{}"},
    {Kind::CdTunnel, "CdTunnel", "{}"},
    {Kind::Usbmuxd, "Usbmuxd", "{}"},
    {Kind::Xpc, "Xpc", "{}"},
    {Kind::Dvt, "Dvt", "{}"},
    {Kind::Afc, "Afc", "afc error: {}"},
    {Kind::InstallationProxy, "InstallationProxy", "{}"},
    {Kind::CoreDevice, "CoreDevice", "{}"},
    {Kind::ApplicationVerificationFailed, "ApplicationVerificationFailed", "Application verification failed: {}"},
};
// A kind added before the last enumerator needs a row here, or the build stops. Whoever adds one
// at the end must also name the new last enumerator in this line.
static_assert(std::size(kKindRows) == static_cast<std::size_t>(Kind::ApplicationVerificationFailed) + 1);
static_assert(error_text::in_declared_order(kKindRows));

using HeartbeatRow = error_text::Row<HeartbeatError>;
// The two small enums below are stored directly in the payload, so their names and texts come from
// tables here; the boxed layer errors bring their own `message()` and `debug()`.
constexpr HeartbeatRow kHeartbeatRows[] = {
    {HeartbeatError::SleepyTime, "SleepyTime", error_text::Carries::Nothing, "device went to sleep"},
    {HeartbeatError::Timeout, "Timeout", error_text::Carries::Nothing, "heartbeat timeout"},
};
static_assert(std::size(kHeartbeatRows) == static_cast<std::size_t>(HeartbeatError::Timeout) + 1);
static_assert(error_text::in_declared_order(kHeartbeatRows));

using CdTunnelRow = error_text::Row<CdTunnelError>;
constexpr CdTunnelRow kCdTunnelRows[] = {
    {CdTunnelError::PacketTooShort, "PacketTooShort", error_text::Carries::Nothing, "CDTunnel packet too short"},
    {CdTunnelError::InvalidMagic, "InvalidMagic", error_text::Carries::Nothing, "CDTunnel packet invalid magic"},
    {CdTunnelError::SizeMismatch, "SizeMismatch", error_text::Carries::Nothing,
     "proclaimed packet size does not match actual size"},
};
static_assert(std::size(kCdTunnelRows) == static_cast<std::size_t>(CdTunnelError::SizeMismatch) + 1);
static_assert(error_text::in_declared_order(kCdTunnelRows));

// Gives `text()` something to refer to when an error holds no string. The static object outlives
// the call, where a reference to a temporary would dangle.
const std::string& empty_string() {
    static const std::string empty;
    return empty;
}

// Tells at compile time whether a payload alternative is a pointer to a layer's error, which has
// to be dereferenced, or a value held in place. It matches the exact type, so the visitors below
// strip const and reference with `std::decay_t` before asking.
template <class T>
constexpr bool is_boxed = false;
template <class T>
constexpr bool is_boxed<PellixError::Boxed<T>> = true;

// Moves a layer's error to the heap as a const object, so the variant holds just a pointer to it.
// The result is never null, and `message()`, `debug()` and `operator==` depend on that because
// they dereference it unchecked.
template <class T>
PellixError::Boxed<T> box(T e) {
    return std::make_shared<const T>(std::move(e));
}

}  // namespace

// Returns an empty view, not a placeholder name, for a value outside the table.
std::string_view kind_name(PellixError::Kind kind) {
    const KindRow* row = error_text::find(kKindRows, kind);
    return row ? row->name : std::string_view{};
}

// Builds an error from a kind alone, giving it the default payload that this kind carries. Without
// this step a bare `Kind::Xpc` would hold no `XpcError` and compare unequal to one built from
// `XpcError{}`; with it, both hold `MalformedXpc`. A new kind that carries data needs a case here.
PellixError::PellixError(Kind kind) : kind_(kind) {
    switch (kind) {
        case Kind::Socket: payload_ = IoError{}; break;
        case Kind::PemParseFailed: payload_ = PemError{}; break;
        case Kind::Tls: payload_ = TlsError{}; break;
        case Kind::TlsBuilderFailed: payload_ = TlsBuilderError{}; break;
        case Kind::Plist: payload_ = box(plist::Error{}); break;
        case Kind::Utf8: payload_ = Utf8ConversionError{}; break;
        case Kind::Json: payload_ = JsonError{}; break;
        case Kind::AddrParseError: payload_ = AddrParseError{}; break;
        case Kind::NotEnoughBytes:
        case Kind::FfiBufferTooSmall: payload_ = Sizes{}; break;
        case Kind::Http:
        case Kind::UnexpectedResponse:
        case Kind::UnknownErrorType:
        case Kind::InternalError:
        case Kind::ApplicationVerificationFailed: payload_ = std::string{}; break;
        // An enum payload has no neutral value, so a bare Heartbeat error is the same as one built
        // from `HeartbeatError::Timeout`; CdTunnel likewise starts as `PacketTooShort`.
        case Kind::Heartbeat: payload_ = HeartbeatError::Timeout; break;
        case Kind::CdTunnel: payload_ = CdTunnelError::PacketTooShort; break;
        case Kind::Usbmuxd: payload_ = box(usbmuxd::UsbmuxdError{}); break;
        case Kind::Xpc: payload_ = box(xpc::XpcError{}); break;
        case Kind::Dvt: payload_ = box(services::dvt::DvtError{}); break;
        case Kind::Afc: payload_ = box(services::afc::AfcError{}); break;
        case Kind::InstallationProxy: payload_ = box(InstallationProxyError{}); break;
        case Kind::CoreDevice: payload_ = box(services::core_device::CoreDeviceError{}); break;
        // The remaining kinds carry nothing: the payload keeps its initial state and the kind says
        // it all.
        default: break;
    }
}

// These constructors derive the kind from the payload's type, so a caller cannot pair them
// wrongly. Structured layer errors go through `box`, while plain text errors and the two enums are
// stored in place.
PellixError::PellixError(IoError e) : kind_(Kind::Socket), payload_(std::move(e)) {}
PellixError::PellixError(TlsError e) : kind_(Kind::Tls), payload_(std::move(e)) {}
PellixError::PellixError(TlsBuilderError e) : kind_(Kind::TlsBuilderFailed), payload_(std::move(e)) {}
PellixError::PellixError(PemError e) : kind_(Kind::PemParseFailed), payload_(std::move(e)) {}
PellixError::PellixError(JsonError e) : kind_(Kind::Json), payload_(std::move(e)) {}
PellixError::PellixError(AddrParseError e) : kind_(Kind::AddrParseError), payload_(std::move(e)) {}
PellixError::PellixError(Utf8ConversionError e) : kind_(Kind::Utf8), payload_(std::move(e)) {}
PellixError::PellixError(plist::Error e) : kind_(Kind::Plist), payload_(box(std::move(e))) {}
PellixError::PellixError(HeartbeatError e) : kind_(Kind::Heartbeat), payload_(e) {}
PellixError::PellixError(CdTunnelError e) : kind_(Kind::CdTunnel), payload_(e) {}
PellixError::PellixError(InstallationProxyError e) : kind_(Kind::InstallationProxy), payload_(box(std::move(e))) {}
PellixError::PellixError(usbmuxd::UsbmuxdError e) : kind_(Kind::Usbmuxd), payload_(box(std::move(e))) {}
PellixError::PellixError(services::afc::AfcError e) : kind_(Kind::Afc), payload_(box(e)) {}
PellixError::PellixError(xpc::XpcError e) : kind_(Kind::Xpc), payload_(box(std::move(e))) {}
PellixError::PellixError(services::core_device::CoreDeviceError e)
    : kind_(Kind::CoreDevice), payload_(box(std::move(e))) {}
PellixError::PellixError(services::dvt::DvtError e) : kind_(Kind::Dvt), payload_(box(std::move(e))) {}

// Stores the available count first, the reverse of the message's order. `not_enough_bytes(10, 24)`
// holds {10, 24}, reads "not enough bytes, expected 24, got 10" and debugs as `NotEnoughBytes(10,
// 24)`.
PellixError PellixError::not_enough_bytes(std::size_t available, std::size_t needed) {
    return {Kind::NotEnoughBytes, Sizes{available, needed}};
}
// Here the needed size is stored first, which already matches the text: `ffi_buffer_too_small(64,
// 16)` reads "needs 64, got 16".
PellixError PellixError::ffi_buffer_too_small(std::size_t needed, std::size_t given) {
    return {Kind::FfiBufferTooSmall, Sizes{needed, given}};
}
PellixError PellixError::http(std::string text) { return {Kind::Http, std::move(text)}; }
PellixError PellixError::unexpected_response(std::string text) { return {Kind::UnexpectedResponse, std::move(text)}; }
PellixError PellixError::unknown_error_type(std::string text) { return {Kind::UnknownErrorType, std::move(text)}; }
// The detail is kept for `text()` and `debug()`; the message template for this kind has no place
// for it.
PellixError PellixError::internal_error(std::string detail) { return {Kind::InternalError, std::move(detail)}; }
PellixError PellixError::application_verification_failed(std::string text) {
    return {Kind::ApplicationVerificationFailed, std::move(text)};
}

// Only kinds with a plain string payload answer here. A Socket or TLS error has text of its own
// inside its payload, yet gives an empty string. The reference points into this error when there
// is a string, so it must not be used after the error is gone.
const std::string& PellixError::text() const {
    if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
    return empty_string();
}

bool PellixError::operator==(const PellixError& other) const {
    // Comparing the variant indexes as well as the kinds guarantees that the `std::get<P>` below
    // finds the same alternative and cannot throw.
    if (kind_ != other.kind_ || payload_.index() != other.payload_.index()) return false;
    return std::visit(
        [&](const auto& mine) {
            using P = std::decay_t<decltype(mine)>;
            const P& theirs = std::get<P>(other.payload_);
            // Boxed payloads are equal when they are the same object, which saves a deep
            // comparison for shared ones, or when the errors they point to are equal. Comparing
            // pointers alone would make two separately built but identical errors differ.
            if constexpr (is_boxed<P>)
                return mine == theirs || *mine == *theirs;
            else
                return mine == theirs;
        },
        payload_);
}

std::string PellixError::message() const {
    const KindRow* row = error_text::find(kKindRows, kind_);
    if (!row) return {};
    return std::visit(
        [&](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::string>) {
                return error_text::fill(row->message, p);
            } else if constexpr (std::is_same_v<P, Sizes>) {
                // The count of bytes needed comes first in NotEnoughBytes's text.
                const bool needed_first = kind_ == Kind::NotEnoughBytes;
                // Puts the two sizes into the order of the template: NotEnoughBytes stores
                // {available, needed} and swaps them, while FfiBufferTooSmall stores {needed,
                // given} and keeps them.
                const std::size_t a = needed_first ? p.second : p.first;
                const std::size_t b = needed_first ? p.first : p.second;
                // The inner call places the first number and the outer call the second, so the
                // nesting decides which size lands in which "{}".
                return error_text::fill(error_text::fill(row->message, fmt::format("{}", a)), fmt::format("{}", b));
            } else if constexpr (std::is_same_v<P, HeartbeatError>) {
                return error_text::fill(row->message, error_text::message(error_text::find(kHeartbeatRows, p), {}));
            } else if constexpr (std::is_same_v<P, CdTunnelError>) {
                return error_text::fill(row->message, error_text::message(error_text::find(kCdTunnelRows, p), {}));
            } else if constexpr (is_boxed<P>) {
                // The layer's error writes its own sentence; the row only adds a frame where it
                // has one, such as the "afc error: " prefix for Afc.
                return error_text::fill(row->message, p->message());
            } else {
                // For payloads such as `IoError` the fixed text is the whole message: a reset
                // connection reads "device socket io failed", and the reason is found through
                // `debug()`.
                return std::string(row->message);
            }
        },
        payload_);
}

// Prints the variant name and, in parentheses, whatever the payload holds, including the details
// that `message()` leaves out.
std::string PellixError::debug() const {
    const std::string_view name = kind_name(kind_);
    return std::visit(
        [&](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::monostate>) {
                return std::string(name);
            } else if constexpr (std::is_same_v<P, std::string>) {
                // The `:?` format quotes and escapes the text, so quotes or line breaks sent by a
                // device cannot blur where it ends: an Http error with the text `no route` prints
                // as `Http("no route")`.
                return fmt::format("{}({:?})", name, p);
            } else if constexpr (std::is_same_v<P, Sizes>) {
                // Sizes appear in stored order, which for NotEnoughBytes is the opposite of the
                // order in `message()`.
                return fmt::format("{}({}, {})", name, p.first, p.second);
            } else if constexpr (std::is_same_v<P, IoError>) {
                return fmt::format("{}({}: {})", name, io_error_kind_name(p.kind), p.text);
            } else if constexpr (std::is_same_v<P, TlsError> || std::is_same_v<P, TlsBuilderError> ||
                                 std::is_same_v<P, PemError> || std::is_same_v<P, JsonError> ||
                                 std::is_same_v<P, AddrParseError>) {
                return fmt::format("{}({:?})", name, p.text);
            } else if constexpr (std::is_same_v<P, Utf8ConversionError>) {
                // Gives the position and length but not the bytes themselves, since they failed to
                // convert and may not be printable text.
                return fmt::format("{}(valid_up_to: {}, len: {})", name, p.valid_up_to, p.bytes.size());
            } else if constexpr (std::is_same_v<P, HeartbeatError>) {
                return fmt::format("{}({})", name, error_text::debug(error_text::find(kHeartbeatRows, p), {}));
            } else if constexpr (std::is_same_v<P, CdTunnelError>) {
                return fmt::format("{}({})", name, error_text::debug(error_text::find(kCdTunnelRows, p), {}));
            } else {
                // Whatever alternative is left must be a boxed error with its own `debug()`. A new
                // payload type stored in place needs a branch above, or this line fails to compile
                // for it.
                return fmt::format("{}({})", name, p->debug());
            }
        },
        payload_);
}

// Turns the error string of a device reply into a typed error; `reply` is consulted only for the
// kinds that carry a description. The returned kinds convert through the constructor that takes a
// bare kind.
std::optional<PellixError> PellixError::from_device_error_type(std::string_view e, const plist::Dictionary& reply) {
    // These two are recognised by a phrase inside a longer description, so they use a substring
    // search, whereas the names below must match in full, including case.
    if (e.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return Kind::CanceledByUser;
    if (e.find("Developer mode is not enabled.") != std::string_view::npos) return Kind::DeveloperModeNotEnabled;
    // A missing key and an entry that is not a string are treated alike: both give "No context",
    // so the resulting error always has some text.
    auto string_entry = [&](std::string_view key) -> std::string {
        if (const auto* v = reply.get(key))
            if (const auto* s = v->as_string()) return *s;
        return "No context";
    };
    if (e == "DeviceLocked") return Kind::DeviceLocked;
    if (e == "GetProhibited") return Kind::GetProhibited;
    if (e == "InvalidHostID") return Kind::InvalidHostID;
    // One device error name covers several causes, so the detail decides. A detail containing the
    // device map phrase becomes ImageNotMounted and its text is dropped; any other detail is kept,
    // and a reply without "DetailedError" yields an InternalError holding "No context".
    if (e == "InternalError") {
        std::string detail = string_entry("DetailedError");
        if (detail.find("There is no matching entry in the device map for") != std::string::npos)
            return Kind::ImageNotMounted;
        return internal_error(std::move(detail));
    }
    if (e == "SessionInactive") return Kind::SessionInactive;
    if (e == "MalformedCommand") return Kind::MalformedCommand;
    if (e == "UserDeniedPairing") return Kind::UserDeniedPairing;
    if (e == "PasswordProtected") return Kind::PasswordProtected;
    if (e == "UnsupportedWatchKey") return Kind::UnsupportedWatchKey;
    if (e == "PairingDialogResponsePending") return Kind::PairingDialogResponsePending;
    if (e == "ApplicationVerificationFailed")
        return application_verification_failed(string_entry("ErrorDescription"));
    // An unrecognised name is not an error in itself: the empty result leaves the caller to decide
    // how to report the string.
    return std::nullopt;
}

}  // namespace pellix
