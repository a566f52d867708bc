// The MCP endpoint: JSON-RPC over streamable HTTP with server-sent events, on
// 127.0.0.1 at "/mcp", and the frame hand-off between the server and the console.
//
// One POST carries one JSON-RPC message. A request is answered on an event stream
// that opens with "retry: 3000", carries comment keep-alives while the tool runs and
// closes after the response; notifications and responses get 202. GET opens the
// session's standalone stream, DELETE ends the session. Requests whose Host is not
// our own address, or whose Origin is not a local page, are refused: a web page the
// user visits must not be able to drive the phones through DNS rebinding.

#include "velmora_mcp/lib.hpp"

#include "device_ops.hpp"
#include "envelope.hpp"
#include "limits.hpp"

#include "velmora_base/connection_limit.hpp"
#include "velmora_base/http_request.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_mcp/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

namespace velmora_mcp {

namespace asio = velmora_base::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using velmora_base::CancellationToken;
using namespace boost::asio::experimental::awaitable_operators;

// ---- MirrorFrames ----------------------------------------------------------------

struct MirrorFrames::Pending {
    std::mutex mutex;
    std::map<std::uint64_t, velmora_base::Oneshot<std::optional<MirrorFrame>>::Sender> waiters;
};

namespace {
// Shared by every server in the process, so ids are never reused.
std::atomic<std::uint64_t> NEXT_ID{1};
}  // namespace

MirrorFrames::MirrorFrames() : pending(std::make_shared<Pending>()) {}

MirrorFrames::MirrorFrames(Request r) : request(std::move(r)), pending(std::make_shared<Pending>()) {}

Task<std::optional<MirrorFrame>> MirrorFrames::get(std::chrono::steady_clock::duration timeout) const {
    if (!request) co_return std::nullopt;
    const auto id = NEXT_ID.fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    auto [sender, receiver] = velmora_base::Oneshot<std::optional<MirrorFrame>>::make(ex);
    {
        std::lock_guard lock(pending->mutex);
        pending->waiters.insert_or_assign(id, std::move(sender));
    }
    request(id);
    auto got = co_await velmora_base::with_timeout(receiver.recv(), timeout);
    if (got && *got) co_return std::move(**got);  // a frame, or the console's explicit none
    std::lock_guard lock(pending->mutex);
    pending->waiters.erase(id);
    co_return std::nullopt;
}

void MirrorFrames::deliver(std::uint64_t id, std::optional<std::string> data, std::optional<std::string> diag) const {
    std::lock_guard lock(pending->mutex);
    auto it = pending->waiters.find(id);
    if (it == pending->waiters.end()) return;
    auto sender = std::move(it->second);
    pending->waiters.erase(it);
    if (!data)
        sender.send(std::nullopt);
    else
        sender.send(MirrorFrame{std::move(*data), diag.value_or("")});
}

std::size_t MirrorFrames::pending_count() const {
    std::lock_guard lock(pending->mutex);
    return pending->waiters.size();
}

// ---- The endpoint ----------------------------------------------------------------

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
// A connection turned away: come back after this many seconds.
constexpr std::string_view kRetryAfter = "1";
constexpr int kServerBusy = -32000;

struct McpSession {
    std::string id;
    std::shared_ptr<VelmoraMcp> handler;
    CancellationToken closed;  // DELETE, the session cap, or the server stopping
    std::uint64_t last_used = 0;  // under the server's mutex
};

struct Server : std::enable_shared_from_this<Server> {
    asio::any_io_executor ex;
    std::uint16_t port = 0;
    CancellationToken token;
    ServerOptions options;
    std::optional<std::string> scrcpy_server;
    SharedKeyboardSlot keyboard;
    HostHooks hooks;
    std::shared_ptr<Shared> shared;

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<McpSession>, std::less<>> sessions;
    std::uint64_t session_uses = 0;  // orders the sessions' last uses
    std::atomic<int> tool_calls{0};  // requests still being handled, answered or not

    // Open connections: bounded, and reachable so a stop can close those whose client
    // stopped reading. Made once the options are known.
    std::unique_ptr<velmora_base::ConnectionLimit> connections;
    // Connections past the limit still being told so.
    std::atomic<std::size_t> turning_away{0};

    // An open connection's socket as its closer sees it.
    struct Open {
        asio::any_io_executor strand;
        beast::tcp_stream* stream = nullptr;  // touched only on `strand`; null once gone
        bool closed = false;                  // on `strand`: closed before it was served
    };

    std::shared_ptr<McpSession> create_session() {
        auto s = std::make_shared<McpSession>();
        s->id = new_session_id();
        s->handler = VelmoraMcp::with_shared(scrcpy_server, keyboard, hooks, shared, options.ios);
        s->handler->scrcpy_port = options.scrcpy_port;
        std::shared_ptr<McpSession> evicted;
        {
            std::lock_guard lock(mutex);
            // Clients that never end their sessions must not grow memory without end:
            // past the cap the session used least recently makes room.
            if (sessions.size() >= std::max<std::size_t>(options.max_sessions, 1)) {
                auto oldest = sessions.begin();
                for (auto it = sessions.begin(); it != sessions.end(); ++it)
                    if (it->second->last_used < oldest->second->last_used) oldest = it;
                evicted = std::move(oldest->second);
                sessions.erase(oldest);
            }
            s->last_used = ++session_uses;
            sessions.emplace(s->id, s);
        }
        if (evicted) evicted->closed.cancel();
        return s;
    }
    std::shared_ptr<McpSession> find(std::string_view id) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(id);
        if (it == sessions.end()) return nullptr;
        it->second->last_used = ++session_uses;
        return it->second;
    }
    bool end_session(std::string_view id) {
        std::shared_ptr<McpSession> s;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(id);
            if (it == sessions.end()) return false;
            s = std::move(it->second);
            sessions.erase(it);
        }
        s->closed.cancel();
        return true;
    }
    void end_all_sessions() {
        std::map<std::string, std::shared_ptr<McpSession>, std::less<>> all;
        {
            std::lock_guard lock(mutex);
            all.swap(sessions);
        }
        for (auto& [id, s] : all) s->closed.cancel();
    }

    static std::string new_session_id() {
        static thread_local std::random_device rd;
        std::string id;
        static constexpr char hex[] = "0123456789abcdef";
        for (int i = 0; i < 4; ++i) {
            auto v = rd();
            for (int j = 0; j < 8; ++j) id += hex[(v >> (j * 4)) & 0xf];
        }
        return id;
    }
};

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json rpc_error(const Json& id, int code, std::string_view message) {
    Json j = Json::object();
    j["jsonrpc"] = "2.0";
    j["id"] = id;
    j["error"] = Json{{"code", code}, {"message", message}};
    return j;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
    auto p = ":" + std::to_string(port);
    auto lower = velmora_base::ascii_lower(host);
    return lower == "127.0.0.1" + p || lower == "localhost" + p;
}

// An Origin is allowed when it is an http(s) page served from this machine.
bool origin_allowed(std::string_view origin) {
    auto o = velmora_base::ascii_lower(origin);
    std::string_view rest = o;
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return false;
    std::string_view host;
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1) return false;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return false;
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool accepts_event_stream(std::string_view accept) {
    return accept.find("text/event-stream") != std::string_view::npos ||
           accept.find("*/*") != std::string_view::npos || accept.find("text/*") != std::string_view::npos;
}

bool protocol_version_known(std::string_view v) {
    return v.empty() || v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05";
}

using Request = http::request<http::string_body>;

class Exchange {
public:
    Exchange(Server& srv, beast::tcp_stream& stream, const Request& req) : srv_(srv), stream_(stream), req_(req) {}

    /// Writes a complete response; false when the connection is gone.
    Task<bool> plain(http::status status, std::string body, std::string_view content_type = "text/plain",
                     std::string_view session = {}) {
        http::response<http::string_body> res{status, req_.version()};
        if (!body.empty()) res.set(http::field::content_type, content_type);
        if (!session.empty()) res.set(kSessionHeader, session);
        if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, POST, DELETE");
        res.keep_alive(req_.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        auto [ec, n] = co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    Task<bool> json_error(http::status status, int code, std::string_view message) {
        co_return co_await plain(status, json_text(rpc_error(nullptr, code, message)), "application/json");
    }

    /// Opens an event stream on this exchange. Its head and first event are held until
    /// the next write or `flush`, so that an answer that is ready at once leaves with
    /// them in one write: the client then reads one segment, not three.
    void open_stream(std::string_view session) {
        http::response<http::empty_body> res{http::status::ok, req_.version()};
        res.set(http::field::content_type, "text/event-stream");
        res.set(http::field::cache_control, "no-cache");
        res.set(kSessionHeader, session);
        res.keep_alive(req_.keep_alive());
        res.chunked(true);
        std::ostringstream head;
        head << res.base();
        held_ = std::move(head).str();
        // The reconnection delay a client should use if the stream breaks.
        append_chunk(held_, "retry: 3000\n\n");
    }

    /// Writes what is held; false when the connection is gone.
    Task<bool> flush() { co_return co_await send(std::string()); }

    Task<bool> chunk(std::string_view text) {
        std::string wire;
        append_chunk(wire, text);
        co_return co_await send(std::move(wire));
    }

    /// The last event of a stream and the stream's end, in one write.
    Task<bool> final_event(const Json& message) {
        std::string wire;
        append_chunk(wire, "data: " + json_text(message) + "\n\n");
        wire.append("0\r\n\r\n");
        co_return co_await send(std::move(wire));
    }

    Task<bool> close_stream() { co_return co_await send("0\r\n\r\n"); }

private:
    static void append_chunk(std::string& wire, std::string_view text) {
        char size[20];
        auto len = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
        wire.append(size, static_cast<std::size_t>(len)).append(text).append("\r\n");
    }

    // What is held, then `wire`.
    Task<bool> send(std::string wire) {
        if (!held_.empty()) wire.insert(0, std::exchange(held_, {}));
        if (wire.empty()) co_return true;
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    Server& srv_;
    beast::tcp_stream& stream_;
    const Request& req_;
    std::string held_;  // an opened stream's head and first event, not yet written
};

/// How long an answer's stream head waits for the answer before it is written alone.
constexpr auto kHeadHold = std::chrono::milliseconds(10);

/// A request's stream: keep-alives until the response is ready, then the response.
/// False when the connection must close afterwards.
Task<bool> answer_request(Server& srv, Exchange& ex, std::shared_ptr<McpSession> session, Json request) {
    ex.open_stream(session->id);
    // The request moves on to the handler: only its id stays here.
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    auto [sender, receiver] = velmora_base::Oneshot<Json>::make(srv.ex);
    // The call runs apart from its stream (a client that goes away does not end it),
    // but not past the server: stopping cancels it wherever it waits.
    srv.tool_calls.fetch_add(1);
    velmora_base::spawn_detached(
        srv.ex,
        [](std::shared_ptr<Server> srv, std::shared_ptr<VelmoraMcp> handler, Json request,
           velmora_base::Oneshot<Json>::Sender sender) -> Task<void> {
            struct Done {
                Server& srv;
                ~Done() { srv.tool_calls.fetch_sub(1); }
            } done{*srv};
            auto response = co_await velmora_base::until_cancelled(handler->handle_request(std::move(request)), srv->token);
            if (response) sender.send(std::move(*response));
        }(srv.shared_from_this(), session->handler, std::move(request), std::move(sender)),
        "mcp");

    auto executor = co_await asio::this_coro::executor;
    // Most calls answer within a few milliseconds: the stream's head waits that long
    // for the answer, so both go in one write; a slower call's client gets the head
    // then, and keep-alives from there on.
    bool held = true;
    std::optional<std::optional<Json>> answer;
    for (;;) {
        asio::steady_timer timer(executor, held ? kHeadHold : srv.options.keep_alive);
        auto which = co_await velmora_base::on_own_strand(receiver.recv_into(answer) ||
                                                          timer.async_wait(asio::use_awaitable) ||
                                                          session->closed.cancelled());
        // An answer taken in the same moment as a timer or the session's end still
        // counts: it is off the channel and would be lost otherwise.
        if (answer) {
            auto response = std::move(*answer);
            if (!response) response = rpc_error(id, kInternalError, "the request failed inside the server");
            co_return co_await ex.final_event(*response);
        }
        if (which.index() == 2) {
            // The session ended (DELETE or server stop) before the tool finished.
            co_await ex.close_stream();
            co_return false;
        }
        if (std::exchange(held, false)) {
            if (!co_await ex.flush()) co_return false;
            continue;
        }
        if (!co_await ex.chunk(": keep-alive\n\n")) co_return false;
    }
}

Task<bool> handle_post(Server& srv, Exchange& ex, const Request& req) {
    if (!accepts_event_stream(req[http::field::accept]))
        co_return co_await ex.json_error(http::status::not_acceptable, kInvalidRequest,
                                         "Not Acceptable: the client must accept text/event-stream");
    if (req[http::field::content_type].find("application/json") == std::string_view::npos)
        co_return co_await ex.json_error(http::status::unsupported_media_type, kInvalidRequest,
                                         "Unsupported Media Type: the body must be application/json");
    auto read = envelope::read_message(req.body());
    if (!read) {
        const int code = read.error().kind == envelope::Refusal::Kind::Parse ? kParseError : kInvalidRequest;
        co_return co_await ex.json_error(http::status::bad_request, code, read.error().message);
    }
    envelope::Message message = std::move(*read);

    const std::string_view session_id = req[kSessionHeader];
    std::shared_ptr<McpSession> session;
    if (message.initialize) {
        if (!session_id.empty())
            co_return co_await ex.json_error(http::status::bad_request, kInvalidRequest,
                                             "Bad Request: this session is already initialized");
        session = srv.create_session();
    } else {
        if (session_id.empty())
            co_return co_await ex.json_error(http::status::bad_request, kInvalidRequest,
                                             "Bad Request: Mcp-Session-Id header is required");
        session = srv.find(session_id);
        if (!session) co_return co_await ex.json_error(http::status::not_found, -32001, "Session not found");
        if (!protocol_version_known(req["MCP-Protocol-Version"]))
            co_return co_await ex.json_error(http::status::bad_request, kInvalidRequest,
                                             "Bad Request: unsupported MCP-Protocol-Version");
    }

    if (!message.is_request()) co_return co_await ex.plain(http::status::accepted, {}, {}, session->id);
    co_return co_await answer_request(srv, ex, std::move(session), std::move(message.json));
}

Task<bool> handle_get(Server& srv, Exchange& ex, const Request& req) {
    if (req[http::field::accept].find("text/event-stream") == std::string_view::npos)
        co_return co_await ex.json_error(http::status::not_acceptable, kInvalidRequest,
                                         "Not Acceptable: the client must accept text/event-stream");
    const std::string_view session_id = req[kSessionHeader];
    if (session_id.empty())
        co_return co_await ex.json_error(http::status::bad_request, kInvalidRequest,
                                         "Bad Request: Mcp-Session-Id header is required");
    auto session = srv.find(session_id);
    if (!session) co_return co_await ex.json_error(http::status::not_found, -32001, "Session not found");

    // We send no requests or notifications of our own, so this stream carries only
    // keep-alives until the session or the connection ends.
    ex.open_stream(session->id);
    if (!co_await ex.flush()) co_return false;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer timer(executor, srv.options.keep_alive);
        auto which =
            co_await velmora_base::on_own_strand(timer.async_wait(asio::use_awaitable) || session->closed.cancelled());
        if (which.index() == 1) {
            co_await ex.close_stream();
            co_return false;
        }
        if (!co_await ex.chunk(": keep-alive\n\n")) co_return false;
    }
}

Task<bool> handle_delete(Server& srv, Exchange& ex, const Request& req) {
    const std::string_view session_id = req[kSessionHeader];
    if (session_id.empty())
        co_return co_await ex.json_error(http::status::bad_request, kInvalidRequest,
                                         "Bad Request: Mcp-Session-Id header is required");
    if (!srv.end_session(session_id))
        co_return co_await ex.json_error(http::status::not_found, -32001, "Session not found");
    co_return co_await ex.plain(http::status::ok, {});
}

/// One request on a connection; false when the connection must close.
Task<bool> handle(Server& srv, beast::tcp_stream& stream, const Request& req) {
    Exchange ex(srv, stream, req);
    auto origin = req.find(http::field::origin);
    if (!host_allowed(req[http::field::host], srv.port) ||
        (origin != req.end() && !origin_allowed(origin->value())))
        co_return co_await ex.plain(http::status::forbidden, "Forbidden");

    std::string_view target = req.target();
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != "/mcp") co_return co_await ex.plain(http::status::not_found, "Not Found");

    switch (req.method()) {
        case http::verb::post: co_return co_await handle_post(srv, ex, req);
        case http::verb::get: co_return co_await handle_get(srv, ex, req);
        case http::verb::delete_: co_return co_await handle_delete(srv, ex, req);
        default: co_return co_await ex.plain(http::status::method_not_allowed, "Method Not Allowed");
    }
}

// A refusal that ends the connection: the status, a JSON-RPC error naming what was
// wrong (the bytes may not have been an MCP request at all, but a client of this
// endpoint reads its errors that way), then the close. Bounded by `write_limit`
// twice: once for the answer, once for the client to close.
Task<void> refuse_and_close(beast::tcp_stream& stream, http::status status, int code, std::string_view message,
                            std::chrono::steady_clock::duration write_limit) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "application/json");
    if (status == http::status::service_unavailable) res.set(http::field::retry_after, kRetryAfter);
    res.keep_alive(false);
    res.body() = json_text(rpc_error(nullptr, code, message));
    res.prepare_payload();
    stream.expires_after(write_limit);
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) co_await velmora_base::close_after_answer(stream, write_limit);
    beast::error_code ignored;
    stream.socket().close(ignored);
}

Task<void> serve_connection(std::shared_ptr<Server> srv, tcp::socket socket, std::shared_ptr<Server::Open> open,
                            std::unique_ptr<velmora_base::ConnectionLimit::Slot> slot) {
    if (open->closed) co_return;  // its place was taken before it started
    // An answer leaves as several small writes (head, events, last chunk); waiting
    // for the peer's delayed acknowledgement between them would add 40 ms a call.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    beast::tcp_stream stream(std::move(socket));
    open->stream = &stream;
    struct Forget {
        Server::Open& open;
        ~Forget() { open.stream = nullptr; }  // on the strand, like every closer that may still run
    } forget{*open};
    const velmora_base::RequestDeadlines deadlines{srv->options.idle_time, srv->options.request_time};
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(limits::kRequestBody);
        slot->waiting();
        auto which = co_await velmora_base::on_own_strand(
            velmora_base::read_request(stream, buffer, parser, deadlines) || srv->token.cancelled());
        if (which.index() == 1) break;
        const auto read = std::get<0>(which);
        if (read == velmora_base::RequestRead::too_large) {
            co_await refuse_and_close(stream, http::status::payload_too_large, kInvalidRequest,
                                      "Payload Too Large: the body is over the endpoint's limit",
                                      limits::kTurnAwayTime);
            co_return;
        }
        if (read == velmora_base::RequestRead::malformed) {
            co_await refuse_and_close(stream, http::status::bad_request, kInvalidRequest,
                                      "Bad Request: the request is not valid HTTP", limits::kTurnAwayTime);
            co_return;
        }
        if (read != velmora_base::RequestRead::ok) break;
        slot->serving();
        Request req = parser.release();
        bool keep = co_await handle(*srv, stream, req);
        if (!keep || !req.keep_alive() || srv->token.is_cancelled()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

// A connection past the limit while every open one is being served: told to come
// back shortly, then closed.
Task<void> turn_away(std::shared_ptr<Server> srv, tcp::socket socket) {
    struct Done {
        Server& srv;
        ~Done() { srv.turning_away.fetch_sub(1); }
    } done{*srv};
    beast::tcp_stream stream(std::move(socket));
    co_await refuse_and_close(stream, http::status::service_unavailable, kServerBusy,
                              "Service Unavailable: too many open connections, retry shortly", limits::kTurnAwayTime);
}

// A new connection: a place of its own when there is one (or one taken from a
// connection that waited longest for a request), else the 503. Past twice the limit
// in all, it is closed unanswered.
void admit(const std::shared_ptr<Server>& srv, tcp::socket socket) {
    auto sock_ex = socket.get_executor();
    auto open = std::make_shared<Server::Open>(Server::Open{sock_ex, nullptr, false});
    auto slot = srv->connections->admit([open] {
        asio::post(open->strand, [open] {
            open->closed = true;
            beast::error_code ignored;
            if (open->stream) open->stream->socket().close(ignored);
        });
    });
    if (slot) {
        velmora_base::spawn_detached(sock_ex, serve_connection(srv, std::move(socket), open, std::move(slot)), "mcp");
        return;
    }
    if (srv->turning_away.fetch_add(1) >= srv->options.max_connections) {
        srv->turning_away.fetch_sub(1);
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    velmora_base::spawn_detached(sock_ex, turn_away(srv, std::move(socket)), "mcp");
}

// One accepted connection, its socket on a strand of its own; no socket with an error.
struct Accepted {
    beast::error_code ec;
    std::optional<tcp::socket> socket;
};

Task<Accepted> accept_next(tcp::acceptor& acceptor, asio::any_io_executor ex) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Accepted{ec, std::nullopt};
    co_return Accepted{ec, tcp::socket(std::move(socket))};
}

}  // namespace

Task<std::expected<void, std::string>> start_sse_server(std::uint16_t port, std::optional<std::string> scrcpy_server,
                                                        CancellationToken token, SharedKeyboardSlot keyboard_client,
                                                        HostHooks hooks, ServerOptions options) {
    auto ex = co_await asio::this_coro::executor;

    tcp::acceptor acceptor(ex);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(ec.message());
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(ec.message());

    auto srv = std::make_shared<Server>();
    srv->ex = ex;
    srv->port = local.port();
    srv->token = token;
    srv->options = std::move(options);
    srv->options.ios = with_unavailable(std::move(srv->options.ios));
    srv->scrcpy_server = std::move(scrcpy_server);
    srv->keyboard = std::move(keyboard_client);
    srv->hooks = std::move(hooks);
    srv->shared = std::make_shared<Shared>(ex);
    srv->connections =
        std::make_unique<velmora_base::ConnectionLimit>(std::max<std::size_t>(srv->options.max_connections, 1));

    std::fprintf(stderr, "[mcp] SSE server listening on http://%s:%u/mcp\n", local.address().to_string().c_str(),
                 static_cast<unsigned>(local.port()));
    if (srv->options.on_listening) srv->options.on_listening(local.port());

    // Follow the console only when there is one to follow. Started after the bind so
    // a server that never listened leaves no task behind. On a strand, as its tick and
    // the stop race each other.
    if (srv->hooks.current_ios || srv->hooks.current_android)
        velmora_base::spawn_detached(asio::make_strand(ex),
                                     Shared::follow_host(srv->shared, srv->hooks, token, srv->options.follow_tick), "mcp");

    std::optional<std::string> failure;
    bool out_of_descriptors = false;  // logged once per burst
    for (;;) {
        // The server's runtime has two threads: the accept and the stop race on a strand,
        // or a connection accepted as the stop comes could complete one while the other
        // is being cancelled from the second thread.
        auto next = co_await velmora_base::until_cancelled(accept_next(acceptor, ex), token);
        if (!next) break;
        auto& [accept_ec, socket] = *next;
        if (accept_ec) {
            if (token.is_cancelled()) break;
            if (accept_ec == asio::error::no_descriptors || accept_ec == asio::error::no_buffer_space ||
                accept_ec == asio::error::connection_aborted) {
                if (accept_ec == asio::error::no_descriptors && !out_of_descriptors)
                    std::fputs("[mcp] out of file descriptors: new connections wait until others close\n", stderr);
                out_of_descriptors = out_of_descriptors || accept_ec == asio::error::no_descriptors;
                co_await velmora_base::sleep_for(limits::kAcceptBackoff);
                continue;
            }
            failure = accept_ec.message();
            break;
        }
        out_of_descriptors = false;
        admit(srv, std::move(*socket));
    }

    // Graceful end: no new connections, every session and its streams end, then
    // wait for the open connections to finish and close.
    acceptor.close(ec);
    srv->end_all_sessions();
    token.cancel();
    // A client that stopped reading would hold its connection in a write for good:
    // after a while such connections are closed under it.
    for (auto waited = std::chrono::steady_clock::duration::zero();
         srv->connections->open() > 0 && waited < limits::kStopConnectionsWait; waited += std::chrono::milliseconds(10))
        co_await velmora_base::sleep_for(std::chrono::milliseconds(10));
    if (srv->connections->open() > 0) srv->connections->close_all();
    while (srv->connections->open() > 0 || srv->turning_away.load() > 0)
        co_await velmora_base::sleep_for(std::chrono::milliseconds(10));
    // Tool calls were cancelled with the token; give them a bounded moment to unwind,
    // so none drives a phone after the sessions below are let go.
    for (auto waited = std::chrono::steady_clock::duration::zero();
         srv->tool_calls.load() > 0 && waited < limits::kStopToolsWait; waited += std::chrono::milliseconds(10))
        co_await velmora_base::sleep_for(std::chrono::milliseconds(10));
    // The agent's own sessions end as its disconnect would: a scrcpy server it started
    // and the adb child hosting it must not outlive the server.
    (void)co_await velmora_base::with_timeout(release_agent_sessions(*srv->shared, srv->options.scrcpy_port),
                                              limits::kStopReleaseWait);
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, std::string>{};
}

}  // namespace velmora_mcp
