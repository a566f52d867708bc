/*
 * Runs the HTTP client against a small scripted server on loopback, so each reply, even a
 * truncated one, is chosen by the test. ScriptedServer answers on its own thread, one connection
 * per scripted response and in order, so the order of calls in a test must match its script. The
 * tests cover reply caps, protocol policy, downloads to a file, cancelling and status wording.
 * Download tests use a temporary folder to check that failures leave the earlier file and nothing
 * else.
 */
#include "velmora_base/http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

namespace {

namespace fs = std::filesystem;
namespace http = velmora_base::http;

// A plain HTTP/1.1 peer on loopback that answers each connection with the next
// scripted response and closes it, and counts the requests it saw.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen failed");
        // Binding with port 0 lets the system pick a free port, which getsockname has just
        // reported. The socket listens before the thread starts, so a client can connect as soon
        // as the constructor returns.
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the socket down wakes a thread still blocked in accept4, which then fails and ends
    // serve(). Without that, join could wait forever when a test makes fewer requests than it
    // scripted.
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(std::string_view path = "/x") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int requests() const { return requests_.load(); }

private:
    void serve() {
        for (const auto& response : responses_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // The request head, then as much of a body as it announces.
            std::string in;
            char buf[4096];
            // npos means the end of the head has not been seen yet, so the total length is still
            // unknown.
            std::size_t want = std::string::npos;
            while (want == std::string::npos || in.size() < want) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                // A read may stop anywhere, so the whole buffer is searched each time until the
                // blank line turns up.
                if (const auto end = in.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos) {
                    std::size_t body = 0;
                    if (const auto cl = in.find("Content-Length: "); cl != std::string::npos)
                        body = std::stoul(in.substr(cl + 16));
                    // The four bytes are the blank line's "\r\n\r\n": a head whose marker starts
                    // at 100 with a 2-byte body gives 106. Any body bytes that came with the head
                    // are already counted in in.size().
                    want = end + 4 + body;
                }
            }
            // Counted before the reply is sent, so a client that has its answer is already in the
            // count.
            ++requests_;
            // The client may have gone already; that must not end the test with SIGPIPE.
            (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::vector<std::string> responses_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the server thread adds to it while the test thread reads it.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Each header in extra must bring its own "\r\n", since the blank line that ends the head is added
// right after it.
std::string response(std::string_view status, std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class HttpFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmora-http-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }
    fs::path dir_;
};

const std::chrono::milliseconds kLimit{20000};
const http::Policy kPlain{.protocols = "http"};

}  // namespace

TEST(HttpPost, RepliesWithinTheCapAndRefusesLongerOnes) {
    ScriptedServer server({response("200 OK", R"({"a":1})"), response("200 OK", "0123456789"),
                           response("500 Internal Server Error", "ignored")});
    // The cap is exactly the 7 bytes of the first reply, which must pass; the second, of 10 bytes,
    // must not.
    http::PostOptions options{.policy = kPlain, .headers = {"X-Key: k"}, .time_limit = kLimit, .reply_limit = 7};
    auto ok = http::post_json(server.url(), "{}", options);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"a":1})");

    auto big = http::post_json(server.url(), "{}", options);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, http::FailureKind::too_large);

    // A reply that is not kept has no cap; its status still comes back.
    options.keep_reply = false;
    auto dropped = http::post_json(server.url(), "{}", options);
    ASSERT_TRUE(dropped) << dropped.error().text;
    // For a post, a 500 is still a successful result carrying its status; the download test below
    // expects an error for a failing status.
    EXPECT_EQ(dropped->status, 500);
    EXPECT_EQ(dropped->body, "");
}

TEST(HttpPost, AnHttpsOnlyPolicySendsNothingToAPlainAddress) {
    ScriptedServer server({});
    auto r = http::post_json(server.url(), "{}", {.policy = {.protocols = "https"}, .time_limit = kLimit});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(HttpFiles, DownloadsReplaceTheDestinationOnlyWhenWhole) {
    // The first response is for the successful download and the other three match the failures
    // table row by row. The last announces 100 bytes but sends 5 before closing.
    ScriptedServer server({response("200 OK", "image bytes"), response("404 Not Found", "no"),
                           response("302 Found", "", "Location: /elsewhere\r\n"),
                           "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"});
    const fs::path dest = dir_ / "image.dmg";
    std::vector<std::uint64_t> seen;
    http::GetOptions options{.policy = kPlain, .time_limit = kLimit, .shown = "mirror/x"};
    options.on_progress = [&](std::uint64_t got, std::optional<std::uint64_t> total) {
        seen.push_back(got);
        // "image bytes" is 11 bytes long, the total each progress call must report and the count
        // the last one must reach.
        EXPECT_EQ(total, 11u);
    };
    auto ok = http::get_to_file(server.url(), dest, options);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(read_file(dest), "image bytes");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 11u);
    // The callback insists on a total of 11, which the later responses do not have, so it is
    // removed before they are fetched.
    options.on_progress = nullptr;

    const struct {
        const char* name;
        std::string text;
        http::FailureKind kind;
    } failures[] = {
        {"a failing status", "mirror/x: http 404 Not Found", http::FailureKind::status},
        {"a redirect this policy refuses", "mirror/x: http 302 Found", http::FailureKind::status},
        {"a body cut short", "", http::FailureKind::other},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto r = http::get_to_file(server.url(), dest, options);
        ASSERT_FALSE(r);
        // An empty text means the exact wording is not fixed; such a row is held to the "mirror/x:
        // " prefix and its kind.
        if (!f.text.empty()) {
            EXPECT_EQ(r.error().text, f.text);
        }
        EXPECT_TRUE(r.error().text.starts_with("mirror/x: ")) << r.error().text;
        EXPECT_EQ(r.error().kind, f.kind);
        // The earlier download stays, and no temporary file is left behind.
        EXPECT_EQ(read_file(dest), "image bytes");
        EXPECT_EQ(names(), std::vector<std::string>{"image.dmg"});
    }
}

TEST_F(HttpFiles, ACancelledDownloadLeavesNothing) {
    ScriptedServer server({response("200 OK", std::string(1 << 20, 'x'))});
    // The flag is set before the call, so the outcome does not depend on timing. It is passed by
    // address and must outlive the call.
    std::atomic<bool> cancel{true};
    auto r = http::get_to_file(server.url(), dir_ / "image.dmg",
                               {.policy = kPlain, .time_limit = kLimit, .shown = "m", .cancel = &cancel});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "m: abandoned");
    EXPECT_EQ(r.error().kind, http::FailureKind::cancelled);
    EXPECT_TRUE(names().empty());
}

TEST(HttpStatus, ReasonPhrases) {
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(418), "418 I'm a Teapot");
    // A code without a known phrase gives the bare number, with no trailing space.
    EXPECT_EQ(http::status_text(599), "599");
}

}  // namespace http_test
