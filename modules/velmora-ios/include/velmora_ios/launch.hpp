#pragma once
// Starting an installed iPhone app by its bundle identifier, through the Instruments
// process-control service over the CoreDevice tunnel. Every call builds its own
// connection chain and releases it at the end; nothing is kept between calls.

#include "velmora_ios/device.hpp"
#include "velmora_ios/screenshot/dvt_server.hpp"

#include "velmora_base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velmora_ios::launch {

using velmora_base::Task;

/// How the app launch and the location session reach a phone's developer services,
/// and how long they wait for them. The defaults are the real steps and limits; tests
/// script single steps and shorten the limits (the texts keep the real ones).
struct DeveloperServices {
    /// The phone's connection provider, or the lookup's error chain.
    std::function<Task<std::expected<screenshot::ProviderPtr, std::string>>(std::string udid)> provider_for;
    /// The phone's Instruments connection (`screenshot::build_dvt_server`).
    std::function<Task<std::expected<screenshot::DvtServer, velmora_base::FailureText>>(
        const pellix::provider::PellixProvider&)>
        build_dvt;
    /// Prepares the personalised developer image: nothing on success, else the text.
    std::function<Task<std::expected<void, std::string>>(std::string udid)> ensure;
    /// The Instruments connection and the channel request together: "the device's
    /// developer services did not answer within 30s".
    std::chrono::steady_clock::duration setup_limit = std::chrono::seconds(30);
    /// The answer to a launch: "could not launch {}: the device did not answer within 30s".
    std::chrono::steady_clock::duration launch_reply = std::chrono::seconds(30);
    /// A location request's outcome: "the device did not answer the location request".
    std::chrono::steady_clock::duration location_reply = std::chrono::seconds(5);
};

/// The real steps through usbmuxd at `discovery`; the image preparation is the one
/// the screenshots use.
DeveloperServices developer_services(device::DiscoveryOptions discovery = {});

/// Launches `bundle_id` (killing a running instance first) and returns its process
/// id. Texts: the provider's chain, `build_dvt_server`'s texts unchanged,
/// "process-control channel failed: {}", "could not launch {}: {}", and the two
/// time-outs of `DeveloperServices`; a missing developer service has the kind
/// `service_missing`. Nothing is retried here.
Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string udid, std::string bundle_id,
                                                                         const DeveloperServices& services);
Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string udid, std::string bundle_id);

}  // namespace velmora_ios::launch
