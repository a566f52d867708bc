// The location actor and its handle.

#include "velmora_ios/location.hpp"

#include "velmora_ios/service_missing.hpp"

#include "pellix/services/dvt/location_simulation.hpp"

#include "velmora_base/timeout.hpp"

#include <algorithm>
#include <atomic>

namespace velmora_ios {

namespace location {

namespace {

namespace dvt = pellix::services::dvt;
namespace vb = velmora_base;
using Ready = vb::Oneshot<Outcome>;
/// The actor's report that its channel opened, or why it did not.
using Opened = vb::Oneshot<std::expected<void, vb::FailureText>>;

// Used for both halves of the set-up, the connection and the channel. The wait itself comes from
// `services.setup_limit`, so text and limit must change together.
constexpr std::string_view kSetupTimeout = "the device's developer services did not answer within 30s";

}  // namespace

// What the handles share: the queue, the actor's connection for `lost`, and the
// end of the actor. The last handle going tells the actor no request will follow.
struct Link {
    std::shared_ptr<Requests> requests;
    // Weak, so that handles do not keep the connection open: the actor owns it, and once the actor
    // lets go, `lost` finds nothing to lock.
    std::weak_ptr<screenshot::DvtServer> server;
    std::shared_ptr<std::atomic<bool>> ended;
    std::chrono::steady_clock::duration reply_limit;

    // Runs when the last handle goes. It can only do so because the actor is given the queue and
    // the flag, not the `Link` itself.
    ~Link() { requests->finish(); }
};

namespace {

// Takes everything by value or shared ownership because it runs detached and may outlive the call
// that started it. It reports through `ready` exactly once on its normal paths, then serves the
// queue.
Task<void> run(std::shared_ptr<screenshot::DvtServer> server, std::shared_ptr<Requests> requests, Opened::Sender ready,
               std::shared_ptr<std::atomic<bool>> ended, std::chrono::steady_clock::duration channel_limit) {
    // Its destructor runs on every way out, a failed opening included. The flag is set before the
    // queue closes, so a caller whose request is refused by the closed queue already sees `lost`
    // return true.
    struct End {
        std::atomic<bool>& ended;
        Requests& requests;
        ~End() {
            ended.store(true);
            requests.close();
        }
    } at_end{*ended, *requests};

    auto opening = dvt::LocationSimulationClient::create(server->client);
    auto opened = co_await velmora_base::with_timeout(std::move(opening), channel_limit);
    if (!opened) {
        ready.send(std::unexpected(vb::FailureText(std::string(kSetupTimeout))));
        co_return;
    }
    if (!*opened) {
        ready.send(
            std::unexpected(service_failure(opened->error(), "location channel failed: " + opened->error().message())));
        co_return;
    }
    dvt::LocationSimulationClient channel = std::move(**opened);
    // Releases `start`, which waits for this report before it hands out a session.
    ready.send(std::expected<void, vb::FailureText>{});

    // A failed request leaves the actor serving: the owner decides when to start anew.
    for (;;) {
        // Requests are handled one at a time: the next is taken only after the device has answered
        // the last, so positions are applied in queue order. An empty result means that no more
        // will come and ends the actor.
        auto command = co_await requests->recv();
        if (!command) break;
        if (auto* set = std::get_if<Set>(&*command)) {
            auto done = co_await channel.set(set->lat, set->lon);
            if (done)
                set->reply.send(Outcome{});
            else
                set->reply.send(std::unexpected("could not set the location: " + done.error().message()));
        } else {
            auto& clear = std::get<Clear>(*command);
            auto done = co_await channel.clear();
            if (done)
                clear.reply.send(Outcome{});
            else
                clear.reply.send(std::unexpected("could not clear the location: " + done.error().message()));
        }
    }
    // Nothing is sent to the phone here: the position stays as the last request left it.
}

// Queues the command and waits for its answer. The three errors tell apart an actor already gone,
// a device too slow and an actor that ended before answering. `link` is a reference, so the
// session must stay alive until the task completes.
Task<Outcome> ask(const std::shared_ptr<Link>& link, Command command, Ready::Receiver reply) {
    const bool queued = co_await link->requests->send(std::move(command));
    if (!queued) co_return std::unexpected(std::string("the location session is no longer running"));
    // Taking the receiver as a parameter moves it into the task, so it lives as long as the wait
    // does.
    auto receive = [](Ready::Receiver rx) -> Task<std::optional<Outcome>> { co_return co_await rx.recv(); };
    auto receiving = receive(std::move(reply));
    // The limit ends only this wait. The command is already queued, so the actor may still carry
    // it out after the caller was told of the time-out.
    auto answer = co_await velmora_base::with_timeout(std::move(receiving), link->reply_limit);
    if (!answer) co_return std::unexpected(std::string("the device did not answer the location request"));
    if (!*answer) co_return std::unexpected(std::string("the location session ended mid-request"));
    co_return std::move(**answer);
}

}  // namespace

// Opens the connection, starts the actor and returns a session only once the channel is open. On
// failure no handle is given out.
Task<std::expected<LocationSession, vb::FailureText>> start(std::string udid,
                                                            const launch::DeveloperServices& services) {
    // Taken before the provider lookup, so the time that lookup needs is also deducted from the
    // channel's share.
    const auto began = std::chrono::steady_clock::now();
    std::shared_ptr<screenshot::DvtServer> server;
    {
        auto provider = co_await services.provider_for(udid);
        if (!provider) co_return std::unexpected(vb::FailureText(std::move(provider.error())));
        using Built = std::expected<std::shared_ptr<screenshot::DvtServer>, vb::FailureText>;
        auto build = [](const launch::DeveloperServices& services,
                        const pellix::provider::PellixProvider& provider) -> Task<Built> {
            auto built = co_await services.build_dvt(provider);
            if (!built) co_return std::unexpected(std::move(built.error()));
            co_return std::make_shared<screenshot::DvtServer>(std::move(*built));
        };
        auto building = build(services, **provider);
        auto built = co_await velmora_base::with_timeout(std::move(building), services.setup_limit);
        if (!built) co_return std::unexpected(vb::FailureText(std::string(kSetupTimeout)));
        if (!*built) co_return std::unexpected(std::move(built->error()));
        server = std::move(**built);
    }  // the provider is released; the tunnel lives with the server

    // The channel request gets what is left of the set-up limit.
    const auto spent = std::chrono::steady_clock::now() - began;
    // With a limit of 30s and 12s spent, the channel gets 18s. If nothing is left, it still gets
    // 1ms, because the difference could be zero or negative.
    const auto channel_limit = std::max<std::chrono::steady_clock::duration>(services.setup_limit - spent,
                                                                             std::chrono::milliseconds(1));
    auto link = std::make_shared<Link>();
    link->requests = std::make_shared<Requests>(kQueueCapacity);
    // Must come before `server` is moved into the actor below; afterwards there would be nothing
    // to observe.
    link->server = server;
    link->ended = std::make_shared<std::atomic<bool>>(false);
    link->reply_limit = services.location_reply;
    auto [ready_tx, ready_rx] = Opened::make();
    auto actor = run(std::move(server), link->requests, std::move(ready_tx), link->ended, channel_limit);
    // Nobody awaits the actor from here on; the queue is the way to end it.
    velmora_base::spawn_detached(velmora_base::runtime_executor(), std::move(actor), "ios-location");

    // An empty result means that the sender went away without reporting, which differs from a
    // reported failure to open.
    auto opened = co_await ready_rx.recv();
    if (!opened) co_return std::unexpected(vb::FailureText("the location session ended before it opened"));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    co_return LocationSession(std::move(link));
}

Task<std::expected<LocationSession, vb::FailureText>> start(std::string udid) {
    static const launch::DeveloperServices services = launch::developer_services();
    co_return co_await start(std::move(udid), services);
}

// Tries a plain start first and prepares the developer image only if the failure is
// `service_missing`; other failures are returned at once. After preparing, it starts once more and
// returns that result, whatever it is.
Task<std::expected<LocationSession, std::string>> start_ready(std::string udid,
                                                              const launch::DeveloperServices& services) {
    auto first = co_await start(udid, services);
    if (first) co_return std::move(*first);
    if (first.error().kind != vb::FailureKind::service_missing) co_return std::unexpected(std::move(first.error()));
    auto prepared = co_await services.ensure(udid);
    // Both texts are kept, so the reader sees why preparation was needed as well as why it failed.
    if (!prepared)
        co_return std::unexpected(first.error() + "; preparing the developer image also failed: " + prepared.error());
    co_return co_await start(std::move(udid), services);
}

Task<std::expected<LocationSession, std::string>> start_ready(std::string udid) {
    static const launch::DeveloperServices services = launch::developer_services();
    co_return co_await start_ready(std::move(udid), services);
}

}  // namespace location

// The sending half travels with the command to the actor, the receiving half stays here, so each
// answer reaches the request it belongs to. The session must outlive the returned task, which uses
// `link_`.
velmora_base::Task<location::Outcome> LocationSession::set(double lat, double lon) {
    auto [tx, rx] = location::Ready::make();
    location::Command command = location::Set{lat, lon, std::move(tx)};
    co_return co_await location::ask(link_, std::move(command), std::move(rx));
}

velmora_base::Task<location::Outcome> LocationSession::clear() {
    auto [tx, rx] = location::Ready::make();
    location::Command command = location::Clear{std::move(tx)};
    co_return co_await location::ask(link_, std::move(command), std::move(rx));
}

// Tells the owner when to start a new session. It is true once the actor has ended, its connection
// is gone or the client reports itself closed; a single refused request does not make it true.
bool LocationSession::lost() const {
    if (link_->ended->load()) return true;
    // The lock keeps the server alive while its client is asked, even if the actor ends at the
    // same moment.
    auto server = link_->server.lock();
    return !server || server->client.is_closed();
}

}  // namespace velmora_ios
