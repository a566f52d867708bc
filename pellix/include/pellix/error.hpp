#pragma once
// The device library's one error type, `PellixError`, and the error types of the
// lower layers it carries (I/O, TLS, property lists, usbmuxd, AFC, XPC, CoreDevice,
// DTX). Every fallible step of pellix returns `std::expected<T, PellixError>`.
//
// Display texts (`message()`) are fixed English strings that the application shows
// to users; `debug()` is the form for log lines and names the variant and payload.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace boost::system {
class error_code;
}

namespace pellix {

namespace plist {
class Dictionary;
struct Error;
}  // namespace plist

// ---------------------------------------------------------------------------------
// I/O errors of the platform: a kind and a text.

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

/// Name of the kind ("UnexpectedEof").
std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;

    /// The stream ended before an exact read was complete: "failed to fill whole buffer".
    static IoError unexpected_eof();
    /// A write took no bytes: "failed to write whole buffer".
    static IoError write_zero();
    /// Maps an OS or Asio error code to a kind; the text is the code's message.
    static IoError from(const std::error_code& ec);
    static IoError from(const boost::system::error_code& ec);

    bool operator==(const IoError&) const = default;
};

/// Errors of the TLS library, its certificate-verifier builder and its PEM reader,
/// of the JSON library and of network-address parsing: the library's own text.
struct TlsError {
    std::string text;
    bool operator==(const TlsError&) const = default;
};
struct TlsBuilderError {
    std::string text;
    bool operator==(const TlsBuilderError&) const = default;
};
struct PemError {
    std::string text;
    bool operator==(const PemError&) const = default;
};
struct JsonError {
    std::string text;
    bool operator==(const JsonError&) const = default;
};
struct AddrParseError {
    std::string text;
    bool operator==(const AddrParseError&) const = default;
};

/// Bytes that are not valid UTF-8 and the offset of the first bad byte.
struct Utf8ConversionError {
    std::vector<std::uint8_t> bytes;
    std::size_t valid_up_to = 0;
    bool operator==(const Utf8ConversionError&) const = default;
};

/// Offset of the first invalid UTF-8 sequence, or nothing when `bytes` is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

// ---------------------------------------------------------------------------------
// Payload types with a closed set of kinds.

enum class HeartbeatError : std::uint8_t { SleepyTime, Timeout };
enum class CdTunnelError : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

struct InstallationProxyError {
    enum class Kind : std::uint8_t { OperationFailed, MalformedPackageArchive };
    Kind kind = Kind::OperationFailed;
    /// The device's text for OperationFailed, the ZIP reader's message otherwise.
    std::string text;
    std::string message() const;
    std::string debug() const;
    bool operator==(const InstallationProxyError&) const = default;
};

namespace usbmuxd {
struct UsbmuxdError {
    enum class Kind : std::uint8_t {
        ConnectionRefused,
        BadCommand,
        BadDevice,
        UsbBadVersion,
        MissingField,
        UnexpectedFieldType,
        UnknownMessageType,
    };
    Kind kind = Kind::ConnectionRefused;
    /// The field name (MissingField, UnexpectedFieldType) or the message type text.
    std::string text;

    static UsbmuxdError connection_refused() { return {Kind::ConnectionRefused, {}}; }
    static UsbmuxdError bad_command() { return {Kind::BadCommand, {}}; }
    static UsbmuxdError bad_device() { return {Kind::BadDevice, {}}; }
    static UsbmuxdError usb_bad_version() { return {Kind::UsbBadVersion, {}}; }
    static UsbmuxdError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }
    static UsbmuxdError unexpected_field_type(std::string field) {
        return {Kind::UnexpectedFieldType, std::move(field)};
    }
    static UsbmuxdError unknown_message_type(std::string type) {
        return {Kind::UnknownMessageType, std::move(type)};
    }

    std::string message() const;
    std::string debug() const;
    bool operator==(const UsbmuxdError&) const = default;
};
}  // namespace usbmuxd

namespace services::afc {
/// An AFC status code as the device reports it (or one of our own, 34 to 36).
/// Codes without a member (24-29 and above 36) may still be held; their text is
/// "Unknown AFC status {code}".
struct AfcError {
    enum Code : std::uint32_t {
        Success = 0,
        UnknownError = 1,
        OpHeaderInvalid = 2,
        NoResources = 3,
        ReadError = 4,
        WriteError = 5,
        UnknownPacketType = 6,
        InvalidArg = 7,
        ObjectNotFound = 8,
        ObjectIsDir = 9,
        PermDenied = 10,
        ServiceNotConnected = 11,
        OpTimeout = 12,
        TooMuchData = 13,
        EndOfData = 14,
        OpNotSupported = 15,
        ObjectExists = 16,
        ObjectBusy = 17,
        NoSpaceLeft = 18,
        OpWouldBlock = 19,
        IoError = 20,
        OpInterrupted = 21,
        OpInProgress = 22,
        InternalError = 23,
        MuxError = 30,
        NoMem = 31,
        NotEnoughData = 32,
        DirNotEmpty = 33,
        UnknownOpcode = 34,
        InvalidMagic = 35,
        MissingAttribute = 36,
    };
    std::uint32_t code = UnknownError;

    /// True when `code` names a member of the table.
    static bool is_known(std::uint32_t code);
    std::string message() const;
    /// The member's name ("ObjectNotFound"), or "Unknown(N)".
    std::string debug() const;
    bool operator==(const AfcError&) const = default;
};
}  // namespace services::afc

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
    static XpcError uninitialized_stream_id() { return {Kind::UninitializedStreamId, 0, {}}; }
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

namespace services::core_device {
/// Errors of the CoreDevice services.
struct CoreDeviceError {
    enum class Kind : std::uint8_t { DeviceError, MissingField, MalformedField, Negotiation };
    Kind kind = Kind::DeviceError;
    std::string text;

    static CoreDeviceError device_error(std::string text) { return {Kind::DeviceError, std::move(text)}; }
    static CoreDeviceError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }
    static CoreDeviceError malformed_field(std::string field) {
        return {Kind::MalformedField, std::move(field)};
    }
    static CoreDeviceError negotiation(std::string text) { return {Kind::Negotiation, std::move(text)}; }

    std::string message() const;
    std::string debug() const;
    bool operator==(const CoreDeviceError&) const = default;
};
}  // namespace services::core_device

namespace services::dvt {
/// Errors of the Instruments (DTX) client.
struct DvtError {
    enum class Kind : std::uint8_t {
        NsKeyedArchiveError,            // text: the keyed-archive coder's error
        UnknownAuxValueType,            // number
        UnknownChannel,                 // number
        DisableMemoryLimitFailed,
        InvalidXCTestRunnerEnvironment, // text
    };
    Kind kind = Kind::NsKeyedArchiveError;
    std::uint32_t number = 0;
    std::string text;

    static DvtError ns_keyed_archive_error(std::string text) { return {Kind::NsKeyedArchiveError, 0, std::move(text)}; }
    static DvtError unknown_aux_value_type(std::uint32_t type) { return {Kind::UnknownAuxValueType, type, {}}; }
    static DvtError unknown_channel(std::uint32_t channel) { return {Kind::UnknownChannel, channel, {}}; }
    static DvtError disable_memory_limit_failed() { return {Kind::DisableMemoryLimitFailed, 0, {}}; }
    static DvtError invalid_xctest_runner_environment(std::string text) {
        return {Kind::InvalidXCTestRunnerEnvironment, 0, std::move(text)};
    }

    std::string message() const;
    std::string debug() const;
    bool operator==(const DvtError&) const = default;
};
}  // namespace services::dvt

// ---------------------------------------------------------------------------------
// Property-list codec errors (held by PellixError::Plist).

namespace plist {
struct Error {
    enum class Kind : std::uint8_t {
        Syntax,          // the bytes are not a property list of either form
        Malformed,       // a structural fault: bad trailer, offset, reference, count
        Cycle,           // a binary object refers back to an object that contains it
        TooDeep,         // nesting deeper than the limit
        TooLarge,        // input bytes or object count above the limit
        DuplicateKey,    // a dictionary holds one key twice
        InvalidUtf8,     // a string is not valid UTF-8 (or not valid UTF-16)
        Unsupported,     // a value this format cannot hold (control characters in XML...)
        Doctype,         // an XML document type other than the plain plist one
        WrongType,       // the value is not of the type asked for
    };
    Kind kind = Kind::Syntax;
    std::string detail;

    /// "{kind text}: {detail}" or just the kind text.
    std::string message() const;
    std::string debug() const;
    bool operator==(const Error&) const = default;
};
}  // namespace plist

// ---------------------------------------------------------------------------------

class PellixError {
public:
    enum class Kind : std::uint8_t {
        Socket,
        PemParseFailed,
        Tls,
        TlsBuilderFailed,
        Timeout,
        Plist,
        Utf8,
        Utf8Error,
        Json,
        AddrParseError,
        NotEnoughBytes,
        IntegerOverflow,
        Http,
        UnexpectedResponse,
        GetProhibited,
        UnknownErrorType,
        InternalError,
        SessionInactive,
        InvalidHostID,
        NoEstablishedConnection,
        NotFound,
        ServiceNotFound,
        DeviceNotFound,
        DeviceLocked,
        DeveloperModeNotEnabled,
        UnsupportedWatchKey,
        MalformedCommand,
        CanceledByUser,
        BadBuildManifest,
        ImageNotMounted,
        PairingDialogResponsePending,
        UserDeniedPairing,
        PasswordProtected,
        FfiInvalidArg,
        FfiInvalidString,
        FfiBufferTooSmall,
        InvalidArgument,
        Heartbeat,
        CdTunnel,
        Usbmuxd,
        Xpc,
        Dvt,
        Afc,
        InstallationProxy,
        CoreDevice,
        ApplicationVerificationFailed,
    };

    /// Two sizes in their declared order: NotEnoughBytes (available, needed) and
    /// FfiBufferTooSmall (needed, given).
    struct Sizes {
        std::size_t first = 0;
        std::size_t second = 0;
        bool operator==(const Sizes&) const = default;
    };

    using Payload = std::variant<std::monostate, std::string, Sizes, IoError, TlsError, TlsBuilderError,
                                 PemError, JsonError, AddrParseError, Utf8ConversionError, plist::Error,
                                 HeartbeatError, CdTunnelError, InstallationProxyError, usbmuxd::UsbmuxdError,
                                 services::afc::AfcError, xpc::XpcError, services::core_device::CoreDeviceError,
                                 services::dvt::DvtError>;

    /// A variant without payload. Variants that need one get an empty payload of
    /// the right shape (use the named constructors below for those).
    PellixError(Kind kind);  // NOLINT: implicit so `return PellixError::Kind::Timeout;` reads well

    // Construction from the wrapped lower-layer errors.
    PellixError(IoError e);
    PellixError(TlsError e);
    PellixError(TlsBuilderError e);
    PellixError(PemError e);
    PellixError(JsonError e);
    PellixError(AddrParseError e);
    PellixError(Utf8ConversionError e);
    PellixError(plist::Error e);
    PellixError(HeartbeatError e);
    PellixError(CdTunnelError e);
    PellixError(InstallationProxyError e);
    PellixError(usbmuxd::UsbmuxdError e);
    PellixError(services::afc::AfcError e);
    PellixError(xpc::XpcError e);
    PellixError(services::core_device::CoreDeviceError e);
    PellixError(services::dvt::DvtError e);

    // Variants that carry a text or two sizes.
    static PellixError not_enough_bytes(std::size_t available, std::size_t needed);
    static PellixError ffi_buffer_too_small(std::size_t needed, std::size_t given);
    static PellixError http(std::string text);
    static PellixError unexpected_response(std::string text);
    static PellixError unknown_error_type(std::string text);
    static PellixError internal_error(std::string detail);
    static PellixError application_verification_failed(std::string text);

    Kind kind() const { return kind_; }
    const Payload& payload() const { return payload_; }
    /// The text payload (Http, UnexpectedResponse, UnknownErrorType, InternalError,
    /// ApplicationVerificationFailed); empty for other variants.
    const std::string& text() const;
    /// The wrapped payload of type T, or null.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&payload_);
    }

    /// The fixed English message of the variant.
    std::string message() const;
    /// Variant name with its payload, for log lines.
    std::string debug() const;

    /// Turns the error name a device puts in a reply's "Error" entry into a variant,
    /// or nothing when the name is not one we know. `reply` is only read for
    /// "DetailedError" and "ErrorDescription".
    static std::optional<PellixError> from_device_error_type(std::string_view error,
                                                             const plist::Dictionary& reply);

    bool operator==(const PellixError&) const = default;

private:
    PellixError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

/// Name of a variant ("NoEstablishedConnection").
std::string_view kind_name(PellixError::Kind kind);

template <class T>
using Result = std::expected<T, PellixError>;

}  // namespace pellix
