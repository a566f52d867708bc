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
    template <class Stream>
    static Task<std::expected<RsdHandshake, PellixError>> create(Stream stream) {
        auto client = co_await RemoteXpcClient<Stream>::create(std::move(stream));
        if (!client) co_return std::unexpected(std::move(client.error()));
        if (auto r = co_await client->do_handshake(); !r) co_return std::unexpected(std::move(r.error()));
        if (auto r = co_await client->send_object(handshake_request(random_uuid()), false); !r)
            co_return std::unexpected(std::move(r.error()));
        auto reply = co_await client->recv_root();
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return from_reply(*reply);
    }
};

}  // namespace pellix::services::rsd
