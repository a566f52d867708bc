#pragma once
// Stand-in CoreDevice services on the device side of a RemoteXPC connection, for
// tests: a `Responder` handler that answers feature invocations the way the device
// describes them (screen capture, media stream start and stop, pasteboard SET) and
// records the HID events it is sent. Written from the protocol description: requests
// arrive as dictionaries on the root stream; a request that wants a reply is
// answered on the reply stream with {"CoreDevice.output": ...} or
// {"CoreDevice.error": ...}; HID events want no reply and get none.

#include "responder.hpp"

#include "pellix/xpc/format.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rxpc_testing {

struct CoreDevicePeerOptions {
    /// What a screenshot returns under "image".
    Bytes screenshot_image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    /// When set, a screenshot is answered with this text as the device's error.
    std::optional<std::string> screenshot_error;
    /// When set, a pasteboard SET is answered with this text as the device's error.
    std::optional<std::string> pasteboard_error;
    /// Called (on the responder's thread) with the start parameters of each media
    /// stream start; an error text makes the start fail.
    std::function<std::optional<std::string>(const pellix::XpcDictionary& parameters)> on_start;
    /// Called (on the responder's thread) for each media stream stop.
    std::function<void()> on_stop;
    /// Requests left unanswered, as a device that never replies: a screenshot, a
    /// pasteboard SET, and a stop for which `stop_silent` (asked after `on_stop`)
    /// says true.
    bool screenshot_silent = false;
    bool pasteboard_silent = false;
    std::function<bool()> stop_silent;
};

struct PeerRequest {
    std::uint32_t flags = 0;
    pellix::XpcDictionary body;
};

class CoreDevicePeer {
public:
    explicit CoreDevicePeer(CoreDevicePeerOptions options = {}) : options_(std::move(options)) {}

    /// The handler to give the Responder; this object must outlive it.
    Responder::Handler handler() {
        return [this](Responder& r, std::uint32_t stream, const pellix::XPCMessage& m) { handle(r, stream, m); };
    }

    /// Every dictionary received on the root stream after the handshake, in order.
    std::vector<PeerRequest> requests() const;
    /// The text of the last accepted pasteboard SET.
    std::optional<std::string> pasteboard_text() const;

private:
    void handle(Responder& r, std::uint32_t stream, const pellix::XPCMessage& m);
    /// The reply, or nothing for a request left unanswered.
    std::optional<pellix::XPCObject> answer(const pellix::XpcDictionary& request);

    CoreDevicePeerOptions options_;
    mutable std::mutex mu_;
    std::vector<PeerRequest> requests_;
    std::optional<std::string> pasteboard_;
};

}  // namespace rxpc_testing
