#pragma once
// The one libcurl layer: a guard for a transfer's handle, the peer rules every caller
// states once, the texts of libcurl's failures, a streamed download into a file and
// a bounded JSON post. Every call here blocks its thread for the whole transfer;
// callers run it on the blocking pool.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_base::http {

/// libcurl's process-wide set-up, done once; every function here calls it.
void global_init();

/// Where a transfer may go and how its peer is checked. Peer and host are always
/// verified; `ca_file` replaces the system's store (tests), never loosens it.
struct Policy {
    /// The schemes the address may use, as libcurl names them ("https", "http,https").
    std::string protocols = "https";
    /// Redirects are refused unless this is set; then at most `max_redirects`, each
    /// to one of `redirect_protocols`.
    bool follow_redirects = false;
    long max_redirects = 0;
    std::string redirect_protocols = "https";
    std::filesystem::path ca_file;
};

/// One transfer's handle with its error buffer and header list; freed with it.
class Easy {
public:
    Easy();
    ~Easy();
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    /// False when libcurl could not make a handle (no memory).
    explicit operator bool() const { return easy_ != nullptr; }
    CURL* get() const { return easy_; }

    /// Sets the address, `policy`, no signals and the error buffer.
    void apply(const std::string& url, const Policy& policy);
    /// Adds a request header line ("Name: value"); the list is sent from then on.
    void add_header(const std::string& line);

    /// libcurl's detail for a failed transfer: the error buffer when it has one,
    /// otherwise the code's own text.
    std::string error_text(CURLcode code) const;
    /// The response status; 0 before any response.
    long status() const;
    /// The announced body length, when the response has one.
    std::optional<std::uint64_t> content_length() const;

private:
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    char error_[CURL_ERROR_SIZE] = {};
};

/// "404 Not Found": the status with its reason phrase, the number alone when the
/// status has no registered phrase.
std::string status_text(long status);

/// How a transfer failed, for callers that act on it.
enum class FailureKind { start, timeout, connect, too_large, cancelled, status, local, other };
struct Failure {
    FailureKind kind = FailureKind::other;
    std::string text;
};

/// A download streamed into `dest`: the body goes to a temporary file beside it (the
/// destination's stem, a random tag, ".part"), which replaces `dest` only once the
/// whole body is there. A failing status ends the transfer before any file exists;
/// after any failure the temporary file is gone and `dest` is as it was.
struct GetOptions {
    Policy policy;
    std::chrono::milliseconds time_limit{0};
    /// The address as messages name it (for instance without credentials).
    std::string shown;
    /// Called after each piece with the bytes so far and the announced total.
    std::function<void(std::uint64_t got, std::optional<std::uint64_t> total)> on_progress;
    /// Checked while the transfer runs; once true the transfer stops ("{shown}: abandoned").
    const std::atomic<bool>* cancel = nullptr;
};
/// Texts: "{shown}: abandoned", "{shown}: http {status_text}", "{shown}: {libcurl's
/// text}", "{shown}: no response", "{shown}: received {n} of {total} bytes", "create
/// {path}: {}", "write {path}: {}", "flush {path}: {}", "store {dest}: {}", "{shown}:
/// could not start a transfer".
std::expected<void, Failure> get_to_file(const std::string& url, const std::filesystem::path& dest,
                                         const GetOptions& options);

/// A JSON body posted; the reply's status and body (kept up to `reply_limit` bytes).
struct PostOptions {
    Policy policy;
    std::vector<std::string> headers;  // beside "Content-Type: application/json"
    std::chrono::milliseconds time_limit{0};
    /// Also the connection's limit when set.
    std::optional<std::chrono::milliseconds> connect_limit;
    /// A longer reply fails with kind too_large; `keep_reply` false reads and drops it.
    std::size_t reply_limit = 0;
    bool keep_reply = true;
    std::string user_agent;
    const std::atomic<bool>* cancel = nullptr;
};
struct Reply {
    long status = 0;
    std::string body;
};
/// Fails with "cannot start an HTTP transfer" (kind start) or libcurl's text.
std::expected<Reply, Failure> post_json(const std::string& url, std::string_view body, const PostOptions& options);

/// The kind of a libcurl failure; `over_limit` when our own size cap stopped it.
FailureKind failure_kind(CURLcode code, bool over_limit);

}  // namespace velmora_base::http
