#pragma once
// What commands and hooks see of the window shell: events to every window, the
// windows themselves, the application's folders, launch at login, analytics and
// exit. The GTK shell and the headless shell both implement it; nothing here
// touches GTK, and every member may be called from any thread unless it says so.
#include "app_lib/identity.hpp"
#include "velmora_base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

using Json = nlohmann::ordered_json;

struct AppState;

/// A streaming channel that the console created for one call (the frame channel of
/// a connect). Sends never block; a false return means the console side is gone.
class Channel {
public:
    virtual ~Channel() = default;
    virtual bool send(const Json& message) = 0;
    /// Bytes on the channel without a JSON round trip (video packets).
    virtual bool send_bytes(std::string_view bytes) = 0;
    /// A message that is already JSON text (the frame events' own writer).
    virtual bool send_json(std::string_view json_text) { return send(Json::parse(json_text, nullptr, false)); }
    /// Messages handed over and not yet written to the console.
    virtual std::size_t waiting() const { return 0; }
};

/// Usage analytics. Sends nothing unless a server address and key are configured.
class Analytics {
public:
    virtual ~Analytics() = default;
    virtual void track(std::string_view event, const Json& properties) = 0;
    /// Waits until queued events are sent or dropped, at most a few seconds.
    virtual void flush() = 0;
};

/// Launch at login.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
    virtual std::expected<bool, std::string> is_enabled() = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual AppState& state() = 0;
    virtual std::shared_ptr<AppState> shared_state() = 0;

    /// Sends an event to every window. Never blocks; a failed send is dropped.
    virtual void emit_all(std::string_view event, const Json& payload) = 0;

    /// Sends an event only to the windows labelled `label`; nowhere when none is
    /// open. Never blocks; a failed send is dropped.
    virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

    /// Starts, on the main thread, a native drag of the local files `paths` out of
    /// the window `window`, showing `png` under the cursor. `started` gets whether
    /// the drag began (or the facility's error text); it is dropped uncalled when the
    /// application closes first. The error is that the step cannot be scheduled.
    virtual std::expected<void, std::string> start_drag(
        const std::string& window, std::vector<std::string> paths, std::string png,
        std::function<void(std::expected<void, std::string>)> started) = 0;

    /// Brings the window forward when it exists (show, restore, focus), else creates
    /// it. The error is the window shell's text.
    virtual velmora_base::Task<std::expected<void, std::string>> open_window(const WindowSpec& wspec) = 0;

    /// Shows the application and its main window; never fails.
    virtual void show_main_window() = 0;

    /// Asks the application to exit; the exit sequence runs on the main thread.
    virtual void request_exit(int code) = 0;

    /// The per-user application data folder (named after the identifier).
    virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
    /// The folder whose "resources" subfolder holds the program's auxiliary files.
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;

    /// Hands a web address to the user's browser without waiting for it. Only
    /// "http://" and "https://" addresses are opened.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

    /// False when the shell runs without windows: what would open a window or a link
    /// then answers its address for the console to open itself.
    virtual bool has_display() const { return true; }
    virtual Analytics& analytics() = 0;
    virtual Autostart& autostart() = 0;

    // Window work of the setup hook; main thread only. Failures of the first two are
    // ignored by the caller; a tray that cannot be built fails the setup.
    virtual void hide_main_zoom_button() = 0;
    virtual void watch_main_window_close() = 0;
    virtual std::expected<void, std::string> build_tray() = 0;
};

}  // namespace app_lib
