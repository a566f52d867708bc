// The JSON reader every outside document goes through (MCP requests, console
// messages, macro and settings files), with its depth limit; a document that reads
// is written and read back to the same text.
#include "velmora_core/json.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_core;
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const std::string compact = json::write_compact(*value);
    auto again = json::parse(compact);
    if (!again || json::write_compact(*again) != compact) std::abort();
    (void)json::write_pretty(*value);
    (void)json::describe(*value);
    return 0;
}
