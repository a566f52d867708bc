/*
 * Exercises the keyed-archive encoder and decoder from four sides: the exact object table that
 * encoding yields, round trips, exchange of files with a Python script, and agreement with the
 * reference decoder. Archives the encoder would not write are built by hand as object tables,
 * where a Uid is a position in the table and slot 0 holds "$null". Those go through the decoder to
 * check nil members, shared objects, cycles, broken references and the limits. Tests that run the
 * script pass data through a temporary directory and compare the text it prints, so they need
 * Python and the testing tree.
 */
#include "pellix/keyed_archive.hpp"

#include "keyed_archive_reference.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace keyed_archive_test {

using namespace pellix;
using plist::Array;
using plist::Dictionary;
using plist::Uid;
using plist::Value;

namespace {

// VELMORA_TESTING_DIR has to be defined as a string literal when this is compiled; the path is
// fixed then, not looked up at run time.
std::string peer() { return std::string(VELMORA_TESTING_DIR) + "/iphone/dvt/dtx_peer.py"; }

// Create this inside a running test: the directory name uses current_test_info(), which is null
// outside one. The process id and test name keep parallel runs apart, but two instances in one
// test would share a directory, and the first one destroyed would delete it for both.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("keyed_archive_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Returns what the script printed. A failure to run it comes back as text beginning "error: ", so
// a caller comparing against the expected output fails with the reason on display instead of
// needing a separate check.
std::string run_peer(std::vector<std::string> args) {
    velmora_base::Command cmd;
    cmd.program = "/usr/bin/python3";
    // With no input attached, the script cannot sit waiting on the terminal of whoever runs the
    // tests.
    cmd.in = velmora_base::Stdio::null;
    cmd.args.push_back(peer());
    for (auto& a : args) cmd.args.push_back(a);
    auto out = velmora_base::block_on(velmora_base::run_output(std::move(cmd)));
    if (!out) return "error: " + out.error();
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The stream is flushed and closed when the function returns, so a script started afterwards reads
// the complete file.
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, not an error; the decoding that follows is
// what then fails.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Builds archive bytes from a hand-made object table.
std::vector<std::uint8_t> make_archive(Array objects, std::uint64_t root = 1) {
    // The table is stored exactly as given, with no check that references resolve, which lets
    // callers build broken archives too. The default root of 1 is the first slot after "$null".
    Dictionary top;
    top.insert("root", Uid{root});
    Dictionary a;
    a.insert("$version", 100000);
    a.insert("$archiver", "NSKeyedArchiver");
    a.insert("$top", std::move(top));
    a.insert("$objects", std::move(objects));
    return *plist::to_binary(Value(std::move(a)));
}

// Parses the binary form and writes the same property list again as XML text.
std::vector<std::uint8_t> xml_form(const std::vector<std::uint8_t>& bytes) {
    auto xml = plist::to_xml(plist::from_bytes(bytes).value()).value();
    return {xml.begin(), xml.end()};
}

// The class object that an instance's "$class" reference points to. Every class is listed as a
// direct child of NSObject, even the mutable ones; the reference decoder looks at "$classname"
// alone.
Value class_desc(const char* name) {
    return Dictionary{{"$classname", name}, {"$classes", Array{Value(name), Value("NSObject")}}};
}

}  // namespace

// Reads the encoded bytes back as an ordinary property list, so the layout itself is checked and
// not merely what our own decoder makes of it.
TEST(KeyedArchive, StringLayout) {
    auto bytes = keyed_archive::encode(Value("takeScreenshot"));
    ASSERT_TRUE(bytes);
    auto parsed = plist::from_bytes(*bytes);
    ASSERT_TRUE(parsed);
    const Dictionary& d = *parsed->as_dictionary();
    EXPECT_EQ(*d.get("$archiver"), Value("NSKeyedArchiver"));
    EXPECT_EQ(*d.get("$version"), Value(100000));
    EXPECT_EQ(*d.get("$top"), Value(Dictionary{{"root", Uid{1}}}));
    // A string sits in the table as itself, without a class object, so there are just two entries.
    EXPECT_EQ(*d.get("$objects"), Value(Array{Value("$null"), Value("takeScreenshot")}));
}

TEST(KeyedArchive, DictionaryLayout) {
    auto bytes = keyed_archive::encode(Value(Dictionary{{"k", 1}}));
    ASSERT_TRUE(bytes);
    auto parsed = plist::from_bytes(*bytes);
    const Array& objs = *parsed->as_dictionary()->get("$objects")->as_array();
    // The five slots are "$null", the dictionary, its key "k", its value 1 and the class object,
    // in that order. Contents are numbered before the class, hence Uid 2, 3 and 4 below.
    ASSERT_EQ(objs.size(), 5u);
    EXPECT_EQ(objs[1], Value(Dictionary{{"NS.keys", Array{Value(Uid{2})}},
                                        {"NS.objects", Array{Value(Uid{3})}},
                                        {"$class", Uid{4}}}));
    EXPECT_EQ(objs[4], class_desc("NSDictionary"));
}

TEST(KeyedArchive, RoundTrips) {
    // Includes the edges: an empty string, text outside ASCII, 2^64-1 (which no signed 64-bit
    // integer holds), empty containers, and empty data nested inside a dictionary inside an array.
    const std::vector<Value> cases = {
        Value(""), Value("héllo"), Value(-5), Value(std::uint64_t{18446744073709551615u}), Value(2.5), Value(true),
        Value(plist::Data{1, 2, 3}), Value(Array{}), Value(Dictionary{}),
        Value(Dictionary{{"StartSuspendedKey", false}, {"KillExisting", true}}),
        Value(Array{Value("x"), Value(Array{Value(1)}), Value(Dictionary{{"a", plist::Data{}}})}),
        Value(plist::Date{12345.0}),
    };
    for (const Value& v : cases) {
        auto bytes = keyed_archive::encode(v);
        ASSERT_TRUE(bytes);
        auto back = keyed_archive::decode(*bytes);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, v) << plist::to_debug_string(v);
    }
}

// A Uid is how the archive itself links objects, so it has no meaning as a value to store. One
// nested in an array must make the whole encoding fail.
TEST(KeyedArchive, UidCannotBeArchived) {
    auto r = keyed_archive::encode(Value(Array{Value(Uid{3})}));
    ASSERT_FALSE(r);
}

TEST(KeyedArchive, PythonReadsOurArchives) {
    TempDir dir;
    struct Case {
        Value value;
        // The script's text form of the decoded value: s: marks a string, i: an integer, r: a real
        // and d: bytes in hex, so 7 and 1.5 cannot pass for each other's type. Booleans stand
        // bare, and dictionary members are expected in the order they were inserted.
        const char* canon;
    };
    const std::vector<Case> cases = {
        {Value("com.apple.instruments.server.services.screenshot"),
         "s:com.apple.instruments.server.services.screenshot"},
        {Value(Dictionary{{"StartSuspendedKey", false}, {"KillExisting", true}}),
         "{StartSuspendedKey=false,KillExisting=true}"},
        {Value(Array{Value("x"), Value(7), Value(-1), Value(1.5), Value(plist::Data{0xAB})}), "[s:x,i:7,i:-1,r:1.5,d:ab]"},
        {Value(Dictionary{{"env", Dictionary{}}, {"args", Array{}}}), "{env={},args=[]}"},
    };
    for (const auto& c : cases) {
        auto bytes = keyed_archive::encode(c.value);
        ASSERT_TRUE(bytes);
        // Each case overwrites the same file, which works because run_peer returns only after the
        // script has finished with it.
        write_file(dir.path / "a.bin", *bytes);
        EXPECT_EQ(run_peer({"unarchive", (dir.path / "a.bin").string()}), c.canon);
    }
}

TEST(KeyedArchive, WeReadPythonArchives) {
    TempDir dir;
    // Empty output means success here; a script that could not be started would give an "error: "
    // text instead.
    ASSERT_EQ(run_peer({"archive-sample", (dir.path / "s.bin").string()}), "");
    auto v = keyed_archive::decode(read_file(dir.path / "s.bin"));
    ASSERT_TRUE(v) << v.error().text;
    Value expected(Dictionary{
        {"list", Array{Value("shared"), Value("shared"), Value(7), Value(2.5), Value(true), Value(plist::Data{1, 2})}},
        {"error", Dictionary{{"$classname", "NSError"}, {"NSDomain", "D"}, {"NSCode", 4}}},
        {"nested", Dictionary{{"a", Array{}}}},
    });
    EXPECT_EQ(*v, expected);
}

TEST(KeyedArchive, UnknownClassDecodesGenerically) {
    // The three members show three treatments: NSDomain is a reference to resolve, NSUserInfo
    // points to slot 0 and is dropped as nil, and count is a plain value kept in place.
    auto bytes = make_archive({Value("$null"),
                               Dictionary{{"NSDomain", Uid{2}}, {"NSUserInfo", Uid{0}}, {"count", 3}, {"$class", Uid{3}}},
                               Value("DTXError"), class_desc("NSError")});
    auto v = keyed_archive::decode(bytes);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(*v, Value(Dictionary{{"$classname", "NSError"}, {"NSDomain", "DTXError"}, {"count", 3}}));
}

TEST(KeyedArchive, NilAndMutableKinds) {
    // Inside an array a nil reference becomes the string "$null" and is not dropped, so later
    // elements keep their positions.
    auto bytes = make_archive({Value("$null"), Dictionary{{"NS.objects", Array{Value(Uid{0}), Value(Uid{2})}}, {"$class", Uid{3}}},
                               Dictionary{{"NS.string", "s"}, {"$class", Uid{4}}}, class_desc("NSMutableArray"),
                               class_desc("NSMutableString")});
    auto v = keyed_archive::decode(bytes);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(*v, Value(Array{Value("$null"), Value("s")}));
    // The root itself may be nil: a reference to slot 0 decodes to "$null".
    EXPECT_EQ(*keyed_archive::decode(make_archive({Value("$null")}, 0)), Value("$null"));
}

TEST(KeyedArchive, ObjectsReachedTwiceDecodeInEveryPlace) {
    // The inner array is named twice; its string, data and NSString members are named
    // once each, yet reached through both places, and must arrive whole in both.
    auto bytes = make_archive({Value("$null"),
                               Dictionary{{"NS.objects", Array{Value(Uid{2}), Value(Uid{2})}}, {"$class", Uid{6}}},
                               Dictionary{{"NS.objects", Array{Value(Uid{3}), Value(Uid{4}), Value(Uid{5})}},
                                          {"$class", Uid{6}}},
                               Value("leaf"), Value(plist::Data{1, 2, 3}),
                               Dictionary{{"NS.string", "inline"}, {"$class", Uid{7}}}, class_desc("NSArray"),
                               class_desc("NSString")});
    auto v = keyed_archive::decode(bytes);
    ASSERT_TRUE(v) << v.error().text;
    const Value inner(Array{Value("leaf"), Value(plist::Data{1, 2, 3}), Value("inline")});
    // A decoder that went by each leaf's own single reference, and moved it out on the first
    // visit, would leave the second copy with emptied members. Sharing of a parent has to count
    // for everything below it.
    EXPECT_EQ(*v, Value(Array{inner, inner}));
}

// A key named twice in one dictionary keeps its place and its last value.
TEST(KeyedArchive, RepeatedDictionaryKeyKeepsTheLastValue) {
    // The pairs are a=first, b=middle, a=last, so the third replaces the value of the first.
    auto bytes = make_archive({Value("$null"),
                               Dictionary{{"NS.keys", Array{Value(Uid{2}), Value(Uid{3}), Value(Uid{2})}},
                                          {"NS.objects", Array{Value(Uid{4}), Value(Uid{5}), Value(Uid{6})}},
                                          {"$class", Uid{7}}},
                               Value("a"), Value("b"), Value("first"), Value("middle"), Value("last"),
                               class_desc("NSDictionary")});
    auto v = keyed_archive::decode(bytes);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(*v, Value(Dictionary{{"a", "last"}, {"b", "middle"}}));
}

TEST(KeyedArchive, CycleRefused) {
    // Object 1 is an array whose only element is object 1.
    auto bytes = make_archive({Value("$null"), Dictionary{{"NS.objects", Array{Value(Uid{1})}}, {"$class", Uid{2}}},
                               class_desc("NSArray")});
    auto v = keyed_archive::decode(bytes);
    ASSERT_FALSE(v);
    // The message is checked because a depth limit would also stop the recursion, and that would
    // not show that cycles are recognised.
    EXPECT_NE(v.error().text.find("refers back"), std::string::npos);
}

TEST(KeyedArchive, SharedReferencesBoundedByValueLimit) {
    // Each level refers to the next twice: 2^40 values if expanded without bound.
    Array objs{Value("$null")};
    const std::uint64_t levels = 40;
    for (std::uint64_t i = 0; i < levels; ++i) {
        // Slot 0 is "$null", so level i is object i + 1 and its successor is i + 2. The last
        // level, object 40, points to the leaf at 41, and the class follows at 42, which is levels
        // + 2.
        std::uint64_t next = i + 2;
        objs.emplace_back(Dictionary{{"NS.objects", Array{Value(Uid{next}), Value(Uid{next})}}, {"$class", Uid{levels + 2}}});
    }
    objs.emplace_back(Value("leaf"));
    objs.emplace_back(class_desc("NSArray"));
    keyed_archive::DecodeLimits limits;
    // Forty levels fit the default depth, as DepthBounded decodes fifty with it, so the value
    // limit is what has to refuse this archive.
    limits.max_values = 10000;
    auto v = keyed_archive::decode(make_archive(std::move(objs)), limits);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text, "archive expands to too many values");
}

TEST(KeyedArchive, DepthBounded) {
    Array objs{Value("$null")};
    // Each level holds a single reference, so depth grows while the number of values stays small.
    // The same bytes pass with the default limit and fail with 20, which leaves depth as the only
    // difference.
    const std::uint64_t levels = 50;
    for (std::uint64_t i = 0; i < levels; ++i)
        objs.emplace_back(Dictionary{{"NS.objects", Array{Value(Uid{i + 2})}}, {"$class", Uid{levels + 2}}});
    objs.emplace_back(Value("leaf"));
    objs.emplace_back(class_desc("NSArray"));
    auto bytes = make_archive(std::move(objs));
    keyed_archive::DecodeLimits limits;
    EXPECT_TRUE(keyed_archive::decode(bytes, limits));
    limits.max_depth = 20;
    auto v = keyed_archive::decode(bytes, limits);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text, "archive nested too deeply");
}

TEST(KeyedArchive, MalformedArchives) {
    // Covers each stage of decoding: bytes that are no property list, a top level of the wrong
    // kind, a missing object table, then bad references, a class that is not a dictionary and
    // uneven key lists.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {1, 2, 3},
        *plist::to_binary(Value("not a dictionary")),
        *plist::to_binary(Value(Dictionary{{"$top", Dictionary{{"root", Uid{1}}}}})),
        make_archive({Value("$null")}, 5),                                   // root outside the table
        make_archive({Value("$null"), Dictionary{{"$class", Uid{9}}}}),      // class outside the table
        make_archive({Value("$null"), Dictionary{{"$class", Uid{2}}}, Value("no dict")}),
        make_archive({Value("$null"), Value(Uid{1})}),                       // bare reference
        make_archive({Value("$null"), Dictionary{{"NS.keys", Array{Value(Uid{2})}}, {"NS.objects", Array{}}, {"$class", Uid{3}}},
                      Value("k"), class_desc("NSDictionary")}),               // keys and objects differ
        xml_form(make_archive({Value("$null"), Value("s")})),  // the text forms have no UID
    };
    // Only the refusal is checked, not its wording. It must come back as an error value; an
    // exception would fail the test.
    for (const auto& bytes : cases) EXPECT_FALSE(keyed_archive::decode(bytes));
}

// The library's decoder reads objects where they lie; the reference reads the whole
// list first. On archives as the phone's side and ours write them, both agree.
TEST(KeyedArchive, SameValuesAsTheReference) {
    TempDir dir;
    ASSERT_EQ(run_peer({"archive-sample", (dir.path / "s.bin").string()}), "");
    // The hand-made archives reach what the encoded ones may not: a date and a null object, a set
    // with a nil element, wrapped data, and an unknown class whose plain array mixes a reference
    // with a value.
    std::vector<std::vector<std::uint8_t>> archives = {
        read_file(dir.path / "s.bin"),
        make_archive({Value("$null"), Dictionary{{"NS.time", 12.5}, {"$class", Uid{2}}}, class_desc("NSDate")}),
        make_archive({Value("$null"), Dictionary{{"$class", Uid{2}}}, class_desc("NSNull")}),
        make_archive({Value("$null"), Dictionary{{"NS.objects", Array{Value(Uid{2}), Value(Uid{0})}}, {"$class", Uid{3}}},
                      Dictionary{{"NS.data", plist::Data{7}}, {"$class", Uid{4}}}, class_desc("NSSet"),
                      class_desc("NSMutableData")}),
        make_archive({Value("$null"), Dictionary{{"plain", Array{Value(Uid{2}), Value(3)}}, {"$class", Uid{3}}},
                      Value("leaf"), class_desc("DTTapMessage")}),
    };
    for (const Value& v : {Value("héllo"), Value(Dictionary{{"a", Array{Value(1), Value(plist::Data{})}}}),
                           Value(plist::Date{1.0}), Value(Array{Value(Dictionary{}), Value(-3)})})
        archives.push_back(*keyed_archive::encode(v));
    for (const auto& bytes : archives) {
        auto ours = keyed_archive::decode(bytes);
        auto reference = keyed_archive_reference::decode(bytes);
        // The reference is checked first, so a sample it cannot read is reported as such and not
        // as a disagreement.
        ASSERT_TRUE(reference) << reference.error().text;
        ASSERT_TRUE(ours) << ours.error().text;
        EXPECT_EQ(*ours, *reference) << plist::to_debug_string(*reference);
    }
}

// An object reached through many references is produced once for each, so what the
// copies add up to is bounded: by the value-byte limit for a shared string, and for
// an object with many keys by how often its keys may be looked through.
TEST(KeyedArchive, SharedObjectsBoundedByWhatTheyExpandTo) {
    // Builds an array of n references to one object. The leaf is always slot 2 and the NSArray
    // class slot 3, so a leaf that is itself an instance can name slot 3 as its class.
    auto shared_by = [](std::size_t n, Value leaf) {
        Array refs(n, Value(Uid{2}));
        return make_archive({Value("$null"), Dictionary{{"NS.objects", std::move(refs)}, {"$class", Uid{3}}},
                             std::move(leaf), class_desc("NSArray")});
    };
    const Value text(std::string(1000, 'x'));
    keyed_archive::DecodeLimits limits;
    // At 1000 bytes a copy, 50 references add up to 50,000 and fit, while 500 add up to 500,000
    // and do not.
    limits.plist.max_value_bytes = 100'000;
    auto few = keyed_archive::decode(shared_by(50, text), limits);
    ASSERT_TRUE(few) << few.error().text;
    EXPECT_EQ(few->as_array()->size(), 50u);
    auto many = keyed_archive::decode(shared_by(500, text), limits);
    ASSERT_FALSE(many);
    EXPECT_NE(many.error().text.find("values too large"), std::string::npos) << many.error().text;

    // An empty NSArray object carrying 2000 other keys.
    Dictionary wide{{"$class", Uid{3}}};
    // With no "NS.objects" among them, these keys add nothing to the result, but a search for that
    // name has to pass over them each time the object is produced.
    for (int i = 0; i < 2000; ++i) wide.insert("k" + std::to_string(i), i);
    // Back to the defaults, so the byte limit set above plays no part in what follows.
    limits = {};
    limits.max_values = 1000;
    // Five passes over some 2000 keys are about 10,000 key visits, yet this must succeed with
    // max_values at 1000: the allowance for looking through keys is larger than the value limit
    // itself.
    auto ok = keyed_archive::decode(shared_by(5, Value(wide)), limits);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(*ok, Value(Array(5, Value(Array{}))));
    // The result would hold only 501 values, the outer array and 500 empty ones, which is under
    // 1000. It is the roughly one million key visits that must be refused, with the same message
    // as for too many values.
    auto refused = keyed_archive::decode(shared_by(500, Value(wide)), limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "archive expands to too many values");
}

}  // namespace keyed_archive_test
