#pragma once
// The HTTP client's pure steps, apart from the socket work, so tests can reach them.

#include "pellix/http.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::http::detail {

/// The embedded PEM bundle of trust anchors (generated at build time).
extern const char kTrustAnchorsPem[];
extern const std::size_t kTrustAnchorsPemSize;

constexpr std::size_t kReadSize = 16384;
constexpr int kMaxRedirects = 10;
/// Replies are held whole in memory; these bound what a server can make us hold.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

struct ParsedUrl {
    std::string host;       // IPv6 literal without brackets
    std::string authority;  // host[:port] as written, user-info dropped
    std::string path;       // always begins with "/"; query and fragment kept
    std::uint16_t port = 80;
    bool https = false;
};

Result<ParsedUrl> parse_url(std::string_view url);

/// The URL with any user-info removed, for log lines and error texts.
std::string redact_userinfo(std::string_view url);

Result<std::string> resolve_redirect(std::string_view base, std::string_view location);

void push_header(std::vector<std::uint8_t>& out, std::string_view name, std::string_view value);

std::vector<std::uint8_t> build_request(HttpMethod method, const ParsedUrl& url,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::span<const std::uint8_t> body);

std::optional<std::size_t> find_subsequence(std::span<const std::uint8_t> haystack,
                                            std::span<const std::uint8_t> needle);

struct Head {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

Result<Head> parse_head(std::span<const std::uint8_t> head);

Result<std::vector<std::uint8_t>> decode_chunked(std::span<const std::uint8_t> input);

/// One read from the connection into the given room: the bytes read, 0 at the end of
/// the stream, or the read's error.
using ReadSome = std::function<velmora_base::Task<Result<std::size_t>>(std::span<std::uint8_t>)>;

/// Reads one reply through `read_some`: the head, then a body by Content-Length, by
/// chunks, or up to the end of the stream, within the limits above.
velmora_base::Task<Result<HttpResponse>> read_response(const ReadSome& read_some);

/// True when `host` can be given to TLS as a server name: an IP address or a DNS name.
bool valid_server_name(std::string_view host);

/// Number of certificates the built-in trust anchors hold.
std::size_t builtin_trust_anchor_count();

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace pellix::http::detail
