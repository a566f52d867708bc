// Our HTTP/2 client against nghttpd, an independent server: it must accept our
// preface, SETTINGS, WINDOW_UPDATE and HEADERS as valid frames, and we must handle
// its SETTINGS, acknowledgement and stream reset. Its verbose log is our decoder of
// record for the frames we wrote.

#include "pellix/xpc/http2.hpp"

#include "xpc_test_support.hpp"

#include <velmora_base/process.hpp>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace http2_nghttpd_test {

using namespace pellix;
using namespace xpc_test;

namespace {

bool have_nghttpd() { return ::access("/usr/sbin/nghttpd", X_OK) == 0 || ::access("/usr/bin/nghttpd", X_OK) == 0; }

// The port a process listens on, found through its socket inodes in /proc.
std::optional<std::uint16_t> listening_port(pid_t pid) {
    std::set<std::string> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[256];
            ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string t(target, std::size_t(n));
            if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(d);
    }
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state == "0A" && inodes.contains(inode))
            return std::uint16_t(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return std::nullopt;
}

struct Nghttpd {
    velmora_base::Child child;
    std::uint16_t port;

    Nghttpd(velmora_base::Child c, std::uint16_t p) : child(std::move(c)), port(p) {}
    Nghttpd(Nghttpd&&) noexcept = default;
    // A failed assertion must not leave the server running.
    ~Nghttpd() { child.kill(); }
};

std::optional<Nghttpd> start_nghttpd(asio::io_context& ctx, std::vector<std::string> extra) {
    velmora_base::Command cmd;
    cmd.program = "nghttpd";
    cmd.args = {"--no-tls", "-v", "-a", "127.0.0.1"};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.args.push_back("0");
    cmd.in = velmora_base::Stdio::null;
    cmd.out = velmora_base::Stdio::pipe;
    cmd.err = velmora_base::Stdio::null;
    auto child = velmora_base::spawn(ctx.get_executor(), cmd);
    if (!child) return std::nullopt;
    for (int i = 0; i < 500; ++i) {
        if (auto port = listening_port(child->pid())) return Nghttpd(std::move(*child), *port);
        ::usleep(10000);
    }
    child->kill();
    return std::nullopt;
}

Task<std::string> stop(Nghttpd& server) {
    server.child.kill();
    (void)co_await server.child.wait();
    co_return co_await velmora_base::read_to_end(*server.child.stdout_pipe);
}

Task<std::optional<Http2Client>> connect_to(asio::io_context& ctx, std::uint16_t port) {
    asio::ip::tcp::socket s(ctx);
    asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    co_await s.async_connect(to, asio::use_awaitable);
    s.set_option(asio::ip::tcp::no_delay(true));
    auto c = co_await Http2Client::create(make_tcp_stream(std::move(s)));
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
}

}  // namespace

TEST(Http2AgainstNghttpd, OpeningFramesAreValidAndAResetIsReported) {
    if (!have_nghttpd()) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
    std::string log;
    run([&](asio::io_context& ctx) -> Task<void> {
        auto server = start_nghttpd(ctx, {});
        CO_ASSERT_TRUE(server.has_value());
        auto c = co_await connect_to(ctx, server->port);
        CO_ASSERT_TRUE(c.has_value());
        std::vector<http2::Setting> settings;
        settings.push_back(http2::Setting::MaxConcurrentStreams(100));
        settings.push_back(http2::Setting::InitialWindowSize(1048576));
        CO_ASSERT_TRUE((co_await c->set_settings(std::move(settings), 0)).has_value());
        CO_ASSERT_TRUE((co_await c->window_update(983041, 0)).has_value());
        CO_ASSERT_TRUE((co_await c->open_stream(1)).has_value());

        // Its SETTINGS (acknowledged by us), its acknowledgement of ours, then the reset
        // of a stream whose empty header block is no HTTP request.
        XpcResult<void> r;
        int handled = 0;
        while ((r = co_await c->pump()).has_value()) ++handled;
        EXPECT_EQ(handled, 2);
        EXPECT_EQ(r.error().message(), "stream reset");
        co_await sleep_ms(50);
        log = co_await stop(*server);
    });
    EXPECT_NE(log.find("recv SETTINGS frame <length=12, flags=0x00, stream_id=0>"), std::string::npos) << log;
    EXPECT_NE(log.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos);
    EXPECT_NE(log.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]"), std::string::npos);
    EXPECT_NE(log.find("recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>"), std::string::npos);
    EXPECT_NE(log.find("(window_size_increment=983041)"), std::string::npos);
    EXPECT_NE(log.find("recv HEADERS frame <length=0, flags=0x04, stream_id=1>"), std::string::npos);
    EXPECT_NE(log.find("recv SETTINGS frame <length=0, flags=0x01, stream_id=0>"), std::string::npos)
        << "our acknowledgement was not seen";
    EXPECT_EQ(log.find("GOAWAY"), std::string::npos) << "the server found a connection error";
}

TEST(Http2AgainstNghttpd, AnUnknownSettingFailsTheParse) {
    if (!have_nghttpd()) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
    run([&](asio::io_context& ctx) -> Task<void> {
        // -c makes the server announce SETTINGS_HEADER_TABLE_SIZE, which this client
        // does not accept.
        auto server = start_nghttpd(ctx, {"-c", "8192"});
        CO_ASSERT_TRUE(server.has_value());
        auto c = co_await connect_to(ctx, server->port);
        CO_ASSERT_TRUE(c.has_value());
        auto r = co_await c->pump();
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "unknown http setting type: 1");
        (void)co_await stop(*server);
    });
}

}  // namespace http2_nghttpd_test
