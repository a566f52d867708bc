// The mirror downloader: one libcurl transfer per attempt on the blocking pool,
// streamed into a temporary file of its own beside the destination.
#include "velmora_ios/developer_image.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/utf8.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <unistd.h>

namespace velmora_ios::developer_image {

namespace fs = std::filesystem;
namespace asio = boost::asio;

const std::vector<std::string>& builtin_bases() {
    static const std::vector<std::string> bases = {
        "https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main",
        "https://ghfast.top/https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main",
        "https://gh-proxy.com/https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main",
    };
    return bases;
}

std::vector<std::string> bases_from(std::optional<std::string_view> override_value) {
    if (override_value) {
        std::string_view v = *override_value;
        auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
        while (!v.empty() && v.back() == '/') v.remove_suffix(1);
        if (!v.empty()) return {std::string(v)};
    }
    return builtin_bases();
}

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Downloader Downloader::create(DownloadLimits limits) {
    const char* env = std::getenv("VELMORA_DDI_BASE");
    std::optional<std::string_view> value;
    if (env && !pellix::find_invalid_utf8(env)) value = std::string_view(env);
    return Downloader(bases_from(value), limits);
}

Downloader::Downloader(std::vector<std::string> bases, DownloadLimits limits)
    : bases_(std::move(bases)), limits_(limits) {
    global_init();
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
    for (const auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status);
}

std::string url_for_message(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::size_t host = scheme + 3;
    std::size_t end = url.find_first_of("/?#", host);
    std::string_view authority = url.substr(host, end == std::string_view::npos ? url.npos : end - host);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string encode_segment(std::string_view segment) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Task<std::expected<void, std::string>> Downloader::to_file(std::string path, fs::path dest) {
    const std::size_t n = bases_.size();
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = (i + preferred_) % n;
        std::string url = bases_[k] + "/" + path;
        auto attempt = co_await fetch(std::move(url), dest);
        if (attempt) {
            preferred_ = k;
            co_return std::expected<void, std::string>{};
        }
        messages.push_back(std::move(attempt.error()));
    }
    std::string joined;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) joined += "; ";
        joined += messages[i];
    }
    co_return std::unexpected(path + ": " + joined);
}

namespace {

/// What one attempt shares with its transfer on the blocking pool.
struct Transfer {
    std::string url;           // for libcurl
    std::string shown;         // for messages
    fs::path dest;
    fs::path temp;             // chosen when the body begins
    int fd = -1;
    std::uint64_t got = 0;
    std::optional<std::uint64_t> total;
    CURL* easy = nullptr;
    std::optional<std::string> local_error;  // create / write
    std::atomic<bool> abandoned{false};
    char error_buffer[CURL_ERROR_SIZE] = {};
};

std::string random_tag() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::uint64_t v = rng();
    std::string tag;
    for (int i = 0; i < 12; ++i, v >>= 4) tag += hex[v & 15];
    return tag;
}

/// Creates the attempt's own temporary file beside the destination: the
/// destination's name without its last extension, a tag, ".part". Two attempts
/// for one destination never share a file.
bool open_temp(Transfer& t) {
    fs::path stem = t.dest.stem();
    for (int tries = 0; tries < 16; ++tries) {
        fs::path candidate = t.dest.parent_path() / (stem.string() + "." + random_tag() + ".part");
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            t.fd = fd;
            t.temp = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) {
            t.local_error = "create " + candidate.string() + ": " + errno_text(errno);
            return false;
        }
    }
    t.local_error = "create " + t.dest.string() + ": no free temporary name";
    return false;
}

bool status_ok(long status) { return status >= 200 && status <= 299; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.fd < 0) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // A failing status ends the transfer before any file exists.
        if (!status_ok(status)) return 0;
        curl_off_t length = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) t.total = static_cast<std::uint64_t>(length);
        if (!open_temp(t)) return 0;
    }
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(t.fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            t.local_error = "write " + t.temp.string() + ": " + errno_text(errno);
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    t.got += n;
    report(ImageProgress::downloading(t.got, t.total));
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->abandoned.load() ? 1 : 0;
}

/// The attempt, start to end, on a blocking thread. Removes its temporary file
/// after any failure.
std::expected<void, std::string> run_transfer(Transfer& t, std::chrono::milliseconds limit) {
    CURL* e = curl_easy_init();
    if (!e) return std::unexpected(t.shown + ": " + std::string("could not start a transfer"));
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    std::string curl_text = t.error_buffer[0] ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
    curl_easy_cleanup(e);
    t.easy = nullptr;

    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        if (t.fd >= 0) ::close(t.fd);
        t.fd = -1;
        if (!t.temp.empty()) {
            std::error_code ec;
            fs::remove(t.temp, ec);
        }
        return std::unexpected(std::move(message));
    };

    if (t.local_error) return fail(*t.local_error);
    if (t.abandoned.load()) return fail(t.shown + ": abandoned");
    if (status != 0 && !status_ok(status)) return fail(t.shown + ": http " + status_text(status));
    if (code != CURLE_OK) return fail(t.shown + ": " + curl_text);
    if (status == 0) return fail(t.shown + ": no response");
    if (t.fd < 0) {
        // An empty body still makes an (empty) file.
        if (!open_temp(t)) return fail(*t.local_error);
    }
    if (t.total && t.got < *t.total)
        return fail(t.shown + ": received " + std::to_string(t.got) + " of " + std::to_string(*t.total) + " bytes");
    int fd = std::exchange(t.fd, -1);
    if (::close(fd) != 0) return fail("flush " + t.temp.string() + ": " + errno_text(errno));
    if (t.abandoned.load()) return fail(t.shown + ": abandoned");
    std::error_code ec;
    fs::rename(t.temp, t.dest, ec);
    if (ec) return fail("store " + t.dest.string() + ": " + ec.message());
    return {};
}

}  // namespace

Task<std::expected<void, std::string>> Downloader::fetch(std::string url, fs::path dest) {
    auto transfer = std::make_shared<Transfer>();
    transfer->shown = url_for_message(url);
    transfer->url = std::move(url);
    transfer->dest = std::move(dest);
    const auto limit = limits_.total;

    // A caller that gives up on the download (a timeout around it, a cancelled
    // task) stops the transfer; the destination stays as it was.
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected())
        slot.assign([transfer](asio::cancellation_type) { transfer->abandoned.store(true); });

    auto job = [transfer, limit]() -> std::expected<void, std::string> { return run_transfer(*transfer, limit); };
    auto result = co_await velmora_base::spawn_blocking(std::move(job));
    if (slot.is_connected()) slot.clear();
    co_return result;
}

}  // namespace velmora_ios::developer_image
