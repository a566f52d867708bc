// The real steps behind `take_screenshot(udid)`.

#include "screenshot_internal.hpp"

#include "velmora_ios/developer_image/ensure.hpp"
#include "velmora_ios/device.hpp"
#include "velmora_ios/tunnel/handle.hpp"

#include <cstdio>

namespace velmora_ios::screenshot {

// Fills one table of callables for the clock, the log, device lookup and each capture route, so
// the capture code reaches them through `Seams` and runs unchanged on another table. The static is
// built on the first call, once even if threads race, and later calls return the same object.
const Seams& default_seams() {
    static const Seams seams = [] {
        Seams s;
        s.now = [] { return Clock::now(); };
        // The line goes through `%s`, so a percent sign in an error text is printed, not read as a
        // format.
        s.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        s.provider_for = [](std::string udid) -> Task<std::expected<ProviderPtr, std::string>> {
            // A named value: no temporary with a destructor inside the co_await.
            const device::DiscoveryOptions options;
            co_return co_await device::provider_for(std::move(udid), options);
        };
        s.read_version = read_product_version;
        s.classic = classic_capture;
        s.modern = capture_modern;
        s.dvt = screenshot_dvt_persistent;
        s.tunnel_screenshot = [](std::string udid, bool jpeg) -> Task<std::optional<PngResult>> {
            co_return co_await tunnel::tunnel_screenshot(std::move(udid), jpeg);
        };
        s.build_dvt = build_dvt_server;
        // Only success or failure passes on: the prepared value is dropped and the error is
        // reduced to its `FailureText`.
        s.ensure = [](std::optional<std::string> route,
                      std::string udid) -> Task<std::expected<void, velmora_base::FailureText>> {
            auto prepared = co_await developer_image::ensure(std::move(route), std::move(udid));
            if (!prepared) co_return std::unexpected(prepared.error().failure());
            co_return std::expected<void, velmora_base::FailureText>{};
        };
        // `limits` is not assigned here, so it keeps what `Seams` itself initialises.
        return s;
    }();
    return seams;
}

}  // namespace velmora_ios::screenshot
