// The screenshot entry: one attempt per phone at a time whose outcome every caller
// that arrives meanwhile shares, the iOS version read once per phone, the route by
// version, and one developer-image repair before one retry.

#include "result_cell.hpp"
#include "screenshot_internal.hpp"

#include "pending.hpp"

#include "pellix/services/lockdown.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <unordered_map>

namespace velmora_ios::screenshot {

namespace vb = velmora_base;

namespace {

constexpr std::string_view kAborted = "screenshot attempt aborted";

// ---- single flight

/// The record of one attempt in its phone's slot.
struct InFlight {
    ResultCell::Reader reader;
};

/// The attempt of each phone, running or finished: a finished one stays until the
/// phone's next attempt replaces it.
struct Slots {
    // Guards the map and the shared pointers in it. It is held only to look up or replace a slot,
    // never across a co_await, so one phone's slow capture does not block callers for another
    // phone.
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<InFlight>> by_udid;
};

Slots& in_flight() {
    static Slots slots;
    return slots;
}

/// Held by the leader: writes "screenshot attempt aborted" when the leader's task
/// ends before writing the outcome, so no joiner waits for nothing.
class LeaderGuard {
public:
    // Takes over the attempt's only writer, so the outcome can be written only through this guard.
    explicit LeaderGuard(ResultCell::Writer w) : writer_(std::move(w)) {}
    LeaderGuard(const LeaderGuard&) = delete;
    LeaderGuard& operator=(const LeaderGuard&) = delete;
    // Runs with `done_` still false when the leader's coroutine is destroyed early or an exception
    // leaves it. The send comes before the `writer_` member is destroyed, so joiners wake to a
    // failure text rather than to a vanished writer.
    ~LeaderGuard() {
        if (!done_) writer_.send(std::make_shared<const vb::FailureText>(std::string(kAborted)));
    }
    void finish(const PngResult& outcome) {
        if (outcome) writer_.send(std::make_shared<const Png>(*outcome));
        else writer_.send(std::make_shared<const vb::FailureText>(outcome.error()));
        // Set last: if copying the outcome or allocating it throws, the destructor still writes
        // the aborted text.
        done_ = true;
    }

private:
    ResultCell::Writer writer_;
    bool done_ = false;
};

/// A caller's own copy of a finished outcome; nothing while still running.
std::optional<PngResult> copy_of(const CellValue& v) {
    if (auto* png = std::get_if<std::shared_ptr<const Png>>(&v)) return PngResult(**png);
    if (auto* error = std::get_if<std::shared_ptr<const vb::FailureText>>(&v)) return std::unexpected(**error);
    return std::nullopt;
}

// ---- capture with one repair

template <class Capture>
Task<PngResult> with_one_repair(const std::string& udid, std::optional<std::string> route, Capture capture,
                                const Seams& seams) {
    // `capture` is a callable rather than a ready task because it may be needed twice, and each
    // call starts a fresh capture.
    auto first = co_await capture();
    // A missing service is the only failure the developer image can cure. Success and every other
    // kind of failure go straight back, without a repair or a retry.
    if (first || first.error().kind != vb::FailureKind::service_missing) co_return first;
    auto repaired = co_await prepare_for_capture(udid, std::move(route), std::move(first.error()), seams);
    if (!repaired) co_return std::unexpected(std::move(repaired.error()));
    // A second missing service is not repaired again.
    co_return co_await capture();
}

std::string pellix_text(const pellix::PellixError& e) { return e.message(); }

}  // namespace

void log_line(const Seams& seams, std::string_view text) { seams.log("[ios-screenshot] " + std::string(text)); }

void log_stage(const Seams& seams, std::string_view stage, Clock::time_point since) {
    log_line(seams, std::string(stage) + ": " + vb::duration_text(seams.now() - since));
}

VersionCache& version_cache() {
    static VersionCache cache;
    return cache;
}

// The boundary lies between 16 and 17: 16 gives Classic, 17 gives Modern.
Route route_of(std::uint32_t major) { return major > 16 ? Route::Modern : Route::Classic; }

Task<std::expected<std::string, std::string>> read_product_version(const PellixProvider& provider) {
    using pellix::services::lockdown::LockdownClient;
    auto lockdown = co_await LockdownClient::connect(provider);
    if (!lockdown)
        co_return std::unexpected("lockdown connect failed: " + pellix_text(lockdown.error()) +
                                  " (is the device paired?)");
    // No session: the version is readable on the plain connection.
    auto value = co_await lockdown->get_value(std::string("ProductVersion"), std::nullopt);
    if (!value) co_return std::unexpected("failed to read ProductVersion: " + pellix_text(value.error()));
    // Null when the property is not a string, which is reported as a format error rather than
    // converted.
    const std::string* text = value->as_string();
    if (!text) co_return std::unexpected(std::string("unexpected ProductVersion format"));
    co_return *text;
}

Task<std::expected<std::string, std::string>> device_version(const PellixProvider& provider, std::string udid,
                                                             const Seams& seams) {
    {
        // The lock ends with this block, before the slow read below, because the cache is shared
        // by all phones.
        auto& cache = version_cache();
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.versions.find(udid); it != cache.versions.end()) co_return it->second;
    }
    // A lockdown that accepts and never answers must not hold the phone's attempt.
    auto read = co_await vb::with_timeout(seams.read_version(provider), seams.limits.version_read);
    if (!read)
        co_return std::unexpected("ProductVersion read timed out after " +
                                  vb::duration_text(seams.limits.version_read));
    if (!*read) co_return std::unexpected(std::move(read->error()));
    std::string version = std::move(**read);
    // Checked before caching because entries are never refreshed: text without a leading number
    // would otherwise stick for the life of the process. As an error it leaves the cache
    // untouched, and the next attempt reads again.
    if (!pending::major_of(version)) co_return std::unexpected("unexpected ProductVersion: " + version);
    {
        auto& cache = version_cache();
        std::lock_guard lock(cache.mutex);
        cache.versions.insert_or_assign(udid, version);
    }
    co_return version;
}

Task<std::expected<void, vb::FailureText>> prepare_for_capture(std::string udid, std::optional<std::string> route,
                                                               std::string capture_error, const Seams& seams) {
    log_line(seams, udid + ": capture came up short (" + capture_error + "); preparing the developer image");
    auto prepared = co_await seams.ensure(std::move(route), udid);
    // The prefix puts the capture error in front of the repair error, so the caller sees both in
    // one text.
    if (!prepared)
        co_return std::unexpected(std::move(prepared.error())
                                      .prefixed("iOS screenshot failed (" + capture_error +
                                                "), and preparing the developer image failed: "));
    co_return std::expected<void, vb::FailureText>{};
}

// The classic failure is only logged here, even a missing service: no repair follows it directly.
// The modern path is tried first, and the single repair is spent on that path if its service is
// missing too.
Task<PngResult> take_screenshot_any(const PellixProvider& provider, std::string udid, const Seams& seams) {
    auto classic = co_await seams.classic(provider, udid, seams);
    if (classic) co_return classic;
    if (classic.error().kind == vb::FailureKind::service_missing)
        log_line(seams, "screenshotr has no service; trying the modern path first");
    else
        log_line(seams, "screenshotr failed: " + classic.error());
    // From here on the modern path's failure is the one the caller sees.
    auto modern = [&] { return seams.modern(udid, seams); };
    co_return co_await with_one_repair(udid, std::nullopt, modern, seams);
}

Task<PngResult> run_screenshot(std::string udid, const Seams& seams) {
    // Three start times are kept: `t0` for the total, `t1` for the version step and `t2` for the
    // capture, whose time includes a repair and its retry.
    const auto t0 = seams.now();
    auto provider = co_await seams.provider_for(udid);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    log_stage(seams, "provider_for", t0);

    const auto t1 = seams.now();
    auto version = co_await device_version(**provider, udid, seams);
    // An unreadable version does not end the attempt; it only means that the path cannot be chosen
    // up front.
    if (!version) {
        log_line(seams, "could not read iOS version: " + version.error());
        co_return co_await take_screenshot_any(**provider, udid, seams);
    }
    // device_version checks the major number before it caches or returns what it read, so 0 is
    // just a fallback; it would select the classic path.
    const std::uint32_t major = pending::major_of(*version).value_or(0);
    log_stage(seams, "version(v" + std::to_string(major) + ")", t1);

    const auto t2 = seams.now();
    PngResult png;
    if (route_of(major) == Route::Modern) {
        auto modern = [&] { return seams.modern(udid, seams); };
        png = co_await with_one_repair(udid, std::nullopt, modern, seams);
    } else {
        // The reference stays valid through the retry because `provider` is held by this frame.
        const PellixProvider& p = **provider;
        auto classic = [&] { return seams.classic(p, udid, seams); };
        // The classic path hands the repair a two-part version, for example "16.7" for "16.7.2",
        // while the modern path passes none.
        png = co_await with_one_repair(udid, pending::route_for(*version), classic, seams);
    }
    if (png) {
        const auto end = seams.now();
        log_line(seams, "capture: " + vb::duration_text(end - t2) + ", " + std::to_string(png->size()) +
                            " bytes (total " + vb::duration_text(end - t0) + ")");
    }
    co_return png;
}

Task<PngResult> take_screenshot(std::string udid) { co_return co_await take_screenshot(std::move(udid), default_seams()); }

// The first caller for a phone becomes the leader and runs the attempt; callers arriving before it
// ends become joiners and wait on its cell. The capture runs with the leader's seams, and a
// joiner's own seams serve only for its log line. The loop repeats only for a joiner whose leader
// left no outcome.
Task<PngResult> take_screenshot(std::string udid, const Seams& seams) {
    for (;;) {
        // Each pass fills exactly one of these two under the lock, and that decides the role once
        // the lock is released.
        std::optional<ResultCell::Reader> joined;
        std::optional<ResultCell::Writer> writer;
        {
            auto& slots = in_flight();
            std::lock_guard lock(slots.mutex);
            // Creates an empty slot on the phone's first attempt. Lookup and replacement share one
            // lock, so two simultaneous callers cannot both become leader.
            auto& slot = slots.by_udid[udid];
            if (slot && slot->reader.running()) {
                joined.emplace(slot->reader.another());
            } else {
                // Reached with no earlier attempt, a finished one, or one whose writer is gone. A
                // finished outcome is therefore never served to a later caller.
                auto [w, r] = ResultCell::make();
                slot = std::make_shared<InFlight>(InFlight{std::move(r)});
                writer.emplace(std::move(w));
            }
        }

        if (joined) {
            log_line(seams, "joining in-flight attempt (sharing result)");
            // The leader may have finished since the lock was released, so look before waiting.
            // take_current also marks the value seen, so changed() waits only for something newer.
            if (auto out = copy_of(joined->take_current())) co_return std::move(*out);
            // On the next pass the slot no longer counts as running, so this caller either leads a
            // new attempt or joins one that another caller has just started.
            if (!co_await joined->changed()) continue;  // the writer went without a word
            if (auto out = copy_of(joined->current())) co_return std::move(*out);
            continue;
        }

        // Must exist before the capture starts: if run_screenshot throws, joiners get the aborted
        // text while the exception goes on to the leader's caller.
        LeaderGuard guard(std::move(*writer));
        auto outcome = co_await run_screenshot(udid, seams);
        // Publishes a copy to the joiners; the leader returns its own outcome.
        guard.finish(outcome);
        co_return outcome;
    }
}

}  // namespace velmora_ios::screenshot
