// The file manager's commands: locations on the live session, the listing, the
// transfer registry and its progress events, both copy directions and drag-out.
#include "app_lib/files.hpp"

#include "app_lib/lib.hpp"

#include "velmora_core/adb.hpp"
#include "velmora_core/local_files.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace app_lib::files {
namespace vb = velmora_base;
namespace core = velmora_core::files;
namespace adb = velmora_core::adb;
namespace ios_files = velmora_ios::files;
namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return vb::os_error_text(err); }
// Only the number is passed on, so the error code's category plays no part in the text.
std::string ec_text(const std::error_code& ec) { return os_text(ec.value()); }

// Text is accepted when the lossy conversion leaves it unchanged, so no separate validator is
// needed.
bool valid_utf8(std::string_view s) { return vb::lossy_utf8(s) == s; }

// "/sdcard/a.txt" gives "a.txt". A path without a slash comes back whole, and one that ends in a
// slash gives an empty string.
std::string after_last_slash(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Builds the vector in argument order from a mix of strings and literals. Each argument becomes
// one separate element, so spaces in a path need no quoting here.
template <class... A>
std::vector<std::string> argv(A&&... a) {
    std::vector<std::string> v;
    (v.emplace_back(std::forward<A>(a)), ...);
    return v;
}

// The mutex guards the map, not the flags, which are atomic. The map shares each flag with the
// copy that uses it, so erasing an entry does not take the flag away from a running copy.
struct Registry {
    std::mutex mutex;
    std::map<std::string, CancelFlag> flags;
};

// Made at the first call and kept for the life of the process, so the commands that ask for it see
// the same map.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

// Hands out the one shared object by reference: a change made through it is seen by later reads,
// while code that already copied a field, such as the iPhone options, keeps the old value.
FileOptions& file_options() {
    static FileOptions o;
    return o;
}

// ---------------------------------------------------------------------------
// Locations

Task<std::expected<core::DeviceChoice, std::string>> target_for(AppState& state, std::optional<std::string> hint) {
    // The serial and the udid are copied out under their own locks, because either session may end
    // once its lock is released. The answer is therefore a snapshot of the two sessions.
    std::optional<std::string> serial, udid;
    {
        auto guard = co_await state.scrcpy_session->mutex.lock();
        if (state.scrcpy_session->value) serial = state.scrcpy_session->value->serial;
    }
    {
        // The first lock was released at the end of its block, so the two session locks are not
        // held together here and their order cannot cause a deadlock.
        auto guard = co_await state.ios_session->mutex.lock();
        if (state.ios_session->value) udid = state.ios_session->value->udid;
    }
    co_return core::choose_device(hint, serial, udid);
}

Task<std::expected<Target, std::string>> resolve(AppState& state, std::optional<std::string> location) {
    std::optional<std::string> hint;
    // The platform named in the location steers the choice of device. Without a location there is
    // no hint, and the live sessions decide.
    if (location) hint = core::platform_of(*location);
    auto choice = co_await target_for(state, hint);
    if (!choice) co_return std::unexpected(std::move(choice.error()));
    // The path stays empty for now: both parsing a location and finding the default folder need
    // the platform, which is known only after the device has been chosen.
    Target target{.ios = choice->ios, .device = choice->device, .path = {}};
    if (location) {
        auto parsed = core::parse_location(*location, target.platform());
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        target.path = std::move(parsed->path);
    } else {
        target.path = core::default_path(target.platform());
    }
    co_return target;
}

// ---------------------------------------------------------------------------
// Registry and progress

CancelFlag cancel_flag(const std::string& id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Indexing creates an empty slot for an unknown id, which the next line fills with a flag set
    // to false. Callers with the same id then share one flag until finish_transfer: a true stored
    // by fm_cancel for "a1" is what the copy running as "a1" reads.
    auto& slot = r.flags[id];
    if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
    return slot;
}

// Forgets the id but leaves the flag alive for whoever still holds it, so a copy can read its flag
// after this call. The next transfer under the same id gets a fresh flag. An unknown id is
// ignored.
void finish_transfer(const std::string& id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.flags.erase(id);
}

// A null flag counts as not cancelled, so a caller without one needs no check of its own.
bool cancelled(const CancelFlag& flag) { return flag && flag->load(); }

namespace {

// The console tells a cancelled copy from a failed one by the kind.
CommandError transfer_failure(std::string error, const CancelFlag& flag) {
    // The flag decides, not the error text: a copy that stops for another reason after the user
    // has cancelled is still reported as cancelled.
    if (!cancelled(flag)) return CommandError(std::move(error));
    return vb::Failure{vb::FailureKind::cancelled, std::move(error)};
}

}  // namespace

Json to_json(const FmProgress& p) {
    Json j;
    j["id"] = p.id;
    j["direction"] = p.direction;
    j["name"] = p.name;
    j["transferred"] = p.transferred;
    j["total"] = p.total;
    j["state"] = p.state;
    // The key is present even without a value, as null, so the console can read the same fields
    // from every event.
    j["local_path"] = p.local_path ? Json(*p.local_path) : Json(nullptr);
    j["error"] = p.error ? Json(*p.error) : Json(nullptr);
    return j;
}

Json to_json(const FmTransfer& t) {
    Json j;
    j["name"] = t.name;
    j["location"] = t.location;
    j["local_path"] = t.local_path ? Json(*t.local_path) : Json(nullptr);
    j["size"] = t.size;
    return j;
}

Progress Progress::create(std::shared_ptr<AppHandle> app, std::string id, std::string direction, std::string name,
                          MonotonicClock clock) {
    Progress p;
    p.app_ = std::move(app);
    p.id_ = std::move(id);
    p.direction_ = std::move(direction);
    p.name_ = std::move(name);
    // An empty clock falls back to the steady clock, which does not jump when the system time is
    // changed. A caller can pass its own clock to control the throttle.
    p.clock_ = clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); });
    // Set one second back so that the first tick finds a full second gone by and passes any
    // interval up to that length. Starting from the present moment would hold back the first
    // report.
    p.previous_ = p.clock_() - std::chrono::seconds(1);
    return p;
}

// Sends a running event at most once per interval, except when the count has reached the total.
// With a total of 100, a tick at 40 right after another is dropped, while one at 100 goes out at
// once. A total of 0 also passes, since 0 is not less than 0.
void Progress::tick(std::uint64_t transferred, std::uint64_t total) {
    const auto now = clock_();
    // A clock that stands still or steps back counts as no time passed, which keeps the difference
    // from turning negative.
    const auto since = now > previous_ ? now - previous_ : std::chrono::steady_clock::duration::zero();
    if (transferred < total && since < PROGRESS_INTERVAL) return;
    // Moved only when an event is sent. If dropped ticks moved it too, a fast stream of them could
    // hold back reports until the end.
    previous_ = now;
    emit(transferred, total, "running", std::nullopt, std::nullopt);
}

void Progress::emit(std::uint64_t transferred, std::uint64_t total, std::string_view state,
                    std::optional<std::string> local_path, std::optional<std::string> error) const {
    // A reporter made without an app stays silent. Otherwise the event goes out at once: emit
    // neither checks the interval nor changes the time that tick compares with, so final states
    // cannot be throttled away.
    if (!app_) return;
    FmProgress p{id_, direction_, name_, transferred, total, std::string(state), std::move(local_path), std::move(error)};
    app_->emit_to(FILE_MANAGER_WINDOW, PROGRESS_EVENT, to_json(p));
}

// Does the same as emit but takes the texts by reference, so the caller can still return the error
// it has just reported.
void Progress::finish(std::uint64_t transferred, std::uint64_t total, std::string_view state,
                      const std::optional<std::string>& local_path, const std::optional<std::string>& error) const {
    emit(transferred, total, state, local_path, error);
}

// ---------------------------------------------------------------------------
// Listing

std::string folder_probe_script(std::string_view path) {
    // The path is quoted once into a shell variable and then used as "$d", so spaces and quotes in
    // it stay harmless to the script. The order of the redirections matters: errors go to the old
    // output first and the listing is then thrown away, so a readable folder answers nothing.
    // Swapped, the errors would be lost too. The closing exit 0 keeps a failing ls from looking
    // like a failed adb call.
    return "d=" + core::shell_quote(path) +
           "; if [ ! -e \"$d\" ]; then echo missing; elif [ ! -d \"$d\" ]; then echo not-a-folder; "
           "else ls -a \"$d\" 2>&1 >/dev/null; fi; exit 0";
}

// Turns the answer of folder_probe_script into one sentence for the user. No value means the
// question itself failed; an empty value means that the probe ran and printed no complaint.
std::string listing_failure(std::string_view path, const std::optional<std::string>& probe) {
    const std::string p(path);
    if (!probe) return "could not list " + p + ": the phone did not answer";
    std::string_view answer = vb::trim(*probe);
    if (answer == "missing") return p + ": no such folder on the phone";
    if (answer == "not-a-folder") return p + ": not a folder on the phone";
    // The phone's own words, without the tool's name and the path it repeats
    // ("ls: /data: Permission denied", "ls: cannot open directory '/data': Permission denied").
    if (auto nl = answer.find('\n'); nl != std::string_view::npos) answer = vb::trim(answer.substr(0, nl));
    // The last ": " is used because the path in front of it may contain one as well. From "ls:
    // /data: Permission denied" this keeps "Permission denied", and the user reads "/data:
    // Permission denied".
    if (auto colon = answer.rfind(": "); colon != std::string_view::npos) answer = vb::trim(answer.substr(colon + 2));
    // The second question may succeed where the listing failed, which leaves no words of the phone
    // to quote.
    if (answer.empty()) return p + ": the phone could not list this folder";
    return p + ": " + std::string(answer);
}

Task<CommandResult> fm_list(const Json& args, CommandEnv env) {
    auto location = opt_arg<std::string>(args, "location", "fm_list");
    if (!location) co_return std::unexpected(location.error());
    // A missing location is allowed: resolve then picks a connected device and that platform's
    // default folder.
    auto target = co_await resolve(env.app->state(), *location);
    if (!target) co_return std::unexpected(target.error());
    if (target->ios) {
        // The phone's file session, shared with the agents, answers within 30 s.
        const auto options = file_options().ios;
        auto handle = co_await ios_files::session(target->device, options);
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        auto session = std::move(*handle);
        auto listed = co_await session->list(target->path);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        co_return core::to_json(core::build_listing("ios", target->device, target->path, std::move(*listed)));
    }
    // No time limit of its own: a large folder takes long, and adb ends when the phone goes.
    auto dir = co_await core::list_dir(target->device, target->path);
    if (!dir) {
        // The listing's error holds its whole script: the log keeps it, the user gets
        // what the phone says about the folder, asked once more in plain words.
        std::fprintf(stderr, "[files] listing %s failed: %s\n", target->path.c_str(), dir.error().c_str());
        auto probe = co_await adb::shell_output(target->device, folder_probe_script(target->path));
        if (!probe) std::fprintf(stderr, "[files] asking about %s failed: %s\n", target->path.c_str(), probe.error().c_str());
        // A probe that failed is passed on as no value, which listing_failure words as a phone
        // that did not answer, so the script inside the probe's error stays in the log.
        co_return std::unexpected(listing_failure(target->path, probe ? std::optional<std::string>(*probe) : std::nullopt));
    }
    // Entries left out by truncation also prove that this is a folder, so the extra round trip is
    // made only when both counts are zero.
    if (dir->entries.empty() && dir->truncated == 0) {
        // A file lists like an empty folder: only an empty answer needs the question.
        auto probe = co_await adb::shell_output(target->device, folder_probe_script(target->path));
        // Only a clear "not-a-folder" turns the empty listing into an error. If the probe fails or
        // says anything else, the empty listing stands.
        if (probe && vb::trim(*probe) == "not-a-folder") co_return std::unexpected(listing_failure(target->path, *probe));
    }
    co_return core::to_json(core::build_listing("android", target->device, target->path, std::move(*dir)));
}

// ---------------------------------------------------------------------------
// Download

std::expected<fs::path, std::string> destination(const std::optional<std::string>& dest_path,
                                                 const std::optional<std::string>& dest_dir, std::string_view name,
                                                 const std::optional<fs::path>& documents) {
    std::error_code ec;
    // A full destination path wins over a folder, and a folder wins over Documents. An empty
    // string counts as not given. A named path is returned even if a file lies there, since the
    // caller then replaces it.
    if (dest_path && !dest_path->empty()) {
        fs::path target(*dest_path);
        // A bare file name has no parent, and asking to create an empty path would be an error.
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected("could not use " + target.parent_path().string() + ": " + ec_text(ec));
        }
        return target;
    }
    fs::path dir;
    if (dest_dir && !dest_dir->empty()) {
        dir = *dest_dir;
    } else if (documents) {
        dir = *documents;
    } else {
        return std::unexpected(std::string("no Documents folder to save into: HOME is not set"));
    }
    // A folder that already exists is no error here; missing parents are created along with it.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("could not use " + dir.string() + ": " + ec_text(ec));
    // In a folder the name is ours to choose, so a free one is picked instead of touching a file
    // that is already there.
    return core::unique_local_path(dir, name);
}

namespace {

// The side file's size, looked at every `every` until `stopped` is set; the lock
// keeps a last look from sending after the copy's final event.
struct PullWatch {
    std::mutex mutex;
    bool stopped = false;
};

// Everything is taken by value because the task is detached and may outlive the pull that started
// it: its last sleep can end after that function has returned. The reporter is a copy too, with
// its own throttle time.
Task<void> watch_pull(std::shared_ptr<PullWatch> watch, Progress reporter, fs::path part, std::uint64_t total,
                      std::chrono::milliseconds every) {
    for (;;) {
        // The sleep comes before the lock, so the mutex is not held while the coroutine is
        // suspended, when it could resume on another thread or block the pull that wants to stop
        // it.
        co_await vb::sleep_for(every);
        std::lock_guard lock(watch->mutex);
        if (watch->stopped) co_return;
        std::error_code ec;
        auto size = fs::file_size(part, ec);
        // A side file that cannot be measured counts as empty, so a failed look does not end the
        // watch.
        if (ec) size = 0;
        // Capped at the size read before the pull: if the file grew on the phone meanwhile, the
        // progress still stays within its total.
        reporter.tick(std::min<std::uint64_t>(size, total), total);
    }
}

struct Copied {
    fs::path local;
    std::uint64_t size = 0;
};

// Android: pull into an exclusive side file while watching its size, then put it in
// place: `dest` replaced when the console named it, else without replacing anything
// (`name` picks the next free name when the chosen one was taken meanwhile).
Task<std::expected<Copied, std::string>> pull_android(const Target& target, const fs::path& dest, bool replace,
                                                      std::string name, std::uint64_t total, const CancelFlag& flag,
                                                      Progress& reporter) {
    const fs::path folder = dest.parent_path();
    auto part = velmora_core::local_files::create_part_file(dest);
    if (!part) co_return std::unexpected("could not use " + folder.string() + ": " + part.error());
    const auto& o = file_options();

    auto watch = std::make_shared<PullWatch>();
    vb::spawn_detached(vb::runtime_executor(), watch_pull(watch, reporter, *part, total, o.pull_watch), "files");
    auto pulled = co_await adb::run_adb_watched(adb::pull_argv(target.device, target.path, part->string()),
                                                flag, o.cancel_check);
    {
        // Waits for a look in progress to finish its report, and the flag stops the next one. The
        // final event is sent later by download, so no running event of the watcher can follow it.
        std::lock_guard lock(watch->mutex);
        watch->stopped = true;
    }
    if (!pulled) {
        std::error_code ec;
        // The pull failed or was cancelled, so the partial file goes. A failure to remove it is
        // ignored, because the pull's own error is the one worth reporting.
        fs::remove(*part, ec);
        co_return std::unexpected(pulled.error());
    }
    fs::path placed = dest;
    if (replace) {
        std::error_code ec;
        // A rename puts the whole file in place in one step, so a reader of the destination sees
        // either the old file or the complete new one.
        fs::rename(*part, dest, ec);
        if (ec) co_return std::unexpected("could not finish " + dest.string() + ": " + ec_text(ec));
    } else {
        auto r = velmora_core::local_files::place_without_replacing(*part, folder, name, dest);
        if (!r) co_return std::unexpected("could not finish " + dest.string() + ": " + r.error());
        // The name may differ from the one asked for, so the answer must carry the path where the
        // file really ended up.
        placed = *r;
    }
    // The size is the one the caller read from the phone before the pull, not a measurement of the
    // local file.
    co_return Copied{placed, total};
}

// iPhone: the copy reports each step through the reporter's throttle and reads the
// cancel flag once per step. A destination the console named is replaced; a chosen
// free name never replaces a file that appeared meanwhile.
Task<std::expected<Copied, std::string>> pull_ios(const Target& target, const fs::path& dest, bool replace,
                                                  const CancelFlag& flag, Progress& reporter) {
    // Capturing the reporter by reference works because it lives in the caller's frame, which
    // waits for this coroutine to finish.
    const ios_files::Progress on_step = [&reporter](std::uint64_t done, std::uint64_t total) {
        reporter.tick(done, total);
    };
    const ios_files::CancelFlag cancel = flag;
    const auto at_dest = replace ? ios_files::AtDestination::Replace : ios_files::AtDestination::Keep;
    const auto options = file_options().ios;
    auto got = co_await ios_files::download(target.device, target.path, dest, on_step, cancel, at_dest, options);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return Copied{std::move(got->path), got->bytes};
}

// The copy itself. A copy for the console to read back (`staged`) goes into that
// private folder, and neither the final event nor the answer names it: it is no
// place of the user's.
Task<CommandResult> download(CommandEnv env, std::string location, std::string id, std::optional<std::string> dest_path,
                             std::optional<std::string> dest_dir, std::optional<fs::path> staged,
                             fs::path* staged_copy = nullptr) {
    std::optional<std::string> named = location;
    auto target = co_await resolve(env.app->state(), named);
    if (!target) co_return std::unexpected(target.error());
    // Taken from the resolved path, so the platform part of a location cannot end up in the file
    // name.
    const std::string name = after_last_slash(target->path);
    if (staged) {
        // Clearing the path also makes `replace` false below, so a staged copy follows the
        // free-name branch even if a caller had named a destination.
        dest_path.reset();
        dest_dir = staged->string();
    }
    auto dest = destination(dest_path, dest_dir, name, default_save_folder());
    if (!dest) co_return std::unexpected(dest.error());
    // True only for a full path named by the console. A folder or the default place gives a chosen
    // name, which must not replace anything.
    const bool replace = dest_path && !dest_path->empty();

    // From here on the id is registered, so each way out below has to call finish_transfer;
    // otherwise the flag would stay in the registry and a later transfer with this id would
    // inherit it.
    auto flag = cancel_flag(id);
    auto reporter = Progress::create(env.app, id, "download", name);

    std::expected<Copied, std::string> copied;
    if (target->ios) {
        copied = co_await pull_ios(*target, *dest, replace, flag, reporter);
    } else {
        // Asked before the pull for two reasons: the size is the total that the watcher measures
        // against, and a folder has to be refused because adb would copy its whole content.
        auto entry = co_await core::stat(target->device, target->path);
        std::optional<std::string> early;
        if (!entry) early = entry.error();
        else if (entry->kind == "dir") early = target->path + " is a folder - open it and copy the files";
        if (early) {
            // Failures before the copy starts are plain failures, whatever the flag says.
            finish_transfer(id);
            reporter.finish(0, 0, "failed", std::nullopt, early);
            co_return std::unexpected(*early);
        }
        copied = co_await pull_android(*target, *dest, replace, name, entry->size, flag, reporter);
    }
    finish_transfer(id);
    if (!copied) {
        // The registry entry is already gone, but this function still holds the flag, so the event
        // and the returned failure agree on whether the copy was cancelled.
        const char* state = cancelled(flag) ? "cancelled" : "failed";
        reporter.emit(0, 0, state, std::nullopt, copied.error());
        co_return std::unexpected(transfer_failure(std::move(copied.error()), flag));
    }
    std::optional<std::string> shown;
    if (staged) {
        // The caller needs the path to serve the copy later, so it is handed over here instead of
        // through the answer, which shows none.
        if (staged_copy) *staged_copy = copied->local;
    } else {
        // File names on disk can hold any bytes, while the event and the answer are JSON and need
        // valid UTF-8.
        shown = vb::lossy_utf8(copied->local.string());
    }
    reporter.emit(copied->size, copied->size, "done", shown, std::nullopt);
    co_return to_json(FmTransfer{name, core::format_location(target->platform(), target->path), shown, copied->size});
}

}  // namespace

Task<CommandResult> fm_download(const Json& args, CommandEnv env) {
    auto location = arg<std::string>(args, "location", "fm_download");
    if (!location) co_return std::unexpected(location.error());
    auto id = arg<std::string>(args, "id", "fm_download");
    if (!id) co_return std::unexpected(id.error());
    auto dest_path = opt_arg<std::string>(args, "destPath", "fm_download");
    if (!dest_path) co_return std::unexpected(dest_path.error());
    auto dest_dir = opt_arg<std::string>(args, "destDir", "fm_download");
    if (!dest_dir) co_return std::unexpected(dest_dir.error());
    co_return co_await download(env, std::move(*location), std::move(*id), std::move(*dest_path), std::move(*dest_dir),
                                std::nullopt);
}

// ---------------------------------------------------------------------------
// Upload

Task<CommandResult> fm_upload(const Json& args, CommandEnv env) {
    auto directory = arg<std::string>(args, "directory", "fm_upload");
    if (!directory) co_return std::unexpected(directory.error());
    auto host_path = arg<std::string>(args, "hostPath", "fm_upload");
    if (!host_path) co_return std::unexpected(host_path.error());
    auto id = arg<std::string>(args, "id", "fm_upload");
    if (!id) co_return std::unexpected(id.error());

    const std::string local(vb::trim(*host_path));
    struct stat st {};
    // stat follows symbolic links, so a link to a file is sent as that file and a link to a folder
    // is refused like a folder.
    if (::stat(local.c_str(), &st) != 0) co_return std::unexpected("could not read " + local + ": " + os_text(errno));
    if (S_ISDIR(st.st_mode)) co_return std::unexpected(std::string("folders cannot be sent yet - send the files inside it"));
    const std::string name = fs::path(local).filename().string();
    // The name becomes part of the path on the phone and of the JSON events, so it must be there
    // and be valid text. A path ending in a slash has an empty file name.
    if (name.empty() || !valid_utf8(name)) co_return std::unexpected(local + " has no file name");
    // An iPhone upload answers the bytes it copied; Android the size read here.
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    std::optional<std::string> folder = *directory;
    auto target = co_await resolve(env.app->state(), folder);
    if (!target) co_return std::unexpected(target.error());

    auto flag = cancel_flag(*id);
    auto reporter = Progress::create(env.app, *id, "upload", name);

    // Carries the outcome of both branches: the chosen path while all goes well, and the error as
    // soon as a step fails. The common ending below looks only at this value.
    std::expected<std::string, std::string> remote;
    if (target->ios) {
        const auto options = file_options().ios;
        // A free name is looked up first on either platform, so an upload lands beside a file of
        // the same name rather than on top of it.
        remote = co_await ios_files::unique_remote_path(target->device, target->path, name, options);
        if (remote) {
            const ios_files::Progress on_step = [&reporter](std::uint64_t done, std::uint64_t total) {
                reporter.tick(done, total);
            };
            const ios_files::CancelFlag cancel = flag;
            auto sent = co_await ios_files::upload(target->device, fs::path(local), *remote, on_step, cancel, options);
            if (sent) size = *sent;
            else remote = std::unexpected(std::move(sent.error()));
        }
    } else {
        remote = co_await core::unique_remote_path(target->device, target->path, name);
        if (remote) {
            // adb gets the canonical absolute path, so a name starting with "-" is
            // never read as one of its options.
            std::error_code ec;
            fs::path canonical = fs::canonical(local, ec);
            std::expected<std::string, std::string> pushed;
            if (ec) {
                pushed = std::unexpected("could not read " + local + ": " + ec_text(ec));
            } else {
                pushed = co_await adb::run_adb_watched(argv("-s", target->device, "push", canonical.string(), *remote),
                                                       flag, file_options().cancel_check);
            }
            if (!pushed) {
                // The name was free before the push: whatever lies there now is the
                // push's own partial file.
                if (!ec) (void)co_await adb::shell_output(target->device, "rm -f " + core::shell_quote(*remote));
                // When the local path could not be resolved no push ran, which is why the removal
                // above is skipped in that case: nothing of ours lies on the phone.
                remote = std::unexpected(pushed.error());
            } else {
                // The push is run without progress steps, so this is the one running event of an
                // Android upload, sent at the full size just before the final one.
                reporter.emit(size, size, "running", std::nullopt, std::nullopt);
            }
        }
    }
    finish_transfer(*id);
    if (!remote) {
        const char* state = cancelled(flag) ? "cancelled" : "failed";
        reporter.emit(0, 0, state, std::nullopt, remote.error());
        co_return std::unexpected(transfer_failure(std::move(remote.error()), flag));
    }
    const std::string shown = vb::lossy_utf8(local);
    reporter.emit(size, size, "done", shown, std::nullopt);
    co_return to_json(FmTransfer{name, core::format_location(target->platform(), *remote), shown, size});
}

// ---------------------------------------------------------------------------
// Upload over the link (a console without a display has no paths to hand over)

namespace {

// Counted in decoded bytes: 16 shifted by 20 is 16,777,216.
constexpr std::size_t MAX_UPLOAD_PIECE = 16u << 20;
// Widened to 64 bits before the shift, because 8 shifted by 30 is 8,589,934,592 and does not fit
// in 32 bits. Shifting back by 30 gives the 8 shown in the error message.
constexpr std::uint64_t MAX_LINK_UPLOAD = std::uint64_t(8) << 30;

// A folder of this process that no other user can read or write, made once per
// direction ("upload", "download").
std::expected<fs::path, std::string> staging_root(const std::string& direction = "upload") {
    static std::mutex mutex;
    static std::map<std::string, fs::path> roots;
    // Held while the folder is made, so two first calls at the same time cannot create two roots
    // for one direction.
    std::lock_guard lock(mutex);
    if (auto it = roots.find(direction); it != roots.end()) return it->second;
    std::string pattern = (fs::temp_directory_path() / ("velmora-" + direction + "-XXXXXX")).string();
    // mkdtemp writes the chosen name into the pattern itself, hence the writable string, and
    // creates the folder for its owner alone. A failure is not remembered, so the next call tries
    // again.
    if (!::mkdtemp(pattern.data())) return std::unexpected("could not make a staging folder: " + os_text(errno));
    return roots[direction] = fs::path(pattern);
}

// The id becomes the name of a folder below the staging root and that folder is later removed with
// its content. Without slashes and dots, ids like "../x" or ".." cannot point outside the root.
bool plain_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char can have for
    // bytes above 127.
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

// Ends a staged upload that failed: nothing of it stays.
CommandResult drop_staged(const fs::path& folder, const std::string& id, const Progress& reporter, const CancelFlag& flag,
                          std::string error) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    finish_transfer(id);
    // The event is sent before the next line moves the error away, so both carry the same text.
    reporter.emit(0, 0, cancelled(flag) ? "cancelled" : "failed", std::nullopt, error);
    return std::unexpected(transfer_failure(std::move(error), flag));
}

}  // namespace

// Takes one piece per call. Between calls the state is the staged file, whose size says what has
// arrived, and the cancel flag under the id. The piece that completes the total also sends the
// file to the phone, so that call lasts as long as the upload itself.
Task<CommandResult> fm_upload_part(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "fm_upload_part";
    auto directory = arg<std::string>(args, "directory", cmd);
    if (!directory) co_return std::unexpected(directory.error());
    auto name = arg<std::string>(args, "name", cmd);
    if (!name) co_return std::unexpected(name.error());
    auto id = arg<std::string>(args, "id", cmd);
    if (!id) co_return std::unexpected(id.error());
    auto offset = arg<std::uint64_t>(args, "offset", cmd);
    if (!offset) co_return std::unexpected(offset.error());
    auto total = arg<std::uint64_t>(args, "total", cmd);
    if (!total) co_return std::unexpected(total.error());
    auto data = arg<std::string>(args, "data", cmd);
    if (!data) co_return std::unexpected(data.error());
    if (!plain_id(*id)) co_return std::unexpected(invalid_args("id", cmd, "letters, digits and \"-\" only, at most 64"));
    const std::string file_name = fs::path(*name).filename().string();
    // Comparing with the given name rejects every path: "a/b" has the file name "b", which
    // differs. The two dot names pass that comparison and are therefore listed on their own.
    if (file_name.empty() || file_name == "." || file_name == ".." || file_name != *name || !valid_utf8(file_name))
        co_return std::unexpected(invalid_args("name", cmd, "a plain file name is needed"));
    if (*total > MAX_LINK_UPLOAD)
        co_return std::unexpected(file_name + " is larger than the " + std::to_string(MAX_LINK_UPLOAD >> 30) +
                                  " GiB a browser upload may send");
    // Checked before decoding, so an oversized piece costs no further memory. Base64 turns 3 bytes
    // into 4 characters: 16,777,216 / 3 is 5,592,405 whole groups, times 4 plus 4 for the
    // remainder gives 22,369,624, the exact length of a full piece.
    if (data->size() > MAX_UPLOAD_PIECE / 3 * 4 + 4)
        co_return std::unexpected(invalid_args("data", cmd, "a piece is at most 16 MiB"));
    auto bytes = vb::base64_decode(*data);
    if (!bytes) co_return std::unexpected("Failed to decode base64: " + bytes.error());
    // The offset is compared first so that the subtraction cannot wrap, and adding offset and
    // size, which could overflow, is avoided. With a total of 10 and an offset of 8, at most 2
    // bytes fit.
    if (*offset > *total || bytes->size() > *total - *offset)
        co_return std::unexpected(invalid_args("data", cmd, "the pieces are longer than the total"));

    auto root = staging_root();
    if (!root) co_return std::unexpected(root.error());
    const fs::path folder = *root / *id;
    const fs::path staged = folder / file_name;
    auto flag = cancel_flag(*id);
    auto reporter = Progress::create(env.app, *id, "upload", file_name);
    // The flag outlives the single call, so a cancel sent between two pieces is found when the
    // next one arrives. That piece then clears the folder and ends the transfer.
    if (flag->load()) co_return drop_staged(folder, *id, reporter, flag, "cancelled");

    // Computed now because the bytes are moved into the job below and their size can no longer be
    // read afterwards.
    const std::uint64_t after = *offset + bytes->size();
    // The disk work blocks: on the blocking pool.
    auto job = [folder, staged, first = *offset == 0, offset = *offset, total = *total,
                bytes = std::move(*bytes)]() -> std::expected<void, std::string> {
        std::error_code ec;
        // A piece at offset 0 starts over: whatever an earlier attempt left under this id is
        // cleared first.
        if (first) {
            fs::remove_all(folder, ec);
            if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected("could not stage the upload: " + os_text(errno));
            // Refused before a byte is written: a half-staged file helps nobody.
            auto space = fs::space(folder, ec);
            // If the free space cannot be found out, the upload goes on, and a full disk shows up
            // as a write error instead.
            if (!ec && space.available < total)
                return std::unexpected("not enough space on this computer to stage " + staged.filename().string());
        }
        // The file's size must equal the offset, with a missing file counting as 0. After a first
        // piece of 1,000 bytes only offset 1,000 is accepted: a repeated piece or a gap is
        // refused, since appending it would spoil the file.
        auto have = fs::exists(staged, ec) ? fs::file_size(staged, ec) : 0;
        if (ec || have != offset) return std::unexpected(std::string("the upload's pieces arrived out of order"));
        std::ofstream f(staged, std::ios::binary | std::ios::app);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        f.close();
        // Looked at after the close, because buffered bytes may reach the disk only then and a
        // full disk would otherwise go unnoticed.
        if (!f) return std::unexpected("could not stage the upload: " + os_text(errno));
        return {};
    };
    auto written = co_await vb::spawn_blocking(std::move(job));
    // Any failure, a piece out of order included, discards the whole staged upload, so the console
    // has to begin again at offset 0.
    if (!written) co_return drop_staged(folder, *id, reporter, flag, written.error());
    if (after < *total) {
        // Each call makes a new reporter whose throttle starts a second back, so pieces are not
        // held back by the report of the previous one.
        reporter.tick(after, *total);
        // A null answer means that more pieces are expected; the last piece answers with the
        // transfer instead.
        co_return Json(nullptr);
    }
    // Whole: the staged file goes to the phone like any upload, under the same id.
    Json send = Json::object();
    send["directory"] = *directory;
    send["hostPath"] = staged.string();
    send["id"] = *id;
    auto sent = co_await fm_upload(send, env);
    std::error_code ec;
    // Done whether the phone took the file or not, since the staged copy has no further use either
    // way.
    fs::remove_all(folder, ec);
    if (!sent) co_return std::unexpected(sent.error());
    (*sent)["local_path"] = nullptr;  // the staged copy is gone
    co_return *sent;
}

// ---------------------------------------------------------------------------
// Download over the link (a console without a display saves through the browser)

namespace {

// 4 shifted by 20 is 4,194,304 bytes, counted before base64 makes the answer about a third longer.
constexpr std::size_t DOWNLOAD_PIECE = 4u << 20;

// The staged copies by transfer id, until the console has read them to the end, and
// when the console last read from each.
struct StagedDownload {
    fs::path file;
    std::chrono::steady_clock::time_point touched;
};

// The mutex covers the map and its times but not the files on disk, which are read and removed
// outside it.
struct StagedDownloads {
    std::mutex mutex;
    std::map<std::string, StagedDownload> files;
};

StagedDownloads& staged_downloads() {
    static StagedDownloads s;
    return s;
}

// Removes what was staged under `id`, the copy and its folder.
void drop_staged_download(const std::string& id) {
    fs::path folder;
    {
        auto& s = staged_downloads();
        std::lock_guard lock(s.mutex);
        auto it = s.files.find(id);
        if (it == s.files.end()) return;
        folder = it->second.file.parent_path();
        // The entry goes before the files do, so a new read finds no such download instead of a
        // folder half removed. The slow removal then runs without the lock and does not hold up
        // other downloads. An unknown id returns above without effect.
        s.files.erase(it);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// `total` is the size of the whole file, not of this piece, so the caller can tell whether the end
// has been reached.
struct Piece {
    std::string bytes;
    std::uint64_t total = 0;
};

// A page that went away leaves its copy unread: once nothing has been read from it
// for `keep`, it goes.
Task<void> expire_staged(std::string id, fs::path file, std::chrono::milliseconds keep) {
    // Starts as the full time and shrinks after each look to what is still left of it.
    auto wait = keep;
    for (;;) {
        co_await vb::sleep_for(wait);
        {
            auto& s = staged_downloads();
            std::lock_guard lock(s.mutex);
            auto it = s.files.find(id);
            if (it == s.files.end() || it->second.file != file) co_return;  // read, cancelled or staged anew
            const auto idle = std::chrono::steady_clock::now() - it->second.touched;
            if (idle < keep) {
                // The cast cuts off fractions of a millisecond, so one is added to avoid waking
                // just too early. If 14.9996 s are left, 14,999 ms plus 1 gives 15,000 ms.
                wait = std::chrono::duration_cast<std::chrono::milliseconds>(keep - idle) + std::chrono::milliseconds(1);
                continue;
            }
        }
        // The lock was released at the end of the block above. It has to be, because
        // drop_staged_download takes the same mutex, which a thread cannot lock twice.
        std::fprintf(stderr, "[files] the staged copy %s was not read for %lld s and is removed\n", id.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(keep).count()));
        drop_staged_download(id);
        co_return;
    }
}

}  // namespace

Task<CommandResult> fm_download_staged(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "fm_download_staged";
    auto location = arg<std::string>(args, "location", cmd);
    if (!location) co_return std::unexpected(location.error());
    auto id = arg<std::string>(args, "id", cmd);
    if (!id) co_return std::unexpected(id.error());
    if (!plain_id(*id)) co_return std::unexpected(invalid_args("id", cmd, "letters, digits and \"-\" only, at most 64"));

    auto root = staging_root("download");
    if (!root) co_return std::unexpected(root.error());
    // Clears an earlier copy under this id together with its entry. The removal below also covers
    // a folder that no entry names, and mkdir would fail if one were still there.
    drop_staged_download(*id);
    const fs::path folder = *root / *id;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (::mkdir(folder.c_str(), 0700) != 0) co_return std::unexpected("could not stage the download: " + os_text(errno));
    fs::path copy;
    auto copied = co_await download(env, std::move(*location), *id, std::nullopt, std::nullopt, folder, &copy);
    if (!copied) {
        fs::remove_all(folder, ec);
        co_return copied;
    }
    {
        auto& s = staged_downloads();
        std::lock_guard lock(s.mutex);
        // Entered only after the copy is complete, so fm_download_part cannot read a file that is
        // still growing. The idle time starts here as well.
        s.files[*id] = StagedDownload{copy, std::chrono::steady_clock::now()};
    }
    vb::spawn_detached(vb::runtime_executor(), expire_staged(*id, copy, file_options().staged_keep), "files");
    co_return copied;
}

Task<CommandResult> fm_download_part(const Json& args, CommandEnv) {
    constexpr std::string_view cmd = "fm_download_part";
    auto id = arg<std::string>(args, "id", cmd);
    if (!id) co_return std::unexpected(id.error());
    auto offset = arg<std::uint64_t>(args, "offset", cmd);
    if (!offset) co_return std::unexpected(offset.error());
    fs::path file;
    {
        auto& s = staged_downloads();
        std::lock_guard lock(s.mutex);
        auto it = s.files.find(*id);
        if (it == s.files.end()) co_return std::unexpected("no download is staged as " + *id);
        // Every request counts as a sign of life and puts off the removal by expire_staged, even
        // if the read itself then fails.
        it->second.touched = std::chrono::steady_clock::now();
        // The path is copied so that the disk can be read without the lock.
        file = it->second.file;
    }
    // The disk work blocks: on the blocking pool.
    auto job = [file, offset = *offset]() -> std::expected<Piece, std::string> {
        std::ifstream f(file, std::ios::binary);
        std::error_code ec;
        const auto total = fs::file_size(file, ec);
        if (!f || ec) return std::unexpected("could not read the staged download: " + os_text(ec ? ec.value() : errno));
        // An offset equal to the total is allowed and yields an empty piece marked as done, which
        // is also how an empty file is served.
        if (offset > total) return std::unexpected(std::string("the offset lies past the end of the download"));
        // The piece is cut at the end of the file. A file of 10 MiB is read as 4 MiB at offset 0,
        // 4 MiB at offset 4 MiB and 2 MiB at offset 8 MiB. The buffer gets its final size first
        // because the read fills it in place.
        Piece p{std::string(static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_PIECE, total - offset)), '\0'), total};
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
        if (!f) return std::unexpected("could not read the staged download: " + os_text(errno));
        return p;
    };
    auto piece = co_await vb::spawn_blocking(std::move(job));
    if (!piece) co_return std::unexpected(piece.error());
    const bool last = *offset + piece->bytes.size() >= piece->total;
    // The bytes are already in memory, so the copy can go before the answer leaves. Asking for the
    // last piece a second time therefore fails with no download staged.
    if (last) drop_staged_download(*id);
    Json answer = Json::object();
    answer["data"] = vb::base64_encode(piece->bytes);
    answer["total"] = piece->total;
    answer["done"] = last;
    co_return answer;
}

// ---------------------------------------------------------------------------
// Cancel and drag-out

CommandResult fm_cancel(const Json& args, CommandEnv) {
    auto id = arg<std::string>(args, "id", "fm_cancel");
    if (!id) return std::unexpected(id.error());
    // Creates the flag if the id is not known yet, so a cancel that overtakes the start of its
    // transfer is still seen by it. The call does not wait: the copy stops at its own next check.
    cancel_flag(*id)->store(true);
    // A copy staged for the console is not read any further.
    drop_staged_download(*id);
    return Json(nullptr);
}

Task<CommandResult> fm_start_drag(const Json& args, CommandEnv env) {
    auto local = arg<std::string>(args, "localPath", "fm_start_drag");
    if (!local) co_return std::unexpected(local.error());
    char resolved[PATH_MAX];
    // Resolves links and relative parts to one absolute path and fails if nothing exists there, so
    // the drag is handed the real file.
    if (!::realpath(local->c_str(), resolved))
        co_return std::unexpected(*local + " is not on this computer: " + os_text(errno));
    const std::string canonical(resolved);
    struct stat st {};
    // Only regular files may be dragged: folders, pipes and devices are refused.
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return std::unexpected(canonical + " is not a file");

    using Started = std::expected<void, std::string>;
    auto [tx, rx] = vb::Oneshot<Started>::make();
    // std::function needs a callable that can be copied, so the sender is held through a shared
    // pointer rather than moved into the lambda.
    auto sender = std::make_shared<vb::Oneshot<Started>::Sender>(std::move(tx));
    std::vector<std::string> items{canonical};
    std::function<void(Started)> started = [sender](Started r) { sender->send(std::move(r)); };
    auto scheduled = env.app->start_drag(env.window, std::move(items), std::string(drag_picture()), std::move(started));
    if (!scheduled) co_return std::unexpected(scheduled.error());
    sender.reset();  // the scheduled step holds the only sender now
    auto answer = co_await vb::with_timeout(rx.recv(), file_options().drag_wait);
    // The answer has three layers: no outer value means that the wait ran out, no inner value that
    // the callback went away without an answer, and the innermost holds the result of the drag
    // itself.
    if (!answer || !*answer) co_return std::unexpected(std::string("the drag never started"));
    if (!**answer) co_return std::unexpected((**answer).error());
    co_return Json(true);
}

// The names are what the console calls. fm_cancel is the one synchronous command: it sets a flag
// and drops a staged copy without awaiting anything.
void register_file_commands(Router& router) {
    router.add_async("fm_list", fm_list);
    router.add_async("fm_download", fm_download);
    router.add_async("fm_upload", fm_upload);
    router.add_async("fm_upload_part", fm_upload_part);
    router.add_async("fm_download_staged", fm_download_staged);
    router.add_async("fm_download_part", fm_download_part);
    router.add_sync("fm_cancel", fm_cancel);
    router.add_async("fm_start_drag", fm_start_drag);
}

}  // namespace app_lib::files
