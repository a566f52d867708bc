#pragma once
// The file manager's commands: listing a phone folder of the live session, copying
// files both ways with progress events and cancellation, and dragging a local copy
// out of the window. Android goes through adb; the iPhone through its file session.
#include "app_lib/router.hpp"
#include "app_lib/state.hpp"

#include "velmora_core/files.hpp"
#include "velmora_ios/files.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::files {

using velmora_base::Task;

inline constexpr std::string_view PROGRESS_EVENT = "fm-progress";
inline constexpr std::string_view FILE_MANAGER_WINDOW = "file-manager";
/// At most one "running" event per reporter in this interval.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

/// Where a location points on the live session.
struct Target {
    bool ios = false;
    std::string device;  // adb serial or UDID
    std::string path;    // absolute, normalised
    std::string platform() const { return ios ? "ios" : "android"; }
};

/// A phone command that says in plain words why the folder `path` cannot be listed:
/// "missing", "not-a-folder", or the phone's own message; it always exits 0.
std::string folder_probe_script(std::string_view path);
/// The user's text for a folder that could not be listed, from the probe's output
/// (none: the phone did not answer): "{path}: no such folder on the phone",
/// "{path}: not a folder on the phone", or "{path}: {the phone's message}".
std::string listing_failure(std::string_view path, const std::optional<std::string>& probe);

/// The live session a location named by `hint` ("ios", "android" or none) goes to.
/// Each session slot is locked only to copy its identifier.
Task<std::expected<velmora_core::files::DeviceChoice, std::string>> target_for(AppState& state,
                                                                              std::optional<std::string> hint);

/// An optional location text to a target on the live session. The device is
/// checked before the location's form.
Task<std::expected<Target, std::string>> resolve(AppState& state, std::optional<std::string> location);

// ---- transfers

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

/// The cancel flag registered under `id`, registering a new unset one if needed.
CancelFlag cancel_flag(const std::string& id);
/// Forgets `id`; a transfer keeps reading its own flag.
void finish_transfer(const std::string& id);
/// Whether a failed transfer counts as cancelled: its flag is set. Its failure then
/// carries the kind `cancelled`, whatever the step that noticed the flag says.
bool cancelled(const CancelFlag& flag);

/// The payload of one "fm-progress" event.
struct FmProgress {
    std::string id;
    std::string direction;  // "upload" or "download"
    std::string name;
    std::uint64_t transferred = 0;
    std::uint64_t total = 0;
    std::string state;  // "running", "done", "failed" or "cancelled"
    std::optional<std::string> local_path;
    std::optional<std::string> error;
};
Json to_json(const FmProgress& p);

/// What a finished copy answers.
struct FmTransfer {
    std::string name;
    std::string location;
    std::optional<std::string> local_path;
    std::uint64_t size = 0;
};
Json to_json(const FmTransfer& t);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// The progress reporter of one transfer. A copy throttles on its own.
class Progress {
public:
    /// A reporter whose first tick always sends (its previous event lies 1 s back).
    static Progress create(std::shared_ptr<AppHandle> app, std::string id, std::string direction, std::string name,
                           MonotonicClock clock = {});

    /// Sends a "running" event unless one went out less than 100 ms ago and the
    /// copy is not complete yet.
    void tick(std::uint64_t transferred, std::uint64_t total);
    /// Sends one event to the file-manager window, always; failures are dropped.
    void emit(std::uint64_t transferred, std::uint64_t total, std::string_view state,
              std::optional<std::string> local_path, std::optional<std::string> error) const;
    void finish(std::uint64_t transferred, std::uint64_t total, std::string_view state,
                const std::optional<std::string>& local_path, const std::optional<std::string>& error) const;

private:
    Progress() = default;
    std::shared_ptr<AppHandle> app_;
    std::string id_;
    std::string direction_;
    std::string name_;
    MonotonicClock clock_;
    std::chrono::steady_clock::time_point previous_;
};

/// The local file a download writes: `dest_path` itself (its folders made), or a
/// free name for `name` in `dest_dir`, else in `documents` (none: the shell has no
/// Documents folder). Empty texts count as absent.
std::expected<std::filesystem::path, std::string> destination(const std::optional<std::string>& dest_path,
                                                              const std::optional<std::string>& dest_dir,
                                                              std::string_view name,
                                                              const std::optional<std::filesystem::path>& documents);

/// Time limits of the commands; tests shorten them.
struct FileOptions {
    /// How often the Android download looks at the size of its side file.
    std::chrono::milliseconds pull_watch{150};
    /// How often a running adb copy looks at its cancel flag.
    std::chrono::milliseconds cancel_check{100};
    /// How long a drag may take to start on the window's thread.
    std::chrono::milliseconds drag_wait{std::chrono::seconds(600)};
    /// How long a copy staged for the console stays without being read from.
    std::chrono::milliseconds staged_keep{std::chrono::minutes(10)};
    /// How the iPhone's file service is reached and how long it is awaited.
    velmora_ios::files::FilesOptions ios;
};
FileOptions& file_options();

/// The picture shown under the cursor while a file is dragged out (PNG).
std::string_view drag_picture();

// ---- commands
Task<CommandResult> fm_list(const Json& args, CommandEnv env);
Task<CommandResult> fm_download(const Json& args, CommandEnv env);
Task<CommandResult> fm_upload(const Json& args, CommandEnv env);
/// {directory, name, id, offset, total, data}: one piece (at most 16 MiB, base64) of a
/// file the console itself holds, staged in a private folder of this process in
/// order; the piece that completes it sends the staged file like `fm_upload` (the
/// same id and progress events) and removes it. Null until then; any failure or a
/// cancel drops what was staged.
Task<CommandResult> fm_upload_part(const Json& args, CommandEnv env);
/// {location, id}: copies a phone file like `fm_download` (the same id and progress
/// events) into a private folder of this process, for the console to read back with
/// `fm_download_part` and save through the browser; neither the answer nor the final
/// event names a local path. A failure leaves nothing staged.
Task<CommandResult> fm_download_staged(const Json& args, CommandEnv env);
/// {id, offset}: {"data": base64 of at most 4 MiB from offset, "total": bytes,
/// "done": whether the piece reaches the end}. The piece that reaches the end
/// removes the staged copy, as do `fm_cancel` of its id and ten minutes
/// (`FileOptions::staged_keep`) without a read.
Task<CommandResult> fm_download_part(const Json& args, CommandEnv env);
CommandResult fm_cancel(const Json& args, CommandEnv env);
Task<CommandResult> fm_start_drag(const Json& args, CommandEnv env);

/// `fm_list`, `fm_download`, `fm_upload`, `fm_upload_part`, `fm_download_staged`,
/// `fm_download_part`, `fm_cancel` (sync), `fm_start_drag`.
void register_file_commands(Router& router);

}  // namespace app_lib::files
