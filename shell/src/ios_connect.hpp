#pragma once
// The iPhone's connect path and what it shares with the input-mode switch: the
// version gate, the developer-service probes, the bridge search, the tunnel start
// with its developer-image repair and the keyboard link over the cable.
#include "app_lib/app.hpp"
#include "app_lib/router.hpp"
#include "app_lib/state.hpp"

#include "velmora_device/connect.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::ios_connect {

/// The version gate on an iOS version text: the tunnel modes need a major version of
/// 27 or more. A text whose part before the first "." is not an unsigned 32-bit
/// decimal (one leading "+" allowed) says nothing and passes, as does none.
bool tunnel_supported_for(const std::optional<std::string>& version);

/// The `ios_version` of the first entry for `udid` in the iPhone list; none when the
/// list fails or lacks it.
velmora_base::Task<std::optional<std::string>> ios_version_of(std::string udid);

/// `tunnel_supported_for` the phone's listed version.
velmora_base::Task<bool> ios_tunnel_supported(std::string udid);

/// Probes the tunnel's developer services and prepares the developer image when they
/// are missing. A failed probe is written and let through; only a failed image
/// preparation fails, with its text (kind `developer_mode_off` when that is why).
velmora_base::Task<std::expected<void, CommandError>> ensure_tunnel_services(std::string udid, std::string version);
/// The same for the classic screenshot service.
velmora_base::Task<std::expected<void, CommandError>> ensure_classic_image(std::string udid, std::string version);

/// A Bluetooth bridge found for the session, shared behind its lock.
using velmora_device::FoundBridge;
/// The bridge on the port `UART_HID_PORT` names (no other port is tried then), else
/// the first one among the serial ports. The serial handshakes run on the pool.
velmora_base::Task<std::optional<FoundBridge>> detect_bridge();

/// Starts the device's tunnel; when a developer service it needs is missing, prepares
/// the developer image once (a failure is reported as the "failed" progress event)
/// and tries once more. A preparation that fails because Developer Mode is off fails
/// the start with kind `developer_mode_off`.
velmora_base::Task<std::expected<std::shared_ptr<velmora_mcp::TunnelHandle>, CommandError>> start_tunnel(
    AppHandle& app, std::string udid, bool video);

/// Makes the keyboard app's port reachable through a USB forward and points the
/// keyboard client at it (a client set up another way, without a forward, is left
/// alone). Announces a new client with the frame event "lectrix" {host "USB"}. Never
/// fails; runs its locks and the forward's start on the blocking pool.
velmora_base::Task<void> autoconfigure_lectrix_usb(std::shared_ptr<AppState> state, std::string udid,
                                                   std::shared_ptr<Channel> channel);

}  // namespace app_lib::ios_connect
