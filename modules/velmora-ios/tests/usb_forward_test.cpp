// The USB port forward against the stand-in iPhone (testing/iphone), whose device
// port is relayed with half-close to a local program: `socat ... EXEC:cat` as an
// echoing app, or the keyboard-app stand-in for the whole road of a typed text.

#include "velmora_ios/lectrix.hpp"
#include "velmora_ios/usb_forward.hpp"

#include "peer_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace usb_forward_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora_ios::UsbForward;

namespace {

// The only device that Phone announces. A request for another udid must fail as an unknown device,
// which UnreachableDevicePorts relies on.
constexpr const char* kUdid = "00008110-000C2D3E4F506172";

// mkdtemp overwrites the XXXXXX in place, so the template has to be a mutable string. An empty
// path means that the directory could not be made.
fs::path temp_dir(const char* stem) {
    std::string t = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    return ::mkdtemp(t.data()) ? fs::path(t) : fs::path();
}

// A file that does not exist yet reads as an empty string, so the polling loops below can start
// before the other process has created its log.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A blocking client of 127.0.0.1:port; -1 when refused. Reads wait at most 20 s.
int dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // With the timeout a stalled connection fails the test instead of hanging it: recv returns -1
    // and the read helpers hand back what they have.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Asks for no more than the bytes still missing, so whatever follows stays in the socket for the
// next read. The result is shorter than n after an end, an error or the timeout.
std::string read_n(int fd, std::size_t n) {
    std::string got;
    char b[4096];
    while (got.size() < n) {
        ssize_t r = ::recv(fd, b, std::min(sizeof b, n - got.size()), 0);
        if (r <= 0) break;
        got.append(b, std::size_t(r));
    }
    return got;
}

std::string read_to_end(int fd) {
    std::string got;
    char b[4096];
    for (ssize_t r; (r = ::recv(fd, b, sizeof b, 0)) > 0;) got.append(b, std::size_t(r));
    return got;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test program. A failed ASSERT here leaves only this helper; the calling test runs on.
void send_all(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// `socat TCP-LISTEN:0,fork EXEC:cat`: the phone's program, echoing, on a port the
// system chooses; socat names it in the "listening on" notice of its log.
class EchoApp {
public:
    // Returns as soon as the port is known. After 20 s without the notice port_ stays 0 and ok()
    // is false, so a test must check ok() before it uses address().
    EchoApp() : dir_(temp_dir("velmora-echo")) {
        const fs::path log = dir_ / "socat.log";
        velmora_base::Command cmd{.program = "socat",
                                  .args = {"-d", "-d", "-lf", log.string(), "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                                           "EXEC:cat"}};
        peer_ = std::make_unique<PeerProcess>(cmd, "");
        const std::string notice = "listening on AF=2 127.0.0.1:";
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
            const std::string text = read_text(log);
            // The log can be read in the middle of a write. Without the check for the newline
            // after the notice, port 41234 could be taken as 412.
            if (auto at = text.find(notice); at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at + notice.size())));
                return;
            }
        }
    }
    ~EchoApp() {
        // The process goes first, because it holds its log open in the directory removed next. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        peer_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return port_ != 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    fs::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> peer_;
};

// The stand-in iPhone with one device whose port 8787 is relayed to `target`.
class Phone {
public:
    // The socket lies in the phone's own directory unless a path is given, so phones of different
    // tests do not meet. Only the default-address test passes a path.
    explicit Phone(const std::string& target, std::string socket = {}) : dir_(temp_dir("velmora-fwd")) {
        socket_ = socket.empty() ? (dir_ / "usbmuxd").string() : socket;
        std::ofstream(dir_ / "config.json") << R"({"devices": [{"udid": ")" << kUdid
                                            << R"(", "device_id": 7, "ports": {"8787": "relay"}, "relays": {"8787": ")"
                                            << target << R"("}}]})";
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/iphone.py", "--socket", socket_,
                                           "--config", (dir_ / "config.json").string(), "--log",
                                           (dir_ / "events.jsonl").string()}};
        peer_ = std::make_unique<PeerProcess>(cmd);
    }
    ~Phone() {
        peer_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return peer_ && peer_->ok(); }
    // Takes the daemon away but keeps the directory and the socket path, so a forward that was
    // given addr() earlier now fails to connect. The destructor can still run afterwards.
    void stop() { peer_.reset(); }
    pellix::usbmuxd::UsbmuxdAddr addr() const { return pellix::usbmuxd::UnixSocket{socket_}; }
    // Reads the whole log again on each call and keeps the lines of one kind in the order they
    // were written. The result is a snapshot, not a wait for events still to come.
    std::vector<nlohmann::json> events(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_text(dir_ / "events.jsonl"));
        for (std::string l; std::getline(in, l);) {
            auto j = nlohmann::json::parse(l);
            if (j["event"] == kind) out.push_back(j);
        }
        return out;
    }

private:
    fs::path dir_;
    std::string socket_;
    std::unique_ptr<PeerProcess> peer_;
};

// Hands the forward out as an optional so that a test can destroy it at a chosen moment with
// reset(). The error text is evaluated only when the expectation fails, since a successful result
// holds no error.
std::optional<UsbForward> start(const std::string& udid, std::uint16_t port, const Phone& phone) {
    auto f = UsbForward::start(udid, port, velmora_base::runtime_executor(), phone.addr());
    EXPECT_TRUE(f) << f.error();
    if (!f) return std::nullopt;
    EXPECT_NE(f->local_port(), 0);
    return std::move(*f);
}

// Redirects descriptor 2 itself rather than a C++ stream, so output from any thread is caught
// however it is written. The file is never truncated during a test, so a later search also sees
// the lines of earlier connections.
class Forward : public ::testing::Test {
protected:
    // Standard error goes to a file for the whole test: the forward's tasks write
    // their lines at any moment, and none may fall between two captures.
    void SetUp() override {
        log_path_ = temp_dir("velmora-fwd-log") / "stderr";
        std::fflush(stderr);
        // Keeps the real standard error alive under another number; TearDown needs it to undo the
        // redirection.
        saved_ = ::dup(2);
        // O_APPEND puts each write at the current end of the file, so writers do not overwrite
        // each other. The close-on-exec flag covers this descriptor only; the copy that dup2 puts
        // at 2 does not inherit it.
        const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    void TearDown() override {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::error_code ec;
        fs::remove_all(log_path_.parent_path(), ec);
    }
    // Everything the forward wrote so far, once `text` is among it.
    std::string log_until(const std::string& text) {
        // Running out of time is not reported here: the text so far is returned either way, so
        // callers search it again and print it on failure.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
            log_ = read_text(log_path_);
            if (log_.find(text) != std::string::npos) break;
        }
        return log_;
    }
    std::string log_;
    fs::path log_path_;
    int saved_ = -1;
};

TEST_F(Forward, CopiesBothWaysWithHalfClose) {
    EchoApp app;
    ASSERT_TRUE(app.ok());
    Phone phone(app.address());
    ASSERT_TRUE(phone.ok());
    auto fwd = start(kUdid, 8787, phone);
    ASSERT_TRUE(fwd);
    int c = dial(fwd->local_port());
    ASSERT_GE(c, 0);
    // 100024 bytes, far more than one 4096-byte read, so the copy has to work across many reads in
    // both directions.
    const std::string payload = "hello through the phone " + std::string(100000, 'x');
    send_all(c, payload);
    ::shutdown(c, SHUT_WR);  // the app sees the end, answers everything, and ends too
    EXPECT_EQ(read_to_end(c), payload);
    ::close(c);
    // The forward logs the close from its own task, possibly after the client has already seen the
    // end of the stream, hence the wait.
    const auto log = log_until("[usb-forward] connection closed\n");
    EXPECT_NE(log.find(std::string("[usb-forward] connected ") + kUdid + ":8787 in "), std::string::npos) << log;
    EXPECT_NE(log.find("[usb-forward] connection closed\n"), std::string::npos) << log;
    // usbmuxd got the port with its two bytes swapped.
    auto requests = phone.events("usbmux_request");
    // 8787 is 0x2253; with its bytes swapped it is 0x5322, which is 21282.
    bool saw = false;
    for (auto& r : requests)
        if (r["request"]["MessageType"] == "Connect") saw = r["request"]["PortNumber"] == 21282;
    EXPECT_TRUE(saw);
}

TEST_F(Forward, TwoClientsAreIndependent) {
    EchoApp app;
    ASSERT_TRUE(app.ok());
    Phone phone(app.address());
    ASSERT_TRUE(phone.ok());
    auto fwd = start(kUdid, 8787, phone);
    ASSERT_TRUE(fwd);
    // Both connections are open before either sends, so a forward that served one client at a time
    // would leave the second without an answer.
    int a = dial(fwd->local_port()), b = dial(fwd->local_port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    send_all(a, "first");
    send_all(b, "second");
    EXPECT_EQ(read_n(a, 5), "first");
    EXPECT_EQ(read_n(b, 6), "second");
    ::close(a);
    send_all(b, "still here");
    EXPECT_EQ(read_n(b, 10), "still here");
    ::close(b);
    // Each local client gets a connection of its own through usbmuxd; nothing is shared or reused
    // between them.
    EXPECT_EQ(phone.events("usbmux_connect").size(), 2u);
}

// A client that goes away while the app still answers: the forward's next write to
// it fails (a reset, or a broken pipe that must not end the program), that
// connection ends, and the forward goes on serving.
TEST_F(Forward, AClientGoneMidAnswerEndsOnlyItsConnection) {
    EchoApp app;
    ASSERT_TRUE(app.ok());
    Phone phone(app.address());
    ASSERT_TRUE(phone.ok());
    auto fwd = start(kUdid, 8787, phone);
    ASSERT_TRUE(fwd);
    // Several rounds show that broken connections do not add up to a forward that stops accepting.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int c = dial(fwd->local_port());
        ASSERT_GE(c, 0);
        // As much as goes without waiting, echoed back while nobody reads it; closed
        // with unread bytes, the socket answers the forward's next write with a reset.
        const std::string big(1 << 20, 'e');
        std::size_t sent = 0;
        while (sent < big.size()) {
            // A blocking send could wait forever here, because the echo is not being read and the
            // buffers fill in both directions. MSG_DONTWAIT fails instead once no more fits, which
            // ends the loop, so less than the full 1 MiB may have gone out.
            const ssize_t n = ::send(c, big.data() + sent, big.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        EXPECT_GT(sent, 0u);
        // Waiting for a single byte proves that the echo has reached this socket.
        EXPECT_GT(read_n(c, 1).size(), 0u);  // the answer has begun
        ::close(c);
    }
    int c = dial(fwd->local_port());
    ASSERT_GE(c, 0);
    send_all(c, "still serving");
    EXPECT_EQ(read_n(c, 13), "still serving");
    ::close(c);
}

TEST_F(Forward, UnreachableDevicePorts) {
    EchoApp app;
    ASSERT_TRUE(app.ok());
    Phone phone(app.address());
    ASSERT_TRUE(phone.ok());
    struct Case {
        const char* name;
        std::string udid;
        std::uint16_t port;
        std::string error;  // the start of the quoted error
    } cases[] = {
        {"nothing listening on the device port", kUdid, 9998, "\"usbmuxd forward to port 9998 refused: "},
        {"an unknown device", "not-a-phone", 8787, "\"device not-a-phone not visible to usbmuxd: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting succeeds even for an unknown device, because the device is looked for only when
        // a client connects. The failure therefore shows in the log and as an end of stream, not
        // as an error from start.
        auto fwd = start(c.udid, c.port, phone);
        ASSERT_TRUE(fwd);
        int fd = dial(fwd->local_port());
        ASSERT_GE(fd, 0);  // connected locally all the same
        send_all(fd, "anyone?");
        EXPECT_EQ(read_to_end(fd), "");  // then the end of the stream
        ::close(fd);
        // The log still holds the lines of the previous case, so each case waits for an error text
        // of its own.
        const auto log = log_until(c.error);
        EXPECT_NE(log.find("[usb-forward] " + c.udid + ":" + std::to_string(c.port) + " unreachable in "),
                  std::string::npos) << log;
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
    EXPECT_NE(log_.find("(is the service running on the phone?)\"\n"), std::string::npos) << log_;

    SCOPED_TRACE("usbmuxd not running");
    auto fwd = start(kUdid, 8787, phone);
    ASSERT_TRUE(fwd);
    // The forward was started while the daemon ran and is already listening, so what fails is its
    // connection to usbmuxd for the next client.
    phone.stop();
    int fd = dial(fwd->local_port());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);  // a client that closes instead of speaking
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
    EXPECT_NE(log_until("\"usbmuxd connect: ").find("\"usbmuxd connect: "), std::string::npos) << log_;
}

TEST_F(Forward, DroppedWhileAConnectionRuns) {
    EchoApp app;
    ASSERT_TRUE(app.ok());
    Phone phone(app.address());
    ASSERT_TRUE(phone.ok());
    auto fwd = start(kUdid, 8787, phone);
    ASSERT_TRUE(fwd);
    // Copied now, because the forward that knows it is gone after the reset below.
    const auto port = fwd->local_port();
    int c = dial(port);
    ASSERT_GE(c, 0);
    send_all(c, "before");
    // The echo proves that the connection runs all the way to the app. Without it the client might
    // still be waiting to be accepted when the forward is dropped.
    EXPECT_EQ(read_n(c, 6), "before");
    fwd.reset();
    // This forward's line (an earlier test's forward may still be logging its own).
    const std::string stopped = "[usb-forward] stopped (was 127.0.0.1:" + std::to_string(port) + " -> " + kUdid + ":8787)\n";
    // The dial below must come after this line is logged, or it could reach a listener that is
    // still closing.
    const auto log = log_until(stopped);
    EXPECT_NE(log.find(stopped), std::string::npos) << log;
    // New clients are refused; the running one goes on.
    int late = dial(port);
    EXPECT_LT(late, 0);
    if (late >= 0) ::close(late);
    send_all(c, "after");
    EXPECT_EQ(read_n(c, 5), "after");
    ::close(c);
}

// The keyboard app behind the forward: pairing, a text and Enter arrive.
TEST_F(Forward, KeyboardAppEndToEnd) {
    const fs::path dir = temp_dir("velmora-fwd-app");
    velmora_base::Command cmd{.program = "/usr/bin/python3",
                              .args = {std::string(VELMORA_TESTING_DIR) + "/lectrix/app.py", "--log",
                                       (dir / "app.jsonl").string(), "--script",
                                       R"({"on_open":"silent","on_hello":"context"})"}};
    PeerProcess app(cmd);
    ASSERT_TRUE(app.ok());
    Phone phone("127.0.0.1:" + std::to_string(app.port()));
    ASSERT_TRUE(phone.ok());
    auto fwd = start(kUdid, 8787, phone);
    ASSERT_TRUE(fwd);
    velmora_ios::lectrix::LectrixClient client("127.0.0.1", fwd->local_port(), std::string("4321"));
    auto paired = client.connect();
    ASSERT_TRUE(paired) << paired.error();
    // The two escaped bytes are one accented letter in UTF-8, so this also checks that text beyond
    // ASCII arrives unchanged. The second escape ends before the l, which is not a hexadecimal
    // digit.
    ASSERT_TRUE(client.send_text("h\xC3\xA9llo"));
    ASSERT_TRUE(client.enter());
    std::vector<std::string> raw;
    // The client's calls can return before the app has logged the messages. Each pass reads the
    // log from the start, so the list is cleared first to avoid counting a message twice.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && raw.size() < 3;
         std::this_thread::sleep_for(20ms)) {
        raw.clear();
        std::istringstream in(read_text(dir / "app.jsonl"));
        for (std::string l; std::getline(in, l);)
            if (auto j = nlohmann::json::parse(l); j["event"] == "message") raw.push_back(j["raw"]);
    }
    ASSERT_EQ(raw.size(), 3u);
    // The messages are compared as exact text, so the order of the keys counts too. The hello
    // carries no sequence number; the inputs count from 1, and Enter is an input whose text is a
    // newline, written as a JSON escape.
    EXPECT_EQ(raw[0], R"({"v":1,"t":"hello","pin":"4321"})");
    EXPECT_EQ(raw[1], "{\"seq\":1,\"t\":\"input\",\"text\":\"h\xC3\xA9llo\",\"v\":1}");
    EXPECT_EQ(raw[2], R"({"seq":2,"t":"input","text":"\n","v":1})");
    fs::remove_all(dir);
}

// ---- the default daemon address, for real, in a private mount namespace

constexpr const char* kInsideMarker = "VELMORA_TEST_INSIDE_MOUNT_NAMESPACE";

TEST(ForwardDefaultSocket, InsideNamespace) {
    // The variable is set only by ThroughVarRunUsbmuxd for its child process. In an ordinary run
    // this test skips, so it does not touch the real daemon's path.
    if (!std::getenv(kInsideMarker)) GTEST_SKIP() << "runs inside the private mount namespace only";
    EchoApp app;
    ASSERT_TRUE(app.ok());
    Phone phone(app.address(), std::string(pellix::usbmuxd::UsbmuxdAddr::kDefaultPath));
    ASSERT_TRUE(phone.ok());
    // No executor and no address are given, so this start uses the defaults that the other tests
    // replace.
    auto fwd = UsbForward::start(kUdid, 8787);
    ASSERT_TRUE(fwd) << fwd.error();
    int c = dial(fwd->local_port());
    ASSERT_GE(c, 0);
    send_all(c, "over /var/run/usbmuxd");
    ::shutdown(c, SHUT_WR);
    EXPECT_EQ(read_to_end(c), "over /var/run/usbmuxd");
    ::close(c);
}

TEST(ForwardDefaultSocket, ThroughVarRunUsbmuxd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const fs::path run_dir = temp_dir("velmora-fwd-run");
    char self[4096];
    // readlink does not terminate the string, so one byte is left free for the zero written below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The shell receives the temporary directory as $0 and this test program as $1. It mounts the
    // directory over /run in a namespace of its own, where private propagation keeps the mount
    // from reaching the rest of the system. Exit code 77 marks a failed mount, as distinct from a
    // failed test.
    velmora_base::Command cmd{
        .program = "unshare",
        .args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /run || exit 77; exec \"$1\" --gtest_filter=ForwardDefaultSocket.InsideNamespace",
                 run_dir.string(), self},
        .in = velmora_base::Stdio::null};
    cmd.env[kInsideMarker] = "1";
    auto out = velmora_base::block_on(velmora_base::run_output(cmd));
    fs::remove_all(run_dir);
    ASSERT_TRUE(out.has_value()) << out.error();
    if (out->status.code == 77 || out->err.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    // A skipped test also leaves a successful exit status, so the summary must say that one test
    // really passed.
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
}

}  // namespace

}  // namespace usb_forward_test
