/*
 * Turns usage events into JSON texts, queues them and posts them in batches from a background
 * task. A tracked event is serialized on the caller's thread and pushed into the outbox under a
 * mutex; the send loop takes a batch under that mutex, posts it on the blocking pool with no lock
 * held, then settles the outcome, which frees the outbox for the next batch or schedules a retry.
 * The client and its loop share one reference-counted core, so the loop may outlive the client
 * while it winds down. Settings are checked before a client is built, and a failed check yields
 * the silent client instead.
 */
#include "analytics.hpp"

#include "desktop.hpp"

#include "app_lib/identity.hpp"

#include "velmora_base/http.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_base/timeout.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <sys/utsname.h>

#ifndef VELMORA_ANALYTICS_KEY_DEFAULT
#define VELMORA_ANALYTICS_KEY_DEFAULT ""
#endif
#ifndef VELMORA_ANALYTICS_URL_DEFAULT
#define VELMORA_ANALYTICS_URL_DEFAULT ""
#endif

namespace app_lib::platform::analytics {
namespace vb = velmora_base;
using namespace std::chrono_literals;

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

// The exact length is tested first, so the offset past the prefix is in range. With the
// 5-character prefix a key has 15 characters, the last 10 being ASCII digits.
bool is_self_hosted_key(std::string_view key) {
    if (key.size() != SELF_HOSTED_KEY_PREFIX.size() + 10 || !key.starts_with(SELF_HOSTED_KEY_PREFIX)) return false;
    return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(SELF_HOSTED_KEY_PREFIX.size()), key.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

void ensure_curl() { velmora_base::http::global_init(); }

// The scheme and host of an address as libcurl reads it; none when it reads none.
struct UrlParts {
    std::string scheme, host;
};
// libcurl allocates both texts, so they are copied into the result before being freed. Each exit
// after the handle exists passes the three release calls; curl_free accepts the null left by a
// step that was not reached.
std::optional<UrlParts> url_parts(const std::string& url) {
    ensure_curl();
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    char* scheme = nullptr;
    char* host = nullptr;
    // No flags are given, so libcurl does not guess a scheme: an address such as "example.org/x"
    // gives no parts.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && *host)
        out = UrlParts{scheme, host};
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

}  // namespace

Settings settings_from_environment() {
    return Settings{.key = env_or("VELMORA_ANALYTICS_KEY", VELMORA_ANALYTICS_KEY_DEFAULT),
                    .base_url = env_or("VELMORA_ANALYTICS_URL", VELMORA_ANALYTICS_URL_DEFAULT),
                    .ca_file = env_or("VELMORA_ANALYTICS_CA", "")};
}

std::expected<Config, std::string> check_settings(const Settings& s) {
    if (s.key.empty() && s.base_url.empty())
        return std::unexpected(std::string("no application key or server address is configured"));
    if (s.key.empty()) return std::unexpected(std::string("no application key is configured"));
    if (s.base_url.empty()) return std::unexpected(std::string("no server address is configured"));
    if (!is_self_hosted_key(s.key))
        return std::unexpected("the application key is not a self-hosted key (" + std::string(SELF_HOSTED_KEY_PREFIX) +
                               " and 10 digits)");
    auto parts = url_parts(s.base_url);
    if (!parts) return std::unexpected(std::string("the server address is not a web address"));
    if (parts->scheme != "https") return std::unexpected(std::string("the server address is not an https address"));
    std::string base = s.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return Config{.key = s.key, .endpoint = base + std::string(EVENTS_PATH), .host = parts->host, .ca_file = s.ca_file};
}

// A refusal is final while a failure is retried, so redirects (3xx) and server errors (5xx) are
// tried again, and a 4xx drops its batch at once.
SendResult::Kind status_kind(long status) {
    if (status >= 200 && status < 300) return SendResult::Kind::delivered;
    if (status >= 400 && status < 500) return SendResult::Kind::refused;
    return SendResult::Kind::failed;
}

// ---- the queue

bool Outbox::push(std::string event, Time now) {
    bool kept = true;
    // Only waiting events count here. A batch that is out or held for a retry has already left the
    // queue, so it is never the one dropped and comes on top of the capacity.
    if (queue_.size() >= limits_.queue_capacity) {
        queue_.pop_front();
        ++dropped_;
        kept = false;
    }
    queue_.push_back(Queued{std::move(event), now});
    return kept;
}

// While a batch is out nothing is due, which keeps it to one at a time. A held batch follows its
// retry time, and only a flush overrides that. Otherwise the oldest event decides: with a 60 s
// interval and batches of 20, a lone event queued at 0 s is due at 60 s, but a 20th arriving at 10
// s makes the batch due at once. The result may lie in the past.
std::optional<Outbox::Time> Outbox::due(Time now, bool flushing) const {
    if (out_) return std::nullopt;
    if (!batch_.empty()) return flushing ? now : retry_at_;
    if (queue_.empty()) return std::nullopt;
    if (flushing || queue_.size() >= limits_.batch_size) return now;
    return queue_.front().at + limits_.interval;
}

std::optional<std::string> Outbox::take(Time now, bool flushing) {
    auto when = due(now, flushing);
    if (!when || *when > now) return std::nullopt;
    // A held batch goes again unchanged, without newer events added. For a new one the size is
    // raised to at least 1, so a batch size of 0 still moves events.
    if (batch_.empty()) {
        std::size_t n = std::min(std::max<std::size_t>(limits_.batch_size, 1), queue_.size());
        for (std::size_t i = 0; i < n; ++i) {
            batch_.push_back(std::move(queue_.front().json));
            queue_.pop_front();
        }
    }
    // From here until `settle` both `due` and `take` answer none, so each batch taken must be
    // settled or sending stops for good.
    out_ = true;
    std::string body = "[";
    for (std::size_t i = 0; i < batch_.size(); ++i) {
        if (i) body += ',';
        body += batch_[i];
    }
    body += ']';
    return body;
}

Verdict Outbox::settle(SendResult::Kind kind, Time now) {
    out_ = false;
    // The try count is read before a failure raises the counter, so it includes the attempt just
    // answered.
    Verdict v{.kind = Verdict::Kind::none, .events = batch_.size(), .tries = failures_ + 1};
    switch (kind) {
    case SendResult::Kind::delivered:
        v.kind = Verdict::Kind::sent;
        break;
    case SendResult::Kind::refused:
        v.kind = Verdict::Kind::refused;
        break;
    case SendResult::Kind::failed:
        // With 3 retries and a 2 s backoff the waits are 2, 4 and 8 s; the fourth failure gives up
        // and reports 4 tries. The exponent is capped at 20 to keep the shift in range. The early
        // return leaves the batch and the failure count in place for the next `take`.
        if (++failures_ <= limits_.retries) {
            retry_at_ = now + limits_.backoff * (1LL << std::min(failures_ - 1, 20));
            return Verdict{};
        }
        v.kind = Verdict::Kind::gave_up;
        break;
    }
    // Reached when the batch is finished in one way or another, so the next one starts with its
    // full number of retries.
    batch_.clear();
    failures_ = 0;
    return v;
}

// ---- events

SystemProps system_props() {
    // These values stand if `uname` fails.
    SystemProps p{.os_name = "Linux", .os_version = "", .app_version = std::string(VERSION)};
    struct utsname u {};
    if (::uname(&u) == 0) {
        p.os_name = u.sysname;
        p.os_version = u.release;
    }
    return p;
}

std::string new_session_id() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    // Four 32-bit words of eight hex digits each make the 32 digits.
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = rd();
        for (int j = 0; j < 8; ++j, v >>= 4) out += hex[v & 15];
    }
    return out;
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms / 1000);
    int frac = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1,
    // corrected to -1 s and 999 ms.
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    std::tm tm {};
    ::gmtime_r(&secs, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

std::string event_json(std::string_view name, const Json& props, std::string_view timestamp,
                       std::string_view session_id, const SystemProps& system) {
    Json e = Json::object();
    e["timestamp"] = timestamp;
    e["session_id"] = session_id;
    e["name"] = name;
    e["system"] = Json{{"os_name", system.os_name}, {"os_version", system.os_version},
                            {"app_version", system.app_version}};
    // Properties that are not an object, null included, are sent as an empty object.
    e["properties"] = props.is_object() ? props : Json::object();
    // Texts that are not UTF-8 are sent with replacement characters, not refused.
    return e.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- the transport

Transport curl_transport(Config config) {
    velmora_base::http::global_init();
    return [config = std::move(config)](const std::string& body, std::chrono::milliseconds limit,
                                        const std::atomic<bool>& abort) -> SendResult {
        static const std::string agent = std::string(PRODUCT_NAME) + "/" + std::string(VERSION);
        // A limit of zero or less becomes 1 ms, since libcurl itself reads a zero timeout as no
        // limit.
        const std::chrono::milliseconds ms{std::max<long>(1, static_cast<long>(limit.count()))};
        velmora_base::http::PostOptions options{
            .policy = {.protocols = "https", .ca_file = config.ca_file},
            .headers = {std::string(KEY_HEADER) + ": " + config.key},
            .time_limit = ms,
            .connect_limit = ms,
            .keep_reply = false,
            .user_agent = agent,
            .cancel = &abort,
        };
        auto reply = velmora_base::http::post_json(config.endpoint, body, options);
        // Without a reply the status stays 0 and the kind is failed, so the batch is retried.
        if (!reply) return SendResult{.kind = SendResult::Kind::failed, .detail = std::move(reply.error().text)};
        const long status = reply->status;
        return SendResult{.kind = status_kind(status), .status = status, .detail = "HTTP " + std::to_string(status)};
    };
}

// ---- the client

namespace {

using Clock = Outbox::Clock;

// State shared by the client and its send loop. The const members are read without a lock; the
// outbox, flags, deadline and counters below the mutex are touched only while holding it. `abort`
// is atomic because a running transfer reads it with no lock held.
struct Core {
    Core(Config c, Limits l, Transport t)
        : config(std::move(c)), limits(l), transport(std::move(t)), session_id(new_session_id()),
          system(system_props()), box(l) {}

    const Config config;
    const Limits limits;
    const Transport transport;
    const std::string session_id;
    const SystemProps system;

    std::mutex mutex;
    std::condition_variable settled;  // a batch was answered, or the client stopped
    Outbox box;
    bool flushing = false;
    bool reporting = false;  // a batch is out, or its outcome not yet written
    // Has a meaning only while `flushing` is set.
    Clock::time_point flush_deadline{};
    bool stopped = false;
    bool warned_full = false;
    // The part of the outbox's running drop total that earlier flushes already covered.
    std::uint64_t dropped_reported = 0;
    std::atomic<bool> abort{false};
    vb::Notify wake;
};

// Writes nothing for a delivered batch or for one that will be retried.
void report(const Core& c, const Verdict& v, const SendResult& r) {
    if (v.kind == Verdict::Kind::refused)
        std::fprintf(stderr, "[analytics] %s refused %zu events (HTTP %ld); they are dropped\n", c.config.host.c_str(),
                     v.events, r.status);
    else if (v.kind == Verdict::Kind::gave_up)
        std::fprintf(stderr, "[analytics] %zu events dropped after %d tries to reach %s: %s\n", v.events, v.tries,
                     c.config.host.c_str(), r.detail.c_str());
}

// Holds its own reference to the core, so the core stays valid after the client is destroyed. The
// stop flag is looked at only at the top of a round, so a batch already out is settled first.
vb::Task<void> send_loop(std::shared_ptr<Core> c) {
    for (;;) {
        std::optional<std::string> body;
        // Used only when nothing is queued; `track` wakes the loop for the first event. Every wake
        // or timeout just starts a new round that looks at the state afresh, so an extra wake does
        // no harm.
        Clock::duration wait = std::chrono::hours(1);
        std::chrono::milliseconds limit = c->limits.request_limit;
        {
            std::lock_guard lock(c->mutex);
            if (c->stopped) co_return;
            auto now = Clock::now();
            body = c->box.take(now, c->flushing);
            // Set under the same lock as the `take`, so a flush cannot see the batch gone without
            // also seeing that its outcome is pending.
            c->reporting = body.has_value();
            if (body && c->flushing) {
                // Exit waits for the flush only so long: the request ends with it.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(c->flush_deadline - now);
                // With 800 ms left and a 15 s request limit the POST gets 800 ms; a deadline
                // already passed gives 1 ms. The request limit must be at least 1 ms, as
                // `std::clamp` needs ordered bounds.
                limit = std::clamp(left, 1ms, limit);
            } else if (!body) {
                if (auto due = c->box.due(now, c->flushing)) wait = std::max<Clock::duration>(*due - now, 1ms);
            }
        }
        if (!body) {
            co_await vb::with_timeout(c->wake.notified(), wait);
            continue;
        }
        // The job owns the body and a reference to the core, which keeps the transport and the
        // abort flag alive while the pool thread uses them.
        auto job = [c, body = std::move(*body), limit]() -> SendResult {
            try {
                return c->transport(body, limit, c->abort);
            } catch (...) {
                // The kind defaults to failed, so a throwing transport counts as a failed try and
                // the loop still reaches `settle`.
                return SendResult{.detail = "the transfer failed"};
            }
        };
        SendResult result = co_await vb::spawn_blocking(std::move(job));
        Verdict verdict;
        {
            std::lock_guard lock(c->mutex);
            verdict = c->box.settle(result.kind, Clock::now());
        }
        // A flush returns only once the line about its last batch is out.
        report(*c, verdict, result);
        {
            // Cleared only after the report is written, then announced, because a flush waits for
            // an idle outbox and this flag together.
            std::lock_guard lock(c->mutex);
            c->reporting = false;
        }
        c->settled.notify_all();
    }
}

class Client final : public Analytics {
public:
    explicit Client(std::shared_ptr<Core> core) : core_(std::move(core)) {
        vb::spawn_detached(vb::runtime_executor(), send_loop(core_), "analytics");
    }
    // Does not wait for the loop, and events still queued are discarded unless `flush` ran before.
    // `stopped` is set before the transfer is aborted, so the loop ends after settling the cut
    // batch instead of retrying it. Taking the mutex keeps a waiting flush from missing the
    // change.
    ~Client() override {
        {
            std::lock_guard lock(core_->mutex);
            core_->stopped = true;
        }
        core_->abort = true;
        core_->wake.notify_one();
        core_->settled.notify_all();
    }

    void track(std::string_view event, const Json& properties) override {
        std::string json;
        // The JSON is built before the lock is taken, and an event whose building throws is
        // silently left out.
        try {
            json = event_json(event, properties, utc_timestamp(std::chrono::system_clock::now()), core_->session_id,
                              core_->system);
        } catch (...) {
            return;
        }
        bool first_drop = false;
        bool wake = false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->stopped) return;
            if (!core_->box.push(std::move(json), Clock::now()) && !core_->warned_full) {
                core_->warned_full = true;
                first_drop = true;
            }
            auto n = core_->box.queued();
            // The first event must wake a loop that may be sleeping for an hour, and a full batch
            // is due at once. Counts in between change nothing, as the oldest event already set
            // the time.
            wake = n == 1 || n >= core_->limits.batch_size;
        }
        if (wake) core_->wake.notify_one();
        if (first_drop)
            std::fprintf(stderr, "[analytics] the queue is full (%zu events): the oldest are dropped\n",
                         core_->limits.queue_capacity);
    }

    void flush() override {
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(core_->mutex);
            if (core_->stopped) return;
            // An empty outbox is not enough: the last batch may be settled while its report is
            // still being written.
            if (!core_->box.idle() || core_->reporting) {
                core_->flushing = true;
                core_->flush_deadline = Clock::now() + core_->limits.flush_limit;
                core_->wake.notify_one();
                // The wait releases the mutex so the loop can work, and the condition is checked
                // again after each settled batch. A failed batch is retried without backoff during
                // this time, within its normal number of retries.
                core_->settled.wait_until(lock, core_->flush_deadline,
                                          [&] { return (core_->box.idle() && !core_->reporting) || core_->stopped; });
                // Also reached on a timeout; whatever is left then returns to the normal schedule.
                core_->flushing = false;
            }
            // Only drops since the last flush are told: a total of 5 with 3 already reported gives
            // 2.
            dropped = core_->box.dropped() - core_->dropped_reported;
            core_->dropped_reported = core_->box.dropped();
        }
        if (dropped)
            std::fprintf(stderr, "[analytics] %llu events were dropped from the full queue\n",
                         static_cast<unsigned long long>(dropped));
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Analytics> make_client(Config config, Limits limits, Transport transport) {
    return std::make_unique<Client>(std::make_shared<Core>(std::move(config), limits, std::move(transport)));
}

std::unique_ptr<Analytics> make_analytics(const Settings& settings, Limits limits) {
    auto config = check_settings(settings);
    if (!config) {
        std::fprintf(stderr, "[analytics] off: %s\n", config.error().c_str());
        return make_silent_analytics();
    }
    std::fprintf(stderr, "[analytics] sending usage events to %s\n", config->host.c_str());
    // The transport takes its own copy of the settings, so this must come before they are moved
    // into the client.
    auto transport = curl_transport(*config);
    return make_client(std::move(*config), limits, std::move(transport));
}

}  // namespace app_lib::platform::analytics
