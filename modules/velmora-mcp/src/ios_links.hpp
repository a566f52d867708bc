#pragma once
// The other ways into an iPhone as the agent server's interfaces see them: the
// Bluetooth bridge, the AirPlay receiver (library and executable) and the keyboard
// app's client, each behind a small adapter over velmora_ios. The device-backed
// `IosLinks` answers its bridge, receiver and keyboard-app calls through these.

#include "velmora_mcp/ios_services.hpp"

#include "velmora_ios/hid.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velmora_mcp::ios_links {

/// Opens and authenticates the bridge on `port`. Blocking.
std::expected<std::unique_ptr<HidSession>, std::string> hid_connect(std::string port,
                                                                    const velmora_ios::hid::LinkKeys& keys);
/// The first authenticated bridge among the serial ports, or none. Blocking.
std::unique_ptr<HidSession> hid_detect_first(const velmora_ios::hid::LinkKeys& keys);

/// True when the receiver library's resource copy exists.
bool uxplay_available();
/// Starts the receiver library; its events mapped to the server's kinds (Flush,
/// Size and Codec become VideoFlush, VideoSize and VideoCodec). Dropping the
/// receiver stops the library (blocking).
std::expected<StartedReceiver, velmora_base::Failure> uxplay_start(std::string name, std::int32_t fps);
/// Starts the receiver executable sending RTP to 127.0.0.1:`port`.
std::expected<std::unique_ptr<ReceiverProcess>, velmora_base::Failure> uxplay_spawn(std::uint16_t port, std::string name,
                                                                          std::int32_t fps);
/// A keyboard-app client for `host`:`port` with an optional PIN, not yet connected.
std::unique_ptr<LectrixClient> new_lectrix_client(std::string host, std::uint16_t port,
                                                  std::optional<std::string> pin);

}  // namespace velmora_mcp::ios_links
