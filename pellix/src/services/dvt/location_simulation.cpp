/*
 * Sets or stops a simulated location through a channel of the remote server. Both calls send a
 * method name and then read one answer, so calls on a client must not overlap. Only the answer to
 * a new position is examined for an error.
 */
#include "pellix/services/dvt/location_simulation.hpp"

#include <fmt/format.h>

namespace pellix::services::dvt {

namespace {

// The service reports a refused position as an archived NSError instead of an
// acknowledgement; taking that for success would leave the caller believing the
// phone is somewhere it is not.
Result<void> check_answer(const Message& m) {
    if (!m.data) return {};
    const plist::Dictionary* d = m.data->as_dictionary();
    const plist::Value* cls = d ? d->get("$classname") : nullptr;
    // Returning here when the class is missing also covers a null dictionary, so d can be used
    // freely below.
    if (!cls || !cls->as_string() || *cls->as_string() != "NSError") return {};
    // The defaults keep the error readable when a field is absent: code 5 without a domain reads
    // "unknown domain error 5".
    std::string domain = "unknown domain";
    if (const plist::Value* v = d->get("NSDomain"); v && v->as_string()) domain = *v->as_string();
    std::string code = "?";
    if (const plist::Value* v = d->get("NSCode"); v && v->as_integer()) code = v->as_integer()->to_string();
    return std::unexpected(
        PellixError::unexpected_response(fmt::format("location simulation failed: {} error {}", domain, code)));
}

}  // namespace

Task<Result<LocationSimulationClient>> LocationSimulationClient::create(RemoteServerClient& client) {
    auto channel = co_await client.make_channel(std::string(kIdentifier));
    if (!channel) co_return std::unexpected(channel.error());
    co_return LocationSimulationClient(std::move(*channel));
}

Task<Result<void>> LocationSimulationClient::set(double latitude, double longitude) {
    // Both values are encoded before anything is sent, so a failure leaves the channel unused.
    // Their order must follow the method name, latitude first.
    auto lat = AuxValue::archived(plist::Value(latitude));
    auto lon = AuxValue::archived(plist::Value(longitude));
    if (!lat) co_return std::unexpected(lat.error());
    if (!lon) co_return std::unexpected(lon.error());
    std::vector<AuxValue> args{std::move(*lat), std::move(*lon)};
    if (auto r = co_await channel_.call_method(plist::Value("simulateLocationWithLatitude:longitude:"), std::move(args),
                                               true);
        !r)
        co_return std::unexpected(r.error());
    auto m = co_await channel_.read_message();
    if (!m) co_return std::unexpected(m.error());
    co_return check_answer(*m);
}

Task<Result<void>> LocationSimulationClient::clear() {
    if (auto r = co_await channel_.call_method(plist::Value("stopLocationSimulation"), std::nullopt, true); !r)
        co_return std::unexpected(r.error());
    // Read all the same, or the next call to set would take this answer for its own.
    auto m = co_await channel_.read_message();
    if (!m) co_return std::unexpected(m.error());
    co_return Result<void>{};  // the answer to a stop carries nothing we use
}

}  // namespace pellix::services::dvt
