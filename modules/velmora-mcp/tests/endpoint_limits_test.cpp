// The endpoint under abuse: requests that are no HTTP, connections that send nothing
// or trickle, more connections than it keeps, and clients that never end their
// sessions. Raw sockets on loopback, so the bytes are exactly the abuser's.
#include "mcp_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace velmora_mcp::endpoint_limits_test {
namespace {

using namespace velmora_mcp::testing;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket of the test's own, closed when dropped.
class RawSocket {
public:
    RawSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit RawSocket(std::uint16_t port) : RawSocket() { EXPECT_TRUE(connect(port)); }
    bool connect(std::uint16_t port) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    RawSocket(const RawSocket&) = delete;
    ~RawSocket() { ::close(fd_); }

    int fd() const { return fd_; }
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
    /// Everything the server sends until it closes; nothing when it has not closed
    /// within `limit`.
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

int status_of(const std::string& response) {
    return response.size() > 12 && response.starts_with("HTTP/1.1 ") ? std::stoi(response.substr(9, 3)) : 0;
}

std::string body_of(const std::string& response) {
    auto split = response.find("\r\n\r\n");
    return split == std::string::npos ? "" : response.substr(split + 4);
}

// Opens a session over raw HTTP and returns its id.
std::string initialize(std::uint16_t port) {
    auto r = raw_exchange(port, http_request("POST", port, kInitialize, post_headers()));
    EXPECT_EQ(r.status, 200) << r.head;
    return header_value(r.head, "Mcp-Session-Id");
}

int tools_list_status(std::uint16_t port, const std::string& session) {
    return raw_exchange(port, http_request("POST", port, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                                           post_headers(session)))
        .status;
}

// A standalone event stream held open on a socket of its own.
std::unique_ptr<RawSocket> open_stream(std::uint16_t port, const std::string& session) {
    auto s = std::make_unique<RawSocket>(port);
    s->send(http_request("GET", port, {}, {"Accept: text/event-stream", "Mcp-Session-Id: " + session}));
    std::string got;
    const auto end = Clock::now() + 20s;
    while (got.find("retry: 3000") == std::string::npos && Clock::now() < end)
        if (!s->read_some(got, 50ms)) break;
    EXPECT_NE(got.find("retry: 3000"), std::string::npos) << got;
    return s;
}

// Bytes that are no HTTP request get 400 with a JSON-RPC error, then the close; a body
// over the limit gets 413 the same way. They used to be closed with no answer at all.
TEST(EndpointLimits, MalformedRequestsGetAnAnswerThenTheClose) {
    TestServer server;
    const auto port = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"binary request line", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), 400},
        {"no version", "POST /mcp\r\n" + host + "\r\n", 400},
        {"100 KB header", "POST /mcp HTTP/1.1\r\n" + host + "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
         400},
        {"Content-Length -1", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
        {"Content-Length 2^66", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 73786976294838206464\r\n\r\n", 400},
        {"two Content-Lengths", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         400},
        {"bad chunk", "POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"body over the limit", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 1000000000\r\n\r\n{", 413},
    };
    for (const auto& c : cases) {
        RawSocket s(port);
        s.send(c.bytes);
        auto got = s.read_to_close(20s);
        ASSERT_TRUE(got) << c.what << ": the connection stayed open";
        EXPECT_EQ(status_of(*got), c.status) << c.what << ": " << *got;
        EXPECT_NE(header_value(got->substr(0, got->find("\r\n\r\n")), "Connection"), "keep-alive") << c.what;
        auto body = Json::parse(body_of(*got), nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.what << ": " << *got;
        EXPECT_EQ(body["jsonrpc"], "2.0") << c.what;
        EXPECT_EQ(body["error"]["code"], -32600) << c.what;
    }
    // The endpoint goes on serving.
    EXPECT_EQ(initialize(port).size(), 32u);
}

// A connection that sends nothing, one that trickles its header, one that trickles
// its body and a keep-alive connection left idle are all closed by the server. The
// limits are shortened, with a whole request on loopback still far inside them.
TEST(EndpointLimits, SilentTricklingAndIdleConnectionsAreClosed) {
    ServerOptions options;
    options.idle_time = 1s;
    options.request_time = 1s;
    TestServer server({}, options);
    const auto port = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    RawSocket silent(port);

    // One header line every 100 ms would take 10 s to finish: the request deadline
    // counts from the first byte, so the trickle is cut long before.
    RawSocket header(port);
    header.send("POST /mcp HTTP/1.1\r\n" + host);
    // The same for a body that never completes.
    RawSocket body(port);
    body.send("POST /mcp HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    bool header_cut = false, body_cut = false;
    std::string ignored;
    for (int i = 0; i < 100 && !(header_cut && body_cut); ++i) {
        std::this_thread::sleep_for(100ms);
        header_cut = header_cut || !header.send("X-Line-" + std::to_string(i) + ": x\r\n");
        body_cut = body_cut || !body.send(" ");
        header_cut = header_cut || !header.read_some(ignored, 0ms);
        body_cut = body_cut || !body.read_some(ignored, 0ms);
    }
    EXPECT_TRUE(header_cut) << "a header trickled for 10 s was still read";
    EXPECT_TRUE(body_cut) << "a body trickled for 10 s was still read";
    EXPECT_TRUE(silent.read_to_close(20s)) << "a connection that sent nothing was kept";

    // A keep-alive client is answered, then its idle connection is closed.
    RawSocket kept(port);
    std::string request = http_request("POST", port, kInitialize, post_headers());
    request.erase(request.find("Connection: close\r\n"), 19);
    kept.send(request);
    auto answer = kept.read_to_close(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(*answer), 200);
    EXPECT_TRUE(answer->ends_with("0\r\n\r\n"));
}

// 40 connections that send nothing (or half a header) against a limit of 16: the
// server keeps at most 16, closing the longest waiting as new ones come, so it never
// nears the descriptor limit and an honest client is still answered at once.
TEST(EndpointLimits, AFloodOfWaitingConnectionsCannotShutAClientOut) {
    ServerOptions options;
    options.max_connections = 16;  // the time limits keep their real values
    TestServer server({}, options);
    const auto port = server.port();

    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<RawSocket>(port));
        if (i % 2) flood.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    std::vector<bool> closed(flood.size(), false);
    std::size_t closed_count = 0;
    const auto end = Clock::now() + 20s;
    while (closed_count < 24 && Clock::now() < end) {
        std::vector<pollfd> fds;
        for (auto& s : flood) fds.push_back({s->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::string got;
            if (!flood[i]->read_some(got, 0ms)) {
                closed[i] = true;
                ++closed_count;
            }
        }
    }
    EXPECT_EQ(closed_count, 24u) << "the server kept more connections than its limit";
    // The oldest went first.
    EXPECT_TRUE(closed[0]);
    EXPECT_FALSE(closed[39]);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(initialize(port).size(), 32u);
}

// When every connection is being served (here: event streams), a new one is told to
// come back, and is served once a place is free.
TEST(EndpointLimits, PastTheLimitWithEveryConnectionServedANewOneIsToldToRetry) {
    ServerOptions options;
    options.max_connections = 4;
    options.keep_alive = 50ms;  // so a stream whose client left is noticed soon
    TestServer server({}, options);
    const auto port = server.port();
    const auto session = initialize(port);
    std::vector<std::unique_ptr<RawSocket>> streams;
    for (int i = 0; i < 4; ++i) streams.push_back(open_stream(port, session));

    auto busy = raw_exchange(port, http_request("POST", port, kInitialize, post_headers()));
    EXPECT_EQ(busy.status, 503) << busy.head;
    EXPECT_EQ(header_value(busy.head, "Retry-After"), "1");
    auto body = Json::parse(busy.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << busy.body;
    EXPECT_EQ(body["error"]["code"], -32000);

    streams.pop_back();
    int status = 0;
    for (auto end = Clock::now() + 20s; status != 200 && Clock::now() < end; std::this_thread::sleep_for(50ms))
        status = raw_exchange(port, http_request("POST", port, kInitialize, post_headers())).status;
    EXPECT_EQ(status, 200);
}

// Sessions never ended by their clients are capped: past the cap the one used least
// recently ends (its event stream closes) and its next request gets 404, so its
// client initialises again; the others go on.
TEST(EndpointLimits, PastTheSessionCapTheLeastRecentlyUsedSessionEnds) {
    ServerOptions options;
    options.max_sessions = 3;
    options.keep_alive = 10s;
    TestServer server({}, options);
    const auto port = server.port();
    const auto a = initialize(port);
    const auto b = initialize(port);
    const auto c = initialize(port);
    auto b_stream = open_stream(port, b);  // opening a stream is a use too
    EXPECT_EQ(tools_list_status(port, a), 200);
    EXPECT_EQ(tools_list_status(port, c), 200);  // b is now the one used least recently

    const auto d = initialize(port);
    EXPECT_EQ(tools_list_status(port, b), 404);
    auto rest = b_stream->read_to_close(20s);
    ASSERT_TRUE(rest) << "the ended session's stream stayed open";
    EXPECT_TRUE(rest->ends_with("0\r\n\r\n"));
    for (const auto& live : {a, c, d}) EXPECT_EQ(tools_list_status(port, live), 200);

    // Many more abandoned sessions leave the cap's worth alive, the newest.
    std::vector<std::string> abandoned;
    for (int i = 0; i < 50; ++i) abandoned.push_back(initialize(port));
    for (int i = 0; i < 47; ++i) EXPECT_EQ(tools_list_status(port, abandoned[i]), 404) << i;
    for (int i = 47; i < 50; ++i) EXPECT_EQ(tools_list_status(port, abandoned[i]), 200) << i;
}

// With no descriptor left, every accept fails while the connection waits in the
// queue: the loop pauses between tries, says so once, and serves the connection as
// soon as descriptors are free.
TEST(EndpointLimits, AcceptWithoutDescriptorsBacksOffSaysSoOnceAndRecovers) {
    TestServer server;
    const auto port = server.port();
    RawSocket client;  // made while descriptors are there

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
    const bool connected = client.connect(port);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    ::getrusage(RUSAGE_SELF, &after);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);

    auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(after) - cpu(before), 300ms);  // a spinning loop takes most of a core

    client.send(http_request("POST", port, kInitialize, post_headers()));
    auto answer = client.read_to_close(20s);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << "the waiting connection was not served once descriptors were free";
    EXPECT_EQ(status_of(*answer), 200) << *answer;
    std::size_t count = 0;
    for (auto at = log.find("[mcp] out of file descriptors"); at != std::string::npos;
         at = log.find("[mcp] out of file descriptors", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << log;
}

}  // namespace
}  // namespace velmora_mcp::endpoint_limits_test
