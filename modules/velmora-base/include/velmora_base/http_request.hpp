#pragma once
// Reading one HTTP request on a server connection within bounded time. A client that
// opens a connection and sends nothing, or sends a header line every few seconds,
// must not hold a descriptor for as long as it likes: without a deadline a few
// hundred such connections shut every honest client out.

#include "velmora_base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>
#include <cstddef>

namespace velmora_base {

/// How long a server waits for the parts of one request.
struct RequestDeadlines {
    /// From the accept, or the end of the previous answer, until the request's first
    /// byte: how long an idle keep-alive connection is kept.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
    /// From the request's first byte until its header and body are in.
    std::chrono::steady_clock::duration request = std::chrono::seconds(30);
};

/// What reading one request came to.
enum class RequestRead {
    /// The parser holds a whole request.
    ok,
    /// The peer closed or broke the connection, before or inside a request.
    closed,
    /// A deadline passed; the stream is closed.
    timed_out,
    /// The bytes are not an HTTP request: a garbage request line, a header past the
    /// parser's limit, a Content-Length that is negative or out of range, a bad chunk.
    malformed,
    /// The body is longer than the parser's body limit.
    too_large,
};

/// The outcome of a read that ended with `ec` (no error: ok).
inline RequestRead classify_request_read(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (!ec) return RequestRead::ok;
    if (ec == boost::beast::error::timeout) return RequestRead::timed_out;
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) return RequestRead::closed;
        if (ec == http::error::body_limit) return RequestRead::too_large;
        return RequestRead::malformed;
    }
    return RequestRead::closed;
}

/// Reads one request into `parser`: waits at most `d.idle` for its first byte (bytes
/// left in `buffer` by the previous request count as arrived), then at most
/// `d.request` for the rest. The stream's expiry is cleared again before this
/// returns, so the answer is not cut by it. Cancellation of the caller ends the read
/// as `closed`.
template <class Body, class Allocator>
Task<RequestRead> read_request(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                               boost::beast::http::request_parser<Body, Allocator>& parser, RequestDeadlines d) {
    struct ClearExpiry {
        boost::beast::tcp_stream& s;
        ~ClearExpiry() { s.expires_never(); }
    } clear{stream};
    if (buffer.size() == 0) {
        stream.expires_after(d.idle);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        if (ec) co_return ec == boost::beast::error::timeout ? RequestRead::timed_out : RequestRead::closed;
    }
    stream.expires_after(d.request);
    auto [ec, n] = co_await boost::beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return classify_request_read(ec);
}

/// Ends a connection after a last answer: nothing more is sent, what the client is
/// still sending is read and dropped until it closes or `limit` has passed, then the
/// socket is closed. Closing with the client's bytes unread would reset the
/// connection, and the client could lose the answer before reading it.
inline Task<void> close_after_answer(boost::beast::tcp_stream& stream, std::chrono::steady_clock::duration limit) {
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    stream.expires_after(limit);
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
    }
    stream.socket().close(ignored);
}

}  // namespace velmora_base
