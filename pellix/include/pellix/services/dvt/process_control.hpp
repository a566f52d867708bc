#pragma once
// The Instruments process-control service: launches an app and reports its pid.

#include "pellix/services/dvt/remote_server.hpp"

namespace pellix::services::dvt {

class ProcessControlClient {
public:
    static constexpr std::string_view kIdentifier = "com.apple.instruments.server.services.processcontrol";

    /// Opens the process-control channel on `client`, which must outlive this object.
    static Task<Result<ProcessControlClient>> create(RemoteServerClient& client);
    ProcessControlClient() = default;
    explicit ProcessControlClient(Channel channel) : channel_(std::move(channel)) {}

    /// Launches `bundle_id`. Only the values of `arguments` are passed, in order.
    Task<Result<std::uint64_t>> launch_app(std::string bundle_id, std::optional<plist::Dictionary> environment,
                                           std::optional<plist::Dictionary> arguments, bool start_suspended,
                                           bool kill_existing);

private:
    Channel channel_;
};

}  // namespace pellix::services::dvt
