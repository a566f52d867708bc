// Developer images: progress, the cache and its manifests, the downloader against a
// real HTTP mirror with faults (testing/ddi_mirror), and filling the cache.
#include "velmora_ios/developer_image/cache.hpp"
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/downloader.hpp"
#include "velmora_ios/developer_image/ensure.hpp"
#include "velmora_ios/developer_image/fetch.hpp"
#include "velmora_ios/developer_image/manifest.hpp"
#include "velmora_ios/developer_image/progress.hpp"

#include "developer_image/developer_image_internal.hpp"
#include "developer_image_support.hpp"
#include "iphone_fixture.hpp"
#include "peer_process.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace developer_image_test {

namespace {

namespace di = velmora_ios::developer_image;
namespace cx = velmora_ios::cryptex;
namespace fs = std::filesystem;
namespace plist = pellix::plist;
namespace vb = velmora_base;
using iphone_test::read_file;
using iphone_test::run;
using iphone_test::TempDir;
using iphone_test::write_file;
using namespace std::chrono_literals;

// The one sink of this process records every value.
using developer_image_test::recorder;

// Takes the length from the view, so embedded NUL bytes are kept and no terminator is added.
di::Bytes bytes_of(std::string_view s) { return di::Bytes(s.begin(), s.end()); }

// Gives 64 lower-case hex digits. Each byte gives its high half first: 0xA7 becomes h[10] and
// h[7], "a7", and 0x0F keeps its leading zero as "0f".
std::string sha256_of(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::string hex;
    for (unsigned char c : md) {
        static const char* h = "0123456789abcdef";
        hex += h[c >> 4];
        hex += h[c & 15];
    }
    return hex;
}

/// Writes a property list with plistlib from its JSON form.
void write_plist(const fs::path& out, const std::string& json, bool binary = false) {
    // The JSON travels as one argument of its own, and the script chooses binary or XML output
    // from the "bin" or "xml" argument before it.
    vb::Command cmd{.program = "/usr/bin/python3",
                    .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/manifest.py", out.string(),
                             binary ? "bin" : "xml", json}};
    cmd.in = vb::Stdio::null;
    auto status = vb::block_on(vb::run_status(cmd));
    // ASSERT macros contain a plain return, so this helper has to return void. A failure here ends
    // the helper and marks the test as failed, but the calling test goes on.
    ASSERT_TRUE(status.has_value()) << status.error();
}

// The property list goes through a file in a temporary folder. The bytes are copied into the
// result before `dir` goes out of scope, so the caller holds no tie to that folder.
di::Bytes plist_bytes(const std::string& json, bool binary = false) {
    TempDir dir;
    write_plist(dir.path() / "p.plist", json, binary);
    return bytes_of(read_file(dir.path() / "p.plist"));
}

// The JSON must have an object at its top, because the result of as_dictionary() is dereferenced
// unchecked. EXPECT is used since ASSERT cannot stand in a function that returns a value.
plist::Dictionary dict_of(const std::string& json) {
    auto bytes = plist_bytes(json);
    auto v = plist::from_bytes(bytes);
    EXPECT_TRUE(v.has_value());
    return *v->as_dictionary();
}

/// Sets an environment variable for one test.
class EnvGuard {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the environment changes.
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the exact earlier state: a variable that was unset is removed again rather than
    // left behind as an empty one.
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Kept as a bare pointer, so the name must outlive the guard. The callers here pass string
    // literals.
    const char* name_;
    // Empty optional means the variable was not set before; an empty string inside it means it was
    // set to nothing.
    std::optional<std::string> old_;
};

/// The fault mirror over a folder, with its request log.
class Mirror {
public:
    // The root folder is made before the server starts, since its path is handed over on the
    // command line. Files may be added or replaced later through put(), while the server runs.
    Mirror() {
        fs::create_directories(root());
        vb::Command cmd{.program = "/usr/bin/python3",
                        .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/mirror.py", "--root", root().string(),
                                 "--log", log().string()}};
        peer_ = std::make_unique<PeerProcess>(cmd);
    }
    bool ok() const { return peer_->ok(); }
    fs::path root() const { return dir_.path() / "root"; }
    fs::path log() const { return dir_.path() / "log.jsonl"; }
    // The mode is the first path segment of the URL and selects how the mirror answers. It is also
    // part of the logged path, so a request for set/one in mode ok is seen as "/ok/set/one".
    std::string base(std::string_view mode) const {
        return "http://127.0.0.1:" + std::to_string(peer_->port()) + "/" + std::string(mode);
    }
    // Creates the folders on the way and replaces a file that is already there, which lets a loop
    // serve new content under the same name.
    void put(const std::string& rel, std::string_view content) const {
        fs::create_directories((root() / rel).parent_path());
        write_file(root() / rel, content);
    }
    /// Request paths in order.
    std::vector<std::string> requests() const {
        // The log holds one JSON object per line and is read anew on each call, so the result
        // covers the requests logged up to now, failed ones included.
        std::vector<std::string> out;
        std::istringstream in(read_file(log()));
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line);
            out.push_back(j["path"].get<std::string>());
        }
        return out;
    }
    // Compares the whole logged path, so the argument needs the mode prefix and the
    // percent-encoding as sent, for example "root%20hash" and not "root hash".
    std::size_t count(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& r : requests())
            if (r == path) ++n;
        return n;
    }

private:
    // Declared before peer_ on purpose: members are destroyed in reverse order, so the server
    // object goes away while its root and log folder still exist.
    TempDir dir_;
    std::unique_ptr<PeerProcess> peer_;
};

// Looks through subfolders too and returns bare file names. The folder must exist, as the iterator
// throws otherwise. "BuildManifest.plist.part" counts, since only the last extension is compared.
std::vector<std::string> part_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
    return out;
}

// Repeatable content with no randomness. The step of 7 walks through all 26 letters and i / 251
// shifts the walk by one every 251 bytes: index 250 gives 'i', index 251 gives 'q' where the bare
// walk would give 'p'. The pattern therefore repeats only after 26 * 251 = 6526 bytes, so a lost
// or shifted piece is likely to show.
std::string body_of_size(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// ---------------------------------------------------------------------------------
// Progress

TEST(ImageProgressSink, SetOnceFirstSinkKeepsTheValues) {
    // The first call to recorder() installs the recording sink. It has to come before the second
    // set_progress_sink below, or that one would be the first and would be accepted.
    auto& rec = recorder();
    // The recorder is shared by the whole process, so values left by earlier tests are dropped
    // before counting.
    rec.take();
    bool second_called = false;
    // The refused lambda holds a reference to a local variable; had it been accepted, it would
    // stay installed after this test has returned.
    EXPECT_FALSE(di::set_progress_sink([&](di::ImageProgress) { second_called = true; }));
    di::report(di::ImageProgress::mounting(1, 2));
    EXPECT_FALSE(second_called);
    auto values = rec.take();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], di::ImageProgress::mounting(1, 2));
}

// ---------------------------------------------------------------------------------
// Cache directory and readers

TEST(DeveloperImageCache, DirectoryFallsBackToTheTemporaryFolder) {
    // The expected path is built with temp_directory_path(), so a run with its own TMPDIR is
    // compared against that folder and not against a fixed /tmp.
    EXPECT_EQ(di::cache_dir(), fs::temp_directory_path() / "velmora-developer-images");
    EXPECT_EQ(di::classic_dir_name("16.7"), "classic-16.7");
}

TEST(DeveloperImageCache, ClassicFolderNeedsBothFiles) {
    TempDir cache;
    fs::create_directories(cache.path() / "classic-16.7");
    write_file(cache.path() / "classic-16.7" / "DeveloperDiskImage.dmg", "img");
    // The image alone is not enough. The same call succeeds below once the signature file is
    // added, with nothing else changed.
    EXPECT_FALSE(di::read_cached(std::string("16.7"), cache.path()));
    write_file(cache.path() / "classic-16.7" / "DeveloperDiskImage.signature", "sig");
    auto b = di::read_cached(std::string("16.7"), cache.path());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->route(), "16.7");
    const auto& c = std::get<di::ClassicImage>(b->kind);
    EXPECT_EQ(c.image, bytes_of("img"));
    EXPECT_EQ(c.signature, bytes_of("sig"));
    // The flag tells a bundle read from disk from one that was just fetched; the fetch tests rely
    // on the same distinction.
    EXPECT_FALSE(c.downloaded);
    // A classic folder never serves another route.
    EXPECT_FALSE(di::read_cached(std::string("16.6"), cache.path()));
}

// Every file's text carries the build name, so a test can tell which folder was read. The manifest
// is plain text and not a property list, and read_cached is still expected to accept the folder.
void make_personalized(const fs::path& cache, const std::string& build) {
    fs::create_directories(cache / build);
    write_file(cache / build / "BuildManifest.plist", "manifest " + build);
    write_file(cache / build / "Image.dmg", "image " + build);
    write_file(cache / build / "Image.trustcache", "tc " + build);
}

TEST(DeveloperImageCache, PersonalizedGreatestReadableNameWins) {
    TempDir cache;
    make_personalized(cache.path(), "21E219");
    make_personalized(cache.path(), "22A3354");
    // This name sorts after both builds, because 'B' is greater than '2'. Picking the greatest
    // name must therefore skip entries that are not image folders.
    write_file(cache.path() / "BuildManifest.plist.part", "half");
    auto b = di::read_cached(std::nullopt, cache.path());
    ASSERT_TRUE(b);
    // A personalized bundle has no route; its label is the name of the folder it came from.
    EXPECT_FALSE(b->route());
    EXPECT_EQ(b->label(), "22A3354");
    EXPECT_EQ(std::get<di::PersonalizedImage>(b->kind).image, bytes_of("image 22A3354"));

    // The newest folder's image cannot be read (a regular file whose reads fail,
    // even for root): the older build is used.
    fs::remove(cache.path() / "22A3354" / "Image.dmg");
    // The link leads to a file that opens but gives an error when read from its start. Checking
    // that the file exists is thus not enough: the choice between builds depends on a read that
    // succeeds.
    fs::create_symlink("/proc/self/mem", cache.path() / "22A3354" / "Image.dmg");
    b = di::read_cached(std::nullopt, cache.path());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->label(), "21E219");
}

TEST(DeveloperImageCache, OnlyClassicAndCryptexFoldersGiveNoPersonalizedImage) {
    TempDir cache;
    fs::create_directories(cache.path() / "classic-16.7");
    write_file(cache.path() / "classic-16.7" / "DeveloperDiskImage.dmg", "i");
    write_file(cache.path() / "classic-16.7" / "DeveloperDiskImage.signature", "s");
    // Both folder names begin with 'c' and so sort after a build that starts with a digit. They
    // are complete for their own readers, yet the personalized reader must pass over them.
    fs::create_directories(cache.path() / "cryptex-B1");
    for (auto n : {"BuildManifest.plist", "image.dmg", "trustcache", "cryptex_info", "root_hash"})
        write_file(cache.path() / "cryptex-B1" / n, "x");
    EXPECT_FALSE(di::read_cached(std::nullopt, cache.path()));
    // A cache folder that does not exist counts as an empty cache, not as an error.
    EXPECT_FALSE(di::read_cached(std::nullopt, cache.path() / "missing"));
}

// `build` becomes ProductBuildVersion and `number` becomes the identity's BuildNumber. Tests pass
// different values for the two, so they can tell which one a reader took.
std::string cryptex_manifest_json(const std::string& build, const std::string& number, bool with_info_plist = true) {
    nlohmann::json manifest = {
        {"Cryptex1,GenericDmg", {{"Info", {{"Path", "Cryptex/image.dmg"}}}}},
        {"Cryptex1,GenericTrustCache", {{"Info", {{"Path", "Cryptex/image.trustcache"}}}}},
        {"Cryptex1,GenericVolume", {{"Info", {{"Path", "Cryptex/root hash"}}}}},
    };
    // Without this entry the manifest still names the image, trust cache and volume, which lets a
    // test see a fetch stop part of the way through.
    if (with_info_plist) manifest["Cryptex1,CryptexInfoPlist"] = {{"Info", {{"Path", "Cryptex/Info.plist"}}}};
    nlohmann::json identity = {
        {"Info", {{"Variant", "macOS Customer Developer Disk Image Cryptex"}, {"BuildNumber", number}}},
        {"Manifest", manifest},
        {"Cryptex1,NonceDomain", 2},
    };
    // An unrelated identity stands first in the list, so a reader that takes the first entry
    // without looking at its Variant fails.
    nlohmann::json other = {{"Info", {{"Variant", "Customer Erase Install"}}}};
    return nlohmann::json{{"ProductBuildVersion", build}, {"BuildIdentities", {other, identity}}}.dump();
}

// The payload files have the fixed names used inside the cache, not the paths named in the
// manifest. The manifest has to be a real property list here, since the cryptex reader parses it
// to find the identity.
void make_cryptex(const fs::path& cache, const std::string& folder, const std::string& manifest_json, bool binary) {
    fs::create_directories(cache / folder);
    write_plist(cache / folder / "BuildManifest.plist", manifest_json, binary);
    for (auto n : {"image.dmg", "trustcache", "cryptex_info", "root_hash"})
        write_file(cache / folder / n, std::string(n) + " of " + folder);
}

TEST(DeveloperImageCache, CryptexGreatestCompleteFolderDecidesAlone) {
    TempDir cache;
    make_cryptex(cache.path(), "cryptex-A", cryptex_manifest_json("A", "A1"), false);
    // A plain file that shares the "cryptex-" prefix and sorts after "cryptex-A". It has to be
    // skipped, or it would be chosen as the greatest name.
    write_file(cache.path() / "cryptex-BuildManifest.plist.part", "not a folder");
    auto a = cx::read_cached(cache.path());
    ASSERT_TRUE(a);
    // From the cache the build is the identity's BuildNumber, "A1", and not the
    // ProductBuildVersion "A" that also names the folder.
    EXPECT_EQ(a->build, "A1");
    EXPECT_EQ(a->image, bytes_of("image.dmg of cryptex-A"));
    EXPECT_EQ(a->root_hash, bytes_of("root_hash of cryptex-A"));
    EXPECT_FALSE(a->downloaded);
    ASSERT_TRUE(a->identity.get("Manifest"));

    // Binary manifests read the same.
    make_cryptex(cache.path(), "cryptex-AB", cryptex_manifest_json("AB", "AB1"), true);
    auto ab = cx::read_cached(cache.path());
    ASSERT_TRUE(ab);
    EXPECT_EQ(ab->build, "AB1");

    // A manifest in cryptex-B that does not parse hides the intact folders before it.
    fs::create_directories(cache.path() / "cryptex-B");
    write_file(cache.path() / "cryptex-B" / "BuildManifest.plist", "<plist><dict><key>");
    for (auto n : {"image.dmg", "trustcache", "cryptex_info", "root_hash"})
        write_file(cache.path() / "cryptex-B" / n, "x");
    // This differs from the personalized reader, which falls back to an older build. Here the
    // greatest folder that has all its files decides, and a bad manifest in it means no result at
    // all.
    EXPECT_FALSE(cx::read_cached(cache.path()));
}

TEST(DeveloperImageCache, CryptexIdentityWithoutBuildNumberHasEmptyBuild) {
    TempDir cache;
    // This Variant is shorter than the one in cryptex_manifest_json and is accepted as well, so
    // the match cannot be on that one full text.
    nlohmann::json identity = {{"Info", {{"Variant", "Developer Disk Image Cryptex"}}}, {"Manifest", nlohmann::json::object()}};
    make_cryptex(cache.path(), "cryptex-X", nlohmann::json{{"BuildIdentities", {identity}}}.dump(), false);
    auto x = cx::read_cached(cache.path());
    ASSERT_TRUE(x);
    // A missing BuildNumber is not a failure: the assets are still returned, with an empty build.
    EXPECT_EQ(x->build, "");
}

TEST(DeveloperImageCache, FolderFileReadersWordTheirFailures) {
    TempDir dir;
    auto r = di::read_folder_file(dir.path(), "Image.dmg");
    ASSERT_FALSE(r);
    // The message names the file without its folder, followed by the system's reason. The cryptex
    // reader puts the word "cryptex" before the name, so the two sources can be told apart.
    EXPECT_EQ(r.error(), "read Image.dmg: No such file or directory");
    auto c = cx::read_folder_file(dir.path(), "trustcache");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "read cryptex trustcache: No such file or directory");
}

// The manifest steps word a failed read themselves ("read manifest: {}"), so the
// reader hands them the system's text alone and whole: it has no ": " in it, and
// nothing of it may be cut off.
TEST(DeveloperImageCache, TheWholeFileReaderGivesTheSystemsTextAlone) {
    TempDir dir;
    auto missing = di::read_whole_file(dir.path() / "BuildManifest.plist.part");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    write_file(dir.path() / "BuildManifest.plist.part", "<plist/>");
    auto present = di::read_whole_file(dir.path() / "BuildManifest.plist.part");
    ASSERT_TRUE(present);
    EXPECT_EQ(std::string(present->begin(), present->end()), "<plist/>");
}

// ---------------------------------------------------------------------------------
// Manifests

TEST(DeveloperImageManifest, IdsFollowTheirOwnRule) {
    struct Row {
        plist::Value value;
        std::optional<std::uint64_t> id;
    };
    // Text with a "0x" prefix is read as hex and text without one as decimal, so "0x10" and "16"
    // both give 16 while "ab" fails. Repeated prefixes are all dropped, an upper-case "0X" is not
    // a prefix, and a prefix with no digits fails. Integers must fit in unsigned 64 bits, so -1 is
    // refused and the largest value passes. A boolean is not taken as 1.
    const Row rows[] = {
        {plist::Value("0x10"), 16},
        {plist::Value("16"), 16},
        {plist::Value("0x0x10"), 16},
        {plist::Value("0X10"), std::nullopt},
        {plist::Value("ab"), std::nullopt},
        {plist::Value("0x"), std::nullopt},
        {plist::Value(std::int64_t{-1}), std::nullopt},
        {plist::Value(std::uint64_t{18446744073709551615u}), 18446744073709551615u},
        {plist::Value(33), 33},
        {plist::Value(true), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(di::read_id(row.value), row.id) << plist::to_debug_string(row.value);
}

TEST(DeveloperImageManifest, HasIdentityOnXmlAndBinary) {
    // The empty dictionary and the bare text in the list must be stepped over. The two real
    // identities mix text, hex text and integers, so each ID goes through the rule tested above.
    const std::string json =
        R"({"ProductBuildVersion":"22A3354","BuildIdentities":[{},"x",{"ApBoardID":"0x10","ApChipID":33},{"ApBoardID":"12","ApChipID":"0x8140"}]})";
    for (bool binary : {false, true}) {
        auto bytes = plist_bytes(json, binary);
        EXPECT_TRUE(di::manifest_has_identity(bytes, 16, 33));
        EXPECT_TRUE(di::manifest_has_identity(bytes, 12, 0x8140));
        EXPECT_FALSE(di::manifest_has_identity(bytes, 16, 34));
        // 0xC is 12 and matches the second identity's board, but its chip is 0x8140. Board and
        // chip have to match within the same identity.
        EXPECT_FALSE(di::manifest_has_identity(bytes, 0xC, 0x8110));
        auto build = di::build_from_manifest(bytes);
        ASSERT_TRUE(build);
        EXPECT_EQ(*build, "22A3354");
    }
    // Only a readable BuildIdentities array can rule an identity out. Bytes that are no property
    // list, a dictionary in place of the array and a missing key all give true; an array with no
    // match, such as an empty one, gives false.
    EXPECT_TRUE(di::manifest_has_identity(bytes_of("not a plist"), 1, 2));
    EXPECT_FALSE(di::manifest_has_identity(plist_bytes(R"({"BuildIdentities":[]})"), 1, 2));
    EXPECT_TRUE(di::manifest_has_identity(plist_bytes(R"({"BuildIdentities":{}})"), 1, 2));
    EXPECT_TRUE(di::manifest_has_identity(plist_bytes(R"({})"), 1, 2));
}

TEST(DeveloperImageManifest, BuildErrors) {
    // A ProductBuildVersion of the wrong type is reported the same way as a missing one.
    auto no_text = di::build_from_manifest(plist_bytes(R"({"ProductBuildVersion":22})"));
    ASSERT_FALSE(no_text);
    EXPECT_EQ(no_text.error(), "BuildManifest.plist has no ProductBuildVersion");
    auto not_plist = di::build_from_manifest(bytes_of("<plist><dict>"));
    ASSERT_FALSE(not_plist);
    // Only the start is compared, because the rest is the parser's own text.
    EXPECT_TRUE(not_plist.error().starts_with("BuildManifest.plist: ")) << not_plist.error();
}

TEST(DeveloperImageManifest, CryptexIdentityFields) {
    auto identity = dict_of(
        R"({"Cryptex1,NonceDomain":-1,"Cryptex1,SubType":"0x1","Cryptex1,Version":"ab","Cryptex1,UseProductClass":true,)"
        R"("Manifest":{"Cryptex1,GenericDmg":{"Info":{"Name":"x"}},"Cryptex1,GenericVolume":{"Info":{"Path":"v/root"}}}})");
    // The number reader has three different failures: a negative integer is "not unsigned", text
    // that does not parse is "not a number", and a value of another type, such as the boolean
    // below, is treated as if the key were missing.
    EXPECT_EQ(cx::manifest_u64(identity, "Cryptex1,NonceDomain").error(),
              "cryptex identity Cryptex1,NonceDomain is not unsigned");
    EXPECT_EQ(cx::manifest_u64(identity, "Cryptex1,SubType").value(), 1u);
    EXPECT_EQ(cx::manifest_u64(identity, "Cryptex1,Version").error(), "Cryptex1,Version is not a number");
    EXPECT_EQ(cx::manifest_u64(identity, "Cryptex1,UseProductClass").error(),
              "cryptex identity has no Cryptex1,UseProductClass");
    EXPECT_EQ(cx::manifest_bool(identity, "Cryptex1,UseProductClass").value(), true);
    // No conversion takes place for booleans: text under the key gives the same error as a missing
    // key.
    EXPECT_EQ(cx::manifest_bool(identity, "Cryptex1,Version").error(), "cryptex identity has no Cryptex1,Version");
    EXPECT_EQ(cx::manifest_string(identity, "Cryptex1,Version").value(), "ab");
    EXPECT_EQ(cx::manifest_string(identity, "Cryptex1,SubType").value(), "0x1");
    EXPECT_EQ(cx::manifest_string(identity, "Missing").error(), "cryptex identity has no Missing");
    EXPECT_EQ(cx::payload_path(identity, "Cryptex1,GenericVolume").value(), "v/root");
    // The Dmg entry has an Info without a Path, while the entry asked for next does not exist.
    // Both give one error that spells out the whole key path.
    EXPECT_EQ(cx::payload_path(identity, "Cryptex1,GenericDmg").error(),
              "cryptex build manifest has no Manifest[Cryptex1,GenericDmg].Info.Path");
    EXPECT_EQ(cx::payload_path(identity, "Cryptex1,Other").error(),
              "cryptex build manifest has no Manifest[Cryptex1,Other].Info.Path");
}

TEST(DeveloperImageManifest, PlainComponents) {
    const std::string_view good[] = {"22A3354", "a b", "..x", "x.."};
    for (auto ok : good) EXPECT_TRUE(di::is_plain_component(ok)) << ok;
    // The last entry passes its length because a view made from the bare literal would end at the
    // NUL and be just "a", which is a good name. Dots are refused only when they are the whole
    // name, so "..x" passes.
    const std::string_view bad[] = {"", ".", "..", "../../x", "/abs", "a\\b", std::string_view("a\0b", 3)};
    for (auto b : bad) EXPECT_FALSE(di::is_plain_component(b)) << b;
}

// ---------------------------------------------------------------------------------
// Downloader, pure parts

TEST(Downloader, BasesFromTheOverride) {
    // White space is cut from both ends and then the trailing slashes, so a path can be joined
    // with a single "/". An override replaces the built-in list with exactly one base.
    EXPECT_EQ(di::bases_from(std::string_view(" \thttp://m.example/ddi///  ")),
              std::vector<std::string>{"http://m.example/ddi"});
    // Nothing is left after trimming, and an empty override counts as no override.
    EXPECT_EQ(di::bases_from(std::string_view("///")), di::builtin_bases());
    EXPECT_EQ(di::bases_from(std::string_view("  \n ")), di::builtin_bases());
    EXPECT_EQ(di::bases_from(std::nullopt), di::builtin_bases());
    EXPECT_EQ(di::builtin_bases().size(), 3u);
    {
        // The braces limit the override to these two lines; the guard restores the variable before
        // later tests create a downloader.
        EnvGuard env("VELMORA_DDI_BASE", "  http://127.0.0.1:1/x// ");
        EXPECT_EQ(di::Downloader::create().bases(), std::vector<std::string>{"http://127.0.0.1:1/x"});
    }
}

TEST(Downloader, ReasonPhrasesMatchPython) {
    // Python's own table is the reference. Each output line has the form "404 Not Found", which is
    // also the form status_text returns, so whole lines are compared.
    vb::Command cmd{.program = "/usr/bin/python3",
                    .args = {"-c", "import http\nfor s in http.HTTPStatus: print('%d %s' % (s.value, s.phrase))"}};
    auto out = vb::block_on(vb::run_output(cmd));
    ASSERT_TRUE(out.has_value()) << out.error();
    std::istringstream in(out->out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        long code = std::stol(line.substr(0, 3));
        EXPECT_EQ(di::status_text(code), line);
        ++n;
    }
    // Guards against a loop that ran over little or no output and so compared nothing.
    EXPECT_GT(n, 50);
    // A code without a known phrase gives the bare number, with no trailing space.
    EXPECT_EQ(di::status_text(599), "599");
}

TEST(Downloader, MessagesHideCredentialsAndSegmentsAreEncoded) {
    // The user and password before the host are removed, but the "@" in the path has to stay, so
    // the cut must look no further than the host part.
    EXPECT_EQ(di::url_for_message("https://u:p@m.example/a/b@c"), "https://m.example/a/b@c");
    EXPECT_EQ(di::url_for_message("https://m.example/a"), "https://m.example/a");
    EXPECT_EQ(di::encode_segment("16.7"), "16.7");
    // The slash is encoded, so the whole text remains one path segment and cannot step up a folder
    // on the server. Dots stay as they are.
    EXPECT_EQ(di::encode_segment("../x y"), "..%2Fx%20y");
    EXPECT_EQ(di::encode_segment("a?b#c%"), "a%3Fb%23c%25");
}

// ---------------------------------------------------------------------------------
// Downloader against the mirror

class DownloaderMirror : public ::testing::Test {
protected:
    void SetUp() override {
        // Progress left by earlier tests is dropped here. A fatal failure in SetUp keeps the test
        // body from running, so the tests may use the mirror without checking it again.
        recorder().take();
        ASSERT_TRUE(mirror.ok());
    }
    // GoogleTest builds a new fixture for each test, so the request log and the output folder both
    // start out empty.
    Mirror mirror;
    TempDir out;
};

TEST_F(DownloaderMirror, OneBaseErrorHasNoSeparator) {
    di::Downloader d({mirror.base("ok")});
    auto r = run(d.to_file("DeveloperDiskImages/16.7/DeveloperDiskImage.dmg", out.path() / "DeveloperDiskImage.dmg"));
    ASSERT_FALSE(r);
    // The text is built as the asked path, then the full URL, then the reason. With several bases
    // the URL and reason pairs are joined with "; ".
    EXPECT_EQ(r.error(), "DeveloperDiskImages/16.7/DeveloperDiskImage.dmg: " + mirror.base("ok") +
                             "/DeveloperDiskImages/16.7/DeveloperDiskImage.dmg: http 404 Not Found");
    EXPECT_TRUE(part_files(out.path()).empty());
    EXPECT_FALSE(fs::exists(out.path() / "DeveloperDiskImage.dmg"));
}

TEST_F(DownloaderMirror, RotationStartsAtTheWorkingBase) {
    mirror.put("set/one", "first file");
    // The first download fails on base 0 and succeeds on base 1, which makes 1 the preferred base.
    // The mode names make it visible in the log which base was asked.
    di::Downloader d({mirror.base("m404"), mirror.base("ok"), mirror.base("m500")});
    auto one = run(d.to_file("set/one", out.path() / "one.bin"));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(read_file(out.path() / "one.bin"), "first file");
    EXPECT_EQ(d.preferred(), 1u);

    // Missing everywhere: base 1, then 2, then 0, joined in that order.
    auto two = run(d.to_file("set/two", out.path() / "two.bin"));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "set/two: " + mirror.base("ok") + "/set/two: http 404 Not Found; " + mirror.base("m500") +
                               "/set/two: http 500 Internal Server Error; " + mirror.base("m404") +
                               "/set/two: http 404 Not Found");
    // The log shows that each base is asked at most once per file, with no second try, and that
    // base 2 is left alone once base 1 has delivered.
    EXPECT_EQ(mirror.requests(), (std::vector<std::string>{"/m404/set/one", "/ok/set/one", "/ok/set/two",
                                                           "/m500/set/two", "/m404/set/two"}));
    EXPECT_TRUE(part_files(out.path()).empty());
}

TEST_F(DownloaderMirror, ProgressPerChunkWithAndWithoutLength) {
    const std::string body = body_of_size(600'000);
    mirror.put("f.bin", body);
    for (std::string mode : {"ok", "nolen", "p206", "redirect"}) {
        // Cleared for each mode, because `last` starts again at zero and the values of the
        // previous mode would break the check that they grow.
        recorder().take();
        di::Downloader d({mirror.base(mode)});
        auto r = run(d.to_file("f.bin", out.path() / (mode + ".bin")));
        ASSERT_TRUE(r) << mode << ": " << r.error();
        EXPECT_EQ(read_file(out.path() / (mode + ".bin")), body) << mode;
        auto values = recorder().take();
        ASSERT_FALSE(values.empty()) << mode;
        std::uint64_t last = 0;
        for (const auto& v : values) {
            EXPECT_EQ(v.stage, di::ImageProgress::Stage::downloading);
            // `got` is the running total and not the size of one chunk. It must rise strictly, so
            // an empty chunk may not produce a report.
            EXPECT_GT(v.got, last);
            last = v.got;
            // Without a length from the server the total stays empty rather than zero. The other
            // modes must report the full size, also after a redirect or with status 206.
            if (mode == "nolen") EXPECT_FALSE(v.total) << mode;
            else EXPECT_EQ(v.total, body.size()) << mode;
        }
        EXPECT_EQ(last, body.size()) << mode;
    }
    EXPECT_TRUE(part_files(out.path()).empty());
}

TEST_F(DownloaderMirror, DroppedBodyRestartsOnTheNextBase) {
    const std::string body = body_of_size(400'000);
    mirror.put("f.bin", body);
    // An older file stands at the destination. It must stay readable until a complete download
    // replaces it.
    write_file(out.path() / "f.bin", "old");
    {
        di::Downloader only_drop({mirror.base("drop")});
        auto r = run(only_drop.to_file("f.bin", out.path() / "f.bin"));
        ASSERT_FALSE(r);
        // The reason after the URL is left open, since it comes from the transport and not from an
        // HTTP status.
        EXPECT_TRUE(r.error().starts_with("f.bin: " + mirror.base("drop") + "/f.bin: ")) << r.error();
        EXPECT_EQ(read_file(out.path() / "f.bin"), "old");
        EXPECT_TRUE(part_files(out.path()).empty());
    }
    // Drops the values of the failed download above, so the fall in `got` found below must come
    // from the change of base.
    recorder().take();
    di::Downloader d({mirror.base("drop"), mirror.base("ok")});
    // The second base sends the file from its start; the bytes received from the first one are
    // thrown away and not continued.
    auto r = run(d.to_file("f.bin", out.path() / "f.bin"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(out.path() / "f.bin"), body);
    auto values = recorder().take();
    ASSERT_FALSE(values.empty());
    // `got` grows on the first base, starts again on the second and ends complete.
    bool restarted = false;
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i].got < values[i - 1].got) restarted = true;
    EXPECT_TRUE(restarted);
    EXPECT_EQ(values.back().got, body.size());
}

TEST_F(DownloaderMirror, ShortBodyIsRefusedAndDestStays) {
    mirror.put("f.bin", body_of_size(5000));
    write_file(out.path() / "f.bin", "old");
    di::Downloader d({mirror.base("short")});
    auto r = run(d.to_file("f.bin", out.path() / "f.bin"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("f.bin: " + mirror.base("short") + "/f.bin: ")) << r.error();
    // A body that ends too early counts as a failure even though a server answered, so the old
    // file is not replaced by a truncated one.
    EXPECT_EQ(read_file(out.path() / "f.bin"), "old");
    EXPECT_TRUE(part_files(out.path()).empty());
}

TEST_F(DownloaderMirror, TotalLimitEndsASlowTransfer) {
    mirror.put("f.bin", body_of_size(20 * 1024));  // 4 s at the mirror's pace
    // 20 KiB in 4 s is 5 KiB per second, so the limit of 500 ms strikes after roughly 2.5 KiB. The
    // limit covers the whole transfer; steady progress does not extend it.
    di::Downloader d({mirror.base("slow")}, di::DownloadLimits{.total = 500ms});
    auto r = run(d.to_file("f.bin", out.path() / "f.bin"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("f.bin: " + mirror.base("slow") + "/f.bin: ")) << r.error();
    EXPECT_FALSE(fs::exists(out.path() / "f.bin"));
    EXPECT_TRUE(part_files(out.path()).empty());
}

TEST_F(DownloaderMirror, AbandonedDownloadLeavesDestAlone) {
    mirror.put("f.bin", body_of_size(50 * 1024));  // 10 s at the mirror's pace
    write_file(out.path() / "f.bin", "old");
    di::Downloader d({mirror.base("slow")});
    auto started = std::chrono::steady_clock::now();
    // The timeout gives up on the running download from outside, unlike the downloader's own limit
    // in the test before. No error text is checked, as the result is that of the timeout.
    auto r = vb::block_on(vb::with_timeout(d.to_file("f.bin", out.path() / "f.bin"), 600ms));
    EXPECT_FALSE(r);
    // The bound lies well above the 600 ms timeout to allow for a slow machine, but below the 10 s
    // of a full transfer, so the call cannot have waited for the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(read_file(out.path() / "f.bin"), "old");
    // The abandoned download has to remove its partial file as well, although its coroutine did
    // not reach its normal end.
    EXPECT_TRUE(part_files(out.path()).empty());
}

TEST_F(DownloaderMirror, UnreachableBaseNamesTheUrl) {
    // Nothing is expected to listen on port 1 of the local machine, so the failure comes from
    // connecting and there is no HTTP status to report.
    di::Downloader d({"http://127.0.0.1:1/x"});
    auto r = run(d.to_file("a", out.path() / "a"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("a: http://127.0.0.1:1/x/a: ")) << r.error();
    EXPECT_EQ(r.error().find("; "), std::string::npos);
}

// ---------------------------------------------------------------------------------
// Downloader over HTTPS (nginx with a CA made for the test)

constexpr const char* kInsideHttps = "VELMORA_TEST_HTTPS_MIRROR";

// Serves root() over TLS on the local machine. ca() is the certificate a client has to trust; the
// server script is given the folder it lies in, so read it only after ok() holds.
class HttpsMirror {
public:
    HttpsMirror() {
        fs::create_directories(root());
        vb::Command cmd{.program = "/usr/bin/python3",
                        .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/https_mirror.py", "--root",
                                 root().string(), "--dir", (dir_.path() / "work").string()}};
        peer_ = std::make_unique<PeerProcess>(cmd, "READY ", std::chrono::seconds(60));
    }
    bool ok() const { return peer_->ok(); }
    fs::path root() const { return dir_.path() / "root"; }
    fs::path ca() const { return dir_.path() / "work" / "ca.pem"; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(peer_->port()); }

private:
    // As in Mirror, the folder is declared first so that it outlives the server process object.
    TempDir dir_;
    std::unique_ptr<PeerProcess> peer_;
};

// Runs inside a private mount namespace whose system bundle also holds the test CA.
TEST(DownloaderHttps, InsideTrustsTheTestCa) {
    const char* base = std::getenv(kInsideHttps);
    // In a normal run the variable is not set and this test skips. SystemBundleDecides sets it
    // when it starts this same program again.
    if (!base) GTEST_SKIP() << "runs inside DownloaderHttps.SystemBundleDecides";
    TempDir out;
    di::Downloader d({base});
    auto r = run(d.to_file("f.bin", out.path() / "f.bin"));
    ASSERT_TRUE(r) << r.error();
    // The parent sets the hash together with the base address, so it is present whenever the skip
    // above was not taken. The body itself stays out of the environment.
    EXPECT_EQ(sha256_of(read_file(out.path() / "f.bin")), std::getenv("VELMORA_TEST_HTTPS_SHA"));
}

TEST(DownloaderHttps, SystemBundleDecides) {
    HttpsMirror mirror;
    ASSERT_TRUE(mirror.ok());
    const std::string body = body_of_size(2 << 20);
    write_file(mirror.root() / "f.bin", body);

    // The test CA is nobody's: a certificate error naming the URL.
    TempDir out;
    di::Downloader d({mirror.base()});
    auto refused = run(d.to_file("f.bin", out.path() / "f.bin"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("f.bin: " + mirror.base() + "/f.bin: ")) << refused.error();
    // The word is looked for so that a mere connection failure cannot pass as a refused
    // certificate.
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(out.path() / "f.bin"));

    // The refusal above has already been checked at this point; only the half that needs a changed
    // system bundle is left out.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const fs::path bundle = out.path() / "bundle.pem";
    // The bind mount hides the whole system file, so the new bundle carries the system's
    // certificates with the test CA added at the end.
    write_file(bundle, read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(mirror.ca()));
    char self[4096];
    // readlink does not write a terminator, hence one byte is held back and the end is set by hand
    // below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The new mount namespace with private propagation keeps the changed bundle invisible to the
    // rest of the system. In the shell text $0 is the bundle and $1 this program. Exit code 77
    // marks a failed mount, and exec makes the test program's own exit code the one that is
    // returned.
    vb::Command cmd{.program = "unshare",
                    .args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                             "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt || exit 77; exec \"$1\" "
                             "--gtest_filter=DownloaderHttps.InsideTrustsTheTestCa",
                             bundle.string(), self}};
    cmd.in = vb::Stdio::null;
    cmd.env[kInsideHttps] = mirror.base();
    cmd.env["VELMORA_TEST_HTTPS_SHA"] = sha256_of(body);
    auto inner = vb::block_on(vb::run_output(cmd));
    ASSERT_TRUE(inner.has_value()) << inner.error();
    if (inner->status.code == 77) GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_TRUE(inner->status.success()) << inner->out << inner->err;
    // A successful exit code is not enough, as a skipped test also gives one. The summary must say
    // that one test passed.
    EXPECT_NE(inner->out.find("[  PASSED  ] 1 test"), std::string::npos) << inner->out;
}

// ---------------------------------------------------------------------------------
// Fetching into the cache

class FetchMirror : public DownloaderMirror {
protected:
    // Points the fetch functions, which make their own downloader, at one mode of the mirror. Call
    // it before the first fetch; the guard puts the variable back when the fixture is destroyed.
    void use(std::string_view mode) { env_.emplace("VELMORA_DDI_BASE", mirror.base(mode)); }
    std::optional<EnvGuard> env_;
    // Lies one level below the test's own folder and is not created here, so the fetch functions
    // have to make it themselves.
    fs::path cache() const { return out.path() / "cache"; }
};

TEST_F(FetchMirror, ClassicDownloadedThenCached) {
    use("ok");
    mirror.put("DeveloperDiskImages/16.7/DeveloperDiskImage.dmg", "classic image");
    // The signature's name differs between the two sides: ".dmg.signature" on the mirror, but
    // "DeveloperDiskImage.signature" in the cache.
    mirror.put("DeveloperDiskImages/16.7/DeveloperDiskImage.dmg.signature", "classic signature");
    // A folder with one file is incomplete: both files are downloaded again.
    fs::create_directories(cache() / "classic-16.7");
    write_file(cache() / "classic-16.7" / "DeveloperDiskImage.dmg", "stale");
    auto first = run(di::fetch_bundle(std::string("16.7"), cache()));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->downloaded());
    EXPECT_EQ(std::get<di::ClassicImage>(first->kind).image, bytes_of("classic image"));
    EXPECT_EQ(read_file(cache() / "classic-16.7" / "DeveloperDiskImage.signature"), "classic signature");
    auto second = run(di::fetch_bundle(std::string("16.7"), cache()));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->downloaded());
    // Two requests in total, one for each file, prove that the second fetch did not go to the
    // network.
    EXPECT_EQ(mirror.requests().size(), 2u);
}

TEST_F(FetchMirror, ClassicRouteIsOneEncodedSegment) {
    use("ok");
    auto r = run(di::fetch_classic("../16 7", cache()));
    ASSERT_FALSE(r);
    // The slash and the space of the route arrive encoded, so the server sees one segment. The
    // signature is not asked for, since the image already failed.
    EXPECT_EQ(mirror.requests(), std::vector<std::string>{"/ok/DeveloperDiskImages/..%2F16%207/DeveloperDiskImage.dmg"});
    // On disk the route is not encoded. "classic-.." is an ordinary folder name and no step to the
    // parent, so the slash merely makes a nested folder that is still inside the cache.
    EXPECT_TRUE(fs::is_directory(cache() / "classic-.." / "16 7"));
}

TEST_F(FetchMirror, SecondFileFailingKeepsTheFirstAndNamesItsPath) {
    use("ok");
    mirror.put("DeveloperDiskImages/15.0/DeveloperDiskImage.dmg", "img");
    auto r = run(di::fetch_classic("15.0", cache()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DeveloperDiskImages/15.0/DeveloperDiskImage.dmg.signature: " + mirror.base("ok") +
                             "/DeveloperDiskImages/15.0/DeveloperDiskImage.dmg.signature: http 404 Not Found");
    // The first file stays in place. That does no harm to readers, because a classic folder
    // without its signature is not served and the next fetch asks for both files again.
    EXPECT_EQ(read_file(cache() / "classic-15.0" / "DeveloperDiskImage.dmg"), "img");
}

// The manifest is binary and holds nothing but the build, which is all these fetches need. The
// trust cache is "Image.dmg.trustcache" on the mirror, while the cache calls it
// "Image.trustcache".
void put_personalized(const Mirror& m, const std::string& build, const std::string& image) {
    TempDir tmp;
    write_plist(tmp.path() / "m.plist", nlohmann::json{{"ProductBuildVersion", build}}.dump(), true);
    m.put("PersonalizedImages/Xcode_iOS_DDI_Personalized/BuildManifest.plist", read_file(tmp.path() / "m.plist"));
    m.put("PersonalizedImages/Xcode_iOS_DDI_Personalized/Image.dmg", image);
    m.put("PersonalizedImages/Xcode_iOS_DDI_Personalized/Image.dmg.trustcache", "trust " + build);
}

TEST_F(FetchMirror, PersonalizedManifestOnceAndFolderByBuild) {
    use("ok");
    put_personalized(mirror, "22A3354", "personal image");
    auto b = run(di::fetch_bundle(std::nullopt, cache()));
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(b->downloaded());
    EXPECT_EQ(b->label(), "22A3354");
    const auto& p = std::get<di::PersonalizedImage>(b->kind);
    EXPECT_EQ(p.image, bytes_of("personal image"));
    EXPECT_EQ(p.trust_cache, bytes_of("trust 22A3354"));
    // The folder name is known only after the manifest has been read. The copy downloaded to learn
    // it must also serve as the stored one, with no second request.
    EXPECT_EQ(mirror.count("/ok/PersonalizedImages/Xcode_iOS_DDI_Personalized/BuildManifest.plist"), 1u);
    EXPECT_FALSE(fs::exists(cache() / "BuildManifest.plist.part"));
    EXPECT_TRUE(part_files(cache()).empty());
    auto again = run(di::fetch_bundle(std::nullopt, cache()));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->downloaded());
}

TEST_F(FetchMirror, HostileBuildNamesWriteNothingOutsideTheCache) {
    use("ok");
    for (std::string build : {"../../escape", "/tmp/velmora-ddi-escape", "..", "a/b"}) {
        put_personalized(mirror, build, "img");
        auto b = run(di::fetch_personalized(cache()));
        ASSERT_FALSE(b) << build;
        EXPECT_EQ(b.error(), "BuildManifest.plist names an unusable build \"" + build + "\"");
    }
    EXPECT_FALSE(fs::exists(out.path() / "escape"));
    EXPECT_FALSE(fs::exists("/tmp/velmora-ddi-escape"));
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(cache())) entries.insert(e.path().filename().string());
    // The manifest has to be downloaded to learn the build, and it stays under its temporary name
    // when that build is refused. Nothing else is in the cache, so the refusal came before a
    // folder was made or an image stored.
    EXPECT_EQ(entries, (std::set<std::string>{"BuildManifest.plist.part"}));
}

TEST_F(FetchMirror, TwoPreparationsAtOnceDownloadEachFileOnce) {
    use("ok");
    const std::string image = body_of_size(3 << 20);
    put_personalized(mirror, "22A3354", image);
    // The coroutine uses the captures of this lambda, so the lambda is a named variable that lives
    // until block_on returns.
    auto both = [&]() -> vb::Task<std::pair<bool, bool>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto one = boost::asio::co_spawn(ex, di::fetch_bundle(std::nullopt, cache()), boost::asio::use_future);
        auto two = boost::asio::co_spawn(ex, di::fetch_bundle(std::nullopt, cache()), boost::asio::use_future);
        // get() blocks, so it runs on another thread and leaves the executor free to drive both
        // downloads. Waiting on the executor's own thread could stop the very work being waited
        // for. The references stay valid because the coroutine that owns both futures is suspended
        // until the job is done.
        auto job = [&one, &two] {
            auto a = one.get();
            auto b = two.get();
            return std::pair<bool, bool>{a.has_value(), b.has_value()};
        };
        co_return co_await vb::spawn_blocking(std::move(job));
    };
    auto [a, b] = vb::block_on(both());
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    // One request per file means the later caller waited for the earlier one and used its result,
    // instead of downloading the files beside it.
    for (auto name : {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"})
        EXPECT_EQ(mirror.count("/ok/PersonalizedImages/Xcode_iOS_DDI_Personalized/" + std::string(name)), 1u) << name;
    // Hashes are compared so that a failure does not print two texts of 3 MiB.
    EXPECT_EQ(sha256_of(read_file(cache() / "22A3354" / "Image.dmg")), sha256_of(image));
}

// The payload paths must agree with those in cryptex_manifest_json. The manifest text is taken as
// it comes, which lets tests serve faulty ones.
void put_cryptex(const Mirror& m, const std::string& manifest_json) {
    TempDir tmp;
    write_plist(tmp.path() / "m.plist", manifest_json, false);
    m.put("PersonalizedImages/Xcode_iOS_DDI_Cryptex/BuildManifest.plist", read_file(tmp.path() / "m.plist"));
    m.put("PersonalizedImages/Xcode_iOS_DDI_Cryptex/Cryptex/image.dmg", "cryptex image");
    m.put("PersonalizedImages/Xcode_iOS_DDI_Cryptex/Cryptex/image.trustcache", "cryptex trust");
    m.put("PersonalizedImages/Xcode_iOS_DDI_Cryptex/Cryptex/Info.plist", "cryptex info");
    m.put("PersonalizedImages/Xcode_iOS_DDI_Cryptex/Cryptex/root hash", "cryptex root");
}

TEST_F(FetchMirror, CryptexFetchedIntoItsFolderThenCached) {
    use("ok");
    put_cryptex(mirror, cryptex_manifest_json("C1", "C1num"));
    auto a = run(cx::fetch_assets(cache()));
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->downloaded);
    // After a download the build is the manifest's ProductBuildVersion; the second fetch below
    // reports another value for the same folder.
    EXPECT_EQ(a->build, "C1");
    EXPECT_EQ(a->image, bytes_of("cryptex image"));
    EXPECT_EQ(a->root_hash, bytes_of("cryptex root"));
    EXPECT_TRUE(fs::is_regular_file(cache() / "cryptex-C1" / "BuildManifest.plist"));
    EXPECT_FALSE(fs::exists(cache() / "cryptex-BuildManifest.plist.part"));
    // The path comes from the manifest with a plain space in it and has to be encoded for the
    // request.
    EXPECT_EQ(mirror.count("/ok/PersonalizedImages/Xcode_iOS_DDI_Cryptex/Cryptex/root%20hash"), 1u);
    auto again = run(cx::fetch_assets(cache()));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->downloaded);
    EXPECT_EQ(again->build, "C1num");  // from the cache: the identity's BuildNumber
}

TEST_F(FetchMirror, CryptexWithoutInfoPlistStopsAfterTwoFiles) {
    use("ok");
    put_cryptex(mirror, cryptex_manifest_json("C2", "n", false));
    auto a = run(cx::fetch_assets(cache()));
    ASSERT_FALSE(a);
    // Paths are looked up one at a time as the files are fetched, not all in advance. The image
    // and trust cache are therefore already stored when the missing entry is found.
    EXPECT_EQ(a.error(), "cryptex build manifest has no Manifest[Cryptex1,CryptexInfoPlist].Info.Path");
    EXPECT_TRUE(fs::exists(cache() / "cryptex-C2" / "image.dmg"));
    EXPECT_TRUE(fs::exists(cache() / "cryptex-C2" / "trustcache"));
    EXPECT_FALSE(fs::exists(cache() / "cryptex-C2" / "cryptex_info"));
}

TEST_F(FetchMirror, CryptexManifestFaults) {
    use("ok");
    struct Row {
        std::string json;
        std::string error;
    };
    // The rows follow the order of the checks: the top must be a dictionary, then it needs a
    // build, then a fitting identity. The third text is only a beginning, as the reason after it
    // is left open. The last row has a good identity but a build that is not a plain name.
    const Row rows[] = {
        {R"([1])", "cryptex BuildManifest.plist is not a dictionary"},
        {R"({"BuildIdentities":[]})", "cryptex BuildManifest.plist has no ProductBuildVersion"},
        {R"({"ProductBuildVersion":"X","BuildIdentities":[]})", "cryptex BuildManifest.plist: "},
        {cryptex_manifest_json("../x", "n"), "cryptex BuildManifest.plist names an unusable build \"../x\""},
    };
    for (const auto& row : rows) {
        put_cryptex(mirror, row.json);
        auto a = run(cx::fetch_assets(cache()));
        ASSERT_FALSE(a) << row.json;
        EXPECT_TRUE(a.error().starts_with(row.error)) << a.error();
    }
    EXPECT_FALSE(fs::exists(out.path() / "x"));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------
// Preparation, pure parts

TEST(DeveloperImagePreparation, RoutesAndMajors) {
    // A route is the first two parts of the version, with "0" for a missing second part. From 17
    // on there is no classic route. Text without a numeric major is not treated as new, so "beta"
    // gives "beta.0", and a space inside does not split: "16 7" is one part.
    const std::pair<std::string_view, std::optional<std::string>> routes[] = {
        {"16.7.2", "16.7"}, {"15", "15.0"}, {"16.4.1", "16.4"}, {"17.0", std::nullopt}, {"26.1", std::nullopt},
        {"beta", "beta.0"}, {"", ".0"}, {" 16.1 ", "16.1"}, {"16 7", "16 7.0"},
    };
    for (const auto& [version, route] : routes) EXPECT_EQ(di::route_for(version), route) << version;
    // One leading plus and outer white space are accepted, a minus is not. 4294967295 is the
    // largest 32-bit value, and one more gives no major instead of wrapping to 0.
    const std::pair<std::string_view, std::optional<std::uint32_t>> majors[] = {
        {"17.0.1", 17}, {"+9", 9}, {" 18 ", 18}, {"x.1", std::nullopt}, {"-1", std::nullopt},
        {"4294967296", std::nullopt}, {"4294967295", 4294967295u}, {"+16.2", 16}, {"", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& [version, major] : majors) EXPECT_EQ(di::major_of(version), major) << version;
}

TEST(DeveloperImagePreparation, ErrorTexts) {
    using namespace std::chrono;
    // Both numbers are cut to whole seconds separately: 12.5 s becomes 12, and the remaining 47.5
    // s becomes 47, so they add up to 59 and not 60.
    EXPECT_EQ(di::EnsureError::cooldown(milliseconds(12'500)).text(),
              "this device's developer image was prepared 12s ago; waiting 47s before trying again");
    EXPECT_EQ(di::EnsureError::cooldown(seconds(0)).text(),
              "this device's developer image was prepared 0s ago; waiting 60s before trying again");
    // Past the 60 seconds the remaining time stops at zero instead of going negative.
    EXPECT_EQ(di::EnsureError::cooldown(seconds(75)).text(),
              "this device's developer image was prepared 75s ago; waiting 0s before trying again");
    EXPECT_EQ(di::EnsureError::developer_mode_off().text(), "developer mode is off on the device");
    EXPECT_EQ(di::EnsureError::fetch("f").text(), "f");
    EXPECT_EQ(di::EnsureError::device("d").text(), "d");
}

TEST(DeveloperImagePreparation, MarkStartsTheCooldown) {
    // Marks are kept for the whole process, so this name must not be used by another test, or the
    // first check would find its mark.
    EXPECT_FALSE(di::prepared_recently("pure-udid-1"));
    di::mark_prepared("pure-udid-1");
    auto elapsed = di::prepared_recently("pure-udid-1");
    ASSERT_TRUE(elapsed);
    EXPECT_LT(*elapsed, std::chrono::seconds(60));
    EXPECT_FALSE(di::prepared_recently("pure-udid-2"));
}

TEST(DeveloperImageMount, UploadProgressInWholeChunks) {
    // The mounter calls back with (index, last index).
    EXPECT_EQ(di::upload_progress(0, 1), di::ImageProgress::mounting(65'536, 131'072));
    EXPECT_EQ(di::upload_progress(1, 1), di::ImageProgress::mounting(131'072, 131'072));
    EXPECT_EQ(di::upload_progress(0, 0), di::ImageProgress::mounting(65'536, 65'536));
}

// ---------------------------------------------------------------------------------
// Cryptex, pure parts

TEST(Cryptexd, UnwrapReplyInOrder) {
    auto reply = [](const std::string& json) { return plist::from_bytes(plist_bytes(json)).value(); };
    // In this JSON form "$data" stands for binary data written as hex, so the nonce is the two
    // bytes 1 and 2.
    auto ok = cx::unwrap_reply("get-nonce", reply(R"({"error":0,"argv":{"nonce":{"$data":"0102"}}})"));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->get("nonce"));
    // An absent argv and an argv of the wrong type both give an empty dictionary, so a reply
    // without content still counts as success.
    EXPECT_TRUE(cx::unwrap_reply("r", reply(R"({"error":0})"))->empty());
    EXPECT_TRUE(cx::unwrap_reply("r", reply(R"({"argv":"text"})"))->empty());
    // cferr is looked at before error: with both present the text is reported and the number 5 is
    // not.
    EXPECT_EQ(cx::unwrap_reply("r", reply(R"({"cferr":"bad","error":5})")).error(), "cryptexd r: String(\"bad\")");
    EXPECT_EQ(cx::unwrap_reply("r", reply(R"({"error":5})")).error(), "cryptexd r: error 5");
    // An error that is no unsigned integer still counts as a failure. Text and -1 are both shown
    // as the largest 64-bit value.
    EXPECT_EQ(cx::unwrap_reply("r", reply(R"({"error":"x"})")).error(), "cryptexd r: error 18446744073709551615");
    EXPECT_EQ(cx::unwrap_reply("r", reply(R"({"error":-1})")).error(), "cryptexd r: error 18446744073709551615");
    // Data is shown by its length alone, which keeps binary content out of messages.
    EXPECT_EQ(cx::unwrap_reply("r", reply(R"([1,"a",{"$data":"00ff00"}])")).error(),
              "cryptexd r: unexpected reply Array(Integer(1), String(\"a\"), Data(3 bytes))");
    EXPECT_EQ(cx::diagnostic(reply(R"({"k":true})")), "Dictionary(\"k\": Boolean(true))");
}

TEST(Cryptexd, NonceBlobs) {
    EXPECT_EQ(cx::nonce_from_blob(di::Bytes(5, 0)).error(), "cryptex nonce blob is 5 bytes");
    // Two leading bytes and a four-byte length at the end make 6 the smallest blob. A length of
    // zero gives an empty nonce and no error.
    EXPECT_EQ(cx::nonce_from_blob(di::Bytes(6, 0)).value(), di::Bytes{});
    // The last four bytes are the length, lowest byte first, here 9. The nonce starts at index 2,
    // so 2 + 9 = 11 bytes would be needed and the blob has 10.
    di::Bytes ten = {0xAA, 0xBB, 1, 2, 3, 4, 9, 0, 0, 0};
    EXPECT_EQ(cx::nonce_from_blob(ten).error(), "cryptex nonce blob says 9 bytes but carries 10");
    // The length is 4294967295. Adding 2 in 32 bits would wrap to 1 and pass the size check, so
    // the sum needs a wider type.
    di::Bytes huge = {0, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(cx::nonce_from_blob(huge).error(), "cryptex nonce blob says 4294967295 bytes but carries 8");
    // The length is 2, so the nonce is the bytes at index 2 and 3. The two zeros between it and
    // the length are ignored.
    di::Bytes exact = {0xAA, 0xBB, 7, 8, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(cx::nonce_from_blob(exact).value(), (di::Bytes{7, 8}));
    // A blob of exactly n + 2 bytes: the nonce reaches into the length.
    di::Bytes tight = {0, 0, 4, 0, 0, 0};
    // The length is 4 and 2 + 4 is exactly the 6 bytes present, so the nonce is made of the length
    // bytes themselves.
    EXPECT_EQ(cx::nonce_from_blob(tight).value(), (di::Bytes{4, 0, 0, 0}));
}

TEST(Cryptexd, TicketsAndInstalledList) {
    auto value = [](const std::string& json) { return plist::from_bytes(plist_bytes(json)).value(); };
    EXPECT_EQ(cx::tss_ticket(value(R"([1])")).error(), "Cryptex1 TSS response is not a dictionary");
    EXPECT_EQ(cx::tss_ticket(value(R"({"Cryptex1,Ticket":{"$data":"01"},"ApImg4Ticket":{"$data":"02"}})")).value(),
              di::Bytes{1});
    // A Cryptex1,Ticket that is not binary data is passed over and the other ticket is used. When
    // both are data, as above, the Cryptex1 one is taken.
    EXPECT_EQ(cx::tss_ticket(value(R"({"Cryptex1,Ticket":"no","ApImg4Ticket":{"$data":"02"}})")).value(), di::Bytes{2});
    EXPECT_EQ(cx::tss_ticket(value(R"({"Other":1})")).error(), "Cryptex1 TSS response carries no ticket");

    // Entries that are no dictionaries or lack the identifier are stepped over, and the match may
    // stand anywhere in the list.
    EXPECT_TRUE(cx::installed_has_ddi(dict_of(
        R"({"remote-cryptex-array":[1,{"x":1},{"remote-cryptex-identifier":"com.apple.MobileAsset.DDI"}]})")));
    // The identifier is compared with regard to case, so this lower-case form does not count.
    EXPECT_FALSE(cx::installed_has_ddi(
        dict_of(R"({"remote-cryptex-array":[{"remote-cryptex-identifier":"com.apple.mobileasset.ddi"}]})")));
    // A value of the wrong type and a missing key both mean that nothing is installed; neither is
    // an error.
    EXPECT_FALSE(cx::installed_has_ddi(dict_of(R"({"remote-cryptex-array":{}})")));
    EXPECT_FALSE(cx::installed_has_ddi(dict_of(R"({})")));
}

}  // namespace

}  // namespace developer_image_test
