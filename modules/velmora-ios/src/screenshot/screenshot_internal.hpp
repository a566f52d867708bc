#pragma once
// The steps of the screenshot pipeline behind `take_screenshot`, for its own files
// and its tests: the entry's steps, the classic and modern paths, the Instruments
// front, actor and watchdog, and the per-phone Instruments state.

#include "velmora_ios/screenshot/entry.hpp"
#include "velmora_ios/screenshot/seams.hpp"

#include "velmora_base/sync.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_ios::screenshot {

using pellix::provider::PellixProvider;

/// "[ios-screenshot] " and the text, through the seams' line writer.
void log_line(const Seams& seams, std::string_view text);

// ---- entry

/// "[ios-screenshot] {stage}: {time since `since`}".
void log_stage(const Seams& seams, std::string_view stage, Clock::time_point since);

/// Versions read from lockdown by UDID; an entry is never removed or refreshed.
struct VersionCache {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> versions;
};
/// The process-wide cache, created on first use.
VersionCache& version_cache();

/// One attempt: provider, version, route, capture.
Task<PngResult> run_screenshot(std::string udid, const Seams& seams);
/// The cached version, else one lockdown read within `limits.version_read` (cached
/// when its major number parses).
Task<std::expected<std::string, std::string>> device_version(const PellixProvider& provider, std::string udid,
                                                             const Seams& seams);
/// The default `read_version`: lockdown without a session, key "ProductVersion".
Task<std::expected<std::string, std::string>> read_product_version(const PellixProvider& provider);
/// The route when the version is unknown: classic, then modern with one repair.
Task<PngResult> take_screenshot_any(const PellixProvider& provider, std::string udid, const Seams& seams);
/// The repair before the retry: `ensure`, or the combined failure text with the
/// kind `ensure` gave.
Task<std::expected<void, velmora_base::FailureText>> prepare_for_capture(std::string udid,
                                                                        std::optional<std::string> route,
                                                                        std::string capture_error, const Seams& seams);

/// Which path a major version takes: above 16 the modern one.
enum class Route { Classic, Modern };
Route route_of(std::uint32_t major);

// ---- classic path

/// `screenshot_classic` within `limits.classic`: "iOS screenshot timed out ({udid})".
Task<PngResult> classic_capture(const PellixProvider& provider, std::string udid, const Seams& seams);
/// One screenshotr connection and exchange.
Task<PngResult> screenshot_classic(const PellixProvider& provider);

// ---- modern path

/// The live tunnel within `limits.tunnel`, else the Instruments channel.
Task<PngResult> capture_modern(std::string udid, const Seams& seams);

// ---- Instruments channel

/// Why a capture gave no PNG.
struct CaptureFail {
    enum class Kind { Wedged, Stalled, Failed };
    Kind kind = Kind::Failed;
    /// Of kind `service_missing` when the device's error says so.
    velmora_base::FailureText text = std::string();
    bool operator==(const CaptureFail&) const = default;
};

using DvtOutcome = std::expected<Png, CaptureFail>;

/// One capture request; the actor answers it once or drops it unanswered.
struct DvtRequest {
    velmora_base::Oneshot<DvtOutcome>::Sender reply;
};

/// Room in an actor's request channel. Only one front per phone sends at a time,
/// so this is never the limit in practice.
inline constexpr std::size_t kDvtRequestRoom = 64;

/// The front's handle on a live actor; the request channel closes with the last
/// reference, which ends the actor.
struct DvtSession {
    explicit DvtSession(std::shared_ptr<velmora_base::Mailbox<DvtRequest>> r) : requests(std::move(r)) {}
    ~DvtSession() { requests->close(); }
    DvtSession(const DvtSession&) = delete;
    DvtSession& operator=(const DvtSession&) = delete;
    std::shared_ptr<velmora_base::Mailbox<DvtRequest>> requests;
};

/// The actor's build report: ready, or the build's failure.
using ReadyReport = std::expected<void, velmora_base::FailureText>;

/// At most two attempts on the phone's persistent session.
Task<PngResult> screenshot_dvt_persistent(std::string udid, const Seams& seams);
/// Waits out the recycle gap, starts the phone's actor and waits for its report.
Task<std::expected<std::shared_ptr<DvtSession>, velmora_base::FailureText>> spawn_dvt_session(
    std::string udid, const Seams& seams);
/// The actor body; runs detached and owns its copy of the seams.
Task<void> run_dvt_actor(std::string udid, ProviderPtr provider,
                         std::shared_ptr<velmora_base::Mailbox<DvtRequest>> requests,
                         velmora_base::Oneshot<ReadyReport>::Sender ready, Seams seams);

/// " ({bytes} bytes received)" without a last byte, else " ({bytes} bytes received,
/// last byte {time since it} ago)".
std::string progress_detail(std::uint64_t bytes, std::optional<Clock::time_point> last_byte_at,
                            Clock::time_point now);

/// What the actor watches during one capture.
struct CaptureWatch {
    Clock::time_point taken;
    Clock::time_point deadline;
    std::uint64_t base = 0;  // the counter at the take
    std::uint64_t prev = 0;  // the counter at the last tick that saw it grow
    std::optional<Clock::time_point> last_byte_at;
};
CaptureWatch start_watch(Clock::time_point taken, std::uint64_t counter, const ScreenshotLimits& limits);
/// One tick with the counter at `counter`: nothing while the capture may go on,
/// else its failure (`Wedged` without any byte for `wedge_quiet`, `Stalled` after
/// `stall_quiet` without growth).
std::optional<CaptureFail> on_tick(CaptureWatch& watch, std::uint64_t counter, Clock::time_point now,
                                   const ScreenshotLimits& limits);
/// The budget ran out: `Wedged` when nothing came since the take, else `Stalled`.
CaptureFail on_deadline(const CaptureWatch& watch, std::uint64_t counter, Clock::time_point now,
                        const ScreenshotLimits& limits);

// ---- per-phone Instruments state (each operation takes one lock for one step)

std::shared_ptr<DvtSession> current_dvt_session(std::string_view udid);
/// Replaces (and releases) any earlier session of the phone.
void register_dvt_session(std::string_view udid, std::shared_ptr<DvtSession> session);
/// Removes the phone's entry only when it is this very session.
void drop_dvt_session(std::string_view udid, const std::shared_ptr<DvtSession>& session);
/// No new channel before now + gap; a later recycle time already stored stays.
void record_channel_close(std::string_view udid, Clock::duration gap, Clock::time_point now);
/// Screenshots refused until now + cooldown (replacing any stored end).
void record_wedge(std::string_view udid, Clock::duration cooldown, Clock::time_point now);
/// The time left of the phone's cooldown, when it has not ended before `now`.
std::optional<Clock::duration> wedge_cooldown_left(std::string_view udid, Clock::time_point now);
/// The phone's recycle time, if one was ever stored.
std::optional<Clock::time_point> recycle_time(std::string_view udid);

}  // namespace velmora_ios::screenshot
