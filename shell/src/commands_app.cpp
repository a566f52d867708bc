// Commands of the application itself: saving what the console made, the log file
// and its switch, launch at login, and the web pages the program opens.
#include "app_lib/lib.hpp"
#include "app_lib/session_commands.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/file.hpp"
#include "velmora_base/text.hpp"

#include <cstdlib>

namespace app_lib {
namespace vb = velmora_base;
namespace fs = std::filesystem;
using vb::Task;

namespace {

// Pairs the system's message with its number, so a refused write reads "Permission denied (os
// error 13)". The file commands below put their own context in front of it.
std::string io_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

}  // namespace

std::optional<fs::path> default_save_folder() {
    // An unset HOME and an empty one both give nothing. Without the second test an empty HOME
    // would turn into the relative path "Documents".
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / "Documents";
}

namespace {

Task<CommandResult> save_file(const Json& args, CommandEnv) {
    auto path = arg<std::string>(args, "path", "save_file");
    if (!path) co_return std::unexpected(path.error());
    auto data = arg<std::string>(args, "data", "save_file");
    if (!data) co_return std::unexpected(data.error());
    // Decoding comes before any disk work, so malformed data creates no folder and leaves an
    // existing file as it was.
    auto bytes = vb::base64_decode(*data);
    if (!bytes) co_return std::unexpected("Failed to decode base64: " + bytes.error());
    // Folder creation and the write block: they run on the blocking pool.
    auto job = [target = fs::path(*path), bytes = std::move(*bytes)]() -> CommandResult {
        std::error_code ec;
        // A bare name such as "shot.png" has no parent, so there is no folder to make. A folder
        // that already exists is not an error.
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected(io_text(ec));
        }
        // Whole or not at all, at the path the user chose: a file already there is
        // never left cut short by a failure part-way.
        if (auto written = vb::replace_file(target, bytes); !written)
            return std::unexpected("Failed to write file: " + io_text(written.error()));
        return Json(nullptr);
    };
    // The job owns its path and bytes by value, so it does not depend on the argument object while
    // it runs on another thread.
    co_return co_await vb::spawn_blocking(std::move(job));
}

Task<CommandResult> default_save_dir(const Json&, CommandEnv) {
    auto folder = default_save_folder();
    if (!folder) co_return std::unexpected(std::string("no Documents directory: HOME is not set"));
    co_return Json(vb::lossy_utf8(folder->string()));
}

Task<CommandResult> file_log_path(const Json&, CommandEnv) {
    // Only puts the path together; the answer does not say that the file exists.
    co_return Json(vb::lossy_utf8((log_dir() / LOG_FILE).string()));
}

Task<CommandResult> file_logging_enabled(const Json&, CommandEnv) {
    std::error_code ec;
    // The switch is the marker's presence, not its content. The error_code form makes a missing or
    // unreadable folder answer false instead of throwing.
    co_return Json(fs::is_regular_file(log_dir() / LOG_MARKER, ec));
}

Task<CommandResult> set_file_logging(const Json& args, CommandEnv) {
    auto enabled = arg<bool>(args, "enabled", "set_file_logging");
    if (!enabled) co_return std::unexpected(enabled.error());
    auto dir = log_dir();
    auto marker = dir / LOG_MARKER;
    std::error_code ec;
    if (*enabled) {
        // The log folder may not exist yet when logging is first switched on, and the marker needs
        // it.
        fs::create_directories(dir, ec);
        if (ec) co_return std::unexpected("create " + dir.string() + ": " + io_text(ec));
        if (auto written = vb::replace_file(marker, "1"); !written)
            co_return std::unexpected("write " + marker.string() + ": " + io_text(written.error()));
    } else {
        // A missing marker is what was asked for; any other failure would leave
        // logging on at the next start while the switch shows it off.
        fs::remove(marker, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            co_return std::unexpected("remove " + marker.string() + ": " + io_text(ec));
    }
    // Echoes the requested state, which is reached only after the marker was written or is gone.
    co_return Json(*enabled);
}

Task<CommandResult> autostart_enabled(const Json&, CommandEnv env) {
    auto r = env.app->autostart().is_enabled();
    if (!r) co_return std::unexpected(r.error());
    co_return Json(*r);
}

Task<CommandResult> set_autostart(const Json& args, CommandEnv env) {
    auto enabled = arg<bool>(args, "enabled", "set_autostart");
    if (!enabled) co_return std::unexpected(enabled.error());
    auto& a = env.app->autostart();
    auto changed = *enabled ? a.enable() : a.disable();
    if (!changed) co_return std::unexpected(changed.error());
    // Asks again instead of echoing the request, so the console shows the state reported after the
    // change.
    auto r = a.is_enabled();
    if (!r) co_return std::unexpected(r.error());
    co_return Json(*r);
}

CommandResult open(AppHandle& app, const std::string& url) {
    // Without a display the address goes back to the caller as {"url": ...} instead of being
    // opened. With one, success answers null.
    if (!app.has_display()) return Json{{"url", url}};
    auto r = app.open_url(url);
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

Task<CommandResult> open_homepage(const Json& args, CommandEnv env) {
    auto path = opt_arg<std::string>(args, "path", "open_homepage");
    if (!path) co_return std::unexpected(path.error());
    // A copy, so trimming its slashes leaves the shared options alone. With the path's leading
    // slashes trimmed too, exactly one slash joins them: a root ending in "/" and the path "
    // //docs " give the root, then "/docs".
    std::string root = session_options().links.homepage;
    while (!root.empty() && root.back() == '/') root.pop_back();
    // The view points into the argument's own string, which lives until the coroutine ends. A path
    // that is absent, blank or only slashes opens the bare root.
    std::string_view p = *path ? vb::trim(**path) : std::string_view{};
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    co_return open(*env.app, p.empty() ? root : root + "/" + std::string(p));
}

Task<CommandResult> open_platform_tools(const Json&, CommandEnv env) {
    co_return open(*env.app, session_options().links.platform_tools);
}

Task<CommandResult> open_x_account(const Json&, CommandEnv env) {
    co_return open(*env.app, session_options().links.x_account);
}

}  // namespace

void register_app_commands(Router& router) {
    // The handlers are local to this file, so these names are how the rest of the program reaches
    // them. Renaming one breaks callers that use the old text.
    router.add_async("save_file", save_file);
    router.add_async("default_save_dir", default_save_dir);
    router.add_async("file_log_path", file_log_path);
    router.add_async("file_logging_enabled", file_logging_enabled);
    router.add_async("set_file_logging", set_file_logging);
    router.add_async("autostart_enabled", autostart_enabled);
    router.add_async("set_autostart", set_autostart);
    router.add_async("open_homepage", open_homepage);
    router.add_async("open_platform_tools", open_platform_tools);
    router.add_async("open_x_account", open_x_account);
}

}  // namespace app_lib
