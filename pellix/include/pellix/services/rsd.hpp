#pragma once
// RSD (remote service discovery): the first exchange over the device tunnel. We
// announce ourselves over RemoteXPC and receive the table of tunnelled services with
// their ports; every later tunnelled service is reached through that table.

#include "pellix/error.hpp"
#include "pellix/plist.hpp"
#include "pellix/xpc.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pellix::services::rsd {

/// One entry of the table; its name is the map key.
struct RsdService {
    std::string entitlement;
    std::uint16_t port = 0;
    bool uses_remote_xpc = false;
    std::optional<std::vector<std::string>> features;
    std::optional<std::int64_t> service_version;
    bool operator==(const RsdService&) const = default;
};

/// The handshake request: a Handshake dictionary carrying `uuid`.
XpcDictionary handshake_request(const XpcUuid& uuid);

/// A new random (version 4) UUID.
XpcUuid random_uuid();

struct RsdHandshake {
    std::unordered_map<std::string, RsdService> services;
    std::uint64_t protocol_version = 0;
    std::unordered_map<std::string, plist::Value> properties;
    std::string uuid;

    /// Reads the device's reply (already converted from XPC). Defective service
    /// entries are logged and left out; a reply of the wrong shape is
    /// UnexpectedResponse.
    static std::expected<RsdHandshake, PellixError> from_reply(const plist::Value& reply);

    /// The whole handshake over a stream connected to the RSD port. The stream is
    /// closed when this ends, whatever the outcome.
    static Task<std::expected<RsdHandshake, PellixError>> create(BoxedReadWrite stream);
};

}  // namespace pellix::services::rsd
