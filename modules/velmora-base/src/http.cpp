/*
 * Wraps libcurl for two blocking operations: downloading a URL into a file and posting JSON for a
 * reply held in memory. Both create an Easy, apply the caller's Policy, add their own options and
 * callbacks, then run the transfer on the calling thread. The callbacks record why they stopped in
 * a Download or ReplySink, because libcurl itself reports just a write error. After the transfer
 * those records, the HTTP status and the curl code are turned into a Failure or a result.
 */
#include "velmora_base/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

namespace velmora_base::http {

namespace fs = std::filesystem;

void global_init() {
    static std::once_flag once;
    // Global setup has to come before the first handle and must not run twice at once; the Easy
    // constructor calls this, so threads that create handles together wait for one setup.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::Easy() {
    global_init();
    easy_ = curl_easy_init();
}

Easy::~Easy() {
    // The handle goes first because it still refers to the header list.
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
}

void Easy::apply(const std::string& url, const Policy& policy) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, policy.protocols.c_str());
    if (policy.follow_redirects) {
        // Redirects get their own protocol list, so a first URL of one scheme cannot lead to a
        // scheme the policy leaves out.
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, policy.redirect_protocols.c_str());
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, policy.max_redirects);
    } else {
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host being contacted, on top of the chain
    // check above.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!policy.ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, policy.ca_file.c_str());
    // Keeps libcurl from using signals for its timeouts, which would affect the whole
    // multithreaded process.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer and writes to it during the transfer, so the buffer has to live
    // as long as the handle.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
}

void Easy::add_header(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so overwriting headers_ with it
    // would leak that list. The option is set again each time because the first append changes the
    // head from null.
    if (curl_slist* grown = curl_slist_append(headers_, line.c_str())) headers_ = grown;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
}

std::string Easy::error_text(CURLcode code) const {
    // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
    // the code is used.
    return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(code));
}

long Easy::status() const {
    // Stays 0 when no response has arrived, which get_to_file tests for.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::optional<std::uint64_t> Easy::content_length() const {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 for an unknown length, while a true length of 0 is returned as 0.
    if (length < 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

std::string status_text(long status) {
    static const std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Request Entity Too Large"}, {414, "Request-URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a Teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // 404 gives "404 Not Found"; a code outside the table, such as 599, gives just "599".
    for (const auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status);
}

FailureKind failure_kind(CURLcode code, bool over_limit) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return FailureKind::connect;
    case CURLE_FILESIZE_EXCEEDED: return FailureKind::too_large;
    // libcurl reports a write error whenever a callback takes fewer bytes than offered, so the
    // caller has to say whether its size limit was the cause.
    case CURLE_WRITE_ERROR: return over_limit ? FailureKind::too_large : FailureKind::other;
    case CURLE_ABORTED_BY_CALLBACK: return FailureKind::cancelled;
    default: return FailureKind::other;
    }
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

bool status_ok(long status) { return status >= 200 && status <= 299; }

int stop_when_asked(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* flag = static_cast<const std::atomic<bool>*>(cancel);
    // A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; a null flag
    // means the transfer cannot be cancelled.
    return flag && flag->load() ? 1 : 0;
}

// ---- the download

struct Download {
    const Easy* easy = nullptr;
    const GetOptions* options = nullptr;
    fs::path dest;
    fs::path temp;  // chosen when the body begins
    int fd = -1;
    std::uint64_t got = 0;
    std::optional<std::uint64_t> total;
    std::optional<Failure> local_error;  // create / write
};

std::string random_tag() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::uint64_t v = rng();
    std::string tag;
    // Uses the low 48 bits, lowest digit first: 0x1a becomes "a1" followed by ten zeros.
    for (int i = 0; i < 12; ++i, v >>= 4) tag += hex[v & 15];
    return tag;
}

// The download's own temporary file beside the destination, so two downloads of one
// destination never share a file.
bool open_temp(Download& d) {
    const fs::path stem = d.dest.stem();
    for (int tries = 0; tries < 16; ++tries) {
        // For "a/data.bin" this gives "a/data.", twelve hex digits and ".part". Staying in the
        // destination's folder lets the final rename work without copying between file systems.
        fs::path candidate = d.dest.parent_path() / (stem.string() + "." + random_tag() + ".part");
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            d.fd = fd;
            d.temp = std::move(candidate);
            return true;
        }
        // A taken name is worth another try, but any other error would come back with each new
        // name.
        if (errno != EEXIST) {
            d.local_error = Failure{FailureKind::local, "create " + candidate.string() + ": " + errno_text(errno)};
            return false;
        }
    }
    d.local_error = Failure{FailureKind::local, "create " + d.dest.string() + ": no free temporary name"};
    return false;
}

// Returns n once the whole block is on disk. Returning 0 for a non-empty block makes libcurl stop,
// with the reason left in local_error or in the HTTP status.
std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* user) {
    auto& d = *static_cast<Download*>(user);
    const std::size_t n = size * count;
    if (d.fd < 0) {
        // A failing status ends the transfer before any file exists.
        if (!status_ok(d.easy->status())) return 0;
        // The headers have arrived by the time the first body block does, so the length is known
        // here if the server gave one.
        d.total = d.easy->content_length();
        if (!open_temp(d)) return 0;
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(d.fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            d.local_error = Failure{FailureKind::local, "write " + d.temp.string() + ": " + errno_text(errno)};
            return 0;
        }
        // write may take just part of the block, so the loop goes on from where it stopped.
        done += static_cast<std::size_t>(w);
    }
    d.got += n;
    if (d.options->on_progress) d.options->on_progress(d.got, d.total);
    return n;
}

// ---- the post

struct ReplySink {
    std::string body;
    std::size_t limit = 0;
    bool keep = true;
    bool over_limit = false;
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
        auto& s = *static_cast<ReplySink*>(user);
        const std::size_t n = size * count;
        if (!s.keep) return n;
        // The body never grows past the limit, so the subtraction cannot wrap. With limit 10 and 8
        // bytes held, a block of 2 fits and a block of 3 is refused whole.
        if (n > s.limit - s.body.size()) {
            s.over_limit = true;
            return 0;
        }
        s.body.append(data, n);
        return n;
    }
};

}  // namespace

// Writes the body to a temporary file and renames it over dest as the last step, so a failed or
// cancelled download leaves an existing dest as it was.
std::expected<void, Failure> get_to_file(const std::string& url, const fs::path& dest, const GetOptions& options) {
    Easy easy;
    if (!easy) return std::unexpected(Failure{FailureKind::start, options.shown + ": could not start a transfer"});
    Download d;
    d.easy = &easy;
    d.options = &options;
    d.dest = dest;
    CURL* e = easy.get();
    easy.apply(url, options.policy);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_to_file);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);
    // libcurl calls the progress function only when NOPROGRESS is off, and cancelling depends on
    // that function.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &stop_when_asked);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.cancel));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    const CURLcode code = curl_easy_perform(e);
    const long status = easy.status();
    const std::string curl_text = easy.error_text(code);
    auto cancelled = [&] { return options.cancel && options.cancel->load(); };

    // Each failure after the transfer leaves through here, which closes the descriptor if still
    // open and removes the temporary file.
    auto fail = [&](FailureKind kind, std::string message) -> std::expected<void, Failure> {
        if (d.fd >= 0) ::close(d.fd);
        d.fd = -1;
        if (!d.temp.empty()) {
            std::error_code ec;
            fs::remove(d.temp, ec);
        }
        return std::unexpected(Failure{kind, std::move(message)});
    };
    const std::string& shown = options.shown;
    // The order of these checks picks the most telling cause. A full disk or a 404 with a body
    // both end as a curl write error, so the local error and the status are looked at before the
    // code.
    if (d.local_error) return fail(d.local_error->kind, d.local_error->text);
    if (cancelled()) return fail(FailureKind::cancelled, shown + ": abandoned");
    if (status != 0 && !status_ok(status)) return fail(FailureKind::status, shown + ": http " + status_text(status));
    if (code != CURLE_OK) return fail(failure_kind(code, false), shown + ": " + curl_text);
    if (status == 0) return fail(FailureKind::other, shown + ": no response");
    if (d.fd < 0) {
        // An empty body still makes an (empty) file.
        if (!open_temp(d)) return fail(d.local_error->kind, d.local_error->text);
    }
    if (d.total && d.got < *d.total)
        return fail(FailureKind::other,
                    shown + ": received " + std::to_string(d.got) + " of " + std::to_string(*d.total) + " bytes");
    // Giving up the descriptor before closing it keeps fail from closing the same number twice.
    const int fd = std::exchange(d.fd, -1);
    if (::close(fd) != 0) return fail(FailureKind::local, "flush " + d.temp.string() + ": " + errno_text(errno));
    if (cancelled()) return fail(FailureKind::cancelled, shown + ": abandoned");
    std::error_code ec;
    fs::rename(d.temp, d.dest, ec);
    if (ec) return fail(FailureKind::local, "store " + d.dest.string() + ": " + ec.message());
    return {};
}

// Any HTTP status that arrives with a completed transfer counts as success here: a 500 comes back
// as a Reply, and the caller has to check its status.
std::expected<Reply, Failure> post_json(const std::string& url, std::string_view body, const PostOptions& options) {
    Easy easy;
    if (!easy) return std::unexpected(Failure{FailureKind::start, "cannot start an HTTP transfer"});
    CURL* e = easy.get();
    easy.apply(url, options.policy);
    easy.add_header("Content-Type: application/json");
    for (const auto& h : options.headers) easy.add_header(h);
    // A server that does not answer "100 Continue" would hold a larger body a second.
    easy.add_header("Expect:");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
    if (options.connect_limit)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit->count()));
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps the pointer without copying, which works because body stays valid until the
    // blocking perform returns. The explicit size below is needed since a string_view need not end
    // in a null.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    ReplySink sink;
    sink.limit = options.reply_limit;
    sink.keep = options.keep_reply;
    if (options.keep_reply)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.reply_limit));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ReplySink::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    if (options.cancel) {
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &stop_when_asked);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.cancel));
    }
    const CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) return std::unexpected(Failure{failure_kind(code, sink.over_limit), easy.error_text(code)});
    return Reply{easy.status(), std::move(sink.body)};
}

}  // namespace velmora_base::http
