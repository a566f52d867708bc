// The TLS upgrade of device connections against real TLS servers (OpenSSL's
// s_server and GnuTLS's gnutls-serv), each requiring our client certificate.
#include "iphone_fixture.hpp"

#include "pellix/pellix.hpp"
#include "pellix/sni.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace device_tls_test {

using namespace pellix;
using namespace iphone_test;

namespace {

std::string pki_path(std::string_view name) { return (pki() / std::string(name)).string(); }

// Opens a plain, not yet encrypted connection to a local server. The port is a parameter of the
// coroutine and not a capture, so the coroutine frame holds its own copy.
Result<Pellix> tcp_connection(int port) {
    return run([](int port) -> velmora_base::Task<Result<Pellix>> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket s(ex);
        boost::system::error_code ec;
        // redirect_error puts a refused connection into ec, where it becomes an ordinary error
        // result instead of an exception.
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)},
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(PellixError(IoError::from(ec)));
        co_return Pellix(make_tcp_stream(std::move(s)), "velmora");
    }(port));
}

// Writes a line through the connection's stream and reads until a line comes back.
std::string exchange(Pellix& c, std::string_view line) {
    // The text is copied into the coroutine, but the connection is taken by reference and must
    // outlive the call.
    return run([](Pellix& c, std::string line) -> velmora_base::Task<std::string> {
        auto bytes = std::vector<std::uint8_t>(line.begin(), line.end());
        if (!co_await c.send_raw(bytes)) co_return "<write failed>";
        std::string got;
        while (got.find('\n') == std::string::npos) {
            // Reading one byte at a time stops exactly at the newline and leaves later data in the
            // stream.
            auto b = co_await c.read_raw(1);
            // The error is appended to what had arrived, so a failed comparison prints both.
            if (!b) co_return got + "<" + b.error().debug() + ">";
            got.push_back(static_cast<char>((*b)[0]));
        }
        co_return got;
    }(c, std::string(line)));
}

// Starts a server that demands a client certificate (-Verify), breaks off when it does not check
// out (-verify_return_error) and sends lines back reversed (-rev). Port 0 lets the kernel choose,
// and the port is picked up after "ACCEPT " in the output. It serves one connection and exits, so
// a test needs a new server for every attempt.
std::unique_ptr<PeerProcess> s_server(std::vector<std::string> extra, std::string_view cert = "device.pem",
                                      std::string_view key = "device.key", std::string_view ca = "root.pem") {
    velmora_base::Command cmd{.program = "openssl",
                              .args = {"s_server", "-accept", "127.0.0.1:0", "-cert", pki_path(cert), "-key",
                                       pki_path(key), "-CAfile", pki_path(ca), "-Verify", "1",
                                       "-verify_return_error", "-rev", "-naccept", "1"}};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    // An empty configuration keeps the machine's own OpenSSL settings from changing protocol
    // versions or security levels.
    cmd.env["OPENSSL_CONF"] = "/dev/null";
    return std::make_unique<PeerProcess>(cmd, "ACCEPT ");
}

// The IPv4 port a process listens on, found among the kernel's listening sockets by
// the inodes of its descriptors; 0 when there is none. gnutls-serv binds port 0 when
// asked to but reports it as 0.
int listening_port(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    // If the directory can't be opened, the loop does not run, the set stays empty and the result
    // is 0.
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
        // A descriptor can be closed between the listing and this call; ec then makes the next
        // check skip it.
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // The inode is what stands between the brackets: "socket:[12345]" has 14 characters, so 14
        // - 9 = 5 are taken from position 8.
        if (!ec && target.starts_with("socket:[") && target.ends_with(']'))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    // This table covers the process's whole network namespace, not just its own sockets, hence the
    // match by inode. IPv6 sockets are in a separate table.
    std::ifstream table(proc / "net" / "tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream row(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        row >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
        const auto colon = local.find(':');
        // Address and port are in hexadecimal: "0100007F:1F90" gives port 8080.
        if (colon != std::string::npos) return std::stoi(local.substr(colon + 1), nullptr, 16);
    }
    return 0;
}

}  // namespace

// Runs the same session once per protocol version, because client certificates are handled at
// different points of the TLS 1.2 and 1.3 handshakes.
TEST(DeviceTls, OpensslServerRequiringOurCertificate) {
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto server = s_server({version});
        ASSERT_TRUE(server->ok()) << server->error();
        auto conn = tcp_connection(server->port());
        ASSERT_TRUE(conn.has_value());
        auto r = run(conn->start_session(record(), false));
        ASSERT_TRUE(r.has_value()) << version << " " << r.error().debug();
        // The reversed text shows that data passes both ways after the upgrade. The newline stays
        // at the end, where exchange looks for it.
        EXPECT_EQ(exchange(*conn, "hello device\n"), "ecived olleh\n") << version;
    }
}

TEST(DeviceTls, ShaOneRecordsAsOlderPhonesMakeThem) {
    // The server side needs its own level lowered to load and check SHA-1
    // certificates; ours is lowered on every device context.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        // The server is given the SHA-1 root as its CA, as it has to check sha1_host.pem against
        // it.
        auto server = s_server({version, "-cipher", "DEFAULT@SECLEVEL=0"}, "sha1_device.pem", "sha1_device.key",
                               "sha1_root.pem");
        ASSERT_TRUE(server->ok()) << server->error();
        auto conn = tcp_connection(server->port());
        ASSERT_TRUE(conn.has_value());
        auto pf = record("sha1_device.pem", "sha1_host.pem", "sha1_host.key", "sha1_root.pem");
        // Chained rather than pinned, so the SHA-1 chain check runs too.
        pf.device_certificate.clear();
        auto r = run(conn->start_session(pf, false));
        ASSERT_TRUE(r.has_value()) << version << " " << r.error().debug();
        EXPECT_EQ(exchange(*conn, "abc\n"), "cba\n");
    }
}

TEST(DeviceTls, ServerRefusesAHostCertificateOfAnotherRoot) {
    // With TLS 1.2 the client's handshake completes after the server has judged its certificate,
    // so the refusal reaches start_session. With TLS 1.3 the client can finish first and would see
    // it on a later read.
    auto server = s_server({"-tls1_2"});
    ASSERT_TRUE(server->ok());
    auto conn = tcp_connection(server->port());
    ASSERT_TRUE(conn.has_value());
    // The device certificate stays pinned, so only the server's check can fail.
    auto r = run(conn->start_session(record("device.pem", "rogue.pem", "rogue.key"), false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
    // A failed handshake uses up the stream. The connection does not fall back to plain text, and
    // a second attempt, even with a good record, finds nothing to work on.
    EXPECT_EQ(conn->socket(), nullptr);
    auto again = run(conn->start_session(record(), false));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), PellixError::Kind::NoEstablishedConnection);
}

TEST(DeviceTls, WeRefuseAServerOfAnotherRoot) {
    // The server presents a certificate from another root, so this time the check that fails is
    // ours.
    auto server = s_server({"-tls1_3"}, "rogue.pem", "rogue.key");
    ASSERT_TRUE(server->ok());
    auto conn = tcp_connection(server->port());
    auto r = run(conn->start_session(record(), false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
    // The pointer is checked before the next line uses it. Looking for "certificate" in the text
    // tells a rejected certificate from a connection that merely dropped.
    ASSERT_NE(r.error().get<IoError>(), nullptr);
    EXPECT_NE(r.error().get<IoError>()->text.find("certificate"), std::string::npos) << r.error().debug();
}

TEST(DeviceTls, GnutlsServer) {
    for (const char* priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.3"}) {
        // gnutls-serv reports on standard error; exec keeps the pid the one we kill and
        // whose socket we look up.
        velmora_base::Command cmd{.program = "/bin/sh",
                                  .args = {"-c", "exec \"$0\" \"$@\" 2>&1", "gnutls-serv", "--echo", "-p", "0", "--x509certfile",
                                           pki_path("chained.pem"), "--x509keyfile", pki_path("chained.key"),
                                           "--x509cafile", pki_path("root.pem"), "--require-client-cert",
                                           std::string("--priority=") + priority}};
        // The constructor is given the line that announces the IPv4 listener; the lookup below
        // needs that socket to exist already.
        PeerProcess server(cmd, "Echo Server listening on IPv4");
        ASSERT_TRUE(server.ok()) << server.error();
        const int port = listening_port(server.pid());
        ASSERT_NE(port, 0);
        auto conn = tcp_connection(port);
        ASSERT_TRUE(conn.has_value());
        auto r = run(conn->start_session(record(), false));
        ASSERT_TRUE(r.has_value()) << priority << " " << r.error().debug();
        // With --echo the line returns as sent, unlike the reversed lines from s_server.
        EXPECT_EQ(exchange(*conn, "ping\n"), "ping\n") << priority;
    }
}

// Each row pairs a certificate with a key that can't be used. The errors arise while the TLS
// configuration is built, before the stream is taken, so the connection keeps it.
TEST(DeviceTls, ConfigErrorsLeaveThePlainStream) {
    struct Case {
        std::string key;
        std::string host_cert;
        PellixError::Kind want;
    } cases[] = {
        {"host.pem", "host.pem", PellixError::Kind::PemParseFailed},       // no key section at all
        {"host_enc8.key", "host.pem", PellixError::Kind::PemParseFailed},  // encrypted: skipped, no prompt
        {"host_enc1.key", "host.pem", PellixError::Kind::PemParseFailed},
        {"other.key", "host.pem", PellixError::Kind::Tls},  // does not fit the certificate
    };
    for (const auto& c : cases) {
        // No server is needed: the far end of the pipe stays silent, as no handshake should get as
        // far as sending.
        auto [ours, theirs] = duplex_pipe(velmora_base::runtime_executor());
        Pellix conn(std::move(ours), "velmora");
        auto r = run(conn.start_session(record("device.pem", c.host_cert, c.key), false));
        ASSERT_FALSE(r.has_value()) << c.key;
        EXPECT_EQ(r.error().kind(), c.want) << c.key << " " << r.error().debug();
        // This is the contrast to a failed handshake, after which socket() is null.
        EXPECT_NE(conn.socket(), nullptr) << c.key;
    }
    auto pf = record();
    // Three bytes that are no certificate. The configuration is built directly here, and a bad
    // root counts as a Tls error, not as PemParseFailed like an unreadable key.
    pf.root_certificate = {1, 2, 3};
    auto cfg = sni::create_client_config(pf);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().kind(), PellixError::Kind::Tls);
}

TEST(DeviceTls, LegacyFlagOnlyWarns) {
    auto server = s_server({"-tls1_3"});
    ASSERT_TRUE(server->ok());
    auto conn = tcp_connection(server->port());
    // The second argument is the legacy flag. The server speaks TLS 1.3 alone, so a working
    // session shows that the flag does not hold the client to older versions.
    auto r = run(conn->start_session(record(), true));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(exchange(*conn, "xy\n"), "yx\n");
}

}  // namespace device_tls_test
