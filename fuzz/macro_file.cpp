// A macro file as the user imports it, and single recorded events. A macro that
// reads is written again and must read back to the same text.
#include "velmora_core/macro_engine.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_core::macro_engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto macro = parse_macro(text)) {
        const std::string compact = write_compact(*macro);
        auto again = parse_macro(compact);
        if (!again || write_compact(*again) != compact) std::abort();
        (void)write_pretty(*macro);
    }
    (void)parse_timed_event(text);
    (void)parse_macro_event(text);
    return 0;
}
