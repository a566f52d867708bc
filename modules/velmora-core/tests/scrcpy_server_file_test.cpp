/*
 * Exercises check_server_file, which accepts or refuses a scrcpy server file by its SHA-256
 * digest, and file_sha256 on its own. Each test gets an empty directory and an unset digest
 * variable from the fixture, writes small files there and compares the failure kind and the full
 * message. The variable names another digest to accept, so short texts can stand in for the real
 * server.
 */
#include "velmora_core/scrcpy_server_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace scrcpy_server_file_test {

namespace fs = std::filesystem;
using namespace velmora_core::scrcpy;
using Kind = ServerFileFailure::Kind;

// SHA-256 of "abc" and of "abd" (FIPS 180-2's first example, and one letter off).
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbd = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

class ServerFile : public ::testing::Test {
protected:
    // The process id and test name keep concurrent runs apart. A leftover directory under the same
    // name is removed first, and a digest set in the caller's environment is dropped, as it would
    // change which files are accepted.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("velmora-server-file-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::unsetenv(std::string(server_sha256_env).c_str());
    }
    void TearDown() override {
        ::unsetenv(std::string(server_sha256_env).c_str());
        fs::remove_all(dir);
    }
    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file, so the returned path can be read at once.
    fs::path write(const std::string& name, const std::string& bytes) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir;
};

TEST_F(ServerFile, DigestOfTheBytes) {
    auto d = file_sha256(write("abc", "abc"));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, kAbc);
    EXPECT_FALSE(file_sha256(dir / "none"));
}

TEST_F(ServerFile, MissingFileSaysWhatToDo) {
    // The resources folder is never created, so the parent is absent as well as the file.
    auto path = dir / "resources" / "scrcpy-server-v2.7";
    auto r = check_server_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::missing);
    EXPECT_EQ(r.error().text,
              "the scrcpy server 2.7 is not installed: download scrcpy-server-v2.7 from the scrcpy 2.7 release "
              "(SHA-256 a23c5659f36c260f105c022d27bcb3eafffa26070e7baa9eda66d01377a1adba) and run scripts/setup "
              "--scrcpy-server FILE, or place it at " +
                  path.string());
}

TEST_F(ServerFile, AFolderIsNoServer) {
    fs::create_directories(dir / "scrcpy-server-v2.7");
    auto r = check_server_file(dir / "scrcpy-server-v2.7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::unreadable);
    EXPECT_EQ(r.error().text,
              "cannot read the scrcpy server at " + (dir / "scrcpy-server-v2.7").string() + ": not a file");
}

TEST_F(ServerFile, OnlyTheReleaseDigestOrTheNamedOne) {
    auto path = write("scrcpy-server-v2.7", "abc");
    // Every refusal reports the digest of the file itself, whatever the variable holds.
    const std::string wrong = "the scrcpy server at " + path.string() + " is not version 2.7 (SHA-256 " + kAbc + ")";
    struct Case {
        const char* env;  // nullptr: unset
        bool accepted;
    } cases[] = {
        {nullptr, false},
        {kAbd, false},
        {kAbc, true},
        {"  BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n", true},
        {"ba7816bf", false},  // a prefix is not a digest
        {"", false},
    };
    // The file stays "abc" throughout, so only the variable can change the verdict. The upper-case
    // row with spaces and a newline passes, so case and surrounding whitespace don't count; an
    // empty value is refused just like an unset one.
    for (const auto& c : cases) {
        if (c.env) ::setenv(std::string(server_sha256_env).c_str(), c.env, 1);
        else ::unsetenv(std::string(server_sha256_env).c_str());
        auto r = check_server_file(path);
        EXPECT_EQ(r.has_value(), c.accepted) << (c.env ? c.env : "(unset)");
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::wrong_digest);
            EXPECT_EQ(r.error().text, wrong);
        }
    }
}

// The digest is read again only when the size or the modification time changed.
TEST_F(ServerFile, DigestKeptUntilTheFileChanges) {
    ::setenv(std::string(server_sha256_env).c_str(), kAbc, 1);
    auto path = write("scrcpy-server-v2.7", "abc");
    const auto when = fs::last_write_time(path);
    ASSERT_TRUE(check_server_file(path));

    // Same size, same time: the known digest stands.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "abd";
    // Rewriting the file moved its modification time, so it is put back. "abd" is three bytes like
    // "abc", which leaves the content as the only difference.
    fs::last_write_time(path, when);
    EXPECT_TRUE(check_server_file(path));

    // Another time: read again, and refused.
    fs::last_write_time(path, when + std::chrono::seconds(1));
    auto r = check_server_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the scrcpy server at " + path.string() + " is not version 2.7 (SHA-256 " + kAbd + ")");

    // The release bytes back, at yet another time: read again, and accepted.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc";
    // Times are set explicitly because quick rewrites could otherwise share one timestamp. Two
    // seconds differs from both earlier stamps, +0 and +1.
    fs::last_write_time(path, when + std::chrono::seconds(2));
    EXPECT_TRUE(check_server_file(path));
}

}  // namespace scrcpy_server_file_test
