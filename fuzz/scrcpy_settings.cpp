// The stream settings the console sends for a mirror session, and the server
// command line built from settings that read.
#include "velmora_core/scrcpy.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_core::scrcpy;
    auto settings = parse_stream_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (settings) (void)server_command_line(*settings);
    return 0;
}
