#pragma once
// The installation proxy ("com.apple.mobile.installation_proxy"): the installed
// applications, looked up by application type.

#include "pellix/error.hpp"
#include "pellix/pellix.hpp"
#include "pellix/plist.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pellix {

/// A failed installation-proxy operation, or an application package that cannot be
/// read (held by `PellixError` as its InstallationProxy variant).
struct InstallationProxyError {
    enum class Kind : std::uint8_t { OperationFailed, MalformedPackageArchive };
    Kind kind = Kind::OperationFailed;
    /// The device's text for OperationFailed, the ZIP reader's message otherwise.
    std::string text;
    std::string message() const;
    std::string debug() const;
    bool operator==(const InstallationProxyError&) const = default;
};

}  // namespace pellix

namespace pellix::services::installation_proxy {

class InstallationProxyClient {
public:
    static constexpr std::string_view service_name() { return "com.apple.mobile.installation_proxy"; }
    /// Wraps the started service connection; nothing is exchanged.
    static Task<Result<InstallationProxyClient>> from_stream(Pellix connection);

    explicit InstallationProxyClient(Pellix connection) : connection_(std::move(connection)) {}
    InstallationProxyClient(InstallationProxyClient&&) noexcept = default;
    InstallationProxyClient& operator=(InstallationProxyClient&&) noexcept = default;

    /// One Lookup: bundle identifier to the application's information as the device
    /// sent it. The type defaults to "Any"; bundle identifiers narrow the lookup.
    Task<Result<std::unordered_map<std::string, plist::Value>>> get_apps(
        std::optional<std::string> application_type, std::optional<std::vector<std::string>> bundle_ids);

    Pellix& connection() { return connection_; }

private:
    Pellix connection_;
};

/// The Lookup request (pure): {"Command": "Lookup", "ClientOptions": {...}}.
plist::Dictionary lookup_request(std::optional<std::string> application_type,
                                 std::optional<std::vector<std::string>> bundle_ids);

}  // namespace pellix::services::installation_proxy
