/*
 * Runs the RSD handshake over a stream and turns the reply into a table of services keyed by name.
 * RsdHandshake::create drives the exchange: it finishes the client's own handshake, sends one
 * request carrying a new UUID, then gives the next root object to from_reply. Missing top-level
 * keys fail the whole reply, while a service that read_entry cannot use is logged and left out.
 */
#include "pellix/services/rsd.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

namespace pellix::services::rsd {
namespace {

// An unsigned 16-bit decimal: an optional "+", then digits only.
std::optional<std::uint16_t> parse_port(const std::string& s) {
    std::string_view v = s;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // Catches a lone "+" as well as "", since either would pass the digit loop untouched and come
    // out as port 0.
    if (v.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n is at most 65535 before the next multiplication and
        // 655359 after it, which cannot overflow 32 bits. "65536" goes from 6553 to 65536 and is
        // refused; "00080" gives 80.
        if (n > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

// Entitlement and port are required, and without them there is no result. Properties are optional:
// a missing or mistyped one never costs the service its place.
std::optional<RsdService> read_entry(const plist::Value& v) {
    const plist::Dictionary* d = v.as_dictionary();
    if (!d) {
        spdlog::warn("Service is not a dictionary!");
        return std::nullopt;
    }
    const plist::Value* ent = d->get("Entitlement");
    if (!ent || !ent->as_string()) {
        spdlog::warn("Service did not contain entitlement string");
        return std::nullopt;
    }
    const plist::Value* port = d->get("Port");
    // An absent port, a port that is not a string and text that does not parse all end as nullopt
    // and share one warning. A plist integer is therefore refused too.
    std::optional<std::uint16_t> p = port && port->as_string() ? parse_port(*port->as_string()) : std::nullopt;
    if (!p) {
        spdlog::warn("Service did not contain port string");
        return std::nullopt;
    }
    RsdService s{.entitlement = *ent->as_string(), .port = *p};
    const plist::Value* props = d->get("Properties");
    if (props && props->as_dictionary()) {
        const plist::Dictionary& pd = *props->as_dictionary();
        if (const plist::Value* x = pd.get("UsesRemoteXPC")) s.uses_remote_xpc = x->as_boolean().value_or(false);
        if (const plist::Value* f = pd.get("Features"); f && f->as_array()) {
            std::vector<std::string> features;
            // Elements that are not strings are skipped, so the list may be shorter than the
            // array, but the order is kept.
            for (const plist::Value& e : *f->as_array())
                if (const std::string* t = e.as_string()) features.push_back(*t);
            s.features = std::move(features);
        }
        if (const plist::Value* sv = pd.get("ServiceVersion")) s.service_version = sv->as_signed_integer();
    }
    return s;
}

}  // namespace

XpcUuid random_uuid() {
    XpcUuid u{};
    if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) {
        // The UUID only has to differ between handshakes; it guards nothing.
        for (auto& b : u) b = static_cast<std::uint8_t>(std::rand());
    }
    // Sets the version 4 and variant bits of a random UUID, leaving the other bits alone: 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
    return u;
}

XpcDictionary handshake_request(const XpcUuid& uuid) {
    XpcDictionary properties;
    properties.insert("RemoteXPCVersionFlags", XPCObject(std::uint64_t{0x0100000000000006}));
    properties.insert("SensitivePropertiesVisible", XPCObject(true));
    XpcDictionary d;
    // Spelled as a std::string because a bare literal converts to bool more readily than to
    // std::string, and XPCObject is also built from a bool.
    d.insert("MessageType", XPCObject(std::string("Handshake")));
    d.insert("MessagingProtocolVersion", XPCObject(std::uint64_t{7}));
    d.insert("UUID", XPCObject(uuid));
    d.insert("Properties", XPCObject(std::move(properties)));
    d.insert("Services", XPCObject(XpcDictionary()));
    return d;
}

std::expected<RsdHandshake, PellixError> RsdHandshake::from_reply(const plist::Value& reply) {
    const plist::Dictionary* top = reply.as_dictionary();
    const plist::Value* services = top ? top->get("Services") : nullptr;
    // Passing this check also proves that `top` is not null, which the later lookups rely on.
    if (!services || !services->as_dictionary())
        return std::unexpected(PellixError::unexpected_response("missing Services dictionary in RSD handshake"));
    RsdHandshake h;
    for (const auto& [name, entry] : *services->as_dictionary()) {
        if (auto s = read_entry(entry)) h.services.insert_or_assign(name, std::move(*s));
    }
    const plist::Value* version = top->get("MessagingProtocolVersion");
    std::optional<std::int64_t> v = version ? version->as_signed_integer() : std::nullopt;
    if (!v) return std::unexpected(PellixError::unexpected_response("missing MessagingProtocolVersion in RSD handshake"));
    h.protocol_version = static_cast<std::uint64_t>(*v);
    const plist::Value* uuid = top->get("UUID");
    if (!uuid || !uuid->as_string())
        return std::unexpected(PellixError::unexpected_response("missing UUID in RSD handshake"));
    h.uuid = *uuid->as_string();
    const plist::Value* props = top->get("Properties");
    if (!props || !props->as_dictionary())
        return std::unexpected(PellixError::unexpected_response("missing Properties dictionary in RSD handshake"));
    for (const auto& [k, val] : *props->as_dictionary()) h.properties.insert_or_assign(k, val);
    return h;
}

Task<std::expected<RsdHandshake, PellixError>> RsdHandshake::create(BoxedReadWrite stream) {
    // The stream moves into a client local to this coroutine, so the caller is left with the
    // parsed handshake and not with a connection.
    auto client = co_await RemoteXpcClient::create(std::move(stream));
    if (!client) co_return std::unexpected(std::move(client.error()));
    if (auto r = co_await client->do_handshake(); !r) co_return std::unexpected(std::move(r.error()));
    if (auto r = co_await client->send_object(handshake_request(random_uuid()), false); !r)
        co_return std::unexpected(std::move(r.error()));
    auto reply = co_await client->recv_root();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return from_reply(*reply);
}

}  // namespace pellix::services::rsd
