/*
 * Serves the console's files and a WebSocket message link over HTTP on the loopback address, and
 * lets a request through only with this launch's token and a matching host and origin. Each
 * accepted socket gets its own strand, where serve() answers plain requests until one asks for an
 * upgrade; the socket then becomes a Connection whose read loop feeds handle_message(). Calls from
 * a page go to the hooks with a responder and a channel maker that hold the page weakly. Senders
 * only queue messages, and the page's strand writes them one at a time. Binding must come before
 * running, because the host and origin checks use the bound port.
 */
#include "link.hpp"
#include "link_message.hpp"

#include "console_files.hpp"

#include "velmora_base/byte_order.hpp"
#include "velmora_base/connection_limit.hpp"
#include "velmora_base/http_request.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <sys/random.h>

namespace app_lib::platform {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using velmora_base::Task;

// Gives 32 random bytes as 64 lowercase hex digits, which need no escaping in the query string or
// the cookie that carry the token.
std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked, so each call continues behind those
        // already received.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first, then low half: the byte 0xA7 becomes "a7".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Collects the differences of all byte pairs before judging, so for equal lengths the running time
// does not depend on where the first difference lies. Only a length mismatch returns early.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

constexpr std::string_view TOKEN_COOKIE = "velmora_token";
constexpr std::string_view TOKEN_PAGE = "open the address printed at start; it carries this launch's token\n";
// Base64 spends 4 characters on 3 bytes, so a text of 256 MiB carries a little under 192 MiB of
// recording.
constexpr std::size_t MAX_MESSAGE = 256u << 20;  // a saved recording arrives as one base64 text
// What may wait for a page that does not read: past this the page is taken for
// stuck and its connection is closed, rather than holding video in memory forever.
constexpr std::size_t MAX_QUEUED = 64u << 20;
// How long a refused connection may take to read its answer, and then to close.
constexpr auto REFUSAL_TIME = std::chrono::seconds(1);
// The pause before accepting again after an accept failed (no descriptors left, say):
// the connection waiting in the queue would fail it again at once, for ever.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(50);

// Splits "/path?a=1&b=2" and finds query parameters (the console's own values are
// plain: hex tokens, window labels).
struct Target {
    // Both views point into the string given to the constructor, which must outlive this object.
    std::string_view path;
    std::string_view query;
    explicit Target(std::string_view t) {
        auto q = t.find('?');
        // Without a '?' the position is npos, and substr then takes the whole string as the path.
        path = t.substr(0, q);
        query = q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
    }
    // Returns the first match as it stands, without percent-decoding. For the query "a&b=2", "a"
    // gives an empty view, "b" gives "2" and "c" gives nothing, so a parameter without a value
    // differs from a missing one.
    std::optional<std::string_view> param(std::string_view name) const {
        std::string_view rest = query;
        while (!rest.empty()) {
            auto amp = rest.find('&');
            std::string_view kv = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
            auto eq = kv.find('=');
            if (kv.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
        }
        return std::nullopt;
    }
};

// Walks a Cookie header such as "x=1; y=2" piece by piece and returns a view into it. The space
// after each semicolon has to go before the name is compared.
std::optional<std::string_view> cookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The split is at the first '=', so a value may contain more of them; a piece without one
        // is skipped.
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
    return std::nullopt;
}

// Declared early because Connection::read_loop takes a Server; its body follows the Server class,
// whose methods it calls.
class Server;

// One page's WebSocket and its outgoing queue. The out_ deque and writing_ belong to the strand,
// events_ is guarded by mutex_, and the remaining shared flags and counts are atomic, which lets
// send_text() and send_binary() be called off the strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(websocket::stream<beast::tcp_stream> ws, std::string window)
        : ws_(std::move(ws)), window_(std::move(window)) {}

    const std::string& window() const { return window_; }

    using Counter = std::shared_ptr<std::atomic<std::size_t>>;
    /// `counter`, when given, counts this message until it is written or dropped.
    void send_text(std::string text, Counter counter = {}) { queue(false, std::move(text), std::move(counter)); }
    void send_binary(std::string bytes, Counter counter = {}) { queue(true, std::move(bytes), std::move(counter)); }

    bool listens(std::string_view event) {
        std::lock_guard lock(mutex_);
        return events_.contains(std::string(event));
    }
    // Subscriptions are a set, not a count: listening twice to an event and dropping it once ends
    // it.
    void listen(std::string event, bool on) {
        std::lock_guard lock(mutex_);
        if (on) events_.insert(std::move(event));
        else events_.erase(event);
    }
    // Turns false after a failed read or write or an overfull queue, and is not set back to true.
    bool open() const { return open_.load(); }
    /// True the first time only: an unreadable message is logged once per page.
    bool first_unreadable() { return !told_unreadable_.exchange(true); }

    Task<void> read_loop(Server& server);

private:
    // Checks the limit on the caller's thread, then posts the message to the strand, where it
    // joins out_ and starts the writer if none is running. It returns before anything is written.
    void queue(bool binary, std::string data, Counter counter) {
        if (!open_.load()) return;
        // fetch_add returns the old total, hence the second addition: with 60 MiB queued, a 5 MiB
        // message makes 65 and passes the limit of 64. Adding before comparing lets senders on
        // different threads see each other's bytes.
        if (queued_.fetch_add(data.size()) + data.size() > MAX_QUEUED) {
            // The exchange lets just one of several concurrent senders log and close.
            if (open_.exchange(false)) {
                std::fputs("[link] a page stopped reading; its connection is closed\n", stderr);
                // The close is posted because the strand may have a read or write pending on this
                // socket; those operations then end with an error.
                asio::post(ws_.get_executor(), [self = shared_from_this()] {
                    boost::system::error_code ec;
                    beast::get_lowest_layer(self->ws_).socket().close(ec);
                });
            }
            return;
        }
        // Counted before the post, so waiting() includes messages that have not yet reached the
        // strand.
        if (counter) counter->fetch_add(1);
        asio::post(ws_.get_executor(), [self = shared_from_this(), binary, data = std::move(data),
                                        counter = std::move(counter)]() mutable {
            // The page may have closed since the message was posted; the count taken above is then
            // given back.
            if (!self->open_.load()) {
                if (counter) counter->fetch_sub(1);
                return;
            }
            self->out_.push_back({binary, std::move(data), std::move(counter)});
            // A Beast WebSocket stream allows one write at a time. The flag is read and set on the
            // strand, so two loops cannot start together.
            if (!self->writing_) {
                self->writing_ = true;
                asio::co_spawn(self->ws_.get_executor(), self->write_loop(), asio::detached);
            }
        });
    }

    Task<void> write_loop() {
        auto self = shared_from_this();
        while (!out_.empty()) {
            // Moved out of the deque first, because handlers may append to it during the write,
            // while the data must stay in place until the write completes.
            auto [binary, data, counter] = std::move(out_.front());
            out_.pop_front();
            // The text or binary mode is a setting of the stream, so it is set anew before each
            // message.
            ws_.binary(binary);
            auto [ec, n] = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
            (void)n;
            // The bytes are released only after the write, so a message in progress still counts
            // towards MAX_QUEUED.
            queued_.fetch_sub(data.size());
            if (counter) counter->fetch_sub(1);
            if (ec) {
                // After a failed write the rest can no longer be sent. Their counters are lowered
                // too, or a sender watching waiting() would see messages that never drain.
                open_ = false;
                for (auto& o : out_)
                    if (o.counter) o.counter->fetch_sub(1);
                out_.clear();
                break;
            }
        }
        // Nothing is awaited between finding the queue empty and clearing the flag, so no handler
        // on the strand can add a message in between and leave it without a writer.
        writing_ = false;
    }

    struct Out {
        bool binary;
        std::string data;
        Counter counter;
    };
    websocket::stream<beast::tcp_stream> ws_;
    std::string window_;
    std::deque<Out> out_;  // touched on the strand only
    bool writing_ = false;
    std::atomic<bool> open_{true};
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> told_unreadable_{false};
    std::mutex mutex_;
    std::set<std::string> events_;
};

// A numbered stream from a command to one page. It holds the page weakly, so a channel kept by a
// long command does not keep a closed page alive. The send methods return false once the page is
// gone or closed; true means handed to the queue, not received.
class LinkChannel final : public Channel {
public:
    LinkChannel(std::weak_ptr<Connection> conn, std::uint32_t id) : conn_(std::move(conn)), id_(id) {}
    bool send(const Json& message) override {
        auto c = conn_.lock();
        if (!c || !c->open()) return false;
        Json j = {{"type", "channel"}, {"channel", id_}, {"message", message}};
        // The replace handler puts a substitute character where a string is not valid UTF-8; the
        // default would throw.
        c->send_text(j.dump(-1, ' ', false, Json::error_handler_t::replace), waiting_);
        return true;
    }
    bool send_json(std::string_view json_text) override {
        auto c = conn_.lock();
        if (!c || !c->open()) return false;
        // The envelope is written around the sender's text: one copy, no re-parse.
        constexpr std::string_view head = "{\"type\":\"channel\",\"channel\":";
        constexpr std::string_view mid = ",\"message\":";
        std::string id = std::to_string(id_);
        std::string text;
        text.reserve(head.size() + id.size() + mid.size() + json_text.size() + 1);
        // For channel 7 and the text {"a":1} this gives
        // {"type":"channel","channel":7,"message":{"a":1}}. The text goes in unchecked, so the
        // caller must pass one complete JSON value.
        text.append(head).append(id).append(mid).append(json_text).push_back('}');
        c->send_text(std::move(text), waiting_);
        return true;
    }
    std::size_t waiting() const override { return waiting_->load(); }
    bool send_bytes(std::string_view bytes) override {
        auto c = conn_.lock();
        if (!c || !c->open()) return false;
        // A binary frame is the channel id in four big-endian bytes, then the payload: id 7 starts
        // it with 00 00 00 07.
        std::string frame(4 + bytes.size(), '\0');
        velmora_base::store_be32(reinterpret_cast<std::uint8_t*>(frame.data()), id_);
        std::copy(bytes.begin(), bytes.end(), frame.begin() + 4);
        c->send_binary(std::move(frame), waiting_);
        return true;
    }

private:
    std::weak_ptr<Connection> conn_;
    std::uint32_t id_;
    // Shared because queued messages hold the counter too and may outlive the channel. It counts
    // messages, not bytes.
    Connection::Counter waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
};

class Server final : public LinkServer, public std::enable_shared_from_this<Server> {
public:
    // A connection limit of 0 is raised to 1, so the link can hold at least one connection.
    Server(LinkHooks& hooks, std::string token, LinkLimits limits)
        : hooks_(hooks), token_(std::move(token)), limits_(limits),
          slots_(std::max<std::size_t>(limits.max_connections, 1)) {}

    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is reported.
    std::expected<void, std::string> bind(std::uint16_t port) {
        boost::system::error_code ec;
        tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
        // Read back from the socket because port 0 lets the system choose. The two strings built
        // from it are compared literally with request headers, so a page opened under "localhost"
        // does not match.
        port_ = acceptor_.local_endpoint().port();
        host_ = "127.0.0.1:" + std::to_string(port_);
        origin_ = "http://" + host_;
        return {};
    }

    // The loop receives a shared pointer to the server and so keeps it alive until accepting ends.
    void run() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    std::uint16_t port() const override { return port_; }
    std::string origin() const override { return origin_; }
    std::string entry_url(std::string_view window) const override {
        return origin_ + "/?token=" + token_ + "&window=" + std::string(window);
    }

    // The text is serialised once and copied for each page that listens to the event.
    void broadcast(std::string_view event, const Json& payload) override {
        Json j = {{"type", "event"}, {"event", event}, {"payload", payload}};
        std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (auto& c : connections()) {
            if (c->listens(event)) c->send_text(text);
        }
    }

    // More than one page may carry the same window label; each one that listens gets the event.
    void emit_to(std::string_view window, std::string_view event, const Json& payload) override {
        Json j = {{"type", "event"}, {"event", event}, {"payload", payload}};
        std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (auto& c : connections()) {
            if (c->window() == window && c->listens(event)) c->send_text(text);
        }
    }

    // Closes only the acceptor, which ends the accept loop. Pages already connected go on until
    // their own sockets end.
    void stop() override {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
        });
    }

    // Runs inside the page's read loop, so messages of one page are taken in order and a slow hook
    // call delays the next read.
    void handle_message(const std::shared_ptr<Connection>& conn, std::string_view text) {
        auto message = read_link_message(text);
        if (!message) return unreadable(conn, message.error());
        LinkMessage& msg = *message;
        switch (msg.type) {
            case LinkMessage::Type::Listen:
            case LinkMessage::Type::Unlisten:
                conn->listen(msg.event, msg.type == LinkMessage::Type::Listen);
                return;
            // Goes to each listening page, the sender included if it listens.
            case LinkMessage::Type::Emit: broadcast(msg.event, msg.payload); return;
            case LinkMessage::Type::Invoke:
            case LinkMessage::Type::Shell: break;
        }
        // An answer may come long after the page has left; the weak pointer lets it be dropped
        // then.
        std::weak_ptr<Connection> weak = conn;
        Responder answer = [weak, id = std::move(msg.id)](CommandResult r) {
            auto c = weak.lock();
            if (!c) return;
            Json j = {{"type", "response"}, {"id", id}, {"ok", r.has_value()}};
            if (r) {
                j["value"] = std::move(*r);
            } else {
                // The text stays the error itself, so a reader that knows no kinds
                // shows it as before; a kind rides beside it.
                if (r.error().kind) j["kind"] = std::string(velmora_base::wire_name(*r.error().kind));
                j["error"] = std::move(static_cast<std::string&>(r.error()));
            }
            c->send_text(j.dump(-1, ' ', false, Json::error_handler_t::replace));
        };
        // Turns an argument that channel_argument() recognises into a channel to this page, and
        // gives null for other values.
        auto channels = [weak](const Json& v) -> std::shared_ptr<Channel> {
            auto id = channel_argument(v);
            if (!id) return nullptr;
            return std::make_shared<LinkChannel>(weak, *id);
        };
        if (msg.type == LinkMessage::Type::Shell) {
            // The window label is the one fixed when the page connected, not something the message
            // states.
            hooks_.shell_call(conn->window(), msg.name, std::move(msg.args), std::move(channels), std::move(answer));
            return;
        }
        hooks_.invoke(conn->window(), msg.name, std::move(msg.args), std::move(channels), std::move(answer));
    }

    // A message the link cannot read is answered, so its sender learns what was wrong
    // (and a call fails instead of waiting); it is logged once per page, so a page
    // that repeats it cannot fill the log. The log names the kind only: a message
    // may hold typed text.
    void unreadable(const std::shared_ptr<Connection>& conn, const UnreadableMessage& fault) {
        Json j = {{"type", "response"}, {"id", fault.id}, {"ok", false},
                  {"error", "unreadable message: " + fault.text}};
        conn->send_text(j.dump(-1, ' ', false, Json::error_handler_t::replace));
        if (!conn->first_unreadable()) return;
        // These words come as a length and a pointer, so the format below prints them with an
        // explicit length.
        const auto kind = kind_words(fault.kind);
        std::fprintf(stderr,
                     "[link] a page of window \"%s\" sent an unreadable message (%.*s); more from it are not logged\n",
                     conn->window().c_str(), static_cast<int>(kind.size()), kind.data());
    }

private:
    // Collects the open pages and drops dead entries in the same pass. The strong pointers keep
    // the pages alive while the caller sends, which happens after the lock is released.
    std::vector<std::shared_ptr<Connection>> connections() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Connection>> out;
        std::erase_if(conns_, [&](auto& w) {
            auto c = w.lock();
            if (!c || !c->open()) return true;
            out.push_back(std::move(c));
            return false;
        });
        return out;
    }

    void add(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex_);
        conns_.push_back(c);
    }

    // A static coroutine taking its owner by value, so the pointer lives in the coroutine frame
    // across each wait.
    static Task<void> accept_loop(std::shared_ptr<Server> self) {
        bool out_of_descriptors = false;  // logged once per burst
        for (;;) {
            // Every socket gets a fresh strand, which keeps the handlers of one connection from
            // running at the same time.
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(self->acceptor_.get_executor()),
                                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // A closed acceptor means stop() was called; after other errors the loop pauses
                // and tries again.
                if (!self->acceptor_.is_open()) co_return;
                if (ec == asio::error::no_descriptors && !out_of_descriptors)
                    std::fputs("[link] out of file descriptors: new connections wait until others close\n", stderr);
                // Once set, the flag survives other errors and is cleared only by a successful
                // accept, so repeated failures give one log line.
                out_of_descriptors = out_of_descriptors || ec == asio::error::no_descriptors;
                co_await velmora_base::sleep_for(ACCEPT_BACKOFF);
                continue;
            }
            out_of_descriptors = false;
            admit(self, std::move(socket));
        }
    }

    // An accepted connection's HTTP stream as its closer sees it: set while the
    // connection waits for or reads requests, null once it is a page or gone.
    struct Waiting {
        asio::any_io_executor strand;
        beast::tcp_stream* stream = nullptr;  // touched only on `strand`
        bool closed = false;                  // on `strand`: closed before it was served
    };

    // A place for a new connection (taken, when the link is full, from the one that
    // has waited longest for a request), else it is closed at once.
    static void admit(const std::shared_ptr<Server>& self, tcp::socket socket) {
        auto ex = socket.get_executor();
        auto waiting = std::make_shared<Waiting>(Waiting{ex, nullptr, false});
        // The callback does not touch the stream itself but posts to the connection's own strand,
        // where serve() sets and clears the pointer. If serve() has not started yet, the closed
        // flag tells it to leave.
        auto slot = self->slots_.admit([waiting] {
            asio::post(waiting->strand, [waiting] {
                waiting->closed = true;
                boost::system::error_code ignored;
                if (waiting->stream) waiting->stream->socket().close(ignored);
            });
        });
        if (!slot) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        // The slot moves into the coroutine and is held until serve() ends; for a page that is the
        // end of its read loop.
        asio::co_spawn(ex, serve(self, beast::tcp_stream(std::move(socket)), waiting, std::move(slot)), asio::detached);
    }

    // The entry address carries the token in its query, later requests in the cookie. A wrong
    // token in the query does not rule out a right one in the cookie.
    bool token_ok(const http::request<http::string_body>& req, const Target& target) const {
        if (auto t = target.param("token"); t && same_secret(*t, token_)) return true;
        if (auto c = cookie(req[http::field::cookie], TOKEN_COOKIE); c && same_secret(*c, token_)) return true;
        return false;
    }

    // An answer with an empty body that closes the connection. Callers that add a body must call
    // prepare_payload() again, and those that want to keep the connection must set keep_alive
    // afterwards.
    static http::response<http::string_body> plain(const http::request<http::string_body>& req, http::status status) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(false);
        res.prepare_payload();
        return res;
    }

    // Reads the next request within the link's deadlines; nothing when the connection
    // is to end (closed, too slow, or refused with 400 for bytes that are no HTTP).
    static Task<std::optional<http::request<http::string_body>>> next_request(Server& self, beast::tcp_stream& stream,
                                                                              beast::flat_buffer& buffer,
                                                                              velmora_base::ConnectionLimit::Slot& slot) {
        // A parser handles one message, so each request needs a new one; bytes read beyond it stay
        // in the caller's buffer.
        http::request_parser<http::string_body> parser;
        // While it waits, this connection may lose its place to a new one; serving() below ends
        // that state once a whole request is in.
        slot.waiting();
        const auto read = co_await velmora_base::read_request(stream, buffer, parser,
                                                              {self.limits_.idle_time, self.limits_.request_time});
        if (read == velmora_base::RequestRead::ok) {
            slot.serving();
            co_return parser.release();
        }
        // Only these two results get an answer; the others end the connection silently.
        if (read == velmora_base::RequestRead::malformed || read == velmora_base::RequestRead::too_large) {
            const bool malformed = read == velmora_base::RequestRead::malformed;
            // No parsed request exists to copy the version from, so HTTP/1.1 is written as Beast's
            // 11.
            http::response<http::string_body> res{malformed ? http::status::bad_request : http::status::payload_too_large,
                                                  11};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.set(http::field::cache_control, "no-store");
            res.body() = malformed ? "Bad Request: the request is not valid HTTP\n" : "Payload Too Large\n";
            res.keep_alive(false);
            res.prepare_payload();
            stream.expires_after(REFUSAL_TIME);
            auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (!ec) co_await velmora_base::close_after_answer(stream, REFUSAL_TIME);
        }
        co_return std::nullopt;
    }

    static Task<void> serve(std::shared_ptr<Server> self, beast::tcp_stream stream, std::shared_ptr<Waiting> waiting,
                            std::unique_ptr<velmora_base::ConnectionLimit::Slot> slot) {
        if (waiting->closed) co_return;  // its place was taken before it started
        waiting->stream = &stream;
        // Clears the pointer on each way out of the coroutine. Locals are destroyed before
        // parameters, so it is null before the stream goes.
        struct Forget {
            Waiting& w;
            ~Forget() { w.stream = nullptr; }  // on the strand, like the closer
        } forget{*waiting};
        // Lives outside the loop because a read may already take in the start of the following
        // request.
        beast::flat_buffer buffer;
        for (;;) {
            auto next = co_await next_request(*self, stream, buffer, *slot);
            if (!next) co_return;
            http::request<http::string_body>& req = *next;
            // The views taken here point into the request and hold for this turn of the loop only.
            Target target(std::string_view(req.target().data(), req.target().size()));
            std::string_view host(req[http::field::host].data(), req[http::field::host].size());
            std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
            // A missing header also reads as an empty string, so presence is checked separately:
            // no Origin is accepted for plain requests, an empty one is not.
            bool has_origin = req.find(http::field::origin) != req.end();
            bool allowed = host == self->host_ && (!has_origin || origin == self->origin_) && self->token_ok(req, target);

            if (websocket::is_upgrade(req)) {
                // A page that names no window counts as "main"; a label that window_spec() does
                // not know is refused.
                auto window = target.param("window").value_or("main");
                // Browsers send Origin with a WebSocket handshake, so here, unlike for plain
                // requests, its absence refuses the request.
                if (!allowed || !has_origin || !window_spec(window)) {
                    auto res = plain(req, http::status::forbidden);
                    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
                    co_return;
                }
                // The WebSocket stream brings its own timeouts, so the TCP stream's timer is
                // switched off before the two would interfere.
                stream.expires_never();
                // Must come before the move below, or a posted close would reach a moved-from
                // stream.
                waiting->stream = nullptr;  // a page: it keeps its place
                websocket::stream<beast::tcp_stream> ws(std::move(stream));
                // The suggested server settings limit the handshake time and ping a silent peer
                // before giving it up.
                ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
                ws.read_message_max(MAX_MESSAGE);
                auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
                if (aec) co_return;
                auto conn = std::make_shared<Connection>(std::move(ws), std::string(window));
                self->add(conn);
                // Awaited here rather than spawned, so the slot held by this coroutine stays taken
                // as long as the page is connected.
                co_await conn->read_loop(*self);
                co_return;
            }

            http::response<http::string_body> res;
            if (!allowed || req.method() != http::verb::get) {
                res = plain(req, http::status::forbidden);
                // Someone who opened the console's address without its token (a
                // bookmark, an old launch's address) is told where the right one is.
                if (host == self->host_ && !self->token_ok(req, target)) {
                    // The hint appears only when the host is right and the token is not; a wrong
                    // origin or method gets an empty 403.
                    res.body() = std::string(TOKEN_PAGE);
                    res.prepare_payload();
                }
            } else if (target.path == "/" && target.param("token")) {
                // The entry address: trade the token in the address for a cookie so
                // the page's own requests carry it, and drop it from the address bar.
                res = plain(req, http::status::see_other);
                std::string location = "/index.html";
                // A known label is carried into the new address, as in "/index.html?window=" and
                // the label; an unknown one is dropped without an error.
                if (auto w = target.param("window"); w && window_spec(*w)) location += "?window=" + std::string(*w);
                res.set(http::field::location, location);
                // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps the browser
                // from attaching it to requests started by other sites. With no expiry given, it
                // lasts for the browser session.
                res.set(http::field::set_cookie,
                        std::string(TOKEN_COOKIE) + "=" + self->token_ + "; Path=/; HttpOnly; SameSite=Strict");
                // Undoes the close set by plain(), so the browser can follow the redirect on the
                // same connection if it asked to keep it.
                res.keep_alive(req.keep_alive());
            } else if (auto body = console_file(target.path)) {
                res = http::response<http::string_body>{http::status::ok, req.version()};
                // The bare "/" has no file ending to derive a type from, so it takes the type of
                // the index page.
                res.set(http::field::content_type, mime_type(target.path == "/" ? "/index.html" : target.path));
                res.set(http::field::cache_control, "no-store");
                // The browser must keep to the declared type, and with the next header no page may
                // show the console in a frame.
                res.set("X-Content-Type-Options", "nosniff");
                res.set("Content-Security-Policy", "frame-ancestors 'none'");
                res.body() = std::move(*body);
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
            } else {
                res = plain(req, http::status::not_found);
                res.keep_alive(req.keep_alive());
            }
            bool keep = res.keep_alive();
            // A client that stops reading its answer must not keep its place for good.
            stream.expires_after(self->limits_.request_time);
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            // Otherwise the deadline for this answer would run on into the wait for the next
            // request.
            stream.expires_never();
            (void)wn;
            if (wec || !keep) {
                boost::system::error_code ignored;
                // Closes only the sending side, which marks the end of the answer; the socket
                // itself goes with the stream on return.
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // Held by reference, so the hooks must outlive the server and the coroutines that keep it
    // alive.
    LinkHooks& hooks_;
    std::string token_;
    LinkLimits limits_;
    velmora_base::ConnectionLimit slots_;
    tcp::acceptor acceptor_{velmora_base::runtime_executor()};
    // Zero until bind() succeeds. The port, host and origin are written there, before run(), and
    // only read afterwards, so they need no lock.
    std::uint16_t port_ = 0;
    std::string host_;
    std::string origin_;
    std::mutex mutex_;
    // Guarded by mutex_. Weak entries keep no page alive; a dead one stays until the next event is
    // sent.
    std::vector<std::weak_ptr<Connection>> conns_;
};

// Reads one message at a time and finishes handling it before the next read.
Task<void> Connection::read_loop(Server& server) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // A normal close, a timeout and a message above MAX_MESSAGE all end the loop here.
        if (ec) break;
        if (ws_.got_text()) {
            // flat_buffer stores the message in one contiguous piece, so a single view covers it.
            auto data = buffer.cdata();
            server.handle_message(self, std::string_view(static_cast<const char*>(data.data()), data.size()));
        } else {
            // A binary frame carries no readable request id, so the answer goes out with a null
            // one.
            server.unreadable(self, UnreadableMessage{UnreadableMessage::Kind::Binary,
                                                      "a binary frame (the link reads JSON texts)", nullptr});
        }
        // Only now, since the view passed to handle_message() points into this buffer; without it
        // the next message would be appended to this one.
        buffer.consume(buffer.size());
    }
    // From here on senders are turned away, and connections() drops the page at its next pass.
    open_ = false;
}

}  // namespace

// Makes a new token for each start. If binding fails, the error returns before any coroutine has
// been started. On success the accept loop holds the server as well, so dropping the returned
// pointer does not end it; stop() does.
std::expected<std::shared_ptr<LinkServer>, std::string> LinkServer::start(std::uint16_t port, LinkHooks& hooks,
                                                                          LinkLimits limits) {
    auto server = std::make_shared<Server>(hooks, random_token(), limits);
    if (auto r = server->bind(port); !r) return std::unexpected(r.error());
    server->run();
    return server;
}

}  // namespace app_lib::platform
