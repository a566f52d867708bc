// The tunnel's pure pieces: coordinates, key usages (against the HID usage tables of
// Debian's usb.ids), Annex-B walking, PNG sizes, the RSD explanations and the
// clean-up record's file.
#include "velmora_ios/tunnel/cleanup.hpp"
#include "velmora_ios/tunnel/services.hpp"

#include "tunnel/executor.hpp"
#include "tunnel/tunnel_internal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

namespace tunnel_pure_test {

using namespace velmora_ios::tunnel;
namespace fs = std::filesystem;
namespace vb = velmora_base;
using Bytes = std::vector<std::uint8_t>;

TEST(TunnelPure, NormToU16ClampsAndRounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        std::uint16_t want;
    };
    // Rounding shows at both ends: 1e-6 * 65535 is about 0.07 and gives 0, and 0.99999 * 65535 is
    // about 65534.3 and gives 65534. NaN needs its own treatment, since it fails every ordered
    // comparison a clamp relies on.
    const Case cases[] = {{0.0, 0},        {1.0, 65535},      {1.5, 65535},  {-0.2, 0},      {nan, 0},
                          {inf, 65535},    {-inf, 0},         {0.5, 32768},  {1e-6, 0},      {0.25, 16384},
                          {1.0000001, 65535}, {0.99999, 65534}};
    for (const auto& c : cases) {
        // Each value is tried on either axis, so a rule applied to one coordinate alone would
        // show.
        EXPECT_EQ(norm_to_u16(c.v, 0.0).first, c.want) << c.v;
        EXPECT_EQ(norm_to_u16(0.0, c.v).second, c.want) << c.v;
    }
    EXPECT_EQ(norm_to_u16(1.5, -0.2), std::make_pair(std::uint16_t{65535}, std::uint16_t{0}));
}

TEST(TunnelPure, SwipeSteps) {
    // One step per 20 ms in whole numbers, held between 4 and 100: 99 / 20 = 4 and 100 / 20 = 5.
    // The largest duration checks that the cap comes before the narrowing to 32 bits, which would
    // otherwise keep just the low bits of the quotient.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {{0, 4},     {80, 4},     {99, 4},
                                                             {100, 5},   {2000, 100}, {10000, 100},
                                                             {std::numeric_limits<std::uint64_t>::max(), 100}};
    for (auto [ms, steps] : cases) EXPECT_EQ(swipe_steps(ms), steps) << ms;
}

namespace {

// The Keyboard/Keypad page of usb.ids: usage -> its name.
std::map<std::uint64_t, std::string> keyboard_page() {
    // If the file is missing, the loop below does not run and the map stays empty, which the test
    // takes as its cue to skip.
    std::ifstream f("/usr/share/misc/usb.ids");
    std::map<std::uint64_t, std::string> out;
    std::string line;
    bool in = false;
    while (std::getline(f, line)) {
        // Each HUT heading switches reading on or off, so indented lines of other pages are passed
        // over.
        if (line.starts_with("HUT ")) {
            in = line.starts_with("HUT 07");
            continue;
        }
        // Inside the page, blank lines and comments are skipped, and any other line that is not
        // indented ends it.
        if (!in || line.empty() || line[0] != '\t') {
            if (in && !line.empty() && line[0] != '#') break;
            continue;
        }
        // After the tab comes the usage in hexadecimal and then the name. The name can hold
        // spaces, so it is read to the end of the line once the gap before it is dropped.
        std::istringstream s(line.substr(1));
        std::string hex;
        s >> hex;
        std::string name;
        std::getline(s >> std::ws, name);
        out[std::stoull(hex, nullptr, 16)] = name;
    }
    return out;
}

}  // namespace

TEST(TunnelPure, AsciiUsagesFollowTheHidKeyboardPage) {
    const auto page = keyboard_page();
    if (page.empty()) GTEST_SKIP() << "usb.ids (package usb.ids) is not installed";
    std::map<char, std::pair<std::uint64_t, bool>> expected;
    // Matches names such as "1 and ! (...)": the first character is the plain one, the second
    // needs Shift. The first group takes several bytes because an acute accent is two bytes long
    // in UTF-8.
    const std::regex pair_name(R"(^(\S+) and (\S) \(.*)");
    for (const auto& [usage, name] : page) {
        // The map is ordered by usage, so the first one past 0x38 ends the search. Going on would
        // let later keys overwrite characters already assigned.
        if (usage > 0x38) break;
        if (usage == 0x32) continue;  // the non-US key beside the right shift; US layouts have none
        std::smatch m;
        if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') {
            // The table names letters in upper case, but the bare key types lower case: A with
            // usage 4 gives 'a' without Shift and 'A' with it.
            expected[static_cast<char>(name[0] - 'A' + 'a')] = {usage, false};
            expected[name[0]] = {usage, true};
        } else if (std::regex_match(name, m, pair_name)) {
            // The table names the key of 0x34 by an acute accent; the US layout prints
            // an apostrophe on it.
            const std::string plain = m[1].str() == "\u00b4" ? "'" : m[1].str();
            // Stops here if the name is still longer than one byte, since the next line takes its
            // first byte as the whole character.
            ASSERT_EQ(plain.size(), 1u) << name;
            expected[plain[0]] = {usage, false};
            expected[m[2].str()[0]] = {usage, true};
        } else if (name.starts_with("Return")) {
            expected['\n'] = {usage, false};
        } else if (name == "Tab") {
            expected['\t'] = {usage, false};
        } else if (name == "Space Bar") {
            expected[' '] = {usage, false};
        }
    }
    // Every printable character and the two control characters with keys.
    EXPECT_EQ(expected.size(), 95u + 2u);
    // Checks both directions: a character with a key must give its usage and Shift state, and one
    // without must be refused. The expected set has 52 letters, 20 characters on the digit keys,
    // 22 on the punctuation keys, the space, newline and tab: 97.
    for (int c = 0; c < 128; ++c) {
        auto got = ascii_to_usage(static_cast<char>(c));
        auto it = expected.find(static_cast<char>(c));
        if (it == expected.end()) {
            EXPECT_FALSE(got.has_value()) << "character " << c;
        } else {
            ASSERT_TRUE(got.has_value()) << "character " << c;
            EXPECT_EQ(*got, it->second) << "character " << c;
        }
    }
    EXPECT_FALSE(ascii_to_usage('\r').has_value());
    // Where char is signed this value is -61, so the lookup must not use it as an index unchecked.
    EXPECT_FALSE(ascii_to_usage(static_cast<char>(0xC3)).has_value());
}

TEST(TunnelPure, AnnexBWalking) {
    const Bytes b = {0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0, 0, 1};
    // The pair holds where the start code begins and where the data after it begins: 0 and 3 for
    // the first unit.
    EXPECT_EQ(next_annexb_nal(b, 0), std::make_pair(std::size_t{0}, std::size_t{3}));
    // A start code of four bytes is reported from its extra zero: it begins at 5 and its data at
    // 9. Reporting 6 would leave a stray zero at the end of the unit before.
    EXPECT_EQ(next_annexb_nal(b, 3), std::make_pair(std::size_t{5}, std::size_t{9}));
    // "00 00 01" at the very end still counts as a start code.
    EXPECT_EQ(next_annexb_nal(b, 9), std::make_pair(std::size_t{10}, std::size_t{13}));
    // from + 3 >= length: nothing, without wrapping around for `from` past the end.
    EXPECT_FALSE(next_annexb_nal(b, 10).has_value());
    EXPECT_FALSE(next_annexb_nal(b, 100).has_value());
    EXPECT_FALSE(next_annexb_nal(Bytes{}, 0).has_value());
    // A lone start code at offset 0 falls under the same length rule, 0 + 3 >= 3, although its
    // bytes match.
    EXPECT_FALSE(next_annexb_nal(Bytes{0, 0, 1}, 0).has_value());
    EXPECT_FALSE(next_annexb_nal(Bytes{1, 2, 3, 4, 5}, 0).has_value());
}

TEST(TunnelPure, KeyPictures) {
    struct Case {
        Bytes b;
        bool hevc;
        bool key;
    };
    // H.264 keeps the unit type in the low five bits of the header: 0x65 and 0x25 both give 5, and
    // 0x41 gives 1. HEVC keeps it in the six bits above the lowest: 0x26 gives 19 and 0x2A gives
    // 21. The third case opens with a unit of type 9, so the walk must go on to the second unit to
    // find the key picture.
    const Case cases[] = {
        {{0, 0, 1, 0x65, 0x88}, false, true},          // IDR slice
        {{0, 0, 1, 0x41, 0x9A}, false, false},         // non-IDR slice
        {{0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x25, 0x1}, false, true},
        {{0, 0, 1, 0x26, 0x01, 0xAF}, true, true},     // IDR_W_RADL (19)
        {{0, 0, 1, 0x2A, 0x01, 0xAF}, true, true},     // CRA (21)
        {{0, 0, 1, 0x02, 0x01, 0xD0}, true, false},    // TRAIL_R
        {{0, 0, 1, 0x40, 0x01, 0x0C}, true, false},    // VPS
        {{0, 0, 1}, false, false},                     // shorter than 4 bytes
        {{0, 0, 0, 1}, false, false},                  // no header byte after a start code
    };
    for (const auto& c : cases) EXPECT_EQ(annexb_contains_key(c.b, c.hevc), c.key) << int(c.b.size());
}

TEST(TunnelPure, PngSize) {
    // The smallest input that works: 8 bytes of signature, 4 of length, 4 of chunk type, then
    // width and height as big-endian 32-bit numbers. 0x0438 is 1080 and 0x0960 is 2400.
    Bytes png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 4, 0x38, 0, 0, 9, 0x60};
    EXPECT_EQ(parse_png_size(png), std::make_pair(std::uint32_t{1080}, std::uint32_t{2400}));
    Bytes no_signature = png;
    no_signature[1] = 'X';  // the signature is not examined
    EXPECT_TRUE(parse_png_size(no_signature).has_value());
    Bytes zero = png;
    // Bytes 20 and 21 are zero already, so this makes the whole height 0, which counts as no size.
    zero[22] = zero[23] = 0;
    EXPECT_FALSE(parse_png_size(zero).has_value());
    Bytes not_ihdr = png;
    not_ihdr[12] = 'i';
    EXPECT_FALSE(parse_png_size(not_ihdr).has_value());
    // One byte short of the end of the height, so it must be refused without reading past the
    // buffer.
    EXPECT_FALSE(parse_png_size(Bytes(png.begin(), png.begin() + 23)).has_value());
    // Also 24 bytes long, so it is turned down for the missing IHDR and not for its length.
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(parse_png_size(jpeg).has_value());
}

TEST(TunnelPure, MissingServiceTexts) {
    pellix::services::rsd::RsdHandshake rsd;
    rsd.services["com.apple.instruments.dtservicehub"] = {};
    rsd.services["com.apple.mobile.lockdown.remote.trusted"] = {};
    // The count covers all services, whatever their names, so the text separates an empty list
    // from one that merely lacks this family.
    EXPECT_EQ(what_it_does_offer(rsd), " \u2014 RSD listed 2 services, none of them com.apple.coredevice.*");
    rsd.services["com.apple.coredevice.screencaptureservice"] = {};
    rsd.services["com.apple.coredevice.appservice"] = {};
    // The prefix ends with a dot, so this longer name raises the count to 6 without being listed.
    // The two that match appear in name order, not in the order they were added here.
    rsd.services["com.apple.coredevicex.other"] = {};
    rsd.services["com.apple.CoreDevice.display"] = {};  // the prefix is case-sensitive
    EXPECT_EQ(what_it_does_offer(rsd),
              " \u2014 RSD listed 6 services, among them com.apple.coredevice.appservice, "
              "com.apple.coredevice.screencaptureservice");

    // An absent service is the one kind of failure the developer image may mend; a
    // context added in front keeps it, and the words alone never make it.
    const vb::Failure absent = service_not_offered(rsd, "com.apple.coredevice.displayservice");
    EXPECT_EQ(absent.kind, vb::FailureKind::service_missing);
    EXPECT_EQ(absent.text, "device does not offer com.apple.coredevice.displayservice" + what_it_does_offer(rsd));
    EXPECT_TRUE(is_missing_service_error(vb::FailureText(absent)));
    EXPECT_TRUE(is_missing_service_error(vb::FailureText(absent).prefixed("x: ")));
    EXPECT_FALSE(is_missing_service_error(vb::FailureText(absent.text)));
    // The same words under another kind are still not a missing service: the kind decides, not the
    // text.
    EXPECT_FALSE(is_missing_service_error(vb::FailureText(vb::Failure{vb::FailureKind::device_error, absent.text})));
}

namespace {

// Gives each test a directory of its own and removes it at the end, so records from one test
// cannot reach another.
struct Folder {
    Folder() {
        std::string t = (fs::temp_directory_path() / "velmora-cleanup-XXXXXX").string();
        // mkdtemp writes the final name into the buffer it is given and returns a pointer to it,
        // so the string must be writable, and the path is copied before the string goes away.
        path = ::mkdtemp(t.data());
    }
    ~Folder() {
        // The form with an error code does not report a failed removal by throwing, which would
        // end the program if it left a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // A missing file reads as an empty string, so tests that care about the difference ask
    // fs::exists instead.
    std::string read(const char* name = "pending-media-cleanup") const {
        std::ifstream f(path / name, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path path;
};

}  // namespace

TEST(CleanupRecordFile, RestoresTrimmedUdidsAndRewrites) {
    Folder dir;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the record reads it. It mixes a Windows line end, a blank line and padding.
    std::ofstream(dir.path / "pending-media-cleanup", std::ios::binary) << "UDID-ONE\r\n\n  UDID-TWO  \n";
    CleanupRecord r;
    r.set_state_dir(dir.path);
    EXPECT_EQ(r.dirty(), (std::vector<std::string>{"UDID-ONE", "UDID-TWO"}));
    EXPECT_TRUE(r.needs_cleanup("UDID-TWO"));
    r.set_dirty("UDID-ONE");  // no change, still rewritten
    // The rewrite leaves the stray spaces, the carriage return and the blank line behind: one name
    // per line.
    EXPECT_EQ(dir.read(), "UDID-ONE\nUDID-TWO\n");
    r.clear_dirty("UDID-ONE");
    EXPECT_EQ(dir.read(), "UDID-TWO\n");
    r.clear_dirty("UDID-TWO");
    // When the last name goes, the file is deleted and not left empty.
    EXPECT_FALSE(fs::exists(dir.path / "pending-media-cleanup"));
    r.clear_dirty("UDID-ABSENT");  // tries the deletion again, quietly
    EXPECT_FALSE(fs::exists(dir.path / "pending-media-cleanup"));
    // No temporary file is left beside the record.
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(CleanupRecordFile, NothingWrittenBeforeAFolderIsSet) {
    Folder dir;
    CleanupRecord r;
    r.set_dirty("EARLY");
    EXPECT_TRUE(r.needs_cleanup("EARLY"));
    // Without a folder the mark lives in memory alone.
    EXPECT_TRUE(fs::is_empty(dir.path));
    r.set_state_dir(dir.path);  // a missing file is no error
    r.set_dirty("LATER");
    // The mark set before the folder was known is written along with the next change, so it is not
    // lost.
    EXPECT_EQ(dir.read(), "EARLY\nLATER\n");
}

TEST(CleanupRecordFile, TheFirstFolderStaysTheOneWrittenTo) {
    Folder first, second;
    std::ofstream(second.path / "pending-media-cleanup", std::ios::binary) << "FROM-SECOND\n";
    CleanupRecord r;
    r.set_state_dir(first.path);
    // Names found in the second folder join the set, but later writes still go to the first.
    r.set_state_dir(second.path);
    EXPECT_TRUE(r.needs_cleanup("FROM-SECOND"));
    r.set_dirty("NEW");
    EXPECT_EQ(first.read(), "FROM-SECOND\nNEW\n");
    // The second file keeps its old content: it was read and not rewritten.
    EXPECT_EQ(second.read(), "FROM-SECOND\n");
}

TEST(CleanupRecordFile, AnUnwritableFolderKeepsTheSetInMemory) {
    Folder dir;
    CleanupRecord r;
    // Neither level exists, so the write cannot succeed.
    r.set_state_dir(dir.path / "missing" / "deeper");
    r.set_dirty("KEPT");
    // The failed write is swallowed and the mark kept, so clean-up still happens within this run.
    EXPECT_TRUE(r.needs_cleanup("KEPT"));
    // The record does not create missing folders on its own.
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

}  // namespace tunnel_pure_test
