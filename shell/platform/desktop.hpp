#pragma once
// Desktop services of the stand-in window shell that need no windows: single
// instance, launch at login, usage analytics, the application's folders.
#include "app_lib/app.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app_lib::platform {

/// Holds the instance lock for the life of the process and answers later launches.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;
};

struct InstanceResult {
    std::unique_ptr<SingleInstance> guard;  // we are the first copy
    bool other_running = false;             // another copy runs and was asked to show itself
};

/// Takes the lock "instance.lock" in `dir` (created 0700). The first copy listens on
/// "instance.sock" and calls `on_second` for each later launch; a later copy tells
/// the first to show itself. An error means neither could be done.
std::expected<InstanceResult, std::string> acquire_single_instance(const std::filesystem::path& dir,
                                                                   std::function<void()> on_second);

/// "$XDG_RUNTIME_DIR/com.draveno.velmora", else a private folder in /tmp.
std::filesystem::path instance_dir();

/// "$XDG_DATA_HOME/com.draveno.velmora" (default "~/.local/share"); none without HOME.
std::optional<std::filesystem::path> data_dir_from_env();

/// The folder of the running executable.
std::optional<std::filesystem::path> executable_dir();

/// Launch at login as an XDG autostart entry that starts `executable`.
std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path executable);
/// "$XDG_CONFIG_HOME/autostart/com.draveno.velmora.desktop" (default "~/.config").
std::optional<std::filesystem::path> autostart_entry_path();
/// The entry's text, with the Exec value quoted for the desktop-entry format.
std::string autostart_entry(const std::filesystem::path& executable);

/// Analytics that sends nothing: no server address or key is built in.
std::unique_ptr<Analytics> make_silent_analytics();

/// True for "http://" and "https://" addresses, the only ones the opener opens.
bool is_web_address(std::string_view uri);

}  // namespace app_lib::platform
