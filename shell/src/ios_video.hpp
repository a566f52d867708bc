#pragma once
// The three screen tasks of an iPhone session: the tunnel's display stream, the
// AirPlay receiver run as a child process (RTP over UDP), and the receiver library in
// this process. Each turns its source into "config" and "packet" events, sends
// "disconnected" when it ends, and then takes its own session out of the slot when
// the slot still holds it.
#include "app_lib/state.hpp"
#include "app_lib/video.hpp"

#include "velmora_device/connect.hpp"
#include "velmora_ios/tunnel/frames.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace app_lib::ios_video {

/// Events the in-process receiver's forwarding queue holds before video data is
/// dropped (flush, connect and disconnect events are never dropped).
inline constexpr std::size_t kReceiverQueue = 64;

/// The host part of a mirroring client's address as the receiver reports it:
/// leading "[" and "::ffff:" removed, cut at "%", trailing "]" removed.
using velmora_device::client_host;

struct TunnelScreen {
    velmora_ios::tunnel::FrameReceiver frames;
    std::shared_ptr<Channel> channel;
    StopSignal stop;
    std::shared_ptr<AsyncSlot<IosSession>> slot;
};
velmora_base::Task<void> stream_ios_video_tunnel(TunnelScreen task);

struct ProcessScreen {
    boost::asio::ip::udp::socket socket;
    std::unique_ptr<velmora_mcp::ReceiverProcess> process;
    std::shared_ptr<Channel> channel;
    StopSignal stop;
    std::shared_ptr<AsyncSlot<IosSession>> slot;
};
velmora_base::Task<void> stream_ios_video(ProcessScreen task);

struct ReceiverScreen {
    std::unique_ptr<velmora_mcp::UxplayEvents> events;
    std::shared_ptr<Channel> channel;
    StopSignal stop;
    std::shared_ptr<AsyncSlot<IosSession>> slot;
    velmora_mcp::SharedKeyboardSlot keyboard;
    /// Makes the keyboard-app client for an auto-detected address.
    std::shared_ptr<velmora_mcp::IosLinks> links;
    /// The connected iPhone's Wi-Fi address from the device list: the only mirroring
    /// client address the keyboard link is pointed at.
    std::optional<std::string> phone_ip;
};
velmora_base::Task<void> stream_ios_video_ffi(ReceiverScreen task);

}  // namespace app_lib::ios_video
