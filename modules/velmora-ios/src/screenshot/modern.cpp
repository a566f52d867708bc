// The modern path (iOS 17 and later, and the second try when the version is
// unknown): the live tunnel when the phone has one and it answers within its
// limit, else the phone's persistent Instruments channel. It never starts a tunnel.

#include "screenshot_internal.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

namespace velmora_ios::screenshot {

Task<PngResult> capture_modern(std::string udid, const Seams& seams) {
    namespace vb = velmora_base;
    const auto start = seams.now();
    // A late answer of an abandoned tunnel request is dropped by the tunnel.
    auto tunnel = co_await vb::with_timeout(seams.tunnel_screenshot(udid, false), seams.limits.tunnel);
    if (!tunnel) {
        log_line(seams, "tunnel capture timed out after " + vb::duration_text(seams.limits.tunnel) +
                            ", falling back to DVT");
    } else if (*tunnel) {
        PngResult& answer = **tunnel;
        if (answer) {
            log_line(seams, "tunnel capture: " + vb::duration_text(seams.now() - start) + ", " +
                                std::to_string(answer->size()) + " bytes");
            co_return std::move(*answer);
        }
        log_line(seams, "tunnel capture failed (" + answer.error() + "), falling back to DVT");
    }
    // No tunnel: straight on, without a line. The tunnel's error is not carried on.
    co_return co_await seams.dvt(udid, seams);
}

}  // namespace velmora_ios::screenshot
