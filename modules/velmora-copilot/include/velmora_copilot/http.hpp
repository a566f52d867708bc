#pragma once
// The copilot's one door to outside model services: `post_json` sends a JSON body
// with a bearer key, retries transport failures and the statuses 429, 529 and 500 and
// above (3 tries, waits of 1 s and 2 s on the async timer) and answers the parsed
// JSON or one error text that begins with the route's label ("judge", "reply").
//
// All requests share one process-wide client: libcurl's multi interface driven on a
// thread of its own, so connections and TLS sessions are reused and no runtime or
// blocking-pool thread waits on the network. Redirects are never followed, TLS
// peers are always verified against the system's CA store, and nothing of a request
// (URL query, headers, body) is ever logged.

#include <velmora_base/runtime.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_copilot::http {

/// Settings of the process's client; only tests change them, before the first request.
struct Settings {
    /// Whole-request limit, from the start of connecting until the body has been read.
    std::chrono::milliseconds time_limit{40000};
    /// A CA bundle to trust instead of the system store (tests with a per-run CA).
    std::string ca_file;
    /// Largest reply body taken; a longer one ends the request with `too_large`. Real
    /// replies are a few kilobytes: past this a service (or whoever answers for it)
    /// would only be filling our memory.
    std::size_t reply_limit = 16u << 20;
};
Settings& settings();

/// A failure of the transport, as `describe` words it.
struct Error {
    enum class Kind { timeout, connect, too_large, other } kind = Kind::other;
    std::string text;  // the client's own display text
};

/// "timed out - check the network and the endpoint", "could not connect - the address
/// is wrong or unreachable", "the reply is larger than 16 MiB" (the limit in force), or
/// the error's own text.
std::string describe(const Error& e);

/// The text itself when it has at most `limit` characters, else its first `limit`
/// characters and "…".
std::string truncate(std::string_view text, std::size_t limit);

/// What one request gave: a status (0 when none arrived), the body as far as it was
/// read (never past the reply limit), and the transport failure, if any.
struct Exchange {
    long status = 0;
    std::string body;
    std::optional<Error> error;
};

class Client;

/// The shared client, built on first use and kept until the process ends.
Client& client();

/// One POST through the shared client; resumes the caller on its own executor. Never
/// throws; a transport failure is in `Exchange::error`.
velmora_base::Task<Exchange> post(Client& c, std::string url, std::vector<std::string> headers, std::string body);

/// Waits 1000 ms after attempt 0, 2000 ms after attempt 1, nothing after that.
velmora_base::Task<void> sleep_before_retry(unsigned attempt);

/// The headers of a copilot request, in order: the bearer key, the content type, and
/// for the LLM gateway's URLs its two attribution headers.
std::vector<std::string> request_headers(std::string_view url, std::string_view key);

/// Sends `body` (compact, keys ascending, UTF-8) to `url` with `key`, as described
/// above. Asynchronous; may take three time limits plus 3 s of waiting.
velmora_base::Task<std::expected<nlohmann::json, std::string>> post_json(std::string url, std::string key,
                                                                         std::string label, nlohmann::json body);

}  // namespace velmora_copilot::http
