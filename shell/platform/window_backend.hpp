#pragma once
// The windowing half of the shell, behind a small interface so that only the GTK
// backend's source sees GTK and WebKit. Members marked "main thread" must be called
// there; `post` gets there from anywhere.
#include "app_lib/identity.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::platform {

/// A window's sizes and place, in physical pixels (logical ones times `scale_factor`).
struct WindowMetrics {
    int outer_width = 0, outer_height = 0;  // with the frame and title bar
    int inner_width = 0, inner_height = 0;  // the page's viewport
    int x = 0, y = 0;                       // outer top-left on the screen
    double scale_factor = 1;
};

/// The monitor a window is on: its work area (without panels and docks) in physical
/// pixels, and its scale factor.
struct MonitorArea {
    int x = 0, y = 0, width = 0, height = 0;
    double scale_factor = 1;
};

struct BackendEvents {
    std::function<void()> show_requested;        // tray "show"
    std::function<void()> quit_requested;        // tray "quit"
    std::function<void()> all_windows_closed;
    /// Local files dropped on the window `label` (their paths).
    std::function<void(const std::string& label, std::vector<std::string> paths)> files_dropped;
};

class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual bool has_display() const = 0;
    /// Whether `pick_path` and `pick_paths` can answer at all.
    virtual bool has_dialogs() const { return has_display(); }
    /// Runs `fn` on the main thread, in order. Any thread.
    virtual void post(std::function<void()> fn) = 0;
    /// Main thread: the event loop, until `quit`.
    virtual void run() = 0;
    virtual void quit() = 0;

    /// Main thread. Brings an existing window forward, else creates it at `url`
    /// (hidden when `show` is false, until `show_main`).
    virtual std::expected<void, std::string> open_window(const WindowSpec& wspec, const std::string& url,
                                                         bool show = true) = 0;
    /// Main thread. Shows, restores and focuses "main" when it exists.
    virtual void show_main() = 0;
    virtual void hide_main_zoom_button() = 0;
    virtual void watch_main_window_close() = 0;
    virtual std::expected<void, std::string> build_tray() = 0;

    /// Main thread. A native file or folder picker; `done` gets the chosen path or
    /// none when the user cancelled.
    virtual void pick_path(bool folder, const std::string& title,
                           std::function<void(std::expected<std::optional<std::string>, std::string>)> done) = 0;
    /// What `pick_paths` asks for.
    enum class PickKind { files, save };
    /// Main thread. A picker of several existing files, or a save dialog offering
    /// `name`; `done` gets the chosen paths, empty when the user cancelled.
    virtual void pick_paths(PickKind kind, const std::string& title, const std::string& name,
                            std::function<void(std::expected<std::vector<std::string>, std::string>)> done) = 0;
    /// Main thread. Keeps the window `label` above the others, or lets it go back.
    virtual std::expected<void, std::string> set_always_on_top(const std::string& label, bool on) = 0;
    /// Main thread. The window `label`'s sizes and position.
    virtual std::expected<WindowMetrics, std::string> window_metrics(const std::string& label) = 0;
    /// Main thread. The monitor that holds most of the window `label`.
    virtual std::expected<MonitorArea, std::string> current_monitor(const std::string& label) = 0;
    /// Main thread. Asks for a viewport of `width` x `height` logical pixels; the
    /// window takes it a little later.
    virtual std::expected<void, std::string> set_window_size(const std::string& label, int width, int height) = 0;
    /// Main thread. Moves the window's outer top-left to (`x`, `y`) physical pixels.
    virtual std::expected<void, std::string> set_window_position(const std::string& label, int x, int y) = 0;
    /// Main thread. Starts a drag of the local files `paths` out of the window
    /// `label`'s page, with `png` as the picture under the cursor.
    virtual std::expected<void, std::string> start_drag(const std::string& label, const std::vector<std::string>& paths,
                                                        const std::string& png) = 0;
    /// Main thread. Opens a web address (already checked to be http or https) or a
    /// local folder with the desktop's default program.
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
};

/// The GTK 3 + WebKitGTK backend; an error when no display can be opened or the
/// window module cannot be loaded. The backend lives in a module of its own
/// (`WINDOW_MODULE_FILE` in resources/ beside the executable), loaded on the first
/// call, so that a headless start never maps GTK, WebKit and what they pull in.
std::expected<std::unique_ptr<WindowBackend>, std::string> make_gtk_backend(const std::string& origin,
                                                                            std::string data_dir,
                                                                            BackendEvents events);

/// The window module's file name, and the one symbol it exports: a function that
/// returns its `WindowModule`. The module is built with the program, so `abi` and
/// `version` only catch a stale copy left beside a newer executable.
inline constexpr const char* WINDOW_MODULE_FILE = "libvelmora_window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "velmora_window_module";
inline constexpr int WINDOW_MODULE_ABI = 1;

struct WindowModule {
    int abi;
    std::string_view version;
    /// `download_folder` answers where a page's download goes, asked at each one
    /// (the setting may change while the program runs).
    std::expected<std::unique_ptr<WindowBackend>, std::string> (*make)(
        const std::string& origin, std::string data_dir, BackendEvents events,
        std::function<std::filesystem::path()> download_folder);
};
/// No windows: the loop only runs posted work. Dialogs answer from the JSON array
/// in the file named by VELMORA_HEADLESS_PICKS, first answer first (a path, an
/// array of paths, or null for a cancelled dialog); without one they fail.
std::unique_ptr<WindowBackend> make_headless_backend();

}  // namespace app_lib::platform
