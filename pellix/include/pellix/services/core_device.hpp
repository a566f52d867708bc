#pragma once
// CoreDevice feature invocation: one request envelope sent over RemoteXPC, one reply
// read back, the feature's output or the device's error taken out of it.
//
// The reply is not matched to its request by any identifier: it is simply the next
// message on the reply stream, so one client carries one request at a time (every
// operation takes the client exclusively).

#include "pellix/error.hpp"
#include "pellix/services/core_device/error.hpp"
#include "pellix/plist.hpp"
#include "pellix/xpc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellix::services::core_device {

/// The CoreDevice version every envelope announces.
inline constexpr std::string_view kCoreDeviceVersion = "629.3";

/// {"originalComponentsCount", "components", "stringValue"} of a dotted version text.
/// Pieces that are not unsigned 64-bit decimals are skipped; never fails.
XpcDictionary create_xpc_version_from_string(std::string_view text);

/// A fresh random (version 4) UUID as 36 lower-case hyphenated characters.
std::string random_uuid_lower();

/// The request envelope with the given identifiers, keys in wire order. A missing
/// input is sent as an empty dictionary; the protocol version is 2 exactly when an
/// action is given.
XpcDictionary build_envelope(const std::optional<std::string>& feature, std::optional<XpcDictionary> input,
                             const std::optional<std::string>& action, std::string device_identifier,
                             std::string invocation_identifier);

/// The same with freshly generated identifiers.
XpcDictionary build_envelope(const std::optional<std::string>& feature, std::optional<XpcDictionary> input,
                             const std::optional<std::string>& action);

/// The feature's output out of a reply: "CoreDevice.output" whatever its kind; else
/// DeviceError for "CoreDevice.error", MissingField "CoreDevice.output" when neither
/// is there, MalformedField "(root)" for a reply that is no dictionary.
Result<plist::Value> interpret_reply(plist::Value reply);

/// The XPC dictionary form of a property-list input; InvalidArgument when the input
/// is not a dictionary or holds a value XPC cannot carry.
Result<XpcDictionary> plist_input_to_xpc(plist::Value input);

/// Feature invocation over one RemoteXPC connection, which it owns.
class CoreDeviceServiceClient {
public:
    /// RemoteXPC set-up and handshake on a stream connected to the service's port.
    static Task<Result<CoreDeviceServiceClient>> create(BoxedReadWrite stream);

    explicit CoreDeviceServiceClient(RemoteXpcClient inner) : inner_(std::move(inner)) {}
    CoreDeviceServiceClient(CoreDeviceServiceClient&&) noexcept = default;
    CoreDeviceServiceClient& operator=(CoreDeviceServiceClient&&) noexcept = default;

    /// The feature with no action identifier (protocol version 0).
    Task<Result<plist::Value>> invoke(std::string feature, std::optional<XpcDictionary> input);

    /// The feature with an action identifier (protocol version 2); `input` must be a
    /// dictionary.
    Task<Result<plist::Value>> invoke_with_plist_action(std::string feature, std::string action,
                                                        plist::Value input);

    /// Sends the envelope wanting a reply and interprets the next message on the
    /// reply stream.
    Task<Result<plist::Value>> invoke_inner(std::optional<std::string> feature, std::optional<XpcDictionary> input,
                                            std::optional<std::string> action);

    /// The connection, for clients that send messages of their own shape on it.
    RemoteXpcClient& inner() { return inner_; }

private:
    RemoteXpcClient inner_;
};

}  // namespace pellix::services::core_device
