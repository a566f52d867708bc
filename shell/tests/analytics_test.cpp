// The usage-analytics client: its settings, the events it builds, the queue's
// schedule on a virtual clock, the client over a scripted transport, and the libcurl
// transport against a stand-in server on loopback HTTPS (a per-run CA made with the
// openssl CLI) that records every connection and request.
#include "platform/analytics.hpp"

#include "model_service.hpp"
#include "peer_process.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace analytics_test {

namespace {
namespace fs = std::filesystem;
namespace an = app_lib::platform::analytics;
using app_lib::Json;
using namespace std::chrono_literals;
using Kind = an::SendResult::Kind;

// A key of the accepted shape, SELF- and ten digits. It is also the text searched for in error
// output, which must not contain it.
constexpr const char* KEY = "SELF-0123456789";

// Counts matches that do not overlap. The searched text must not be empty, because the search
// moves on by its length.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
    // The condition is tested before the clock, so one that already holds returns at once. The
    // long limit costs time only when a test is going to fail.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The names of the events in a batch, in order.
std::vector<std::string> names_in(const std::string& body) {
    std::vector<std::string> out;
    for (auto& e : Json::parse(body)) out.push_back(e["name"]);
    return out;
}

}  // namespace

// ---- settings

TEST(AnalyticsSettings, EachFlawIsNamedAndTheKeyNeverShown) {
    struct Case {
        std::string key, url, error;
    };
    const std::string key_shape = "the application key is not a self-hosted key (SELF- and 10 digits)";
    // Several bad keys are 15 characters long, just like a good one, so a length check alone would
    // let them pass. The one ending in a newline has nine digits plus the newline, which catches a
    // pattern match that tolerates a trailing line break.
    const std::vector<Case> cases = {
        {"", "", "no application key or server address is configured"},
        {"", "https://analytics.example.org", "no application key is configured"},
        {KEY, "", "no server address is configured"},
        {"SELF-012345678", "https://analytics.example.org", key_shape},     // 9 digits
        {"SELF-01234567890", "https://analytics.example.org", key_shape},   // 11 digits
        {"A-US-0123456789", "https://analytics.example.org", key_shape},    // the hosted kind
        {"a-sh-0123456789", "https://analytics.example.org", key_shape},
        {"SELF-01234x6789", "https://analytics.example.org", key_shape},
        {"SELF-012345678\n", "https://analytics.example.org", key_shape},
        {KEY, "http://analytics.example.org", "the server address is not an https address"},
        {KEY, "ftp://analytics.example.org", "the server address is not an https address"},
        {KEY, "analytics.example.org", "the server address is not a web address"},
        {KEY, "https://", "the server address is not a web address"},
    };
    for (const auto& c : cases) {
        auto r = an::check_settings({.key = c.key, .base_url = c.url});
        ASSERT_FALSE(r) << c.key << " " << c.url;
        EXPECT_EQ(r.error(), c.error) << c.key << " " << c.url;
        // An empty key is skipped because searching for an empty string matches at position 0,
        // which would fail the check for no reason.
        if (!c.key.empty()) {
            EXPECT_EQ(r.error().find(c.key), std::string::npos);
        }
    }
}

TEST(AnalyticsSettings, TheEndpointFollowsTheBaseAddress) {
    struct Case {
        std::string url, endpoint, host;
    };
    // Trailing slashes are dropped, however many, before the path is added: /stats// becomes
    // /stats/v1/events. The host loses its port but keeps its letter case, and an upper-case
    // scheme is accepted and kept as written.
    const std::vector<Case> cases = {
        {"https://analytics.example.org", "https://analytics.example.org/v1/events", "analytics.example.org"},
        {"https://analytics.example.org/", "https://analytics.example.org/v1/events", "analytics.example.org"},
        {"https://a.example.org:8443/stats//", "https://a.example.org:8443/stats/v1/events", "a.example.org"},
        {"HTTPS://Analytics.example.org", "HTTPS://Analytics.example.org/v1/events", "Analytics.example.org"},
    };
    for (const auto& c : cases) {
        auto r = an::check_settings({.key = KEY, .base_url = c.url, .ca_file = "/ca.pem"});
        ASSERT_TRUE(r) << c.url << ": " << r.error();
        EXPECT_EQ(r->endpoint, c.endpoint);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->key, KEY);
        EXPECT_EQ(r->ca_file, "/ca.pem");
    }
}

TEST(AnalyticsSettings, EnvironmentVariablesAreRead) {
    ::setenv("VELMORA_ANALYTICS_KEY", KEY, 1);
    ::setenv("VELMORA_ANALYTICS_URL", "https://analytics.example.org", 1);
    ::setenv("VELMORA_ANALYTICS_CA", "/tmp/ca.pem", 1);
    // The variables are read at the time of the call. The second call below, made after they are
    // unset, must no longer see them, and unsetting them also keeps them from later tests in the
    // same process.
    auto s = an::settings_from_environment();
    EXPECT_EQ(s.key, KEY);
    EXPECT_EQ(s.base_url, "https://analytics.example.org");
    EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
    ::unsetenv("VELMORA_ANALYTICS_KEY");
    ::unsetenv("VELMORA_ANALYTICS_URL");
    ::unsetenv("VELMORA_ANALYTICS_CA");
    // The test build has no compiled-in settings.
    s = an::settings_from_environment();
    EXPECT_EQ(s.key, "");
    EXPECT_EQ(s.base_url, "");
    EXPECT_EQ(s.ca_file, "");
}

TEST(AnalyticsSettings, AnUnconfiguredClientSaysSoOnceAndIsSilent) {
    ::testing::internal::CaptureStderr();
    // A flawed configuration still yields an object that can be called, so callers need no check
    // of their own. The capture spans creation, track and flush, and the exact comparison
    // therefore proves that the line appears once.
    auto silent = an::make_analytics({.key = "SELF-99", .base_url = "https://analytics.example.org"});
    silent->track("app_started", Json::object());
    silent->flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[analytics] off: the application key is not a self-hosted key (SELF- and 10 digits)\n");
}

// ---- events

TEST(AnalyticsEvents, AnEventCarriesItsPropertiesAsGiven) {
    Json props = Json::object();
    props["manufacturer"] = "samsung";
    props["model"] = "SM-A525F";
    props["os_version"] = "14";
    props["platform"] = "android";
    auto e = an::event_json("device_connected", props, "2026-12-01T08:30:05.123Z", "00112233445566778899aabbccddeeff",
                            {.os_name = "Linux", .os_version = "6.1.0-28-amd64", .app_version = "1.1.25"});
    // The whole text is compared, so the order of the keys and the absence of spaces are checked
    // along with the values.
    EXPECT_EQ(e,
              R"({"timestamp":"2026-12-01T08:30:05.123Z","session_id":"00112233445566778899aabbccddeeff",)"
              R"("name":"device_connected","system":{"os_name":"Linux","os_version":"6.1.0-28-amd64",)"
              R"("app_version":"1.1.25"},"properties":{"manufacturer":"samsung","model":"SM-A525F","os_version":"14",)"
              R"("platform":"android"}})");
    // No properties, properties that are no object, and text that is not UTF-8.
    auto bare = Json::parse(an::event_json("app_started", Json(), "t", "s", {}));
    // A null value for the properties must come out as an empty object, not as null.
    EXPECT_EQ(bare["properties"], Json::object());
    auto odd = Json::parse(an::event_json("x", Json{{"model", "\xff"}}, "t", "s", {}));
    // The lone byte FF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
    // The event survives instead of failing to serialize.
    EXPECT_EQ(odd["properties"]["model"], "\xEF\xBF\xBD");
}

TEST(AnalyticsEvents, TimestampsAreUtcWithMilliseconds) {
    using std::chrono::system_clock;
    EXPECT_EQ(an::utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(an::utc_timestamp(system_clock::time_point{1700000000123ms}), "2023-11-14T22:13:20.123Z");
    // Seven milliseconds must be padded to .007; without the padding .7 would read as 700
    // milliseconds.
    EXPECT_EQ(an::utc_timestamp(system_clock::time_point{1700000000007ms}), "2023-11-14T22:13:20.007Z");
}

TEST(AnalyticsEvents, SessionIdsAreRandomHex) {
    auto a = an::new_session_id();
    auto b = an::new_session_id();
    // 32 hex digits are 128 bits, enough that two ids made in a row can be expected to differ.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    auto sys = an::system_props();
    EXPECT_FALSE(sys.os_name.empty());
    // The version is spelled out here and again in the transport test, so both must change when
    // the reported version does.
    EXPECT_EQ(sys.app_version, "1.1.25");
}

TEST(AnalyticsEvents, StatusKinds) {
    // The kind decides what happens to a batch: delivered ends it, refused drops it at once,
    // failed has it tried again.
    for (long s : {200L, 201L, 202L, 204L}) EXPECT_EQ(an::status_kind(s), Kind::delivered) << s;
    for (long s : {400L, 401L, 403L, 404L, 413L, 429L}) EXPECT_EQ(an::status_kind(s), Kind::refused) << s;
    // Status 0 is what libcurl reports when no response arrived. Redirects count as failures here
    // because they are not followed.
    for (long s : {0L, 101L, 301L, 302L, 307L, 500L, 502L, 503L}) EXPECT_EQ(an::status_kind(s), Kind::failed) << s;
}

// ---- the queue on a virtual clock

namespace {

// Time is passed into the outbox as an argument, so these tests step through minutes of schedule
// without sleeping. Each test gets a fresh box with the default limits.
struct OutboxTest : ::testing::Test {
    an::Limits limits;
    an::Outbox::Time t0 = an::Outbox::Time{} + 1h;
    std::unique_ptr<an::Outbox> box;
    void SetUp() override { box = std::make_unique<an::Outbox>(limits); }
    // Queues events numbered from up to but not including to. Each is a quoted string, a complete
    // JSON value, so batch can predict the exact array: batch(0, 2) is ["e0","e1"].
    void push(int from, int to, an::Outbox::Time at) {
        for (int i = from; i < to; ++i) box->push("\"e" + std::to_string(i) + "\"", at);
    }
    static std::string batch(int from, int to) {
        std::string s = "[";
        for (int i = from; i < to; ++i) s += (i > from ? ",\"e" : "\"e") + std::to_string(i) + "\"";
        return s + "]";
    }
};

}  // namespace

TEST_F(OutboxTest, AnEventWaitsAtMostTheInterval) {
    // With nothing queued there is no due time at all.
    EXPECT_FALSE(box->due(t0, false));
    push(0, 1, t0);
    push(1, 2, t0 + 30s);
    // The interval runs from the oldest event. The one pushed at t0 + 30s does not extend it and
    // leaves with the first at t0 + 60s.
    EXPECT_EQ(box->due(t0, false), t0 + 60s);
    EXPECT_FALSE(box->take(t0 + 59s, false));
    EXPECT_EQ(box->take(t0 + 60s, false), batch(0, 2));
    // One batch out at a time.
    EXPECT_FALSE(box->due(t0 + 60s, true));
    // Even a flush cannot take a second batch until the first has been settled.
    EXPECT_FALSE(box->take(t0 + 60s, true));
    EXPECT_EQ(box->settle(Kind::delivered, t0 + 61s).kind, an::Verdict::Kind::sent);
    EXPECT_TRUE(box->idle());
}

TEST_F(OutboxTest, TwentyWaitingGoAtOnceAndABatchHoldsTwenty) {
    // Nineteen events are one short of a full batch, so they still wait for the interval. The next
    // push passes twenty and makes the queue due immediately.
    push(0, 19, t0);
    EXPECT_EQ(box->due(t0, false), t0 + 60s);
    push(19, 25, t0);
    EXPECT_EQ(box->due(t0, false), t0);
    EXPECT_EQ(box->take(t0, false), batch(0, 20));
    box->settle(Kind::delivered, t0);
    // Five left: they wait for the interval, unless a flush asks for them.
    EXPECT_EQ(box->due(t0, false), t0 + 60s);
    // The second argument marks a flush, which takes a partial batch without waiting for the
    // interval.
    EXPECT_EQ(box->take(t0, true), batch(20, 25));
}

TEST_F(OutboxTest, AFailedBatchIsRetriedWithBackoffThenDropped) {
    push(0, 3, t0);
    // The tries fall at t0 + 60s, 62s, 66s and 74s. The first failure has just set a wait of 2s,
    // and each failure after it doubles the wait until the fourth gives up.
    auto now = t0 + 60s;
    ASSERT_EQ(box->take(now, false), batch(0, 3));
    EXPECT_EQ(box->settle(Kind::failed, now).kind, an::Verdict::Kind::none);
    // Newer events wait behind the failed batch, which goes again unchanged.
    push(3, 30, now);
    for (auto wait : {2s, 4s, 8s}) {
        EXPECT_EQ(box->due(now, false), now + wait);
        // One millisecond early must still be refused, which pins the wait exactly.
        EXPECT_FALSE(box->take(now + wait - 1ms, false));
        now += wait;
        ASSERT_EQ(box->take(now, false), batch(0, 3));
        auto v = box->settle(Kind::failed, now);
        if (wait != 8s) {
            EXPECT_EQ(v.kind, an::Verdict::Kind::none);
        } else {
            EXPECT_EQ(v.kind, an::Verdict::Kind::gave_up);
            EXPECT_EQ(v.events, 3u);
            // The count includes the first attempt: one try plus three retries.
            EXPECT_EQ(v.tries, 4);
        }
    }
    // Events 3 to 29 are waiting, more than a full batch, so twenty of them leave at the very
    // moment the old batch is given up, with no backoff carried over.
    EXPECT_EQ(box->take(now, false), batch(3, 23));
    // The count of failures starts again for the next batch.
    box->settle(Kind::failed, now);
    EXPECT_EQ(box->due(now, false), now + 2s);
}

TEST_F(OutboxTest, ARefusedBatchIsDroppedAtOnce) {
    push(0, 2, t0);
    ASSERT_EQ(box->take(t0, true), batch(0, 2));
    // Pushed while the first batch is still out, this event must be untouched by the refusal and
    // go in the next batch.
    push(2, 3, t0);
    auto v = box->settle(Kind::refused, t0);
    EXPECT_EQ(v.kind, an::Verdict::Kind::refused);
    EXPECT_EQ(v.events, 2u);
    EXPECT_EQ(box->take(t0, true), batch(2, 3));
}

TEST_F(OutboxTest, AFlushDoesNotWaitOutTheBackoff) {
    push(0, 1, t0);
    ASSERT_TRUE(box->take(t0, true));
    box->settle(Kind::failed, t0);
    // The failure at t0 puts the retry at t0 + 2s, so an ordinary take gets nothing while a flush
    // gets the same batch at once.
    EXPECT_FALSE(box->take(t0, false));
    EXPECT_EQ(box->take(t0, true), batch(0, 1));
}

TEST_F(OutboxTest, AFullQueueDropsItsOldest) {
    // push returns false when it had to drop an older event to make room. That holds from the
    // 1001st event on, and the new event is queued either way.
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(box->push("\"e" + std::to_string(i) + "\"", t0), i < 1000) << i;
    EXPECT_EQ(box->queued(), 1000u);
    EXPECT_EQ(box->dropped(), 4000u);
    // Of 5000 events the newest 1000 remain, numbers 4000 to 4999, so the next batch starts at
    // 4000.
    EXPECT_EQ(box->take(t0, false), batch(4000, 4020));
}

// ---- the client over a scripted transport

namespace {

// Answers from a script (delivered once it runs out); `hold` keeps every POST until
// the client aborts it or the test releases it.
struct FakeTransport {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> bodies;
        std::vector<std::chrono::milliseconds> limits;
        std::vector<Kind> answers;  // what each POST got, in order
        std::deque<Kind> script;
        bool hold = false;
        bool saw_abort = false;
    };
    // The function made by transport holds its own reference. The state therefore stays valid for
    // a POST still running on the client's side after the fake or the client has gone.
    std::shared_ptr<State> s = std::make_shared<State>();

    an::Transport transport() const {
        return [s = s](const std::string& body, std::chrono::milliseconds limit, const std::atomic<bool>& abort) {
            std::unique_lock lock(s->mutex);
            s->bodies.push_back(body);
            s->limits.push_back(limit);
            s->cv.notify_all();
            if (s->hold) {
                // The wait also ends at the limit. It wakes every 5 ms because abort is a plain
                // atomic flag, and setting it does not signal the condition variable.
                auto end = std::chrono::steady_clock::now() + limit;
                while (s->hold && !abort && std::chrono::steady_clock::now() < end) s->cv.wait_for(lock, 5ms);
                if (abort) s->saw_abort = true;
                s->answers.push_back(Kind::failed);
                return an::SendResult{.kind = Kind::failed, .detail = "Operation timed out"};
            }
            // Scripted answers are used up from the front, one for each POST that is not held.
            Kind k = Kind::delivered;
            if (!s->script.empty()) {
                k = s->script.front();
                s->script.pop_front();
            }
            s->answers.push_back(k);
            // The statuses agree with the kinds that status_kind would give, so the client's
            // messages read as they would with a real server.
            long status = k == Kind::delivered ? 200 : k == Kind::refused ? 400 : 500;
            return an::SendResult{.kind = k, .status = status, .detail = "HTTP " + std::to_string(status)};
        };
    }
    std::vector<std::string> bodies() const {
        // Returns a copy made under the lock, so a test can inspect it while the client goes on
        // posting.
        std::lock_guard lock(s->mutex);
        return s->bodies;
    }
};

// The fake transport never contacts this endpoint. The host still matters, as it appears in the
// lines the client prints.
an::Config test_config() {
    return {.key = KEY, .endpoint = "https://analytics.example.org/v1/events", .host = "analytics.example.org"};
}

}  // namespace

TEST(AnalyticsClient, TwentyEventsGoWithoutAFlush) {
    FakeTransport fake;
    auto client = an::make_client(test_config(), {}, fake.transport());
    // Twenty is exactly the batch size, so the last call alone makes the batch due. No flush and
    // no interval is involved.
    for (int i = 0; i < 20; ++i) client->track("e" + std::to_string(i), Json::object());
    // The POST does not happen inside track, so the test has to poll for it.
    ASSERT_TRUE(eventually([&] { return fake.bodies().size() == 1; }));
    auto names = names_in(fake.bodies()[0]);
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "e0");
    EXPECT_EQ(names.back(), "e19");
    // One launch, one session.
    std::set<std::string> sessions;
    for (auto& e : Json::parse(fake.bodies()[0])) sessions.insert(e["session_id"].get<std::string>());
    EXPECT_EQ(sessions.size(), 1u);
}

TEST(AnalyticsClient, FlushReturnsOnceTheQueueIsAnswered) {
    FakeTransport fake;
    fake.s->script = {Kind::failed};  // a 500, then a 200
    auto client = an::make_client(test_config(), {}, fake.transport());
    client->track("app_started", Json::object());
    client->track("app_exited", Json::object());
    ::testing::internal::CaptureStderr();
    // The flush covers the failed try and its retry. A failure that will be retried prints
    // nothing; a line appears when events are lost.
    client->flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto bodies = fake.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The retry must repeat the body byte for byte, with the original timestamps, rather than
    // build the events anew.
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(names_in(bodies[1]), (std::vector<std::string>{"app_started", "app_exited"}));
    // Nothing is left to send.
    client->flush();
    EXPECT_EQ(fake.bodies().size(), 2u);
}

TEST(AnalyticsClient, ARefusedBatchIsDroppedWithOneLine) {
    FakeTransport fake;
    fake.s->script = {Kind::refused};
    auto client = an::make_client(test_config(), {}, fake.transport());
    client->track("app_started", Json::object());
    ::testing::internal::CaptureStderr();
    client->flush();
    // The second flush finds nothing queued, so a refused batch is neither sent again nor reported
    // twice.
    client->flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[analytics] analytics.example.org refused 1 events (HTTP 400); they are dropped\n");
    EXPECT_EQ(fake.bodies().size(), 1u);
}

TEST(AnalyticsClient, AFlushIsBoundedWhenTheServerNeverAnswers) {
    FakeTransport fake;
    fake.s->hold = true;
    auto client = an::make_client(test_config(), {}, fake.transport());
    client->track("app_exited", Json::object());
    auto began = std::chrono::steady_clock::now();
    client->flush();
    auto took = std::chrono::steady_clock::now() - began;
    // The bound is three seconds. The lower limit leaves a little room for rounding, the upper one
    // a lot for a loaded machine.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 13s);
    // The POST itself was given no more than the flush's time.
    ASSERT_FALSE(fake.bodies().empty());
    EXPECT_LE(fake.s->limits[0], 3000ms);
}

TEST(AnalyticsClient, DroppingTheClientCutsAPostShort) {
    FakeTransport fake;
    fake.s->hold = true;
    // The request limit is far beyond the 20s that eventually waits, so the POST cannot end by
    // itself in time and the abort has to come from dropping the client.
    auto client = an::make_client(test_config(), {.request_limit = 60s}, fake.transport());
    for (int i = 0; i < 20; ++i) client->track("e", Json::object());
    // The POST must be under way before the client is dropped, or there would be nothing to cut
    // short.
    ASSERT_TRUE(eventually([&] { return fake.bodies().size() == 1; }));
    client.reset();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(fake.s->mutex);
        return fake.s->saw_abort;
    }));
}

TEST(AnalyticsClient, WithTheServerDownTheQueueKeepsTheNewest) {
    FakeTransport fake;
    // Enough failures to keep the first batch undelivered while the queue fills; the script is
    // cleared before the flush.
    fake.s->script.assign(10, Kind::failed);
    auto client = an::make_client(test_config(), {}, fake.transport());
    for (int i = 0; i < 20; ++i) client->track("e" + std::to_string(i), Json::object());
    // The first batch failed and waits for its retry, beside the queue.
    ASSERT_TRUE(eventually([&] { return fake.bodies().size() == 1; }));
    ::testing::internal::CaptureStderr();
    for (int i = 20; i < 5000; ++i) client->track("e" + std::to_string(i), Json::object());
    std::string during = ::testing::internal::GetCapturedStderr();
    // Thousands of events are dropped during the loop, yet the warning must appear just once.
    EXPECT_EQ(during, "[analytics] the queue is full (1000 events): the oldest are dropped\n");

    {
        // The inner block releases the lock before the flush. The transport takes the same mutex
        // for each POST and could not answer while the test held it.
        std::lock_guard lock(fake.s->mutex);
        fake.s->script.clear();
    }
    ::testing::internal::CaptureStderr();
    client->flush();
    std::string after = ::testing::internal::GetCapturedStderr();
    // Events 20 to 4999 are 4980 in number and the queue holds 1000, which leaves 3980 dropped.
    EXPECT_EQ(after, "[analytics] 3980 events were dropped from the full queue\n");

    // A multiset keeps duplicates, so an event delivered twice shows up as a count of 2. Bodies
    // whose POST failed are left out, as the same batch appears again in its retry.
    std::multiset<std::string> delivered;
    auto bodies = fake.bodies();
    for (std::size_t i = 0; i < bodies.size(); ++i)
        if (fake.s->answers[i] == Kind::delivered)
            for (auto& n : names_in(bodies[i])) delivered.insert(n);
    // The 20 events of the first batch sit outside the queue and survive beside the 1000 newest.
    EXPECT_EQ(delivered.size(), 1020u);
    for (int i = 0; i < 5000; ++i) {
        bool kept = i < 20 || i >= 4000;
        EXPECT_EQ(delivered.count("e" + std::to_string(i)), kept ? 1u : 0u) << i;
    }
}

// ---- the libcurl transport against the stand-in server

namespace {

class StandInServer {
public:
    StandInServer() : dir_(copilot_test::fresh_dir("analytics")) {
        // Without the certificates no process is started and ok() stays false. Tests assert ok()
        // before anything else, since base() and config() need a running peer.
        if (!copilot_test::make_pki(dir_)) {
            ADD_FAILURE() << "openssl could not make the test PKI";
            return;
        }
        set(Json::object());
        velmora_base::Command cmd{"/usr/bin/python3",
                                  {std::string(VELMORA_TESTING_DIR) + "/analytics/analytics_server.py", "--log",
                                   log().string(), "--scenario", (dir_ / "scenario.json").string(), "--cert",
                                   (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string()}};
        peer_ = std::make_unique<PeerProcess>(cmd);
        EXPECT_TRUE(peer_->ok()) << peer_->error();
    }
    ~StandInServer() {
        // The peer is released before its directory is removed. The error-code form of remove_all
        // keeps a failed cleanup from throwing out of the destructor.
        peer_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void set(const Json& scenario) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the rename. The rename then swaps it in as a whole, and the server cannot read a
        // half-written scenario.
        std::ofstream(dir_ / "scenario.json.tmp") << scenario.dump();
        fs::rename(dir_ / "scenario.json.tmp", dir_ / "scenario.json");
    }
    fs::path log() const { return dir_ / "log.jsonl"; }
    std::string base() const { return "https://localhost:" + std::to_string(peer_->port()); }
    // With own_ca false the CA path is empty and the system's certificate store is used instead,
    // which the test for an untrusted certificate relies on.
    an::Config config(bool own_ca = true) const {
        auto c = an::check_settings({.key = KEY, .base_url = base(), .ca_file = own_ca ? (dir_ / "ca.pem").string() : ""});
        return *c;
    }
    // The logged entries of one kind ("connection" or "request").
    std::vector<Json> entries(const std::string& kind) const {
        std::vector<Json> out;
        std::ifstream f(log());
        std::string line;
        // The log holds one JSON document per line. If it does not exist yet, the loop does not
        // run and the result is empty.
        while (std::getline(f, line)) {
            auto j = Json::parse(line);
            if (j["event"] == kind) out.push_back(j);
        }
        return out;
    }
    bool ok() const { return peer_ && peer_->ok(); }

private:
    fs::path dir_;
    std::unique_ptr<PeerProcess> peer_;
};

// Names are compared with their letter case. A header that is absent gives an empty string, which
// is how a test can assert that one was not sent.
std::string header(const Json& request, const std::string& name) {
    for (auto& h : request["headers"])
        if (h[0] == name) return h[1];
    return {};
}

// A flush that waits for every try: on a loaded machine four TLS handshakes with
// the stand-in may take longer than the real three seconds, and these tests are about
// what the tries do, not about the bound (the last test holds that).
an::Limits patient() {
    an::Limits limits;
    limits.flush_limit = std::chrono::seconds(60);
    return limits;
}

}  // namespace

TEST(AnalyticsTransport, ABatchIsOnePostWithTheKeyInAHeader) {
    StandInServer server;
    ASSERT_TRUE(server.ok());
    ::testing::internal::CaptureStderr();
    auto client = an::make_client(server.config(), patient(), an::curl_transport(server.config()));
    Json props = Json::object();
    props["platform"] = "android";
    client->track("app_started", Json::object());
    client->track("device_connected", props);
    client->flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    auto requests = server.entries("request");
    // Two events tracked before the flush must share one request.
    ASSERT_EQ(requests.size(), 1u);
    auto& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/v1/events");
    EXPECT_EQ(header(r, "X-App-Key"), KEY);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    // libcurl can add an Expect header to a POST by itself, and this checks that none goes out.
    EXPECT_EQ(header(r, "Expect"), "");
    auto body = Json::parse(r["body"].get<std::string>());
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0]["name"], "app_started");
    EXPECT_EQ(body[1]["name"], "device_connected");
    EXPECT_EQ(body[1]["properties"], props);
    EXPECT_EQ(body[1]["system"]["app_version"], "1.1.25");
}

TEST(AnalyticsTransport, A500IsRetriedAndTheBatchArrivesOnce) {
    StandInServer server;
    ASSERT_TRUE(server.ok());
    // The first request gets a 500 and the second a 200.
    server.set({{"statuses", {500, 200}}});
    ::testing::internal::CaptureStderr();
    auto client = an::make_client(server.config(), patient(), an::curl_transport(server.config()));
    client->track("app_exited", Json::object());
    client->flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto requests = server.entries("request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["status"], 500);
    EXPECT_EQ(requests[1]["status"], 200);
    EXPECT_EQ(requests[0]["body"], requests[1]["body"]);
}

TEST(AnalyticsTransport, A400DropsTheBatchWithOneLine) {
    StandInServer server;
    ASSERT_TRUE(server.ok());
    server.set({{"statuses", {400}}});
    ::testing::internal::CaptureStderr();
    auto client = an::make_client(server.config(), patient(), an::curl_transport(server.config()));
    client->track("app_exited", Json::object());
    client->flush();
    // A second flush gives a kept batch the chance to go out again; the single logged request
    // below shows that it was dropped.
    client->flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[analytics] localhost refused 1 events (HTTP 400); they are dropped\n");
    EXPECT_EQ(server.entries("request").size(), 1u);
}

TEST(AnalyticsTransport, RedirectsAreNotFollowed) {
    StandInServer server;
    ASSERT_TRUE(server.ok());
    // The target is on the same server, so a redirect that was followed would show up in the log
    // under /elsewhere. A 307 would also have the POST repeated with its body.
    server.set({{"status", 307}, {"location", server.base() + "/elsewhere"}});
    ::testing::internal::CaptureStderr();
    auto client = an::make_client(server.config(), patient(), an::curl_transport(server.config()));
    client->track("app_exited", Json::object());
    client->flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    // A redirect counts as a failed try, not as a refusal, so the batch goes through all four
    // tries before it is dropped.
    EXPECT_EQ(err, "[analytics] 1 events dropped after 4 tries to reach localhost: HTTP 307\n");
    auto requests = server.entries("request");
    EXPECT_EQ(requests.size(), 4u);
    for (auto& r : requests) EXPECT_EQ(r["path"], "/v1/events");
}

TEST(AnalyticsTransport, AnUntrustedCertificateGetsNothing) {
    StandInServer server;
    ASSERT_TRUE(server.ok());
    ::testing::internal::CaptureStderr();
    // The system store does not hold the test's CA.
    auto client = an::make_client(server.config(false), patient(), an::curl_transport(server.config(false)));
    client->track("app_exited", Json::object());
    client->flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The reason after the prefix is worded by the TLS and curl libraries, so it is not compared.
    // The next check still makes sure that it stays on one line.
    EXPECT_TRUE(err.starts_with("[analytics] 1 events dropped after 4 tries to reach localhost: ")) << err;
    EXPECT_EQ(count_of(err, "\n"), 1);
    EXPECT_EQ(err.find(KEY), std::string::npos);
    // Connections were made but no request was logged: the handshake fails before any HTTP is
    // sent, so neither the key nor the events leave the client.
    EXPECT_FALSE(server.entries("connection").empty());
    EXPECT_TRUE(server.entries("request").empty());
}

TEST(AnalyticsTransport, AServerThatNeverAnswersHoldsTheFlushNoLongerThanItsBound) {
    StandInServer server;
    ASSERT_TRUE(server.ok());
    server.set({{"hang", true}});
    ::testing::internal::CaptureStderr();
    // The default limits are used here instead of patient(), because the real bound on a flush is
    // what is being measured.
    auto client = an::make_client(server.config(), {}, an::curl_transport(server.config()));
    client->track("app_exited", Json::object());
    auto began = std::chrono::steady_clock::now();
    client->flush();
    auto took = std::chrono::steady_clock::now() - began;
    // Dropping the client before the capture ends means that a line printed while it goes away is
    // searched for the key as well.
    client.reset();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 13s);
    EXPECT_GE(took, 2900ms);
    EXPECT_EQ(err.find(KEY), std::string::npos) << err;
    // The request did reach the server, so the time was spent waiting for an answer and not on a
    // failed connection.
    EXPECT_FALSE(server.entries("request").empty());
}

}  // namespace analytics_test
