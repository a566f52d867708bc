#pragma once
// The client of lockdown, the phone's control service on port 62078: read values
// (GetValue), prove the pairing in a session (StartSession, then TLS on the same
// stream) and start a service by name (StartService).

#include "pellix/error.hpp"
#include "pellix/pairing_file.hpp"
#include "pellix/pellix.hpp"
#include "pellix/plist.hpp"
#include "pellix/provider.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellix::services::lockdown {

class LockdownClient {
public:
    static constexpr std::uint16_t kPort = 62078;

    explicit LockdownClient(Pellix connection) : connection_(std::move(connection)) {}

    static constexpr std::string_view service_name() { return "com.apple.mobile.lockdown"; }
    /// Wraps an already open lockdown connection.
    static Task<Result<LockdownClient>> from_stream(Pellix connection);
    /// Opens port 62078 through the provider; nothing is sent yet.
    static Task<Result<LockdownClient>> connect(const provider::PellixProvider& provider);

    /// The reply's "Value", whatever its type.
    Task<Result<plist::Value>> get_value(std::optional<std::string> key, std::optional<std::string> domain);
    /// StartSession and the TLS upgrade; returns the legacy flag (iOS below 5).
    Task<Result<bool>> start_session(const pairing_file::PairingFile& pairing_file);
    /// (port, whether the service's connection must use TLS).
    Task<Result<std::pair<std::uint16_t, bool>>> start_service(std::string name);
    Task<Result<std::pair<std::uint16_t, bool>>> start_service_with_escrow(std::string name,
                                                                           std::optional<std::vector<std::uint8_t>> bag);

    const std::optional<std::string>& session_id() const { return session_id_; }
    Pellix& connection() { return connection_; }

private:
    Pellix connection_;
    std::optional<std::string> session_id_;
};

/// True when a ProductVersion text names an iOS major version below 5.
bool is_legacy_product_version(std::string_view version);

}  // namespace pellix::services::lockdown
