#pragma once
// The phone's UI tree as uiautomator dumps it: parsed into `UiElement`s whose positions
// are fractions of the screen, rendered as compact indented text for agents, and
// searched by text, description, resource id or class. No state, no I/O.

#include "velmora_core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_node;
}

namespace velmora_core::accessibility {

/// One "node" element of the dump. Texts are empty and flags false when their
/// attribute is absent; a flag is true only for the exact text "true".
struct UiElement {
    std::string class_name;  // attribute "class"
    std::string text;
    std::string content_desc;  // attribute "content-desc"
    std::string resource_id;   // attribute "resource-id"
    std::string package;
    std::vector<UiElement> children;
    double center_x = 0;  // centre of "bounds" as a fraction of the width, 3 decimals
    double center_y = 0;  // centre of "bounds" as a fraction of the height, 3 decimals
    bool clickable = false;
    bool scrollable = false;
    bool enabled = false;
    bool checked = false;
    bool focused = false;
};

/// One search hit.
struct FoundElement {
    std::string text;
    std::string content_desc;
    std::string resource_id;
    std::string class_name;  // the short class: the part after the last "."
    double center_x = 0;
    double center_y = 0;
    bool clickable = false;
};

/// {"text","content_desc","resource_id","class","clickable","center_x","center_y"};
/// the first three only when not empty.
json::Json to_json(const FoundElement& e);

/// Deepest element nesting of a dump that is read; real screens stay far below it.
inline constexpr std::size_t kMaxTreeDepth = 256;

/// Parses a uiautomator dump. The root element's "node" children become the list;
/// anything else is skipped with its subtree. A document type declaration is refused.
/// Error: "XML parse error: {}", or "nested too deeply" for elements nested deeper
/// than `kMaxTreeDepth` (the root counts as one).
std::expected<std::vector<UiElement>, std::string> parse_ui_hierarchy(std::string_view xml, std::uint32_t width,
                                                                      std::uint32_t height);

/// A parsed dump and the screen size its fractions are of.
struct UiScreen {
    std::vector<UiElement> elements;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// Parses a dump with its positions as fractions of the phone's own screen, whose
/// size the first node's bounds give (the bottom-right corner: that node is the
/// window's root, reaching the display's right and bottom edges in the current
/// rotation). Only when that node has no usable bounds are the fractions of
/// `fallback_width` x `fallback_height`. Errors as `parse_ui_hierarchy`.
std::expected<UiScreen, std::string> parse_ui_screen(std::string_view xml, std::uint32_t fallback_width,
                                                     std::uint32_t fallback_height);

/// One node with its subtree, or nothing when it is not an element named "node".
std::optional<UiElement> parse_node(const pugi::xml_node& node, double width, double height);

/// Every element of the forest, depth first in document order.
std::vector<const UiElement*> flatten(const std::vector<UiElement>& roots);

/// Elements whose fields contain each given filter (full Unicode lower-case substring
/// match; an absent or empty filter passes everything), in document order.
std::vector<FoundElement> find_elements(const std::vector<UiElement>& roots, std::optional<std::string_view> text,
                                        std::optional<std::string_view> content_desc,
                                        std::optional<std::string_view> resource_id,
                                        std::optional<std::string_view> class_name, bool clickable_only);

/// One line per element: indentation, short class, [attributes], (x.xxx, y.yyy).
std::string format_tree(const std::vector<UiElement>& roots, std::uint32_t depth);

}  // namespace velmora_core::accessibility
