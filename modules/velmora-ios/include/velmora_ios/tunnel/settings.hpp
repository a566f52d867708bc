#pragma once
// The limits and periods of an iPhone's CoreDevice tunnel, and how it reaches
// usbmuxd.

#include "velmora_ios/device.hpp"

#include <chrono>
#include <cstddef>

namespace velmora_ios::tunnel {

/// Every limit and period of the tunnel in one place; the defaults are the real
/// values, tests shorten them.
struct TunnelSettings {
    /// How long `start` waits for the actor's build.
    std::chrono::milliseconds build_limit{20'000};
    /// Input is announced ready this long after the stream is up.
    std::chrono::milliseconds input_ready_delay{300};
    /// Screen-size probe: attempts and the pause between two of them.
    int probe_attempts = 3;
    std::chrono::milliseconds probe_pause{400};
    /// The loop's timers (each ticks once at once, ticks missed during a request are
    /// skipped).
    std::chrono::milliseconds keepalive_period{5'000};
    std::chrono::milliseconds stale_check_period{100};
    std::chrono::milliseconds feedback_period{50};
    /// A picture still unfinished this long after the last RTP packet is sent as it is
    /// (only before the stream has shown a marker bit).
    std::chrono::milliseconds stale_after{500};
    /// Longer than this without RTP: the "no RTP" line and key-frame requests.
    std::chrono::milliseconds silence_limit{10'000};
    /// Bound on the media-stream stop when the actor ends.
    std::chrono::milliseconds stop_limit{3'000};
    /// Bound on one screenshot request, opening the capture client included.
    std::chrono::milliseconds screenshot_limit{10'000};
    /// Bound on the pasteboard's answer to a SET.
    std::chrono::milliseconds paste_set_limit{10'000};
    /// Largest access unit assembled; a bigger picture is dropped like a lost one.
    std::size_t pending_limit = 32u << 20;
    /// Items the frame channel holds.
    std::size_t frame_queue = 120;
    /// How `start` reaches usbmuxd.
    device::DiscoveryOptions discovery;
};

}  // namespace velmora_ios::tunnel
