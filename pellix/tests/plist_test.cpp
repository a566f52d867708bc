// The property-list value type and both codecs against literal bytes, plus the
// table of malformed inputs that must end in a clean error.
#include "pellix/plist.hpp"

#include "alloc_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace pellix::plist::plist_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order, so a test can spell a file as magic, objects, offset table and
// trailer.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Trailer: offset width, reference width, object count, top object, table position.
Bytes trailer(std::uint8_t offset_size, std::uint8_t ref_size, std::uint64_t count, std::uint64_t top,
              std::uint64_t table) {
    // Six zero bytes, two width bytes and three eight-byte numbers make the 32 bytes of a binary
    // trailer.
    Bytes t(6, 0);
    t.push_back(offset_size);
    t.push_back(ref_size);
    // The three numbers are stored most significant byte first, as are the others in the format.
    for (std::uint64_t v : {count, top, table})
        for (int i = 7; i >= 0; --i) t.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return t;
}

// The magic is eight bytes long, so the first object of a hand-written file sits at offset 8. That
// is why the offset tables below begin with 0x08.
const Bytes kMagic = bytes_of("bplist00");

// ---------------------------------------------------------------------------------
// Value type

TEST(PlistDictionary, KeepsInsertionOrderAndReplacesInPlace) {
    Dictionary d;
    d.insert("b", 1);
    d.insert("a", 2);
    d.insert("c", 3);
    // Inserting an existing key hands back the old value and leaves the key in its slot, so "a"
    // stays second instead of moving to the end.
    auto old = d.insert("a", "two");
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(*old, Value(2));
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*d.get("a"), Value("two"));
}

TEST(PlistDictionary, RemoveIsSwapRemove) {
    Dictionary d{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
    auto removed = d.remove("b");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, Value(2));
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    // The last entry fills the hole: removing "b" from a, b, c, d puts "d" in slot 1. Insertion
    // order therefore holds only until the first removal from the middle.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "d", "c"}));
    EXPECT_FALSE(d.remove("missing").has_value());
}

TEST(PlistDictionary, LargeDictionaryUsesIndexConsistently) {
    Dictionary d;
    for (int i = 0; i < 100; ++i) d.insert("k" + std::to_string(i), i);
    // Removes k0, k3 and so on up to k99, 34 keys in all. Most of these removals move the last
    // entry into an earlier slot, and lookups go wrong unless the index learns its new position.
    for (int i = 0; i < 100; i += 3) ASSERT_TRUE(d.remove("k" + std::to_string(i)));
    for (int i = 0; i < 100; ++i) {
        const Value* v = d.get("k" + std::to_string(i));
        if (i % 3 == 0)
            EXPECT_EQ(v, nullptr) << i;
        else
            ASSERT_NE(v, nullptr) << i;
    }
    // Shrinking back below the index threshold still finds everything.
    while (d.size() > 5) d.remove(d.at_index(0).first);
    for (const auto& [k, v] : d) EXPECT_NE(d.get(k), nullptr);
}

TEST(PlistDictionary, IndexAgreesWithAnOrderedMapUnderMixedEdits) {
    // Inserts, replacements and swap-removals in a pseudo-random order, checked against
    // std::map after every step that changes the set of keys.
    Dictionary d;
    std::map<std::string, int> expected;
    std::uint32_t x = 12345;
    for (int step = 0; step < 4000; ++step) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same in every run.
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the key comes from bit 8
        // upwards. With 300 possible keys in 4000 steps, replacements and repeated removals are
        // frequent.
        const std::string key = "key" + std::to_string((x >> 8) % 300);
        if ((x >> 20) % 3 == 0) {
            // Also covers absent keys: both containers must agree on whether there was anything to
            // remove.
            EXPECT_EQ(d.remove(key).has_value(), expected.erase(key) == 1) << step;
        } else {
            d.insert(key, step);
            expected[key] = step;
        }
        ASSERT_EQ(d.size(), expected.size()) << step;
        // The size is compared at each step, but the full comparison walks all entries and so runs
        // only every 97th step.
        if (step % 97 == 0) {
            for (const auto& [k, v] : expected) {
                const Value* got = d.get(k);
                ASSERT_NE(got, nullptr) << step << " " << k;
                EXPECT_EQ(*got, Value(v)) << step << " " << k;
            }
            // Each key must map back to the slot it is stored in, which catches an index entry
            // left stale by a swap-removal.
            for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d.find_index(d.at_index(i).first), i) << step;
        }
    }
}

TEST(PlistReader, DuplicateKeysInAWideBinaryDictionary) {
    // Beyond the linear-search size the duplicate is found through the hash index.
    Dictionary wide;
    for (int i = 0; i < 40; ++i) wide.insert("k" + std::to_string(i), i);
    Bytes bytes = *to_binary(Value(wide));
    // Rename key "k39" to "k38" in place: same length, so every offset stays valid.
    const std::string from = "k39", to = "k38";
    // The values are integers, so the text "k39" can only match the key. After the copy there are
    // two separate string objects with equal text, so the duplicate can be found only by comparing
    // contents, not references.
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    auto strict = from_binary(bytes);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, Error::Kind::DuplicateKey);
    auto lax = from_binary(bytes, ReadOptions{.duplicate_keys = DuplicateKeys::KeepLast});
    ASSERT_TRUE(lax);
    const Dictionary* d = lax->as_dictionary();
    ASSERT_NE(d, nullptr);
    // The 40 entries collapse to 39. "k38" keeps its slot at index 38 but takes the value 39 from
    // the later entry.
    EXPECT_EQ(d->size(), 39u);
    EXPECT_EQ(d->at_index(38).first, "k38");
    EXPECT_EQ(*d->get("k38"), Value(39));
}

TEST(PlistReader, DuplicateKeysWithStringValues) {
    // String values are read straight into their entry: a repeated key still fails, or
    // with KeepLast replaces the first entry's value in its place. Below and beyond the
    // linear-search size.
    for (int size : {4, 40}) {
        Dictionary d;
        // Numbering from 100 gives all keys four characters, so the last one can be overwritten
        // with "k100" without shifting any offset.
        for (int i = 0; i < size; ++i) d.insert("k" + std::to_string(100 + i), "value" + std::to_string(i));
        Bytes bytes = *to_binary(Value(d));
        const std::string last = "k" + std::to_string(100 + size - 1), first = "k100";
        auto at = std::search(bytes.begin(), bytes.end(), last.begin(), last.end());
        ASSERT_NE(at, bytes.end()) << size;
        std::copy(first.begin(), first.end(), at);
        auto strict = from_binary(bytes);
        ASSERT_FALSE(strict) << size;
        EXPECT_EQ(strict.error().kind, Error::Kind::DuplicateKey) << size;
        // The error names the repeated key, so a caller can tell which one it was.
        EXPECT_EQ(strict.error().detail, first) << size;
        auto lax = from_binary(bytes, ReadOptions{.duplicate_keys = DuplicateKeys::KeepLast});
        ASSERT_TRUE(lax) << size;
        const Dictionary* got = lax->as_dictionary();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->size(), static_cast<std::size_t>(size - 1)) << size;
        EXPECT_EQ(got->at_index(0).first, first) << size;
        // The first entry now holds the last entry's value: "value3" for size 4, "value39" for
        // size 40.
        EXPECT_EQ(*got->get(first), Value("value" + std::to_string(size - 1))) << size;
        // The neighbour must be untouched, which shows that the replacement went into the right
        // slot.
        EXPECT_EQ(*got->get("k101"), Value("value1")) << size;
    }
}

TEST(PlistValue, IntegersKeepSign) {
    Value minus_one(std::int64_t{-1});
    Value max_u64(std::numeric_limits<std::uint64_t>::max());
    // Both numbers have all 64 bits set, so only the remembered sign tells them apart.
    EXPECT_NE(minus_one, max_u64);
    EXPECT_EQ(minus_one.as_signed_integer(), -1);
    // A number outside the requested range gives an empty result and is not wrapped into it.
    EXPECT_FALSE(minus_one.as_unsigned_integer().has_value());
    EXPECT_EQ(max_u64.as_unsigned_integer(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(max_u64.as_signed_integer().has_value());
    // Equality goes by numeric value, not by the C++ type the integer was built from.
    EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
}

TEST(PlistValue, TypedEquality) {
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value("a"), Value(Data{'a'}));
    EXPECT_NE(Value(true), Value(1));
    // Dictionary equality ignores key order. Tests that care about order therefore compare the key
    // lists separately.
    EXPECT_EQ(Value(Dictionary{{"a", 1}, {"b", 2}}), Value(Dictionary{{"b", 2}, {"a", 1}}));
}

TEST(PlistValue, DebugRenderingHidesData) {
    Value v(Dictionary{{"key", Data(32, 0xAB)}, {"name", "x"}});
    std::string s = to_debug_string(v);
    EXPECT_NE(s.find("<32 bytes>"), std::string::npos) << s;
    // The bytes are all 0xAB, so a hex dump of the data would put "ab" into the text.
    EXPECT_EQ(s.find("ab"), std::string::npos) << s;
    EXPECT_NE(s.find("\"name\": String(\"x\")"), std::string::npos) << s;
}

TEST(PlistDate, XmlFormRoundTripsIncludingBefore1970) {
    // The reference point is 2001, so 1970 is minus 11323 days of 86400 seconds, which is
    // -978307200. The 2024 case ends a leap day: 8460 days minus one second is 730943999.
    struct Case {
        const char* text;
        double since_2001;
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00Z", -978307200},
        {"1900-03-01T12:30:45Z", -3182153355},
        {"2024-02-29T23:59:59Z", 730943999},
    };
    for (const auto& c : cases) {
        auto d = Date::from_xml_string(c.text);
        ASSERT_TRUE(d) << c.text;
        // Exact comparison is fine here, because whole seconds of this size are represented
        // exactly in a double.
        EXPECT_EQ(d->seconds_since_2001, c.since_2001) << c.text;
        EXPECT_EQ(d->to_xml_string(), std::string(c.text));
    }
    // Missing parts take their lowest value: month and day become 1 and the time becomes midnight.
    EXPECT_EQ(Date::from_xml_string("2024Z")->to_xml_string(), "2024-01-01T00:00:00Z");
    // 2023 is no leap year, so the day must be checked against its month and year and not just
    // against 31. The next input fails for lack of the closing "Z".
    EXPECT_FALSE(Date::from_xml_string("2023-02-29T00:00:00Z"));
    EXPECT_FALSE(Date::from_xml_string("2023-01-01T00:00:00"));
    // No calendar year can be written for this number, so the result is empty.
    EXPECT_FALSE(Date{1e300}.to_xml_string());
}

// ---------------------------------------------------------------------------------
// Binary writer against literal bytes

struct BinaryCase {
    const char* name;
    Value value;
    Bytes objects;  // everything between the magic and the offset table
    Bytes tail;     // offset table and trailer
};

TEST(PlistBinary, WritesLiteralBytes) {
    // In "dict a=1" the marker at offset 8 is followed by references 1 and 2. The key then starts
    // at 11 (0x0B), the integer at 13 (0x0D) and the table at 15. Minus one takes eight bytes
    // because shorter integers are read as unsigned, and the largest unsigned value takes sixteen
    // because the eight-byte form is signed. UID 300 has marker 0x81, whose low bits hold the
    // width minus one. The string marker 0x61 counts UTF-16 units, not bytes.
    const std::vector<BinaryCase> cases = {
        {"empty dict", Dictionary{}, {0xD0}, concat({{0x08}, trailer(1, 1, 1, 0, 9)})},
        {"true", true, {0x09}, concat({{0x08}, trailer(1, 1, 1, 0, 9)})},
        {"small int", 1, {0x10, 0x01}, concat({{0x08}, trailer(1, 1, 1, 0, 10)})},
        {"minus one",
         std::int64_t{-1},
         {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         concat({{0x08}, trailer(1, 1, 1, 0, 17)})},
        {"max u64",
         std::numeric_limits<std::uint64_t>::max(),
         {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         concat({{0x08}, trailer(1, 1, 1, 0, 25)})},
        {"uid", Uid{300}, {0x81, 0x01, 0x2C}, concat({{0x08}, trailer(1, 1, 1, 0, 11)})},
        {"real", 1.5, {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, concat({{0x08}, trailer(1, 1, 1, 0, 17)})},
        {"date", Date{0}, {0x33, 0, 0, 0, 0, 0, 0, 0, 0}, concat({{0x08}, trailer(1, 1, 1, 0, 17)})},
        {"utf16 string", "\xC3\xA9", {0x61, 0x00, 0xE9}, concat({{0x08}, trailer(1, 1, 1, 0, 11)})},
        {"dict a=1",
         Dictionary{{"a", 1}},
         {0xD1, 0x01, 0x02, 0x51, 'a', 0x10, 0x01},
         concat({{0x08, 0x0B, 0x0D}, trailer(1, 1, 3, 0, 15)})},
        {"array with shared strings",
         Array{"x", "x"},
         {0xA2, 0x01, 0x01, 0x51, 'x'},
         concat({{0x08, 0x0B}, trailer(1, 1, 2, 0, 13)})},
    };
    for (const auto& c : cases) {
        auto got = to_binary(c.value);
        ASSERT_TRUE(got) << c.name;
        // Exact bytes are compared, so this also fixes the writer's choices: the narrowest widths,
        // the order of objects and the sharing of equal strings, where both references of the
        // array name object 1.
        EXPECT_EQ(*got, concat({kMagic, c.objects, c.tail})) << c.name;
        auto back = from_binary(*got);
        ASSERT_TRUE(back) << c.name << ": " << back.error().message();
        EXPECT_EQ(*back, c.value) << c.name;
    }
}

TEST(PlistBinary, LongCountsUseExtendedMarker) {
    Data d(20, 7);
    auto got = to_binary(d);
    ASSERT_TRUE(got);
    // The four count bits hold at most 14; the value 15 (0xF) says that an integer object with the
    // real count follows. Here that is 0x10, a one-byte integer, and then 20.
    EXPECT_EQ((*got)[8], 0x4F);
    EXPECT_EQ((*got)[9], 0x10);
    EXPECT_EQ((*got)[10], 20);
    EXPECT_EQ(*from_binary(*got), Value(d));
}

TEST(PlistBinary, ReadsSixteenByteNegativeAndNarrowForms) {
    // -2 as a 16-byte integer, and 300 as a 2-byte one.
    Bytes minus_two = concat({kMagic, {0x14},
                              Bytes(8, 0xFF), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                              {0x08}, trailer(1, 1, 1, 0, 25)});
    // The upper eight bytes only repeat the sign, so the value fits in int64. With a zero upper
    // half the same marker carries large unsigned values.
    EXPECT_EQ(*from_binary(minus_two), Value(std::int64_t{-2}));
    // 0x11 marks a two-byte integer, and 0x012C is 300.
    Bytes three_hundred = concat({kMagic, {0x11, 0x01, 0x2C}, {0x08}, trailer(1, 1, 1, 0, 11)});
    EXPECT_EQ(*from_binary(three_hundred), Value(300));
    // 0x3FC00000 is 1.5 in single precision. The reader widens it to double, and the table starts
    // at 13, after the magic and five object bytes.
    Bytes f32 = concat({kMagic, {0x22, 0x3F, 0xC0, 0x00, 0x00}, {0x08}, trailer(1, 1, 1, 0, 13)});
    EXPECT_EQ(*from_binary(f32), Value(1.5));
}

// ---------------------------------------------------------------------------------
// XML writer against literal text

TEST(PlistXml, WritesDocumentWithTabsAndKeyOrder) {
    Value v(Dictionary{
        {"Label", "velmora"},
        {"Request", "QueryType"},
        {"n", std::int64_t{-1}},
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"empty", Array{}},
        {"flags", Array{true, false}},
        {"blob", Data{'h', 'i'}},
        {"when", Date{0}},
        {"esc", "a<b & c>\r"},
    });
    // The top dictionary is not indented and each level below adds one tab. The carriage return is
    // written as a character reference because an XML parser turns a raw one into a newline, and
    // the value would then not survive reading.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>velmora</string>\n"
        "\t<key>Request</key>\n"
        "\t<string>QueryType</string>\n"
        "\t<key>n</key>\n"
        "\t<integer>-1</integer>\n"
        "\t<key>big</key>\n"
        "\t<integer>18446744073709551615</integer>\n"
        "\t<key>empty</key>\n"
        "\t<array/>\n"
        "\t<key>flags</key>\n"
        "\t<array>\n"
        "\t\t<true/>\n"
        "\t\t<false/>\n"
        "\t</array>\n"
        "\t<key>blob</key>\n"
        "\t<data>aGk=</data>\n"
        "\t<key>when</key>\n"
        "\t<date>2001-01-01T00:00:00Z</date>\n"
        "\t<key>esc</key>\n"
        "\t<string>a&lt;b &amp; c&gt;&#13;</string>\n"
        "</dict>\n"
        "</plist>\n";
    auto got = to_xml(v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    auto back = from_xml(*got);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
    // Order survives the trip too.
    std::vector<std::string> keys;
    // The comparison of values above does not look at key order, so the keys are checked here on
    // their own.
    for (const auto& [k, x] : *back->as_dictionary()) keys.push_back(k);
    EXPECT_EQ(keys.front(), "Label");
    EXPECT_EQ(keys.back(), "esc");
}

TEST(PlistXml, WritesUidAsCfUidDictionary) {
    auto got = to_xml(Uid{7});
    // The conversion succeeds although XML has no UID element; the number is carried in a
    // dictionary with one reserved key.
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("<dict>\n\t<key>CF$UID</key>\n\t<integer>7</integer>\n</dict>"), std::string::npos) << *got;
}

TEST(PlistXml, RefusesWhatXmlCannotCarry) {
    // XML 1.0 does not allow this control character even as a reference, so the writer has to
    // refuse it.
    EXPECT_EQ(to_xml(Value("bell\x07")).error().kind, Error::Kind::Unsupported);
    EXPECT_EQ(to_xml(Value(std::string("\xFF\xFE"))).error().kind, Error::Kind::InvalidUtf8);
    // An overlong encoding of the zero character. It is invalid UTF-8, and the binary writer
    // checks for that too, not just the XML one.
    EXPECT_EQ(to_binary(Value(std::string("\xC0\x80"))).error().kind, Error::Kind::InvalidUtf8);
    EXPECT_EQ(to_xml(Value(Date{1e300})).error().kind, Error::Kind::Unsupported);
}

TEST(PlistXml, ReadsVariousSpellings) {
    auto v = from_xml(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>hex</key><integer> 0x10 </integer>
  <key>plus</key><integer>+5</integer>
  <key>inf</key><real>-infinity</real>
  <key>exp</key><real>1e+100</real>
  <key>b64</key><data>
    aGVs
    bG8=
  </data>
  <key>cdata</key><string><![CDATA[<x>]]> &#233;</string>
  <key>spaces</key><string>  </string>
  <!-- a comment -->
  <key>date</key><date>2024-05Z</date>
</dict></plist>)");
    ASSERT_TRUE(v) << v.error().message();
    const auto& d = *v->as_dictionary();
    // The number is surrounded by spaces and in hex, so both the trimming and the prefix are
    // covered.
    EXPECT_EQ(*d.get("hex"), Value(16));
    EXPECT_EQ(*d.get("plus"), Value(5));
    EXPECT_EQ(*d.get("inf"), Value(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(*d.get("exp"), Value(1e100));
    // The line breaks and indentation inside the element are skipped: "aGVs" and "bG8=" decode
    // together to "hello".
    EXPECT_EQ(*d.get("b64"), Value(bytes_of("hello")));
    // The CDATA section, the plain space and the character reference are joined into one string,
    // and 233 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(*d.get("cdata"), Value("<x> \xC3\xA9"));
    // Strings keep their blanks, unlike the integers above, so whitespace cannot be trimmed for
    // all elements alike.
    EXPECT_EQ(*d.get("spaces"), Value("  "));
    EXPECT_EQ(d.get("date")->as_date()->to_xml_string(), "2024-05-01T00:00:00Z");
}

TEST(PlistXml, DuplicateKeysAreDetected) {
    const char* doc = "<plist><dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict></plist>";
    auto strict = from_xml(doc);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, Error::Kind::DuplicateKey);
    auto lax = from_xml(doc, ReadOptions{.duplicate_keys = DuplicateKeys::KeepLast});
    ASSERT_TRUE(lax);
    EXPECT_EQ(*lax->as_dictionary()->get("a"), Value(2));
}

TEST(PlistReader, DetectsFormByFirstBytes) {
    auto bin = to_binary(Dictionary{{"k", "v"}});
    auto xml = to_xml(Dictionary{{"k", "v"}});
    // The same entry point gets both encodings, and equal values show that each went to the right
    // reader.
    EXPECT_EQ(*from_bytes(*bin), *from_bytes(*xml));
}

TEST(PlistText, ReadsTheOldTextForm) {
    auto v = from_bytes(std::string_view(R"(
        // a usbmuxd-style reply
        { MessageType = Result; Number = 0;
          "Quoted key" = "tab\there \U00e9 \101";
          List = ( a, "b c", <0fA1 ff>, {}, () , );
          /* comment */ Empty = ""; })"));
    ASSERT_TRUE(v) << v.error().message();
    const auto& d = *v->as_dictionary();
    EXPECT_EQ(*d.get("MessageType"), Value("Result"));
    // The text form has no number type, so an unquoted 0 arrives as a string.
    EXPECT_EQ(*d.get("Number"), Value("0"));
    // The raw literal passes the escapes on unchanged. The reader turns \U00e9 into an accented
    // letter and the octal \101, which is 65, into "A".
    EXPECT_EQ(*d.get("Quoted key"), Value("tab\there \xC3\xA9 A"));
    // Hex digits may be of either case with blanks between them, and the comma before the closing
    // parenthesis adds no element.
    EXPECT_EQ(*d.get("List"), Value(Array{"a", "b c", Data{0x0F, 0xA1, 0xFF}, Dictionary{}, Array{}}));
    EXPECT_EQ(*d.get("Empty"), Value(""));
    std::vector<std::string> keys;
    for (const auto& [k, x] : d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "Number", "Quoted key", "List", "Empty"}));

    // The inputs lack a semicolon, repeat a key, lack a comma, leave a quote open, use a bad hex
    // digit, carry text after the value, or hold a lone surrogate, which has no UTF-8 form. Five
    // open parentheses are within the depth limit, so that input fails as unfinished text and not
    // as TooDeep.
    struct Case {
        const char* input;
        Error::Kind kind;
    } bad[] = {
        {"{ a = b }", Error::Kind::Syntax},
        {"{ a = b; a = c; }", Error::Kind::DuplicateKey},
        {"( a b )", Error::Kind::Syntax},
        {"\"open", Error::Kind::Syntax},
        {"<0g>", Error::Kind::Syntax},
        {"{ a = b; } trailing", Error::Kind::Syntax},
        {"\"\\Ud800\"", Error::Kind::InvalidUtf8},
        {"(((((", Error::Kind::Syntax},
    };
    for (const auto& c : bad) {
        auto r = from_text(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().kind, c.kind) << c.input << ": " << r.error().message();
    }
    // These parentheses are not closed either, but the result must be TooDeep. The depth therefore
    // has to be checked on the way in, before the end of the input is reached.
    std::string deep(2000, '(');
    EXPECT_EQ(from_text(deep).error().kind, Error::Kind::TooDeep);
}

// ---------------------------------------------------------------------------------
// Malformed input: each a clean error

Bytes deep_binary(std::size_t depth) {
    // Object i is a one-element array holding object i+1; the last is an empty array.
    Bytes out = kMagic;
    std::vector<std::uint32_t> offs;
    for (std::size_t i = 0; i < depth; ++i) {
        offs.push_back(static_cast<std::uint32_t>(out.size()));
        if (i + 1 < depth) {
            out.push_back(0xA1);
            // References are two bytes wide because the tests use 600 objects, more than one byte
            // can number. Object 300, for example, is written as 01 2C.
            out.push_back(static_cast<std::uint8_t>((i + 1) >> 8));
            out.push_back(static_cast<std::uint8_t>(i + 1));
        } else {
            out.push_back(0xA0);
        }
    }
    // Each object but the last takes three bytes, so object i starts at 8 + 3i. For depth 600 the
    // last one is at 1805 and the table at 1806.
    const std::uint64_t table = out.size();
    for (auto o : offs)
        for (int s = 3; s >= 0; --s) out.push_back(static_cast<std::uint8_t>(o >> (8 * s)));
    auto t = trailer(4, 2, depth, 0, table);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

TEST(PlistReader, MalformedBinaryTable) {
    // This value makes five objects: the dictionary, its key, the array, the integer and the
    // string.
    const Bytes good = *to_binary(Dictionary{{"a", Array{1, "x"}}});
    // Swaps the last 32 bytes for another trailer and leaves the objects and offsets intact, so
    // only the trailer can cause the error.
    auto with_trailer = [&](Bytes t) {
        Bytes b(good.begin(), good.end() - 32);
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    const std::uint64_t table = good.size() - 32 - 5;  // five one-byte offsets
    // The trailer cases each break one field. With "huge count", eight times 2^63-1 overflows 64
    // bits: the product wraps to 2^64-8, and adding the table position wraps again to a small
    // number. A reader that tests the end of the table with plain arithmetic would let it through,
    // so the bound has to be computed without overflow.
    struct Case {
        const char* name;
        // The object cases have a valid trailer and fail later. "data past end" claims 0x1000, or
        // 4096, bytes in a tiny file. "int128 out of range" has 1 in its upper half, which is 2^64
        // and fits neither integer type. The long ASCII string hides its bad byte in the middle,
        // so checking only the ends is not enough.
        Bytes input;
        // The kind is part of the expectation: a cycle must be reported as Cycle and not merely
        // run into the depth limit.
        Error::Kind kind;
    } cases[] = {
        {"magic only", kMagic, Error::Kind::Malformed},
        {"truncated trailer", Bytes(good.begin(), good.end() - 1), Error::Kind::Malformed},
        {"zero objects", with_trailer(trailer(1, 1, 0, 0, table)), Error::Kind::Malformed},
        {"top out of range", with_trailer(trailer(1, 1, 5, 5, table)), Error::Kind::Malformed},
        {"bad offset width", with_trailer(trailer(9, 1, 5, 0, table)), Error::Kind::Malformed},
        {"bad ref width", with_trailer(trailer(1, 0, 5, 0, table)), Error::Kind::Malformed},
        {"table past end", with_trailer(trailer(1, 1, 5, 0, good.size())), Error::Kind::Malformed},
        {"table in header", with_trailer(trailer(1, 1, 5, 0, 2)), Error::Kind::Malformed},
        {"count past table", with_trailer(trailer(1, 1, 50, 0, table)), Error::Kind::Malformed},
        {"huge count", with_trailer(trailer(8, 1, ~std::uint64_t{0} / 2, 0, table)), Error::Kind::Malformed},
        {"offset out of range", concat({kMagic, {0x09}, {0xF0}, trailer(1, 1, 1, 0, 9)}), Error::Kind::Malformed},
        {"reference out of range", concat({kMagic, {0xA1, 0x07}, {0x08}, trailer(1, 1, 1, 0, 10)}),
         Error::Kind::Malformed},
        {"self cycle", concat({kMagic, {0xA1, 0x00}, {0x08}, trailer(1, 1, 1, 0, 10)}), Error::Kind::Cycle},
        {"two-step cycle", concat({kMagic, {0xA1, 0x01, 0xA1, 0x00}, {0x08, 0x0A}, trailer(1, 1, 2, 0, 12)}),
         Error::Kind::Cycle},
        {"data past end", concat({kMagic, {0x4F, 0x13, 0, 0, 0, 0, 0, 0, 0x10, 0}, {0x08}, trailer(1, 1, 1, 0, 18)}),
         Error::Kind::Malformed},
        {"string count past end", concat({kMagic, {0x5E, 'a'}, {0x08}, trailer(1, 1, 1, 0, 10)}),
         Error::Kind::Malformed},
        {"utf16 lone surrogate", concat({kMagic, {0x61, 0xD8, 0x00}, {0x08}, trailer(1, 1, 1, 0, 11)}),
         Error::Kind::InvalidUtf8},
        {"non-ascii in ascii string", concat({kMagic, {0x51, 0xE9}, {0x08}, trailer(1, 1, 1, 0, 10)}),
         Error::Kind::InvalidUtf8},
        {"non-ascii inside a long ascii string",
         concat({kMagic, {0x59, 'a', 'b', 'c', 0xE9, 'e', 'f', 'g', 'h', 'i'}, {0x08}, trailer(1, 1, 1, 0, 18)}),
         Error::Kind::InvalidUtf8},
        {"int too wide", concat({kMagic, {0x15, 0}, {0x08}, trailer(1, 1, 1, 0, 10)}), Error::Kind::Malformed},
        {"int128 out of range",
         concat({kMagic, {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0x08}, trailer(1, 1, 1, 0, 25)}),
         Error::Kind::Malformed},
        {"truncated int", concat({kMagic, {0x13, 0, 0}, {0x08}, trailer(1, 1, 1, 0, 11)}), Error::Kind::Malformed},
        {"null object", concat({kMagic, {0x00}, {0x08}, trailer(1, 1, 1, 0, 9)}), Error::Kind::Malformed},
        {"set object", concat({kMagic, {0xC0}, {0x08}, trailer(1, 1, 1, 0, 9)}), Error::Kind::Malformed},
        {"non-string key", concat({kMagic, {0xD1, 0x01, 0x01, 0x10, 0x01}, {0x08, 0x0B}, trailer(1, 1, 2, 0, 13)}),
         Error::Kind::Malformed},
        {"duplicate key",
         concat({kMagic, {0xD2, 0x01, 0x01, 0x02, 0x02, 0x51, 'k', 0x09}, {0x08, 0x0D, 0x0F}, trailer(1, 1, 3, 0, 16)}),
         Error::Kind::DuplicateKey},
        {"deep nesting", deep_binary(600), Error::Kind::TooDeep},
    };
    for (const auto& c : cases) {
        auto r = from_binary(c.input);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
    }
    // The same deep list is fine within the limit.
    EXPECT_TRUE(from_binary(deep_binary(100)));
}

TEST(PlistReader, SharedReferencesCannotExpandWithoutBound) {
    // 200 arrays, each holding the next one twice: 2^200 values if expanded.
    Bytes out = kMagic;
    std::vector<std::uint32_t> offs;
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        offs.push_back(static_cast<std::uint32_t>(out.size()));
        if (i + 1 < n) {
            // Both references name the following object. The index fits in one byte because there
            // are only 200 objects.
            out.insert(out.end(), {0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
        } else {
            out.push_back(0x09);
        }
    }
    const std::uint64_t table = out.size();
    // Two bytes per offset are needed: 199 arrays of three bytes put the last object at 605.
    for (auto o : offs) out.insert(out.end(), {static_cast<std::uint8_t>(o >> 8), static_cast<std::uint8_t>(o)});
    auto t = trailer(2, 1, n, 0, table);
    out.insert(out.end(), t.begin(), t.end());
    // The file holds just 200 objects, far below the budget of 100000. It can only fail if a
    // shared object is counted again each time it is reached.
    auto r = from_binary(out, ReadOptions{.limits = {.max_objects = 100000}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::TooLarge);
}

// A container's count is the sender's word: a frame full of one-byte references to a
// single object must not make the reader reserve room for millions of values when its
// object budget allows only a few.
TEST(PlistReader, HugeCountsReserveNoMoreThanTheObjectBudget) {
    // 4194304, which is 0x00400000, so the count needs the four-byte integer form with marker
    // 0x12.
    constexpr std::uint64_t kCount = 4u * 1024 * 1024;
    for (std::uint8_t marker : {std::uint8_t{0xAF}, std::uint8_t{0xDF}}) {
        // Object 0: the container with an extended 32-bit count; object 1: a string key
        // "k" that every reference names.
        Bytes out = kMagic;
        out.push_back(marker);
        out.insert(out.end(), {0x12, static_cast<std::uint8_t>(kCount >> 24), static_cast<std::uint8_t>(kCount >> 16),
                               static_cast<std::uint8_t>(kCount >> 8), static_cast<std::uint8_t>(kCount)});
        // A dictionary entry takes two references, one for the key and one for the value, so that
        // case needs twice the bytes.
        const std::size_t refs = marker == 0xAF ? kCount : 2 * kCount;
        // The references are really there and valid, so the count passes a check against the file
        // size, and only the object budget can stop the read.
        out.insert(out.end(), refs, 0x01);
        // Object 1 lies behind millions of reference bytes, which is why the offsets are four
        // bytes wide.
        const std::uint64_t second = out.size();
        out.insert(out.end(), {0x51, 'k'});
        const std::uint64_t table = out.size();
        for (std::uint64_t o : {std::uint64_t{8}, second})
            for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(o >> (8 * i)));
        auto t = trailer(4, 1, 2, 0, table);
        out.insert(out.end(), t.begin(), t.end());

        // KeepLast is needed for the dictionary, since its entries all have the key "k". In strict
        // mode the second entry would end the read with DuplicateKey before the budget was used
        // up.
        const ReadOptions options{.limits = {.max_objects = 1000}, .duplicate_keys = DuplicateKeys::KeepLast};
        // Opened only after the input is built, so that the input's own allocation of several
        // megabytes is not measured.
        alloc_probe::Scope probe;
        auto r = from_binary(out, options);
        ASSERT_FALSE(r) << int(marker);
        EXPECT_EQ(r.error().kind, Error::Kind::TooLarge) << int(marker) << ": " << r.error().message();
        if (alloc_probe::available()) {
            // The bound leaves ample room for 1000 values, yet reserving even one byte for each
            // claimed element would take 4 MiB and exceed it.
            EXPECT_LT(probe.largest_request(), 256u * 1024) << int(marker);
        }
    }
}

TEST(PlistReader, MalformedXmlTable) {
    // All 1000 arrays are closed properly, so the depth is the only thing wrong with this
    // document.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "<array>";
    for (int i = 0; i < 1000; ++i) deep += "</array>";
    // The two integers lie just outside the range: 2^64 and one below -2^63. The doctype cases
    // must end with Doctype, so the declaration is refused before an entity is expanded or an
    // external file matters. The public doctype that to_xml writes has to stay acceptable, as the
    // round trip above shows.
    struct Case {
        const char* name;
        std::string input;
        Error::Kind kind;
    } cases[] = {
        {"empty", "", Error::Kind::Syntax},
        {"spaces", "  \n", Error::Kind::Syntax},
        {"not xml", "hello", Error::Kind::Syntax},
        {"unclosed", "<plist><dict>", Error::Kind::Syntax},
        {"empty plist", "<plist/>", Error::Kind::Syntax},
        {"two values", "<plist><true/><false/></plist>", Error::Kind::Syntax},
        {"unknown element", "<plist><foo/></plist>", Error::Kind::Syntax},
        {"key without value", "<plist><dict><key>a</key></dict></plist>", Error::Kind::Syntax},
        {"value without key", "<plist><dict><true/></dict></plist>", Error::Kind::Syntax},
        {"text in dict", "<plist><dict>x</dict></plist>", Error::Kind::Syntax},
        {"element in string", "<plist><string><b/></string></plist>", Error::Kind::Syntax},
        {"bad integer", "<plist><integer>12a</integer></plist>", Error::Kind::Syntax},
        {"integer too big", "<plist><integer>18446744073709551616</integer></plist>", Error::Kind::Syntax},
        {"integer too small", "<plist><integer>-9223372036854775809</integer></plist>", Error::Kind::Syntax},
        {"bad real", "<plist><real>1.2.3</real></plist>", Error::Kind::Syntax},
        {"bad base64", "<plist><data>@@@@</data></plist>", Error::Kind::Syntax},
        {"bad date", "<plist><date>yesterday</date></plist>", Error::Kind::Syntax},
        {"invalid utf8", "<plist><string>\xFF\xFE\xFD</string></plist>", Error::Kind::InvalidUtf8},
        {"external dtd",
         "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"http://127.0.0.1:9/evil.dtd\"><plist><true/></plist>",
         Error::Kind::Doctype},
        {"internal subset",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"boom\">]><plist><string>&x;</string></plist>",
         Error::Kind::Doctype},
        {"other doctype", "<!DOCTYPE html><plist><true/></plist>", Error::Kind::Doctype},
        {"deep nesting", "<plist>" + deep + "</plist>", Error::Kind::TooDeep},
    };
    for (const auto& c : cases) {
        auto r = from_xml(c.input);
        // Stops at the first input that is wrongly accepted, because there would be no error to
        // inspect below.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
    }
}

TEST(PlistReader, LimitsAreInjectable) {
    auto bytes = *to_binary(Array{1, 2, 3, 4});
    // The array counts as well as its four integers, which makes five objects against a budget of
    // three. Limits not named in the initializer keep their defaults.
    EXPECT_EQ(from_binary(bytes, ReadOptions{.limits = {.max_objects = 3}}).error().kind, Error::Kind::TooLarge);
    // Magic and trailer alone take 40 bytes, so no binary file fits in ten.
    EXPECT_EQ(from_binary(bytes, ReadOptions{.limits = {.max_bytes = 10}}).error().kind, Error::Kind::TooLarge);
    // With depth 0 even the outermost array is refused.
    EXPECT_EQ(from_binary(bytes, ReadOptions{.limits = {.max_depth = 0}}).error().kind, Error::Kind::TooDeep);
    auto xml = *to_xml(Array{Array{}});
    // The two nested arrays need a depth of exactly two, so a limit of one fails and a limit of
    // two passes. This pins down the boundary.
    EXPECT_EQ(from_xml(xml, ReadOptions{.limits = {.max_depth = 1}}).error().kind, Error::Kind::TooDeep);
    EXPECT_TRUE(from_xml(xml, ReadOptions{.limits = {.max_depth = 2}}));
}

}  // namespace
}  // namespace pellix::plist::plist_test
