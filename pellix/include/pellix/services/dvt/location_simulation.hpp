#pragma once
// The Instruments location-simulation service: sets or clears a simulated position.

#include "pellix/services/dvt/remote_server.hpp"

namespace pellix::services::dvt {

class LocationSimulationClient {
public:
    static constexpr std::string_view kIdentifier = "com.apple.instruments.server.services.LocationSimulation";

    /// Opens the location channel on `client`, which must outlive this object.
    static Task<Result<LocationSimulationClient>> create(RemoteServerClient& client);
    LocationSimulationClient() = default;
    explicit LocationSimulationClient(Channel channel) : channel_(std::move(channel)) {}

    /// Degrees. An answer carrying an error object fails with UnexpectedResponse.
    Task<Result<void>> set(double latitude, double longitude);
    Task<Result<void>> clear();

private:
    Channel channel_;
};

}  // namespace pellix::services::dvt
