// The AirPlay receiver: the library through a stand-in built from testing/airplay
// (its own thread calls back as a real receiver would), and the executable through
// a stand-in script whose GStreamer pipeline takes our "-vrtp" tail and sends real
// RTP to our UDP socket.

#include "velmora_ios/rtp.hpp"
#include "velmora_ios/uxplay.hpp"
#include "velmora_ios/uxplay_ffi.hpp"

#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace uxplay_test {

namespace fs = std::filesystem;
namespace ffi = velmora_ios::uxplay_ffi;
namespace uxplay = velmora_ios::uxplay;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// mkdtemp writes the unique suffix over the X's in place, which is why the template lives in a
// mutable string. On failure the path comes back empty.
fs::path make_temp_dir(const char* stem) {
    std::string t = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) return {};
    return t;
}

// The resource folder of this test process: set once, as the shell does at start.
const fs::path& resources() {
    // The first call creates the folder and registers it with the library under test; later calls
    // only return the path. The member initializer makes `root` before the constructor body uses
    // it, and the folder goes away at process exit.
    static struct Dir {
        fs::path root = make_temp_dir("velmora-uxplay-res");
        Dir() {
            fs::create_directories(root / "resources");
            uxplay::set_resource_dir(root);
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } dir;
    return dir.root;
}

// Puts a file in place as RESOURCE/resources/<name> (a new file each time, so the
// loader never sees a half-written one).
void install(const fs::path& from, const std::string& name) {
    const fs::path to = resources() / "resources" / name;
    const fs::path tmp = to.string() + ".new";
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    // The owner's execute bit is needed because the same helper also installs the uxplay script.
    // It is set before the rename, so the final name never shows up without it.
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::rename(tmp, to);
}

// ---- the library

class ReceiverLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("velmora-uxplay");
        // Installed afresh for each test, since StartFailures swaps the library for another one
        // and then deletes it.
        install(VELMORA_UXPLAY_STANDIN, "uxplay.dylib");
        ::setenv("VELMORA_UXPLAY_SCRIPT", (dir_ / "script").c_str(), 1);
        ::setenv("VELMORA_UXPLAY_LOG", (dir_ / "log").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELMORA_UXPLAY_SCRIPT");
        ::unsetenv("VELMORA_UXPLAY_LOG");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk when this
    // returns. Call it before starting a session.
    void script(const std::string& text) { std::ofstream(dir_ / "script") << text; }
    std::string log() const { return read_text(dir_ / "log"); }
    // Counts whole-line matches only: asking for "stop" does not count "stopped", and "start
    // name=Vel ..." does not count a start with the name Velmora.
    std::size_t log_count(const std::string& line) const {
        std::istringstream in(log());
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }
    // Waits (bounded) until the stand-in's log holds `line`.
    bool wait_log(const std::string& line) const {
        // Rereads the whole log every 10 ms for at most 20 s. A false result means the line never
        // came, so callers assert on it before going on.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms))
            if (log_count(line) > 0) return true;
        return false;
    }
    // Encodes five small test-pattern frames as a raw H.264 stream; it needs an ffmpeg with
    // libx264 on the search path. The check is an EXPECT because a fatal gtest assertion cannot be
    // used in a function that returns a value.
    fs::path h264_file() {
        const fs::path f = dir_ / "clip.h264";
        velmora_base::Command cmd{.program = "ffmpeg", .in = velmora_base::Stdio::null};
        for (const char* a : {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                              "testsrc2=size=160x120:rate=10", "-frames:v", "5", "-pix_fmt", "yuv420p", "-c:v",
                              "libx264", "-preset", "ultrafast", "-f", "h264"})
            cmd.arg(a);
        cmd.arg(f.string());
        auto st = velmora_base::block_on(velmora_base::run_status(cmd));
        EXPECT_TRUE(st && st->success());
        return f;
    }
    fs::path dir_;
};

// The 20 s limit turns a lost event into an empty optional, which compares unequal to any expected
// event, so the test fails instead of hanging.
std::optional<ffi::UxplayEvent> next(const ffi::UxplayEvents& events) { return events->recv_for(20s); }

// RTLD_NOLOAD yields a handle only if the library is already in the process. That handle still
// adds a reference, so it is closed again to leave the session's own count unchanged.
bool library_loaded() {
    const auto path = ffi::uxplay_dll_path();
    void* h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

TEST_F(ReceiverLibrary, CallbacksBecomeEventsInOrder) {
    const fs::path clip = h264_file();
    const std::string clip_bytes = read_text(clip);
    ASSERT_GT(clip_bytes.size(), 1000u);
    // At 1024 bytes a piece this bound gives at most 40 video events. With two connects, flush,
    // size, codec, log and disconnect that makes 47, below the 64 the channel holds, so no video
    // is dropped.
    ASSERT_LT(clip_bytes.size(), 40u * 1024) << "the clip must fit the channel without a reader";
    // A "-" field arrives as an empty string, and the lone 0xFF byte, which is not valid UTF-8,
    // must arrive as U+FFFD (EF BF BD). The literal is split before "c" because a hex escape would
    // otherwise take the c as another digit.
    script("connected - - -\n"
           "connected \xC3\xA9ph ::ffff:192.168.1.20 \xFF" "c\n"
           "video_empty\n"
           "null_ctx\n"
           "video " + clip.string() + " 1024\n"
           "flush\nsize 1920 1080\ncodec 0\nlog 2 hello there\ndisconnected\n");
    ASSERT_TRUE(ffi::available());
    EXPECT_EQ(ffi::uxplay_dll_path(), resources() / "resources" / "uxplay.dylib");

    auto session = ffi::UxplaySession::start("Velmora", 60);
    ASSERT_TRUE(session) << session.error().text;
    EXPECT_TRUE(session->running());
    // Nothing is read until the whole script has run, so the events below come from the queue
    // alone.
    ASSERT_TRUE(wait_log("script done"));
    EXPECT_EQ(log_count("start name=Velmora fps=60 third=1 fourth=null"), 1u) << log();

    auto events = session->events();
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Connected{"", "", ""}));
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Connected{"\xC3\xA9ph", "::ffff:192.168.1.20", "\xEF\xBF\xBD" "c"}));
    // video_empty and null_ctx produced nothing: the clip comes next, whole.
    std::string video;
    std::int32_t index = 0;
    std::optional<ffi::UxplayEvent> e;
    // The pieces must be numbered without gaps: the third has value 2 and timestamp 2000. The loop
    // ends on the first event that is not video and leaves it in `e`, where it is checked as the
    // flush; a timeout leaves `e` empty and fails there.
    while ((e = next(events)) && std::holds_alternative<ffi::VideoData>(*e)) {
        const auto& v = std::get<ffi::VideoData>(*e);
        EXPECT_EQ(v.value, index);
        EXPECT_EQ(v.timestamp, std::uint64_t(index) * 1000);
        video.append(v.data.begin(), v.data.end());
        ++index;
    }
    EXPECT_EQ(video, clip_bytes);
    EXPECT_EQ(e, ffi::UxplayEvent(ffi::Flush{}));
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Size{1920, 1080}));
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Codec{0}));
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Log{2, "hello there"}));
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Disconnected{}));
    EXPECT_EQ(events->size(), 0u);

    session->stop();
    // A second stop must do nothing: the log may hold only one "stop".
    session->stop();
    EXPECT_FALSE(session->running());
    EXPECT_EQ(log_count("stop"), 1u);
    // The event channel is held separately from the session, so it can still be asked after the
    // stop, and it has nothing more to give.
    EXPECT_FALSE(events->recv_for(10ms));
    // Stopping alone must unload the library; the session object is still alive here.
    EXPECT_FALSE(library_loaded());
}

TEST_F(ReceiverLibrary, SecondStartGivesMinusTwoAndDropStops) {
    script("wait_stop\n");
    {
        // The inner scope ends the session through its destructor, with no explicit stop, and the
        // log checks after it prove that this stops the receiver too.
        auto first = ffi::UxplaySession::start("Velmora", 60);
        ASSERT_TRUE(first) << first.error().text;
        auto second = ffi::UxplaySession::start("Velmora", 60);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text, "uxplay_start failed with code -2");
        // Code -2 has a failure kind of its own, while another code, such as 5 in StartFailures,
        // is reported as a plain device error.
        EXPECT_EQ(second.error().kind, velmora_base::FailureKind::receiver_running);
        EXPECT_TRUE(library_loaded());  // the first session still holds it
    }
    EXPECT_EQ(log_count("stop"), 1u);
    EXPECT_EQ(log_count("stopped"), 1u);
    EXPECT_FALSE(library_loaded());
}

TEST_F(ReceiverLibrary, StartFailures) {
    script("return 5\n");
    auto five = ffi::UxplaySession::start("Velmora", 60);
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().text, "uxplay_start failed with code 5");
    EXPECT_EQ(five.error().kind, velmora_base::FailureKind::device_error);
    EXPECT_FALSE(library_loaded());

    // The explicit length 8 (3 + 1 + 4) keeps the part after the NUL, which a plain literal would
    // lose. The name must be refused before the library is called, so the log may not show a start
    // with the shortened name "Vel".
    auto nul = ffi::UxplaySession::start(std::string_view("Vel\0mora", 8), 60);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text, "invalid server name: NUL byte at position 3");
    EXPECT_EQ(log_count("start name=Vel fps=60 third=1 fourth=null"), 0u);
    EXPECT_FALSE(library_loaded());

    install(VELMORA_UXPLAY_STANDIN_NOSTOP, "uxplay.dylib");
    auto nostop = ffi::UxplaySession::start("Velmora", 60);
    ASSERT_FALSE(nostop);
    const std::string path = ffi::uxplay_dll_path().string();
    // Only the start of the message is compared, because the rest is the system loader's own
    // wording.
    EXPECT_TRUE(nostop.error().text.starts_with("uxplay_stop not found in " + path + ": DlSym(\"")) << nostop.error().text;
    EXPECT_FALSE(library_loaded());

    // Without the file in the resource folder the path falls back to the bare name, which leaves
    // the search to the loader.
    fs::remove(resources() / "resources" / "uxplay.dylib");
    EXPECT_FALSE(ffi::available());
    EXPECT_EQ(ffi::uxplay_dll_path(), fs::path("uxplay.dylib"));
    auto missing = ffi::UxplaySession::start("Velmora", 60);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("failed to load uxplay.dylib: DlOpen(\"")) << missing.error().text;
}

TEST_F(ReceiverLibrary, FullChannelDropsVideoWhileOtherEventsWait) {
    const fs::path clip = h264_file();
    // The 64 log events fill the channel exactly, so the video finds no room and the disconnect
    // after it has to wait.
    script("fill 64\nvideo " + clip.string() + " 512\ndisconnected\nlog 0 after\n");
    auto session = ffi::UxplaySession::start("Velmora", 60);
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(wait_log("begin disconnected"));
    // The video came back at once (dropped); the disconnect waits for room.
    EXPECT_EQ(log_count("end video " + clip.string() + " 512"), 1u);
    EXPECT_EQ(log_count("end disconnected"), 0u);
    auto events = session->events();
    EXPECT_EQ(events->size(), ffi::EventChannel::kCapacity);
    // The first read makes room for the waiting disconnect, which still queues behind the other
    // fills. No video event between "fill 63" and the disconnect shows that the video was dropped
    // and not merely late.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(next(events), ffi::UxplayEvent(ffi::Log{0, "fill " + std::to_string(i)}));
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Disconnected{}));
    EXPECT_EQ(next(events), ffi::UxplayEvent(ffi::Log{0, "after"}));
    session->stop();
}

TEST_F(ReceiverLibrary, StopReturnsWhileACallbackWaitsForRoom) {
    script("fill 64\ndisconnected\nwait_stop\n");
    auto session = ffi::UxplaySession::start("Velmora", 60);
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(wait_log("begin disconnected"));
    // The stand-in's stop joins its thread, which sits in the disconnect callback.
    auto stopped = std::async(std::launch::async, [&] { session->stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << log();
    EXPECT_EQ(log_count("end disconnected"), 1u);
    EXPECT_EQ(log_count("stopped"), 1u);
    EXPECT_TRUE(session->events()->is_closed());
}

TEST(ReceiverPaths, WithoutResourceFolder) {
    // No folder at all and a folder without the library give the same bare name.
    EXPECT_EQ(ffi::detail::dll_path_in(std::nullopt), fs::path("uxplay.dylib"));
    const fs::path empty = make_temp_dir("velmora-uxplay-empty");
    EXPECT_EQ(ffi::detail::dll_path_in(empty), fs::path("uxplay.dylib"));
    fs::remove_all(empty);
    // Only a process that never set the folder can see the bare-name path for real
    // (ctest runs each test in a process of its own).
    if (uxplay::resource_dir()) GTEST_SKIP() << "this process has set its resource folder";
    EXPECT_FALSE(ffi::available());
    EXPECT_EQ(uxplay::uxplay_path(), fs::path("uxplay"));
    auto s = ffi::UxplaySession::start("Velmora", 60);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text.starts_with("failed to load uxplay.dylib: ")) << s.error().text;
}

// ---- the executable

TEST(ReceiverExecutable, ArgumentsAndRtpThatDecodes) {
    install(fs::path(VELMORA_TESTING_DIR) / "airplay" / "uxplay", "uxplay");
    ASSERT_EQ(uxplay::uxplay_path(), resources() / "resources" / "uxplay");
    const fs::path dir = make_temp_dir("velmora-uxplay-exe");
    ::setenv("VELMORA_UXPLAY_ARGS", (dir / "args").c_str(), 1);

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is zero in the zeroed address, so the kernel picks a free one and getsockname reads
    // it back. Binding before the spawn means that packets sent early are queued, not refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    int rcvbuf = 8 << 20;
    // The forced variant may exceed the system's buffer limit but needs privilege; without it the
    // plain option asks for the same 8 MiB and gets what the limit allows. A large buffer keeps
    // bursts from being dropped.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The receive gives up after 200 ms so that the loop can notice the process's end and the
    // deadline.
    timeval tv{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto process = uxplay::UxplayProcess::spawn(port, "Velmora", 60);
    ::unsetenv("VELMORA_UXPLAY_ARGS");
    ASSERT_TRUE(process) << process.error().text;
    std::atomic<bool> ended = false;
    velmora_base::ExitStatus status;
    // `status` is written before `ended` is set and read only after the join, so it needs no lock
    // of its own.
    std::thread waiter([&] {
        status = velmora_base::block_on(process->child().wait());
        ended = true;
    });
    velmora_ios::rtp::RtpDepacketizer depacketizer;
    std::vector<velmora_ios::rtp::RtpAccessUnit> units;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Sampled before the receive on purpose. If the process had already ended and the receive
        // still finds nothing, the queue is drained; sampling afterwards could miss packets sent
        // just before the exit.
        const bool finished = ended;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            // One access unit may span several packets, so a push returns a unit only when one is
            // complete.
            if (auto u = depacketizer.push(std::span(buf.data(), std::size_t(n)))) units.push_back(std::move(*u));
        } else if (finished) {
            break;
        }
    }
    // After a timeout the process may still run, and the waiter would then block the join forever.
    if (!ended) process->child().kill();
    waiter.join();
    ::close(fd);
    EXPECT_TRUE(status.success()) << status.to_string();

    // The script logs one argument per line, so this also shows that the pipeline tail, spaces
    // included, is passed as a single argument.
    EXPECT_EQ(read_text(dir / "args"), "-n\nVelmora\n-fps\n60\n-as\n0\n-nohold\n-vrtp\n"
                                       "config-interval=1 ! udpsink host=127.0.0.1 port=" +
                                           std::to_string(port) + "\n");
    ASSERT_GT(units.size(), 10u);
    // A decoder can only start at a key frame, so the first unit has to be one.
    EXPECT_TRUE(units.front().key);
    // The access units decode: ffprobe counts the frames of their Annex-B stream.
    {
        // The scope closes the stream, so ffprobe finds the complete file.
        std::ofstream out(dir / "out.h264", std::ios::binary);
        for (const auto& u : units) out.write(reinterpret_cast<const char*>(u.data.data()), std::streamsize(u.data.size()));
    }
    velmora_base::Command probe{.program = "ffprobe", .in = velmora_base::Stdio::null};
    for (const char* a : {"-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v", "-show_entries",
                          "stream=nb_read_frames,width,height", "-of", "default=nw=1"})
        probe.arg(a);
    probe.arg((dir / "out.h264").string());
    auto probed = velmora_base::block_on(velmora_base::run_output(probe));
    ASSERT_TRUE(probed);
    EXPECT_NE(probed->out.find("width=320"), std::string::npos) << probed->out << probed->err;
    // Each access unit must decode to exactly one frame: 30 units need nb_read_frames=30. A lost
    // or wrongly split unit would make the counts differ.
    EXPECT_NE(probed->out.find("nb_read_frames=" + std::to_string(units.size())), std::string::npos)
        << probed->out << probed->err;
    fs::remove_all(dir);
}

TEST(ReceiverExecutable, MissingExecutable) {
    (void)resources();
    // Removing a file that is not there is no error, so this works whether or not another test has
    // installed the script.
    fs::remove(resources() / "resources" / "uxplay");
    EXPECT_EQ(uxplay::uxplay_path(), fs::path("uxplay"));
    // The bare name is looked up on the search path, so a uxplay found there would start and the
    // failure below could not be seen.
    auto which = velmora_base::block_on(velmora_base::run_status(
        velmora_base::Command{.program = "/bin/sh", .args = {"-c", "command -v uxplay"}}));
    if (which && which->success()) GTEST_SKIP() << "a uxplay is installed on the search path";
    auto p = uxplay::UxplayProcess::spawn(5000, "Velmora", 60);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, "failed to start uxplay (uxplay): No such file or directory (os error 2)");
    EXPECT_EQ(p.error().kind, velmora_base::FailureKind::receiver_missing);
}

// Only a receiver that is not there asks the user to install one: an installed
// executable that does not start is shown as it is.
TEST(ReceiverExecutable, AnInstalledReceiverThatDoesNotStartIsNoMissingOne) {
    const fs::path to = resources() / "resources" / "uxplay";
    fs::create_directories(to.parent_path());
    struct Case {
        const char* what;
        std::string bytes;
        fs::perms perms;
        velmora_base::FailureKind kind;
    } cases[] = {
        {"not an executable format", std::string("\x7f" "ELF\x02\x01", 6), fs::perms::owner_all,
         velmora_base::FailureKind::device_error},
        {"not executable at all", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write,
         velmora_base::FailureKind::receiver_missing},
    };
    for (const auto& c : cases) {
        {
            std::ofstream out(to, std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        // This replaces the whole mode, so the execute bit of the first case does not carry over
        // to the second. Both modes keep owner write, which the next rewrite of the file needs.
        fs::permissions(to, c.perms);
        // The path is chosen by the file's presence, not by whether it can run; otherwise the
        // spawn would try the bare name.
        ASSERT_EQ(uxplay::uxplay_path(), to) << c.what;
        auto p = uxplay::UxplayProcess::spawn(5000, "Velmora", 60);
        ASSERT_FALSE(p) << c.what;
        EXPECT_TRUE(p.error().text.starts_with("failed to start uxplay (" + to.string() + "): ")) << p.error().text;
        EXPECT_EQ(p.error().kind, c.kind) << c.what << ": " << p.error().text;
    }
    // Leaves no broken executable behind for other tests in the same process.
    fs::remove(to);
}

}  // namespace

}  // namespace uxplay_test
