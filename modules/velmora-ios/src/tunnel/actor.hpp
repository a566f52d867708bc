#pragma once
// Between the handle and its actor: what `start` hands the actor task, and the
// start sequence with the provider lookup and the actor body replaceable, so the
// handle and registry rules are tested without a device.

#include "velmora_ios/tunnel/cleanup.hpp"
#include "velmora_ios/tunnel/frames.hpp"
#include "velmora_ios/tunnel/handle.hpp"
#include "velmora_ios/tunnel/services.hpp"
#include "velmora_ios/tunnel/settings.hpp"

#include "tunnel/tunnel_internal.hpp"

#include "pellix/services/core_device/display_stream/negotiation.hpp"

#include <cstdio>
#include <functional>
#include <string>

namespace velmora_ios::tunnel {

/// One line of the tunnel's log on standard error.
inline void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

/// The actor's answer to its start: built, or the build's failure.
using StartReply = std::expected<void, velmora_base::FailureText>;

struct ActorArgs {
    std::shared_ptr<TunnelShared> shared;
    std::unique_ptr<pellix::provider::PellixProvider> provider;
    std::shared_ptr<velmora_base::Mailbox<TunnelRequest>> requests;
    FrameSender frames;
    std::weak_ptr<TunnelHandle> handle;
    velmora_base::Oneshot<StartReply>::Sender ready;
    bool video = true;
    TunnelSettings settings;
};

using ProviderLookup = std::function<Task<std::expected<std::unique_ptr<pellix::provider::PellixProvider>, std::string>>(
    std::string udid)>;
using ActorBody = std::function<Task<void>(ActorArgs)>;

/// `TunnelHandle::start` with its two outside steps given.
Task<std::expected<std::shared_ptr<TunnelHandle>, velmora_base::FailureText>> start_tunnel(std::string udid,
                                                                                            bool video,
                                                                                            TunnelSettings settings,
                                                                                            ProviderLookup lookup,
                                                                                            ActorBody body);

/// What the build leaves the actor for its whole life.
struct BuiltTunnel {
    Adapter adapter;
    pellix::services::rsd::RsdHandshake rsd;
    DisplayClient display;
    pellix::netstack::UdpSocket audio;
    pellix::netstack::UdpSocket video;
    std::uint32_t sender_ssrc = 0;
    std::optional<frame::Size> screen;
};

/// The call-information record both offers carry.
pellix::services::core_device::CallInfoBlob call_info();

/// The build sequence; the first failing step's message (a service the device does
/// not offer of kind `service_missing`).
Task<std::expected<BuiltTunnel, velmora_base::FailureText>> build_tunnel(const pellix::provider::PellixProvider& provider,
                                                                         std::string udid, bool video,
                                                                         const TunnelSettings& settings);

/// The best-effort size probe: up to `probe_attempts` screenshots, `probe_pause`
/// apart; nothing (and a "no crop" line) when none gives a PNG size.
Task<std::optional<frame::Size>> probe_screen_size(Adapter& adapter, const pellix::services::rsd::RsdHandshake& rsd,
                                                   std::string udid, const TunnelSettings& settings);

/// The actor task: the build, the loop, the stop sequence.
Task<void> run_tunnel_actor(ActorArgs args);

}  // namespace velmora_ios::tunnel
