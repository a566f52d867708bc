/*
 * Pins down the JSON layer: the exact text it writes, how it parses, and the wording of its
 * errors. Text goes through parse into a Json document, and the read overloads then move values
 * from that document into typed variables, with read_struct handing over fields one at a time.
 * Failures come back as error strings in the result, and the tests compare most of them in full,
 * so a change in wording breaks them.
 */
#include "velmora_core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json_test {

using namespace velmora_core::json;

// Plain notation covers 1e-5 up to below 1e16, and an exponent is used outside that: 1e15 is
// written out with a trailing .0, while 1e16 stays short. A whole number keeps a fraction or
// exponent so it still reads as a float. Values JSON cannot express become null.
TEST(JsonFloat, ShortestWithFractionOrExponent) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},         {-0.0, "-0.0"},       {1.0, "1.0"},
        {0.5, "0.5"},         {0.123, "0.123"},     {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},         {1e-5, "0.00001"},
        {1e-6, "1e-6"},       {1.5e-7, "1.5e-7"},   {1e15, "1000000000000000.0"},
        {1e16, "1e16"},       {1.25e17, "1.25e17"}, {123456.789, "123456.789"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.v), c.text);
        if (std::isfinite(c.v)) {
            // The short text must give back the same double. Since -0.0 equals 0.0, the sign of
            // zero is checked only by the text comparison above.
            EXPECT_EQ(std::stod(format_float(c.v)), c.v);
        }
    }
}

TEST(JsonWrite, CompactAndPretty) {
    // Keys are added as b, a, e and must come out that way, so members follow insertion order and
    // are not sorted. An empty object stays {} even in the pretty form.
    Json j = Json::object();
    j["b"] = 1;
    j["a"] = Json::array({1.0, "x\n\"", nullptr, true});
    j["e"] = Json::object();
    EXPECT_EQ(write_compact(j), R"({"b":1,"a":[1.0,"x\n\"",null,true],"e":{}})");
    EXPECT_EQ(write_pretty(j), "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    \"x\\n\\\"\",\n    null,\n    true\n  ],\n"
                               "  \"e\": {}\n}");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
    // The byte 0xFF cannot occur in UTF-8. It is written as U+FFFD, whose encoding is the three
    // bytes EF BF BD.
    Json j = std::string("a\xff");
    EXPECT_EQ(write_compact(j), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonRead, ParseKeepsDuplicateKeysInOrder) {
    auto doc = parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(doc);
    // Looking at the object as its underlying sequence shows all three entries, including the
    // second a; a lookup by key would give one value at most.
    const auto& members = static_cast<const Json::object_t::Container&>(doc->get_ref<const Json::object_t&>());
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[2].first, "a");
    EXPECT_EQ(members[2].second, 3);
    EXPECT_FALSE(parse("{"));
    EXPECT_FALSE(parse("[1,]"));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that leaves the rest of the message free.
    EXPECT_EQ(parse("").error().rfind("parse error", 0), 0u) << parse("").error();
}

// Nesting is refused past the limit before anything recursive meets the document;
// a copy and a write of the deepest accepted one stay well inside any stack.
TEST(JsonRead, NestingDepthIsBounded) {
    // Builds compact text around a single 1: depth 2 gives [[1]] or {"k":{"k":1}}. Without spaces,
    // the compact writer must reproduce it exactly.
    auto nested = [](std::size_t depth, char open, char close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : std::string(1, open);
        text += "1";
        text.append(depth, close);
        return text;
    };
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
        auto deepest = parse(nested(kMaxDepth, open, close));
        ASSERT_TRUE(deepest) << deepest.error();
        Json copy = *deepest;
        EXPECT_EQ(write_compact(copy), nested(kMaxDepth, open, close));
        // One level too many checks the exact limit, and 100000 checks that far deeper input gets
        // the same plain error.
        for (std::size_t depth : {kMaxDepth + 1, std::size_t{100000}}) {
            auto r = parse(nested(depth, open, close));
            ASSERT_FALSE(r) << depth;
            EXPECT_EQ(r.error(), "nested too deeply");
        }
    }
}

TEST(JsonRead, Primitives) {
    std::int32_t i = 0;
    EXPECT_TRUE(read(Json(-5), i));
    EXPECT_EQ(i, -5);
    EXPECT_EQ(read(Json(3000000000u), i).error(), "invalid value: integer `3000000000`, expected i32");
    std::uint16_t u = 0;
    EXPECT_EQ(read(Json(70000), u).error(), "invalid value: integer `70000`, expected u16");
    bool b = false;
    EXPECT_EQ(read(Json("yes"), b).error(), "invalid type: string \"yes\", expected a boolean");
    // Starts out filled, so the null read has to clear it rather than merely leave it alone.
    std::optional<std::string> o = "x";
    EXPECT_TRUE(read(Json(nullptr), o));
    EXPECT_FALSE(o);
    EXPECT_TRUE(read(Json("y"), o));
    EXPECT_EQ(o, "y");
    std::vector<std::uint8_t> v;
    // The error of a bad element becomes the error of the whole list, with no position added.
    EXPECT_EQ(read(Json::array({1, 256}), v).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read(Json::object(), v).error(), "invalid type: map, expected a sequence");
}

TEST(JsonRead, StructWithOptionalField) {
    struct S {
        std::string name;
        std::optional<std::uint32_t> size;
    };
    auto read_s = [](std::string_view text) -> Read<S> {
        auto doc = parse(text);
        if (!doc) return std::unexpected(doc.error());
        S s;
        // The callback gets the index of a field in this list, not its place in the text, so 0 is
        // name even when size comes first. The false marks size as a field that may be absent.
        auto r = read_struct(*doc, "struct S", {{"name"}, {"size", false}}, [&](std::size_t i, const Json& f) -> Read<> {
            if (i == 0) return read(f, s.name);
            return read(f, s.size);
        });
        if (!r) return std::unexpected(r.error());
        return s;
    };
    auto s = read_s(R"({"name":"a"})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->size);
    s = read_s(R"({"size":4,"name":"a"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 4u);
    EXPECT_EQ(read_s(R"({"size":4})").error(), "missing field `name`");
    // The array form has no names to tell which field is absent, so both elements are required,
    // even the optional size.
    EXPECT_EQ(read_s(R"(["a"])").error(), "invalid length 1, expected struct S with 2 elements");
    EXPECT_EQ(read_s(R"(["a",1,2])").error(), "invalid length 3, expected struct S with 2 elements");
    EXPECT_EQ(read_s(R"(false)").error(), "invalid type: boolean `false`, expected struct S");
}

TEST(JsonRead, UnknownVariantWording) {
    std::string_view one[] = {"a"};
    std::string_view two[] = {"a", "b"};
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
}

}  // namespace json_test
