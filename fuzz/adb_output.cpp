// Texts adb and the phone's shell print: the device list, `ip route` and
// `ip addr` lines, `adb connect`'s answer, the file listing's stat lines, the
// window dump's input-method line, and failure texts. The input is read by each of
// them.
#include "adb_detail.hpp"
#include "app_lib/ime_dump.hpp"
#include "velmora_core/adb.hpp"
#include "velmora_core/files.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)adb::detail::parse_device_list(text);
    (void)adb::detail::ip_from_route(text);
    (void)adb::detail::ip_from_addr(text);
    (void)adb::detail::connect_result(text);
    (void)adb::is_daemon_trouble(text);
    const auto half = text.size() / 2;
    (void)adb::failure_text(text.substr(0, half), text.substr(half));
    auto dir = files::read_listing(text, "/sdcard/Download", 1000);
    (void)dir;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        (void)files::parse_stat_line(line, "android");
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    (void)files::parse_location(text, "android");
    if (auto top = app_lib::copilot::ime_top_in(text); top && !(*top > 0)) std::abort();
    return 0;
}
