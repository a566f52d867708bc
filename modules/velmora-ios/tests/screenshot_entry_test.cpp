// The screenshot entry and the modern path with scripted steps: single flight per
// phone, routing by version, the version cache, one repair, and the tunnel first.
#include "screenshot_support.hpp"

#include <boost/asio/use_future.hpp>

#include <regex>

namespace screenshot_entry_test {

using namespace screenshot_test;

namespace {

using VersionRead = std::function<vb::Task<std::expected<std::string, std::string>>(
    const pellix::provider::PellixProvider&)>;

/// A version reader that counts its calls.
VersionRead version(std::string v, std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>()) {
    // The closure, not the coroutine frame, holds v and reads, so the std::function that owns it
    // has to live until the task ends. The caller keeps its own reference to reads and can still
    // check the count afterwards.
    return [v, reads](const pellix::provider::PellixProvider&) -> vb::Task<std::expected<std::string, std::string>> {
        ++*reads;
        co_return v;
    };
}

/// A capture that counts its calls and gives the scripted outcomes in turn (the
/// last one repeats).
struct Script {
    // Needs at least one entry: with an empty vector size() - 1 wraps around and next() would
    // index past the end. Tests fill it before the script is handed to a seam, because next()
    // reads it without a lock.
    std::vector<PngResult> outcomes;
    // Keeps counting after the outcomes run out, so a test sees how many captures really ran even
    // when the last outcome was repeated.
    std::atomic<int> calls{0};
    PngResult next() {
        // The atomic post-increment gives each call its own index, also when calls overlap. With
        // two outcomes, calls 0, 1 and 2 get outcomes 0, 1 and 1.
        const int i = calls++;
        return outcomes[std::min<std::size_t>(static_cast<std::size_t>(i), outcomes.size() - 1)];
    }
};

std::function<vb::Task<PngResult>(std::string, const Seams&)> modern_from(std::shared_ptr<Script> s) {
    // Phone and seams are ignored, so the answer depends on the call order alone. A test that has
    // to tell phones apart writes its own lambda instead.
    return [s](std::string, const Seams&) -> vb::Task<PngResult> { co_return s->next(); };
}

std::function<vb::Task<PngResult>(const pellix::provider::PellixProvider&, std::string, const Seams&)> classic_from(
    std::shared_ptr<Script> s) {
    return [s](const pellix::provider::PellixProvider&, std::string, const Seams&) -> vb::Task<PngResult> {
        co_return s->next();
    };
}

// A failure with text and no kind, the counterpart of missing() below. In the repair tests a
// capture that fails this way is returned as it is, without a call to ensure.
PngResult fail(std::string text) { return std::unexpected(std::move(text)); }
/// A capture that found a developer service missing, as the capture paths say it.
PngResult missing(std::string text) {
    // The kind travels beside the text. Tests that expect a repair, or the "no service" line on
    // the unknown-version route, script their captures with this helper.
    return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::service_missing, std::move(text)});
}

template <class T>
std::future<T> start(vb::Task<T> task) {
    // Runs the task on the shared runtime and returns at once, which lets a test have two calls in
    // progress. vb::block_on would finish the first call before the second could begin. An
    // exception from the task comes out of get() on the future.
    return boost::asio::co_spawn(vb::runtime_executor(), std::move(task), boost::asio::use_future);
}

// The tests expect this text word for word inside the repair line and inside the combined error,
// so both are built from the constant and not typed again.
const std::string kNoDvtService =
    "iOS screenshot failed: Remote Server service not found; enable Developer Mode on the device (Settings > Privacy "
    "& Security > Developer Mode)";
const std::string kInvalidService =
    "screenshotr connect failed: unknown error `InvalidService` returned from device (is the device paired?)";

/// `ensure` that records its routes and answers as scripted.
struct Ensure {
    // The seam holds this while it touches the two fields below. Tests read routes without it,
    // after block_on has returned and no call is running any more.
    std::mutex mutex;
    // One entry per call, in call order. An empty optional is a call made without a route, which
    // differs from no call at all, so tests check the size before they look at an entry.
    std::vector<std::optional<std::string>> routes;
    // Empty means the preparation succeeds. Otherwise this failure, with its kind if it has one,
    // is the answer to every call.
    std::optional<velmora_base::FailureText> refusal;
};

using EnsureSeam =
    std::function<vb::Task<std::expected<void, velmora_base::FailureText>>(std::optional<std::string>, std::string)>;

EnsureSeam ensure_from(std::shared_ptr<Ensure> e) {
    return [e](std::optional<std::string> route,
               std::string) -> vb::Task<std::expected<void, velmora_base::FailureText>> {
        // Copied out so that the lock is released before the coroutine returns its answer. The
        // locked block has no co_await in it, so the mutex is never held across a suspension.
        std::optional<velmora_base::FailureText> refusal;
        {
            std::lock_guard lock(e->mutex);
            e->routes.push_back(route);
            refusal = e->refusal;
        }
        if (refusal) co_return std::unexpected(*refusal);
        co_return std::expected<void, velmora_base::FailureText>{};
    };
}

}  // namespace

// ---- single flight

TEST(ScreenshotEntry, TwoCallsOnOnePhoneShareOneCapture) {
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    auto captures = std::make_shared<std::atomic<int>>(0);
    // Used as a latch and not to cancel anything: the capture waits in cancelled() until the test
    // calls cancel(). The copy inside the lambda shares its state with this one, which is how the
    // test can hold the capture open.
    vb::CancellationToken gate;
    seams.read_version = version("17.2.1");
    seams.modern = [captures, gate](std::string, const Seams&) -> vb::Task<PngResult> {
        ++*captures;
        co_await gate.cancelled();
        co_return bytes("PNG of one capture");
    };
    const auto u = fresh_udid("share");
    auto first = start(take_screenshot(u, seams));
    // Waiting for the capture to begin makes the first call the leader. Without this the two tasks
    // could reach the entry in either order.
    ASSERT_TRUE(eventually([&] { return captures->load() == 1; }));
    auto second = start(take_screenshot(u, seams));
    // The gate may open only once the second call has logged that it joined. If it opened earlier,
    // the first attempt could be over before the second call arrived, and that call would start a
    // second capture.
    ASSERT_TRUE(eventually([&] { return lines->count("joining") == 1; }));
    gate.cancel();
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, bytes("PNG of one capture"));
    EXPECT_EQ(*a, *b);
    // Equal images alone would not prove sharing, since two captures would return the same bytes
    // here. The count does.
    EXPECT_EQ(captures->load(), 1);
    EXPECT_EQ(lines->count("[ios-screenshot] joining in-flight attempt (sharing result)"), 1u) << lines->text();
}

TEST(ScreenshotEntry, TwoPhonesAtOnceEachGetTheirOwnImage) {
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    auto captures = std::make_shared<std::atomic<int>>(0);
    vb::CancellationToken gate;
    seams.read_version = version("17.0");
    seams.modern = [captures, gate](std::string udid, const Seams&) -> vb::Task<PngResult> {
        // Counted before the wait on the gate, so a count of 2 means both captures are in
        // progress. If one phone had to wait for the other, the count would stay at 1 with the
        // gate closed and the check below would time out.
        ++*captures;
        co_await gate.cancelled();
        // The image carries the phone's id, so a result handed to the wrong caller would show up
        // in the comparison.
        co_return bytes("PNG of " + udid);
    };
    const auto u1 = fresh_udid("phone");
    const auto u2 = fresh_udid("phone");
    auto first = start(take_screenshot(u1, seams));
    auto second = start(take_screenshot(u2, seams));
    // Both captures run at the same time: neither phone waits for the other.
    ASSERT_TRUE(eventually([&] { return captures->load() == 2; }));
    gate.cancel();
    EXPECT_EQ(first.get(), bytes("PNG of " + u1));
    EXPECT_EQ(second.get(), bytes("PNG of " + u2));
    EXPECT_EQ(lines->count("joining"), 0u);
}

TEST(ScreenshotEntry, ACallAfterAFinishedAttemptStartsANewOne) {
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    auto script = std::make_shared<Script>();
    // Two different images: a finished attempt that was still being shared would give "first"
    // again on the second call.
    script->outcomes = {bytes("first"), bytes("second")};
    seams.read_version = version("17.0");
    seams.modern = modern_from(script);
    const auto u = fresh_udid("again");
    EXPECT_EQ(vb::block_on(take_screenshot(u, seams)), bytes("first"));
    EXPECT_EQ(vb::block_on(take_screenshot(u, seams)), bytes("second"));
    EXPECT_EQ(script->calls.load(), 2);
    EXPECT_EQ(lines->count("joining"), 0u);
}

TEST(ScreenshotEntry, ALeaderGivenUpMidCaptureAbortsItsJoinersAndTheNextCallStartsFresh) {
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    auto captures = std::make_shared<std::atomic<int>>(0);
    seams.read_version = version("17.0");
    seams.modern = [captures](std::string, const Seams&) -> vb::Task<PngResult> {
        // Only capture number 1 hangs. The later call from the same test gets "fresh" without a
        // wait, so the test doesn't depend on the hour running out.
        if (++*captures == 1) co_await vb::sleep_for(1h);  // until its task is given up
        co_return bytes("fresh");
    };
    const auto u = fresh_udid("abandon");
    vb::CancellationToken give_up;
    // until_cancelled stands for a caller that goes away: after give_up is cancelled the leader's
    // task is dropped in the middle of its capture, and the future yields an empty result instead
    // of a PNG or an error.
    auto leader = start(vb::until_cancelled(take_screenshot(u, seams), give_up));
    ASSERT_TRUE(eventually([&] { return captures->load() == 1; }));
    auto joiner = start(take_screenshot(u, seams));
    ASSERT_TRUE(eventually([&] { return lines->count("joining") == 1; }));
    give_up.cancel();
    EXPECT_FALSE(leader.get());
    // The joiner doesn't take over the capture. It ends with an error of its own, so it can't hang
    // on an attempt that nobody finishes any more.
    EXPECT_EQ(joiner.get(), fail("screenshot attempt aborted"));
    // The abandoned attempt must no longer be registered for this phone, or this call would join
    // it and get the aborted error too. The count of 2 below confirms that a new capture ran.
    EXPECT_EQ(vb::block_on(take_screenshot(u, seams)), bytes("fresh"));
    EXPECT_EQ(captures->load(), 2);
}

TEST(ScreenshotEntry, AFailingLookupReachesEveryCallerUnchangedAndWritesNothing) {
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    vb::CancellationToken gate;
    auto lookups = std::make_shared<std::atomic<int>>(0);
    const std::string chained = "device test-gone not found: device not found";
    // The gate holds the lookup itself open, so the second call has to join before any provider
    // exists. This shows that single flight covers the lookup and not just the capture.
    seams.provider_for = [gate, lookups, chained](std::string) -> vb::Task<std::expected<ProviderPtr, std::string>> {
        ++*lookups;
        co_await gate.cancelled();
        co_return std::unexpected(chained);
    };
    const auto u = fresh_udid("gone");
    auto first = start(take_screenshot(u, seams));
    ASSERT_TRUE(eventually([&] { return lookups->load() == 1; }));
    auto second = start(take_screenshot(u, seams));
    ASSERT_TRUE(eventually([&] { return lines->count("joining") == 1; }));
    gate.cancel();
    EXPECT_EQ(first.get(), fail(chained));
    EXPECT_EQ(second.get(), fail(chained));
    // Compares the whole log, so a version line, a capture line or a line about the failure would
    // break it. The error reaches the callers through their results alone.
    EXPECT_EQ(lines->all(), std::vector<std::string>{"[ios-screenshot] joining in-flight attempt (sharing result)"});
}

// ---- routing and the version

TEST(ScreenshotEntry, RoutesByVersion) {
    // The two flags together describe the route: classic alone, modern alone, or classic first
    // with modern after it when both are true.
    struct Case {
        const char* version;
        bool classic_first;
        bool modern;
        std::optional<std::string> image_route;  // what the repair asks for
        const char* version_line;                 // the stage of the version line, or the unreadable line
    };
    // The repair's route is the major and minor number: 16.7.2 gives "16.7", and 15, which has no
    // minor number, gives "15.0". From 17 on, and for an unreadable version, the repair is asked
    // for without a route.
    const Case cases[] = {
        {"17.0", false, true, std::nullopt, "[ios-screenshot] version(v17): "},
        {"26.1", false, true, std::nullopt, "[ios-screenshot] version(v26): "},
        {"16.7.2", true, false, std::string("16.7"), "[ios-screenshot] version(v16): "},
        {"15", true, false, std::string("15.0"), "[ios-screenshot] version(v15): "},
        {"abc", true, true, std::nullopt,
         "[ios-screenshot] could not read iOS version: unexpected ProductVersion: abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto lines = std::make_shared<Lines>();
        auto seams = quiet_seams(lines);
        auto reads = std::make_shared<std::atomic<int>>(0);
        seams.read_version = version(c.version, reads);
        // Every path first misses its service once, so the repair shows the route.
        auto classic = std::make_shared<Script>();
        classic->outcomes = {missing(kInvalidService), bytes("classic")};
        auto modern = std::make_shared<Script>();
        modern->outcomes = {missing(kNoDvtService), bytes("modern")};
        auto ensure = std::make_shared<Ensure>();
        seams.classic = classic_from(classic);
        seams.modern = modern_from(modern);
        seams.ensure = ensure_from(ensure);
        const auto u = fresh_udid("route");

        auto png = vb::block_on(take_screenshot(u, seams));
        ASSERT_TRUE(png) << png.error();
        EXPECT_EQ(*png, bytes(c.modern ? "modern" : "classic"));
        // Traced for "abc": classic misses its service once and isn't repaired, modern misses
        // once, the repair runs and modern delivers on its second call, so the counts are 1 and 2.
        // For 16.7.2 the retry stays on classic, which gives 2 and 0.
        EXPECT_EQ(classic->calls.load(), c.classic_first ? (c.modern ? 1 : 2) : 0);
        EXPECT_EQ(modern->calls.load(), c.modern ? 2 : 0);
        // Exactly one repair, also for "abc" where two services were missing. This has to be an
        // ASSERT, because the next line indexes the vector.
        ASSERT_EQ(ensure->routes.size(), 1u);
        EXPECT_EQ(ensure->routes[0], c.image_route);
        EXPECT_EQ(lines->count(c.version_line), 1u) << lines->text();

        // A known version is read once per phone; an unreadable one every time.
        (void)vb::block_on(take_screenshot(u, seams));
        // This second call gets no further misses, as both scripts have moved on or repeat their
        // last outcome, so the read count is the one thing it tests.
        EXPECT_EQ(reads->load(), std::string_view(c.version) == "abc" ? 2 : 1);
        // The cache outlives a single screenshot call and has its own mutex, which is taken here
        // as well even though this test has no call running.
        std::lock_guard lock(version_cache().mutex);
        EXPECT_EQ(version_cache().versions.contains(u), std::string_view(c.version) != "abc");
    }
}

TEST(ScreenshotEntry, LinesOfAKnownRoute) {
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    seams.read_version = version("17.2.1");
    auto modern = std::make_shared<Script>();
    modern->outcomes = {bytes("12345")};
    seams.modern = modern_from(modern);
    const auto u = fresh_udid("lines");
    ASSERT_TRUE(vb::block_on(take_screenshot(u, seams)));
    const auto all = lines->all();
    // Checked before the entries are indexed. The order matters as well: lookup, version, capture.
    ASSERT_EQ(all.size(), 3u) << lines->text();
    // Matches a number with an optional fraction and a unit, such as 1.5ms. Real durations differ
    // on each run, so the lines are matched by shape and not by value.
    const std::string d = R"([0-9]+(\.[0-9]+)?(s|ms|µs|ns))";
    EXPECT_TRUE(std::regex_match(all[0], std::regex(R"(\[ios-screenshot\] provider_for: )" + d))) << all[0];
    EXPECT_TRUE(std::regex_match(all[1], std::regex(R"(\[ios-screenshot\] version\(v17\): )" + d))) << all[1];
    // The 5 is the length of the scripted "12345". The line holds two durations, one for the
    // capture and one for the total, hence the pattern is used twice.
    EXPECT_TRUE(std::regex_match(all[2], std::regex(R"(\[ios-screenshot\] capture: )" + d + R"(, 5 bytes \(total )" +
                                                    d + R"(\))")))
        << all[2];
}

TEST(ScreenshotEntry, UnknownVersionRouteTriesClassicThenModern) {
    struct Case {
        const char* what;
        PngResult classic;
        PngResult modern;
        PngResult result;
        const char* line;
    };
    // In the third row both paths fail with different texts. The classic text goes to the log and
    // the modern one to the caller, so neither failure is lost.
    const Case cases[] = {
        {"classic works: no capture line, modern untouched", bytes("c"), bytes("m"), bytes("c"), nullptr},
        {"classic has no service", missing(kInvalidService), bytes("m"), bytes("m"),
         "[ios-screenshot] screenshotr has no service; trying the modern path first"},
        {"classic fails otherwise; the modern error is the one returned", fail("screenshot failed: broken"),
         fail("iOS screenshot timed out (capture still in flight); start AirPlay mirroring for live frames"),
         fail("iOS screenshot timed out (capture still in flight); start AirPlay mirroring for live frames"),
         "[ios-screenshot] screenshotr failed: screenshot failed: broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lines = std::make_shared<Lines>();
        auto seams = quiet_seams(lines);  // its version read fails
        auto classic = std::make_shared<Script>();
        classic->outcomes = {c.classic};
        auto modern = std::make_shared<Script>();
        modern->outcomes = {c.modern};
        seams.classic = classic_from(classic);
        seams.modern = modern_from(modern);
        EXPECT_EQ(vb::block_on(take_screenshot(fresh_udid("unknown"), seams)), c.result);
        // The expected outcome doubles as the script: when classic holds an image, modern must not
        // run, and when it holds an error, modern runs exactly once.
        EXPECT_EQ(modern->calls.load(), c.classic ? 0 : 1);
        EXPECT_EQ(lines->count("[ios-screenshot] could not read iOS version: no version in this test"), 1u);
        if (c.line) {
            EXPECT_EQ(lines->count(c.line), 1u) << lines->text();
        }
        // Holds for the rows that end in an image too: on this route a success leaves no capture
        // line, unlike the routes with a known version.
        EXPECT_EQ(lines->count("capture:"), 0u);
    }
}

TEST(ScreenshotEntry, AVersionReadThatNeverAnswersIsBounded) {
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    // Far below the hour the reader sleeps, so the limit is what ends the read. The same value
    // appears in the expected line as "200ms".
    seams.limits.version_read = 200ms;
    auto reads = std::make_shared<std::atomic<int>>(0);
    seams.read_version = [reads](const pellix::provider::PellixProvider&)
        -> vb::Task<std::expected<std::string, std::string>> {
        ++*reads;
        co_await vb::sleep_for(1h);
        co_return std::string("17.0");
    };
    auto classic = std::make_shared<Script>();
    classic->outcomes = {bytes("classic")};
    seams.classic = classic_from(classic);
    const auto u = fresh_udid("silent-lockdown");
    // A timed-out read counts as an unreadable version, so classic is tried first, although the
    // reader would have said 17.0 in the end.
    EXPECT_EQ(vb::block_on(take_screenshot(u, seams)), bytes("classic"));
    EXPECT_EQ(lines->count("[ios-screenshot] could not read iOS version: ProductVersion read timed out after 200ms"),
              1u)
        << lines->text();
    // Nothing was cached: the next screenshot asks again.
    (void)vb::block_on(take_screenshot(u, seams));
    EXPECT_EQ(reads->load(), 2);
}

// ---- the repair

TEST(ScreenshotEntry, OneRepairAndRetry) {
    struct Case {
        const char* what;
        // The outcomes are for the first capture and the retry. A row with a single outcome would
        // repeat it on a retry, so it is the call count that proves there was none.
        std::vector<PngResult> captures;
        std::optional<std::string> refusal;
        int expected_captures;
        int expected_repairs;
        PngResult result;
    };
    const std::string cooldown = "this device's developer image was prepared 20s ago; waiting 40s before trying again";
    // The last row guards against a loop: both captures miss the service, yet there is one repair
    // and two captures, and the caller gets the second text. In the refused row the caller gets
    // the first capture's text and the refusal joined together.
    const Case cases[] = {
        {"a missing service is repaired and the retry delivers", {missing(kNoDvtService), bytes("png")}, std::nullopt, 2,
         1, bytes("png")},
        {"a failed repair gives the combined text and no retry", {missing(kNoDvtService)}, cooldown, 1, 1,
         fail("iOS screenshot failed (" + kNoDvtService + "), and preparing the developer image failed: " + cooldown)},
        {"other failures are not repaired", {fail("iOS screenshot timed out (x)")}, std::nullopt, 1, 0,
         fail("iOS screenshot timed out (x)")},
        {"a second missing service is not repaired again: the retry's error",
         {missing(kNoDvtService), missing("screenshot failed: device socket io failed")}, std::nullopt, 2, 1,
         fail("screenshot failed: device socket io failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lines = std::make_shared<Lines>();
        auto seams = quiet_seams(lines);
        seams.read_version = version("17.4");
        auto modern = std::make_shared<Script>();
        modern->outcomes = c.captures;
        auto ensure = std::make_shared<Ensure>();
        ensure->refusal = c.refusal;
        seams.modern = modern_from(modern);
        seams.ensure = ensure_from(ensure);
        const auto u = fresh_udid("repair");
        EXPECT_EQ(vb::block_on(take_screenshot(u, seams)), c.result);
        EXPECT_EQ(modern->calls.load(), c.expected_captures);
        EXPECT_EQ(static_cast<int>(ensure->routes.size()), c.expected_repairs);
        // The line names the phone and the first capture's error. It is written before the outcome
        // of the repair is known, so a refused repair has it as well.
        EXPECT_EQ(lines->count("[ios-screenshot] " + u + ": capture came up short (" + kNoDvtService +
                               "); preparing the developer image"),
                  static_cast<std::size_t>(c.expected_repairs))
            << lines->text();
        // The capture line stands for a delivered image: one after a repaired retry, though two
        // captures ran, and none when the call ends in an error.
        EXPECT_EQ(lines->count("capture:"), c.result ? 1u : 0u);
    }
}

// The console opens its Developer Mode dialog on the kind: a repair refused because
// Developer Mode is off keeps that kind through the combined text, shared by a
// caller that joins the attempt; any other refusal has none.
TEST(ScreenshotEntry, ARepairRefusedForDeveloperModeKeepsItsKind) {
    const std::string off = "developer mode is off on the device";
    struct Case {
        velmora_base::FailureText refusal;
        std::optional<velmora_base::FailureKind> kind;
    } cases[] = {
        {velmora_base::Failure{velmora_base::FailureKind::developer_mode_off, off},
         velmora_base::FailureKind::developer_mode_off},
        {std::string("this device's developer image was prepared 20s ago"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto seams = quiet_seams(std::make_shared<Lines>());
        seams.read_version = version("17.4");
        auto modern = std::make_shared<Script>();
        modern->outcomes = {missing(kNoDvtService)};
        auto ensure = std::make_shared<Ensure>();
        ensure->refusal = c.refusal;
        seams.modern = modern_from(modern);
        seams.ensure = ensure_from(ensure);
        auto shot = vb::block_on(take_screenshot(fresh_udid("kind"), seams));
        ASSERT_FALSE(shot);
        EXPECT_EQ(shot.error(), "iOS screenshot failed (" + kNoDvtService +
                                    "), and preparing the developer image failed: " + c.refusal);
        // The first capture failed with service_missing, and that kind must not come through
        // either: the combined error takes the kind of the refusal, which in the second row means
        // none.
        EXPECT_EQ(shot.error().kind, c.kind) << c.refusal;
    }
}

// ---- the modern path

TEST(ScreenshotModern, TheTunnelFirstThenTheInstrumentsChannel) {
    using TunnelFn = std::function<vb::Task<std::optional<PngResult>>(std::string, bool)>;
    // Builds a scripted tunnel that also reports how its coroutine ended, so a test can tell a
    // finished answer from one that was dropped while it waited.
    auto answer_after = [](std::optional<PngResult> answer, std::chrono::milliseconds delay,
                           std::shared_ptr<std::atomic<bool>> abandoned) -> TunnelFn {
        return [answer, delay, abandoned](std::string, bool jpeg) -> vb::Task<std::optional<PngResult>> {
            EXPECT_FALSE(jpeg);
            // A local of the coroutine, so its destructor runs when the frame goes away. If the
            // frame is destroyed during the sleep, finished is still false and the flag is set;
            // after a normal end it stays clear.
            struct Watch {
                std::shared_ptr<std::atomic<bool>> abandoned;
                bool finished = false;
                ~Watch() {
                    if (!finished) *abandoned = true;
                }
            } watch{abandoned};
            if (delay.count()) co_await vb::sleep_for(delay);
            watch.finished = true;
            co_return answer;
        };
    };
    struct Case {
        const char* what;
        // Two layers: an empty optional means there is no tunnel, while a filled one holds either
        // a PNG or the tunnel's error. Just the second kind of failure is logged before the
        // fallback.
        std::optional<PngResult> tunnel;
        std::chrono::milliseconds delay;
        PngResult dvt;
        PngResult result;
        int dvt_calls;
        const char* line;  // the one "tunnel capture" line, if any
        bool abandoned;
    };
    const Case cases[] = {
        {"no tunnel: straight to the Instruments channel, no line", std::nullopt, 0ms, bytes("dvt"), bytes("dvt"), 1,
         nullptr, false},
        {"the tunnel answers after a while: its PNG, the channel untouched", PngResult(bytes("tunnel png")), 200ms,
         bytes("dvt"), bytes("tunnel png"), 0, "[ios-screenshot] tunnel capture: ", false},
        {"the tunnel closed", PngResult(fail("tunnel closed")), 0ms, bytes("dvt"), bytes("dvt"), 1,
         "[ios-screenshot] tunnel capture failed (tunnel closed), falling back to DVT", false},
        {"no answer within the limit: its late answer is dropped", PngResult(bytes("late")), 1h, bytes("dvt"),
         bytes("dvt"), 1, "[ios-screenshot] tunnel capture timed out after 300ms, falling back to DVT", true},
        {"tunnel and channel both fail: the channel's text only", PngResult(fail("tunnel closed")), 0ms,
         fail("iOS screenshot failed: dvt session build timed out"),
         fail("iOS screenshot failed: dvt session build timed out"), 1,
         "[ios-screenshot] tunnel capture failed (tunnel closed), falling back to DVT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lines = std::make_shared<Lines>();
        auto seams = quiet_seams(lines);
        // Sits between the two delays in the table: the answer after 200ms is in time, and the one
        // after 1h is not.
        seams.limits.tunnel = 300ms;
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        seams.tunnel_screenshot = answer_after(c.tunnel, c.delay, abandoned);
        auto dvt = std::make_shared<Script>();
        dvt->outcomes = {c.dvt};
        seams.dvt = modern_from(dvt);
        // Calls the modern path directly, so there is no version read, no single flight and no
        // repair, and the lines come from this path alone.
        EXPECT_EQ(vb::block_on(capture_modern(fresh_udid("modern"), seams)), c.result);
        EXPECT_EQ(dvt->calls.load(), c.dvt_calls);
        // Read right after the call returns: a tunnel attempt that timed out must be destroyed by
        // then and not left running behind the Instruments capture.
        EXPECT_EQ(abandoned->load(), c.abandoned);
        if (!c.line) {
            EXPECT_EQ(lines->count("tunnel capture"), 0u);
        } else {
            // The two counts together say that there is one tunnel line and that it is the
            // expected one. The first alone would accept the wrong text, and the second would miss
            // an extra line.
            EXPECT_EQ(lines->count("tunnel capture"), 1u) << lines->text();
            EXPECT_EQ(lines->count(c.line), 1u) << lines->text();
        }
    }
    // The PNG line names the bytes.
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    seams.tunnel_screenshot = [](std::string, bool) -> vb::Task<std::optional<PngResult>> {
        co_return PngResult(bytes("0123456789"));
    };
    ASSERT_TRUE(vb::block_on(capture_modern(fresh_udid("modern"), seams)));
    EXPECT_TRUE(std::regex_match(lines->all().at(0),
                                 std::regex(R"(\[ios-screenshot\] tunnel capture: [0-9.]+(s|ms|µs|ns), 10 bytes)")))
        << lines->text();
}

}  // namespace screenshot_entry_test
