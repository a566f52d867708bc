// Fixed texts and the device-error mapping of PellixError.
#include "pellix/error.hpp"
#include "pellix/plist.hpp"
#include "pellix/services/afc.hpp"
#include "pellix/services/core_device/error.hpp"
#include "pellix/services/dvt/error.hpp"
#include "pellix/services/installation_proxy.hpp"
#include "pellix/usbmuxd.hpp"
#include "pellix/xpc/errors.hpp"

#include <gtest/gtest.h>

namespace pellix::error_test {
namespace {

using Kind = PellixError::Kind;

// An empty optional means that the text is not a known device error. The default reply stands for
// a device answer without further fields.
std::optional<PellixError> map(std::string_view e, plist::Dictionary reply = {}) {
    return PellixError::from_device_error_type(e, reply);
}

// Compares the text from message() for errors built in different ways. The factories do not all
// take their numbers in message order: not_enough_bytes(3, 8) takes the received count first, yet
// the text names the expected 8 first.
TEST(PellixError, FixedMessages) {
    // The member is a PellixError, so each row that starts from a Kind or from another error type
    // also checks that the conversion is implicit.
    struct Case {
        PellixError error;
        const char* message;
    } cases[] = {
        {IoError::unexpected_eof(), "device socket io failed"},
        {Kind::Timeout, "Operation Timeout"},
        {plist::Error{}, "io on plist"},
        {Utf8ConversionError{}, "can't convert bytes to utf8"},
        {Kind::Utf8Error, "failed to parse bytes as valid utf8"},
        {PellixError::not_enough_bytes(3, 8), "not enough bytes, expected 8, got 3"},
        {PellixError::ffi_buffer_too_small(16, 4), "buffer passed is too small - needs 16, got 4"},
        {PellixError::http("boom"), "HTTP request failed: boom"},
        {PellixError::unexpected_response("odd"), "unexpected response from device: odd"},
        {PellixError::unknown_error_type("Foo (bar)"), "unknown error `Foo (bar)` returned from device"},
        {PellixError::internal_error("secret detail"), "internal error"},
        {Kind::InvalidHostID, "device does not have pairing file"},
        {Kind::PasswordProtected, "device is locked"},
        {Kind::DeviceLocked, "device locked"},
        {Kind::NoEstablishedConnection, "no established connection"},
        {Kind::DeveloperModeNotEnabled, "Developer mode is not enabled"},
        {HeartbeatError::SleepyTime, "device went to sleep"},
        {HeartbeatError::Timeout, "heartbeat timeout"},
        {CdTunnelError::SizeMismatch, "proclaimed packet size does not match actual size"},
        {usbmuxd::UsbmuxdError::missing_field("DeviceID"), "request missing required field: DeviceID"},
        {usbmuxd::UsbmuxdError::connection_refused(), "device refused connection"},
        {services::afc::AfcError{services::afc::AfcError::ObjectNotFound}, "afc error: Object not found"},
        {services::afc::AfcError{services::afc::AfcError::MissingAttribute}, "afc error: Missing file attribute"},
        {xpc::XpcError::unknown_xpc_type(77), "unknown XPC type: 77"},
        {xpc::XpcError::http_go_away("bye"), "go away packet received: bye"},
        {services::core_device::CoreDeviceError::missing_field("image"),
         "device response missing required field `image`"},
        {services::dvt::DvtError::unknown_channel(5), "unknown channel: 5"},
        {InstallationProxyError{InstallationProxyError::Kind::OperationFailed, "nope"},
         "installation proxy operation failed: nope"},
        {PellixError::application_verification_failed("bad sig"), "Application verification failed: bad sig"},
        {TlsError{"handshake failure"}, "TLS error"},
    };
    // The debug form is printed on failure because message() can hide the cause: the
    // internal_error row drops its detail altogether.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
}

// debug() is the form for logs. It names the kind and shows what it carries, including details
// that message() leaves out.
TEST(PellixError, DebugForm) {
    EXPECT_EQ(PellixError(Kind::Timeout).debug(), "Timeout");
    // Here the numbers stay in constructor order, unlike in the message text.
    EXPECT_EQ(PellixError::not_enough_bytes(3, 8).debug(), "NotEnoughBytes(3, 8)");
    // Nested errors print inside their kind. The message for the same error is just "device socket
    // io failed".
    EXPECT_EQ(PellixError(IoError::unexpected_eof()).debug(), "Socket(UnexpectedEof: failed to fill whole buffer)");
    EXPECT_EQ(PellixError(HeartbeatError::SleepyTime).debug(), "Heartbeat(SleepyTime)");
    // Carried text is quoted, which sets it apart from names such as SleepyTime.
    EXPECT_EQ(PellixError::unknown_error_type("X").debug(), "UnknownErrorType(\"X\")");
}

// Pins a few positions in the enum. A kind inserted between NotEnoughBytes and InvalidArgument
// would move the latter from 36 to 37 and fail here, while one appended after the last pinned kind
// would not be noticed.
TEST(PellixError, KindNamesFollowDeclaredOrder) {
    EXPECT_EQ(static_cast<int>(Kind::Socket), 0);
    EXPECT_EQ(static_cast<int>(Kind::NotEnoughBytes), 10);
    EXPECT_EQ(static_cast<int>(Kind::InvalidArgument), 36);
    EXPECT_EQ(static_cast<int>(Kind::ApplicationVerificationFailed), 45);
    EXPECT_EQ(kind_name(Kind::PairingDialogResponsePending), "PairingDialogResponsePending");
}

TEST(PellixError, DeviceErrorMapping) {
    EXPECT_EQ(map("InvalidHostID")->kind(), Kind::InvalidHostID);
    // Plain names have to match exactly: case counts and surrounding blanks are not trimmed.
    EXPECT_FALSE(map("invalidhostid"));
    EXPECT_FALSE(map(" InvalidHostID"));
    EXPECT_FALSE(map("InvalidHostID "));
    EXPECT_FALSE(map(""));
    // The longer descriptions, in contrast, are found anywhere inside the text.
    EXPECT_EQ(map("xx NSDebugDescription=Canceled by user. yy")->kind(), Kind::CanceledByUser);
    // With both phrases present the cancellation wins although it stands second, so the order of
    // the checks inside the mapping matters.
    EXPECT_EQ(map("Developer mode is not enabled. NSDebugDescription=Canceled by user.")->kind(),
              Kind::CanceledByUser);
    EXPECT_EQ(map("oops: Developer mode is not enabled.")->kind(), Kind::DeveloperModeNotEnabled);
    // Two similar names with separate kinds and texts; they must not be merged.
    EXPECT_EQ(map("PasswordProtected")->message(), "device is locked");
    EXPECT_EQ(map("DeviceLocked")->message(), "device locked");
    // For these the device's name and the kind's name are the same, so one loop can check the
    // round trip.
    for (auto name : {"GetProhibited", "SessionInactive", "MalformedCommand", "UserDeniedPairing",
                      "UnsupportedWatchKey", "PairingDialogResponsePending"})
        EXPECT_EQ(kind_name(map(name)->kind()), name);

    // InternalError is refined by the reply: a known phrase anywhere in DetailedError turns it
    // into a more specific kind.
    auto image = map("InternalError",
                     plist::Dictionary{{"DetailedError", "x There is no matching entry in the device map for y"}});
    EXPECT_EQ(image->kind(), Kind::ImageNotMounted);
    // Any other detail keeps the kind. It can be read through text() but stays out of message().
    auto internal = map("InternalError", plist::Dictionary{{"DetailedError", "disk full"}});
    EXPECT_EQ(internal->kind(), Kind::InternalError);
    EXPECT_EQ(internal->text(), "disk full");
    EXPECT_EQ(internal->message(), "internal error");
    EXPECT_EQ(map("InternalError")->text(), "No context");
    // A value that is not a string is treated like a missing one.
    EXPECT_EQ(map("InternalError", plist::Dictionary{{"DetailedError", 3}})->text(), "No context");

    // This error reads ErrorDescription instead of DetailedError, and its message does include the
    // detail.
    EXPECT_EQ(map("ApplicationVerificationFailed", plist::Dictionary{{"ErrorDescription", "sig"}})->message(),
              "Application verification failed: sig");
    EXPECT_EQ(map("ApplicationVerificationFailed", plist::Dictionary{{"ErrorDescription", true}})->message(),
              "Application verification failed: No context");
    EXPECT_FALSE(map("SomethingElse"));
}

}  // namespace
}  // namespace pellix::error_test
