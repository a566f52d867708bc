/*
 * Sends one HTTP/1.1 request over TCP or TLS and returns the whole reply, as coroutines on the
 * caller's Asio executor. send_request loops over send_once, which parses the URL, connects,
 * builds the request bytes, and has exchange write them and read_response collect the answer. A
 * new connection is opened for every hop, so the method, URL, headers and body kept by
 * send_request are what carries over between hops. Parsing works on plain bytes and is separate
 * from the sockets: the reader gets its input through a ReadSome callback. Failures travel as
 * Result values, and the trust anchors are the state shared between requests.
 */
#include "pellix/http.hpp"

#include "http_internal.hpp"
#include "velmora_base/text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

namespace pellix::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace detail {

namespace {

// An array has no trailing NUL, so a span over it is exactly four bytes long. read_response relies
// on that length when it adds 4 to step from the end of the head to the body.
constexpr std::uint8_t kHeadEnd[] = {'\r', '\n', '\r', '\n'};

// Passing the URL through redact_userinfo keeps a user name and password in front of the host out
// of the error text.
PellixError invalid_url(std::string_view url, std::string_view reason) {
    return PellixError::http("invalid URL `" + redact_userinfo(url) + "`: " + std::string(reason));
}

// Works on ASCII letters alone and ignores the locale; other bytes, including those of multi-byte
// UTF-8, come back unchanged.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decimal digits with one optional leading "+", as an unsigned value of at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max, int base = 10) {
    // One sign is dropped, so "+80" reads as 80, while "+" alone becomes empty and "++80" fails at
    // its second sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Tests for overflow before multiplying, so v never passes max. With max 65535 and v at
        // 6553, a next digit 5 gives a limit of 65530 / 10 = 6553 and is accepted, while a 6 gives
        // 65529 / 10 = 6552 and is refused. The subtraction needs max to be at least as large as a
        // single digit.
        if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return v;
}

// The lossy conversion changes text that has invalid sequences, so text that comes back equal was
// valid.
bool valid_utf8(std::string_view s) { return velmora_base::lossy_utf8(s) == s; }

// Unicode White_Space, the set header names and values are trimmed of.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The lead byte gives the length, and the following bytes are read without a bounds check, so
    // the input must already be valid UTF-8 and i must be the start of a character. For example C2
    // A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, with len 2.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) { len = 1; return b; }
    if (b < 0xE0) { len = 2; return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu); }
    if (b < 0xF0) {
        len = 3;
        return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
               (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    }
    len = 4;
    return ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
    // The result is a view into s, so it lives no longer than the text behind it. Text made up
    // entirely of white space ends with start at s.size() and gives an empty view.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len;
        if (!is_unicode_space(decode_at(s, start, len))) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character,
        // because decode_at must begin there. Stopping at start keeps the scan inside the
        // untrimmed part.
        std::size_t p = end - 1;
        while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        std::size_t len;
        if (!is_unicode_space(decode_at(s, p, len))) break;
        end = p;
    }
    return s.substr(start, end - start);
}

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// The sizes are compared first because std::equal reads as many elements of b as a has.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

std::string redact_userinfo(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

Result<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl p;
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
        p.https = true;
        p.port = 443;
    } else {
        return std::unexpected(invalid_url(url, "scheme must be http or https"));
    }

    const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    if (authority.empty()) return std::unexpected(invalid_url(url, "missing host"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    // Stays empty when there is no colon after the host, which leaves the scheme's port in place.
    // A colon with nothing behind it does set it, and then fails as an invalid port.
    std::optional<std::string_view> port_text;
    // An IPv6 literal has colons of its own, so the port is looked for after the closing bracket:
    // "[::1]:8080" gives host "::1" and port 8080.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']', 1);
        if (close == std::string_view::npos) return std::unexpected(invalid_url(url, "unterminated IPv6 literal"));
        p.host = std::string(authority.substr(1, close - 1));
        if (p.host.empty()) return std::unexpected(invalid_url(url, "missing host"));
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
    } else {
        const std::size_t colon = authority.rfind(':');
        p.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (p.host.empty()) return std::unexpected(invalid_url(url, "missing host"));
    }
    if (port_text) {
        auto port = parse_unsigned(*port_text, 65535);
        if (!port) return std::unexpected(invalid_url(url, "invalid port"));
        p.port = static_cast<std::uint16_t>(*port);
    }
    p.authority = std::string(authority);

    const std::string_view after = rest.substr(auth_end);
    p.path = after.starts_with('/') ? std::string(after) : "/" + std::string(after);
    return p;
}

// An absolute location replaces the base. Otherwise the scheme and authority of the base are kept,
// and since parse_url has removed user info from the authority, the new URL has none from the
// base.
Result<std::string> resolve_redirect(std::string_view base, std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
    auto b = parse_url(base);
    if (!b) return std::unexpected(std::move(b.error()));
    std::string out = b->https ? "https://" : "http://";
    out += b->authority;
    if (location.starts_with('/')) {
        out += location;
    } else {
        // Keeps the base path up to and including its last slash: "/a/b" with location "c" gives
        // "/a/c". The path has at least its leading slash, so rfind finds one.
        out += b->path.substr(0, b->path.rfind('/') + 1);
        out += location;
    }
    return out;
}

void push_header(Bytes& out, std::string_view name, std::string_view value) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(':');
    out.push_back(' ');
    out.insert(out.end(), value.begin(), value.end());
    out.push_back('\r');
    out.push_back('\n');
}

// Puts the request line, the headers, a blank line and the body into one buffer, so the caller can
// send it with a single write. Host and Connection come first and the caller's headers follow in
// their given order.
Bytes build_request(HttpMethod method, const ParsedUrl& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::span<const std::uint8_t> body) {
    Bytes out;
    out.reserve(128 + url.path.size() + url.authority.size() + body.size());
    const std::string_view m = method_text(method);
    out.insert(out.end(), m.begin(), m.end());
    out.push_back(' ');
    out.insert(out.end(), url.path.begin(), url.path.end());
    constexpr std::string_view version = " HTTP/1.1\r\n";
    out.insert(out.end(), version.begin(), version.end());
    push_header(out, "Host", url.authority);
    // Asks the server to close after the reply. read_response needs that for replies without a
    // usable length, which end when the stream does.
    push_header(out, "Connection", "close");
    const bool caller_length = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
        return equals_ignore_ascii_case(h.first, "content-length");
    });
    // A POST with an empty body still announces a length of 0, and a GET gets a length when it has
    // a body. A length given by the caller takes the place of this one, so the header isn't sent
    // twice.
    if ((!body.empty() || method == HttpMethod::Post) && !caller_length)
        push_header(out, "Content-Length", std::to_string(body.size()));
    for (const auto& [name, value] : headers) push_header(out, name, value);
    out.push_back('\r');
    out.push_back('\n');
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<std::size_t> find_subsequence(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
    if (haystack.size() < needle.size()) return std::nullopt;
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (it == haystack.end()) return std::nullopt;
    return static_cast<std::size_t>(it - haystack.begin());
}

// Takes the head without its closing blank line, so the last line has no line break after it. The
// loop therefore handles a piece before it checks for the end; the other order would lose the last
// header.
Result<Head> parse_head(std::span<const std::uint8_t> bytes) {
    const std::string_view head = as_text(bytes);
    if (!valid_utf8(head)) return std::unexpected(PellixError::http("non-UTF-8 HTTP header block"));

    Head out;
    std::size_t pos = 0;
    bool first = true;
    while (true) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string_view piece = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (first) {
            first = false;
            const auto words = velmora_base::split_whitespace(piece);
            std::optional<std::uint64_t> code;
            // The status is the second word of the first line, as 200 in "HTTP/1.1 200 OK"; the
            // reason phrase may be absent.
            if (words.size() >= 2) code = parse_unsigned(words[1], 65535);
            if (!code) return std::unexpected(PellixError::http("malformed HTTP status line: " + std::string(piece)));
            out.status = static_cast<std::uint16_t>(*code);
        } else if (!piece.empty()) {
            const std::size_t colon = piece.find(':');
            if (colon != std::string_view::npos)
                out.headers.emplace_back(std::string(trim_unicode(piece.substr(0, colon))),
                                         std::string(trim_unicode(piece.substr(colon + 1))));
        }
        if (end == std::string_view::npos) break;
        pos = end + 2;
    }
    return out;
}

// Each round takes a hexadecimal size line, that many bytes and a line break. "4;x", CRLF, "Wiki",
// CRLF, "0", CRLF gives "Wiki". Input that runs out before a zero size line is malformed, so a
// cut-off body isn't returned as complete.
Result<Bytes> decode_chunked(std::span<const std::uint8_t> input) {
    const auto malformed = [] { return std::unexpected(PellixError::http("malformed chunked HTTP body")); };
    static constexpr std::uint8_t crlf[] = {'\r', '\n'};
    Bytes body;
    std::span<const std::uint8_t> rest = input;
    while (true) {
        if (rest.size() < 2) return malformed();
        auto line_end = find_subsequence(rest, crlf);
        if (!line_end) return malformed();
        std::string_view line = as_text(rest.first(*line_end));
        if (!valid_utf8(line)) return malformed();
        // Drops a chunk extension after ";". Without one, find gives npos and the whole line is
        // kept.
        line = trim_unicode(line.substr(0, line.find(';')));
        auto size = parse_unsigned(line, std::numeric_limits<std::uint64_t>::max(), 16);
        if (!size) return malformed();
        // A zero size ends the body, and whatever follows it, such as trailer fields, isn't read.
        if (*size == 0) return body;
        rest = rest.subspan(*line_end + 2);
        // The first test keeps the subtraction in the second from wrapping, and the second leaves
        // room for the line break read at rest[n] and rest[n + 1]. It also proves that the size
        // fits size_t before the cast.
        if (*size > rest.size() || rest.size() - *size < 2) return malformed();
        const auto n = static_cast<std::size_t>(*size);
        body.insert(body.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        if (rest[n] != '\r' || rest[n + 1] != '\n') return malformed();
        rest = rest.subspan(n + 2);
    }
}

// Accepts an IP address, or a DNS name with labels of 1 to 63 letters, digits, "-" or "_" that
// neither start nor end with "-".
bool valid_server_name(std::string_view host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    // One final dot, the root of a full DNS name, is allowed and not counted in the length.
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    bool all_numeric_last = true;
    std::size_t start = 0;
    // Using <= lets a name that still ends in a dot produce an empty last label, which is refused.
    // "a.." loses one dot above and then fails here on the label after "a.".
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        all_numeric_last = true;
        for (char c : label) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && c != '-' && c != '_') return false;
            if (!(c >= '0' && c <= '9')) all_numeric_last = false;
        }
        start = end + 1;
    }
    // A dotted name whose last label is all digits is a malformed address, not a name.
    return !all_numeric_last;
}

}  // namespace detail

// ----------------------------------------------------------------------------------
// Trust anchors

namespace {

// OpenSSL is set up before main, ahead of the async runtime: its exit-time cleanup then
// runs after the runtime's threads have been joined, so the per-thread state those
// threads made during handshakes is released as each thread ends rather than left
// behind when the library's thread key is already gone.
[[maybe_unused]] const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;

// Releases one reference. A store that a certificate was added to holds its own, so either may go
// first.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads certificates until the parser returns null, at the end of the text or at a block it can't
// parse; those read before that are kept. The BIO reads straight from pem without copying, so the
// text must stay alive during the call.
std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
    std::vector<X509Ptr> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return out;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    ERR_clear_error();  // the end of the buffer reads as an error
    BIO_free(bio);
    return out;
}

const std::vector<X509Ptr>& builtin_anchors() {
    // Parsed once, on first use, and constant from then on, so connections on different threads
    // can read it without the mutex.
    static const std::vector<X509Ptr> anchors =
        read_pem_certificates({detail::kTrustAnchorsPem, detail::kTrustAnchorsPemSize});
    return anchors;
}

// Guards test_anchors; code that touches that list must hold it, as make_root_store and
// add_trust_anchor_for_tests do.
std::mutex& test_anchor_mutex() {
    static std::mutex m;
    return m;
}
std::vector<X509Ptr>& test_anchors() {
    static std::vector<X509Ptr> v;
    return v;
}

// A fresh store per connection, made of the built-in anchors (and those of tests).
X509_STORE* make_root_store() {
    // The caller owns the returned store and has to hand it on or free it.
    X509_STORE* store = X509_STORE_new();
    for (const auto& x : builtin_anchors()) X509_STORE_add_cert(store, x.get());
    std::lock_guard lock(test_anchor_mutex());
    for (const auto& x : test_anchors()) X509_STORE_add_cert(store, x.get());
    return store;
}

}  // namespace

std::size_t detail::builtin_trust_anchor_count() { return builtin_anchors().size(); }

// Parsing happens before the lock is taken, and text without a certificate returns false and
// leaves the list as it was. Stores are built per connection, so the new anchors count for
// connections whose store is made later.
bool add_trust_anchor_for_tests(std::string_view pem) {
    auto certs = read_pem_certificates(pem);
    if (certs.empty()) return false;
    std::lock_guard lock(test_anchor_mutex());
    for (auto& c : certs) test_anchors().push_back(std::move(c));
    return true;
}

// ----------------------------------------------------------------------------------
// Requests

std::string_view method_text(HttpMethod method) { return method == HttpMethod::Post ? "POST" : "GET"; }

// Invalid UTF-8 is replaced instead of failing; body keeps the original bytes for callers that
// need them.
std::string HttpResponse::text() const {
    return velmora_base::lossy_utf8({reinterpret_cast<const char*>(body.data()), body.size()});
}

// Returns the first match when a name is repeated. The view points into this response, so it ends
// with it or when headers is changed.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (detail::equals_ignore_ascii_case(n, name)) return std::string_view(v);
    return std::nullopt;
}

// Collects the reply in one growing buffer: first up to the end of the head, then the body by
// length, by chunks or until the stream ends. Bytes read past the head are already part of the
// body and stay in place.
velmora_base::Task<Result<HttpResponse>> detail::read_response(const ReadSome& read_some) {
    Bytes buf;
    // One read of up to kReadSize bytes appended to `buf`; 0 at the end of the stream.
    auto read_more = [&]() -> velmora_base::Task<Result<std::size_t>> {
        const std::size_t old = buf.size();
        // Makes room first and then cuts the buffer back to what arrived, so buf.size() is the
        // number of bytes received after success and failure alike. The span points into buf,
        // which must not be resized while the read is pending.
        buf.resize(old + detail::kReadSize);
        const std::span<std::uint8_t> room = std::span(buf).subspan(old, detail::kReadSize);
        auto n = co_await read_some(room);
        if (!n) {
            buf.resize(old);
            co_return n;
        }
        const std::size_t got = std::min(*n, detail::kReadSize);
        buf.resize(old + got);
        co_return got;
    };

    std::size_t head_len = 0;
    std::size_t searched = 0;
    while (true) {
        // Only the newly read bytes (and the three before them) can complete the end
        // of the head, so earlier bytes are never searched twice.
        const std::size_t from = searched >= 3 ? searched - 3 : 0;
        if (auto at = detail::find_subsequence(std::span(buf).subspan(from), std::span<const std::uint8_t>(detail::kHeadEnd))) {
            head_len = from + *at;
            break;
        }
        searched = buf.size();
        // With this many bytes and no match, the head must be over the limit: an end mark at
        // offset kMaxHeadBytes would fill the buffer to kMaxHeadBytes + 4 and would have been
        // found above.
        if (buf.size() > detail::kMaxHeadBytes + 3)
            co_return std::unexpected(PellixError::http("HTTP header block too large (over 65536 bytes)"));
        auto n = co_await read_more();
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return std::unexpected(PellixError::http("connection closed before HTTP headers were complete"));
    }
    // One read can bring in the end mark together with bytes beyond the limit, so a head that was
    // found still needs its own check.
    if (head_len > detail::kMaxHeadBytes)
        co_return std::unexpected(PellixError::http("HTTP header block too large (over 65536 bytes)"));

    auto head = detail::parse_head(std::span(buf).first(head_len));
    if (!head) co_return std::unexpected(std::move(head.error()));
    const std::size_t body_start = head_len + 4;

    HttpResponse response{.status = head->status, .headers = std::move(head->headers), .body = {}};
    // The subtraction can't wrap, because the end mark was found inside buf and body_start is
    // therefore at most buf.size().
    auto too_large = [&] { return buf.size() - body_start > detail::kMaxBodyBytes; };
    const auto body_too_large = [] { return PellixError::http("HTTP body too large (over 67108864 bytes)"); };

    const auto te = response.header("transfer-encoding");
    const bool chunked = te && velmora_base::ascii_lower(*te).find("chunked") != std::string::npos;
    std::optional<std::uint64_t> length;
    // Chunked coding wins over Content-Length. When length stays unset, because the header is
    // absent, isn't a number or is too big for 64 bits, the body runs to the end of the stream.
    if (!chunked) {
        if (auto cl = response.header("content-length")) {
            std::string_view v = *cl;
            if (!v.empty() && v.front() == '+') v.remove_prefix(1);
            std::uint64_t value = 0;
            // from_chars would accept "12a" as 12 and stop, so the whole value is checked for
            // digits first.
            const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits && std::from_chars(v.data(), v.data() + v.size(), value).ec == std::errc()) length = value;
        }
    }

    if (length) {
        // A huge length is capped at the largest size_t instead of wrapping to a small end.
        // Normally, with body_start 100 and length 50, the end is 150.
        const std::size_t expected_end =
            *length > std::numeric_limits<std::size_t>::max() - body_start ? std::numeric_limits<std::size_t>::max()
                                                                          : body_start + static_cast<std::size_t>(*length);
        while (buf.size() < expected_end) {
            if (too_large()) co_return std::unexpected(body_too_large());
            auto n = co_await read_more();
            if (!n) co_return std::unexpected(std::move(n.error()));
            // A stream that ends early isn't an error here: the body then holds the bytes that
            // came.
            if (*n == 0) break;
        }
        // Bytes after the announced length are left out, and a short buffer isn't read past its
        // end.
        const std::size_t end = std::min(expected_end, buf.size());
        // The loop checks the limit before a read, so the last read may cross it; this catches
        // that case.
        if (end - body_start > detail::kMaxBodyBytes) co_return std::unexpected(body_too_large());
        response.body.assign(buf.begin() + static_cast<std::ptrdiff_t>(body_start), buf.begin() + static_cast<std::ptrdiff_t>(end));
        co_return response;
    }

    while (true) {
        // Runs again after each read that brought data, so the raw bytes, chunk framing included,
        // stay within the limit before they are decoded or copied.
        if (too_large()) co_return std::unexpected(body_too_large());
        auto n = co_await read_more();
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
    }
    if (chunked) {
        auto body = detail::decode_chunked(std::span(buf).subspan(body_start));
        if (!body) co_return std::unexpected(std::move(body.error()));
        response.body = std::move(*body);
    } else {
        response.body.assign(buf.begin() + static_cast<std::ptrdiff_t>(body_start), buf.end());
    }
    co_return response;
}

namespace {

using Task = velmora_base::Task<Result<HttpResponse>>;

PellixError io_error(const boost::system::error_code& ec) { return PellixError(IoError::from(ec)); }

// One https connection: the context lives as long as the stream that uses it.
struct TlsConnection {
    // Declared before stream so that it is destroyed after it.
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
};

// Reads one reply from `stream` (a TCP socket or a TLS stream).
template <class Stream>
velmora_base::Task<Result<HttpResponse>> read_response(Stream& stream) {
    const detail::ReadSome read_some = [&stream](std::span<std::uint8_t> into) -> velmora_base::Task<Result<std::size_t>> {
        boost::system::error_code ec;
        const std::size_t n = co_await stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        // Turns the end of the stream into the 0 that detail::read_response expects. A TLS peer
        // that disconnects without its closing message gives a different code, which is returned
        // as an error.
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(io_error(ec));
        co_return n;
    };
    // Awaited here instead of handing the task back, because read_some lives in this coroutine's
    // frame and must outlast the reading.
    co_return co_await detail::read_response(read_some);
}

// Writes the whole request before it reads. Both arguments are references, so the caller has to
// keep them alive until this completes, as send_once does by awaiting it.
template <class Stream>
velmora_base::Task<Result<HttpResponse>> exchange(Stream& stream, const Bytes& request) {
    boost::system::error_code ec;
    const std::size_t n = co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    if (n != request.size()) co_return std::unexpected(PellixError(IoError::write_zero()));
    co_return co_await read_response(stream);
}

velmora_base::Task<Result<HttpResponse>> send_once(HttpMethod method, const std::string& url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   const Bytes& body) {
    auto parsed = detail::parse_url(url);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    spdlog::debug("pellix::http: {} {} ({} body bytes)", method_text(method), detail::redact_userinfo(url), body.size());

    auto ex = co_await asio::this_coro::executor;
    // redirect_error stores failures here instead of throwing them, so ec has to be checked after
    // each network step.
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    if (endpoints.empty()) co_return std::unexpected(PellixError(IoError{.kind = IoErrorKind::InvalidInput, .text = "could not resolve to any address"}));
    tcp::socket socket(ex);
    // Tries the resolved endpoints in turn until one connects; ec is set if none does.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));

    const Bytes request = detail::build_request(method, *parsed, headers, body);
    if (!parsed->https) co_return co_await exchange(socket, request);

    if (!detail::valid_server_name(parsed->host))
        co_return std::unexpected(PellixError::http("invalid TLS server name `" + parsed->host + "`"));
    // The store and verify mode go into the context before the stream is made from it, since a new
    // TLS session takes its settings from the context at that moment.
    auto tls = std::make_unique<TlsConnection>();
    // The context takes ownership of the store, so it isn't freed here.
    SSL_CTX_set_cert_store(tls->ctx.native_handle(), make_root_store());
    // Makes the handshake fail unless the server's chain leads to an anchor in that store.
    tls->ctx.set_verify_mode(asio::ssl::verify_peer);
    tls->stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), tls->ctx);
    SSL* ssl = tls->stream->native_handle();
    // Kept apart from ec because an error here is no failure: it means that the host is a name and
    // not an IP address.
    boost::system::error_code ip_ec;
    (void)asio::ip::make_address(parsed->host, ip_ec);
    if (ip_ec) {
        // A DNS name: announce it (SNI) and check the certificate is for it.
        SSL_set_tlsext_host_name(ssl, parsed->host.c_str());
        SSL_set1_host(ssl, parsed->host.c_str());
    } else {
        // An address is checked against the IP entries of the certificate. SNI carries host names,
        // so none is sent.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), parsed->host.c_str());
    }
    // The name or address check set above takes effect during the handshake, so it has to be in
    // place by now.
    co_await tls->stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return co_await exchange(*tls->stream, request);
}

}  // namespace

velmora_base::Task<Result<HttpResponse>> send_request(HttpRequest request) {
    HttpMethod method = request.method;
    std::string url = std::move(request.url);
    auto headers = std::move(request.headers);
    Bytes body = std::move(request.body);

    // The first request plus kMaxRedirects further ones: a limit of 3 would allow four requests.
    // If the last of them is also answered with a redirect, the loop ends and the error below is
    // returned.
    for (int attempt = 1; attempt <= detail::kMaxRedirects + 1; ++attempt) {
        auto response = co_await send_once(method, url, headers, body);
        if (!response) co_return response;
        const std::uint16_t status = response->status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        const auto location = response->header("location");
        // A redirect status without a Location header has nowhere to go, so it is returned to the
        // caller like a final reply.
        if (!redirect || !location) co_return response;

        // The current URL is the base, so a relative location is resolved against the hop that
        // sent it and not against the first URL.
        auto next = detail::resolve_redirect(url, *location);
        if (!next) co_return std::unexpected(std::move(next.error()));
        url = std::move(*next);
        spdlog::debug("pellix::http: following {} redirect to {}", status, detail::redact_userinfo(url));
        // These statuses continue as a GET without a body, while 307 and 308 repeat the method and
        // body. The change lasts: a 307 after a 303 repeats the GET.
        if (status == 301 || status == 302 || status == 303) {
            method = HttpMethod::Get;
            body.clear();
            // The headers that described the body go with it. A Content-Length left from the
            // caller would announce bytes that are no longer sent.
            std::erase_if(headers, [](const auto& h) {
                return detail::equals_ignore_ascii_case(h.first, "content-type") ||
                       detail::equals_ignore_ascii_case(h.first, "content-length");
            });
        }
    }
    co_return std::unexpected(PellixError::http("too many redirects (>" + std::to_string(detail::kMaxRedirects) + ")"));
}

}  // namespace pellix::http
