#pragma once
// Every wait of the input paths in one place, each default the real value; both
// front ends use the same struct and tests shorten its fields.

#include <chrono>
#include <cstddef>

namespace velmora_device {

struct DeviceLimits {
    /// One bridge command line through the tunnel: the tunnel actor has no limit of
    /// its own, and a phone that stops answering would hold the caller for ever.
    std::chrono::milliseconds tunnel_line{10000};
    /// A text through the tunnel: this, plus `tunnel_text_per_byte` for each byte
    /// (the actor types it key by key).
    std::chrono::milliseconds tunnel_text_base{10000};
    std::chrono::milliseconds tunnel_text_per_byte{100};
    /// The keyboard app drops an Enter that arrives on the heels of its text.
    std::chrono::milliseconds lectrix_enter_pause{400};

    /// The limit of one tunnel text of `bytes` bytes.
    std::chrono::milliseconds tunnel_text(std::size_t bytes) const {
        return tunnel_text_base + tunnel_text_per_byte * static_cast<long>(bytes);
    }
};

}  // namespace velmora_device
