// The HTTP client's pure steps: URL parsing, redirects, request bytes, head and
// chunked-body parsing.
#include "http_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace http_test {

using namespace pellix;
using namespace pellix::http;
using namespace pellix::http::detail;
using Bytes = std::vector<std::uint8_t>;

namespace {
// A C string is taken up to its first NUL, so a literal with a zero byte inside would be cut
// short.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string s(const Bytes& v) { return std::string(v.begin(), v.end()); }
}  // namespace

// The authority keeps the port as written while the port is parsed as a number, so `h:0080` keeps
// its zeros but gives 80. User info ends at the last `@` before the path, which makes the host of
// `a@b@h:81` plain `h`. Brackets are dropped from an IPv6 host but stay in the authority. A
// missing path becomes `/`, also in front of a bare query or fragment.
TEST(HttpUrl, ParsesHostPortAuthorityAndPath) {
    struct Case {
        const char* url;
        const char* host;
        const char* authority;
        const char* path;
        int port;
        bool https;
    } cases[] = {
        {"https://h", "h", "h", "/", 443, true},
        {"http://h:8080/a?b#c", "h", "h:8080", "/a?b#c", 8080, false},
        {"http://user:pw@h/x", "h", "h", "/x", 80, false},
        {"http://a@b@h:81", "h", "h:81", "/", 81, false},
        {"http://[::1]:8080/", "::1", "[::1]:8080", "/", 8080, false},
        {"http://[::1]x/", "::1", "[::1]x", "/", 80, false},
        {"http://h:+80", "h", "h:+80", "/", 80, false},
        {"http://h:0080", "h", "h:0080", "/", 80, false},
        {"http://h?q=1", "h", "h", "/?q=1", 80, false},
        {"http://h#top", "h", "h", "/#top", 80, false},
        {"https://h:8443/x/y", "h", "h:8443", "/x/y", 8443, true},
    };
    for (const auto& c : cases) {
        auto p = parse_url(c.url);
        // The streamed part runs when the check has failed, so `error()` is not called on a result
        // that holds a value.
        ASSERT_TRUE(p) << c.url << ": " << p.error().message();
        EXPECT_EQ(p->host, c.host) << c.url;
        EXPECT_EQ(p->authority, c.authority) << c.url;
        EXPECT_EQ(p->path, c.path) << c.url;
        EXPECT_EQ(p->port, c.port) << c.url;
        EXPECT_EQ(p->https, c.https) << c.url;
    }
}

// The scheme is compared with case, so `HTTP` is refused. A port has to follow the colon and fit
// 16 bits: 99999 is above 65535. A minus sign is refused, though the table above takes a plus.
TEST(HttpUrl, RejectsBadUrlsWithReasons) {
    struct Case {
        const char* url;
        const char* text;
    } cases[] = {
        {"HTTP://h/", "invalid URL `HTTP://h/`: scheme must be http or https"},
        {"ftp://h/", "invalid URL `ftp://h/`: scheme must be http or https"},
        {"http:///x", "invalid URL `http:///x`: missing host"},
        {"http://[]:80/", "invalid URL `http://[]:80/`: missing host"},
        {"http://:80/", "invalid URL `http://:80/`: missing host"},
        {"http://[::1/", "invalid URL `http://[::1/`: unterminated IPv6 literal"},
        {"http://h:/", "invalid URL `http://h:/`: invalid port"},
        {"http://h:99999/", "invalid URL `http://h:99999/`: invalid port"},
        {"http://h:-1/", "invalid URL `http://h:-1/`: invalid port"},
        {"http://h:8a/", "invalid URL `http://h:8a/`: invalid port"},
        // A password never reaches an error text.
        {"http://user:secret@:80/", "invalid URL `http://:80/`: missing host"},
    };
    for (const auto& c : cases) {
        auto p = parse_url(c.url);
        ASSERT_FALSE(p) << c.url;
        EXPECT_EQ(p.error().kind(), PellixError::Kind::Http);
        EXPECT_EQ(p.error().text(), c.text);
        // `text()` is the bare reason and `message()` puts a fixed prefix in front of it.
        EXPECT_EQ(p.error().message(), std::string("HTTP request failed: ") + c.text);
    }
}

// User info is looked for in the authority alone: the `@` signs in the path and the query stay.
TEST(HttpUrl, RedactsUserInfo) {
    EXPECT_EQ(redact_userinfo("https://user:pw@h:8443/a@b?c@d"), "https://h:8443/a@b?c@d");
    EXPECT_EQ(redact_userinfo("http://h/x"), "http://h/x");
}

// A relative location replaces what follows the last slash of the base, so `/dir/a?x=1` with `b`
// gives `/dir/b`, and an empty location leaves `/dir/`. A full URL stands alone and may switch
// between http and https. User info of the base is not carried over.
TEST(HttpRedirect, ResolvesLocations) {
    struct Case {
        const char* base;
        const char* location;
        const char* want;
    } cases[] = {
        {"http://h/dir/a?x=1", "b", "http://h/dir/b"},
        {"https://h:8443/x", "/a", "https://h:8443/a"},
        {"http://h/x", "//other/y", "http://h//other/y"},
        {"http://h/x", "https://o/z", "https://o/z"},
        {"https://h/x", "http://o/z", "http://o/z"},
        {"http://h/dir/a", "", "http://h/dir/"},
        {"http://h/a?q=/p/r", "s", "http://h/a?q=/p/s"},
        {"http://u:p@h/d/a", "b", "http://h/d/b"},
    };
    for (const auto& c : cases) {
        auto r = resolve_redirect(c.base, c.location);
        ASSERT_TRUE(r) << c.base;
        EXPECT_EQ(*r, c.want) << c.base << " + " << c.location;
    }
    // The base goes through the same URL check, so the error text is the one `parse_url` gives.
    auto bad = resolve_redirect("nope://h", "a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid URL `nope://h`: scheme must be http or https");
}

TEST(HttpRequestBytes, WritesHeadInOrder) {
    auto url = parse_url("http://h:8080/a?b#c");
    ASSERT_TRUE(url);
    // Without a body a GET carries no Content-Length, while the POST below states a length of 0.
    EXPECT_EQ(s(build_request(HttpMethod::Get, *url, {}, {})),
              "GET /a?b#c HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(s(build_request(HttpMethod::Post, *url, {}, {})),
              "POST /a?b#c HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Cache-Control", "no-cache"}, {"Content-type", "text/xml; charset=\"utf-8\""}, {"User-Agent", "InetURL/1.0"}};
    // Eight bytes, which is the Content-Length expected below. The caller's headers follow the
    // built-in ones in the order given.
    const Bytes body = b("<plist/>");
    EXPECT_EQ(s(build_request(HttpMethod::Post, *url, headers, body)),
              "POST /a?b#c HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nContent-Length: 8\r\n"
              "Cache-Control: no-cache\r\nContent-type: text/xml; charset=\"utf-8\"\r\nUser-Agent: InetURL/1.0\r\n\r\n<plist/>");
    // The caller's own length line replaces ours; Host and Connection of the caller are extra.
    EXPECT_EQ(s(build_request(HttpMethod::Get, *url, {{"CONTENT-LENGTH", "3"}, {"Host", "x"}}, b("abc"))),
              "GET /a?b#c HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nCONTENT-LENGTH: 3\r\nHost: x\r\n\r\nabc");
    EXPECT_EQ(s(build_request(HttpMethod::Get, *url, {}, b("abc"))),
              "GET /a?b#c HTTP/1.1\r\nHost: h:8080\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(HttpHead, ParsesStatusAndHeaders) {
    // A status line without a reason phrase or a line end is enough.
    auto h = parse_head(b("HTTP/1.1 200"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    // Runs of spaces and a plus sign before the status are accepted. A header splits at its first
    // colon, so `X-A` keeps `b: c`, and the line without a colon is dropped. The blank line does
    // not stop the parser, so `Y` is still read. Trimming covers Unicode spaces: the bytes around
    // `z` are U+00A0 and U+3000.
    h = parse_head(b("HTTP/1.1   +201 Created\r\nX-A:  b: c \r\nno colon here\r\n\r\n Y : \xC2\xA0z\xE3\x80\x80"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 201);
    ASSERT_EQ(h->headers.size(), 2u);
    EXPECT_EQ(h->headers[0], (std::pair<std::string, std::string>{"X-A", "b: c"}));
    EXPECT_EQ(h->headers[1], (std::pair<std::string, std::string>{"Y", "z"}));

    for (const char* line : {"HTTP/1.1", "HTTP/1.1 OK", "HTTP/1.1 70000 Big", ""}) {
        auto bad = parse_head(b(line));
        ASSERT_FALSE(bad) << line;
        EXPECT_EQ(bad.error().text(), std::string("malformed HTTP status line: ") + line);
    }
    // 0xFF cannot occur in UTF-8. One such byte in a header value fails the whole block, although
    // the status line is good.
    auto bad = parse_head(b("HTTP/1.1 200 OK\r\nX: \xFF"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "non-UTF-8 HTTP header block");
}

TEST(HttpResponse, HeaderLookupAndText) {
    HttpResponse r{.status = 200, .headers = {{"Location", "/a"}, {"location", "/b"}, {"Ä-x", "1"}}, .body = b("ok\xFF")};
    // Of two headers with the same name the first one wins.
    EXPECT_EQ(r.header("LOCATION"), "/a");
    EXPECT_EQ(r.header("locatio"), std::nullopt);
    EXPECT_EQ(r.header("ä-X"), std::nullopt);  // only ASCII letters fold
    EXPECT_EQ(r.header("Ä-X"), "1");
    // A byte that is not UTF-8 turns into U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(r.text(), "ok\xEF\xBF\xBD");
}

TEST(HttpChunked, DecodesAndRejects) {
    // Sizes are hexadecimal, so `A` announces ten bytes. A plus sign, a trailing space and an
    // extension after a semicolon are tolerated. The zero-size line ends the body, and the blank
    // line after it may be missing.
    struct Good {
        const char* in;
        const char* out;
    } good[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5;x=1\r\nhello\r\n0\r\n\r\n", "hello"},
        {"0\r\n", ""},
        {"+3\r\nabc\r\n00\r\nTrailer: x\r\n", "abc"},
        {"A\r\n0123456789\r\n1 \r\nz\r\n0\r\n", "0123456789z"},
    };
    for (const auto& c : good) {
        auto r = decode_chunked(b(c.in));
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(s(*r), c.out);
    }
    // These inputs miss the last chunk, end inside the data, lack the line end after it, or have
    // no usable size line. `ffffffffffffffff` is the largest 64-bit size and would wrap if added
    // to a position; `10000000000000000` is one more than 64 bits can hold.
    for (const char* in : {"5\r\nhello\r\n", "5\r\nhel", "5\r\nhelloXX0\r\n", "g\r\n", "", "0", "\r\n",
                           "ffffffffffffffff\r\nab\r\n", "10000000000000000\r\n", "5\r\nhello"}) {
        auto r = decode_chunked(b(in));
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().text(), "malformed chunked HTTP body");
    }
}

TEST(HttpPieces, FindSubsequenceAndServerNames) {
    EXPECT_EQ(find_subsequence(b("ab\r\n\r\ncd"), b("\r\n\r\n")), 2u);
    // With a needle longer than the text, an unsigned length subtraction would wrap, so this case
    // has to give no match.
    EXPECT_EQ(find_subsequence(b("ab"), b("abc")), std::nullopt);
    EXPECT_EQ(find_subsequence(b("abab"), b("ba")), 1u);
    EXPECT_EQ(find_subsequence(b("aaaa"), b("b")), std::nullopt);

    for (const char* ok : {"localhost", "127.0.0.1", "::1", "gs.apple.com", "a-b.c_d.example.", "x1"})
        EXPECT_TRUE(valid_server_name(ok)) << ok;
    // One name in this list is valid: for `x.` the right-hand side is true, because a single
    // trailing dot is allowed. For the others it is false.
    for (const char* bad : {"", "a..b", "-a.b", "a b", "h\xC3\xA9.com", "1.2.3.999", "x.", "."})
        EXPECT_EQ(valid_server_name(bad), std::string_view(bad) == "x.") << bad;
}

TEST(HttpTrust, BuiltInAnchorsAreTheDebianBundle) {
    EXPECT_GT(builtin_trust_anchor_count(), 100u);
    EXPECT_FALSE(add_trust_anchor_for_tests("not a certificate"));
}

// The reply loop: the same reply read from one piece and from pieces of every small
// size, so the blank line that ends the head can fall across any read.
TEST(HttpReplyLoop, SameReplyWhateverTheReadSizes) {
    // The rows cover the ways a body can end. A Content-Length of 5 cuts off ` and more`, and one
    // of 9 still accepts `short` when the input ends first. Without a length the body runs to the
    // end of the input. In the row that ends in `\r\n\r`, one byte of the blank line is missing.
    struct Case {
        const char* wire;
        int status;  // 0: the read fails with `error`
        const char* body;
        const char* error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", 200, "hello", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", 200, "short", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello", ""},
        {"HTTP/1.1 404 Not Found\r\n\r\nto the end", 404, "to the end", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
        {"HTTP/1.1 200 OK\r\nX: y\r\n\r", 0, "", "connection closed before HTTP headers were complete"},
        {"", 0, "", "connection closed before HTTP headers were complete"},
    };
    for (const auto& c : cases) {
        const std::string wire = c.wire;
        // The first size is larger than the reply, so such a read is limited just by the room
        // given. For the empty reply it is 1, so no piece size is zero.
        for (std::size_t piece : {wire.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
            std::size_t pos = 0;
            // The closure holds references and the coroutine reads them through it, so
            // `read_some`, `pos` and `wire` have to live until `block_on` returns.
            const ReadSome read_some = [&](std::span<std::uint8_t> room) -> velmora_base::Task<Result<std::size_t>> {
                // Once the reply is used up this gives 0, which the reader takes as the closed
                // connection.
                const std::size_t n = std::min({piece, room.size(), wire.size() - pos});
                std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), n, room.begin());
                pos += n;
                co_return n;
            };
            auto r = velmora_base::block_on(read_response(read_some));
            if (c.status == 0) {
                ASSERT_FALSE(r) << c.wire << " in pieces of " << piece;
                EXPECT_EQ(r.error().text(), c.error) << c.wire << " in pieces of " << piece;
                continue;
            }
            ASSERT_TRUE(r) << c.wire << " in pieces of " << piece << ": " << r.error().debug();
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(s(r->body), c.body) << c.wire << " in pieces of " << piece;
        }
    }
}

// A read that fails is the reply's error.
TEST(HttpReplyLoop, ReadErrorIsTheError) {
    const ReadSome failing = [](std::span<std::uint8_t>) -> velmora_base::Task<Result<std::size_t>> {
        // The reader hands this on unchanged and does not report it as a connection closed early.
        co_return std::unexpected(PellixError::http("the read broke"));
    };
    auto r = velmora_base::block_on(read_response(failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the read broke");
}

}  // namespace http_test
