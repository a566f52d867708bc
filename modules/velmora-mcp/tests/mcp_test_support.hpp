/*
 * Hosts the MCP server inside the test process and talks to it over loopback TCP. A TestServer
 * publishes the port it was given through `port()`; a test then builds request text with
 * `http_request` and the header helpers, sends it with `raw_exchange`, and takes the answer apart
 * with `header_value` and `dechunk`. The exchange blocks the calling thread until the connection
 * ends, while the server works on threads of its own, so a request has to make the server close.
 */
#pragma once
// A server on its own io_context for tests, and a raw HTTP client that shows us the
// bytes on the wire.

#include "velmora_mcp/lib.hpp"
#include "velmora_mcp/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velmora_mcp::testing {

namespace asio = boost::asio;

/// Runs `start_sse_server` on port 0 with two threads of its own.
class TestServer {
public:
    explicit TestServer(HostHooks hooks = {}, ServerOptions options = {},
                        std::optional<std::string> scrcpy_server = std::nullopt) {
        std::promise<std::uint16_t> bound;
        auto bound_future = bound.get_future();
        // Replaces any `on_listening` the caller passed in. It has to fire once, since a promise
        // takes a single value and the constructor waits for it below.
        options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
        result_ = asio::co_spawn(io_,
                                 start_sse_server(0, std::move(scrcpy_server), token_, std::make_shared<KeyboardSlot>(),
                                                  std::move(hooks), std::move(options)),
                                 asio::use_future);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        port_ = bound_future.get();
    }
    ~TestServer() { stop(); }

    std::uint16_t port() const { return port_; }

    /// Cancels the token and waits for the server to end.
    std::expected<void, std::string> stop() {
        // The destructor calls this again after an explicit stop. The stored outcome is returned
        // then, because the future gives its value once and the threads are already joined.
        if (stopped_) return outcome_;
        stopped_ = true;
        token_.cancel();
        // Wait for the coroutine before stopping `io_`: its last steps still need the threads in
        // `run()`, and stopping first could leave this wait without an end.
        outcome_ = result_.get();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        return outcome_;
    }

private:
    asio::io_context io_;
    // Keeps `run()` from returning whenever the server has nothing queued.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    velmora_base::CancellationToken token_;
    std::future<std::expected<void, std::string>> result_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
    std::expected<void, std::string> outcome_;
};

struct RawResponse {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;  // as sent (chunked bodies stay chunked)
};

/// Sends `request` as is on a new connection and reads until the server closes it.
inline RawResponse raw_exchange(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(request));
    std::string all;
    boost::system::error_code ec;
    // End of file is the expected finish here; taking `ec` keeps it from being thrown.
    asio::read(s, asio::dynamic_buffer(all), ec);
    RawResponse r;
    auto split = all.find("\r\n\r\n");
    r.head = all.substr(0, split);
    r.body = split == std::string::npos ? "" : all.substr(split + 4);
    // In `HTTP/1.1 200 OK` the code sits at offset 9, after eight characters of version and a
    // blank. An answer of 12 bytes or fewer leaves `status` at 0.
    if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
    return r;
}

/// A request with Connection: close, so the server's answer ends with the connection.
inline std::string http_request(std::string_view method, std::uint16_t port, std::string_view body = {},
                                std::vector<std::string> headers = {}, std::string_view path = "/mcp",
                                bool with_host = true) {
    std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    if (with_host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (auto& h : headers) r += h + "\r\n";
    r += "Connection: close\r\n";
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})";

inline std::vector<std::string> post_headers(std::string session = {}) {
    std::vector<std::string> h{"Content-Type: application/json", "Accept: application/json, text/event-stream"};
    if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
    return h;
}

inline std::string header_value(const std::string& head, std::string_view name) {
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto h = lower(head);
    // The leading line break ties the name to the start of a header line, so `type` does not match
    // inside `Content-Type`.
    auto key = "\r\n" + lower(std::string(name)) + ": ";
    auto at = h.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    // Positions come from the lowered copy but the value is cut from `head`, which keeps its case.
    // For the last header no line break follows, and `substr` runs to the end.
    return head.substr(start, head.find("\r\n", start) - start);
}

/// The payload of a chunked body, chunks joined.
inline std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto eol = body.find("\r\n", pos);
        auto size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) break;
        out += body.substr(eol + 2, size);
        // For `5\r\nhello\r\n0\r\n\r\n` the first line break is at 1, the data at 3 to 7, and
        // `pos` becomes 1 + 2 + 5 + 2 = 10, where the zero size ends the loop.
        pos = eol + 2 + size + 2;
    }
    return out;
}

}  // namespace velmora_mcp::testing
