// A uiautomator dump from the phone: parsed, flattened, searched and printed as
// the agent's tools do.
#include "velmora_core/accessibility.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_core::accessibility;
    auto roots = parse_ui_hierarchy(std::string_view(reinterpret_cast<const char*>(data), size), 1080, 2400);
    if (!roots) return 0;
    auto all = flatten(*roots);
    auto found = find_elements(*roots, "ok", std::nullopt, std::nullopt, std::nullopt, false);
    if (found.size() > all.size()) std::abort();
    for (const auto& f : found) (void)to_json(f);
    (void)format_tree(*roots, 0);
    return 0;
}
