/*
 * Drives the MCP HTTP endpoint over real loopback sockets and checks status codes, headers and the
 * raw bytes of its event streams. Each test starts its own server, and those that need a session
 * first send an initialize request and then repeat the returned id in a header. Where one finished
 * answer is enough, raw_exchange fetches it whole; tests that look at a stream while it is still
 * open hold their own socket and read until a marker shows up. Deleting the session or stopping
 * the server comes last in a test, because the requests before it need both alive.
 */
#include "mcp_test_support.hpp"

#include "velmora_core/control.hpp"

#include <gtest/gtest.h>

namespace velmora_mcp::endpoint_test {
namespace {

using namespace velmora_mcp::testing;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens a session over raw HTTP and returns its id.
std::string initialize(std::uint16_t port) {
    // A function that returns a value cannot use ASSERT, so a refusal is recorded here and the
    // caller carries on with whatever id the head holds.
    auto r = raw_exchange(port, http_request("POST", port, kInitialize, post_headers()));
    EXPECT_EQ(r.status, 200) << r.head;
    return header_value(r.head, "Mcp-Session-Id");
}

// The JSON messages of an event-stream body.
std::vector<Json> events(const std::string& chunked) {
    std::vector<Json> out;
    auto text = dechunk(chunked);
    std::size_t pos = 0;
    // An event is "data: " plus JSON plus a blank line. For "data: {}\n\n" at 0, end is 8 and
    // substr(6, 2) gives "{}". The retry block has no "data: " and is skipped. Without a closing
    // blank line the rest of the text is parsed, and the search from npos then ends the loop. Text
    // that is not JSON throws and fails the test.
    while ((pos = text.find("data: ", pos)) != std::string::npos) {
        auto end = text.find("\n\n", pos);
        out.push_back(Json::parse(text.substr(pos + 6, end - pos - 6)));
        pos = end;
    }
    return out;
}

TEST(Endpoint, InitializeAnswersOnAnEventStream) {
    TestServer server;
    auto r = raw_exchange(server.port(), http_request("POST", server.port(), kInitialize, post_headers()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header_value(r.head, "Content-Type"), "text/event-stream");
    EXPECT_EQ(header_value(r.head, "Transfer-Encoding"), "chunked");
    auto session = header_value(r.head, "Mcp-Session-Id");
    EXPECT_EQ(session.size(), 32u);
    auto text = dechunk(r.body);
    // The reconnect delay has to lead the stream, ahead of the first message.
    EXPECT_TRUE(text.starts_with("retry: 3000\n\n")) << text;
    auto msgs = events(r.body);
    // Stops the test here if there is no message, since the lines below index msgs[0].
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["id"], 1);
    EXPECT_EQ(msgs[0]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(msgs[0]["result"]["serverInfo"]["name"], "velmora");
    // The zero-length chunk shows that the server ends a POST's stream once the answer is out,
    // instead of leaving it open.
    EXPECT_TRUE(r.body.ends_with("0\r\n\r\n"));
}

TEST(Endpoint, OtherPathsAreNotFound) {
    TestServer server;
    EXPECT_EQ(raw_exchange(server.port(), http_request("GET", server.port(), {}, {}, "/")).status, 404);
    EXPECT_EQ(raw_exchange(server.port(), http_request("POST", server.port(), kInitialize, post_headers(), "/mcp/x"))
                  .status,
              404);
    EXPECT_EQ(raw_exchange(server.port(), http_request("GET", server.port(), {}, {}, "/sse")).status, 404);
    // A query string does not change the path.
    EXPECT_EQ(raw_exchange(server.port(), http_request("POST", server.port(), kInitialize, post_headers(), "/mcp?x=1"))
                  .status,
              200);
    // This path is served for other methods, so the refusal concerns the method: 405, not 404.
    EXPECT_EQ(raw_exchange(server.port(), http_request("PUT", server.port(), "{}", post_headers())).status, 405);
}

TEST(Endpoint, ForeignOriginsAndHostsAreRefused) {
    TestServer server;
    auto port = server.port();
    // Sends a valid initialize with extra header lines and returns the status, so that a 403 can
    // come only from those lines. With with_host false the helper's own Host line is left out and
    // the case supplies one, or none.
    auto with = [&](std::vector<std::string> extra, bool with_host = true) {
        auto h = post_headers();
        h.insert(h.end(), extra.begin(), extra.end());
        return raw_exchange(port, http_request("POST", port, kInitialize, h, "/mcp", with_host)).status;
    };
    EXPECT_EQ(with({"Origin: https://evil.example"}), 403);
    EXPECT_EQ(with({"Origin: null"}), 403);
    // The next two names begin like a loopback host but go on into another domain. They fail if
    // the check compares prefixes instead of the whole host.
    EXPECT_EQ(with({"Origin: http://localhost.evil.example"}), 403);
    EXPECT_EQ(with({"Origin: http://127.0.0.1.nip.io:8080"}), 403);
    EXPECT_EQ(with({"Origin: file://"}), 403);
    // Scheme and port of a loopback origin are free: a page served locally from another port may
    // call the endpoint.
    EXPECT_EQ(with({"Origin: http://localhost:5173"}), 200);
    EXPECT_EQ(with({"Origin: http://127.0.0.1"}), 200);
    EXPECT_EQ(with({"Origin: https://[::1]:8443"}), 200);
    EXPECT_EQ(with({"Host: evil.example:" + std::to_string(port)}, false), 403);
    // Host is stricter than Origin: the name is loopback, but the port must be the server's own.
    EXPECT_EQ(with({"Host: 127.0.0.1:1"}, false), 403);
    EXPECT_EQ(with({"Host: localhost:" + std::to_string(port)}, false), 200);
    EXPECT_EQ(with({}, false), 403);
}

TEST(Endpoint, SessionRules) {
    TestServer server;
    auto port = server.port();
    auto list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
    // A missing session id is a malformed request, 400, while an id the server does not know is
    // 404, which tells a client to initialize again.
    EXPECT_EQ(raw_exchange(port, http_request("POST", port, list, post_headers())).status, 400);
    EXPECT_EQ(raw_exchange(port, http_request("POST", port, list, post_headers("feedfeed"))).status, 404);

    auto session = initialize(port);
    // A notification has no id, so there is nothing to answer: 202 and an empty body instead of a
    // stream.
    auto note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    auto accepted = raw_exchange(port, http_request("POST", port, note, post_headers(session)));
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, "");

    auto r = raw_exchange(port, http_request("POST", port, list, post_headers(session)));
    EXPECT_EQ(r.status, 200);
    auto msgs = events(r.body);
    ASSERT_EQ(msgs.size(), 1u);
    // The number of tools is pinned; adding or removing one means changing it here too.
    EXPECT_EQ(msgs[0]["result"]["tools"].size(), 32u);

    // The request itself is well formed, so the error arrives as a message on the event stream.
    // The parse failure below is answered with a plain JSON body instead.
    auto unknown = raw_exchange(
        port, http_request("POST", port, R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})", post_headers(session)));
    EXPECT_EQ(events(unknown.body).at(0)["error"]["code"], -32601);

    auto bad = raw_exchange(port, http_request("POST", port, "{not json", post_headers(session)));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(Json::parse(bad.body)["error"]["code"], -32700);

    // The session is valid but Accept lacks text/event-stream, the form in which answers are sent.
    auto no_stream = raw_exchange(
        port, http_request("POST", port, list, {"Content-Type: application/json", "Accept: application/json",
                                                "Mcp-Session-Id: " + session}));
    EXPECT_EQ(no_stream.status, 406);

    auto version = post_headers(session);
    version.push_back("MCP-Protocol-Version: 1999-01-01");
    EXPECT_EQ(raw_exchange(port, http_request("POST", port, list, version)).status, 400);

    // Must stay last, since it ends the session that the checks above use. The id is then as
    // unknown as one never issued, for a second DELETE as well.
    EXPECT_EQ(raw_exchange(port, http_request("DELETE", port, {}, {"Mcp-Session-Id: " + session})).status, 200);
    EXPECT_EQ(raw_exchange(port, http_request("POST", port, list, post_headers(session))).status, 404);
    EXPECT_EQ(raw_exchange(port, http_request("DELETE", port, {}, {"Mcp-Session-Id: " + session})).status, 404);
}

// Hostile documents end in a JSON-RPC error answer, and the server goes on serving:
// an initialize whose params nest 100,000 arrays, and a "jsonrpc" that is no string.
TEST(Endpoint, DeepOrMistypedRequestsAreAnsweredAndTheServerLives) {
    TestServer server;
    auto port = server.port();
    std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)";
    // The brackets balance, so the document is valid JSON and its depth alone can be the cause of
    // the parse error.
    deep.append(100000, '[');
    deep.append(100000, ']');
    deep += "}";
    auto r = raw_exchange(port, http_request("POST", port, deep, post_headers()));
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(Json::parse(r.body)["error"]["code"], -32700);

    // Each of these is valid JSON, so parsing succeeds and the refusal is -32600, invalid request,
    // not -32700. The last one has the right type but the wrong version.
    for (std::string_view version : {R"(2)", R"(["2.0"])", R"({"v":"2.0"})", R"(null)", R"("1.0")"}) {
        auto body = std::string(R"({"jsonrpc":)") + std::string(version) + R"(,"id":1,"method":"initialize"})";
        auto bad = raw_exchange(port, http_request("POST", port, body, post_headers()));
        EXPECT_EQ(bad.status, 400) << version << ": " << bad.head;
        // A body sent with another status may not be JSON, and parsing it would throw and skip the
        // remaining versions.
        if (bad.status == 400) {
            EXPECT_EQ(Json::parse(bad.body)["error"]["code"], -32600) << version;
        }
    }

    EXPECT_EQ(initialize(port).size(), 32u);
}

TEST(Endpoint, StandaloneStreamCarriesKeepAlivesUntilTheSessionEnds) {
    ServerOptions options;
    // Short, so that the first keep-alive comes almost at once.
    options.keep_alive = 20ms;
    TestServer server({}, options);
    auto port = server.port();
    auto session = initialize(port);

    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(http_request("GET", port, {}, {"Accept: text/event-stream", "Mcp-Session-Id: " + session})));
    std::string got;
    // A marker may be split over two reads, so the search covers everything received so far. If
    // the server closes early, read_some throws, which ends the loop.
    while (got.find(": keep-alive") == std::string::npos) {
        char buf[512];
        auto n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
    EXPECT_NE(got.find("retry: 3000"), std::string::npos);

    // Ending the session ends its stream.
    EXPECT_EQ(raw_exchange(port, http_request("DELETE", port, {}, {"Mcp-Session-Id: " + session})).status, 200);
    boost::system::error_code ec;
    // Appends to what is already in got and reads until the connection closes. The error code
    // takes the end of file, which would throw otherwise.
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_TRUE(got.ends_with("0\r\n\r\n"));
}

// An answer's stream head waits a moment for the answer so that both leave in one
// write; a call that takes longer gets its head long before its answer.
TEST(Endpoint, ASlowCallGetsItsStreamHeadBeforeItsAnswer) {
    asio::io_context phone_io;
    // A connected loopback pair plays the phone's control connection. Port 0 picks a free port,
    // and connect returns before accept is called because the listening socket queues the
    // connection.
    asio::ip::tcp::acceptor acceptor(phone_io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket phone_end(phone_io);
    phone_end.connect(acceptor.local_endpoint());
    auto control = std::make_shared<velmora_core::control::ControlStream>(acceptor.accept());
    // Drains whatever the server writes to the phone, so that a full socket buffer cannot stall a
    // swipe.
    std::thread phone([&phone_end] {
        char sink[4096];
        boost::system::error_code ec;
        while (!ec) phone_end.read_some(asio::buffer(sink), ec);
    });
    HostHooks hooks;
    hooks.current_android = [control] { return ConsoleView<AndroidHandle>::of({"phone", control, {1080, 2400}}); };
    {
        TestServer server(hooks);
        const auto port = server.port();
        const auto session = initialize(port);
        auto call = [&](std::string_view arguments) {
            return http_request("POST", port,
                                R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"velmora_swipe",)"
                                R"("arguments":)" + std::string(arguments) + "}}",
                                post_headers(session));
        };
        // Once the console's phone is followed, a short swipe answers at once.
        std::string quick;
        // The server may not have picked up the phone yet when the first call arrives, so the call
        // is repeated every 20 ms for up to 20 seconds.
        for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            quick = raw_exchange(port, call(R"({"from_x":0.5,"from_y":0.8,"to_x":0.5,"to_y":0.2,"duration_ms":10})")).body;
            if (quick.find("Swiped") != std::string::npos) break;
        }
        ASSERT_NE(quick.find("Swiped"), std::string::npos) << quick;

        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        const auto started = Clock::now();
        // The swipe lasts 2000 ms. A head held back for the answer would arrive after about that
        // time and miss the 1500 ms limit below.
        asio::write(s, asio::buffer(call(R"({"from_x":0.5,"from_y":0.8,"to_x":0.5,"to_y":0.2,"duration_ms":2000})")));
        std::string got;
        while (got.find("retry: 3000") == std::string::npos) {
            char buf[512];
            got.append(buf, s.read_some(asio::buffer(buf)));
        }
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        EXPECT_EQ(got.find("data: "), std::string::npos) << "the head came with the answer";
        EXPECT_LT(Clock::now() - started, 1500ms);
        while (!got.ends_with("0\r\n\r\n")) {
            char buf[512];
            got.append(buf, s.read_some(asio::buffer(buf)));
        }
        EXPECT_NE(got.find("Swiped"), std::string::npos) << got;
    }
    boost::system::error_code ec;
    // The hook and this function still hold the control stream, so the end of the server does not
    // close its socket. The shutdown makes the phone's read fail; without it join would wait
    // forever.
    control->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    phone.join();
}

TEST(Endpoint, BindFailureIsReportedAndStopFreesThePort) {
    std::uint16_t port;
    {
        TestServer first;
        port = first.port();
        // A second server on the same port fails at once with the system's text.
        asio::io_context io;
        auto second = asio::co_spawn(io,
                                     start_sse_server(port, std::nullopt, velmora_base::CancellationToken{},
                                                      std::make_shared<KeyboardSlot>(), HostHooks{}),
                                     asio::use_future);
        // Returns once the start coroutine has finished, so get() below does not block.
        io.run();
        auto result = second.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Address already in use");
        EXPECT_TRUE(first.stop());
    }
    // The port can be bound again.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4());
    // Connections closed a moment ago may linger in TIME_WAIT and would make the bind fail without
    // this option. On Linux it does not hide a socket that still listens.
    a.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(Endpoint, StopEndsAnOpenStream) {
    ServerOptions options;
    // The next keep-alive is far off, so the stream is idle when stop is called and has to be
    // woken for it.
    options.keep_alive = 10s;
    TestServer server({}, options);
    auto port = server.port();
    auto session = initialize(port);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(http_request("GET", port, {}, {"Accept: text/event-stream", "Mcp-Session-Id: " + session})));
    std::string got;
    while (got.find("retry: 3000") == std::string::npos) {
        char buf[512];
        got.append(buf, s.read_some(asio::buffer(buf)));
    }
    EXPECT_TRUE(server.stop());
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    // End of file, not a reset: the connection is closed in an orderly way.
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace velmora_mcp::endpoint_test
