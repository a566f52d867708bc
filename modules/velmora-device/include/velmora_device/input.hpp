#pragma once
// A phone's input behind one small interface, chosen when a front end looks at its
// session: Android writes scrcpy control messages on the session's control stream,
// an iPhone sends lines of the bridge command language through the tunnel when its
// input is ready and otherwise through the Bluetooth bridge, and types text by the
// route the text planner picks. The console's commands and the agent's tools both
// call it; the session records stay with them.

#include "velmora_device/limits.hpp"
#include "velmora_device/links.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_core/control.hpp"
#include "velmora_ios/text_input.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_device {

/// A failed input: the text the user or agent sees, with the kind where a caller acts
/// on it (`not_connected` when no session is there).
using Failed = velmora_base::FailureText;
using Outcome = std::expected<void, Failed>;
using TextInputMethod = velmora_ios::text_input::TextInputMethod;
using TextRoute = velmora_ios::text_input::TextRoute;

/// The Android key code of Enter, which text routes press after a text.
inline constexpr std::uint32_t kEnterKeycode = 66;

/// How a text reached the phone: the iPhone route and the planner's note (nothing of
/// either on Android).
struct TextDelivery {
    std::optional<TextRoute> route;
    std::optional<std::string> note;
};

/// A drag from one point to another over `duration_ms`.
struct Swipe {
    double from_x = 0, from_y = 0, to_x = 0, to_y = 0;
    std::uint64_t duration_ms = 300;
};

/// One phone's input. Positions are fractions of the screen (0..1 from the left and
/// top edges). Every call answers success or the text the user or agent sees; none
/// retries. Callers keep the object alive until each call has completed.
class DeviceInput {
public:
    virtual ~DeviceInput() = default;
    /// One pointer event: "down", "move" or "up".
    virtual Task<Outcome> touch(std::string action, double x, double y) = 0;
    /// A press and its release at one point, nothing between them.
    virtual Task<Outcome> tap(double x, double y) = 0;
    virtual Task<Outcome> swipe(Swipe s) = 0;
    /// One wheel step of `dx`, `dy` (nominally -1..1) at a point.
    virtual Task<Outcome> scroll(double x, double y, double dx, double dy) = 0;
    /// One key event of an Android key code.
    virtual Task<Outcome> key(std::string action, std::uint32_t keycode) = 0;
    /// "home", "back", "recents", "power", "volume_up" or "volume_down".
    virtual Task<Outcome> button(std::string name) = 0;
    /// `text`, then Enter when asked; `method` says how an iPhone takes non-ASCII text.
    virtual Task<std::expected<TextDelivery, Failed>> text(std::string text, bool enter,
                                                           TextInputMethod method) = 0;
    virtual Task<Outcome> rotate() = 0;
};

/// Android: control messages on `control`, positions converted with the screen size
/// the caller's session holds. The caller holds its session's lock for as long as it
/// uses the object, so one call's messages are never split by another's.
class AndroidInput final : public DeviceInput {
public:
    AndroidInput(velmora_core::control::SharedControl control, std::uint32_t width, std::uint32_t height)
        : control_(std::move(control)), width_(width), height_(height) {}

    Task<Outcome> touch(std::string action, double x, double y) override;
    Task<Outcome> tap(double x, double y) override;
    /// A press, one move every 16 ms along the line (`duration_ms` / 16 of them, the
    /// last on the end point), and the release. A failed write ends it there.
    Task<Outcome> swipe(Swipe s) override;
    Task<Outcome> scroll(double x, double y, double dx, double dy) override;
    Task<Outcome> key(std::string action, std::uint32_t keycode) override;
    /// Key down then up; "Unknown button: {}" for a name not in the table.
    Task<Outcome> button(std::string name) override;
    /// The control module's text (typed or pasted), then Enter as a whole key press.
    Task<std::expected<TextDelivery, Failed>> text(std::string text, bool enter,
                                                   TextInputMethod method) override;
    Task<Outcome> rotate() override;

private:
    Task<Outcome> key_press(std::uint32_t keycode);
    std::int32_t px_x(double f) const;
    std::int32_t px_y(double f) const;

    velmora_core::control::SharedControl control_;
    std::uint32_t width_;
    std::uint32_t height_;
};

/// What a front end's iPhone session slot holds at the moment it is looked at.
struct IosLinks {
    bool session = false;
    std::shared_ptr<TunnelHandle> tunnel;
    std::shared_ptr<HidBridge> bridge;
};

/// A front end's iPhone session slot as the input path sees it.
class IosLinkSource {
public:
    virtual ~IosLinkSource() = default;
    /// Takes the slot's lock for the look only; callers must not hold it.
    virtual Task<IosLinks> links() = 0;
};

/// The links of a front end's session slot: an async `mutex` around an optional
/// `value`, a session record with `tunnel_handle` and `bridge`.
template <class Slot>
class SlotLinks final : public IosLinkSource {
public:
    explicit SlotLinks(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    Task<IosLinks> links() override {
        auto guard = co_await slot_->mutex.lock();
        if (!slot_->value) co_return IosLinks{};
        co_return IosLinks{.session = true, .tunnel = slot_->value->tunnel_handle, .bridge = slot_->value->bridge};
    }

private:
    std::shared_ptr<Slot> slot_;
};

/// Where the console and the agent answer the same situation differently, each as
/// its own behaviour gives it.
struct IosVoice {
    /// A line with no iPhone session to carry it.
    std::string_view not_connected;
    /// A bridge text with nothing printable and no Enter: refused with "Nothing
    /// printable to send (TEXT supports printable ASCII only)", or success with
    /// nothing sent.
    bool refuse_empty_bridge_text = false;
    /// A keyboard-app job that failed in itself (not a refused dial) is planned
    /// around like an unreachable app, or ends the delivery with its text.
    bool reroute_after_task_failure = false;
    /// The fallback from an unreachable keyboard app is written as an "[ios]" line on
    /// standard output.
    bool log_fallback = false;
};

/// The console's answers.
inline constexpr IosVoice kConsoleVoice{.not_connected = "Not connected",
                                        .refuse_empty_bridge_text = false,
                                        .reroute_after_task_failure = false,
                                        .log_fallback = true};
/// The agent's answers.
inline constexpr IosVoice kAgentVoice{.not_connected = "No device connected",
                                      .refuse_empty_bridge_text = true,
                                      .reroute_after_task_failure = true,
                                      .log_fallback = false};

/// iPhone: bridge command lines and text routes over the links `source` gives at
/// each step (looked at again for every line, so a connect or disconnect between two
/// lines is seen). Holds no session lock while input is sent.
class IosInput final : public DeviceInput {
public:
    IosInput(std::shared_ptr<IosLinkSource> source, SharedKeyboardSlot keyboard, DeviceLimits limits, IosVoice voice)
        : source_(std::move(source)), keyboard_(std::move(keyboard)), limits_(limits), voice_(voice) {}

    /// Sends one bridge command line: through the tunnel when its input is ready
    /// (the bridge is then never tried, also when the tunnel fails; no answer within
    /// `tunnel_line` gives "tunnel input timed out after {}"), otherwise through the
    /// bridge, whose "ERR" replies become their user texts. Success is the reply
    /// text, "OK" after the tunnel.
    Task<std::expected<std::string, Failed>> send_line(std::string line);

    /// Runs one text route as it is, without a fallback.
    Task<Outcome> exec_text_route(std::string text, TextRoute route, bool enter);

    Task<Outcome> touch(std::string action, double x, double y) override;
    Task<Outcome> tap(double x, double y) override;
    /// One "SWIPE" line; the phone side interpolates the drag.
    Task<Outcome> swipe(Swipe s) override;
    Task<Outcome> scroll(double x, double y, double dx, double dy) override;
    /// One "K" line types a whole keystroke: an "up" sends nothing.
    Task<Outcome> key(std::string action, std::uint32_t keycode) override;
    /// "recents" is the app-switcher drag with its pauses; the first failed step ends it.
    Task<Outcome> button(std::string name) override;
    /// The route the planner picks from the text, `method` and what the session and
    /// the keyboard slot offer. An unreachable keyboard app is planned around once:
    /// the new route then carries the note "Lectrix unreachable ({}) - {}".
    Task<std::expected<TextDelivery, Failed>> text(std::string text, bool enter,
                                                   TextInputMethod method) override;
    /// "Rotation is not supported for iOS devices".
    Task<Outcome> rotate() override;

private:
    Task<Outcome> line(std::string line);
    Task<Outcome> tunnel_text(std::string text);

    std::shared_ptr<IosLinkSource> source_;
    SharedKeyboardSlot keyboard_;
    DeviceLimits limits_;
    IosVoice voice_;
};

}  // namespace velmora_device
