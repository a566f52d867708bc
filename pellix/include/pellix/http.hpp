#pragma once
// The library's own small HTTP/1.1 client, used to reach the signing service. One
// request per connection ("Connection: close"), plain TCP for http:// and TLS for
// https:// (trusting only the built-in public root set), redirects followed, replies
// framed by chunked coding, Content-Length or the end of the connection.
//
// No time limits of its own: callers bound `send` with velmora_base::with_timeout.
// Dropping the send abandons the exchange and closes the connection.

#include "pellix/error.hpp"
#include "velmora_base/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::http {

enum class HttpMethod { Get, Post };

/// "GET" or "POST".
std::string_view method_text(HttpMethod method);

struct HttpResponse {
    std::uint16_t status = 0;
    /// In the order received, names in their received case, both trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    /// De-chunked when the reply was chunked.
    std::vector<std::uint8_t> body;

    /// The body as UTF-8, each invalid sequence replaced by U+FFFD.
    std::string text() const;
    /// Value of the first header whose name matches, ASCII case ignored.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest;

/// Sends `request` and follows up to 10 redirects. Every status code is a success;
/// errors are URL, transport, framing and redirect failures (`PellixError::Http`
/// or `PellixError::Socket`).
velmora_base::Task<Result<HttpResponse>> send_request(HttpRequest request);

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    /// Written in list order after the client's own lines; duplicates allowed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;

    HttpRequest(HttpMethod m, std::string u) : method(m), url(std::move(u)) {}

    /// Appends one header line (builder style); never fails, never merges.
    HttpRequest header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }

    /// Consumes the request; see `send_request`.
    velmora_base::Task<Result<HttpResponse>> send() && { return send_request(std::move(*this)); }
};

/// Test seam: adds a PEM certificate to the trust anchors of every later https
/// connection of this process. Returns false when `pem` holds no certificate.
bool add_trust_anchor_for_tests(std::string_view pem);

}  // namespace pellix::http
