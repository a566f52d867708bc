#pragma once
// The AMFI lockdown service ("com.apple.amfi.lockdown"): Developer Mode's state, the
// switch in the phone's settings, and turning the mode on. Each operation sends
// {"action": n} and reads one reply dictionary.

#include "pellix/error.hpp"
#include "pellix/pellix.hpp"

#include <string_view>

namespace pellix::services::amfi {

class AmfiClient {
public:
    static constexpr std::string_view service_name() { return "com.apple.amfi.lockdown"; }
    /// Wraps the started service connection; nothing is exchanged.
    static Task<Result<AmfiClient>> from_stream(Pellix connection);

    explicit AmfiClient(Pellix connection) : connection_(std::move(connection)) {}
    AmfiClient(AmfiClient&&) noexcept = default;
    AmfiClient& operator=(AmfiClient&&) noexcept = default;

    /// Action 0: shows the Developer Mode switch in the phone's settings.
    Task<Result<void>> reveal_developer_mode_option_in_ui();
    /// Action 1: turns Developer Mode on (the phone then restarts).
    Task<Result<void>> enable_developer_mode();
    /// Action 2: confirms Developer Mode after that restart.
    Task<Result<void>> accept_developer_mode();
    /// Action 3: true when Developer Mode is on.
    Task<Result<bool>> get_developer_mode_status();

    Pellix& connection() { return connection_; }

private:
    Task<Result<plist::Dictionary>> request(int action);
    Task<Result<void>> simple(int action, std::string_view missing_text);

    Pellix connection_;
};

}  // namespace pellix::services::amfi
