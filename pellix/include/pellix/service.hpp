#pragma once
// `PellixService`: the clients of services that lockdown starts. A client type
// gives its service name and how it builds itself on a started connection; the
// shared `connect_service` flow does the rest the same way for every service:
//
//   lockdown on 62078 -> pair record -> session (TLS) -> "UniqueDeviceID" ->
//   StartService -> the service port -> TLS when lockdown asks (second record read)
//   -> the client's from_stream -> lockdown dropped.

#include "pellix/error.hpp"
#include "pellix/pellix.hpp"
#include "pellix/provider.hpp"
#include "pellix/services/lockdown.hpp"

#include <concepts>
#include <string_view>

namespace pellix {

template <class T>
concept PellixService = requires(Pellix connection) {
    { T::service_name() } -> std::convertible_to<std::string_view>;
    { T::from_stream(std::move(connection)) } -> std::same_as<Task<Result<T>>>;
};

/// Starts `T`'s service on the device behind `provider` and builds the client.
template <PellixService T>
Task<Result<T>> connect_service(const provider::PellixProvider& provider) {
    using services::lockdown::LockdownClient;
    auto lockdown = co_await LockdownClient::connect(provider);
    if (!lockdown) co_return std::unexpected(std::move(lockdown.error()));
    bool legacy = false;
    {
        auto record = co_await provider.get_pairing_file();
        if (!record) co_return std::unexpected(std::move(record.error()));
        auto session = co_await lockdown->start_session(*record);
        if (!session) co_return std::unexpected(std::move(session.error()));
        legacy = *session;
    }  // the record is dropped as soon as the session runs
    std::optional<std::string> udid;
    if (auto v = co_await lockdown->get_value(std::string("UniqueDeviceID"), std::nullopt); v && v->as_string())
        udid = *v->as_string();
    auto started = co_await lockdown->start_service(std::string(T::service_name()));
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto service = co_await provider.connect(started->first);
    if (!service) co_return std::unexpected(std::move(service.error()));
    if (started->second) {
        auto record = co_await provider.get_pairing_file();
        if (!record) co_return std::unexpected(std::move(record.error()));
        if (auto r = co_await service->start_session(*record, legacy); !r) co_return std::unexpected(std::move(r.error()));
    }
    if (udid) service->set_udid(std::move(udid));
    auto client = co_await T::from_stream(std::move(*service));
    // `lockdown` closes only here, after the client was built (or failed to be).
    co_return client;
}

}  // namespace pellix
