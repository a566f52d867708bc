// The app tools (list, launch, open a link) and the file tools (list a phone folder,
// pull a phone file, push a local file).
//
// On Android each runs adb; every phone path and every piece of agent text that goes
// into a phone shell command is quoted as one word first. iPhone branches go through
// the iPhone apps, files and developer-image services, which answer for themselves
// whether they can do the work.

#include "velmora_mcp/server.hpp"

#include "velmora_core/local_files.hpp"

#include "velmora_core/adb.hpp"
#include "velmora_core/files.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace velmora_mcp {

namespace {

namespace adb = velmora_core::adb;
namespace files = velmora_core::files;
namespace local_files = velmora_core::local_files;
namespace fs = std::filesystem;

// Lists longer than this are cut, and the agent is asked to narrow them.
constexpr std::size_t kMaxShown = 150;
constexpr std::string_view kDefaultBrowser = "com.android.chrome";

std::string unicode_lower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string more_line(std::size_t beyond) {
    return "\n... and " + std::to_string(beyond) + " more - narrow it with filter";
}

// The search text of a filter: trimmed and lower-cased, nothing when blank.
std::optional<std::string> needle_of(const std::optional<std::string>& filter) {
    if (!filter) return std::nullopt;
    auto t = velmora_base::trim(*filter);
    if (t.empty()) return std::nullopt;
    return unicode_lower(t);
}

// ---- Phone commands --------------------------------------------------------------

struct PhoneFailure {
    bool started = false;  // false: adb could not be started at all
    std::string text;
};

struct PhoneOutput {
    std::string out;
    std::string err;
};

// Runs one phone shell command to its end and gives its outputs. The exit status is
// not judged: the phone's tools use it loosely, so callers read what they printed.
Task<std::expected<PhoneOutput, PhoneFailure>> run_on_phone(std::string serial, std::string command) {
    using namespace velmora_base::asio::experimental::awaitable_operators;
    auto child = co_await adb::shell(std::move(serial), std::move(command));
    if (!child) co_return std::unexpected(PhoneFailure{false, std::move(child.error())});
    try {
        std::string out, err;
        std::tie(out, err) = co_await velmora_base::on_own_strand(velmora_base::read_to_end(*child->stdout_pipe) &&
                                                                  velmora_base::read_to_end(*child->stderr_pipe));
        (void)co_await child->wait();
        co_return PhoneOutput{std::move(out), std::move(err)};
    } catch (const boost::system::system_error& e) {
        co_return std::unexpected(PhoneFailure{true, velmora_base::os_error_text(e.code().value())});
    }
}

// The refusal of Android-only tools when the agent holds an iPhone session and no
// Android one; nothing otherwise.
Task<std::optional<std::string>> android_only_refusal(VelmoraMcp& self) {
    {
        auto guard = co_await self.android_session->mutex.lock();
        if (self.android_session->value) co_return std::nullopt;
    }
    auto guard = co_await self.ios_session->mutex.lock();
    if (self.ios_session->value) co_return std::string("Not available for iOS sessions (Android-only tool)");
    co_return std::nullopt;
}

// ---- App list --------------------------------------------------------------------

struct AppEntry {
    std::string id;
    std::string name;
    std::string version;
};

std::string render_app_list(const std::vector<AppEntry>& entries, std::uint64_t total,
                            const std::optional<std::string>& filter, std::string_view platform) {
    const auto count = entries.size();
    if (count == 0) {
        if (!filter) return "No apps listed (" + std::to_string(total) + " installed)";
        return "No app on this " + std::string(platform) + " device matches \"" + *filter + "\" (" +
               std::to_string(total) + " installed)";
    }
    std::string text = filter ? std::to_string(count) + " app(s) matching \"" + *filter + "\" of " +
                                    std::to_string(total) + " (" + std::string(platform) + "):"
                              : std::to_string(count) + " app(s) (" + std::string(platform) + "):";
    for (std::size_t i = 0; i < std::min(count, kMaxShown); ++i) {
        const auto& e = entries[i];
        text += "\n" + e.id + "\t" + e.name;
        if (!e.name.empty() && !e.version.empty()) text += " " + e.version;
    }
    if (count > kMaxShown) text += more_line(count - kMaxShown);
    return text;
}

// monkey says it found nothing to launch on a line of its own, and exits without
// launching anything: "** No activities found to run, monkey aborted."
std::optional<std::string> monkey_failure(const PhoneOutput& o) {
    for (const auto* text : {&o.err, &o.out}) {
        const std::string readable = velmora_base::lossy_utf8(*text);
        for (auto line : velmora_base::lines(readable))
            if (line.find("monkey aborted") != std::string_view::npos) {
                auto reason = velmora_base::trim(line);
                while (reason.starts_with('*')) reason = velmora_base::trim(reason.substr(1));
                return "Error: " + std::string(reason);
            }
    }
    return std::nullopt;
}

// The activity manager reports a start it could not make as a line beginning
// "Error:" ("Error: Activity not started, unable to resolve Intent { ... }").
std::optional<std::string> activity_manager_failure(const PhoneOutput& o) {
    for (const auto* text : {&o.err, &o.out}) {
        const std::string readable = velmora_base::lossy_utf8(*text);
        for (auto line : velmora_base::lines(readable)) {
            auto t = velmora_base::trim(line);
            if (t.starts_with("Error:")) return "Error: " + std::string(velmora_base::trim(t.substr(6)));
        }
    }
    return std::nullopt;
}

bool valid_package_name(std::string_view name) {
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    });
}

// ---- File targets ----------------------------------------------------------------

struct FileTarget {
    bool ios = false;
    std::string device;  // adb serial or UDID
    std::string path;    // normalised phone path
};

// Which phone a file tool works on and where. Each session lock is held only while
// its identifier is copied, and never both at once.
Task<std::expected<FileTarget, std::string>> resolve_location(VelmoraMcp& self, const std::optional<std::string>& path) {
    std::optional<std::string> named;
    if (path) named = files::platform_of(*path);
    std::optional<std::string> serial, udid;
    {
        auto guard = co_await self.android_session->mutex.lock();
        if (self.android_session->value) serial = self.android_session->value->serial;
    }
    {
        auto guard = co_await self.ios_session->mutex.lock();
        if (self.ios_session->value) udid = self.ios_session->value->udid;
    }
    auto choice = files::choose_device(named, serial, udid);
    if (!choice) co_return std::unexpected(std::move(choice.error()));
    FileTarget target{choice->ios, choice->device, {}};
    const std::string platform = target.ios ? "ios" : "android";
    if (path) {
        auto loc = files::parse_location(*path, platform);
        if (!loc) co_return std::unexpected(std::move(loc.error()));
        target.path = std::move(loc->path);
    } else {
        target.path = files::default_path(platform);
    }
    co_return target;
}

std::string entry_line(const files::FsEntry& e) {
    const bool dir = e.kind == "dir";
    return "\n" + e.name + (dir ? "/" : "") + "\t" + (dir ? std::string("-") : files::human_size(e.size)) + "\t" +
           (e.modified ? files::format_time(*e.modified) : std::string("-"));
}

std::string error_text(int err) { return velmora_base::os_error_text(err); }

// Built outside the coroutine: g++ 12 cannot keep a braced list in a coroutine frame.
// Creates a local folder and its parents; the error when it cannot be used as one.
std::error_code make_local_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return ec;
}

// `make_local_folder` on the blocking pool, resuming the caller on its own executor.
// Written as a plain asynchronous operation: with g++ 12, a capturing job handed to
// `spawn_blocking` has its captures destroyed twice.
Task<std::error_code> make_local_folder_on_pool(fs::path folder) {
    namespace asio = velmora_base::asio;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [](auto handler, fs::path where) {
            asio::post(velmora_base::blocking_pool(), [where = std::move(where), handler = std::move(handler)]() mutable {
                auto ec = make_local_folder(where);
                auto home = asio::get_associated_executor(handler);
                asio::post(home, [ec, handler = std::move(handler)]() mutable { std::move(handler)(ec); });
            });
        },
        asio::use_awaitable, std::move(folder));
}

struct LocalFile {
    bool folder = false;
    std::uint64_t size = 0;
};

// The local file's metadata, links followed; the OS error text when it cannot be read.
std::expected<LocalFile, std::string> read_local(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(error_text(errno));
    return LocalFile{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

// ---- Apps ------------------------------------------------------------------------

Task<ToolOutcome> VelmoraMcp::velmora_list_apps(ListAppsParams p) {
    const auto needle = needle_of(p.filter);
    const std::string kind = p.kind.value_or("user");
    auto current = co_await current_session(*android_session, *ios_session);

    if (auto* android = std::get_if<AndroidBranch>(&current)) {
        const auto k = velmora_base::ascii_lower(kind);
        const std::string flag = (k == "system" || k == "sys") ? " -s" : (k == "all" || k == "any") ? "" : " -3";
        auto out = co_await run_on_phone(android->session->serial, "pm list packages" + flag);
        if (!out) {
            if (!out.error().started) co_return ToolOutcome::failure("Error: " + out.error().text);
            co_return ToolOutcome::failure("Error reading output: " + out.error().text);
        }
        std::uint64_t total = 0;
        std::vector<AppEntry> entries;
        const std::string text = velmora_base::lossy_utf8(out->out);
        for (auto line : velmora_base::lines(text)) {
            if (!line.starts_with("package:")) continue;
            auto name = velmora_base::trim(line.substr(8));
            if (name.empty()) continue;
            ++total;
            if (needle && unicode_lower(name).find(*needle) == std::string::npos) continue;
            entries.push_back({std::string(name), {}, {}});
        }
        co_return ToolOutcome::answer(render_app_list(entries, total, needle, "Android"));
    }

    if (auto* iphone = std::get_if<IosBranch>(&current)) {
        std::string udid = iphone->session->udid;
        current = NoSession{};  // the phone is asked without holding the session
        auto apps = co_await ios.apps->list_apps(udid, kind);
        if (!apps) co_return ToolOutcome::failure("Error: " + apps.error());
        std::vector<AppEntry> entries;
        for (auto& app : *apps) {
            if (needle && unicode_lower(app.bundle_id).find(*needle) == std::string::npos &&
                unicode_lower(app.display_name).find(*needle) == std::string::npos)
                continue;
            entries.push_back({app.bundle_id, app.display_name, app.version});
        }
        co_return ToolOutcome::answer(render_app_list(entries, apps->size(), needle, "iOS"));
    }

    co_return ToolOutcome::failure("No device connected");
}

Task<ToolOutcome> VelmoraMcp::velmora_launch_app(LaunchAppParams p) {
    const std::string package(velmora_base::trim(p.package));
    if (package.empty()) co_return ToolOutcome::failure("Error: an app identifier is required");
    auto current = co_await current_session(*android_session, *ios_session);

    if (auto* android = std::get_if<AndroidBranch>(&current)) {
        auto out = co_await run_on_phone(android->session->serial, "monkey -p " + files::shell_quote(package) +
                                                                       " -c android.intent.category.LAUNCHER 1");
        if (!out) co_return ToolOutcome::failure("Error: " + out.error().text);
        if (auto failed = monkey_failure(*out)) co_return ToolOutcome::failure(std::move(*failed));
        co_return ToolOutcome::answer("Launched " + package);
    }

    if (auto* iphone = std::get_if<IosBranch>(&current)) {
        std::string udid = iphone->session->udid;
        current = NoSession{};
        auto pid = co_await launch_app_ready(*ios.apps, *ios.images, udid, package);
        if (!pid) co_return ToolOutcome::failure("Error: " + pid.error());
        co_return ToolOutcome::answer("Launched " + package + " (pid " + std::to_string(*pid) + ")");
    }

    co_return ToolOutcome::failure("No device connected");
}

Task<ToolOutcome> VelmoraMcp::velmora_open_url(OpenUrlParams p) {
    if (auto refusal = co_await android_only_refusal(*this)) co_return ToolOutcome::failure(std::move(*refusal));
    auto guard = co_await android_session->mutex.lock();
    if (!android_session->value) co_return ToolOutcome::failure("No device connected");

    // The link stays one word on the phone whatever it holds.
    std::string command = "am start -a android.intent.action.VIEW -d " + files::shell_quote(p.url);
    if (!p.use_system_handler) {
        std::string browser = p.browser_package && !p.browser_package->empty() ? *p.browser_package
                                                                               : std::string(kDefaultBrowser);
        if (!valid_package_name(browser))
            co_return ToolOutcome::failure("Invalid browser_package (use letters, digits, dots, underscores)");
        command += " -p " + browser;
    }
    auto out = co_await run_on_phone(android_session->value->serial, std::move(command));
    if (!out) co_return ToolOutcome::failure("Error: " + out.error().text);
    if (auto failed = activity_manager_failure(*out)) co_return ToolOutcome::failure(std::move(*failed));
    co_return ToolOutcome::answer("Opened " + p.url);
}

// ---- Files -----------------------------------------------------------------------

Task<ToolOutcome> VelmoraMcp::velmora_list_files(ListFilesParams p) {
    auto target = co_await resolve_location(*this, p.path);
    if (!target) co_return ToolOutcome::failure("Error: " + target.error());

    // Plain statements, not a conditional: g++ 12 mishandles co_await inside one.
    std::expected<files::FsDirectory, std::string> dir;
    if (target->ios)
        dir = co_await ios.files->list_dir(target->device, target->path);
    else
        dir = co_await files::list_dir(target->device, target->path);
    if (!dir) co_return ToolOutcome::failure("Error: " + dir.error());
    auto listing =
        files::build_listing(target->ios ? "ios" : "android", target->device, target->path, std::move(*dir));

    const auto needle = needle_of(p.filter);
    std::vector<const files::FsEntry*> matches;
    for (const auto& e : listing.entries)
        if (!needle || unicode_lower(e.name).find(*needle) != std::string::npos) matches.push_back(&e);

    const std::string place = listing.location + " on " + listing.device;
    if (matches.empty()) {
        if (!needle) co_return ToolOutcome::answer(place + " is empty");
        co_return ToolOutcome::answer("Nothing in " + place + " matches \"" + *needle + "\" (" +
                                      std::to_string(listing.entries.size()) + " entries)");
    }
    const auto folders = std::ranges::count_if(matches, [](const files::FsEntry* e) { return e->kind == "dir"; });
    std::string text = needle ? std::to_string(matches.size()) + " of " + std::to_string(listing.entries.size()) +
                                    " entries in " + place + " match \"" + *needle + "\" (" +
                                    std::to_string(folders) + " folders):"
                              : std::to_string(matches.size()) + " entries in " + place + " (" +
                                    std::to_string(folders) + " folders):";
    for (std::size_t i = 0; i < std::min(matches.size(), kMaxShown); ++i) text += entry_line(*matches[i]);
    if (matches.size() > kMaxShown) text += more_line(matches.size() - kMaxShown);
    for (const auto& w : listing.warnings) text += "\n(" + w + ")";
    co_return ToolOutcome::answer(std::move(text));
}

Task<ToolOutcome> VelmoraMcp::velmora_pull_file(PullFileParams p) {
    const fs::path folder{std::string(velmora_base::trim(p.dest))};
    if (!folder.is_absolute())
        co_return ToolOutcome::failure("Error: " + p.dest +
                                       " is not an absolute directory - say where on this computer the file should go");
    auto made = co_await make_local_folder_on_pool(folder);
    if (made) co_return ToolOutcome::failure("Error: could not use " + folder.string() + ": " + error_text(made.value()));

    auto target = co_await resolve_location(*this, p.path);
    if (!target) co_return ToolOutcome::failure("Error: " + target.error());
    const std::string name = target->path.substr(target->path.rfind('/') + 1);
    auto dest = files::unique_local_path(folder, name);
    if (!dest) co_return ToolOutcome::failure("Error: " + dest.error());

    if (target->ios) {
        auto copied = co_await ios.files->download(target->device, target->path, *dest);
        if (!copied) co_return ToolOutcome::failure("Error: " + copied.error());
        co_return ToolOutcome::answer("Pulled " + target->path + " (" + files::human_size(copied->bytes) + ") to " +
                                      copied->path.string());
    }

    // adb copies a folder whole; the tool moves files only.
    if (auto entry = co_await files::stat(target->device, target->path); entry && entry->kind == "dir")
        co_return ToolOutcome::failure("Error: " + target->path + " is a folder - list it and pull its files");

    // adb writes into a side file of our own first, so a failed copy never leaves a
    // half file under the final name and never touches a file that was there.
    auto part = local_files::create_part_file(*dest);
    if (!part) co_return ToolOutcome::failure("Error: could not use " + folder.string() + ": " + part.error());
    auto pulled = co_await adb::run_adb(adb::pull_argv(target->device, target->path, part->string()));
    if (!pulled) {
        std::error_code ignored;
        fs::remove(*part, ignored);
        co_return ToolOutcome::failure("Error: " + pulled.error());
    }
    auto placed = local_files::place_without_replacing(*part, folder, name, *dest);
    if (!placed) co_return ToolOutcome::failure("Error: could not finish " + dest->string() + ": " + placed.error());
    std::error_code ec;
    auto size = fs::file_size(*placed, ec);
    if (ec) size = 0;
    co_return ToolOutcome::answer("Pulled " + target->path + " (" + files::human_size(size) + ") to " +
                                  placed->string());
}

Task<ToolOutcome> VelmoraMcp::velmora_push_file(PushFileParams p) {
    const std::string local_text(velmora_base::trim(p.host_path));
    auto meta = read_local(local_text);
    if (!meta) co_return ToolOutcome::failure("Error: could not read " + local_text + ": " + meta.error());
    if (meta->folder) co_return ToolOutcome::failure("Error: " + local_text + " is a folder - send files");

    auto target = co_await resolve_location(*this, p.path);
    if (!target) co_return ToolOutcome::failure("Error: " + target.error());

    const fs::path local{local_text};
    const std::string name = local.filename().string();
    if (name.empty() || name == "." || name == ".." || velmora_base::lossy_utf8(name) != name)
        co_return ToolOutcome::failure("Error: " + local_text + " has no file name");

    if (target->ios) {
        auto remote = co_await ios.files->free_remote_path(target->device, target->path, name);
        if (!remote) co_return ToolOutcome::failure("Error: " + remote.error());
        auto written = co_await ios.files->upload(target->device, local, *remote);
        if (!written) co_return ToolOutcome::failure("Error: " + written.error());
        co_return ToolOutcome::answer("Pushed " + name + " (" + files::human_size(*written) + ") to " + *remote);
    }

    auto remote = co_await files::unique_remote_path(target->device, target->path, name);
    if (!remote) co_return ToolOutcome::failure("Error: " + remote.error());
    auto pushed = co_await adb::push_file(target->device, local, *remote);
    if (!pushed) co_return ToolOutcome::failure("Error: " + pushed.error());
    co_return ToolOutcome::answer("Pushed " + name + " (" + files::human_size(meta->size) +
                                  ") to " + *remote);
}

}  // namespace velmora_mcp
