#pragma once
// Running the adb executable: finding a working one once per process, running one
// invocation with its arguments (recovering once from a dead adb server), and the
// device-level commands built on that.
//
// Every async operation may be awaited from any executor (the console's runtime and
// the agent server's runtime call it at the same time). Errors are the texts a user
// sees; callers show them unchanged or after their own prefix.

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_core::adb {

using velmora_base::Task;

/// Hands over the application's resource directory, whose "resources/adb" is the
/// shipped copy. Only the first call counts.
void set_resource_dir(std::filesystem::path dir);

/// The executables to try, in order: the Android SDKs under $HOME and $LOCALAPPDATA,
/// $ANDROID_HOME's platform-tools, the bare name "adb" (found through PATH), and the
/// shipped copy once the resource directory is known.
std::vector<std::string> adb_candidates();

/// The chosen executable: the first candidate whose "version" exits with code 0, else
/// the bare name "adb". Searched once per process (a candidate that does not answer
/// within 10 s counts as not working); never fails.
Task<std::string> adb_path();

/// The chosen executable as display text, for status reports.
Task<std::string> adb_location();

/// A fresh command for the chosen executable with nothing else set: no arguments,
/// default standard streams. A `Child` started from it is not killed when dropped.
Task<velmora_base::Command> adb_command();

/// Nothing when adb can run; otherwise why not.
Task<std::expected<void, std::string>> adb_available();

/// Runs adb with `args` and returns its standard output bytes. When it fails because
/// the adb server is unreachable, starts the server once and runs `args` once more.
Task<std::expected<std::string, std::string>> run_adb(std::vector<std::string> args);

/// Runs adb once with `args` like `run_adb` (without the server restart), while
/// looking at `stop` every `check`: once it is set, the adb child is killed and
/// waited for, and the error is "cancelled". A flag set before the start runs nothing.
Task<std::expected<std::string, std::string>> run_adb_watched(std::vector<std::string> args,
                                                              std::shared_ptr<const std::atomic<bool>> stop,
                                                              std::chrono::milliseconds check = std::chrono::milliseconds(100));

/// `run_adb` with the output decoded as (lossy) UTF-8.
Task<std::expected<std::string, std::string>> run_adb_text(std::vector<std::string> args);

/// True when `text` reports a dead or unreachable adb server.
bool is_daemon_trouble(std::string_view text);

/// The message body for a failed invocation: trimmed standard error, then trimmed
/// standard output in parentheses, whichever are non-empty.
std::string failure_text(std::string_view stdout_text, std::string_view stderr_text);

/// One line of adb's device list.
struct Device {
    std::string serial;  // USB serial number, or "address:port" for a network device
    std::string state;   // adb's state word, unchanged ("device", "unauthorized", ...)
    std::string model;   // the "model:" property, or the serial when there is none
    bool operator==(const Device&) const = default;
};

/// Starts `adb -s serial shell command` with standard output and error piped and
/// returns the running child; the caller owns it (dropping it does not kill it).
/// `command` is one argument, split by the phone's shell.
Task<std::expected<velmora_base::Child, std::string>> shell(std::string serial, std::string command);

/// Runs a shell command to its end and returns its standard output, untrimmed. A
/// non-zero exit is an error carrying its standard error (or standard output).
Task<std::expected<std::string, std::string>> shell_output(std::string serial, std::string command);

/// Copies a local file onto the phone.
Task<std::expected<void, std::string>> push_file(std::string serial, std::filesystem::path local_path,
                                                 std::string device_path);

/// Connects adb to a phone over the network ("host" or "host:port").
Task<std::expected<void, std::string>> connect_device(std::string address);

/// The phone's Wi-Fi IPv4 address, or nothing when it cannot be found (never an error).
Task<std::optional<std::string>> get_device_ip(std::string serial);

/// Stops a scrcpy server running on the phone, then waits 300 ms for it to go. Never fails.
Task<void> kill_scrcpy_server(std::string serial);

/// Restarts adbd on the phone listening on TCP `port`.
Task<std::expected<void, std::string>> tcpip(std::string serial, std::uint16_t port);

/// The TCP port adbd listens on once a phone is switched to Wi-Fi.
inline constexpr std::uint16_t kWifiPort = 5555;

/// Why `enable_wifi` did not end with adb connected over the network.
struct WifiFailure {
    enum class Kind {
        no_address,   // the phone has no Wi-Fi address; nothing was sent to it
        tcpip,        // the switch to TCP mode failed; `text` is adb's failure text
        unreachable,  // no connect attempt succeeded; the phone stays in TCP mode
    };
    Kind kind = Kind::no_address;
    std::string text;
    /// The network serial ("{ip}:5555") once the address is known.
    std::string address;
};

/// How `enable_wifi` waits for adbd, which restarts before it listens on TCP.
struct WifiLimits {
    int attempts = 5;
    /// Slept before every attempt, the first one included.
    std::chrono::milliseconds pause{800};
};

/// Switches the phone's adbd to TCP port 5555 and connects adb to it at the phone's
/// Wi-Fi address, trying `limits.attempts` times; the network serial on success.
Task<std::expected<std::string, WifiFailure>> enable_wifi(std::string serial, WifiLimits limits = {});

/// PNG bytes of the phone's screen, as `screencap -p` writes them through
/// "exec-out" (no terminal in between to mangle line ends).
Task<std::expected<std::string, std::string>> screencap(std::string serial);

/// The arguments that copy `phone_path` to `local`, keeping the file's time and mode.
std::vector<std::string> pull_argv(std::string serial, std::string phone_path, std::string local);

/// Ends adb's network connection to `address`.
Task<std::expected<void, std::string>> disconnect_device(std::string address);

/// Stops the local adb server. Never fails.
Task<void> kill_server();

/// Opens a reverse tunnel from `socket_name` on the phone to local TCP `host_port`.
Task<std::expected<void, std::string>> reverse(std::string serial, std::string socket_name,
                                               std::uint16_t host_port);

/// Removes the forward of local TCP `host_port`.
Task<std::expected<void, std::string>> remove_forward(std::string serial, std::uint16_t host_port);

/// Every device adb lists, in its order, whatever its state.
Task<std::expected<std::vector<Device>, std::string>> android_devices();

}  // namespace velmora_core::adb
