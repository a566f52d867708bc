#pragma once
// The usage-analytics client of the window shell: events go in batches, as one JSON
// POST over HTTPS, to a self-hosted analytics server, the application key in a
// request header. Nothing is sent unless a packager configured both the key and the
// server's address; the client is then silent and says once why.
//
// What an event carries: its name, the properties as the caller gave them, a UTC
// time with milliseconds, this launch's random session id, the application version
// and the operating system's name and version. The key is never written to a log;
// log lines name the server's host only.
#include "app_lib/app.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::platform::analytics {

/// The settings as given: compiled defaults (the CMake cache variables
/// VELMORA_ANALYTICS_KEY and VELMORA_ANALYTICS_URL) under the environment variables
/// of the same names, and VELMORA_ANALYTICS_CA, a CA bundle trusted instead of the
/// system store. An environment variable that is set, even to the empty text, wins.
struct Settings {
    std::string key;
    std::string base_url;
    std::string ca_file;
};

Settings settings_from_environment();

/// Keys of a self-hosted server: this prefix, then 10 digits.
inline constexpr std::string_view SELF_HOSTED_KEY_PREFIX = "SELF-";
/// Where batches go, below the server's base address.
inline constexpr std::string_view EVENTS_PATH = "/v1/events";
/// The request header that carries the key.
inline constexpr std::string_view KEY_HEADER = "X-App-Key";

/// Checked settings, ready to send with.
struct Config {
    std::string key;
    std::string endpoint;  // the base address without trailing '/', then EVENTS_PATH
    std::string host;      // the only part of the address that logs name
    std::string ca_file;
};

/// The settings checked; the error is why the client stays off, ready to follow
/// "[analytics] off: ". It never holds the key.
std::expected<Config, std::string> check_settings(const Settings& settings);

/// Every limit of the client; the defaults are the real values.
struct Limits {
    std::size_t queue_capacity = 1000;  // beyond it the oldest events are dropped
    std::size_t batch_size = 20;        // a batch goes as soon as this many wait, and holds at most this many
    std::chrono::milliseconds interval{60'000};  // no event waits longer for its batch
    int retries = 3;                             // a failed batch is tried again this often, then dropped
    std::chrono::milliseconds backoff{2'000};    // before the first retry; doubled for each next one
    std::chrono::milliseconds flush_limit{3'000};    // the whole of `flush`
    std::chrono::milliseconds request_limit{15'000}; // one POST, connection included
};

/// What became of one POST. A failure's `detail` is libcurl's text or the status; it
/// names no more than the host.
struct SendResult {
    enum class Kind { delivered, refused, failed };  // 2xx; 4xx; anything else
    Kind kind = Kind::failed;
    long status = 0;  // 0 when no answer came
    std::string detail;
};

/// One POST of `body` (a JSON array). `limit` bounds the whole exchange; a set
/// `abort` ends it early. Blocks.
using Transport = std::function<SendResult(const std::string& body, std::chrono::milliseconds limit,
                                           const std::atomic<bool>& abort)>;

/// The libcurl transport: https only, peer and host verified against the system
/// store (or `config.ca_file`), redirects not followed, the key in KEY_HEADER.
Transport curl_transport(Config config);

/// The kind of an HTTP status: 2xx delivered, 4xx refused, the rest failed.
SendResult::Kind status_kind(long status);

/// What the sender reports about a batch it gave up; empty when none was.
struct Verdict {
    enum class Kind { none, sent, refused, gave_up };
    Kind kind = Kind::none;
    std::size_t events = 0;
    int tries = 0;
};

/// The queue and its schedule, without threads or clocks of its own: every call is
/// given the time. One batch is out at a time; a failed batch is kept and goes again
/// before anything newer.
class Outbox {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    explicit Outbox(Limits limits) : limits_(limits) {}

    /// Queues one event (its JSON text). False when the queue was full and its oldest
    /// event was dropped to make room.
    bool push(std::string event, Time now);

    /// When the next batch is due (at once while `flushing`); none when nothing waits.
    std::optional<Time> due(Time now, bool flushing) const;

    /// The next batch as one JSON array, when one is due and none is out.
    std::optional<std::string> take(Time now, bool flushing);

    /// The outcome of the batch handed out by `take`.
    Verdict settle(SendResult::Kind kind, Time now);

    bool idle() const { return queue_.empty() && batch_.empty(); }
    bool out() const { return out_; }
    std::size_t queued() const { return queue_.size(); }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Queued {
        std::string json;
        Time at;
    };
    Limits limits_;
    std::deque<Queued> queue_;
    std::vector<std::string> batch_;  // the batch out or waiting for its retry
    bool out_ = false;
    int failures_ = 0;
    Time retry_at_{};
    std::uint64_t dropped_ = 0;
};

/// The properties every event carries beside its own.
struct SystemProps {
    std::string os_name;
    std::string os_version;
    std::string app_version;
};

/// This machine's system name and release, and our version.
SystemProps system_props();

/// A random session id: 32 lowercase hex digits.
std::string new_session_id();

/// "2026-12-01T08:30:05.123Z" for `t`.
std::string utc_timestamp(std::chrono::system_clock::time_point t);

/// One event as the server takes it: {"timestamp", "session_id", "name",
/// "system": {"os_name", "os_version", "app_version"}, "properties"}.
std::string event_json(std::string_view name, const Json& props, std::string_view timestamp,
                       std::string_view session_id, const SystemProps& system);

/// The client. `track` never blocks (it takes a short lock) and never fails; a task on
/// the runtime sends the queue, the POST itself on the blocking pool. `flush` sends
/// what waits and returns when it is all answered or `flush_limit` has passed.
/// Dropping the client ends its task and cuts a POST short.
std::unique_ptr<Analytics> make_client(Config config, Limits limits, Transport transport);

/// The client the shell registers: the real one for valid settings, writing
/// "[analytics] sending usage events to HOST"; otherwise the silent one, writing
/// "[analytics] off: WHY". One line either way.
std::unique_ptr<Analytics> make_analytics(const Settings& settings, Limits limits = {});

}  // namespace app_lib::platform::analytics
