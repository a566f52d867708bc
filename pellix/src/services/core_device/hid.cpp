#include "pellix/services/core_device/hid.hpp"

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

XpcDictionary keyboard_payload(std::uint64_t usage_code, Direction direction) {
    XpcDictionary p;
    p.insert("usageCode", XPCObject(usage_code));
    p.insert("state", XPCObject(hid_state(direction)));
    return p;
}

std::uint64_t wall_clock_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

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
    std::uint64_t ts = timestamp ? *timestamp : wall_clock_nanos();
    put32(44, static_cast<std::uint32_t>(ts));
    put16(48, static_cast<std::uint16_t>(ts >> 32));
    return r;
}

std::pair<std::uint16_t, std::uint16_t> drag_point(std::pair<std::uint16_t, std::uint16_t> from,
                                                   std::pair<std::uint16_t, std::uint16_t> to, std::uint32_t steps,
                                                   std::uint32_t i) {
    if (steps == 0) steps = 1;
    auto at = [&](std::uint16_t a, std::uint16_t b) {
        double v = static_cast<double>(a) +
                   (static_cast<double>(b) - static_cast<double>(a)) * static_cast<double>(i) / static_cast<double>(steps);
        v = std::round(v);  // halves away from zero
        return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
    };
    return {at(from.first, to.first), at(from.second, to.second)};
}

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

}  // namespace pellix::services::core_device
