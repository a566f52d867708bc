// The codec against two independent implementations: Python's plistlib and the
// plistutil tool. Both directions: what we write they read back to the same typed
// value, and what they write we read back to it, keys in the same order.
#include "pellix/plist.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

namespace pellix::plist::plist_oracle_test {
namespace {

namespace fs = std::filesystem;
using velmora_base::Command;
using velmora_base::Stdio;

// Writes the high four bits first, so 0x3F becomes "3f". The digits are lower case because the
// text is compared byte for byte with the oracle's output.
std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (auto c : b) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string hex(std::string_view s) { return hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

// Same canonical text as testing/plist/oracle.py.
std::string canon(const Value& v) {
    // The tags keep types apart that would otherwise print alike: integer 1 gives "i:1", UID 1
    // gives "u:1" and the boolean gives "true".
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                return x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Integer>) {
                return "i:" + x.to_string();
            } else if constexpr (std::is_same_v<T, double>) {
                // Reals are compared by bit pattern, most significant byte first, so no decimal
                // rounding can hide a difference: 0.5 gives "r:3fe0000000000000".
                std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
                std::uint8_t b[8];
                for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
                return "r:" + hex(std::span(b, 8));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return "s:" + hex(x);
            } else if constexpr (std::is_same_v<T, Data>) {
                // Length and SHA-256 stand in for the bytes, which keeps the text short for the
                // ten-megabyte entry.
                std::uint8_t md[EVP_MAX_MD_SIZE];
                unsigned len = 0;
                EVP_Digest(x.data(), x.size(), md, &len, EVP_sha256(), nullptr);
                return "d:" + std::to_string(x.size()) + ":" + hex(std::span(md, len));
            } else if constexpr (std::is_same_v<T, Date>) {
                // Rounds down to a whole second, also before 2001: -0.5 becomes -1, where a plain
                // cast would give 0.
                return "t:" + std::to_string(static_cast<std::int64_t>(std::floor(x.seconds_since_2001)));
            } else if constexpr (std::is_same_v<T, Uid>) {
                return "u:" + std::to_string(x.value);
            } else if constexpr (std::is_same_v<T, Array>) {
                std::string out = "[";
                for (std::size_t i = 0; i < x.size(); ++i) out += (i ? "," : "") + canon(x[i]);
                return out + "]";
            } else {
                std::string out = "{";
                bool first = true;
                // Entries come out in stored order, unsorted, so a codec that reorders keys
                // changes the text. Keys are in hex so that a "," or "=" inside one cannot be
                // taken for structure.
                for (const auto& [k, e] : x) {
                    out += (first ? "" : ",") + hex(k) + "=" + canon(e);
                    first = false;
                }
                return out + "}";
            }
        },
        v.storage());
}

struct Corpus {
    bool uid = true;         // the XML form has no UID
    bool huge_unsigned = true;
};

Value corpus(Corpus c) {
    std::mt19937 rng(7);
    // Any object written after these 10 MiB needs an offset wider than two bytes. The fixed
    // generator seed makes the content the same in each run.
    Data big(10u * 1024 * 1024);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    Dictionary many;
    // 7919 shares no factor with 1000, so the products modulo 1000 hit each number from 0 to 999
    // once, in scrambled order: 0, 919, 838 and so on. That gives 1000 distinct keys whose order a
    // sorting codec would disturb, and more objects than a one-byte reference can number.
    for (int i = 0; i < 1000; ++i) many.insert("key-" + std::to_string(i * 7919 % 1000), i);

    Dictionary d;
    d.insert("zero", 0);
    d.insert("small", 42);
    d.insert("minus one", std::int64_t{-1});
    d.insert("i64 min", std::numeric_limits<std::int64_t>::min());
    d.insert("i64 max", std::numeric_limits<std::int64_t>::max());
    // All 32 bits are set, so a reader that takes the four-byte form as signed would return -1.
    d.insert("u32 max", std::uint64_t{0xFFFFFFFF});
    if (c.huge_unsigned) {
        // One more than the int64 maximum, hence the first value that needs the unsigned range.
        d.insert("2^63", std::uint64_t{1} << 63);
        d.insert("u64 max", std::numeric_limits<std::uint64_t>::max());
    }
    d.insert("half", 0.5);
    d.insert("tiny", -1e-300);
    d.insert("pi", 3.141592653589793);
    d.insert("infinity", std::numeric_limits<double>::infinity());
    d.insert("yes", true);
    d.insert("no", false);
    d.insert("empty string", "");
    d.insert("ascii", "Hello, world");
    d.insert("accents", "h\xC3\xA9llo w\xC3\xB6rld");
    d.insert("cjk", "\xE4\xB8\xAD\xE6\x96\x87");
    // This character lies outside the 16-bit range, so UTF-16 needs a surrogate pair for it.
    d.insert("emoji", "smile \xF0\x9F\x98\x80!");
    // The text already holds an escaped ampersand. The writer must escape it again, or reading it
    // back would give a bare "&".
    d.insert("markup", "<a href=\"x\">&amp;</a>");
    d.insert("\xC3\xBC-key", "non-ASCII key");
    d.insert("empty data", Data{});
    d.insert("short data", Data{0, 1, 2, 0xFF});
    d.insert("ten megabytes", std::move(big));
    d.insert("epoch 2001", Date{0});
    d.insert("moon landing", *Date::from_xml_string("1969-07-20T20:17:40Z"));
    d.insert("year 1900", *Date::from_xml_string("1900-01-01T00:00:00Z"));
    d.insert("future", *Date::from_xml_string("2999-12-31T23:59:59Z"));
    d.insert("empty array", Array{});
    d.insert("empty dict", Dictionary{});
    d.insert("nested", Array{Array{1, "two", Array{}}, Dictionary{{"inner", Dictionary{{"deep", true}}}}});
    d.insert("thousand keys", std::move(many));
    if (c.uid) {
        d.insert("uid", Uid{1});
        // Needs five bytes, so a UID cut to 32 bits would show up.
        d.insert("wide uid", Uid{0x1234567890});
    }
    return d;
}

class PlistOracle : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pellix-plist-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
        fs::path p = dir_ / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // child process started later finds the whole file.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    fs::path write(const std::string& name, std::string_view text) {
        return write(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    // Runs a program to its end and returns its collected output. A failure to run it is recorded
    // here and yields an empty Output; the exit status is left to the caller to check.
    static velmora_base::Output run(std::string program, std::vector<std::string> args) {
        Command cmd{.program = std::move(program), .args = std::move(args), .in = Stdio::null};
        auto out = velmora_base::block_on(velmora_base::run_output(std::move(cmd)));
        EXPECT_TRUE(out) << out.error();
        return out ? std::move(*out) : velmora_base::Output{};
    }

    static std::string oracle() { return std::string(VELMORA_TESTING_DIR) + "/plist/oracle.py"; }

    // Ours → plistlib: plistlib's reading of our bytes has our canonical text.
    void expect_plistlib_reads(const fs::path& file, const std::string& expected) {
        auto out = run("/usr/bin/python3", {oracle(), "canon", file.string()});
        ASSERT_TRUE(out.status.success()) << out.err;
        EXPECT_EQ(out.out, expected);
    }

    // A file another implementation wrote: we read it back to the same text.
    void expect_we_read(const fs::path& file, const std::string& expected) {
        // from_bytes detects the form itself, so this one helper serves both the binary and the
        // XML files.
        auto v = from_bytes(slurp(file));
        ASSERT_TRUE(v) << file << ": " << v.error().message();
        EXPECT_EQ(canon(*v), expected) << file;
    }

    fs::path dir_;
};

TEST_F(PlistOracle, PlistlibBinaryBothWays) {
    const Value v = corpus({});
    // Taken from the value in memory before any encoding, so it does not depend on our own writer
    // or reader.
    const std::string expected = canon(v);
    auto bin = to_binary(v);
    ASSERT_TRUE(bin);
    auto ours = write("ours.bplist", *bin);
    expect_plistlib_reads(ours, expected);
    auto theirs = dir_ / "theirs.bplist";
    // plistlib reads our file and writes it again with its own encoder, which gives a file of
    // foreign make holding the same value.
    auto out = run("/usr/bin/python3", {oracle(), "convert", ours.string(), theirs.string(), "bin"});
    ASSERT_TRUE(out.status.success()) << out.err;
    expect_we_read(theirs, expected);
}

TEST_F(PlistOracle, PlistlibXmlBothWays) {
    const Value v = corpus({.uid = false});
    const std::string expected = canon(v);
    auto xml = to_xml(v);
    ASSERT_TRUE(xml);
    auto ours = write("ours.plist", *xml);
    expect_plistlib_reads(ours, expected);
    auto theirs = dir_ / "theirs.plist";
    auto out = run("/usr/bin/python3", {oracle(), "convert", ours.string(), theirs.string(), "xml"});
    ASSERT_TRUE(out.status.success()) << out.err;
    expect_we_read(theirs, expected);
}

// plistutil keeps integers as 64-bit values without a sign of their own, so values
// above 2^63-1 are left out here; plistlib covers them.
TEST_F(PlistOracle, PlistutilBothForms) {
    if (!fs::exists("/usr/bin/plistutil")) GTEST_SKIP() << "plistutil is not installed (libplist-utils)";
    const Value v = corpus({.uid = false, .huge_unsigned = false});
    const std::string expected = canon(v);
    // Each of our two forms is converted to both targets, which makes four conversions.
    struct Form {
        const char* name;
        std::string bytes;
    } ours[] = {
        {"xml", *to_xml(v)},
        {"bin", [&] {
             // Copies the byte vector into a string so that both forms fit the same struct member.
             auto b = *to_binary(v);
             return std::string(b.begin(), b.end());
         }()},
    };
    for (const auto& in : ours) {
        auto in_path = write(std::string("ours.") + in.name, in.bytes);
        for (const char* target : {"xml", "bin"}) {
            // The name holds source and target, as in "theirs-from-xml.bin", so no conversion
            // overwrites the result of another.
            auto out_path = dir_ / (std::string("theirs-from-") + in.name + "." + target);
            auto out = run("/usr/bin/plistutil", {"-i", in_path.string(), "-o", out_path.string(), "-f", target});
            ASSERT_TRUE(out.status.success()) << in.name << "->" << target << ": " << out.err;
            expect_we_read(out_path, expected);
        }
    }
}

}  // namespace
}  // namespace pellix::plist::plist_oracle_test
