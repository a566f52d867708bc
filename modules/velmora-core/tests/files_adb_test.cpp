// The Android file operations against the stand-in adb, whose shell runs the phone's
// commands with `sh -c` over a folder (GNU stat prints the same words as the phone's).

#include "fake_adb.hpp"

#include "velmora_core/adb.hpp"
#include "velmora_core/files.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace files_adb_test {

using namespace velmora_core::files;
using velmora_base::block_on;
using velmora_testing::FakeAdb;
namespace fs = std::filesystem;

namespace {

// Has to match the serial in the device list that SetUp writes, or the calls below would address
// an unknown phone.
constexpr const char* kSerial = "R58M123";

// Starts each test with one connected device and an empty sdcard folder. `phone` is a real host
// path that also serves as the path on the phone, so a test can create items directly and pass the
// same string to the function it checks.
class AndroidFiles : public ::testing::Test {
protected:
    void SetUp() override {
        (void)block_on(velmora_core::adb::adb_path());
        // Has to come before the next steps: it deletes the state folder, and with it any device
        // list or phone folder already there.
        fake().reset();
        fake().set_devices(nlohmann::json::parse(
            R"([{"serial": "R58M123", "state": "device", "model": "SM_A525F", "transport_id": 1}])"));
        phone = fake().phone_dir(kSerial) / "sdcard";
        fs::create_directories(phone);
    }
    FakeAdb& fake() { return FakeAdb::instance(); }
    // The temporary stream closes at the end of the statement, so the content is written before a
    // command looks at the file.
    void put(const std::string& name, std::string_view content = "") { std::ofstream(phone / name) << content; }
    std::string at(const std::string& name) const { return (phone / name).string(); }
    fs::path phone;
};

}  // namespace

TEST_F(AndroidFiles, ListsAFolder) {
    fs::create_directory(phone / "DCIM");
    put("b.txt", "hello");
    put("A.txt", "1");
    put("with blank's \"quote\".jpg", "xy");
    put("\u00fcber.txt", "u");
    put(".nomedia");
    // This name and the dangling link below are expected to be missing from the listing without a
    // warning.
    put("..twodots");
    put("nl\nname", "n");
    fs::create_symlink(phone / "b.txt", phone / "link");
    fs::create_symlink(phone / "gone", phone / "dangling");
    ASSERT_EQ(::mkfifo((phone / "pipe").c_str(), 0600), 0);

    auto r = block_on(list_dir(kSerial, phone.string()));
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> names;
    for (auto& e : r->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"DCIM", ".nomedia", "A.txt", "b.txt", "link", "pipe",
                                               "with blank's \"quote\".jpg", "\u00fcber.txt"}));
    EXPECT_EQ(r->entries[0].kind, "dir");
    EXPECT_EQ(r->entries[0].location, "android:" + at("DCIM"));
    EXPECT_EQ(r->entries[3].size, 5u);
    // Index 4 is the link, reported as the file it points to.
    EXPECT_EQ(r->entries[4].kind, "file");
    EXPECT_EQ(r->entries[5].kind, "other");
    // The two cases differ: the name with a line break is dropped and only its first part is
    // reported, while the pipe stays in the list and gets a warning as well.
    EXPECT_EQ(r->warnings, (std::vector<std::string>{"skipped an item whose name holds a line break: nl",
                                                     "could not read the properties of pipe"}));
    EXPECT_EQ(r->truncated, 0u);
}

TEST_F(AndroidFiles, EmptyFolderAndMissingFolder) {
    fs::create_directory(phone / "empty");
    auto r = block_on(list_dir(kSerial, at("empty")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->entries.empty());
    r = block_on(list_dir(kSerial, at("absent")));
    ASSERT_FALSE(r);
    // An empty folder is a success with no entries, while a missing one makes the script exit with
    // 3, which shows up in the error text.
    EXPECT_NE(r.error().find("exit status: 3"), std::string::npos) << r.error();
}

TEST_F(AndroidFiles, KeepsTwoThousandAndCountsTheRest) {
    fs::create_directory(phone / "many");
    for (int i = 0; i < 2500; ++i) std::ofstream(phone / "many" / ("f" + std::to_string(i)));
    auto r = block_on(list_dir(kSerial, at("many")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->entries.size(), 2000u);
    EXPECT_EQ(r->truncated, 500u);
    // A plain name comparison is enough here because the names are all files in lower-case ASCII.
    // The order is textual, so f10 comes before f2.
    EXPECT_TRUE(std::is_sorted(r->entries.begin(), r->entries.end(), [](auto& a, auto& b) { return a.name < b.name; }));
}

TEST_F(AndroidFiles, ExistsQuotesThePath) {
    put("it's here");
    EXPECT_EQ(block_on(exists(kSerial, at("it's here"))), true);
    EXPECT_EQ(block_on(exists(kSerial, at("nothing"))), false);
    // A path that tries to end the quote runs nothing of its own.
    EXPECT_EQ(block_on(exists(kSerial, at("x'; touch pwned; echo '"))), false);
    // The phone's shell runs in this folder, so a `touch` that escaped the quotes would leave its
    // file here.
    EXPECT_FALSE(fs::exists(fake().phone_dir(kSerial) / "pwned"));
    // An unknown device gives an error, not `false`, so a failed check cannot be mistaken for a
    // missing file.
    auto r = block_on(exists("nope", "/sdcard"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not found"), std::string::npos);
}

TEST_F(AndroidFiles, StatOneItem) {
    put("note.txt", "12345678");
    auto r = block_on(stat(kSerial, at("note.txt")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "note.txt");
    EXPECT_EQ(r->kind, "file");
    EXPECT_EQ(r->size, 8u);
    EXPECT_EQ(r->location, "android:" + at("note.txt"));
    EXPECT_TRUE(r->modified);

    // A blank at the end belongs to the name, so the answer must not be trimmed of spaces when it
    // is parsed.
    put("trailing blank ");
    r = block_on(stat(kSerial, at("trailing blank ")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "trailing blank ");

    r = block_on(stat(kSerial, at("missing")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("exit status: 3"), std::string::npos) << r.error();
}

TEST_F(AndroidFiles, UniqueRemotePathNumbers) {
    // Slashes at the end of the folder are dropped before the name is joined, so the result holds
    // a single one.
    EXPECT_EQ(block_on(unique_remote_path(kSerial, phone.string() + "//", "a.tar.gz")), at("a.tar.gz"));
    put("a.tar.gz");
    EXPECT_EQ(block_on(unique_remote_path(kSerial, phone.string(), "a.tar.gz")), at("a.tar (1).gz"));
    put("a.tar (1).gz");
    EXPECT_EQ(block_on(unique_remote_path(kSerial, phone.string(), "a.tar.gz")), at("a.tar (2).gz"));
    put(".profile");
    // A leading dot does not start an extension, so the number goes at the end and not before
    // ".profile".
    EXPECT_EQ(block_on(unique_remote_path(kSerial, phone.string(), ".profile")), at(".profile (1)"));
    auto r = block_on(unique_remote_path("nope", phone.string(), "x"));
    ASSERT_FALSE(r);
}

}  // namespace files_adb_test
