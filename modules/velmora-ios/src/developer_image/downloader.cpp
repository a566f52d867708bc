// The mirror downloader: one libcurl transfer per attempt on the blocking pool,
// streamed into a temporary file of its own beside the destination.
#include "velmora_ios/developer_image/downloader.hpp"
#include "velmora_ios/developer_image/progress.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "velmora_base/http.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/utf8.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace velmora_ios::developer_image {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Fallback order for `to_file`, which joins base and path with a "/" of its own, so an entry must
// not end in one. The returned reference stays valid for the rest of the program.
const std::vector<std::string>& builtin_bases() {
    static const std::vector<std::string> bases = {
        "https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main",
        "https://ghfast.top/https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main",
        "https://gh-proxy.com/https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main",
    };
    return bases;
}

// An override replaces the built-in list instead of joining it, so there is no fallback mirror
// then. For example " mirror/ddi// " becomes "mirror/ddi". A value of blanks or slashes alone
// counts as not set.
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

Downloader Downloader::create(DownloadLimits limits) {
    const char* env = std::getenv("VELMORA_DDI_BASE");
    std::optional<std::string_view> value;
    // A value that is not valid UTF-8 is treated as if the variable were unset, which brings the
    // built-in bases back.
    if (env && !velmora_base::utf8::find_invalid(env)) value = std::string_view(env);
    return Downloader(bases_from(value), limits);
}

Downloader::Downloader(std::vector<std::string> bases, DownloadLimits limits)
    : bases_(std::move(bases)), limits_(limits) {
    // Done in the constructor so that the HTTP layer is set up before `to_file` can start a
    // transfer.
    velmora_base::http::global_init();
}

std::string status_text(long status) { return velmora_base::http::status_text(status); }

std::string url_for_message(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::size_t host = scheme + 3;
    std::size_t end = url.find_first_of("/?#", host);
    std::string_view authority = url.substr(host, end == std::string_view::npos ? url.npos : end - host);
    // The last '@' is the separator. A password that itself contains an unescaped '@' is thus
    // removed whole rather than leaving its tail in the message.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string encode_segment(std::string_view segment) { return velmora_base::percent_encode(segment); }

// Tries the bases one after another until one delivers the file. `path` is appended as it stands,
// so the caller must have percent-encoded it already.
Task<std::expected<void, std::string>> Downloader::to_file(std::string path, fs::path dest) {
    const std::size_t n = bases_.size();
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < n; ++i) {
        // Starts at the base that worked last and wraps around. With three bases and `preferred_`
        // at 1 the order is 1, 2, 0, so a set of files does not wait on the same dead mirror for
        // each file.
        const std::size_t k = (i + preferred_) % n;
        std::string url = bases_[k] + "/" + path;
        auto attempt = co_await fetch(std::move(url), dest);
        if (attempt) {
            preferred_ = k;
            co_return std::expected<void, std::string>{};
        }
        // Failures are kept in the order tried and reported together, since the last mirror's
        // error alone would hide why the earlier ones failed.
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
    std::string url;
    fs::path dest;
    velmora_base::http::GetOptions options;
    // Set by the cancellation handler and read by the transfer on a pool thread, hence atomic.
    std::atomic<bool> abandoned{false};
};

}  // namespace

// Makes one attempt against one URL. The state is shared between the cancellation handler and the
// blocking job, so it outlives this coroutine if the transfer is still running when the caller
// gives up.
Task<std::expected<void, std::string>> Downloader::fetch(std::string url, fs::path dest) {
    auto transfer = std::make_shared<Transfer>();
    // Taken before `url` is moved away below. Messages use this form, so credentials in a base do
    // not reach them.
    transfer->options.shown = url_for_message(url);
    transfer->options.policy = {.protocols = "http,https",
                                .follow_redirects = true,
                                .max_redirects = 10,
                                .redirect_protocols = "http,https"};
    // The limit applies to one attempt, not to the file as a whole: with three bases that all run
    // into it, `to_file` can take three times as long.
    transfer->options.time_limit = limits_.total;
    transfer->options.on_progress = [](std::uint64_t got, std::optional<std::uint64_t> total) {
        report(ImageProgress::downloading(got, total));
    };
    // Points into the same `Transfer` that holds the options, so it is valid exactly as long as
    // that object. The job's own `shared_ptr` guarantees this during the transfer.
    transfer->options.cancel = &transfer->abandoned;
    transfer->url = std::move(url);
    transfer->dest = std::move(dest);

    // A caller that gives up on the download (a timeout around it, a cancelled
    // task) stops the transfer; the destination stays as it was.
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected())
        slot.assign([transfer](asio::cancellation_type) { transfer->abandoned.store(true); });

    auto job = [transfer]() -> std::expected<void, std::string> {
        auto done = velmora_base::http::get_to_file(transfer->url, transfer->dest, transfer->options);
        if (!done) return std::unexpected(std::move(done.error().text));
        return {};
    };
    auto result = co_await velmora_base::spawn_blocking(std::move(job));
    // Detaches the handler once the transfer is over. It would otherwise keep the `Transfer` alive
    // and stay attached to a slot that later operations of the same coroutine use.
    if (slot.is_connected()) slot.clear();
    co_return result;
}

}  // namespace velmora_ios::developer_image
