/*
 * Checks how UI dumps in XML become element trees, and how those trees are printed, searched and
 * turned into JSON. Most cases build a small document inline, parse it through the helpers below
 * and compare exact values or exact printed text. Coordinates are centres of the bounds, given as
 * fractions of a screen size and rounded to three decimals, so expected numbers can be worked out
 * from the XML by hand.
 */
#include "velmora_core/accessibility.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace accessibility_test {

using namespace velmora_core::accessibility;
using velmora_core::json::write_compact;

namespace {

// A file that cannot be opened yields an empty string, which the parser then rejects, so a missing
// fixture shows up as a parse failure.
std::string fixture(const char* name) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/modules/velmora-core/tests/fixtures/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// caller gets an empty vector, which its own size assertion then stops at. The default size of
// 1000 by 1000 makes fractions easy to read: pixel 500 is 0.5.
std::vector<UiElement> parse_ok(std::string_view xml, std::uint32_t w = 1000, std::uint32_t h = 1000) {
    auto r = parse_ui_hierarchy(xml, w, h);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::vector<UiElement>{};
}

// Wraps the given attributes in a single self-closing node, so the parsed result has one root
// without children.
std::string one(std::string_view attrs) {
    return "<hierarchy rotation=\"0\"><node " + std::string(attrs) + " /></hierarchy>";
}

}  // namespace

TEST(UiTree, ParsesARealDump) {
    auto roots = parse_ok(fixture("uiautomator_settings.xml"), 1080, 2400);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].class_name, "android.widget.FrameLayout");
    EXPECT_EQ(roots[0].package, "com.android.settings");
    EXPECT_DOUBLE_EQ(roots[0].center_x, 0.5);
    EXPECT_DOUBLE_EQ(roots[0].center_y, 0.5);
    // The flattened order is parent first, then children in document order, so index n is line n +
    // 1 of the printed tree further down.
    auto all = flatten(roots);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[2]->text, "Settings");
    EXPECT_EQ(all[5]->text, "Network & internet");
    EXPECT_TRUE(all[6]->checked);
    EXPECT_FALSE(all[7]->enabled);
    EXPECT_EQ(all[8]->class_name, "Custom");
    // Blanks after a comma make that number fail: the centre falls back to (0, 0).
    EXPECT_EQ(all[8]->center_x, 0.0);
    EXPECT_EQ(all[8]->center_y, 0.0);

    // Each level adds two spaces. Classes and ids are cut to the part after the last dot or the
    // slash, and a flag is printed only when it is notable: disabled appears, enabled does not.
    EXPECT_EQ(format_tree(roots, 0),
              "FrameLayout (0.500, 0.500)\n"
              "  LinearLayout [id:main_content] (0.500, 0.500)\n"
              "    TextView [\"Settings\", id:homepage_title] (0.500, 0.125)\n"
              "    ImageButton [desc=\"Search settings\", id:search_action_bar, clickable] (0.500, 0.215)\n"
              "    RecyclerView [id:recycler_view, scrollable, focused] (0.500, 0.618)\n"
              "      TextView [\"Network & internet\", id:title] (0.367, 0.295)\n"
              "      Switch [\"Wi\u2011Fi\", id:switch_widget, clickable, checked] (0.893, 0.304)\n"
              "      Button [\"Bluetooth\", clickable, disabled] (0.500, 0.380)\n"
              "      Custom [\"\u00c9CRAN \u00d6konomie\", disabled] (0.000, 0.000)\n");
}

TEST(UiTree, CentreFractionsRoundHalfAwayFromZero) {
    auto r = parse_ok(one(R"(bounds="[10,20][31,41]" enabled="true")"));
    ASSERT_EQ(r.size(), 1u);
    // The centre is (10 + 31) / 2 = 20.5, or 0.0205 of 1000, which rounds up to 0.021. Dropping
    // the half pixel first would give 0.020 instead.
    EXPECT_DOUBLE_EQ(r[0].center_x, 0.021);
    EXPECT_DOUBLE_EQ(r[0].center_y, 0.031);
    // Signs are accepted on both sides of zero: x is (-100 + -50) / 2 = -75, and y is (0 + 10) / 2
    // = 5.
    r = parse_ok(one(R"(bounds="[-100,0][-50,+10]")"));
    EXPECT_DOUBLE_EQ(r[0].center_x, -0.075);  // off screen: not clamped
    EXPECT_DOUBLE_EQ(r[0].center_y, 0.005);
    r = parse_ok(one(R"(bounds="[0,0][1080,2400]")"), 1080, 2400);
    // The node has neither class nor enabled attribute, so the line starts with an empty name and
    // the element counts as disabled.
    EXPECT_EQ(format_tree(r, 0), " [disabled] (0.500, 0.500)\n");
}

TEST(UiTree, MalformedBoundsGiveZero) {
    // The list covers blanks, too many or too few corners, an empty value, a piece left with one
    // number or holding three, a double sign, and a number beyond 32 bits. Both coordinates must
    // fall back together, even if one axis could still be read.
    for (const char* bounds : {"[1, 2][3, 4]", "[0,0][1,1][2,2]", "", "[1,2]", "[a,2][3,4]", "[1,2,3][4,5]",
                               "[+-1,2][3,4]", "[1,99999999999][3,4]"}) {
        auto r = parse_ok(one(std::string("bounds=\"") + bounds + "\""));
        ASSERT_EQ(r.size(), 1u) << bounds;
        EXPECT_EQ(r[0].center_x, 0.0) << bounds;
        EXPECT_EQ(r[0].center_y, 0.0) << bounds;
    }
    // A missing bounds attribute is treated like a malformed one, and the element itself is kept.
    auto r = parse_ok(one(R"(class="x")"));
    EXPECT_EQ(r[0].center_x, 0.0);
    // A failing part is dropped: "[1,x,3][5,7]" still yields two numbers per piece.
    r = parse_ok(one(R"(bounds="[[100,x,300][500,700]]")"));
    // Dropping x leaves (100, 300) and (500, 700), so the centre is (300, 500). The doubled outer
    // brackets do no harm.
    EXPECT_DOUBLE_EQ(r[0].center_x, 0.3);
    EXPECT_DOUBLE_EQ(r[0].center_y, 0.5);
}

TEST(UiTree, ZeroScreenSizeGivesZeroFractions) {
    // The zero width must not be divided by. Only that axis becomes 0; the other is still 50 / 200
    // = 0.25.
    auto r = parse_ok(one(R"(bounds="[0,0][100,100]")"), 0, 200);
    EXPECT_EQ(r[0].center_x, 0.0);
    EXPECT_DOUBLE_EQ(r[0].center_y, 0.25);
}

// The fractions are of the phone's own screen, which the first node's bounds give,
// whatever size the video stream has; only a first node without usable bounds leaves
// the size to the caller's.
TEST(UiScreen, SizeFromTheFirstNode) {
    // The button's centre is pixel (360, 250) in every case, so only the chosen screen size
    // changes the expected fractions: 250 / 1440 gives 0.174 and 250 / 720 gives 0.347.
    const std::string button =
        R"(<node class="android.widget.Button" text="Send" bounds="[40,220][680,280]" enabled="true"/>)";
    // Puts the button inside a root node with the given attributes. The text in before lands ahead
    // of that root, to test what counts as the first node.
    auto dump = [&](std::string_view root_attrs, std::string_view before = "") {
        return "<hierarchy rotation=\"0\">" + std::string(before) + "<node class=\"android.widget.FrameLayout\" " +
               std::string(root_attrs) + ">" + button + "</node></hierarchy>";
    };
    struct Case {
        const char* name;
        std::string xml;
        std::uint32_t width, height;  // the size the fractions are of
        double x, y;                  // the button's centre
    };
    // The size comes from the right and bottom edges, not from the extent: [120,0][1440,720] means
    // 1440 wide, not 1320. In the fallback cases the button's x of 360 over the caller's 360 gives
    // 1.0.
    const Case cases[] = {
        {"portrait, streamed at half size", dump(R"(bounds="[0,0][720,1440]")"), 720, 1440, 0.5, 0.174},
        {"landscape", dump(R"(bounds="[0,0][1440,720]")"), 1440, 720, 0.25, 0.347},
        {"a window set off a cutout ends at the display's edge", dump(R"(bounds="[120,0][1440,720]")"), 1440, 720,
         0.25, 0.347},
        {"comments and other elements before it are skipped",
         dump(R"(bounds="[0,0][720,1440]")", "<!-- x --><other bounds=\"[0,0][10,10]\"/>"), 720, 1440, 0.5, 0.174},
        {"no bounds: the caller's size", dump(""), 360, 720, 1.0, 0.347},
        {"malformed bounds: the caller's size", dump(R"(bounds="[0, 0][720, 1440]")"), 360, 720, 1.0, 0.347},
        {"an empty corner: the caller's size", dump(R"(bounds="[0,0][0,1440]")"), 360, 720, 1.0, 0.347},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller's 360 by 720 differs from the size in the dump in every case with usable
        // bounds, so a result that took the wrong source cannot pass.
        auto r = parse_ui_screen(c.xml, 360, 720);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->width, c.width);
        EXPECT_EQ(r->height, c.height);
        auto all = flatten(r->elements);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_DOUBLE_EQ(all[1]->center_x, c.x);
        EXPECT_DOUBLE_EQ(all[1]->center_y, c.y);
    }
    // With no node at all there is nothing to measure, so the caller's size is reported and the
    // call still succeeds.
    auto empty = parse_ui_screen("<hierarchy rotation=\"1\"/>", 360, 720);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->width, 360u);
    EXPECT_TRUE(empty->elements.empty());
    EXPECT_EQ(parse_ui_screen("<!DOCTYPE h><h/>", 1, 1).error(),
              "XML parse error: document type declarations are not allowed");
}

// A missing attribute and one in another case, such as TRUE, both read as false. For enabled that
// means the element prints as disabled.
TEST(UiTree, FlagsAreTrueOnlyForExactTrue) {
    auto r = parse_ok("<hierarchy>"
                      "<node class=\"a\" enabled=\"false\"/>"
                      "<node class=\"b\"/>"
                      "<node class=\"c\" enabled=\"TRUE\" clickable=\"True\"/>"
                      "<node class=\"d\" enabled=\"true\" clickable=\"true\" scrollable=\"true\" checked=\"true\""
                      " focused=\"true\"/>"
                      "</hierarchy>");
    ASSERT_EQ(r.size(), 4u);
    // The second argument is the starting depth, so depth 1 indents the roots by two spaces.
    EXPECT_EQ(format_tree(r, 1),
              "  a [disabled] (0.000, 0.000)\n"
              "  b [disabled] (0.000, 0.000)\n"
              "  c [disabled] (0.000, 0.000)\n"
              "  d [clickable, scrollable, checked, focused] (0.000, 0.000)\n");
}

TEST(UiTree, OnlyNodeElementsAreKept) {
    auto r = parse_ok("<hierarchy><!-- a comment -->text<other><node class=\"hidden\"/></other>"
                      "<node class=\"kept\"><extra/><node class=\"child\"/></node></hierarchy>");
    // The node inside the other element is dropped along with its parent rather than moved up a
    // level, which is why only one root remains.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].class_name, "kept");
    ASSERT_EQ(r[0].children.size(), 1u);
    EXPECT_EQ(r[0].children[0].class_name, "child");
}

TEST(UiTree, EmptyHierarchy) {
    auto r = parse_ok("<hierarchy rotation=\"1\"/>");
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(format_tree(r, 0), "");
    EXPECT_TRUE(find_elements(r, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false).empty());
}

TEST(UiTree, ParseErrors) {
    // These are an empty document, an unclosed root, a mismatched end tag, plain text, two roots,
    // and document type declarations with and without an entity. The declaration is refused as
    // such, so no entity is expanded.
    for (const char* xml : {"", "<hierarchy>", "<hierarchy><node></hierarchy>", "not xml", "<a/><b/>",
                            "<!DOCTYPE hierarchy [<!ENTITY x \"boom\">]><hierarchy><node text=\"&x;\"/></hierarchy>",
                            "<!DOCTYPE hierarchy><hierarchy/>"}) {
        auto r = parse_ui_hierarchy(xml, 100, 100);
        ASSERT_FALSE(r) << xml;
        // A reverse search limited to position 0 succeeds only when the message starts with the
        // prefix.
        EXPECT_EQ(r.error().rfind("XML parse error: ", 0), 0u) << r.error();
    }
    EXPECT_EQ(parse_ui_hierarchy("<!DOCTYPE h><h/>", 1, 1).error(),
              "XML parse error: document type declarations are not allowed");
}

// An abnormal dump nested 10,000 deep is refused before anything walks it
// recursively; the deepest accepted one reads, lists and prints.
TEST(UiTree, NestingDepthIsBounded) {
    // Both loops start at 1 because the hierarchy element counts towards the depth: nested(3) has
    // two nodes inside it.
    auto nested = [](std::size_t elements) {
        std::string xml = "<hierarchy>";
        for (std::size_t i = 1; i < elements; ++i) xml += "<node class=\"a.B\" bounds=\"[0,0][10,10]\">";
        for (std::size_t i = 1; i < elements; ++i) xml += "</node>";
        return xml + "</hierarchy>";
    };
    auto deepest = parse_ui_hierarchy(nested(kMaxTreeDepth), 10, 10);
    ASSERT_TRUE(deepest) << deepest.error();
    // The hierarchy element is not part of the result, so one fewer element is listed than the
    // depth allowed.
    EXPECT_EQ(flatten(*deepest).size(), kMaxTreeDepth - 1);
    EXPECT_FALSE(format_tree(*deepest, 0).empty());
    // One level above the limit fixes the exact boundary, and 10,000 stands for a grossly abnormal
    // dump.
    for (std::size_t elements : {kMaxTreeDepth + 1, std::size_t{10000}}) {
        auto r = parse_ui_hierarchy(nested(elements), 10, 10);
        ASSERT_FALSE(r) << elements;
        EXPECT_EQ(r.error(), "nested too deeply");
    }
}

// Names without a dot or slash are kept whole. An empty class still leaves the space that follows
// it.
TEST(UiTree, ShortClassAndEmptyClass) {
    auto r = parse_ok("<hierarchy><node class=\"Plain\" enabled=\"true\"/><node class=\"\" enabled=\"true\""
                      " resource-id=\"noslash\"/></hierarchy>");
    EXPECT_EQ(format_tree(r, 0), "Plain (0.000, 0.000)\n [id:noslash] (0.000, 0.000)\n");
}

TEST(UiTree, FormatExampleButton) {
    // Built by hand, so this checks the printing alone, without the parser.
    UiElement e;
    e.class_name = "android.widget.Button";
    e.text = "OK";
    e.resource_id = "com.example:id/ok";
    e.clickable = true;
    e.enabled = true;
    e.center_x = 0.5;
    e.center_y = 0.75;
    EXPECT_EQ(format_tree({e}, 1), "  Button [\"OK\", id:ok, clickable] (0.500, 0.750)\n");
}

TEST(UiFind, CaseInsensitiveSubstringAndClass) {
    auto r = parse_ok("<hierarchy>"
                      "<node class=\"android.widget.Button\" text=\"OK\" clickable=\"true\" bounds=\"[0,0][100,100]\"/>"
                      "<node class=\"android.widget.TextView\" text=\"Book\"/>"
                      "<node class=\"android.widget.ImageButton\" text=\"Okay\" content-desc=\"Go\"/>"
                      "<node class=\"android.widget.TextView\" text=\"Nope\"/>"
                      "<node class=\"Label\" text=\"\u00c9T\u00c9\" resource-id=\"app:id/summer\"/>"
                      "</hierarchy>");
    // Hits come back in document order. The match may sit inside a word, as in Book, whereas Nope
    // has no "ok" in it.
    auto hits = find_elements(r, "ok", std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].text, "OK");
    EXPECT_EQ(hits[1].text, "Book");
    EXPECT_EQ(hits[2].text, "Okay");

    // Hits carry the short class name, so the results read Button where the dump says
    // android.widget.Button.
    hits = find_elements(r, std::nullopt, std::nullopt, std::nullopt, "button", false);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].class_name, "Button");
    EXPECT_EQ(hits[1].class_name, "ImageButton");

    // The last argument keeps clickable elements only, which leaves the first of the three earlier
    // hits.
    hits = find_elements(r, "ok", std::nullopt, std::nullopt, std::nullopt, true);
    ASSERT_EQ(hits.size(), 1u);
    // Empty description and id are left out of the JSON. The centre is pixel 50 of 1000, hence
    // 0.05.
    EXPECT_EQ(write_compact(to_json(hits[0])),
              R"({"text":"OK","class":"Button","clickable":true,"center_x":0.05,"center_y":0.05})");

    // Full Unicode lower-casing, not just ASCII.
    hits = find_elements(r, "\u00e9t\u00e9", std::nullopt, "SUMMER", std::nullopt, false);
    // Text and id filters must both match the same element, and case is ignored in the query as
    // well as in the dump.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].class_name, "Label");

    EXPECT_EQ(find_elements(r, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false).size(), 5u);
    // An empty filter acts as no filter, so all five elements are returned, just as with nullopt.
    EXPECT_EQ(find_elements(r, "", "", "", "", false).size(), 5u);
    EXPECT_EQ(find_elements(r, std::nullopt, "go", std::nullopt, std::nullopt, false).size(), 1u);
}

TEST(UiFind, JsonOfAHitWithoutTexts) {
    // The values are given by position: text, description, id, class, centre x and y, clickable.
    // In the JSON, clickable comes before the centre, and a whole number keeps its decimal, as in
    // 1.0.
    FoundElement e{"", "", "", "View", 0.123, 1.0, false};
    EXPECT_EQ(write_compact(to_json(e)), R"({"class":"View","clickable":false,"center_x":0.123,"center_y":1.0})");
    FoundElement f{"t", "d", "r", "C", 0.5, 0.5, true};
    EXPECT_EQ(write_compact(to_json(f)), R"({"text":"t","content_desc":"d","resource_id":"r","class":"C",)"
                                         R"("clickable":true,"center_x":0.5,"center_y":0.5})");
}

}  // namespace accessibility_test
