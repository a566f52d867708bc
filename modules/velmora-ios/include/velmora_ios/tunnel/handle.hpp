#pragma once
// The handle of an iPhone's CoreDevice tunnel (iOS 17 and later).
//
// One actor task per device owns the tunnel (CoreDeviceProxy, our TCP/IP stack, the
// RSD service table, the display stream and the HID, pasteboard and screen-capture
// clients). `TunnelHandle` is its shared handle: input and screenshot requests go
// through it one at a time in arrival order, frames come out of its frame channel,
// and the live handle of a UDID is found from any caller.
//
// Errors are texts ready to show; device-library errors inside them are in their
// debug form. Diagnostics are "[tunnel] ..." lines on standard error.

#include "velmora_ios/tunnel/frames.hpp"
#include "velmora_ios/tunnel/input.hpp"
#include "velmora_ios/tunnel/settings.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_ios::tunnel {

// ---- requests

using InputReply = std::expected<void, std::string>;
using ImageReply = std::expected<std::vector<std::uint8_t>, std::string>;

namespace request {
struct Input {
    TunnelInput input;
    velmora_base::Oneshot<InputReply>::Sender reply;
};
struct Screenshot {
    bool jpeg = false;  // false asks for PNG
    velmora_base::Oneshot<ImageReply>::Sender reply;
};
}  // namespace request

/// One message to an actor; its reply sender is answered once, or dropped when the
/// actor ends (the caller then reads "tunnel closed").
using TunnelRequest = std::variant<request::Input, request::Screenshot>;

// ---- the handle

/// What a handle shares with its actor.
struct TunnelShared {
    std::string udid;
    std::chrono::steady_clock::time_point started;  // origin of the frame clock
    velmora_base::CancellationToken stop;           // a stop fired before anyone waits is kept
    std::atomic<bool> input_ready{false};
    std::atomic<std::uint64_t> last_frame_ms{0};   // 0: no access unit yet
};

class TunnelHandle {
public:
    /// The live tunnel of `udid`, or a new one: the provider is looked up, the actor
    /// spawned and its build awaited for at most `build_limit` ("tunnel build timed
    /// out after 20s"). A build error comes back unchanged; an actor that ends without
    /// answering gives "tunnel actor exited during startup". A developer service the
    /// device does not offer fails with the kind `service_missing`. `video` is not
    /// compared with a live tunnel's.
    static Task<std::expected<std::shared_ptr<TunnelHandle>, velmora_base::FailureText>> start(
        std::string udid, bool video, TunnelSettings settings = {});

    TunnelHandle(std::shared_ptr<TunnelShared> shared,
                 std::shared_ptr<velmora_base::Mailbox<TunnelRequest>> requests, FrameReceiver frames);
    /// The last strong reference closes the request channel, which ends the actor.
    ~TunnelHandle();
    TunnelHandle(const TunnelHandle&) = delete;
    TunnelHandle& operator=(const TunnelHandle&) = delete;

    /// Has the actor perform one input; no time limit of its own. "tunnel closed"
    /// when the actor has ended.
    Task<InputReply> input(TunnelInput in);
    /// One screenshot through the actor; no time limit of its own.
    Task<ImageReply> screenshot(bool jpeg);
    /// Removes this handle from the registry and fires the stop signal; returns at
    /// once, the actor stops in its own task.
    void stop();
    /// True while the actor's HID input is usable. Never waits.
    bool input_ready() const;
    /// Time since the actor last produced an access unit; nothing before the first.
    std::optional<std::chrono::nanoseconds> frame_age() const;
    /// The frame receiver, for the one consumer that shows the video; nothing after
    /// the first call.
    std::optional<FrameReceiver> take_frames();

    const std::string& udid() const { return shared_->udid; }
    std::chrono::steady_clock::time_point started() const { return shared_->started; }

private:
    std::shared_ptr<TunnelShared> shared_;
    std::shared_ptr<velmora_base::Mailbox<TunnelRequest>> requests_;
    mutable std::mutex frames_mutex_;
    std::optional<FrameReceiver> frames_;
};

/// The live handle of `udid`, if any.
std::shared_ptr<TunnelHandle> active_tunnel(std::string_view udid);

/// Removes the entry of `udid` only when it is this very handle and it still lives.
void remove_tunnel(std::string_view udid, const TunnelHandle& handle);

/// A screenshot through the live tunnel of `udid`: nothing at once when there is
/// none, else the image bytes or the tunnel's error. No time limit of its own.
Task<std::optional<ImageReply>> tunnel_screenshot(std::string udid, bool jpeg);

}  // namespace velmora_ios::tunnel
