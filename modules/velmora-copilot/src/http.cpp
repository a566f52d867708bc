/*
 * Sends JSON POST requests from coroutines and turns the replies into parsed JSON or an error
 * text. post_json calls post for each attempt; post wraps the request in a Job and queues it with
 * Client, whose single background thread drives all transfers through one libcurl multi handle.
 * When a transfer ends, finish builds an Exchange and the job's callback posts it back to the
 * coroutine's own executor. An Exchange with status 0 means no HTTP answer arrived, which
 * post_json treats as worth another try.
 */
#include "velmora_copilot/http.hpp"

#include "velmora_copilot/config.hpp"

#include "unicode.hpp"

#include <velmora_base/http.hpp>
#include <velmora_base/timeout.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <curl/curl.h>

#include <deque>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora_copilot::http {
namespace asio = boost::asio;
namespace vb = velmora_base;

Settings& settings() {
    static Settings s;
    return s;
}

std::string describe(const Error& e) {
    switch (e.kind) {
    case Error::Kind::timeout: return "timed out - check the network and the endpoint";
    case Error::Kind::connect: return "could not connect - the address is wrong or unreachable";
    case Error::Kind::too_large: {
        const auto limit = settings().reply_limit;
        // A whole number of MiB is shown as such: 2097152 gives "2 MiB", while 1500000 gives
        // "1500000 bytes".
        return "the reply is larger than " +
               (limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes");
    }
    case Error::Kind::other: break;
    }
    return e.text;
}

// Comparing sizes tells whether anything was cut. The ellipsis comes on top of the limit, so a cut
// text ends up longer than the head alone.
std::string truncate(std::string_view text, std::size_t limit) {
    auto head = unicode::first_chars(text, limit);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "…";
}

// The multi handle and its thread. Jobs come in through a locked queue and a wakeup;
// everything else (the easy handles, the connection pool, the TLS session cache)
// belongs to the thread alone, so libcurl needs no locks of its own.
class Client {
public:
    struct Job {
        std::string url;
        std::vector<std::string> headers;
        std::string body;
        std::function<void(Exchange)> done;
        // Set up on the client's thread.
        std::optional<vb::http::Easy> easy;
        std::string response;
        std::size_t reply_limit = 0;
        bool too_large = false;
    };

    Client() {
        // The TLS layer is set up once, before the client is built, on the client's own
        // thread: that thread lives as long as the process, and so does what the set-up
        // keeps per thread.
        std::promise<void> ready;
        std::thread([this, &ready] {
            vb::http::global_init();
            multi_ = curl_multi_init();
            share_ = curl_share_init();
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            ready.set_value();
            run();
        }).detach();
        // Waiting here means multi_ is set before a caller can reach submit, which hands it to
        // curl_multi_wakeup.
        ready.get_future().wait();
    }

    void submit(std::unique_ptr<Job> job) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(job));
        }
        // The job must be queued before the wakeup, or the thread could find the queue empty and
        // go back to sleep. This is the one multi call libcurl allows from another thread; made
        // while the thread is busy, it ends the next poll at once.
        curl_multi_wakeup(multi_);
    }

private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
        auto* job = static_cast<Job*>(user);
        // Past the limit the transfer ends here (a short count aborts it), whether or
        // not the reply announced its length.
        if (size * n > job->reply_limit - job->response.size()) {
            job->too_large = true;
            return 0;
        }
        job->response.append(data, size * n);
        return size * n;
    }

    void start(std::unique_ptr<Job> job) {
        auto& easy = job->easy.emplace();
        // The callback gets status 0 here, so post_json counts this as a failed attempt and may
        // retry.
        if (!easy) {
            job->done(Exchange{0, {}, Error{Error::Kind::other, "could not create a request"}});
            return;
        }
        CURL* e = easy.get();
        // Local model services speak plain http; redirects are never followed.
        easy.apply(job->url, {.protocols = "http,https", .ca_file = settings().ca_file});
        for (const auto& h : job->headers) easy.add_header(h);
        // No "Expect: 100-continue" round trip before the larger bodies.
        easy.add_header("Expect:");
        curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(e, CURLOPT_SHARE, share_);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job->body.size()));
        // libcurl keeps this pointer without copying the bytes. The body therefore has to stay
        // unchanged inside the job until the transfer ends; moving the unique_ptr around does not
        // move the job itself.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, job->body.data());
        // Copied into the job so that a change of settings during the transfer cannot upset the
        // arithmetic in on_body.
        job->reply_limit = settings().reply_limit;
        // A reply that announces a longer body is refused before any of it is read.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(job->reply_limit));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, job.get());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings().time_limit.count()));
        curl_easy_setopt(e, CURLOPT_PRIVATE, job.get());
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            finish(std::move(job), CURLE_FAILED_INIT);
            return;
        }
        // From here running_ owns the job, while libcurl holds raw pointers to it and to its body.
        running_.push_back(std::move(job));
    }

    // Everything needed from the easy handle is read before the job is destroyed, and the callback
    // is moved out first because it lives in the job. A transfer that broke off midway yields a
    // status, a partial body and an error together.
    void finish(std::unique_ptr<Job> job, CURLcode code) {
        Exchange x;
        x.status = job->easy->status();
        x.body = std::move(job->response);
        if (code != CURLE_OK) {
            Error err;
            switch (vb::http::failure_kind(code, job->too_large)) {
            case vb::http::FailureKind::timeout: err.kind = Error::Kind::timeout; break;
            case vb::http::FailureKind::connect: err.kind = Error::Kind::connect; break;
            case vb::http::FailureKind::too_large: err.kind = Error::Kind::too_large; break;
            default: break;
            }
            err.text = job->easy->error_text(code);
            x.error = std::move(err);
        }
        auto done = std::move(job->done);
        job.reset();
        done(std::move(x));
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Job>> fresh;
            {
                std::lock_guard lock(mutex_);
                // Taking the whole queue in one swap keeps the lock short, and start runs without
                // it.
                fresh.swap(incoming_);
            }
            for (auto& job : fresh) start(std::move(job));
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                // Both fields are copied out first, since the message does not survive
                // curl_multi_remove_handle.
                CURL* e = m->easy_handle;
                CURLcode code = m->data.result;
                curl_multi_remove_handle(multi_, e);
                for (auto it = running_.begin(); it != running_.end(); ++it) {
                    if ((*it)->easy->get() != e) continue;
                    auto job = std::move(*it);
                    running_.erase(it);
                    finish(std::move(job), code);
                    break;
                }
            }
            // Sleeps until a socket is ready, submit wakes it or a second has passed.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Job>> incoming_;
    std::vector<std::unique_ptr<Job>> running_;
};

// The object is never destroyed because the detached thread keeps using its members.
Client& client() {
    // Built once, even by concurrent first callers, and kept until the process ends.
    static Client* c = new Client();
    return *c;
}

// Adapts the callback interface to co_await. The callback runs on the client's thread, so it only
// posts the result, and the coroutine resumes on its own executor.
vb::Task<Exchange> post(Client& c, std::string url, std::vector<std::string> headers, std::string body) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Exchange)>(
        [&c](auto handler, std::string url, std::vector<std::string> headers, std::string body) {
            auto job = std::make_unique<Client::Job>();
            job->url = std::move(url);
            job->headers = std::move(headers);
            job->body = std::move(body);
            auto ex = asio::get_associated_executor(handler);
            // std::function needs a copyable callable and the handler can be move-only, hence the
            // shared pointer.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Keeps the executor's context from running out of work while the transfer is on the
            // other thread.
            auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
            job->done = [shared, work, ex](Exchange x) mutable {
                asio::post(ex, [shared, work, x = std::move(x)]() mutable {
                    std::move (*shared)(std::move(x));
                    work->reset();
                });
            };
            c.submit(std::move(job));
        },
        asio::use_awaitable, std::move(url), std::move(headers), std::move(body));
}

// Pauses 1000 ms after attempt 0 and 2000 ms after attempt 1. Attempt 2 is the last, so it returns
// at once; the 3 here must match the loop in post_json.
vb::Task<void> sleep_before_retry(unsigned attempt) {
    if (attempt + 1 >= 3) co_return;
    co_await vb::sleep_for(std::chrono::milliseconds(500 << (attempt + 1)));
}

std::vector<std::string> request_headers(std::string_view url, std::string_view key) {
    std::vector<std::string> h;
    h.push_back("Authorization: Bearer " + std::string(key));
    h.push_back("Content-Type: application/json; charset=utf-8");
    const auto& e = endpoints();
    // An empty host must be ruled out first, since searching for an empty string always succeeds.
    if (!e.gateway_host.empty() && url.find(e.gateway_host) != std::string_view::npos) {
        h.push_back("HTTP-Referer: " + e.referer);
        h.push_back("X-Title: Velmora");
    }
    return h;
}

vb::Task<std::expected<nlohmann::json, std::string>> post_json(std::string url, std::string key, std::string label,
                                                               nlohmann::json body) {
    // Invalid UTF-8 is replaced rather than making dump throw.
    std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto headers = request_headers(url, key);
    std::string last_error;
    for (unsigned attempt = 0; attempt < 3; ++attempt) {
        Exchange x = co_await post(client(), url, headers, text);
        bool ok_status = x.status >= 200 && x.status <= 299;
        if (x.status == 0) {
            last_error = label + " request failed: " + describe(x.error.value_or(Error{}));
            co_await sleep_before_retry(attempt);
            continue;
        }
        if (ok_status) {
            // Once a 2xx status has arrived, a broken, empty or malformed body ends the call
            // without a retry.
            if (x.error) co_return std::unexpected(label + " response could not be read: " + describe(*x.error));
            if (unicode::trim(x.body).empty())
                co_return std::unexpected(label + " HTTP " + std::to_string(x.status) + ": (empty response body)");
            auto parsed = nlohmann::json::parse(x.body, nullptr, false);
            if (parsed.is_discarded()) {
                std::string reason;
                // The first parse reports failure without a reason, so the text is parsed again
                // with exceptions on to get one.
                try {
                    auto again = nlohmann::json::parse(x.body);
                    (void)again;
                } catch (const nlohmann::json::exception& e) {
                    reason = e.what();
                }
                co_return std::unexpected(label + " returned something that is not JSON: " + reason);
            }
            co_return parsed;
        }
        // A body cut short by an error is left out of the message.
        std::string excerpt(unicode::trim(x.error ? std::string_view() : std::string_view(x.body)));
        if (excerpt.empty()) excerpt = "(empty response body)";
        std::string error = label + " HTTP " + std::to_string(x.status) + ": " + truncate(excerpt, 120);
        // Rate limits and server errors are retried; others, such as 401 or an unfollowed 302, are
        // final.
        if (x.status == 429 || x.status == 529 || x.status >= 500) {
            last_error = std::move(error);
            co_await sleep_before_retry(attempt);
            continue;
        }
        co_return std::unexpected(std::move(error));
    }
    co_return std::unexpected(last_error);
}

}  // namespace velmora_copilot::http
