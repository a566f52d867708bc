/*
 * Turns an XML dump of a phone's screen into a tree of elements whose centres are fractions of the
 * display, then searches or prints that tree. Both parsing entry points pass through `load_dump`
 * first, which refuses broken, multi-rooted or overly deep documents; `parse_node` and the other
 * tree walks recurse once per level and rely on that check. `parse_ui_screen` also takes the
 * display size from the dump, with the caller's size as fallback. `flatten` hands out pointers
 * into the caller's tree, while `find_elements` copies what it finds.
 */
#include "velmora_core/accessibility.hpp"

#include "unicode.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora_core::accessibility {

namespace {

// Gives at least one part, and empty parts between neighbouring separators: "1,,2" becomes "1", ""
// and "2". The parts are views into `s`. `sep` must not be empty, since the search would then
// never advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
}

// An optional sign and digits only; nothing else may surround them.
std::optional<std::int32_t> parse_i32(std::string_view s) {
    // `from_chars` takes a minus sign but no plus, so a plus is stripped here; the second sign
    // check keeps "+-5" from being read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    }
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // `from_chars` stops at the first character that is no digit, so the end pointer must be
    // checked to refuse "12px"; `ec` covers empty text and values beyond 32 bits.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Parts that are not numbers are dropped rather than reported, so the caller has to check how many
// came back.
std::vector<std::int32_t> numbers_of(std::string_view piece) {
    std::vector<std::int32_t> out;
    for (auto part : split(piece, ","))
        if (auto n = parse_i32(part)) out.push_back(*n);
    return out;
}

// Pixel corners as the dump wrote them; nothing here checks that the second lies right of or below
// the first.
struct Corners {
    std::int32_t x1, y1, x2, y2;
};

// "[x1,y1][x2,y2]" to its two corners; nothing when malformed.
std::optional<Corners> corners_of(std::string_view bounds) {
    // "[0,63][1080,210]" splits into "[0,63" and "1080,210]"; the two loops then strip the outer
    // brackets, leaving "0,63" and "1080,210".
    auto pieces = split(bounds, "][");
    if (pieces.size() != 2) return std::nullopt;
    auto first = pieces[0];
    while (!first.empty() && first.front() == '[') first.remove_prefix(1);
    auto second = pieces[1];
    while (!second.empty() && second.back() == ']') second.remove_suffix(1);
    auto a = numbers_of(first);
    auto b = numbers_of(second);
    if (a.size() != 2 || b.size() != 2) return std::nullopt;
    return Corners{a[0], a[1], b[0], b[1]};
}

// The centre of the bounds in pixels; (0, 0) when malformed.
std::pair<double, double> centre_of(std::string_view bounds) {
    auto c = corners_of(bounds);
    if (!c) return {0, 0};
    // Widened to double before adding, so two large coordinates cannot overflow, and an odd sum
    // keeps its half: 0 and 135 give 67.5.
    return {(static_cast<double>(c->x1) + static_cast<double>(c->x2)) / 2.0,
            (static_cast<double>(c->y1) + static_cast<double>(c->y2)) / 2.0};
}

double fraction(double centre, double size) {
    // Written as a negated comparison so that a NaN size is caught along with zero and negative
    // ones.
    if (!(size > 0)) return 0;
    // Rounds to three decimals: 137 of 1080 is 0.12685, which becomes 0.127. The result is not
    // clamped, so a centre beyond the display gives more than 1.
    return std::round(centre / size * 1000.0) / 1000.0;  // halves away from zero
}

// "android.widget.Button" becomes "Button"; a name without a dot comes back whole. The result is a
// view into the argument.
std::string_view short_class(std::string_view cls) {
    auto dot = cls.rfind('.');
    return dot == std::string_view::npos ? cls : cls.substr(dot + 1);
}

// A missing attribute reads as an empty string and so counts as false; only the exact text "true"
// counts as true.
bool is_true(const pugi::xml_node& node, const char* name) {
    return std::string_view(node.attribute(name).as_string()) == "true";
}

// Pre-order: an element comes before its children, and those before its next sibling.
void flatten_into(const std::vector<UiElement>& list, std::vector<const UiElement*>& out) {
    for (const auto& e : list) {
        out.push_back(&e);
        flatten_into(e.children, out);
    }
}

// An absent or empty filter matches everything; otherwise this is a substring search with both
// sides lower-cased.
bool matches(const std::string& field, std::optional<std::string_view> filter) {
    if (!filter || filter->empty()) return true;
    return detail::unicode_lower(field).find(detail::unicode_lower(*filter)) != std::string::npos;
}

std::string three_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// One line per element, indented two spaces per level, its children following it: `Button ["OK",
// id:ok, clickable] (0.500, 0.912)`. The brackets are left out when there is nothing to put in
// them.
void format_into(std::string& out, const std::vector<UiElement>& list, std::uint32_t depth) {
    for (const auto& e : list) {
        for (std::uint32_t i = 0; i < depth; ++i) out += "  ";
        out += short_class(e.class_name);
        std::vector<std::string> attrs;
        if (!e.text.empty()) attrs.push_back("\"" + e.text + "\"");
        if (!e.content_desc.empty()) attrs.push_back("desc=\"" + e.content_desc + "\"");
        if (!e.resource_id.empty()) {
            std::string_view id = e.resource_id;
            auto slash = id.rfind('/');
            // Only the part after the last slash is shown, so "com.example:id/ok" prints as
            // "id:ok".
            attrs.push_back("id:" + std::string(slash == std::string_view::npos ? id : id.substr(slash + 1)));
        }
        if (e.clickable) attrs.emplace_back("clickable");
        if (e.scrollable) attrs.emplace_back("scrollable");
        if (e.checked) attrs.emplace_back("checked");
        if (e.focused) attrs.emplace_back("focused");
        if (!e.enabled) attrs.emplace_back("disabled");
        if (!attrs.empty()) {
            out += " [";
            for (std::size_t i = 0; i < attrs.size(); ++i) {
                if (i) out += ", ";
                out += attrs[i];
            }
            out += ']';
        }
        out += " (" + three_decimals(e.center_x) + ", " + three_decimals(e.center_y) + ")\n";
        format_into(out, e.children, depth + 1);
    }
}

}  // namespace

// Empty texts are left out of the object, so a reader must treat those three keys as optional; the
// class, the clickable flag and the centre are present in every result.
json::Json to_json(const FoundElement& e) {
    json::Json j = json::Json::object();
    if (!e.text.empty()) j["text"] = e.text;
    if (!e.content_desc.empty()) j["content_desc"] = e.content_desc;
    if (!e.resource_id.empty()) j["resource_id"] = e.resource_id;
    j["class"] = e.class_name;
    j["clickable"] = e.clickable;
    j["center_x"] = e.center_x;
    j["center_y"] = e.center_y;
    return j;
}

namespace {

// Reads the dump into `doc`; the error text when it is no dump we read.
std::optional<std::string> load_dump(pugi::xml_document& doc, std::string_view xml) {
    // The doctype flag keeps a declaration in the tree so it can be refused below;
    // without it the reader would skip one silently.
    auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!res)
        return "XML parse error: " + std::string(res.description()) + " at offset " + std::to_string(res.offset);
    // Roots are counted because `document_element()` would simply take the first one and ignore
    // the rest.
    int elements = 0;
    for (auto child : doc.children()) {
        switch (child.type()) {
            case pugi::node_doctype:
                return std::string("XML parse error: document type declarations are not allowed");
            case pugi::node_element: ++elements; break;
            case pugi::node_pcdata:
            case pugi::node_cdata: return std::string("XML parse error: text outside the root element");
            default: break;
        }
    }
    if (elements != 1)
        return std::string(elements == 0 ? "XML parse error: no root element"
                                         : "XML parse error: more than one root element");
    // Reading, listing and writing the tree recurse once per level; the walk that
    // measures it does not.
    struct DepthCheck : pugi::xml_tree_walker {
        bool too_deep = false;
        bool for_each(pugi::xml_node& node) override {
            // The root element has depth 0 in this walk, so exactly `kMaxTreeDepth` nested levels
            // pass and one more is refused. Returning false ends the walk at once.
            if (node.type() == pugi::node_element && depth() >= static_cast<int>(kMaxTreeDepth)) {
                too_deep = true;
                return false;
            }
            return true;
        }
    } check;
    doc.traverse(check);
    if (check.too_deep) return std::string("nested too deeply");
    return std::nullopt;
}

// Starts below the root, so the wrapping root element never becomes a `UiElement` itself.
std::vector<UiElement> parse_children(const pugi::xml_node& root, double width, double height) {
    std::vector<UiElement> out;
    for (auto child : root.children())
        if (auto e = parse_node(child, width, height)) out.push_back(std::move(*e));
    return out;
}

// The display as the first node's bounds give it: its bottom-right corner, counted
// from the display's origin. uiautomator's first node is the window's root, which
// reaches the display's right and bottom edges in the current rotation; a window set
// off a cutout starts past the origin but still ends there.
std::optional<std::pair<std::uint32_t, std::uint32_t>> display_of(const pugi::xml_node& root) {
    for (auto child : root.children()) {
        if (child.type() != pugi::node_element || std::string_view(child.name()) != "node") continue;
        auto c = corners_of(child.attribute("bounds").as_string());
        // Only the first node is consulted; when its bounds are unusable the search does not go on
        // to the next. The test for positive values also keeps the casts to unsigned below from
        // wrapping. "[0,80][1080,2400]" gives 1080 x 2400.
        if (!c || c->x2 <= 0 || c->y2 <= 0) return std::nullopt;
        return std::pair{static_cast<std::uint32_t>(c->x2), static_cast<std::uint32_t>(c->y2)};
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<UiElement>, std::string> parse_ui_hierarchy(std::string_view xml, std::uint32_t width,
                                                                      std::uint32_t height) {
    pugi::xml_document doc;
    if (auto failed = load_dump(doc, xml)) return std::unexpected(std::move(*failed));
    return parse_children(doc.document_element(), width, height);
}

std::expected<UiScreen, std::string> parse_ui_screen(std::string_view xml, std::uint32_t fallback_width,
                                                     std::uint32_t fallback_height) {
    pugi::xml_document doc;
    if (auto failed = load_dump(doc, xml)) return std::unexpected(std::move(*failed));
    const auto root = doc.document_element();
    // Width and height come from the same source, never one from each. They are returned with the
    // elements, so a caller can turn the fractions back into pixels.
    const auto [width, height] = display_of(root).value_or(std::pair{fallback_width, fallback_height});
    return UiScreen{parse_children(root, width, height), width, height};
}

// Malformed bounds do not drop the element; its centre just becomes (0, 0). A missing flag reads
// as false, so a node without an "enabled" attribute counts as disabled.
std::optional<UiElement> parse_node(const pugi::xml_node& node, double width, double height) {
    if (node.type() != pugi::node_element || std::string_view(node.name()) != "node") return std::nullopt;
    UiElement e;
    auto [cx, cy] = centre_of(node.attribute("bounds").as_string());
    e.center_x = fraction(cx, width);
    e.center_y = fraction(cy, height);
    e.class_name = node.attribute("class").as_string();
    e.text = node.attribute("text").as_string();
    e.content_desc = node.attribute("content-desc").as_string();
    e.resource_id = node.attribute("resource-id").as_string();
    e.package = node.attribute("package").as_string();
    e.clickable = is_true(node, "clickable");
    e.scrollable = is_true(node, "scrollable");
    e.enabled = is_true(node, "enabled");
    e.checked = is_true(node, "checked");
    e.focused = is_true(node, "focused");
    // A child that is not a "node" element is left out together with everything below it.
    for (auto child : node.children())
        if (auto c = parse_node(child, width, height)) e.children.push_back(std::move(*c));
    return e;
}

// The pointers refer to elements inside `roots`, which must outlive the list and stay unmodified
// while it is used.
std::vector<const UiElement*> flatten(const std::vector<UiElement>& roots) {
    std::vector<const UiElement*> out;
    flatten_into(roots, out);
    return out;
}

std::vector<FoundElement> find_elements(const std::vector<UiElement>& roots, std::optional<std::string_view> text,
                                        std::optional<std::string_view> content_desc,
                                        std::optional<std::string_view> resource_id,
                                        std::optional<std::string_view> class_name, bool clickable_only) {
    std::vector<FoundElement> hits;
    for (const UiElement* e : flatten(roots)) {
        // Looks at the element's own flag only: a label inside a clickable parent is left out
        // unless it is clickable itself.
        if (clickable_only && !e->clickable) continue;
        // All filters must match. The class filter sees the full name, so "widget" finds
        // "android.widget.Button", although the hit carries the short name "Button".
        if (!matches(e->text, text) || !matches(e->content_desc, content_desc) ||
            !matches(e->resource_id, resource_id) || !matches(e->class_name, class_name))
            continue;
        hits.push_back(FoundElement{e->text, e->content_desc, e->resource_id, std::string(short_class(e->class_name)),
                                    e->center_x, e->center_y, e->clickable});
    }
    return hits;
}

// `depth` is the starting indentation: with 1, the roots themselves begin after two spaces.
std::string format_tree(const std::vector<UiElement>& roots, std::uint32_t depth) {
    std::string out;
    format_into(out, roots, depth);
    return out;
}

}  // namespace velmora_core::accessibility
