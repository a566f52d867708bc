// Android input: control messages on the session's control stream, written whole
// under the stream's own lock by the control module.

#include "velmora_device/input.hpp"

#include "velmora_base/timeout.hpp"
#include "velmora_core/macro_engine.hpp"

namespace velmora_device {

namespace control = velmora_core::control;

namespace {

// A drag moves the pointer every 16 ms, about one display frame.
constexpr std::uint64_t kSwipeStepMs = 16;

// Every touch and scroll message carries the screen size in 16-bit fields.
std::uint16_t dim16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }

}  // namespace

std::int32_t AndroidInput::px_x(double f) const { return control::pixel_coord(f, width_); }
std::int32_t AndroidInput::px_y(double f) const { return control::pixel_coord(f, height_); }

Task<Outcome> AndroidInput::touch(std::string action, double x, double y) {
    co_return co_await control::inject_touch(control_, action, px_x(x), px_y(y), dim16(width_), dim16(height_));
}

Task<Outcome> AndroidInput::tap(double x, double y) {
    co_return co_await control::tap(control_, px_x(x), px_y(y), dim16(width_), dim16(height_));
}

Task<Outcome> AndroidInput::swipe(Swipe s) {
    const auto w = dim16(width_);
    const auto h = dim16(height_);
    const auto x0 = static_cast<std::uint32_t>(px_x(s.from_x));
    const auto y0 = static_cast<std::uint32_t>(px_y(s.from_y));
    const auto x1 = static_cast<std::uint32_t>(px_x(s.to_x));
    const auto y1 = static_cast<std::uint32_t>(px_y(s.to_y));
    const std::uint64_t steps = s.duration_ms / kSwipeStepMs;

    auto r = co_await control::inject_touch(control_, "down", static_cast<std::int32_t>(x0),
                                            static_cast<std::int32_t>(y0), w, h);
    if (!r) co_return r;
    for (std::uint64_t i = 1; i <= steps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(steps);
        const double fx = x0 + (static_cast<double>(x1) - x0) * t;
        const double fy = y0 + (static_cast<double>(y1) - y0) * t;
        co_await velmora_base::sleep_for(std::chrono::milliseconds(kSwipeStepMs));
        r = co_await control::inject_touch(control_, "move", control::pixel_coord(fx, 1), control::pixel_coord(fy, 1),
                                           w, h);
        if (!r) co_return r;
    }
    co_return co_await control::inject_touch(control_, "up", static_cast<std::int32_t>(x1),
                                             static_cast<std::int32_t>(y1), w, h);
}

Task<Outcome> AndroidInput::scroll(double x, double y, double dx, double dy) {
    // The server reads each amount as a fixed-point fraction of one notch, so a wheel
    // step (±1) is a whole notch.
    co_return co_await control::inject_scroll(control_, px_x(x), px_y(y), dim16(width_), dim16(height_),
                                              control::scroll_value(dx), control::scroll_value(dy));
}

Task<Outcome> AndroidInput::key(std::string action, std::uint32_t keycode) {
    co_return co_await control::inject_keycode(control_, action, keycode, 0, 0);
}

// Down then up, so the phone never sees a key left held.
Task<Outcome> AndroidInput::key_press(std::uint32_t keycode) {
    auto down = co_await control::inject_keycode(control_, "down", keycode, 0, 0);
    if (!down) co_return down;
    co_return co_await control::inject_keycode(control_, "up", keycode, 0, 0);
}

Task<Outcome> AndroidInput::button(std::string name) {
    const auto keycode = velmora_core::macro_engine::button_keycode(name);
    if (keycode == 0) co_return std::unexpected("Unknown button: " + name);
    co_return co_await key_press(keycode);
}

Task<std::expected<TextDelivery, Failed>> AndroidInput::text(std::string text, bool enter, TextInputMethod) {
    if (!text.empty()) {
        auto r = co_await control::send_text(control_, std::move(text));
        if (!r) co_return std::unexpected(r.error());
    }
    if (enter) {
        auto r = co_await key_press(kEnterKeycode);
        if (!r) co_return std::unexpected(r.error());
    }
    co_return TextDelivery{};
}

Task<Outcome> AndroidInput::rotate() { co_return co_await control::rotate_device(control_); }

}  // namespace velmora_device
