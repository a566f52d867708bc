// The HTTP client against real servers on loopback: Python's http.server (HTTP/1.0,
// read to close), nginx (Content-Length, chunked, redirects), Node's http (chunked),
// a scripted raw peer for malformed replies and redirect counting, and openssl
// s_server with a CA made for the test run.
#include "http_internal.hpp"
#include "peer_process.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace http_peer_test {

using namespace pellix;
using namespace pellix::http;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kTesting = VELMORA_TESTING_DIR;

class TempDir {
public:
    TempDir() {
        std::string t = (fs::temp_directory_path() / "velmora-http-XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A safety net so a broken client fails the test instead of hanging it; the client
// itself sets no limit.
Result<HttpResponse> send(HttpRequest req) {
    auto r = velmora_base::block_on(
        velmora_base::with_timeout(send_request(std::move(req)), std::chrono::steady_clock::duration(60s)));
    if (!r) return std::unexpected(PellixError::http("test gave up waiting"));
    return std::move(*r);
}

std::string body_text(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

bool wait_for_listener(int port) {
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

velmora_base::Command python(const std::string& script) {
    velmora_base::Command c{.program = "/usr/bin/python3"};
    c.arg(kTesting + "/http/" + script);
    return c;
}

// The scripted peer with its replies; `requests()` reads what it logged.
struct Scripted {
    TempDir dir;
    std::unique_ptr<PeerProcess> peer;

    explicit Scripted(const std::vector<std::string>& replies, std::optional<std::size_t> fill = std::nullopt) {
        std::string json = "{\"replies\": [";
        for (std::size_t i = 0; i < replies.size(); ++i) {
            if (i) json += ",";
            json += "{\"data\": \"";
            for (unsigned char c : replies[i]) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                json += esc;
            }
            json += "\"";
            if (fill && i + 1 == replies.size()) json += ", \"fill\": {\"byte\": \"a\", \"count\": " + std::to_string(*fill) + "}";
            json += "}";
        }
        json += "]}";
        write_file(dir / "script.json", json);
        auto cmd = python("scripted_peer.py");
        cmd.arg("--script").arg((dir / "script.json").string()).arg("--log").arg((dir / "log.jsonl").string());
        peer = std::make_unique<PeerProcess>(cmd);
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(peer->port()) + path; }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir / "log.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

std::string error_text(const Result<HttpResponse>& r) { return r ? "" : r.error().text(); }

}  // namespace

// ---------------------------------------------------------------- Python http.server

TEST(HttpClientPeers, PythonHttp10ReadsToClose) {
    PeerProcess server(python("http10_server.py"));
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    auto big = send(HttpRequest(HttpMethod::Get, base + "/big"));
    ASSERT_TRUE(big) << big.error().debug();
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->header("content-type"), "application/octet-stream");
    EXPECT_FALSE(big->header("content-length"));
    ASSERT_EQ(big->body.size(), 100000u);
    for (std::size_t i = 0; i < big->body.size(); ++i) ASSERT_EQ(big->body[i], i % 251) << i;

    auto post = send(HttpRequest(HttpMethod::Post, base + "/p?q=1").header("Content-Type", "text/plain"));
    ASSERT_TRUE(post);
    EXPECT_EQ(body_text(*post), "POST /p?q=1 ");
    HttpRequest with_body(HttpMethod::Post, base + "/tss");
    with_body.body = {'a', 'b', 'c'};
    auto echoed = send(std::move(with_body));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->text(), "POST /tss abc");
}

// ---------------------------------------------------------------- nginx

namespace {
bool openssl(const fs::path& cwd, std::vector<std::string> args) {
    velmora_base::Command cmd{.program = "openssl", .in = velmora_base::Stdio::null};
    for (auto& a : args) cmd.arg(std::move(a));
    cmd.cwd = cwd.string();
    auto r = velmora_base::block_on(velmora_base::run_output(cmd));
    return r && r->status.success();
}

// A CA and a server certificate for `san`, made fresh in `dir` (keys never leave it).
bool make_pki(const fs::path& dir, const std::string& name, const std::string& san) {
    write_file(dir / (name + ".ext"), "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    return openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         name + "-ca.key", "-out", name + "-ca.pem", "-subj", "/CN=velmora test CA " + name, "-days", "2"}) &&
           openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
           openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", name + "-ca.pem", "-CAkey", name + "-ca.key",
                         "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}

}  // namespace


namespace {
// Run on sockets that its launcher bound to ports the kernel chose ("@PORT0@" for
// plain HTTP, "@PORT1@" for TLS in the configuration), named on its READY line.
struct Nginx {
    TempDir dir;
    int port = 0;
    std::unique_ptr<PeerProcess> process;
    std::string file_text;

    int tls_port = 0;  // set when made with TLS

    explicit Nginx(bool tls = false) {
        if (tls && !make_pki(dir.path(), "nginx", "DNS:localhost,IP:127.0.0.1")) return;
        fs::create_directories(dir / "www");
        fs::create_directories(dir / "tmp");
        for (int i = 0; i < 4000; ++i) file_text += "line " + std::to_string(i) + " of text\n";
        write_file(dir / "www/file.txt", file_text);
        const std::string d = dir.path().string();
        // The master process stays: nginx crashes on inherited sockets without it.
        std::string conf = "daemon off;\nuser root;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                           "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + t + "_temp_path " + d + "/tmp;\n";
        conf += "  types { text/plain txt; }\n  absolute_redirect off;\n  server {\n    listen 127.0.0.1:@PORT0@;\n"
                "    root " + d + "/www;\n"
                "    location /chunked/ { alias " + d + "/www/; sub_filter 'text' 'TEXT'; sub_filter_once off; sub_filter_types text/plain; }\n"
                "    location = /echo { return 200 \"$request_method [$http_content_length] [$http_content_type]\"; }\n"
                "    location = /r301 { return 301 /echo; }\n"
                "    location = /r302 { return 302 /echo; }\n"
                "    location = /r303 { return 303 /echo; }\n"
                "    location = /r307 { return 307 /echo; }\n"
                "    location = /r308 { return 308 /echo; }\n"
                "    location = /hop { return 302 /r307; }\n";
        if (tls) {
            const std::string tp = "@PORT1@";
            conf += "    location = /to-https { return 301 https://localhost:" + tp + "/chunked/file.txt; }\n"
                    "    location = /to-https-post { return 308 https://localhost:" + tp + "/r307; }\n"
                    "  }\n  server {\n    listen 127.0.0.1:" + tp + " ssl;\n"
                    "    ssl_certificate " + d + "/nginx.pem;\n    ssl_certificate_key " + d + "/nginx.key;\n"
                    "    root " + d + "/www;\n"
                    "    location /chunked/ { alias " + d + "/www/; sub_filter 'text' 'TEXT'; sub_filter_once off; sub_filter_types text/plain; }\n"
                    "    location = /echo { return 200 \"$scheme $request_method [$http_content_length] [$http_content_type]\"; }\n"
                    "    location = /r307 { return 307 /echo; }\n";
        }
        conf += "  }\n}\n";
        write_file(dir / "nginx.conf.in", conf);
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {kTesting + "/http/nginx_on_ports.py", "--template", d + "/nginx.conf.in",
                                           "--dir", d, "--listeners", tls ? "2" : "1"}};
        process = std::make_unique<PeerProcess>(cmd);
        if (!process->ok()) return;
        std::istringstream ready(process->ready_line().substr(6));
        ready >> port >> tls_port;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};
}  // namespace

TEST(HttpClientPeers, NginxLengthChunkedAndRedirects) {
    Nginx nginx;
    ASSERT_TRUE(nginx.process->ok()) << nginx.process->error();
    ASSERT_TRUE(wait_for_listener(nginx.port)) << read_file(nginx.dir / "error.log");

    auto plain = send(HttpRequest(HttpMethod::Get, nginx.url("/file.txt")));
    ASSERT_TRUE(plain) << plain.error().debug();
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->header("Content-Length"), std::to_string(nginx.file_text.size()));
    EXPECT_EQ(body_text(*plain), nginx.file_text);

    auto chunked = send(HttpRequest(HttpMethod::Get, nginx.url("/chunked/file.txt")));
    ASSERT_TRUE(chunked) << chunked.error().debug();
    EXPECT_EQ(chunked->header("transfer-encoding"), "chunked");
    std::string want = nginx.file_text;
    for (std::size_t p = 0; (p = want.find("text", p)) != std::string::npos;) want.replace(p, 4, "TEXT");
    EXPECT_EQ(body_text(*chunked), want);

    auto missing = send(HttpRequest(HttpMethod::Get, nginx.url("/nope")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/r301", "GET [] []"},
        {"/r302", "GET [] []"},
        {"/r303", "GET [] []"},
        {"/r307", "POST [5] [text/plain]"},
        {"/r308", "POST [5] [text/plain]"},
        {"/hop", "GET [] []"},  // 302 drops the body before the 307 repeats the request
    };
    for (const auto& c : cases) {
        HttpRequest req = HttpRequest(HttpMethod::Post, nginx.url(c.path)).header("Content-Type", "text/plain");
        req.body = {'h', 'e', 'l', 'l', 'o'};
        auto r = send(std::move(req));
        ASSERT_TRUE(r) << c.path << ": " << r.error().debug();
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_EQ(body_text(*r), c.want) << c.path;
    }
}

TEST(HttpClientPeers, NginxOverTlsWithATestCa) {
    Nginx nginx(true);
    ASSERT_TRUE(nginx.process && nginx.process->ok());
    ASSERT_TRUE(wait_for_listener(nginx.port) && wait_for_listener(nginx.tls_port)) << read_file(nginx.dir / "error.log");
    const std::string https = "https://localhost:" + std::to_string(nginx.tls_port);

    auto untrusted = send(HttpRequest(HttpMethod::Get, https + "/file.txt"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), PellixError::Kind::Socket);

    ASSERT_TRUE(add_trust_anchor_for_tests(read_file(nginx.dir / "nginx-ca.pem")));
    auto plain = send(HttpRequest(HttpMethod::Get, https + "/file.txt"));
    ASSERT_TRUE(plain) << plain.error().debug();
    EXPECT_EQ(body_text(*plain), nginx.file_text);

    // From http to https by an absolute location, then a chunked body over TLS.
    auto chunked = send(HttpRequest(HttpMethod::Get, nginx.url("/to-https")));
    ASSERT_TRUE(chunked) << chunked.error().debug();
    EXPECT_EQ(chunked->header("Transfer-Encoding"), "chunked");
    std::string want = nginx.file_text;
    for (std::size_t p = 0; (p = want.find("text", p)) != std::string::npos;) want.replace(p, 4, "TEXT");
    EXPECT_EQ(body_text(*chunked), want);

    // 308 to https, then a relative 307 there: the POST and its body survive both.
    HttpRequest post = HttpRequest(HttpMethod::Post, nginx.url("/to-https-post")).header("Content-Type", "text/xml");
    post.body = {'<', 'a', '/', '>'};
    auto echoed = send(std::move(post));
    ASSERT_TRUE(echoed) << echoed.error().debug();
    EXPECT_EQ(body_text(*echoed), "https POST [4] [text/xml]");
}

// ---------------------------------------------------------------- scripted peer

TEST(HttpClientPeers, RequestBytesOnTheWireAndUserInfoDropped) {
    Scripted peer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    ASSERT_TRUE(peer.peer->ok()) << peer.peer->error();
    std::string url = peer.url("/TSS/controller?action=2");
    url.insert(7, "user:secret@");
    HttpRequest req = HttpRequest(HttpMethod::Post, url)
                          .header("Cache-Control", "no-cache")
                          .header("Content-type", "text/xml; charset=\"utf-8\"")
                          .header("User-Agent", "InetURL/1.0");
    req.body = {'<', 'x', '/', '>'};
    auto r = send(std::move(req));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->text(), "ok");
    auto log = peer.requests();
    ASSERT_EQ(log.size(), 1u);
    const std::string host = "127.0.0.1:" + std::to_string(peer.peer->port());
    EXPECT_EQ(log[0], "{\"head\": \"POST /TSS/controller?action=2 HTTP/1.1\\r\\nHost: " + host +
                          "\\r\\nConnection: close\\r\\nContent-Length: 4\\r\\nCache-Control: no-cache\\r\\n"
                          "Content-type: text/xml; charset=\\\"utf-8\\\"\\r\\nUser-Agent: InetURL/1.0\", \"body\": \"<x/>\"}");
}

TEST(HttpClientPeers, RedirectLimit) {
    {
        Scripted peer({"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"});
        ASSERT_TRUE(peer.peer->ok());
        auto r = send(HttpRequest(HttpMethod::Get, peer.url("/start")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "HTTP request failed: too many redirects (>10)");
        EXPECT_EQ(peer.requests().size(), 11u);
    }
    {
        std::vector<std::string> replies(10, "HTTP/1.1 307 Temporary Redirect\r\nLocation: next\r\n\r\n");
        replies.push_back("HTTP/1.1 200 OK\r\n\r\ndone");
        Scripted peer(replies);
        ASSERT_TRUE(peer.peer->ok());
        auto r = send(HttpRequest(HttpMethod::Get, peer.url("/dir/start")));
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->text(), "done");
        auto log = peer.requests();
        ASSERT_EQ(log.size(), 11u);
        EXPECT_NE(log[1].find("GET /dir/next HTTP/1.1"), std::string::npos) << log[1];
    }
    {
        Scripted peer({"HTTP/1.1 301 Moved\r\nContent-Length: 3\r\n\r\nno!"});
        ASSERT_TRUE(peer.peer->ok());
        auto r = send(HttpRequest(HttpMethod::Get, peer.url()));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 301);
        EXPECT_EQ(r->text(), "no!");
    }
}

TEST(HttpClientPeers, MalformedAndOddReplies) {
    struct Case {
        const char* what;
        std::string reply;
        std::string error;     // empty: success with `body`
        std::string body;
        int status = 200;
    } cases[] = {
        {"close before head", "HTTP/1.1 200 OK\r\nContent-", "connection closed before HTTP headers were complete", ""},
        {"nothing at all", "", "connection closed before HTTP headers were complete", ""},
        {"non-UTF-8 head", "HTTP/1.1 200 OK\r\nX: \xC3\x28\r\n\r\n", "non-UTF-8 HTTP header block", ""},
        {"status 70000", "HTTP/1.1 70000 Big\r\n\r\n", "malformed HTTP status line: HTTP/1.1 70000 Big", ""},
        {"no code", "HTTP/1.1\r\n\r\n", "malformed HTTP status line: HTTP/1.1", ""},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         "malformed chunked HTTP body", ""},
        {"chunk shorter than size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab\r\n",
         "malformed chunked HTTP body", ""},
        {"no final chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "malformed chunked HTTP body", ""},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", "hello"},
        {"length shorter than data", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789", "", "01234"},
        {"length longer than data", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "", "0123"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n0123456789", "", "0123456789"},
        {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc", "", "abc"},
        {"length with plus", "HTTP/1.1 200 OK\r\ncontent-length: +3\r\n\r\nabcdef", "", "abc"},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", "", "", 204},
        {"code with plus", "HTTP/1.1 +201 Made\r\n\r\nx", "", "x", 201},
    };
    for (const auto& c : cases) {
        Scripted peer({c.reply});
        ASSERT_TRUE(peer.peer->ok());
        auto r = send(HttpRequest(HttpMethod::Get, peer.url()));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().debug();
            EXPECT_EQ(r->status, c.status) << c.what;
            EXPECT_EQ(body_text(*r), c.body) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind(), PellixError::Kind::Http) << c.what;
            EXPECT_EQ(error_text(r), c.error) << c.what;
        }
    }
}

TEST(HttpClientPeers, HeadAndBodyAreBounded) {
    {
        Scripted peer({"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n"});
        ASSERT_TRUE(peer.peer->ok());
        auto r = send(HttpRequest(HttpMethod::Get, peer.url()));
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r), "HTTP header block too large (over 65536 bytes)");
    }
    {
        Scripted peer({"HTTP/1.0 200 OK\r\n\r\n"}, 64 * 1024 * 1024 + 1);
        ASSERT_TRUE(peer.peer->ok());
        auto r = send(HttpRequest(HttpMethod::Get, peer.url()));
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r), "HTTP body too large (over 67108864 bytes)");
    }
}

TEST(HttpClientPeers, ConnectionRefusedIsASocketError) {
    // A bound socket that does not listen refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto r = send(HttpRequest(HttpMethod::Get, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
    EXPECT_EQ(r.error().message(), "device socket io failed");
}

// ---------------------------------------------------------------- https

namespace {
std::unique_ptr<PeerProcess> s_server(const TempDir& dir, const std::string& name) {
    velmora_base::Command cmd{.program = "openssl", .err = velmora_base::Stdio::null};
    for (const char* a : {"s_server", "-accept", "127.0.0.1:0", "-WWW", "-cert"}) cmd.arg(a);
    cmd.arg((dir / (name + ".pem")).string()).arg("-key").arg((dir / (name + ".key")).string());
    cmd.cwd = (dir / "www").string();
    return std::make_unique<PeerProcess>(cmd, "ACCEPT ");
}
}  // namespace

TEST(HttpClientPeers, HttpsTrustsOnlyItsAnchors) {
    TempDir dir;
    fs::create_directories(dir / "www");
    write_file(dir / "www/hi.txt", "hello over tls\n");
    ASSERT_TRUE(make_pki(dir.path(), "good", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(make_pki(dir.path(), "other", "DNS:other.example"));

    auto good = s_server(dir, "good");
    ASSERT_TRUE(good->ok()) << good->error();
    const std::string port = std::to_string(good->port());

    // Not yet trusted: the built-in anchors do not know the test CA.
    auto untrusted = send(HttpRequest(HttpMethod::Get, "https://127.0.0.1:" + port + "/hi.txt"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), PellixError::Kind::Socket);

    ASSERT_TRUE(add_trust_anchor_for_tests(read_file(dir / "good-ca.pem")));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto r = send(HttpRequest(HttpMethod::Get, "https://" + host + ":" + port + "/hi.txt"));
        ASSERT_TRUE(r) << host << ": " << r.error().debug();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->text(), "hello over tls\n");
    }

    // A certificate from a trusted CA that names another host is refused.
    ASSERT_TRUE(add_trust_anchor_for_tests(read_file(dir / "other-ca.pem")));
    auto other = s_server(dir, "other");
    ASSERT_TRUE(other->ok());
    auto mismatch = send(HttpRequest(HttpMethod::Get, "https://127.0.0.1:" + std::to_string(other->port()) + "/hi.txt"));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), PellixError::Kind::Socket);
}

// ---------------------------------------------------------------- Node's http (chunked)

TEST(HttpClientPeers, NodeChunkedReplies) {
    PeerProcess node(velmora_base::Command{.program = "/usr/bin/node", .args = {kTesting + "/http/chunked_server.js"}});
    ASSERT_TRUE(node.ok()) << node.error();
    const std::string base = "http://127.0.0.1:" + std::to_string(node.port());

    auto pieces = send(HttpRequest(HttpMethod::Get, base + "/pieces"));
    ASSERT_TRUE(pieces) << pieces.error().debug();
    EXPECT_EQ(pieces->status, 200);
    EXPECT_EQ(pieces->header("transfer-encoding"), "chunked");
    EXPECT_EQ(body_text(*pieces), "alphabetagamma");

    auto large = send(HttpRequest(HttpMethod::Get, base + "/large"));
    ASSERT_TRUE(large) << large.error().debug();
    std::string want;
    for (int i = 0; i < 20000; ++i) want += "0123456789";
    EXPECT_EQ(body_text(*large), want);

    HttpRequest post(HttpMethod::Post, base + "/echo");
    post.body = {'<', 'p', '/', '>'};
    auto echo = send(std::move(post));
    ASSERT_TRUE(echo) << echo.error().debug();
    EXPECT_EQ(body_text(*echo), "echo:<p/>");

    auto missing = send(HttpRequest(HttpMethod::Get, base + "/nothing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// ---------------------------------------------------------------- user-info in logs

TEST(HttpClientPeers, UserInfoNeverReachesTheLog) {
    auto stream = std::make_shared<std::ostringstream>();
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    {
        Scripted peer({"HTTP/1.1 302 Found\r\nLocation: http://other:pw2@127.0.0.1:1/next\r\nContent-Length: 0\r\n\r\n"});
        ASSERT_TRUE(peer.peer->ok());
        std::string url = peer.url("/start");
        url.insert(7, "user:secret@");
        auto r = send(HttpRequest(HttpMethod::Get, url));
        // The redirect target refuses the connection; what matters is what was logged.
        EXPECT_FALSE(r);
        auto bad = send(HttpRequest(HttpMethod::Get, "http://user:secret@host:99999/"));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), "invalid URL `http://host:99999/`: invalid port");
    }
    spdlog::set_default_logger(previous);
    const std::string text = stream->str();
    EXPECT_NE(text.find("following 302 redirect to http://127.0.0.1:1/next"), std::string::npos) << text;
    EXPECT_NE(text.find("GET http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw2"), std::string::npos) << text;
}

}  // namespace http_peer_test
