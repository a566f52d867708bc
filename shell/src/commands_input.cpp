// Touch, scroll, key, button, rotation, wake and mute: Android first (its slot lock
// held to the last write), otherwise the iPhone path.
#include "app_lib/session_commands.hpp"

#include "ios_input.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_core/adb.hpp"
#include "velmora_core/control.hpp"

#include <cstdio>

namespace app_lib {
namespace vb = velmora_base;
namespace control = velmora_core::control;
using vb::Task;

namespace {

// The device layer's outcome keeps its kind ("Not connected" is one the console
// acts on).
CommandResult done(const velmora_device::Outcome& r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

// The input of the console's live session. On Android the session's lock is held for
// as long as this lives, from the platform test to the last write; otherwise it is
// the iPhone's input, which answers "Not connected" when there is no iPhone session
// either (after building its line, so an unmappable input is refused first).
struct ConsoleInput {
    vb::AsyncMutex::Guard lock;
    std::optional<velmora_device::AndroidInput> android;
    std::optional<velmora_device::IosInput> ios;

    velmora_device::DeviceInput* operator->() {
        if (android) return &*android;
        return &*ios;
    }
};

Task<ConsoleInput> console_input(const std::shared_ptr<AppState>& state) {
    ConsoleInput in;
    in.lock = co_await state->scrcpy_session->mutex.lock();
    if (auto& s = state->scrcpy_session->value) {
        auto [w, h] = s->screen_size;
        in.android.emplace(s->control, w, h);
        co_return in;
    }
    in.lock.unlock();
    in.ios.emplace(ios_input::ios_device_input(state));
    co_return in;
}

Task<CommandResult> send_touch(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "send_touch";
    auto action = arg<std::string>(args, "action", cmd);
    if (!action) co_return std::unexpected(action.error());
    auto x = arg<double>(args, "x", cmd);
    if (!x) co_return std::unexpected(x.error());
    auto y = arg<double>(args, "y", cmd);
    if (!y) co_return std::unexpected(y.error());
    auto in = co_await console_input(env.app->shared_state());
    co_return done(co_await in->touch(std::move(*action), *x, *y));
}

Task<CommandResult> send_scroll(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "send_scroll";
    auto x = arg<double>(args, "x", cmd);
    if (!x) co_return std::unexpected(x.error());
    auto y = arg<double>(args, "y", cmd);
    if (!y) co_return std::unexpected(y.error());
    auto dx = arg<double>(args, "dx", cmd);
    if (!dx) co_return std::unexpected(dx.error());
    auto dy = arg<double>(args, "dy", cmd);
    if (!dy) co_return std::unexpected(dy.error());
    auto in = co_await console_input(env.app->shared_state());
    co_return done(co_await in->scroll(*x, *y, *dx, *dy));
}

Task<CommandResult> send_key(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "send_key";
    auto keycode = arg<std::uint32_t>(args, "keycode", cmd);
    if (!keycode) co_return std::unexpected(keycode.error());
    auto action = arg<std::string>(args, "action", cmd);
    if (!action) co_return std::unexpected(action.error());
    auto in = co_await console_input(env.app->shared_state());
    co_return done(co_await in->key(std::move(*action), *keycode));
}

Task<CommandResult> update_screen_size(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "update_screen_size";
    auto width = arg<std::uint32_t>(args, "width", cmd);
    if (!width) co_return std::unexpected(width.error());
    auto height = arg<std::uint32_t>(args, "height", cmd);
    if (!height) co_return std::unexpected(height.error());
    auto state = env.app->shared_state();
    auto lock = co_await state->scrcpy_session->mutex.lock();
    if (!state->scrcpy_session->value) co_return std::unexpected(not_connected());
    state->scrcpy_session->value->screen_size = {*width, *height};
    co_return Json(nullptr);
}

Task<control::WriteResult> key_press(control::SharedControl c, std::uint32_t keycode) {
    auto down = co_await control::inject_keycode(c, "down", keycode, 0, 0);
    if (!down) co_return down;
    co_return co_await control::inject_keycode(c, "up", keycode, 0, 0);
}

// Typed text: every printable key, input-method result and the text bar. On Android
// the text goes as the control module writes it (a text message, or a pasted
// clipboard for anything beyond plain ASCII) and Enter as a whole key press, down
// then up, so the phone never sees a key left held. An iPhone takes it on the text
// routes its session (and the keyboard link) offer, with the chosen method or the
// console's default.
Task<CommandResult> send_text(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "send_text";
    auto text = arg<std::string>(args, "text", cmd);
    if (!text) co_return std::unexpected(text.error());
    auto enter = opt_arg<bool>(args, "enter", cmd);
    if (!enter) co_return std::unexpected(enter.error());
    auto method_text = opt_arg<std::string>(args, "method", cmd);
    if (!method_text) co_return std::unexpected(method_text.error());
    // A method that names nothing is refused whatever the phone.
    std::optional<TextInputMethod> method;
    if (*method_text) {
        auto parsed = TextInputMethod::parse(**method_text);
        if (!parsed) co_return std::unexpected(parsed.error());
        method = *parsed;
    }
    auto state = env.app->shared_state();
    auto in = co_await console_input(state);
    // No refusal for a missing iPhone session: the keyboard link may still be there,
    // and the planner says what is missing.
    if (in.ios && !method) {
        std::lock_guard lock(state->text_default->mutex);
        method = state->text_default->value;
    }
    auto r = co_await in->text(std::move(*text), enter->value_or(false),
                               method.value_or(TextInputMethod(TextInputMethod::Clipboard)));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Json(nullptr);
}

Task<CommandResult> press_button(const Json& args, CommandEnv env) {
    auto button = arg<std::string>(args, "button", "press_button");
    if (!button) co_return std::unexpected(button.error());
    auto in = co_await console_input(env.app->shared_state());
    co_return done(co_await in->button(std::move(*button)));
}

Task<CommandResult> rotate_device(const Json&, CommandEnv env) {
    auto in = co_await console_input(env.app->shared_state());
    co_return done(co_await in->rotate());
}

// Whether the phone's display is on, read from the power service. Nothing when the
// answer did not come within `limit` (the child is then killed).
Task<std::optional<std::string>> display_power(vb::Child& child, std::chrono::milliseconds limit) {
    if (!child.stdout_pipe) co_return std::nullopt;
    child.stderr_pipe.reset();
    auto read = vb::read_to_end(*child.stdout_pipe);
    auto out = co_await vb::with_timeout(std::move(read), limit);
    if (!out) {
        child.kill();
        std::fprintf(stderr, "[adb] the phone's display state did not come within %lld ms\n",
                     static_cast<long long>(limit.count()));
    }
    (void)co_await child.wait();
    co_return out;
}

Task<CommandResult> wake_screen(const Json&, CommandEnv env) {
    const SessionOptions& opts = session_options();
    auto state = env.app->shared_state();
    {
        auto lock = co_await state->scrcpy_session->mutex.lock();
        if (auto& s = state->scrcpy_session->value) {
            auto child = co_await velmora_core::adb::shell(s->serial, "dumpsys power | grep 'Display Power'");
            if (!child) co_return std::unexpected(child.error());
            auto out = co_await display_power(*child, opts.wake_query_limit);
            if (!out) co_return Json(nullptr);
            if (vb::lossy_utf8(*out).find("state=ON") != std::string::npos) co_return Json(nullptr);
            auto r = co_await key_press(s->control, 224);
            if (!r) co_return std::unexpected(r.error());
            co_await vb::sleep_for(opts.wake_pause);
            co_return Json(nullptr);
        }
    }
    std::shared_ptr<velmora_mcp::TunnelHandle> tunnel;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        if (state->ios_session->value) tunnel = state->ios_session->value->tunnel_handle;
    }
    if (!tunnel) co_return Json(nullptr);
    auto age = tunnel->frame_age();
    if (!age || *age < std::chrono::seconds(3)) co_return Json(nullptr);
    auto r = co_await ios_input::ios_hid_send(state, "KEY POWER");
    if (!r) co_return std::unexpected(r.error());
    co_await vb::sleep_for(std::chrono::milliseconds(900));
    co_return Json(nullptr);
}

Task<CommandResult> set_muted(const Json& args, CommandEnv env) {
    auto muted = arg<bool>(args, "muted", "set_muted");
    if (!muted) co_return std::unexpected(muted.error());
    auto state = env.app->shared_state();
    {
        auto lock = co_await state->scrcpy_session->mutex.lock();
        if (auto& s = state->scrcpy_session->value) {
            if (s->audio_handle && s->audio_handle->queue) s->audio_handle->queue->set_volume(*muted ? 0.0f : 1.0f);
            co_return Json(nullptr);
        }
    }
    auto lock = co_await state->ios_session->mutex.lock();
    if (state->ios_session->value)
        co_return std::unexpected(std::string("Mute is not supported for iOS devices (audio is not forwarded)"));
    co_return std::unexpected(not_connected());
}

}  // namespace

void register_input_commands(Router& router) {
    router.add_async("send_touch", send_touch);
    router.add_async("send_scroll", send_scroll);
    router.add_async("send_key", send_key);
    router.add_async("send_text", send_text);
    router.add_async("update_screen_size", update_screen_size);
    router.add_async("press_button", press_button);
    router.add_async("rotate_device", rotate_device);
    router.add_async("wake_screen", wake_screen);
    router.add_async("set_muted", set_muted);
}

}  // namespace app_lib
