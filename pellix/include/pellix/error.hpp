#pragma once
// The device library's one error type, `PellixError`: a kind and, for some kinds, a
// payload (a text, two sizes, an error of the platform's libraries, or the error of
// one of pellix's layers). Every fallible step of pellix returns `Result<T>`, that is
// `std::expected<T, PellixError>`.
//
// Each layer declares its own error type and texts in its own header (property
// lists, usbmuxd, AFC, XPC, CoreDevice, DTX, the installation proxy); this header
// only names them, so a change to one layer's errors rebuilds that layer's clients
// alone. Read a layer's payload with `get<T>()` where that header is included.
//
// Display texts (`message()`) are fixed English strings that the application shows
// to users; `debug()` is the form for log lines and names the variant and payload.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace boost::system {
class error_code;
}

namespace pellix {

// The layers' own errors, each defined in its layer's header.
namespace plist {
class Dictionary;
struct Error;  // pellix/plist.hpp
}  // namespace plist
namespace usbmuxd {
struct UsbmuxdError;  // pellix/usbmuxd.hpp
}
namespace services::afc {
struct AfcError;  // pellix/services/afc.hpp
}
namespace xpc {
struct XpcError;  // pellix/xpc/errors.hpp
}
namespace services::core_device {
struct CoreDeviceError;  // pellix/services/core_device/error.hpp
}
namespace services::dvt {
struct DvtError;  // pellix/services/dvt/error.hpp
}
struct InstallationProxyError;  // pellix/services/installation_proxy.hpp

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

// ---------------------------------------------------------------------------------
// Two small sets of kinds shared by more than one layer: why a heartbeat ended, and
// how a tunnel packet is broken (XPC reports a message still incomplete with
// SizeMismatch too).

enum class HeartbeatError : std::uint8_t { SleepyTime, Timeout };
enum class CdTunnelError : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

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

    /// A layer's error, held through a pointer so that only its name is needed here.
    /// It is never null and never changed, so copies may share it.
    template <class T>
    using Boxed = std::shared_ptr<const T>;

    using Payload = std::variant<std::monostate, std::string, Sizes, IoError, TlsError, TlsBuilderError,
                                 PemError, JsonError, AddrParseError, Utf8ConversionError, HeartbeatError,
                                 CdTunnelError, Boxed<plist::Error>, Boxed<InstallationProxyError>,
                                 Boxed<usbmuxd::UsbmuxdError>, Boxed<services::afc::AfcError>, Boxed<xpc::XpcError>,
                                 Boxed<services::core_device::CoreDeviceError>, Boxed<services::dvt::DvtError>>;

    /// A variant without payload. Variants that need one get an empty payload of
    /// the right shape (use the named constructors below for those).
    PellixError(Kind kind);  // NOLINT: implicit so `return PellixError::Kind::Timeout;` reads well

    // Construction from the wrapped lower-layer errors (a layer's error needs its
    // layer's header where the call is).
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
    /// The wrapped payload of type T, or null. For a layer's error T, the layer's
    /// header must be included.
    template <class T>
    const T* get() const {
        if constexpr (held_in_place<T>(static_cast<const Payload*>(nullptr))) {
            return std::get_if<T>(&payload_);
        } else {
            const auto* boxed = std::get_if<Boxed<T>>(&payload_);
            return boxed ? boxed->get() : nullptr;
        }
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

    /// Same kind and equal payloads (a layer's errors compared by value).
    bool operator==(const PellixError& other) const;

private:
    template <class T, class... Held>
    static constexpr bool held_in_place(const std::variant<Held...>*) {
        return (std::is_same_v<T, Held> || ...);
    }

    PellixError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

/// Name of a variant ("NoEstablishedConnection").
std::string_view kind_name(PellixError::Kind kind);

template <class T>
using Result = std::expected<T, PellixError>;

}  // namespace pellix
