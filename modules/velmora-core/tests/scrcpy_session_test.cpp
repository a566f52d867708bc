// The scrcpy session end to end: start_server against the stand-in adb and the
// stand-in scrcpy server over real loopback sockets and the reverse tunnel.
#include "velmora_core/control.hpp"
#include "velmora_core/scrcpy.hpp"

#include "fake_adb.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace scrcpy_session_test {

using namespace velmora_core;
using namespace std::chrono_literals;
using velmora_base::block_on;
using velmora_testing::FakeAdb;
using velmora_testing::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using velmora_testing::read_file;
using velmora_testing::read_jsonl;
using velmora_testing::eventually;
using velmora_testing::scrcpy_server_alive;

namespace {

constexpr const char* serial = "emu-5554";

// Standard error sent to a file for the life of this object, readable meanwhile.
class StderrToFile {
public:
    explicit StderrToFile(fs::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const { return read_file(path_); }

private:
    fs::path path_;
    int saved_ = -1;
};

class ScrcpySession : public ::testing::Test {
protected:
    void SetUp() override {
        fake().reset();
        fake().set_devices(nlohmann::json::array({{{"serial", serial}, {"state", "device"}, {"model", "Pixel_7"}}}));
        server_file = tmp / "scrcpy-server-v2.7";
        std::ofstream(server_file) << "stand-in server jar";
    }

    void TearDown() override {
        // No stand-in server may outlive its test.
        auto pid = server_pid();
        if (scrcpy_server_alive(pid)) ::kill(pid, SIGKILL);
    }

    static FakeAdb& fake() { return FakeAdb::instance(); }

    void scenario(nlohmann::json scrcpy) { fake().set_scenario({{"scrcpy", std::move(scrcpy)}}); }

    pid_t server_pid() const {
        auto text = read_file(fake().state_dir() / "scrcpy" / (std::string("server-") + serial + ".pid"));
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }
    std::vector<nlohmann::json> events() const {
        return read_jsonl(fake().state_dir() / "scrcpy" / (std::string("events-") + serial + ".jsonl"));
    }
    std::vector<nlohmann::json> control_log() const {
        return read_jsonl(fake().state_dir() / "scrcpy" / (std::string("control-") + serial + ".jsonl"));
    }
    // The server's own name for each connection it made, by its local port.
    // The host port of the last reverse tunnel asked for: the one the listener got.
    std::uint16_t reversed_port() const {
        std::uint16_t out = 0;
        for (auto& argv : fake().argv_log())
            if (argv.size() == 5 && argv[2] == "reverse" && argv[4].starts_with("tcp:"))
                out = static_cast<std::uint16_t>(std::stoul(argv[4].substr(4)));
        return out;
    }
    std::map<std::uint16_t, std::string> connections() const {
        std::map<std::uint16_t, std::string> out;
        for (auto& e : events())
            if (e["event"] == "connected") out[e["local_port"].get<std::uint16_t>()] = e["socket"];
        return out;
    }

    std::expected<scrcpy::ScrcpyStreams, std::string> start(scrcpy::StreamSettings settings,
                                                             scrcpy::StartLimits limits = {}) {
        // block_on needs a default-constructible value; the streams are not.
        std::optional<std::expected<scrcpy::ScrcpyStreams, std::string>> out;
        block_on([&]() -> velmora_base::Task<void> {
            out.emplace(co_await scrcpy::start_server(serial, server_file, std::move(settings), port, limits));
        }());
        return std::move(*out);
    }

    // Ends the server through the child we were handed, and reaps it.
    void finish(scrcpy::ScrcpyStreams& s) {
        s.server.kill();
        block_on(s.server.wait());
    }

    static scrcpy::StreamSettings settings(bool audio = false, std::string codec = "h264") {
        return {.max_size = 1024, .max_fps = 60, .video_bit_rate = 8000000, .video_codec = std::move(codec),
                .audio = audio};
    }

    // A short header limit for the tests that wait it out. The accepts keep room for
    // the stand-in's start-up (Python, and ffmpeg making the clip) on a busy machine;
    // a test that waits out an accept shortens that one itself.
    static scrcpy::StartLimits short_limits() {
        return {.video_accept = 30s, .audio_accept = 30s, .control_accept = 30s, .header_read = 1s};
    }

    TempDir tmp;
    fs::path server_file;
    // Any free port, as the system chooses it: tests running beside each other never
    // meet on one. A test that needs a named port holds it itself.
    std::uint16_t port = 0;
};

struct Packet {
    std::uint64_t head = 0;
    std::vector<std::uint8_t> payload;
    bool config() const { return head >> 63; }
    bool key() const { return (head >> 62) & 1; }
    std::uint64_t pts() const { return head & ((1ull << 62) - 1); }
};

Packet read_packet(tcp::socket& s) {
    std::array<std::uint8_t, 12> h;
    asio::read(s, asio::buffer(h));
    Packet p;
    for (int i = 0; i < 8; ++i) p.head = (p.head << 8) | h[i];
    std::uint32_t size = (std::uint32_t{h[8]} << 24) | (std::uint32_t{h[9]} << 16) | (std::uint32_t{h[10]} << 8) | h[11];
    p.payload.resize(size);
    asio::read(s, asio::buffer(p.payload));
    return p;
}

// NAL unit types of an Annex-B access unit with 4-byte start codes.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au, bool hevc) {
    std::vector<int> out;
    for (std::size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1)
            out.push_back(hevc ? (au[i + 4] >> 1) & 0x3F : au[i + 4] & 0x1F);
    return out;
}

}  // namespace

TEST_F(ScrcpySession, StartsWithoutAudioAndStreamsH264) {
    StderrToFile err(tmp / "stderr.txt");
    auto s = start(settings());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->width, 320u);
    EXPECT_EQ(s->height, 240u);
    EXPECT_FALSE(s->audio);
    // The port the system chose is the one the tunnel leads to and the server reached.
    ASSERT_NE(s->port, 0);
    EXPECT_EQ(s->video.local_endpoint().port(), s->port);

    // The adb steps, in order. No stale forward can hold a port the system just chose,
    // so none is removed.
    std::vector<std::vector<std::string>> want = {
        {"-s", serial, "shell", "pkill -f com.genymobile.scrcpy.Server"},
        {"-s", serial, "push", server_file.string(), "/data/local/tmp/scrcpy-server.jar"},
        {"-s", serial, "reverse", "localabstract:scrcpy", "tcp:" + std::to_string(s->port)},
        {"-s", serial, "shell",
         "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 2.7 "
         "tunnel_forward=false audio=false control=true video_codec=h264 max_size=1024 max_fps=60 "
         "video_bit_rate=8000000 send_device_meta=true send_dummy_byte=false log_level=info"},
    };
    auto log = fake().argv_log();
    std::erase(log, std::vector<std::string>{"version"});  // the process's one-time adb probe
    EXPECT_EQ(log, want);

    // Exactly two connections, and ours are the server's video and control.
    auto conns = connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[s->video.remote_endpoint().port()], "video");
    EXPECT_EQ(conns[s->control.remote_endpoint().port()], "control");

    // Positioned at the first packet: the configuration, then a key frame.
    auto config = read_packet(s->video);
    EXPECT_TRUE(config.config());
    EXPECT_EQ(nal_types(config.payload, false), (std::vector<int>{7, 8}));
    auto first = read_packet(s->video);
    EXPECT_FALSE(first.config());
    EXPECT_TRUE(first.key());
    EXPECT_EQ(first.pts(), 0u);
    EXPECT_EQ(nal_types(first.payload, false).back(), 5);
    auto second = read_packet(s->video);
    EXPECT_FALSE(second.key());
    EXPECT_GT(second.pts(), 0u);

    // Both server outputs reach our standard error, line by line with their prefixes.
    EXPECT_TRUE(eventually([&] {
        auto t = err.text();
        return t.find("[scrcpy-server] [server] INFO: Device: [Velmora] Stand-in Phone (Android 14)\n") !=
                   std::string::npos &&
               t.find("[scrcpy-server stderr] [server] WARN: Stand-in scrcpy server") != std::string::npos;
    })) << err.text();
    finish(*s);
}

TEST_F(ScrcpySession, AudioIsAcceptedSecondAndStreamsPcm) {
    scenario({{"size", {1080, 2400}}, {"device_name", "Some Phone With A Name"}});
    auto s = start(settings(true, "h265"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->width, 1080u);
    EXPECT_EQ(s->height, 2400u);
    ASSERT_TRUE(s->audio);

    auto order = events();
    std::vector<std::string> dialled;
    for (auto& e : order)
        if (e["event"] == "connected") dialled.push_back(e["socket"]);
    EXPECT_EQ(dialled, (std::vector<std::string>{"video", "audio", "control"}));
    auto conns = connections();
    EXPECT_EQ(conns[s->video.remote_endpoint().port()], "video");
    EXPECT_EQ(conns[s->audio->remote_endpoint().port()], "audio");
    EXPECT_EQ(conns[s->control.remote_endpoint().port()], "control");

    // Past its codec id the audio socket carries 20 ms packets of s16le stereo.
    auto pcm = read_packet(*s->audio);
    EXPECT_FALSE(pcm.config());
    EXPECT_EQ(pcm.payload.size(), 960u * 2 * 2);

    auto config = read_packet(s->video);
    EXPECT_TRUE(config.config());
    EXPECT_EQ(nal_types(config.payload, true), (std::vector<int>{32, 33, 34}));
    auto first = read_packet(s->video);
    EXPECT_TRUE(first.key());
    finish(*s);
}

TEST_F(ScrcpySession, ControlMessagesDecodeOnThePhone) {
    auto s = start(settings());
    ASSERT_TRUE(s) << s.error();
    auto control = std::make_shared<control::ControlStream>(std::move(s->control));
    block_on([&]() -> velmora_base::Task<void> {
        EXPECT_TRUE(co_await control::tap(control, 160, 120, 320, 240));
        EXPECT_TRUE(co_await control::inject_touch(control, "move", -5, 7, 320, 240));
        EXPECT_TRUE(co_await control::inject_keycode(control, "down", 4, 0, 0));
        EXPECT_TRUE(co_await control::inject_scroll(control, 10, 20, 320, 240, control::scroll_value(-1.0),
                                                    control::scroll_value(0.5)));
        EXPECT_TRUE(co_await control::send_text(control, "hello"));
        EXPECT_TRUE(co_await control::send_text(control, "caf\xC3\xA9\r\nok"));
        EXPECT_TRUE(co_await control::rotate_device(control));
    }());
    ASSERT_TRUE(eventually([&] { return control_log().size() >= 8; }));
    auto log = control_log();
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0]["type"], "touch");
    EXPECT_EQ(log[0]["action"], 0);
    EXPECT_EQ(log[0]["pointer_id"], -1);
    EXPECT_EQ(log[0]["x"], 160);
    EXPECT_EQ(log[0]["y"], 120);
    EXPECT_EQ(log[0]["width"], 320);
    EXPECT_EQ(log[0]["pressure_raw"], 0xFFFF);
    EXPECT_EQ(log[1]["action"], 1);
    EXPECT_EQ(log[1]["pressure_raw"], 0);
    EXPECT_EQ(log[2]["action"], 2);
    EXPECT_EQ(log[2]["x"], -5);
    EXPECT_EQ(log[3]["type"], "key");
    EXPECT_EQ(log[3]["keycode"], 4);
    EXPECT_EQ(log[4]["type"], "scroll");
    EXPECT_EQ(log[4]["hscroll"], -1.0);
    EXPECT_EQ(log[4]["vscroll"], 0.5);
    EXPECT_EQ(log[4]["buttons"], 0);
    EXPECT_EQ(log[5]["type"], "text");
    EXPECT_EQ(log[5]["text"], "hello");
    EXPECT_EQ(log[6]["type"], "set_clipboard");
    EXPECT_EQ(log[6]["paste"], true);
    EXPECT_EQ(log[6]["sequence"], 0);
    EXPECT_EQ(log[6]["text"], "caf\xC3\xA9\nok");
    EXPECT_EQ(log[7]["type"], "rotate_device");
    finish(*s);
}

TEST_F(ScrcpySession, NoVideoConnectionTimesOutAndReapsTheChild) {
    scenario({{"connect", "none"}});
    // Waited out in full: ten times what the stand-in server (Python) needs to start
    // and leave its pid on a loaded machine, so the reaping below has a child to check.
    auto limits = short_limits();
    limits.video_accept = 10s;
    auto t0 = std::chrono::steady_clock::now();
    auto s = start(settings(), limits);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Timeout waiting for video connection");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, limits.video_accept);
    // The launched server was the adb child: killed and reaped, not left running.
    auto pid = server_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(scrcpy_server_alive(pid));
    // The listener is gone: nothing accepts on the port any more.
    asio::io_context ctx;
    tcp::socket probe(ctx);
    boost::system::error_code ec;
    const auto listened = reversed_port();
    ASSERT_NE(listened, 0);
    probe.connect({asio::ip::make_address("127.0.0.1"), listened}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(ScrcpySession, OnlyVideoTimesOutOnAudioOrControl) {
    scenario({{"connect", "video_only"}});
    auto limits = short_limits();
    limits.audio_accept = 1s;
    limits.control_accept = 1s;
    auto with_audio = start(settings(true), limits);
    ASSERT_FALSE(with_audio);
    EXPECT_EQ(with_audio.error(), "Timeout waiting for audio connection");
    EXPECT_FALSE(scrcpy_server_alive(server_pid()));

    auto without = start(settings(false), limits);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), "Timeout waiting for control connection");
    EXPECT_FALSE(scrcpy_server_alive(server_pid()));
}

TEST_F(ScrcpySession, ShortHeaderThenCloseFails) {
    scenario({{"header", "short"}});
    auto s = start(settings());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "failed to fill whole buffer");
}

TEST_F(ScrcpySession, SilentServerHitsTheHeaderLimit) {
    scenario({{"header", "none"}});
    auto s = start(settings(), short_limits());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Timeout waiting for video header");
    EXPECT_FALSE(scrcpy_server_alive(server_pid()));

    auto with_audio = start(settings(true), short_limits());
    ASSERT_FALSE(with_audio);
    EXPECT_EQ(with_audio.error(), "Timeout waiting for audio header");
}

TEST_F(ScrcpySession, EarlyEndOfStreamAfterTheHeader) {
    scenario({{"end_after_header", true}, {"size", {1080, 2400}}});
    auto s = start(settings());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->width, 1080u);
    std::array<std::uint8_t, 1> b;
    boost::system::error_code ec;
    asio::read(s->video, asio::buffer(b), ec);
    EXPECT_EQ(ec, asio::error::eof);
    finish(*s);
}

TEST_F(ScrcpySession, MissingServerFileFailsBeforeListening) {
    fs::remove(server_file);
    auto s = start(settings());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("adb -s emu-5554 push"), std::string::npos) << s.error();
    for (auto& argv : fake().argv_log()) EXPECT_TRUE(argv.size() < 3 || argv[2] != "reverse");
}

// A named port: a stale forward on it is removed first (the stand-in has none, and
// that failure does not stop the start); one that is taken fails the start.
TEST_F(ScrcpySession, PortInUseIsTheOsText) {
    asio::io_context ctx;
    tcp::acceptor busy(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = busy.local_endpoint().port();
    auto s = start(settings());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("Address already in use"), std::string::npos) << s.error();
    auto log = fake().argv_log();
    std::erase(log, std::vector<std::string>{"version"});
    const std::vector<std::vector<std::string>> want = {
        {"-s", serial, "shell", "pkill -f com.genymobile.scrcpy.Server"},
        {"-s", serial, "forward", "--remove", "tcp:" + std::to_string(port)},
        {"-s", serial, "push", server_file.string(), "/data/local/tmp/scrcpy-server.jar"},
    };
    EXPECT_EQ(log, want);
}

TEST_F(ScrcpySession, UnsafeCodecRunsNothing) {
    auto s = start(settings(false, "h264;reboot"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Invalid video codec \"h264;reboot\": only lower-case letters and digits are allowed");
    auto log = fake().argv_log();
    std::erase(log, std::vector<std::string>{"version"});
    EXPECT_TRUE(log.empty());
}

TEST_F(ScrcpySession, StopServerRemovesTheTunnelAndKillsTheServer) {
    auto s = start(settings());
    ASSERT_TRUE(s) << s.error();
    auto pid = server_pid();
    ASSERT_TRUE(scrcpy_server_alive(pid));
    block_on(scrcpy::stop_server(serial, s->port));
    auto log = fake().argv_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2],
              (std::vector<std::string>{"-s", serial, "reverse", "--remove", "localabstract:scrcpy"}));
    EXPECT_EQ(log.back(), (std::vector<std::string>{"-s", serial, "shell", "pkill -f com.genymobile.scrcpy.Server"}));
    // The server closes its sockets when it is killed.
    std::array<std::uint8_t, 4096> buf;
    boost::system::error_code ec;
    while (!ec) s->video.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    block_on(s->server.wait());
    EXPECT_FALSE(scrcpy_server_alive(pid));
}

TEST_F(ScrcpySession, StopServerOnAGonePhoneStillReturns) {
    fake().set_devices(nlohmann::json::array());
    auto t0 = std::chrono::steady_clock::now();
    block_on(scrcpy::stop_server(serial, port));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

}  // namespace scrcpy_session_test
