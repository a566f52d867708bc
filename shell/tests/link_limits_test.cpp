// The console link under abuse: bytes that are no HTTP, connections that send nothing
// or trickle, more connections than it keeps, and an accept that fails for want of
// descriptors. Raw sockets on loopback; the pages are the link client's.
#include "platform/link.hpp"

#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace link_limits_test {

using namespace app_lib;
using namespace app_lib::platform;
namespace vb = velmora_base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Hooks final : public LinkHooks {
public:
    void invoke(const std::string&, const std::string&, Json, std::function<std::shared_ptr<Channel>(const Json&)>,
                Responder answer) override {
        answer(Json(nullptr));
    }
    void shell_call(const std::string&, const std::string&, Json, std::function<std::shared_ptr<Channel>(const Json&)>,
                    Responder answer) override {
        answer(Json("shell"));
    }
};

// A client socket of the test's own, closed when dropped; `open_fd` lets a test make
// the socket before it connects.
class RawSocket {
public:
    RawSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit RawSocket(std::uint16_t port) : RawSocket() { connect(port); }
    RawSocket(const RawSocket&) = delete;
    ~RawSocket() { ::close(fd_); }

    bool connect(std::uint16_t port) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Reads what is there within `wait`; false once the peer has closed (or reset).
    bool read_some(std::string& into, std::chrono::milliseconds wait) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
        char buf[4096];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    /// Everything until the link closes; nothing when it has not within `limit`.
    std::optional<std::string> read_to_close(Clock::duration limit) const {
        std::string got;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end)
            if (!read_some(got, 50ms)) return got;
        return std::nullopt;
    }

private:
    int fd_;
};

std::string request_for(const LinkServer& link, std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(link.port()) +
           "\r\nConnection: close\r\n\r\n";
}

// A page's call made by the link client, as a console page makes it.
bool page_answers(const LinkServer& link) {
    vb::Command c{.program = "/usr/bin/python3",
                  .args = {std::string(VELMORA_TESTING_DIR) + "/shell/link_client.py", "shell", link.entry_url("main"),
                           "app_info", "{}"},
                  .in = vb::Stdio::null};
    auto out = vb::block_on(vb::run_output(c));
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    return out && out->out.find(R"("value": "shell")") != std::string::npos;
}

// A page held open by the test itself.
struct Page {
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};

    explicit Page(const LinkServer& link) {
        namespace websocket = boost::beast::websocket;
        boost::beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), link.port()});
        ws.set_option(websocket::stream_base::decorator([origin = link.origin()](websocket::request_type& req) {
            req.set(boost::beast::http::field::origin, origin);
        }));
        const auto url = link.entry_url("main");
        const auto token = url.substr(url.find("token=") + 6, 64);
        ws.handshake("127.0.0.1:" + std::to_string(link.port()), "/link?window=main&token=" + token);
    }
};

}  // namespace

TEST(LinkLimits, MalformedSilentAndTricklingConnectionsAreClosed) {
    Hooks hooks;
    auto started = LinkServer::start(0, hooks, LinkLimits{.idle_time = 1s, .request_time = 1s});
    ASSERT_TRUE(started) << started.error();
    auto& link = **started;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(link.port()) + "\r\n";

    for (const std::string& bytes : {std::string("GARBAGE\r\n\r\n"),
                                     "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
                                     "GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n"}) {
        RawSocket s(link.port());
        s.send(bytes);
        auto got = s.read_to_close(20s);
        ASSERT_TRUE(got) << bytes.substr(0, 40) << ": the connection stayed open";
        EXPECT_TRUE(got->starts_with("HTTP/1.1 400 ")) << *got;
    }

    RawSocket silent(link.port());
    RawSocket trickle(link.port());
    trickle.send("GET / HTTP/1.1\r\n" + host);
    bool cut = false;
    std::string ignored;
    for (int i = 0; i < 100 && !cut; ++i)
        cut = !trickle.send("X-Line-" + std::to_string(i) + ": x\r\n") || !trickle.read_some(ignored, 100ms);
    EXPECT_TRUE(cut) << "a header trickled for 10 s was still read";
    EXPECT_TRUE(silent.read_to_close(20s)) << "a connection that sent nothing was kept";

    // An honest request is still far inside the limits.
    RawSocket honest(link.port());
    honest.send(request_for(link, "/index.html"));
    auto answer = honest.read_to_close(20s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 403 ")) << *answer;  // no token
    link.stop();
}

// Ten connections that send nothing against a limit of four: the link keeps four,
// the newest, and a page still connects.
TEST(LinkLimits, AFloodCannotShutThePagesOut) {
    Hooks hooks;
    auto started = LinkServer::start(0, hooks, LinkLimits{.max_connections = 4});
    ASSERT_TRUE(started) << started.error();
    auto& link = **started;

    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < 10; ++i) flood.push_back(std::make_unique<RawSocket>(link.port()));
    std::size_t closed = 0;
    std::vector<bool> gone(flood.size(), false);
    for (auto end = Clock::now() + 20s; closed < 6 && Clock::now() < end;) {
        for (std::size_t i = 0; i < flood.size(); ++i) {
            std::string ignored;
            if (!gone[i] && !flood[i]->read_some(ignored, 10ms)) {
                gone[i] = true;
                ++closed;
            }
        }
    }
    EXPECT_EQ(closed, 6u);
    EXPECT_FALSE(gone[9]);
    EXPECT_TRUE(page_answers(link));
    link.stop();
}

TEST(LinkLimits, WithEveryPlaceAPageANewConnectionIsClosedAtOnce) {
    Hooks hooks;
    auto started = LinkServer::start(0, hooks, LinkLimits{.max_connections = 4});
    ASSERT_TRUE(started) << started.error();
    auto& link = **started;
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(std::make_unique<Page>(link));
    RawSocket refused(link.port());
    auto nothing = refused.read_to_close(20s);
    ASSERT_TRUE(nothing) << "a connection past four pages was kept";
    EXPECT_EQ(*nothing, "");

    pages.pop_back();
    bool answered = false;
    for (auto end = Clock::now() + 20s; !answered && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        RawSocket s(link.port());
        s.send(request_for(link, "/index.html"));
        auto got = s.read_to_close(20s);
        answered = got && got->starts_with("HTTP/1.1 403 ");
    }
    EXPECT_TRUE(answered);
    link.stop();
}

// Waits until the count of this process's descriptors has stood still for a while:
// connections of the tests before this one may still be closing on other threads.
void wait_for_settled_descriptors() {
    auto count = [] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    };
    std::size_t last = count();
    auto still_since = Clock::now();
    for (auto end = Clock::now() + 10s; Clock::now() < end && Clock::now() - still_since < 500ms;) {
        std::this_thread::sleep_for(50ms);
        if (const auto now = count(); now != last) {
            last = now;
            still_since = Clock::now();
        }
    }
}

// With no descriptor left, every accept fails while the connection waits in the
// queue. The loop used to retry at once, burning a core for as long as that lasted;
// it now pauses between tries, logs once, and accepts as soon as descriptors are free.
TEST(LinkLimits, AcceptWithoutDescriptorsBacksOffAndRecovers) {
    Hooks hooks;
    auto started = LinkServer::start(0, hooks);
    ASSERT_TRUE(started) << started.error();
    auto& link = **started;
    RawSocket client;  // made while descriptors are there
    // A descriptor freed during the window below would let the accept through.
    wait_for_settled_descriptors();

    ::testing::internal::CaptureStderr();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor as the limit: no new descriptor can be made.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Any descriptor freed below the limit since it was found is taken back.
    std::vector<int> holes;
    for (int fd; (fd = ::dup(0)) >= 0;) holes.push_back(fd);

    const bool connected = client.connect(link.port());
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    ::getrusage(RUSAGE_SELF, &after);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : holes) ::close(fd);
    ASSERT_TRUE(connected);

    auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // A spinning loop takes most of a core in that second; pausing takes next to nothing.
    EXPECT_LT(cpu(after) - cpu(before), 300ms);

    client.send(request_for(link, "/index.html"));
    auto answer = client.read_to_close(20s);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << "the waiting connection was not served once descriptors were free";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 403 ")) << *answer;
    std::size_t count = 0;
    for (auto at = log.find("[link] out of file descriptors"); at != std::string::npos;
         at = log.find("[link] out of file descriptors", at + 1))
        ++count;
    // Once a burst, not once a retry (twenty in that second): a descriptor that another
    // thread of this process frees in the meantime (an earlier test's connection
    // closing) ends one burst and a later refusal starts another.
    EXPECT_GE(count, 1u) << log;
    EXPECT_LE(count, 3u) << log;
    link.stop();
}

}  // namespace link_limits_test
