// What the scrcpy server prints on the phone (its standard output and error, through
// adb): cut into lines at the line feeds as the session's reader cuts them, each
// line then shown on our standard error with its prefix as valid UTF-8.
#include "velmora_base/text.hpp"
#include "velmora_core/scrcpy.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmora_core::scrcpy::output_line;
    constexpr std::string_view prefix = "[scrcpy-server] ";
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::string out = output_line(prefix, line);
        // One whole line of valid text: the prefix, no line feed but the last.
        if (!out.starts_with(prefix) || !out.ends_with('\n') ||
            out.find('\n') != out.size() - 1 || velmora_base::lossy_utf8(out) != out)
            std::abort();
        if (line.ends_with('\r') && out.size() >= 2 && out[out.size() - 2] == '\r' && !line.ends_with("\r\r"))
            std::abort();
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return 0;
}
