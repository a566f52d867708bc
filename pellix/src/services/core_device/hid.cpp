/*
 * Builds button, keyboard and touchscreen events and sends them to a device through a
 * RemoteXpcClient. IndigoHidClient wraps named payloads with a message type and feature, while
 * UniversalHidServiceClient sends raw report bytes. Taps and drags are sequences of touchscreen
 * reports, each sent only after the one before it succeeded. Their timing goes through a
 * GestureClock, which supplies both the current time and the wait.
 */
#include "pellix/services/core_device/hid.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace pellix::services::core_device {

XpcDictionary indigo_event_message(std::string message_type, XpcDictionary payload, std::string feature) {
    XpcDictionary m;
    m.insert("messageType", XPCObject(std::move(message_type)));
    m.insert("payload", XPCObject(std::move(payload)));
    m.insert("featureIdentifier", XPCObject(std::move(feature)));
    return m;
}

XpcDictionary button_payload(std::uint64_t usage_page, std::uint64_t usage_code, Direction direction) {
    XpcDictionary p;
    p.insert("state", XPCObject(hid_state(direction)));
    p.insert("usagePage", XPCObject(usage_page));
    p.insert("usageCode", XPCObject(usage_code));
    return p;
}

// Unlike a button, a key carries no usage page, only its code and state.
XpcDictionary keyboard_payload(std::uint64_t usage_code, Direction direction) {
    XpcDictionary p;
    p.insert("usageCode", XPCObject(usage_code));
    p.insert("state", XPCObject(hid_state(direction)));
    return p;
}

std::uint64_t wall_clock_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is reported as 0 instead of wrapping
    // to a huge number.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Lays out the report in little-endian order, whatever the host's byte order. The array starts
// zeroed, so bytes not written here go out as zero.
std::array<std::uint8_t, kTouchscreenReportSize> build_touchscreen_report(std::uint8_t flags, std::uint16_t x,
                                                                           std::uint16_t y,
                                                                           std::optional<std::uint64_t> timestamp) {
    std::array<std::uint8_t, kTouchscreenReportSize> r{};
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        r[at] = static_cast<std::uint8_t>(v);
        r[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put16(0, 0x0109);
    r[2] = 0x05;
    r[3] = flags;
    put16(4, x);
    put16(6, y);
    put32(40, 2);
    // Tested for presence, so an explicit timestamp of 0 is sent as it is and does not fall back
    // to the clock.
    std::uint64_t ts = timestamp ? *timestamp : wall_clock_nanos();
    put32(44, static_cast<std::uint32_t>(ts));
    // Only the low 48 bits are sent, four bytes at 44 and two at 48, so a nanosecond time wraps
    // about every 78 hours.
    put16(48, static_cast<std::uint16_t>(ts >> 32));
    return r;
}

// Gives point i on a straight line cut into equal steps. From 100 to 200 in 4 steps, i = 1 gives
// 125; i = 0 is the start and i = steps the end.
std::pair<std::uint16_t, std::uint16_t> drag_point(std::pair<std::uint16_t, std::uint16_t> from,
                                                   std::pair<std::uint16_t, std::uint16_t> to, std::uint32_t steps,
                                                   std::uint32_t i) {
    if (steps == 0) steps = 1;
    auto at = [&](std::uint16_t a, std::uint16_t b) {
        // Worked out in double so that a drag towards smaller coordinates gives a negative
        // difference instead of an unsigned wrap.
        double v = static_cast<double>(a) +
                   (static_cast<double>(b) - static_cast<double>(a)) * static_cast<double>(i) / static_cast<double>(steps);
        v = std::round(v);  // halves away from zero
        // An i beyond steps runs past the end point, so the value is held to the 16-bit range
        // before the cast.
        return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
    };
    return {at(from.first, to.first), at(from.second, to.second)};
}

// Holds the start but not the end: 100 to 200 in 4 steps gives 100, 125, 150 and 175. Zero steps
// count as one and give just the start.
std::vector<std::pair<std::uint16_t, std::uint16_t>> drag_points(std::pair<std::uint16_t, std::uint16_t> from,
                                                                 std::pair<std::uint16_t, std::uint16_t> to,
                                                                 std::uint32_t steps) {
    if (steps == 0) steps = 1;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> points;
    for (std::uint32_t i = 0; i < steps; ++i) points.push_back(drag_point(from, to, steps, i));
    return points;
}

XpcDictionary universal_hid_request(XpcDictionary payload) {
    XpcDictionary m;
    m.insert("featureIdentifier", XPCObject(std::string(kUniversalHidFeature)));
    m.insert("messageType", XPCObject(std::string("Request")));
    m.insert("payload", XPCObject(std::move(payload)));
    return m;
}

XpcDictionary universal_hid_send_payload(std::vector<std::uint8_t> report, std::uint64_t kind) {
    XpcDictionary send;
    send.insert("_0", XPCObject(std::move(report)));
    send.insert("_1", XPCObject(kind));
    XpcDictionary p;
    p.insert("send", XPCObject(std::move(send)));
    return p;
}

GestureClock GestureClock::real() {
    return GestureClock{
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep_until = [](std::chrono::steady_clock::time_point at) -> Task<void> {
            // The timer runs on the awaiting coroutine's executor, so the wait suspends the
            // gesture without blocking a thread. A time already past completes at once.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
            co_await timer.async_wait(boost::asio::use_awaitable);
        },
    };
}

IndigoHidClient::IndigoHidClient(RemoteXpcClient inner) : inner_(std::move(inner)) {}

Task<Result<void>> IndigoHidClient::send_event(std::string message_type, XpcDictionary payload, std::string feature) {
    XpcDictionary message = indigo_event_message(std::move(message_type), std::move(payload), std::move(feature));
    co_return co_await inner_.send_object(std::move(message), false);
}

Task<Result<void>> IndigoHidClient::send_button(std::uint64_t usage_page, std::uint64_t usage_code,
                                                Direction direction) {
    return send_event("IndigoButtonEvent", button_payload(usage_page, usage_code, direction),
                      std::string(kButtonFeature));
}

Task<Result<void>> IndigoHidClient::send_keyboard(std::uint64_t usage_code, Direction direction) {
    return send_event("IndigoKeyboardButtonEvent", keyboard_payload(usage_code, direction),
                      std::string(kKeyboardFeature));
}

UniversalHidServiceClient::UniversalHidServiceClient(RemoteXpcClient inner, GestureClock clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {}

Task<Result<void>> UniversalHidServiceClient::send_report(std::vector<std::uint8_t> report, std::uint64_t kind) {
    XpcDictionary message = request(universal_hid_send_payload(std::move(report), kind));
    co_return co_await inner_.send_object(std::move(message), false);
}

Task<Result<void>> UniversalHidServiceClient::send_touchscreen(std::uint8_t flags, std::uint16_t x, std::uint16_t y,
                                                               std::optional<std::uint64_t> timestamp) {
    auto report = build_touchscreen_report(flags, x, y, timestamp);
    std::vector<std::uint8_t> bytes(report.begin(), report.end());
    co_return co_await send_report(std::move(bytes), kTouchscreenReportKind);
}

Task<Result<void>> UniversalHidServiceClient::tap(std::uint16_t x, std::uint16_t y) {
    // If the touch cannot be sent, the tap ends with that error, without the hold or the release.
    if (auto r = co_await send_touchscreen(kTouchDown, x, y); !r) co_return r;
    // The hold is counted from the moment the first send has finished, so a slow send does not
    // shorten it.
    co_await clock_.sleep_until(clock_.now() + kTapHold);
    co_return co_await send_touchscreen(kTouchUp, x, y);
}

Task<Result<void>> UniversalHidServiceClient::drag(std::pair<std::uint16_t, std::uint16_t> from,
                                                   std::pair<std::uint16_t, std::uint16_t> to, std::uint32_t steps,
                                                   std::uint64_t pause_ms) {
    // Every pause ends at a deadline counted from the start: a timer that fires late,
    // or a send that takes a while, is made up by the next pause instead of adding up
    // over a hundred steps.
    const auto start = clock_.now();
    const std::chrono::milliseconds pause(pause_ms);
    // Computed one at a time: the step count comes from the caller and may be huge.
    std::uint32_t n = steps == 0 ? 1 : steps;
    for (std::uint32_t i = 0; i < n; ++i) {
        auto p = drag_point(from, to, n, i);
        if (auto r = co_await send_touchscreen(kTouchDown, p.first, p.second); !r) co_return r;
        // With a pause of 10 ms the deadlines are 10, 20 and 30 ms after the start. The index is
        // widened first so that adding 1 cannot wrap at 32 bits. A pause of 0 skips the clock and
        // sends the points back to back.
        if (pause_ms != 0) co_await clock_.sleep_until(start + pause * (std::int64_t{i} + 1));
    }
    // The loop stops one step short of the end, so the touch is moved there while still down and
    // then lifted at the same point. A drag of n steps sends n + 2 reports.
    if (auto r = co_await send_touchscreen(kTouchDown, to.first, to.second); !r) co_return r;
    co_return co_await send_touchscreen(kTouchUp, to.first, to.second);
}

}  // namespace pellix::services::core_device
