// The window shell's pieces that need no display, and the real binary in every mode.
#include "platform/console_files.hpp"
#include "platform/desktop.hpp"
#include "platform/downloads.hpp"
#include "platform/link.hpp"
#include "platform/media_probe.hpp"

#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace platform_test {

namespace fs = std::filesystem;
using namespace app_lib::platform;
namespace vb = velmora_base;

TEST(ConsoleFiles, IndexIsEmbeddedAndDecompressed) {
    auto index = console_file("/");
    // An empty result means there is no such file, so this has to hold before the pointer is
    // followed below.
    ASSERT_TRUE(index);
    // The title can only be found as plain text, so an index handed out still compressed would
    // fail here.
    EXPECT_NE(index->find("<title>Velmora</title>"), std::string::npos);
    EXPECT_EQ(console_file("/index.html"), index);
    // A path that climbs out with ".." names no console file and gives an empty result, not a file
    // from the source tree.
    EXPECT_FALSE(console_file("/../CMakeLists.txt"));
    EXPECT_EQ(mime_type("/assets/app.js"), "text/javascript; charset=utf-8");
    // A path without an extension gets the generic byte type.
    EXPECT_EQ(mime_type("/x"), "application/octet-stream");
}

TEST(Link, TokensAreLongRandomAndComparedWhole) {
    auto a = random_token();
    auto b = random_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_secret(a, a));
    EXPECT_FALSE(same_secret(a, b));
    // The first 63 of the 64 characters match, so a comparison that stopped at the shorter length
    // would wrongly accept this prefix.
    EXPECT_FALSE(same_secret(a, a.substr(0, 63)));
}

TEST(Downloads, SavedUnderAFreePlainName) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/velmora-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path folder = dir;
    EXPECT_EQ(free_path(folder, "clip.webm"), folder / "clip.webm");
    // Each temporary stream closes at the end of its statement, so both files exist before the
    // next lookup. With the plain name and number 1 taken, the first free name is number 2.
    std::ofstream(folder / "clip.webm") << "x";
    std::ofstream(folder / "clip (1).webm") << "x";
    EXPECT_EQ(free_path(folder, "clip.webm"), folder / "clip (2).webm");
    // The page names a file, never a folder.
    EXPECT_EQ(free_path(folder, "../../etc/passwd"), folder / "passwd");
    // Only the part after the last slash counts. Here that part is empty, so the fixed name
    // "download" stands in, as it does for an empty name and for "..".
    EXPECT_EQ(free_path(folder, "a/b/"), folder / "download");
    EXPECT_EQ(free_path(folder, ""), folder / "download");
    EXPECT_EQ(free_path(folder, ".."), folder / "download");
    EXPECT_EQ(free_path(folder, "README"), folder / "README");
    fs::remove_all(folder);

    const char* home = std::getenv("HOME");
    // The value is copied now because setenv and unsetenv below may invalidate the pointer getenv
    // returned.
    const std::string saved = home ? home : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(download_folder(), fs::path("/home/someone/Documents"));
    unsetenv("HOME");
    // Without HOME the folder falls back to one under the system's temporary directory.
    EXPECT_EQ(download_folder(), fs::temp_directory_path() / "velmora");
    // Later tests and child processes in this process share the environment, so HOME is put back.
    // If it was unset at the start, the unsetenv above already left it that way.
    if (home) setenv("HOME", saved.c_str(), 1);
}

TEST(Opener, OnlyWebAddresses) {
    EXPECT_TRUE(is_web_address("https://example.org/x"));
    // The scheme is matched without regard to case.
    EXPECT_TRUE(is_web_address("HTTP://example.org"));
    EXPECT_FALSE(is_web_address("file:///etc/passwd"));
    EXPECT_FALSE(is_web_address("javascript:alert(1)"));
    // A web scheme with no host after it is refused too.
    EXPECT_FALSE(is_web_address("https://"));
    EXPECT_FALSE(is_web_address("/usr/bin/xterm"));
}

TEST(Autostart, EntryQuotesTheProgram) {
    EXPECT_EQ(autostart_entry("/opt/Velmora App/velmora"),
              "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"/opt/Velmora App/velmora\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    // The literal's four backslashes are two in the file. Reading the entry's string value turns
    // those two into one, and that one then escapes the dollar sign inside the quotes.
    EXPECT_EQ(autostart_entry("/a$b"), "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"/a\\\\$b\"\n"
                                       "X-GNOME-Autostart-enabled=true\n");
}

TEST(MediaProbe, OneLineWhenEverythingIsThere) {
    EXPECT_EQ(media_log_lines(R"({"h264":true,"h265":true,"recorder":"video/mp4;codecs=avc1","clipboard":true})"),
              std::vector<std::string>{
                  "[console] media: decoder h264=yes h265=yes recorder=video/mp4;codecs=avc1 clipboard=yes"});
}

TEST(MediaProbe, NamesWhatIsMissing) {
    auto lines = media_log_lines(R"({"h264":false,"h265":false,"recorder":null,"clipboard":false})");
    // Three lines come from four missing facilities: the summary, one line for both decoders
    // together, and one for the recorder. A missing clipboard shows only in the summary.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[console] media: decoder h264=no h265=no recorder=none clipboard=no");
    EXPECT_EQ(lines[1],
              "[console] media: the window cannot decode H.264 and H.265 video: GStreamer lacks its decoder or "
              "parser (Debian packages gstreamer1.0-libav and gstreamer1.0-plugins-bad)");
    EXPECT_EQ(lines[2], "[console] media: the window cannot record the screen");

    lines = media_log_lines(R"({"h264":true,"h265":false,"recorder":"video/webm;codecs=vp9","clipboard":true})");
    // With one decoder missing, the second line names that codec alone, and a working recorder
    // adds no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[console] media: decoder h264=yes h265=no recorder=video/webm;codecs=vp9 clipboard=yes");
    EXPECT_NE(lines[1].find("cannot decode H.265 video"), std::string::npos);
}

TEST(MediaProbe, FailuresAreOneLine) {
    // Odd answers count as missing facilities rather than as present ones.
    EXPECT_EQ(media_log_lines(R"({"h264":"yes","recorder":""})")[0],
              "[console] media: decoder h264=no h265=no recorder=none clipboard=no");
    // Valid JSON that is not an object is reported as unreadable, on a single line with no
    // summary.
    EXPECT_EQ(media_log_lines(std::string("[1,2]")),
              std::vector<std::string>{"[console] media: probe failed: unreadable answer"});
    EXPECT_EQ(media_log_lines(std::nullopt),
              std::vector<std::string>{"[console] media: probe failed: the page offers no probe"});
    // When an error text comes with the missing answer, it replaces the default reason.
    EXPECT_EQ(media_log_lines(std::nullopt, "ReferenceError: x"),
              std::vector<std::string>{"[console] media: probe failed: ReferenceError: x"});
}

TEST(MediaProbe, OwnGStreamerElementsComeFirst) {
    EXPECT_EQ(gstreamer_plugin_dir("/opt/velmora"), fs::path("/opt/velmora/resources/gstreamer"));
    // An unset variable and an empty one both give the folder alone, with no trailing colon.
    EXPECT_EQ(plugin_search_path("/a/gst", nullptr), "/a/gst");
    EXPECT_EQ(plugin_search_path("/a/gst", ""), "/a/gst");
    EXPECT_EQ(plugin_search_path("/a/gst", "/usr/x"), "/a/gst:/usr/x");
    // A folder already at the front is not added twice.
    EXPECT_EQ(plugin_search_path("/a/gst", "/a/gst:/usr/x"), "/a/gst:/usr/x");
    EXPECT_EQ(plugin_search_path("/a/gst", "/a/gst"), "/a/gst");
    // Entries are compared whole: "/a/gstreamer" merely begins with "/a/gst", so it is a different
    // folder and ours still goes in front.
    EXPECT_EQ(plugin_search_path("/a/gst", "/a/gstreamer"), "/a/gst:/a/gstreamer");
}

namespace {

// Runs one scenario of testing/shell/scenario.py against the real binary. The
// desktop scenario, which starts a web engine under a virtual display, is a test of
// its own that runs alone (see shell/CMakeLists.txt), so its load never skews the
// timing of other tests.
void scenario(const std::string& name) {
    // The process id keeps test processes running side by side out of each other's folders; the
    // removal below clears what an earlier process with the same id left.
    fs::path work = fs::temp_directory_path() / ("velmora-shell-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(work);
    std::string binary = std::string(VELMORA_BINARY_DIR) + "/shell/velmora";
    std::string script = std::string(VELMORA_TESTING_DIR) + "/shell/scenario.py";
    vb::Command cmd{.program = "/usr/bin/python3", .args = {script, name, binary, work.string()}, .in = vb::Stdio::null};
    auto out = vb::block_on(vb::run_output(cmd));
    ASSERT_TRUE(out) << out.error();
    // EXPECT rather than ASSERT, so a failed scenario still reaches the cleanup below.
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    fs::remove_all(work);
}

// The same inside a private mount namespace with a folder of the test bound over
// /run, so usbmuxd's default address is the scenario's stand-in iPhone. Needs root.
void scenario_with_private_run(const std::string& name) {
    // The skip returns from this helper only, so a test must do nothing after calling it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    fs::path work = fs::temp_directory_path() / ("velmora-shell-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::path run_dir = work.string() + "-run";
    fs::create_directories(run_dir);
    std::string binary = std::string(VELMORA_BINARY_DIR) + "/shell/velmora";
    std::string script = std::string(VELMORA_TESTING_DIR) + "/shell/scenario.py";
    // After sh -c the first extra argument is $0, so the order matters: $0 is the folder to bind,
    // $1 the script, then name, binary and work folder. Private propagation keeps the bind from
    // reaching the host's /run, and exec makes the scenario's exit status the one seen here.
    vb::Command cmd{.program = "unshare",
                    .args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                             "mount --bind \"$0\" /run || exit 77; exec /usr/bin/python3 \"$1\" \"$2\" \"$3\" \"$4\"",
                             run_dir.string(), script, name, binary, work.string()},
                    .in = vb::Stdio::null};
    auto out = vb::block_on(vb::run_output(cmd));
    ASSERT_TRUE(out) << out.error();
    // The bind existed only in the child's namespace, so this is an ordinary folder again.
    // Removing it before the status check covers the skip as well.
    fs::remove_all(run_dir);
    if (out->status.code == 77) GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    fs::remove_all(work);
}

// The same inside a network namespace of its own whose loopback is up, so the fixed
// port of the agent server is the scenario's alone. Needs root.
void scenario_with_private_network(const std::string& name) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    fs::path work = fs::temp_directory_path() / ("velmora-shell-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(work);
    std::string binary = std::string(VELMORA_BINARY_DIR) + "/shell/velmora";
    std::string script = std::string(VELMORA_TESTING_DIR) + "/shell/scenario.py";
    // A new network namespace starts with its loopback down, so it is raised first, and a failure
    // there exits with 77. No folder is passed, so the script itself is $0 and the other arguments
    // move down by one.
    vb::Command cmd{.program = "unshare",
                    .args = {"-n", "/bin/sh", "-c",
                             "ip link set lo up || exit 77; exec /usr/bin/python3 \"$0\" \"$1\" \"$2\" \"$3\"", script,
                             name, binary, work.string()},
                    .in = vb::Stdio::null};
    auto out = vb::block_on(vb::run_output(cmd));
    ASSERT_TRUE(out) << out.error();
    if (out->status.code == 77) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    fs::remove_all(work);
}

}  // namespace

// Each of these tests is judged by its scenario's exit status; the captured output is printed only
// on failure.
TEST(Binary, HeadlessServesTheConsoleOnlyToItsOwnPages) { scenario("headless"); }
TEST(Binary, HelpAndVersionAnswerAtOnce) { scenario("usage"); }
// For an ordinary user this test and the next are skipped, so a run without root says nothing
// about either.
TEST(Binary, HeadlessStartsTheAgentServerWithoutAPage) { scenario_with_private_network("headless-mcp"); }
TEST(Binary, DeveloperModeCommandsReachThePhone) { scenario_with_private_run("developer-mode"); }
TEST(Binary, ExitWaitIsBoundedWhenAdbHangs) { scenario("slow-exit"); }
TEST(Binary, FileLoggingCatchesStandardError) { scenario("file-logging"); }

}  // namespace platform_test
