// App launch through Instruments process control.

#include "velmora_ios/launch.hpp"

#include "velmora_ios/screenshot/seams.hpp"
#include "velmora_ios/service_missing.hpp"

#include "pellix/services/dvt/process_control.hpp"

#include "velmora_base/timeout.hpp"

namespace velmora_ios::launch {

namespace {

namespace dvt = pellix::services::dvt;
namespace vb = velmora_base;

// The wording is fixed while the wait itself is `services.setup_limit`, so a change to that limit
// needs a change here too.
constexpr std::string_view kSetupTimeout = "the device's developer services did not answer within 30s";

// The Instruments connection with its process-control channel; the channel refers
// to the client, which therefore stays in place.
struct Link {
    // Declared before `control` because members are destroyed in reverse order: the channel goes
    // first, while the client it refers to still exists.
    std::unique_ptr<screenshot::DvtServer> server;
    dvt::ProcessControlClient control;
};

}  // namespace

// Bundles the real provider lookup, connection set-up and image preparation as callables.
// `discovery` is captured by value, but a running `provider_for` task reads it from the stored
// lambda, so the returned object must outlive the tasks it starts.
DeveloperServices developer_services(device::DiscoveryOptions discovery) {
    DeveloperServices s;
    s.provider_for = [discovery](std::string udid) -> Task<std::expected<screenshot::ProviderPtr, std::string>> {
        co_return co_await device::provider_for(std::move(udid), discovery);
    };
    s.build_dvt = screenshot::build_dvt_server;
    s.ensure = [](std::string udid) -> Task<std::expected<void, std::string>> {
        const auto& shots = screenshot::default_seams();
        co_return co_await shots.ensure(std::nullopt, std::move(udid));
    };
    return s;
}

// Runs in three steps: find the provider, open the connection and its channel under `setup_limit`,
// then request the launch under `launch_reply`. `services` is held by reference across the
// suspensions, so the caller keeps it alive until the task is done.
Task<std::expected<std::uint64_t, vb::FailureText>> launch_app(std::string udid, std::string bundle_id,
                                                               const DeveloperServices& services) {
    auto provider = co_await services.provider_for(udid);
    if (!provider) co_return std::unexpected(vb::FailureText(std::move(provider.error())));

    using Built = std::expected<std::unique_ptr<Link>, vb::FailureText>;
    // Connection and channel are opened in one task so that a single limit covers both. It
    // captures nothing and takes references to objects that live in the outer coroutine's frame.
    auto setup = [](const DeveloperServices& services, const pellix::provider::PellixProvider& provider) -> Task<Built> {
        auto server = co_await services.build_dvt(provider);
        if (!server) co_return std::unexpected(std::move(server.error()));
        auto link = std::make_unique<Link>();
        // The server must reach its final place on the heap before the channel is created. The
        // channel refers to `server->client`, and handing the `Link` on later moves only pointers,
        // never the client.
        link->server = std::make_unique<screenshot::DvtServer>(std::move(*server));
        auto control = co_await dvt::ProcessControlClient::create(link->server->client);
        if (!control)
            co_return std::unexpected(
                service_failure(control.error(), "process-control channel failed: " + control.error().message()));
        link->control = std::move(*control);
        co_return link;
    };
    auto setting_up = setup(services, **provider);
    // The result has two layers: an empty outer one means the limit ran out, an inner error means
    // that set-up itself failed and carries its own text.
    auto built = co_await velmora_base::with_timeout(std::move(setting_up), services.setup_limit);
    if (!built) co_return std::unexpected(vb::FailureText(std::string(kSetupTimeout)));
    if (!*built) co_return std::unexpected(std::move(built->error()));
    std::unique_ptr<Link> link = std::move(**built);

    // The same request whether or not the app runs: not suspended, any running
    // instance killed first.
    auto launching = link->control.launch_app(bundle_id, std::nullopt, std::nullopt, false, true);
    // The reply has its own limit, separate from set-up. `link` stays in this frame meanwhile,
    // since the request runs over its channel.
    auto launched = co_await velmora_base::with_timeout(std::move(launching), services.launch_reply);
    if (!launched)
        co_return std::unexpected(
            vb::FailureText("could not launch " + bundle_id + ": the device did not answer within 30s"));
    if (!*launched)
        co_return std::unexpected(
            service_failure(launched->error(), "could not launch " + bundle_id + ": " + launched->error().message()));
    co_return **launched;
}

Task<std::expected<std::uint64_t, vb::FailureText>> launch_app(std::string udid, std::string bundle_id) {
    // Static because the coroutine below keeps a reference to it while suspended; one set also
    // serves every call of this overload.
    static const DeveloperServices services = developer_services();
    co_return co_await launch_app(std::move(udid), std::move(bundle_id), services);
}

}  // namespace velmora_ios::launch
