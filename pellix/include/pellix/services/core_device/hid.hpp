#pragma once
// HID input over the tunnel: buttons and keyboard keys through the Indigo HID service,
// touches through the universal HID service. Each event is one XPC message sent
// without asking for a reply; nothing is read back, so an event counts as done once
// its bytes are written and a rejected event looks like an accepted one.

#include "pellix/error.hpp"
#include "pellix/xpc.hpp"

#include "velmora_base/timeout.hpp"

#include <array>
#include <chrono>
#include <cstdint>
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

template <class Stream>
class IndigoHidClient {
public:
    explicit IndigoHidClient(RemoteXpcClient inner) : inner_(std::move(inner)) {}
    IndigoHidClient(IndigoHidClient&&) noexcept = default;
    IndigoHidClient& operator=(IndigoHidClient&&) noexcept = default;

    Task<Result<void>> send_event(std::string message_type, XpcDictionary payload, std::string feature) {
        XpcDictionary message = indigo_event_message(std::move(message_type), std::move(payload), std::move(feature));
        co_return co_await inner_.send_object(std::move(message), false);
    }

    Task<Result<void>> send_button(std::uint64_t usage_page, std::uint64_t usage_code, Direction direction) {
        return send_event("IndigoButtonEvent", button_payload(usage_page, usage_code, direction),
                          std::string(kButtonFeature));
    }

    Task<Result<void>> send_keyboard(std::uint64_t usage_code, Direction direction) {
        return send_event("IndigoKeyboardButtonEvent", keyboard_payload(usage_code, direction),
                          std::string(kKeyboardFeature));
    }

    RemoteXpcClient& inner() { return inner_; }

private:
    RemoteXpcClient inner_;
};

/// {"featureIdentifier", "messageType": "Request", "payload"}.
XpcDictionary universal_hid_request(XpcDictionary payload);
/// {"send": {"_0": report, "_1": kind}}.
XpcDictionary universal_hid_send_payload(std::vector<std::uint8_t> report, std::uint64_t kind);

template <class Stream>
class UniversalHidServiceClient {
public:
    /// How long a tap holds the finger down.
    static constexpr std::chrono::milliseconds kTapHold{50};

    explicit UniversalHidServiceClient(RemoteXpcClient inner) : inner_(std::move(inner)) {}
    UniversalHidServiceClient(UniversalHidServiceClient&&) noexcept = default;
    UniversalHidServiceClient& operator=(UniversalHidServiceClient&&) noexcept = default;

    static XpcDictionary request(XpcDictionary payload) { return universal_hid_request(std::move(payload)); }

    Task<Result<void>> send_report(std::vector<std::uint8_t> report, std::uint64_t kind) {
        XpcDictionary message = request(universal_hid_send_payload(std::move(report), kind));
        co_return co_await inner_.send_object(std::move(message), false);
    }

    Task<Result<void>> send_touchscreen(std::uint8_t flags, std::uint16_t x, std::uint16_t y,
                                        std::optional<std::uint64_t> timestamp = std::nullopt) {
        auto report = build_touchscreen_report(flags, x, y, timestamp);
        std::vector<std::uint8_t> bytes(report.begin(), report.end());
        co_return co_await send_report(std::move(bytes), kTouchscreenReportKind);
    }

    /// Touch, hold, lift at one point. A failed touch skips the rest.
    Task<Result<void>> tap(std::uint16_t x, std::uint16_t y) {
        if (auto r = co_await send_touchscreen(kTouchDown, x, y); !r) co_return r;
        co_await velmora_base::sleep_for(kTapHold);
        co_return co_await send_touchscreen(kTouchUp, x, y);
    }

    /// `steps` touches from `from` towards `to` with `pause_ms` after each, then a touch
    /// and a lift at `to`: steps + 2 reports. The first failure ends the drag; what was
    /// sent stays sent (the finger may be left down).
    Task<Result<void>> drag(std::pair<std::uint16_t, std::uint16_t> from, std::pair<std::uint16_t, std::uint16_t> to,
                            std::uint32_t steps, std::uint64_t pause_ms) {
        // Computed one at a time: the step count comes from the caller and may be huge.
        std::uint32_t n = steps == 0 ? 1 : steps;
        for (std::uint32_t i = 0; i < n; ++i) {
            auto p = drag_point(from, to, n, i);
            if (auto r = co_await send_touchscreen(kTouchDown, p.first, p.second); !r) co_return r;
            if (pause_ms != 0) co_await velmora_base::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        if (auto r = co_await send_touchscreen(kTouchDown, to.first, to.second); !r) co_return r;
        co_return co_await send_touchscreen(kTouchUp, to.first, to.second);
    }

    RemoteXpcClient& inner() { return inner_; }

private:
    RemoteXpcClient inner_;
};

}  // namespace pellix::services::core_device
