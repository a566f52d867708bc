#pragma once
// Process start-up: file logging, the setup hook and the exit sequence, and `run`,
// which assembles the window shell and runs its event loop.
#include "app_lib/app.hpp"
#include "app_lib/state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app_lib {

// --- file logging

/// A log of this size stays and is appended to; one byte more and it is replaced.
inline constexpr std::uintmax_t LOG_SIZE_LIMIT = 4'194'304;
inline constexpr std::string_view LOG_MARKER = "logging-enabled";
inline constexpr std::string_view LOG_FILE = "velmora.log";
inline constexpr std::string_view LOG_STDERR_ENV = "VELMORA_LOG_STDERR";

/// "$HOME/Library/Application Support", or the temporary folder without HOME.
std::filesystem::path log_dir();
std::filesystem::path log_dir_for(const char* home);

/// Points `target_fd` (standard error) at "velmora.log" in `dir` when the marker
/// there is a regular file and `stderr_kept` is false. Never reports; true when the
/// descriptor was redirected.
bool start_file_logging(const std::filesystem::path& dir, bool stderr_kept, int target_fd = 2);

// --- saving

/// The application's save folder, "$HOME/Documents"; none without HOME.
std::optional<std::filesystem::path> default_save_folder();

// --- setup

inline constexpr std::string_view AUTOSTART_MARKER = "autostart-initialized";

/// The setup hook: runs once on the main thread when the event loop is ready. The
/// error is fatal ("Failed to setup app: {}").
std::expected<void, std::string> setup_app(const std::shared_ptr<AppHandle>& app);

/// Launch at login on the very first start; the marker makes it happen once.
void register_autostart_once(AppHandle& app);

// --- exit

/// The steps of the clean-up that reach outside the process; replaceable in tests.
struct ExitSteps {
    /// Removes the phone's reverse tunnel and kills the scrcpy server there.
    std::function<velmora_base::Task<void>(std::string serial, std::uint16_t port)> stop_server;
    /// Releases an in-process AirPlay receiver; may block.
    std::function<void(std::shared_ptr<velmora_mcp::AirplayReceiver>)> release_receiver;
    /// Tells the adb daemon to exit.
    std::function<velmora_base::Task<void>()> kill_adb_server;

    static ExitSteps defaults();
};

inline constexpr std::chrono::milliseconds EXIT_WAIT{10'000};
inline constexpr std::uint16_t SCRCPY_PORT = 27183;

/// Empties the session slots (Android, then iPhone), cancels the MCP server and
/// stops the adb daemon. Every failure is ignored.
velmora_base::Task<void> exit_cleanup(std::shared_ptr<AsyncSlot<ScrcpySession>> scrcpy,
                                      std::shared_ptr<AsyncSlot<IosSession>> ios,
                                      std::shared_ptr<AsyncCell<McpServerState>> mcp, ExitSteps steps);

/// Runs `exit_cleanup` on the process runtime and waits for it on the calling
/// thread at most `wait`. True when it finished in time; the exit goes ahead either
/// way.
bool run_exit_cleanup(AppState& state, ExitSteps steps, std::chrono::milliseconds wait = EXIT_WAIT);

// --- the process

struct RunOptions {
    bool headless = false;
    std::optional<std::uint16_t> link_port;  // none: the usual port, else any free one
    bool list_commands = false;               // print `command_list_json` and exit
    /// The Android mirror's local listener: none keeps the real port; 0 takes any
    /// free one, so that test runs side by side never meet on one port.
    std::optional<std::uint16_t> scrcpy_port;
    bool help = false;                        // print `usage_text` and exit
    bool version = false;                     // print the version and exit
};

/// Parses the command line: "--headless", "--port N", "--scrcpy-port N", "--list-commands",
/// "--help", "--version".
std::expected<RunOptions, std::string> parse_args(int argc, char** argv);

/// What `--help` prints: the options, and what the first start does.
std::string usage_text();

/// The names the console may call, as JSON: {"commands": [...], "window_facilities":
/// [...]}, both sorted. The console's contract test holds its calls to this list.
std::string command_list_json();

/// Runs the application until it exits; ends the process itself.
[[noreturn]] void run(const RunOptions& options);

/// The process entry.
int app_main(int argc, char** argv);

}  // namespace app_lib
