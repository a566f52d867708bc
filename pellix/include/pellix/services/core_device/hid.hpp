#pragma once
// HID input over the tunnel: buttons and keyboard keys through the Indigo HID service,
// touches through the universal HID service. Each event is one XPC message sent
// without asking for a reply; nothing is read back, so an event counts as done once
// its bytes are written and a rejected event looks like an accepted one.

#include "pellix/error.hpp"
#include "pellix/read_write.hpp"
#include "pellix/xpc.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellix::services::core_device {

inline constexpr std::string_view kIndigoHidServiceName = "com.apple.coredevice.hid.indigo";
inline constexpr std::string_view kUniversalHidServiceName = "com.apple.coredevice.hid.universalhidservice";
inline constexpr std::string_view kButtonFeature = "com.apple.coredevice.feature.remote.hid.button";
inline constexpr std::string_view kKeyboardFeature = "com.apple.coredevice.feature.remote.hid.keyboard";
inline constexpr std::string_view kUniversalHidFeature = "com.apple.coredevice.feature.remote.universalhidservice";

/// Contact flags of a touchscreen report.
inline constexpr std::uint8_t kTouchDown = 0xC2;  // touching: press and move
inline constexpr std::uint8_t kTouchUp = 0x02;    // the finger lifts
/// The "_1" value that goes with every touchscreen report.
inline constexpr std::uint64_t kTouchscreenReportKind = 257;
inline constexpr std::size_t kTouchscreenReportSize = 58;

enum class Direction : std::uint8_t { Press, Release };

/// "state" of an event: 1 for a press, 2 for a release.
constexpr std::uint64_t hid_state(Direction d) { return d == Direction::Press ? 1 : 2; }

/// {"messageType", "payload", "featureIdentifier"}.
XpcDictionary indigo_event_message(std::string message_type, XpcDictionary payload, std::string feature);
/// {"state", "usagePage", "usageCode"}.
XpcDictionary button_payload(std::uint64_t usage_page, std::uint64_t usage_code, Direction direction);
/// {"usageCode", "state"}.
XpcDictionary keyboard_payload(std::uint64_t usage_code, Direction direction);

/// The 58-byte single-contact report. Coordinates span the screen, 0..65535 on both
/// axes. Without a timestamp the wall clock's nanoseconds since 1970 are used (0
/// before 1970); only the low 48 bits travel.
std::array<std::uint8_t, kTouchscreenReportSize> build_touchscreen_report(std::uint8_t flags, std::uint16_t x,
                                                                           std::uint16_t y,
                                                                           std::optional<std::uint64_t> timestamp);

/// Nanoseconds since 1970 by the wall clock, 0 before 1970.
std::uint64_t wall_clock_nanos();

/// Point `i` of a drag of `steps` steps (0 counts as 1): from + (to - from) * i / steps,
/// halves rounded away from zero.
std::pair<std::uint16_t, std::uint16_t> drag_point(std::pair<std::uint16_t, std::uint16_t> from,
                                                   std::pair<std::uint16_t, std::uint16_t> to, std::uint32_t steps,
                                                   std::uint32_t i);

/// The points a drag touches before its final touch at `to`: `steps` of them (0 counts
/// as 1), evenly spaced from `from`, never reaching `to`; halves round away from zero.
std::vector<std::pair<std::uint16_t, std::uint16_t>> drag_points(std::pair<std::uint16_t, std::uint16_t> from,
                                                                 std::pair<std::uint16_t, std::uint16_t> to,
                                                                 std::uint32_t steps);

/// What a gesture's pauses are measured by: the steady clock's reading and a wait
/// until a point of it. `real()` is the steady clock and a timer on the caller's
/// executor; tests pass their own to drive time.
struct GestureClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<Task<void>(std::chrono::steady_clock::time_point)> sleep_until;

    static GestureClock real();
};

/// Buttons and keyboard keys through the Indigo HID service. Owns its connection;
/// one call at a time.
class IndigoHidClient {
public:
    explicit IndigoHidClient(RemoteXpcClient inner);
    IndigoHidClient(IndigoHidClient&&) noexcept = default;
    IndigoHidClient& operator=(IndigoHidClient&&) noexcept = default;

    /// One event, sent without asking for a reply; fails only when writing fails.
    Task<Result<void>> send_event(std::string message_type, XpcDictionary payload, std::string feature);
    Task<Result<void>> send_button(std::uint64_t usage_page, std::uint64_t usage_code, Direction direction);
    Task<Result<void>> send_keyboard(std::uint64_t usage_code, Direction direction);

    RemoteXpcClient& inner() { return inner_; }

private:
    RemoteXpcClient inner_;
};

/// {"featureIdentifier", "messageType": "Request", "payload"}.
XpcDictionary universal_hid_request(XpcDictionary payload);
/// {"send": {"_0": report, "_1": kind}}.
XpcDictionary universal_hid_send_payload(std::vector<std::uint8_t> report, std::uint64_t kind);

/// Touches through the universal HID service. Owns its connection; one call at a
/// time. Its pauses wait on `clock`.
class UniversalHidServiceClient {
public:
    /// How long a tap holds the finger down.
    static constexpr std::chrono::milliseconds kTapHold{50};

    explicit UniversalHidServiceClient(RemoteXpcClient inner,
                                       GestureClock clock = GestureClock::real());
    UniversalHidServiceClient(UniversalHidServiceClient&&) noexcept = default;
    UniversalHidServiceClient& operator=(UniversalHidServiceClient&&) noexcept = default;

    static XpcDictionary request(XpcDictionary payload) { return universal_hid_request(std::move(payload)); }

    Task<Result<void>> send_report(std::vector<std::uint8_t> report, std::uint64_t kind);
    Task<Result<void>> send_touchscreen(std::uint8_t flags, std::uint16_t x, std::uint16_t y,
                                        std::optional<std::uint64_t> timestamp = std::nullopt);

    /// Touch, hold, lift at one point. A failed touch skips the rest.
    Task<Result<void>> tap(std::uint16_t x, std::uint16_t y);

    /// `steps` touches from `from` towards `to`, then a touch and a lift at `to`:
    /// steps + 2 reports. Touch `i` is followed by a wait until `pause_ms` * (i + 1)
    /// after the drag began, so a late step shortens the next pause instead of
    /// delaying the rest and the drag ends on time. The first failure ends the drag;
    /// what was sent stays sent (the finger may be left down).
    Task<Result<void>> drag(std::pair<std::uint16_t, std::uint16_t> from, std::pair<std::uint16_t, std::uint16_t> to,
                            std::uint32_t steps, std::uint64_t pause_ms);

    RemoteXpcClient& inner() { return inner_; }

private:
    RemoteXpcClient inner_;
    GestureClock clock_;
};

}  // namespace pellix::services::core_device
