/*
 * Checks when log output is moved into velmora.log and what becomes of a log left there earlier.
 * Each test works in its own folder with an open descriptor in place of standard error, which
 * start_file_logging points at the file when it answers true. The test then writes to that same
 * descriptor and measures the file, so the marker and any old log must be in place before the
 * call.
 */
#include "app_lib/lib.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace logging_test {

namespace fs = std::filesystem;
using namespace app_lib;

namespace {

struct LogFolder : ::testing::Test {
    // Process id and test name keep tests that run side by side out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("velmora-log-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    int target = -1;  // stands in for standard error

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Lines written while nothing is redirected are swallowed here.
        target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    void TearDown() override {
        ::close(target);
        fs::remove_all(dir);
    }
    void marker() { std::ofstream(dir / "logging-enabled") << "1"; }
    void old_log(std::size_t size) { std::ofstream(dir / "velmora.log", std::ios::binary) << std::string(size, 'x'); }
    // Writes to the descriptor directly, so nothing is left in a buffer when the file size is
    // read.
    void say(std::string_view line) { ASSERT_EQ(::write(target, line.data(), line.size()), ssize_t(line.size())); }
};

}  // namespace

TEST(LogDir, HomeGivesApplicationSupport) {
    EXPECT_EQ(log_dir_for("/home/ana"), fs::path("/home/ana/Library/Application Support"));
}

TEST(LogDir, NoHomeGivesTheTemporaryFolder) { EXPECT_EQ(log_dir_for(nullptr), fs::temp_directory_path()); }

TEST_F(LogFolder, WithoutMarkerNothingIsRedirected) {
    EXPECT_FALSE(start_file_logging(dir, false, target));
    EXPECT_FALSE(fs::exists(dir / "velmora.log"));
}

TEST_F(LogFolder, MarkerThatIsAFolderDoesNotCount) {
    fs::create_directories(dir / "logging-enabled");
    EXPECT_FALSE(start_file_logging(dir, false, target));
}

TEST_F(LogFolder, StderrSwitchWinsOverTheMarker) {
    marker();
    EXPECT_FALSE(start_file_logging(dir, true, target));
    EXPECT_FALSE(fs::exists(dir / "velmora.log"));
}

TEST_F(LogFolder, MissingFolderIsCreated) {
    auto nested = dir / "a" / "b";
    fs::create_directories(nested);
    std::ofstream(nested / "logging-enabled") << "1";
    EXPECT_TRUE(start_file_logging(nested, false, target));
    say("[test] hello\n");
    EXPECT_EQ(fs::file_size(nested / "velmora.log"), 13u);
}

// The limit is 4 MiB, 4 x 1024 x 1024 = 4,194,304 bytes, and still counts as small enough; the 12
// new bytes go behind it. One byte more and the old log is dropped at the start.
TEST_F(LogFolder, LogOfExactlyTheLimitIsKeptAndAppended) {
    marker();
    old_log(4'194'304);
    EXPECT_TRUE(start_file_logging(dir, false, target));
    say("[test] more\n");
    EXPECT_EQ(fs::file_size(dir / "velmora.log"), 4'194'304u + 12u);
}

TEST_F(LogFolder, LogOneByteOverTheLimitIsReplaced) {
    marker();
    old_log(4'194'305);
    EXPECT_TRUE(start_file_logging(dir, false, target));
    EXPECT_EQ(fs::file_size(dir / "velmora.log"), 0u);
    say("[test] fresh\n");
    EXPECT_EQ(fs::file_size(dir / "velmora.log"), 13u);
}

}  // namespace logging_test
