// The soft keyboard's top from the phone's window dump.
#include "app_lib/ime_dump.hpp"

#include "velmora_base/text.hpp"

#include <charconv>
#include <vector>

namespace app_lib::copilot {

namespace vb = velmora_base;

// The first line holding both the `type=ime` text and the marker decides the result: if it is
// hidden or malformed, later lines are not tried. For `visibleFrame=[0,1500][1080,2400]` the text
// after the first comma is cut at the next comma to `1500][1080`, then at the bracket to `1500`.
std::optional<float> ime_top_in(std::string_view dump) {
    std::vector<std::string_view> lines;
    while (!dump.empty()) {
        auto nl = dump.find('\n');
        std::string_view line = dump.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        dump.remove_prefix(nl + 1);
    }
    constexpr std::string_view marker = "visibleFrame=";
    for (std::string_view line : lines) {
        if (line.find("type=ime") == std::string_view::npos || line.find(marker) == std::string_view::npos) continue;
        if (line.find("visible=true") == std::string_view::npos) return std::nullopt;
        std::string_view frame = line.substr(line.find(marker) + marker.size());
        // If the marker occurs twice on the line, only the text between the two is read.
        frame = frame.substr(0, frame.find(marker));
        frame = frame.substr(0, frame.find(' '));
        if (!frame.starts_with('[')) return std::nullopt;
        frame.remove_prefix(1);
        auto comma = frame.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        std::string_view top = frame.substr(comma + 1);
        top = top.substr(0, top.find(','));
        top = top.substr(0, top.find(']'));
        top = vb::trim(top);
        float v = 0;
        auto [end, ec] = std::from_chars(top.data(), top.data() + top.size(), v);
        // The whole text must be consumed, so a number with trailing characters is refused rather
        // than read in part.
        if (ec != std::errc() || end != top.data() + top.size() || top.empty()) return std::nullopt;
        // Written as a negation so that NaN, which `from_chars` can parse, is refused along with
        // zero and negative values.
        if (!(v > 0)) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

}  // namespace app_lib::copilot
