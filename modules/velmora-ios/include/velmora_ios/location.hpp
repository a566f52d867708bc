#pragma once
// A simulated GPS position on an iPhone, held over an Instruments connection.
//
// `start` opens a location actor for one phone: a task that owns the Instruments
// connection, the tunnel under it and the location-simulation channel, and carries
// out set and clear requests one at a time. The caller holds a `LocationSession`;
// when the last copy of it goes, the actor finishes what was already asked and ends.
// Ending does not clear the position on the phone. Nothing here is kept per phone.

#include "velmora_ios/launch.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace velmora_ios {

namespace location {

using velmora_base::Task;
using Outcome = std::expected<void, std::string>;

/// One request to the actor, with its one-shot outcome. Coordinates in degrees,
/// passed on unchanged.
struct Set {
    double lat = 0;
    double lon = 0;
    velmora_base::Oneshot<Outcome>::Sender reply;
};
struct Clear {
    velmora_base::Oneshot<Outcome>::Sender reply;
};
using Command = std::variant<Set, Clear>;
using Requests = velmora_base::Mailbox<Command>;

/// Requests that may wait for the actor.
inline constexpr std::size_t kQueueCapacity = 4;

struct Link;

}  // namespace location

/// The handle of one location actor. Copies share the actor.
class LocationSession {
public:
    explicit LocationSession(std::shared_ptr<location::Link> link) : link_(std::move(link)) {}

    /// Simulates the position. Waits for room in the queue without a limit, then at
    /// most 5 s: "the location session is no longer running", "the location session
    /// ended mid-request", "the device did not answer the location request", or the
    /// actor's "could not set the location: {}" (a refused position included).
    velmora_base::Task<location::Outcome> set(double lat, double lon);
    /// Stops the simulation; the same waits and texts, with "could not clear the
    /// location: {}".
    velmora_base::Task<location::Outcome> clear();

    /// True once the actor has ended or its Instruments connection has closed: every
    /// later request would fail, so the owner should start a new session.
    bool lost() const;

private:
    std::shared_ptr<location::Link> link_;
};

namespace location {

using ::velmora_ios::LocationSession;

/// Opens a new actor for the phone and returns once its location channel is open.
/// Texts: the provider's chain, `build_dvt_server`'s texts unchanged, "location
/// channel failed: {}", "the location session ended before it opened", and "the
/// device's developer services did not answer within 30s"; a missing developer
/// service has the kind `service_missing`.
Task<std::expected<LocationSession, velmora_base::FailureText>> start(std::string udid,
                                                                      const launch::DeveloperServices& services);
Task<std::expected<LocationSession, velmora_base::FailureText>> start(std::string udid);

/// `start`; when it fails with the kind `service_missing`, prepares the
/// developer image once and starts once more (that outcome unchanged). A failed
/// preparation: "{}; preparing the developer image also failed: {}".
Task<std::expected<LocationSession, std::string>> start_ready(std::string udid,
                                                              const launch::DeveloperServices& services);
Task<std::expected<LocationSession, std::string>> start_ready(std::string udid);

}  // namespace location
}  // namespace velmora_ios
