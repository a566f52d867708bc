// The window shell's pieces that need no display, and the real binary in every mode.
#include "platform/console_files.hpp"
#include "platform/desktop.hpp"
#include "platform/downloads.hpp"
#include "platform/link.hpp"

#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace app_lib::platform;
namespace vb = velmora_base;

TEST(ConsoleFiles, IndexIsEmbeddedAndDecompressed) {
    auto index = console_file("/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<title>Velmora</title>"), std::string::npos);
    EXPECT_EQ(console_file("/index.html"), index);
    EXPECT_FALSE(console_file("/../CMakeLists.txt"));
    EXPECT_EQ(mime_type("/assets/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type("/x"), "application/octet-stream");
}

TEST(Link, TokensAreLongRandomAndComparedWhole) {
    auto a = random_token();
    auto b = random_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_secret(a, a));
    EXPECT_FALSE(same_secret(a, b));
    EXPECT_FALSE(same_secret(a, a.substr(0, 63)));
}

TEST(Downloads, SavedUnderAFreePlainName) {
    char dir[] = "/tmp/velmora-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path folder = dir;
    EXPECT_EQ(free_path(folder, "clip.webm"), folder / "clip.webm");
    std::ofstream(folder / "clip.webm") << "x";
    std::ofstream(folder / "clip (1).webm") << "x";
    EXPECT_EQ(free_path(folder, "clip.webm"), folder / "clip (2).webm");
    // The page names a file, never a folder.
    EXPECT_EQ(free_path(folder, "../../etc/passwd"), folder / "passwd");
    EXPECT_EQ(free_path(folder, "a/b/"), folder / "download");
    EXPECT_EQ(free_path(folder, ""), folder / "download");
    EXPECT_EQ(free_path(folder, ".."), folder / "download");
    EXPECT_EQ(free_path(folder, "README"), folder / "README");
    fs::remove_all(folder);

    const char* home = std::getenv("HOME");
    const std::string saved = home ? home : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(download_folder(), fs::path("/home/someone/Documents"));
    unsetenv("HOME");
    EXPECT_EQ(download_folder(), fs::temp_directory_path() / "velmora");
    if (home) setenv("HOME", saved.c_str(), 1);
}

TEST(Opener, OnlyWebAddresses) {
    EXPECT_TRUE(is_web_address("https://example.org/x"));
    EXPECT_TRUE(is_web_address("HTTP://example.org"));
    EXPECT_FALSE(is_web_address("file:///etc/passwd"));
    EXPECT_FALSE(is_web_address("javascript:alert(1)"));
    EXPECT_FALSE(is_web_address("https://"));
    EXPECT_FALSE(is_web_address("/usr/bin/xterm"));
}

TEST(Autostart, EntryQuotesTheProgram) {
    EXPECT_EQ(autostart_entry("/opt/Velmora App/velmora"),
              "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"/opt/Velmora App/velmora\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(autostart_entry("/a$b"), "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"/a\\\\$b\"\n"
                                       "X-GNOME-Autostart-enabled=true\n");
}

namespace {

// Runs one scenario of testing/shell/scenario.py against the real binary. The
// desktop scenario, which starts a web engine under a virtual display, is a test of
// its own that runs alone (see shell/CMakeLists.txt), so its load never skews the
// timing of other tests.
void scenario(const std::string& name) {
    fs::path work = fs::temp_directory_path() / ("velmora-shell-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(work);
    std::string binary = std::string(VELMORA_BINARY_DIR) + "/shell/velmora";
    std::string script = std::string(VELMORA_TESTING_DIR) + "/shell/scenario.py";
    vb::Command cmd{.program = "/usr/bin/python3", .args = {script, name, binary, work.string()}, .in = vb::Stdio::null};
    auto out = vb::block_on(vb::run_output(cmd));
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    fs::remove_all(work);
}

}  // namespace

TEST(Binary, HeadlessServesTheConsoleOnlyToItsOwnPages) { scenario("headless"); }
TEST(Binary, ExitWaitIsBoundedWhenAdbHangs) { scenario("slow-exit"); }
TEST(Binary, FileLoggingCatchesStandardError) { scenario("file-logging"); }
