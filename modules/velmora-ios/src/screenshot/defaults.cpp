// The real steps behind `take_screenshot(udid)`.

#include "screenshot_internal.hpp"

#include <cstdio>

namespace velmora_ios::screenshot {

const Seams& default_seams() {
    static const Seams seams = [] {
        Seams s;
        s.now = [] { return Clock::now(); };
        s.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        // TEMPORARY until the session and developer-image work is on main.
        s.provider_for = [](std::string) -> Task<std::expected<ProviderPtr, std::string>> {
            co_return std::unexpected(std::string("the iPhone connection is not available in this build"));
        };
        s.read_version = read_product_version;
        s.classic = classic_capture;
        s.modern = capture_modern;
        s.dvt = screenshot_dvt_persistent;
        s.tunnel_screenshot = [](std::string, bool) -> Task<std::optional<PngResult>> { co_return std::nullopt; };
        s.build_dvt = build_dvt_server;
        s.ensure = [](std::optional<std::string>, std::string) -> Task<std::expected<void, std::string>> {
            co_return std::unexpected(std::string("developer image preparation is not available in this build"));
        };
        return s;
    }();
    return seams;
}

}  // namespace velmora_ios::screenshot
