// A uiautomator dump from the phone: parsed, flattened, searched and printed as
// the agent's tools do.
#include "velmora_core/accessibility.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_core::accessibility;
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    auto screen = parse_ui_screen(xml, 1080, 2400);
    // Both readings accept and refuse the same dumps.
    if (screen.has_value() != parse_ui_hierarchy(xml, 1080, 2400).has_value()) std::abort();
    if (!screen) return 0;
    // The size the fractions are of is never empty: a first node without a usable
    // corner leaves the caller's.
    if (screen->width == 0 || screen->height == 0) std::abort();
    const auto& roots = screen->elements;
    auto all = flatten(roots);
    auto found = find_elements(roots, "ok", std::nullopt, std::nullopt, std::nullopt, false);
    if (found.size() > all.size()) std::abort();
    for (const auto& f : found) (void)to_json(f);
    (void)format_tree(roots, 0);
    return 0;
}
