/*
 * Exercises replace_file on a real file system, in a fresh temporary folder for each test. The
 * tests compare contents, permissions and links after a call, and list the folder to show that no
 * temporary file remains. Some change process-wide settings (the umask, the file-size limit, a
 * signal's handling) and put them back afterwards.
 */
#include "velmora_base/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace file_test {

namespace {
namespace fs = std::filesystem;
using velmora_base::replace_file;

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

fs::perms perms_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-replace-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer, and pattern
        // holds the real path only after it succeeds.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports trouble without throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Every name in the folder: no temporary may be left beside the files.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // Directory order is unspecified, so sorting is what lets the tests compare against a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

TEST_F(ReplaceFile, NewAndReplacedFilesHoldTheBytesAndNothingIsLeftBeside) {
    // The umask is fixed so that the 0644 expected of a new file does not depend on who runs the
    // test.
    const mode_t mask = ::umask(022);
    auto path = dir_ / "notes.txt";
    ASSERT_TRUE(replace_file(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_EQ(perms_of(path), fs::perms(0644));
    ASSERT_TRUE(replace_file(path, std::string(100000, 'x')));
    EXPECT_EQ(read_file(path), std::string(100000, 'x'));
    ASSERT_TRUE(replace_file(path, ""));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"});
    ::umask(mask);
}

// A private file stays private, and a shared one shared, whatever the umask says.
TEST_F(ReplaceFile, ExistingPermissionsAreKept) {
    // This umask would turn 0640 into 0600 and 0755 into 0700, so a replacement that merely took
    // default permissions would be noticed.
    const mode_t mask = ::umask(077);
    for (auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755)}) {
        auto path = dir_ / "kept";
        std::ofstream(path) << "old";
        // The mode is set explicitly because the umask also applies to the file the stream
        // creates.
        fs::permissions(path, mode);
        ASSERT_TRUE(replace_file(path, "new"));
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(perms_of(path), mode);
    }
    ::umask(mask);
}

// A link (a dotfile manager's, say) stays a link; the file it names gets the bytes.
TEST_F(ReplaceFile, LinksAreFollowed) {
    fs::create_directories(dir_ / "real");
    std::ofstream(dir_ / "real" / "entry") << "old";
    // A relative target is resolved from the link's own folder. link2 then names link by full
    // path, so the call must follow two links of different kinds.
    fs::create_symlink("real/entry", dir_ / "link");
    fs::create_symlink(dir_ / "link", dir_ / "link2");
    ASSERT_TRUE(replace_file(dir_ / "link2", "new"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link2"));
    EXPECT_EQ(read_file(dir_ / "real" / "entry"), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"link", "link2", "real"}));
    // A dangling link gets its file made.
    fs::create_symlink("real/later", dir_ / "dangling");
    ASSERT_TRUE(replace_file(dir_ / "dangling", "made"));
    EXPECT_EQ(read_file(dir_ / "real" / "later"), "made");
}

// The write fails part-way (the file-size limit stops it after 4 KiB): the old file
// is whole and the partial one gone.
TEST_F(ReplaceFile, FailurePartWayLeavesTheOldFileWhole) {
    auto path = dir_ / "settings.json";
    std::ofstream(path) << "{\"old\":true}";
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with EFBIG instead, the error expected below.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering just the soft limit allows it to be raised again afterwards without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = replace_file(path, std::string(100000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    // The limit and the signal are restored before this point because a failed ASSERT returns from
    // the test at once.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::file_too_large);
    EXPECT_EQ(read_file(path), "{\"old\":true}");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(ReplaceFile, RefusalsNameTheirCause) {
    auto r = replace_file(dir_ / "missing" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    fs::create_directories(dir_ / "folder");
    r = replace_file(dir_ / "folder", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    // The link names itself, so resolving it can never end and must give the symbolic-link error.
    fs::create_symlink("loop", dir_ / "loop");
    r = replace_file(dir_ / "loop", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
    // The refused calls must leave no stray names either, and the looping link must still be
    // there.
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "loop"}));
    // What cannot be replaced is written into: the device stays a device.
    ASSERT_TRUE(replace_file("/dev/null", "discarded"));
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace

}  // namespace file_test
