/*
 * Looks up installed apps by sending a property list request and turning the reply into a map, and
 * words this service's errors. A lookup is one request followed by one reply on the client's own
 * connection, so lookups on one client must not overlap. The error texts come from a table that
 * both text functions search by kind, and compile-time checks keep that table in step with the
 * enum.
 */
#include "pellix/services/installation_proxy.hpp"

#include "error_text.hpp"

namespace pellix::services::installation_proxy {

Task<Result<InstallationProxyClient>> InstallationProxyClient::from_stream(Pellix connection) {
    co_return InstallationProxyClient(std::move(connection));
}

// The type filter goes out in each request, as "Any" when the caller gives none. The ID filter is
// left out when absent, but a list that is present and empty is still sent as an empty array.
plist::Dictionary lookup_request(std::optional<std::string> application_type,
                                 std::optional<std::vector<std::string>> bundle_ids) {
    plist::Dictionary options;
    options.insert("ApplicationType", plist::Value(application_type ? std::move(*application_type) : std::string("Any")));
    if (bundle_ids) {
        plist::Array ids;
        ids.reserve(bundle_ids->size());
        for (auto& id : *bundle_ids) ids.emplace_back(std::move(id));
        options.insert("BundleIDs", plist::Value(std::move(ids)));
    }
    plist::Dictionary req;
    req.insert("Command", plist::Value("Lookup"));
    req.insert("ClientOptions", plist::Value(std::move(options)));
    return req;
}

Task<Result<std::unordered_map<std::string, plist::Value>>> InstallationProxyClient::get_apps(
    std::optional<std::string> application_type, std::optional<std::vector<std::string>> bundle_ids) {
    auto req = lookup_request(std::move(application_type), std::move(bundle_ids));
    if (auto r = co_await connection_.send_plist(std::move(req)); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // These pointers reach into the reply, which must stay alive while they are used. They are
    // non-const so that each app's info can be moved into the result.
    plist::Value* result = reply->get("LookupResult");
    plist::Dictionary* apps = result ? result->as_dictionary() : nullptr;
    if (!apps) co_return std::unexpected(PellixError::unexpected_response("missing LookupResult dictionary in response"));
    std::unordered_map<std::string, plist::Value> out;
    out.reserve(apps->size());
    for (auto& [id, info] : *apps) out.insert_or_assign(id, std::move(info));
    co_return out;
}

}  // namespace pellix::services::installation_proxy

namespace pellix {

namespace {

using InstallationProxyErrorRow = error_text::Row<InstallationProxyError::Kind>;
constexpr InstallationProxyErrorRow kInstallationProxyErrorRows[] = {
    {InstallationProxyError::Kind::OperationFailed, "OperationFailed", error_text::Carries::Text,
     "installation proxy operation failed: {}"},
    {InstallationProxyError::Kind::MalformedPackageArchive, "MalformedPackageArchive", error_text::Carries::Text,
     "malformed package archive: {}"},
};
// The row count must be the last kind's value plus one, here 1 + 1 = 2. A kind added at the end
// needs a new row and its name in this check.
static_assert(std::size(kInstallationProxyErrorRows) ==
              static_cast<std::size_t>(InstallationProxyError::Kind::MalformedPackageArchive) + 1);
static_assert(error_text::in_declared_order(kInstallationProxyErrorRows));
static_assert(error_text::payloads_carried(kInstallationProxyErrorRows));

}  // namespace

std::string InstallationProxyError::message() const {
    return error_text::message(error_text::find(kInstallationProxyErrorRows, kind), text);
}

std::string InstallationProxyError::debug() const {
    return error_text::debug(error_text::find(kInstallationProxyErrorRows, kind), text);
}

}  // namespace pellix
