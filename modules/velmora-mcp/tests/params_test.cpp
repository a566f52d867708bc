/*
 * Checks how tool arguments in JSON become typed parameter structs, and how those structs are
 * described as JSON schemas. The reader tables work on text: `c` and `each` pack some JSON and an
 * expected string into a Case, and the loop at the end of a test calls its closure, which parses,
 * reads and returns either a short rendering or the error. One table pins the error wording, the
 * other which JSON field lands in which member. The remaining tests look at typed values, absent
 * arguments and single schema entries.
 */
#include "velmora_mcp/params.hpp"

#include "velmora_core/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace velmora_mcp::params_test {
namespace {

using Json = nlohmann::ordered_json;

template <class P>
std::expected<P, std::string> read(const char* args) {
    // The duplicate-field case depends on this parser: its result must still show that a name came
    // twice, or `read_params` would have nothing to refuse.
    auto j = velmora_core::json::parse(args);
    EXPECT_TRUE(j) << args;
    return read_params<P>(&*j);
}

// The error text of reading `args` into P, or "ok".
template <class P>
std::string outcome(const char* args) {
    auto r = read<P>(args);
    return r ? "ok" : r.error();
}

// Holds a reading that has not happened yet. `what` labels the case in a failure message, and
// `run` does the work when the loop calls it, so building the table reads nothing.
struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* expected;
};

template <class P>
Case c(const char* what, const char* args, const char* expected) {
    // The closure keeps the bare pointer, not a copy of the text. That holds for string literals,
    // which live as long as the program; text built at run time would have to outlive the table.
    return {what, [args] { return outcome<P>(args); }, expected};
}

// Members are read in the order they arrive, and the first bad one ends the reading.
// `{"y":"b","x":"a"}` therefore complains about "b", and `{"x":"a"}` about the type of x although
// y is missing too: absent fields are looked for after the members were read. Unknown names are
// skipped, and a name in another case, such as `X`, counts as unknown.
TEST(ParamReaders, AcceptAndRefuseWithExactTexts) {
    // Numbers fail in two ways. An integer outside the range is an invalid value: 300 for a u8,
    // whose top is 255, or 4294967296, one above the largest u32. A number written with a fraction
    // or exponent is an invalid type for an integer field, even when it is whole: 2.0 is refused,
    // and 1e3 is reported as 1000.0. The other direction is allowed, so 1 is accepted for a
    // double. Null is accepted for an optional field such as `quality` but refused for `enter`,
    // which may be left out and yet must be a boolean when given.
    const std::vector<Case> cases = {
        c<TapParams>("empty object names x", "{}", "missing field `x`"),
        c<TapParams>("only y names x", R"({"y":0.5})", "missing field `x`"),
        c<TapParams>("only x names y", R"({"x":0.5})", "missing field `y`"),
        c<TapParams>("string for a double", R"({"x":"0.5","y":1})", R"(invalid type: string "0.5", expected f64)"),
        c<TapParams>("integers are numbers", R"({"x":1,"y":0})", "ok"),
        c<TapParams>("null for a required double", R"({"x":null,"y":0})", "invalid type: null, expected f64"),
        c<TapParams>("bool for a double", R"({"x":true,"y":0})", "invalid type: boolean `true`, expected f64"),
        c<TapParams>("array for a double", R"({"x":[1],"y":0})", "invalid type: sequence, expected f64"),
        c<TapParams>("object for a double", R"({"x":{},"y":0})", "invalid type: map, expected f64"),
        c<TapParams>("unknown members are skipped", R"({"x":0.1,"y":0.2,"z":{"deep":[1,2]}})", "ok"),
        c<TapParams>("a bad member ends reading before the missing check", R"({"x":"a"})",
                     R"(invalid type: string "a", expected f64)"),
        c<TapParams>("members read in arrival order", R"({"y":"b","x":"a"})", R"(invalid type: string "b", expected f64)"),
        c<TapParams>("a field given twice", R"({"x":1,"x":2,"y":0})", "duplicate field `x`"),
        c<TapParams>("keys are case-sensitive", R"({"X":0.1,"y":0.2})", "missing field `x`"),
        c<TextParams>("enter defaults", R"({"text":"hi"})", "ok"),
        c<TextParams>("null is no boolean", R"({"text":"hi","enter":null})", "invalid type: null, expected a boolean"),
        c<TextParams>("number for a string", R"({"text":5})", "invalid type: integer `5`, expected a string"),
        c<TextParams>("empty text is accepted", R"({"text":""})", "ok"),
        c<ScreenshotParams>("quality above u8", R"({"quality":300})", "invalid value: integer `300`, expected u8"),
        c<ScreenshotParams>("quality at the top of u8", R"({"quality":255})", "ok"),
        c<ScreenshotParams>("quality null", R"({"quality":null})", "ok"),
        c<ScreenshotParams>("nothing given", "{}", "ok"),
        c<ScreenshotParams>("max_dimension above u32", R"({"max_dimension":4294967296})",
                            "invalid value: integer `4294967296`, expected u32"),
        c<ScreenshotParams>("format as a number", R"({"format":1.5})",
                            "invalid type: floating point `1.5`, expected a string"),
        c<LongTapParams>("negative duration", R"({"x":0,"y":0,"duration_ms":-5})",
                         "invalid value: integer `-5`, expected u64"),
        c<LongTapParams>("fractional duration", R"({"x":0,"y":0,"duration_ms":1.5})",
                         "invalid type: floating point `1.5`, expected u64"),
        c<LongTapParams>("whole float duration", R"({"x":0,"y":0,"duration_ms":2.0})",
                         "invalid type: floating point `2.0`, expected u64"),
        c<LongTapParams>("exponent duration", R"({"x":0,"y":0,"duration_ms":1e3})",
                         "invalid type: floating point `1000.0`, expected u64"),
        c<LongTapParams>("largest u64", R"({"x":0,"y":0,"duration_ms":18446744073709551615})", "ok"),
        c<OcrParams>("float confidence from an integer", R"({"min_confidence":1})", "ok"),
        c<OcrParams>("confidence as text", R"({"min_confidence":"high"})",
                     R"(invalid type: string "high", expected f32)"),
        c<MacroPlayParams>("repeat negative", R"({"name":"m","repeat":-1})", "invalid value: integer `-1`, expected u32"),
        c<MacroPlayParams>("name missing", R"({"repeat":2})", "missing field `name`"),
        c<FindOnScreenParams>("clickable_only as text", R"({"clickable_only":"yes"})",
                              R"(invalid type: string "yes", expected a boolean)"),
        c<FindOnScreenParams>("all null", R"({"text":null,"content_desc":null,"resource_id":null,"class_name":null,"clickable_only":null})",
                              "ok"),
        c<UnicodeTextParams>("method null", R"({"text":"x","method":null})", "ok"),
        c<OpenUrlParams>("use_system_handler null", R"({"url":"u","use_system_handler":null})",
                         "invalid type: null, expected a boolean"),
        c<ConnectParams>("serial missing", R"({"platform":"ios"})", "missing field `serial`"),
        c<ConnectParams>("string escapes in the message", R"({"serial":"a\"b\n"})", "ok"),
        c<ShellParams>("quoted string in message", R"({"command":["ls"]})", "invalid type: sequence, expected a string"),
        c<PullFileParams>("dest missing", R"({"path":"/sdcard/a"})", "missing field `dest`"),
        c<PushFileParams>("host_path missing", R"({"path":"/sdcard"})", "missing field `host_path`"),
        c<SwipeParams>("to_y missing", R"({"from_x":0,"from_y":0,"to_x":1})", "missing field `to_y`"),
        c<ScrollParams>("dy missing", R"({"x":0,"y":0,"dx":0})", "missing field `dy`"),
        c<TouchParams>("action missing", R"({"x":0,"y":0})", "missing field `action`"),
        c<ButtonParams>("button as bool", R"({"button":false})", "invalid type: boolean `false`, expected a string"),
        c<WifiEnableParams>("serial missing", "{}", "missing field `serial`"),
        c<AddressParams>("address missing", "{}", "missing field `address`"),
        c<SerialParams>("serial missing", "{}", "missing field `serial`"),
        c<LaunchAppParams>("package missing", "{}", "missing field `package`"),
        c<ListAppsParams>("kind as number", R"({"kind":3})", "invalid type: integer `3`, expected a string"),
        c<ListFilesParams>("nothing given", "{}", "ok"),
        c<MacroNameParams>("name missing", "{}", "missing field `name`"),
        c<TextParams>("string with quote and newline in message", R"({"text":"a\"b\nc\\","enter":"y"})",
                      R"(invalid type: string "y", expected a boolean)"),
        c<TapParams>("control characters escaped", R"({"x":"a\"\n\t\\"})",
                     R"(invalid type: string "a\"\n\t\\", expected f64)"),
    };
    // `run()` returns a std::string, so this compares characters and not pointers. EXPECT lets the
    // loop go on, and one run reports each case that differs.
    for (const auto& k : cases) EXPECT_EQ(k.run(), k.expected) << k.what;
}

TEST(ParamReaders, FillDefaultsAndValues) {
    auto text = read<TextParams>(R"({"text":"hi"})");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "hi");
    // Left out of the JSON, so this is the default; the table above shows only that leaving it out
    // is accepted.
    EXPECT_TRUE(text->enter);

    auto connect = read<ConnectParams>(R"({"serial":"emulator-5554"})");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->platform, "android");

    auto tap = read<TapParams>(R"({"x":1,"y":0})");
    ASSERT_TRUE(tap);
    // The JSON held the integer 1, which is converted for a double member.
    EXPECT_EQ(tap->x, 1.0);
    EXPECT_EQ(tap->y, 0.0);

    auto shot = read<ScreenshotParams>(R"({"quality":null,"max_dimension":0,"format":"png"})");
    ASSERT_TRUE(shot);
    // An explicit null leaves the member empty, while the explicit 0 on the next line is kept as a
    // value and not taken for "not given".
    EXPECT_FALSE(shot->quality);
    EXPECT_EQ(shot->max_dimension, 0u);
    EXPECT_EQ(shot->format, "png");

    auto url = read<OpenUrlParams>(R"({"url":"https://example.org"})");
    ASSERT_TRUE(url);
    // Two kinds of absence: this field falls back to false, whereas `browser_package` stays an
    // empty optional.
    EXPECT_FALSE(url->use_system_handler);
    EXPECT_FALSE(url->browser_package);

    auto unicode = read<UnicodeTextParams>(R"({"text":"微信","method":"lectrix","enter":false})");
    ASSERT_TRUE(unicode);
    EXPECT_EQ(unicode->method, "lectrix");
    EXPECT_FALSE(unicode->enter);

    auto longtap = read<LongTapParams>(R"({"x":0.5,"y":0.5,"duration_ms":18446744073709551615})");
    ASSERT_TRUE(longtap);
    // This is 2^64 - 1, which a double cannot hold. Had the number passed through floating point
    // it would have been rounded, so the equality shows that it stayed an integer.
    EXPECT_EQ(longtap->duration_ms, 18446744073709551615ull);

    auto ocr = read<OcrParams>(R"({"min_confidence":0.25})");
    ASSERT_TRUE(ocr);
    EXPECT_FLOAT_EQ(*ocr->min_confidence, 0.25f);

    auto find = read<FindOnScreenParams>(R"({"clickable_only":true,"class_name":"Button"})");
    ASSERT_TRUE(find);
    // Compared with `true` on purpose: the member is an optional, and EXPECT_TRUE on it would pass
    // for a stored false as well.
    EXPECT_EQ(find->clickable_only, true);
    EXPECT_EQ(find->class_name, "Button");
    EXPECT_FALSE(find->text);

    auto play = read<MacroPlayParams>(R"({"name":"m","repeat":4294967295})");
    ASSERT_TRUE(play);
    // The largest u32, the upper end of what `repeat` can take.
    EXPECT_EQ(play->repeat, 4294967295u);
}

// Member values as one text: "-" for an empty optional.
std::string shown(const std::string& s) { return s; }
// A string literal would land in this overload, because a pointer converts to bool before a
// std::string is built from it. Pass std::string values.
std::string shown(bool b) { return b ? "true" : "false"; }
// `std::to_string` prints six decimals, which is why the expected texts below say 0.750000 for
// 0.75.
std::string shown(double d) { return std::to_string(d); }
std::string shown(std::uint64_t u) { return std::to_string(u); }
template <class T>
std::string shown(const std::optional<T>& o) {
    if (!o) return "-";
    // The small integer types are widened by hand because a plain call would be ambiguous: from a
    // std::uint8_t or std::uint32_t, the conversions to bool, double and std::uint64_t rank
    // equally.
    if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) return shown(std::uint64_t{*o});
    else if constexpr (std::is_same_v<T, float>) return shown(double{*o});
    else return shown(*o);
}
template <class... M>
std::string members(const M&... m) {
    // The fold runs from left to right and puts a blank before a member once `out` holds
    // something: "S" and "ios" give "S ios". An empty first member would leave no trace, so the
    // cases use values that print as something.
    std::string out;
    ((out += (out.empty() ? "" : " ") + shown(m)), ...);
    return out;
}

template <class P, class Show>
Case each(const char* args, const char* expected, Show show) {
    // The JSON itself serves as the label. `show` picks the members to print, and a refused
    // reading returns its error text, so the mismatch report says why it failed.
    return {args, [args, show] {
                auto r = read<P>(args);
                return r ? show(*r) : r.error();
            },
            expected};
}

// Every field of a type gets a value no other field of it has, so each member shows
// whether it was read from the field of its own name, whatever order the type's
// table lists its fields in.
TEST(ParamReaders, EachMemberReadsTheFieldOfItsName) {
    // Where a case gives several fields, the JSON lists them in a different order from the one in
    // which the lambda prints them, so reading by position would show. In the ScrollParams case
    // `dy` arrives first with -0.5 and has to be printed last. A new parameter type needs distinct
    // values here too, or two swapped fields would look the same.
    const std::vector<Case> cases = {
        each<ConnectParams>(R"({"platform":"ios","serial":"S"})", "S ios",
                            [](const ConnectParams& p) { return members(p.serial, p.platform); }),
        each<ScreenshotParams>(R"({"quality":7,"format":"png","max_dimension":9})", "9 png 7",
                               [](const ScreenshotParams& p) { return members(p.max_dimension, p.format, p.quality); }),
        each<OcrParams>(R"({"format":"json","path":"/a.png","min_confidence":0.5})", "/a.png json 0.500000",
                        [](const OcrParams& p) { return members(p.path, p.format, p.min_confidence); }),
        each<UnicodeTextParams>(R"({"enter":false,"method":"clipboard","text":"t"})", "t clipboard false",
                                [](const UnicodeTextParams& p) { return members(p.text, p.method, p.enter); }),
        each<LongTapParams>(R"({"y":0.25,"duration_ms":3,"x":0.75})", "0.750000 0.250000 3",
                            [](const LongTapParams& p) { return members(p.x, p.y, p.duration_ms); }),
        each<TouchParams>(R"({"y":0.25,"x":0.75,"action":"move"})", "move 0.750000 0.250000",
                          [](const TouchParams& p) { return members(p.action, p.x, p.y); }),
        each<ScrollParams>(R"({"dy":-0.5,"dx":0.5,"y":0.25,"x":0.75})", "0.750000 0.250000 0.500000 -0.500000",
                           [](const ScrollParams& p) { return members(p.x, p.y, p.dx, p.dy); }),
        each<SwipeParams>(R"({"to_y":0.4,"to_x":0.3,"from_y":0.2,"from_x":0.1,"duration_ms":5})",
                          "0.100000 0.200000 0.300000 0.400000 5",
                          [](const SwipeParams& p) { return members(p.from_x, p.from_y, p.to_x, p.to_y, p.duration_ms); }),
        each<OpenUrlParams>(R"({"use_system_handler":true,"browser_package":"b","url":"u"})", "u b true",
                            [](const OpenUrlParams& p) {
                                return members(p.url, p.browser_package, p.use_system_handler);
                            }),
        each<ListAppsParams>(R"({"kind":"all","filter":"f"})", "f all",
                             [](const ListAppsParams& p) { return members(p.filter, p.kind); }),
        each<ListFilesParams>(R"({"filter":"f","path":"ios:/"})", "ios:/ f",
                              [](const ListFilesParams& p) { return members(p.path, p.filter); }),
        each<PullFileParams>(R"({"dest":"/d","path":"/p"})", "/p /d",
                             [](const PullFileParams& p) { return members(p.path, p.dest); }),
        each<PushFileParams>(R"({"path":"/p","host_path":"/h"})", "/h /p",
                             [](const PushFileParams& p) { return members(p.host_path, p.path); }),
        each<FindOnScreenParams>(R"({"clickable_only":false,"class_name":"c","resource_id":"r","content_desc":"d","text":"t"})",
                                 "t d r c false",
                                 [](const FindOnScreenParams& p) {
                                     return members(p.text, p.content_desc, p.resource_id, p.class_name,
                                                    p.clickable_only);
                                 }),
        each<MacroPlayParams>(R"({"repeat":2,"name":"m"})", "m 2",
                              [](const MacroPlayParams& p) { return members(p.name, p.repeat); }),
        // One field given: the others stay empty rather than taking its value.
        each<FindOnScreenParams>(R"({"resource_id":"r"})", "- - r - -",
                                 [](const FindOnScreenParams& p) {
                                     return members(p.text, p.content_desc, p.resource_id, p.class_name,
                                                    p.clickable_only);
                                 }),
    };
    // A swapped pair shows up as swapped words: crossing `path` and `dest` would give "/d /p" in
    // place of "/p /d".
    for (const auto& k : cases) EXPECT_EQ(k.run(), k.expected) << k.what;
}

TEST(ParamReaders, AbsentArgumentsReadAsEmptyObject) {
    // A null pointer stands for a call without arguments and reads like `{}`: a type with a
    // required field reports that field, and one without any succeeds with its members empty.
    EXPECT_EQ(read_params<TapParams>(nullptr).error(), "missing field `x`");
    auto none = read_params<ListFilesParams>(nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->path);
    // This is a JSON null value, so the pointer passed below is not null. It is accepted like
    // absent arguments, while other JSON that is not an object, such as the string further down,
    // is refused with the name of the struct.
    Json null_args = nullptr;
    EXPECT_TRUE(read_params<OcrParams>(&null_args));
    Json text = "x";
    EXPECT_EQ(read_params<TapParams>(&text).error(), R"(invalid type: string "x", expected struct TapParams)");
}

TEST(ParamSchemas, TapParamsExactly) {
    // The raw string needs its `js` delimiter: the descriptions contain `1.0)` followed by a
    // quote, which would end a plain `R"(` literal. The whole document is compared, so an extra or
    // missing key fails as well.
    auto expected = Json::parse(R"js({
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "title": "TapParams",
      "type": "object",
      "properties": {
        "x": {"type": "number", "format": "double", "description": "X position (0.0 to 1.0)"},
        "y": {"type": "number", "format": "double", "description": "Y position (0.0 to 1.0)"}
      },
      "required": ["x", "y"]
    })js");
    EXPECT_EQ(input_schema<TapParams>(), expected);
}

TEST(ParamSchemas, KindsDefaultsAndRequired) {
    const auto& shot = input_schema<ScreenshotParams>();
    // With no required field the key is left out altogether, not written as an empty list.
    EXPECT_FALSE(shot.contains("required"));
    // An optional field lists null as a second type, in line with the reader accepting
    // `"quality":null`.
    EXPECT_EQ(shot["properties"]["quality"]["type"], Json::parse(R"(["integer","null"])"));
    EXPECT_EQ(shot["properties"]["quality"]["format"], "uint8");
    EXPECT_EQ(shot["properties"]["quality"]["minimum"], 0);
    EXPECT_EQ(shot["properties"]["quality"]["maximum"], 255);
    EXPECT_EQ(shot["properties"]["max_dimension"]["format"], "uint32");
    // The u8 field states its upper bound of 255, but a u32 field relies on its format name alone.
    EXPECT_FALSE(shot["properties"]["max_dimension"].contains("maximum"));

    EXPECT_FALSE(input_schema<OcrParams>().contains("required"));
    EXPECT_EQ(input_schema<OcrParams>()["properties"]["min_confidence"]["format"], "float");
    EXPECT_EQ(input_schema<ShellParams>()["required"], Json::parse(R"(["command"])"));

    const auto& text = input_schema<TextParams>();
    EXPECT_EQ(text["properties"]["enter"]["default"], true);
    // A field with a default is not listed as required, so `enter` is missing here.
    EXPECT_EQ(text["required"], Json::parse(R"(["text"])"));
    const auto& connect = input_schema<ConnectParams>();
    EXPECT_EQ(connect["properties"]["platform"]["default"], "android");
    // A single type and not a list with null: a field with a default value is described
    // differently from an optional one.
    EXPECT_EQ(connect["properties"]["platform"]["type"], "string");
    const auto& unicode = input_schema<UnicodeTextParams>();
    EXPECT_TRUE(unicode["properties"]["method"].contains("default"));
    // The default has to be present as a JSON null, which is not the same as having no `default`
    // key.
    EXPECT_TRUE(unicode["properties"]["method"]["default"].is_null());
    EXPECT_EQ(input_schema<OpenUrlParams>()["properties"]["use_system_handler"]["default"], false);
    EXPECT_EQ(input_schema<LongTapParams>()["properties"]["duration_ms"]["format"], "uint64");

    // The long description keeps its run of 24 blanks.
    const std::string pkg = input_schema<LaunchAppParams>()["properties"]["package"]["description"];
    // The blanks are built by count so that the number can be read here; a run of them inside a
    // literal could be shortened without anyone noticing.
    EXPECT_NE(pkg.find("the bundle id" + std::string(24, ' ') + "on iOS"), std::string::npos);
    EXPECT_EQ(input_schema<ListAppsParams>()["properties"]["kind"]["description"],
              R"("user" (default: the apps someone installed), "system" (the platform's own), or "all".)");
    EXPECT_EQ(param_type_name<AddressParams>(), "AddressParams");
    // Compares addresses, not contents: repeated calls must hand out the same stored schema, not a
    // fresh one for each call.
    EXPECT_EQ(&input_schema<TapParams>(), &input_schema<TapParams>());
}

}  // namespace
}  // namespace velmora_mcp::params_test
