/*
 * Talks to the device's lockdown service to read values, open a session and have other services
 * started. Each exchange is a property list request followed by its reply on the connection the
 * client owns, so calls on one client must run one after another. Opening a session first reads
 * the product version through the ordinary value query, and the outcome decides the legacy flag
 * passed to the connection's own session start. Starting a service only reports a port and whether
 * TLS is wanted; connecting there is left to the caller.
 */
#include "pellix/services/lockdown.hpp"

#include <spdlog/spdlog.h>

namespace pellix::services::lockdown {

// Judges only the part before the first dot, or the whole text if there is none. "4.3.5" gives 4
// and is legacy; "17.0" counts 1, then 17, and is not. Text that can't be read as a number counts
// as not legacy.
bool is_legacy_product_version(std::string_view version) {
    std::string_view major = version.substr(0, version.find('.'));
    // One leading plus is accepted, so "+4" reads as 4, while "+" alone ends up empty and returns
    // false.
    if (!major.empty() && major.front() == '+') major.remove_prefix(1);
    if (major.empty()) return false;
    std::uint64_t value = 0;
    for (char c : major) {
        // This check goes on for each character, so "4x" is rejected although its first digit
        // alone would be legacy.
        if (c < '0' || c > '9') return false;
        // Any value of 5 or more is not legacy; stop counting before it can overflow.
        if (value < 5) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value < 5;
}

Task<Result<LockdownClient>> LockdownClient::from_stream(Pellix connection) {
    co_return LockdownClient(std::move(connection));
}

Task<Result<LockdownClient>> LockdownClient::connect(const provider::PellixProvider& provider) {
    auto conn = co_await provider.connect(kPort);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return LockdownClient(std::move(*conn));
}

// Absent key or domain entries are left out of the request, not sent empty. The result is a copy,
// because the reply it sits in ends with this call.
Task<Result<plist::Value>> LockdownClient::get_value(std::optional<std::string> key, std::optional<std::string> domain) {
    plist::Dictionary req;
    req.insert("Label", connection_.label());
    req.insert("Request", "GetValue");
    if (key) req.insert("Key", std::move(*key));
    if (domain) req.insert("Domain", std::move(*domain));
    if (auto r = co_await connection_.send_plist(std::move(req)); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const plist::Value* value = reply->get("Value");
    if (!value) co_return std::unexpected(PellixError::unexpected_response("missing Value in GetValue response"));
    co_return *value;
}

// On success the caller gets back the legacy flag that was used for the session.
Task<Result<bool>> LockdownClient::start_session(const pairing_file::PairingFile& pairing_file) {
    if (!connection_.socket()) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    bool legacy = false;
    // A failed query or a version that isn't a string doesn't stop the session; the flag just
    // stays false. The query finishes its own request and reply before StartSession is sent, so
    // the two replies can't be confused.
    if (auto v = co_await get_value(std::string("ProductVersion"), std::nullopt); v && v->as_string())
        legacy = is_legacy_product_version(*v->as_string());

    plist::Dictionary req;
    req.insert("Label", connection_.label());
    req.insert("Request", "StartSession");
    req.insert("HostID", pairing_file.host_id);
    req.insert("SystemBUID", pairing_file.system_buid);
    if (auto r = co_await connection_.send_plist(std::move(req)); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A missing flag and one of the wrong type give the same error. A false flag is refused as
    // well, since the steps below have no path for a session without SSL.
    const plist::Value* ssl = reply->get("EnableSessionSSL");
    const auto enabled = ssl ? ssl->as_boolean() : std::nullopt;
    if (!enabled)
        co_return std::unexpected(PellixError::unexpected_response("missing EnableSessionSSL in StartSession response"));
    if (!*enabled)
        co_return std::unexpected(PellixError::unexpected_response("EnableSessionSSL is false in StartSession response"));
    const plist::Value* sid = reply->get("SessionID");
    // The ID is optional: a reply without one is accepted and clears any ID kept from an earlier
    // session.
    session_id_ = sid && sid->as_string() ? std::optional<std::string>(*sid->as_string()) : std::nullopt;
    if (auto r = co_await connection_.start_session(pairing_file, legacy); !r) co_return std::unexpected(std::move(r.error()));
    co_return legacy;
}

Task<Result<std::pair<std::uint16_t, bool>>> LockdownClient::start_service(std::string name) {
    co_return co_await start_service_with_escrow(std::move(name), std::nullopt);
}

Task<Result<std::pair<std::uint16_t, bool>>> LockdownClient::start_service_with_escrow(
    std::string name, std::optional<std::vector<std::uint8_t>> bag) {
    plist::Dictionary req;
    req.insert("Request", "StartService");
    req.insert("Service", std::move(name));
    if (bag) req.insert("EscrowBag", plist::Data(std::move(*bag)));
    if (auto r = co_await connection_.send_plist(std::move(req)); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const plist::Value* ssl = reply->get("EnableServiceSSL");
    // Unlike the port, this flag may be missing or of another type, which counts as no TLS.
    const bool tls = ssl && ssl->as_boolean() ? *ssl->as_boolean() : false;
    const plist::Value* port = reply->get("Port");
    const auto p = port ? port->as_integer() : std::nullopt;
    if (!p) {
        spdlog::error("Response didn't contain an integer port");
        co_return std::unexpected(PellixError::unexpected_response("missing Port in StartService response"));
    }
    // An integer such as -1 passes the check above but has no unsigned form, so it gets its own
    // error.
    const auto u = p->as_unsigned();
    if (!u) {
        spdlog::error("Port isn't an unsigned integer!");
        co_return std::unexpected(PellixError::unexpected_response("Port is not an unsigned integer in StartService response"));
    }
    co_return std::pair<std::uint16_t, bool>{static_cast<std::uint16_t>(*u & 0xFFFF), tls};
}

}  // namespace pellix::services::lockdown
