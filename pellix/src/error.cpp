#include "pellix/error.hpp"

#include "pellix/plist.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <fmt/format.h>

namespace pellix {

std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::AddrInUse: return "AddrInUse";
        case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
    }
    return "Other";
}

IoError IoError::unexpected_eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
IoError IoError::write_zero() { return {IoErrorKind::WriteZero, "failed to write whole buffer"}; }

namespace {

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

IoError IoError::from(const std::error_code& ec) {
    IoErrorKind kind = IoErrorKind::Other;
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        kind = kind_from_errno(ec.value());
    return {kind, ec.message()};
}

IoError IoError::from(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (ec == error::eof) return unexpected_eof();
    IoErrorKind kind = IoErrorKind::Other;
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        kind = kind_from_errno(ec.value());
    return {kind, ec.message()};
}

std::optional<std::size_t> find_invalid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        if (n - i < len) return i;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += len;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------

std::string InstallationProxyError::message() const {
    switch (kind) {
        case Kind::OperationFailed: return "installation proxy operation failed: " + text;
        case Kind::MalformedPackageArchive: return "malformed package archive: " + text;
    }
    return {};
}

std::string InstallationProxyError::debug() const {
    switch (kind) {
        case Kind::OperationFailed: return fmt::format("OperationFailed({:?})", text);
        case Kind::MalformedPackageArchive: return fmt::format("MalformedPackageArchive({:?})", text);
    }
    return {};
}

namespace usbmuxd {

std::string UsbmuxdError::message() const {
    switch (kind) {
        case Kind::ConnectionRefused: return "device refused connection";
        case Kind::BadCommand: return "bad command";
        case Kind::BadDevice: return "bad device";
        case Kind::UsbBadVersion: return "usb bad version";
        case Kind::MissingField: return "request missing required field: " + text;
        case Kind::UnexpectedFieldType: return "request field had an unexpected type: " + text;
        case Kind::UnknownMessageType: return "unknown or unsupported MessageType: " + text;
    }
    return {};
}

std::string UsbmuxdError::debug() const {
    switch (kind) {
        case Kind::ConnectionRefused: return "ConnectionRefused";
        case Kind::BadCommand: return "BadCommand";
        case Kind::BadDevice: return "BadDevice";
        case Kind::UsbBadVersion: return "UsbBadVersion";
        case Kind::MissingField: return fmt::format("MissingField({:?})", text);
        case Kind::UnexpectedFieldType: return fmt::format("UnexpectedFieldType({:?})", text);
        case Kind::UnknownMessageType: return fmt::format("UnknownMessageType({:?})", text);
    }
    return {};
}

}  // namespace usbmuxd

namespace services::afc {

namespace {
struct AfcEntry {
    std::uint32_t code;
    std::string_view name;
    std::string_view message;
};
constexpr AfcEntry kAfcTable[] = {
    {0, "Success", "Success"},
    {1, "UnknownError", "Unknown error"},
    {2, "OpHeaderInvalid", "Operation header invalid"},
    {3, "NoResources", "No resources available"},
    {4, "ReadError", "Read error"},
    {5, "WriteError", "Write error"},
    {6, "UnknownPacketType", "Unknown packet type"},
    {7, "InvalidArg", "Invalid argument"},
    {8, "ObjectNotFound", "Object not found"},
    {9, "ObjectIsDir", "Object is a directory"},
    {10, "PermDenied", "Permission denied"},
    {11, "ServiceNotConnected", "Service not connected"},
    {12, "OpTimeout", "Operation timed out"},
    {13, "TooMuchData", "Too much data"},
    {14, "EndOfData", "End of data"},
    {15, "OpNotSupported", "Operation not supported"},
    {16, "ObjectExists", "Object already exists"},
    {17, "ObjectBusy", "Object is busy"},
    {18, "NoSpaceLeft", "No space left"},
    {19, "OpWouldBlock", "Operation would block"},
    {20, "IoError", "I/O error"},
    {21, "OpInterrupted", "Operation interrupted"},
    {22, "OpInProgress", "Operation in progress"},
    {23, "InternalError", "Internal error"},
    {30, "MuxError", "Multiplexer error"},
    {31, "NoMem", "Out of memory"},
    {32, "NotEnoughData", "Not enough data"},
    {33, "DirNotEmpty", "Directory not empty"},
    {34, "UnknownOpcode", "Unknown AFC opcode"},
    {35, "InvalidMagic", "Invalid AFC magic"},
    {36, "MissingAttribute", "Missing file attribute"},
};

const AfcEntry* afc_entry(std::uint32_t code) {
    for (const auto& e : kAfcTable)
        if (e.code == code) return &e;
    return nullptr;
}
}  // namespace

bool AfcError::is_known(std::uint32_t code) { return afc_entry(code) != nullptr; }

std::string AfcError::message() const {
    if (const auto* e = afc_entry(code)) return std::string(e->message);
    return fmt::format("Unknown AFC status {}", code);
}

std::string AfcError::debug() const {
    if (const auto* e = afc_entry(code)) return std::string(e->name);
    return fmt::format("Unknown({})", code);
}

}  // namespace services::afc

namespace xpc {

std::string XpcError::message() const {
    switch (kind) {
        case Kind::UnknownFrame: return fmt::format("unknown http frame type: {}", number);
        case Kind::UnknownHttpSetting: return fmt::format("unknown http setting type: {}", number);
        case Kind::UninitializedStreamId: return "uninitialized stream ID";
        case Kind::UnknownXpcType: return fmt::format("unknown XPC type: {}", number);
        case Kind::MalformedXpc: return "malformed XPC message";
        case Kind::InvalidXpcMagic: return "invalid XPC magic";
        case Kind::UnexpectedXpcVersion: return "unexpected XPC version";
        case Kind::InvalidCString: return "invalid C string";
        case Kind::HttpStreamReset: return "stream reset";
        case Kind::HttpGoAway: return "go away packet received: " + text;
    }
    return {};
}

std::string XpcError::debug() const {
    switch (kind) {
        case Kind::UnknownFrame: return fmt::format("UnknownFrame({})", number);
        case Kind::UnknownHttpSetting: return fmt::format("UnknownHttpSetting({})", number);
        case Kind::UninitializedStreamId: return "UninitializedStreamId";
        case Kind::UnknownXpcType: return fmt::format("UnknownXpcType({})", number);
        case Kind::MalformedXpc: return "MalformedXpc";
        case Kind::InvalidXpcMagic: return "InvalidXpcMagic";
        case Kind::UnexpectedXpcVersion: return "UnexpectedXpcVersion";
        case Kind::InvalidCString: return "InvalidCString";
        case Kind::HttpStreamReset: return "HttpStreamReset";
        case Kind::HttpGoAway: return fmt::format("HttpGoAway({:?})", text);
    }
    return {};
}

}  // namespace xpc

namespace services::core_device {

std::string CoreDeviceError::message() const {
    switch (kind) {
        case Kind::DeviceError: return "device returned an error: " + text;
        case Kind::MissingField: return fmt::format("device response missing required field `{}`", text);
        case Kind::MalformedField:
            return fmt::format("device response field `{}` had an unexpected type or shape", text);
        case Kind::Negotiation: return "media negotiation blob error: " + text;
    }
    return {};
}

std::string CoreDeviceError::debug() const {
    switch (kind) {
        case Kind::DeviceError: return fmt::format("DeviceError({:?})", text);
        case Kind::MissingField: return fmt::format("MissingField({:?})", text);
        case Kind::MalformedField: return fmt::format("MalformedField({:?})", text);
        case Kind::Negotiation: return fmt::format("Negotiation({:?})", text);
    }
    return {};
}

}  // namespace services::core_device

namespace services::dvt {

std::string DvtError::message() const {
    switch (kind) {
        case Kind::NsKeyedArchiveError: return "NSKeyedArchive error";
        case Kind::UnknownAuxValueType: return fmt::format("Unknown aux value type: {}", number);
        case Kind::UnknownChannel: return fmt::format("unknown channel: {}", number);
        case Kind::DisableMemoryLimitFailed: return "disable memory limit failed";
        case Kind::InvalidXCTestRunnerEnvironment: return "invalid XCTest runner environment: " + text;
    }
    return {};
}

std::string DvtError::debug() const {
    switch (kind) {
        case Kind::NsKeyedArchiveError: return fmt::format("NsKeyedArchiveError({:?})", text);
        case Kind::UnknownAuxValueType: return fmt::format("UnknownAuxValueType({})", number);
        case Kind::UnknownChannel: return fmt::format("UnknownChannel({})", number);
        case Kind::DisableMemoryLimitFailed: return "DisableMemoryLimitFailed";
        case Kind::InvalidXCTestRunnerEnvironment: return fmt::format("InvalidXCTestRunnerEnvironment({:?})", text);
    }
    return {};
}

}  // namespace services::dvt

namespace plist {

namespace {
std::string_view plist_kind_text(Error::Kind k) {
    switch (k) {
        case Error::Kind::Syntax: return "not a property list";
        case Error::Kind::Malformed: return "malformed property list";
        case Error::Kind::Cycle: return "property list object refers to itself";
        case Error::Kind::TooDeep: return "property list nested too deeply";
        case Error::Kind::TooLarge: return "property list too large";
        case Error::Kind::DuplicateKey: return "duplicate dictionary key";
        case Error::Kind::InvalidUtf8: return "invalid string encoding";
        case Error::Kind::Unsupported: return "value cannot be written in this form";
        case Error::Kind::Doctype: return "document type not allowed";
        case Error::Kind::WrongType: return "unexpected property-list type";
    }
    return "property list error";
}
std::string_view plist_kind_name(Error::Kind k) {
    switch (k) {
        case Error::Kind::Syntax: return "Syntax";
        case Error::Kind::Malformed: return "Malformed";
        case Error::Kind::Cycle: return "Cycle";
        case Error::Kind::TooDeep: return "TooDeep";
        case Error::Kind::TooLarge: return "TooLarge";
        case Error::Kind::DuplicateKey: return "DuplicateKey";
        case Error::Kind::InvalidUtf8: return "InvalidUtf8";
        case Error::Kind::Unsupported: return "Unsupported";
        case Error::Kind::Doctype: return "Doctype";
        case Error::Kind::WrongType: return "WrongType";
    }
    return "Other";
}
}  // namespace

std::string Error::message() const {
    if (detail.empty()) return std::string(plist_kind_text(kind));
    return fmt::format("{}: {}", plist_kind_text(kind), detail);
}

std::string Error::debug() const { return fmt::format("{}({:?})", plist_kind_name(kind), detail); }

}  // namespace plist

// ---------------------------------------------------------------------------------

namespace {
constexpr std::string_view kKindNames[] = {
    "Socket",
    "PemParseFailed",
    "Tls",
    "TlsBuilderFailed",
    "Timeout",
    "Plist",
    "Utf8",
    "Utf8Error",
    "Json",
    "AddrParseError",
    "NotEnoughBytes",
    "IntegerOverflow",
    "Http",
    "UnexpectedResponse",
    "GetProhibited",
    "UnknownErrorType",
    "InternalError",
    "SessionInactive",
    "InvalidHostID",
    "NoEstablishedConnection",
    "NotFound",
    "ServiceNotFound",
    "DeviceNotFound",
    "DeviceLocked",
    "DeveloperModeNotEnabled",
    "UnsupportedWatchKey",
    "MalformedCommand",
    "CanceledByUser",
    "BadBuildManifest",
    "ImageNotMounted",
    "PairingDialogResponsePending",
    "UserDeniedPairing",
    "PasswordProtected",
    "FfiInvalidArg",
    "FfiInvalidString",
    "FfiBufferTooSmall",
    "InvalidArgument",
    "Heartbeat",
    "CdTunnel",
    "Usbmuxd",
    "Xpc",
    "Dvt",
    "Afc",
    "InstallationProxy",
    "CoreDevice",
    "ApplicationVerificationFailed",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(PellixError::Kind::ApplicationVerificationFailed) + 1);

const std::string& empty_string() {
    static const std::string empty;
    return empty;
}

std::string heartbeat_message(HeartbeatError e) {
    return e == HeartbeatError::SleepyTime ? "device went to sleep" : "heartbeat timeout";
}
std::string_view heartbeat_name(HeartbeatError e) {
    return e == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout";
}
std::string cd_tunnel_message(CdTunnelError e) {
    switch (e) {
        case CdTunnelError::PacketTooShort: return "CDTunnel packet too short";
        case CdTunnelError::InvalidMagic: return "CDTunnel packet invalid magic";
        case CdTunnelError::SizeMismatch: return "proclaimed packet size does not match actual size";
    }
    return {};
}
std::string_view cd_tunnel_name(CdTunnelError e) {
    switch (e) {
        case CdTunnelError::PacketTooShort: return "PacketTooShort";
        case CdTunnelError::InvalidMagic: return "InvalidMagic";
        case CdTunnelError::SizeMismatch: return "SizeMismatch";
    }
    return {};
}
}  // namespace

std::string_view kind_name(PellixError::Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

PellixError::PellixError(Kind kind) : kind_(kind) {
    switch (kind) {
        case Kind::Socket: payload_ = IoError{}; break;
        case Kind::PemParseFailed: payload_ = PemError{}; break;
        case Kind::Tls: payload_ = TlsError{}; break;
        case Kind::TlsBuilderFailed: payload_ = TlsBuilderError{}; break;
        case Kind::Plist: payload_ = plist::Error{}; break;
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
        case Kind::Heartbeat: payload_ = HeartbeatError::Timeout; break;
        case Kind::CdTunnel: payload_ = CdTunnelError::PacketTooShort; break;
        case Kind::Usbmuxd: payload_ = usbmuxd::UsbmuxdError{}; break;
        case Kind::Xpc: payload_ = xpc::XpcError{}; break;
        case Kind::Dvt: payload_ = services::dvt::DvtError{}; break;
        case Kind::Afc: payload_ = services::afc::AfcError{}; break;
        case Kind::InstallationProxy: payload_ = InstallationProxyError{}; break;
        case Kind::CoreDevice: payload_ = services::core_device::CoreDeviceError{}; break;
        default: break;
    }
}

PellixError::PellixError(IoError e) : kind_(Kind::Socket), payload_(std::move(e)) {}
PellixError::PellixError(TlsError e) : kind_(Kind::Tls), payload_(std::move(e)) {}
PellixError::PellixError(TlsBuilderError e) : kind_(Kind::TlsBuilderFailed), payload_(std::move(e)) {}
PellixError::PellixError(PemError e) : kind_(Kind::PemParseFailed), payload_(std::move(e)) {}
PellixError::PellixError(JsonError e) : kind_(Kind::Json), payload_(std::move(e)) {}
PellixError::PellixError(AddrParseError e) : kind_(Kind::AddrParseError), payload_(std::move(e)) {}
PellixError::PellixError(Utf8ConversionError e) : kind_(Kind::Utf8), payload_(std::move(e)) {}
PellixError::PellixError(plist::Error e) : kind_(Kind::Plist), payload_(std::move(e)) {}
PellixError::PellixError(HeartbeatError e) : kind_(Kind::Heartbeat), payload_(e) {}
PellixError::PellixError(CdTunnelError e) : kind_(Kind::CdTunnel), payload_(e) {}
PellixError::PellixError(InstallationProxyError e) : kind_(Kind::InstallationProxy), payload_(std::move(e)) {}
PellixError::PellixError(usbmuxd::UsbmuxdError e) : kind_(Kind::Usbmuxd), payload_(std::move(e)) {}
PellixError::PellixError(services::afc::AfcError e) : kind_(Kind::Afc), payload_(e) {}
PellixError::PellixError(xpc::XpcError e) : kind_(Kind::Xpc), payload_(std::move(e)) {}
PellixError::PellixError(services::core_device::CoreDeviceError e)
    : kind_(Kind::CoreDevice), payload_(std::move(e)) {}
PellixError::PellixError(services::dvt::DvtError e) : kind_(Kind::Dvt), payload_(std::move(e)) {}

PellixError PellixError::not_enough_bytes(std::size_t available, std::size_t needed) {
    return {Kind::NotEnoughBytes, Sizes{available, needed}};
}
PellixError PellixError::ffi_buffer_too_small(std::size_t needed, std::size_t given) {
    return {Kind::FfiBufferTooSmall, Sizes{needed, given}};
}
PellixError PellixError::http(std::string text) { return {Kind::Http, std::move(text)}; }
PellixError PellixError::unexpected_response(std::string text) { return {Kind::UnexpectedResponse, std::move(text)}; }
PellixError PellixError::unknown_error_type(std::string text) { return {Kind::UnknownErrorType, std::move(text)}; }
PellixError PellixError::internal_error(std::string detail) { return {Kind::InternalError, std::move(detail)}; }
PellixError PellixError::application_verification_failed(std::string text) {
    return {Kind::ApplicationVerificationFailed, std::move(text)};
}

const std::string& PellixError::text() const {
    if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
    return empty_string();
}

std::string PellixError::message() const {
    switch (kind_) {
        case Kind::Socket: return "device socket io failed";
        case Kind::PemParseFailed: return "PEM parse failed";
        case Kind::Tls: return "TLS error";
        case Kind::TlsBuilderFailed: return "TLS verification build failed";
        case Kind::Timeout: return "Operation Timeout";
        case Kind::Plist: return "io on plist";
        case Kind::Utf8: return "can't convert bytes to utf8";
        case Kind::Utf8Error: return "failed to parse bytes as valid utf8";
        case Kind::Json: return "JSON serialization failed";
        case Kind::AddrParseError: return "cannot parse string as IpAddr";
        case Kind::NotEnoughBytes: {
            auto s = std::get<Sizes>(payload_);
            return fmt::format("not enough bytes, expected {}, got {}", s.second, s.first);
        }
        case Kind::IntegerOverflow: return "integer overflow";
        case Kind::Http: return "HTTP request failed: " + text();
        case Kind::UnexpectedResponse: return "unexpected response from device: " + text();
        case Kind::GetProhibited: return "this request was prohibited";
        case Kind::UnknownErrorType: return fmt::format("unknown error `{}` returned from device", text());
        case Kind::InternalError: return "internal error";
        case Kind::SessionInactive: return "no SSL session is active";
        case Kind::InvalidHostID: return "device does not have pairing file";
        case Kind::NoEstablishedConnection: return "no established connection";
        case Kind::NotFound: return "not found";
        case Kind::ServiceNotFound: return "service not found";
        case Kind::DeviceNotFound: return "device not found";
        case Kind::DeviceLocked: return "device locked";
        case Kind::DeveloperModeNotEnabled: return "Developer mode is not enabled";
        case Kind::UnsupportedWatchKey: return "unsupported watch key";
        case Kind::MalformedCommand: return "malformed command";
        case Kind::CanceledByUser: return "canceled by user";
        case Kind::BadBuildManifest: return "bad build manifest";
        case Kind::ImageNotMounted: return "image not mounted";
        case Kind::PairingDialogResponsePending: return "pairing trust dialog pending";
        case Kind::UserDeniedPairing: return "user denied pairing trust";
        case Kind::PasswordProtected: return "device is locked";
        case Kind::FfiInvalidArg: return "invalid arguments were passed";
        case Kind::FfiInvalidString: return "invalid string was passed";
        case Kind::FfiBufferTooSmall: {
            auto s = std::get<Sizes>(payload_);
            return fmt::format("buffer passed is too small - needs {}, got {}", s.first, s.second);
        }
        case Kind::InvalidArgument: return "invalid argument passed";
        case Kind::Heartbeat: return heartbeat_message(std::get<HeartbeatError>(payload_));
        case Kind::CdTunnel: return cd_tunnel_message(std::get<CdTunnelError>(payload_));
        case Kind::Usbmuxd: return std::get<usbmuxd::UsbmuxdError>(payload_).message();
        case Kind::Xpc: return std::get<xpc::XpcError>(payload_).message();
        case Kind::Dvt: return std::get<services::dvt::DvtError>(payload_).message();
        case Kind::Afc: return "afc error: " + std::get<services::afc::AfcError>(payload_).message();
        case Kind::InstallationProxy: return std::get<InstallationProxyError>(payload_).message();
        case Kind::CoreDevice: return std::get<services::core_device::CoreDeviceError>(payload_).message();
        case Kind::ApplicationVerificationFailed: return "Application verification failed: " + text();
    }
    return {};
}

std::string PellixError::debug() const {
    const std::string_view name = kind_name(kind_);
    return std::visit(
        [&](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, std::monostate>) {
                return std::string(name);
            } else if constexpr (std::is_same_v<P, std::string>) {
                return fmt::format("{}({:?})", name, p);
            } else if constexpr (std::is_same_v<P, Sizes>) {
                return fmt::format("{}({}, {})", name, p.first, p.second);
            } else if constexpr (std::is_same_v<P, IoError>) {
                return fmt::format("{}({}: {})", name, io_error_kind_name(p.kind), p.text);
            } else if constexpr (std::is_same_v<P, TlsError> || std::is_same_v<P, TlsBuilderError> ||
                                 std::is_same_v<P, PemError> || std::is_same_v<P, JsonError> ||
                                 std::is_same_v<P, AddrParseError>) {
                return fmt::format("{}({:?})", name, p.text);
            } else if constexpr (std::is_same_v<P, Utf8ConversionError>) {
                return fmt::format("{}(valid_up_to: {}, len: {})", name, p.valid_up_to, p.bytes.size());
            } else if constexpr (std::is_same_v<P, HeartbeatError>) {
                return fmt::format("{}({})", name, heartbeat_name(p));
            } else if constexpr (std::is_same_v<P, CdTunnelError>) {
                return fmt::format("{}({})", name, cd_tunnel_name(p));
            } else {
                return fmt::format("{}({})", name, p.debug());
            }
        },
        payload_);
}

std::optional<PellixError> PellixError::from_device_error_type(std::string_view e, const plist::Dictionary& reply) {
    if (e.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return Kind::CanceledByUser;
    if (e.find("Developer mode is not enabled.") != std::string_view::npos) return Kind::DeveloperModeNotEnabled;
    auto string_entry = [&](std::string_view key) -> std::string {
        if (const auto* v = reply.get(key))
            if (const auto* s = v->as_string()) return *s;
        return "No context";
    };
    if (e == "DeviceLocked") return Kind::DeviceLocked;
    if (e == "GetProhibited") return Kind::GetProhibited;
    if (e == "InvalidHostID") return Kind::InvalidHostID;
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
    return std::nullopt;
}

}  // namespace pellix
