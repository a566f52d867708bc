// The console's macro commands: the macro files in the folder the console names, and
// playback on whichever session is live (Android through the macro engine, the
// iPhone as bridge command lines).
#include "app_lib/macros.hpp"

#include "app_lib/session_commands.hpp"
#include "ios_input.hpp"
#include "velmora_base/file.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_core/json.hpp"
#include "velmora_ios/hid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace app_lib::macros {
namespace vb = velmora_base;
namespace fs = std::filesystem;
namespace cj = velmora_core::json;
namespace hid = velmora_ios::hid;
using vb::Task;

namespace {

// Serves macros as files on disk and as timed playback. The commands that touch files check their
// arguments first, then hand a closure with its own copies to spawn_blocking, where plain
// functions do the disk work and done() turns their outcome into a command result. A macro is
// known by its name: macro_path derives the file from it, so saving, loading, renaming and
// deleting all arrive at the same place. Playback takes a live Android session first and the
// iPhone one otherwise, and both watch one shared flag that play_macro lowers and stop_macro
// raises.
constexpr std::string_view ORDER_FILE = "_order.json";
constexpr std::string_view NO_INPUT = "Input control is not supported for this iOS session (no HID bridge detected)";

std::string errno_text(int err) { return vb::os_error_text(err); }
std::string ec_text(const std::error_code& ec) { return vb::os_error_text(ec.value()); }

// Returns the file's bytes unchanged, or the system's text for the error. The descriptor is closed
// by hand, so each way out after the open has to close it.
std::expected<std::string, std::string> read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::string out;
    struct stat st {};
    // The size is only a hint that saves reallocations. The read loop alone decides where the file
    // ends, so a failed fstat or a size of 0 does no harm.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal came before any data was read; nothing is lost by reading again.
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Done create_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories returns false for a folder that already exists, so only the error code
    // tells a failure.
    if (ec) return std::unexpected(ec_text(ec));
    return {};
}

std::string pretty_list(const std::vector<std::string>& names) {
    // Starts as an array, so an empty order is still written as a list and can be read back as
    // one.
    cj::Json list = cj::Json::array();
    for (const auto& n : names) list.push_back(n);
    return cj::write_pretty(list);
}

}  // namespace

Json to_json(const MacroInfo& info) { return Json{{"name", info.name}, {"event_count", info.event_count}}; }

// Keeps ASCII letters, digits, "-", "_" and spaces, turns each other character into "_", cuts the
// outer spaces and adds ".json". With "/" and "." replaced, the result is a direct child of the
// folder: " a/b.c " becomes "a_b_c.json".
fs::path macro_path(const fs::path& dir, std::string_view name) {
    // Walks the UTF-8 text by scalar values: one "_" for each character, however many
    // bytes it takes. Bytes that are not UTF-8 count one each.
    std::string out;
    out.reserve(name.size() + 5);
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == ' ';
        out.push_back(keep ? static_cast<char>(c) : '_');
        std::size_t len = 1;
        // The lead byte gives the length of the sequence. Bytes that cannot lead one (0x80 to
        // 0xC1, 0xF5 and up) stay at length 1.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        // Only continuation bytes that are really there are skipped, so a sequence cut short does
        // not swallow the next character: E2 82 followed by "a" has a length of 3 by its lead
        // byte, stops at 2, and gives "_a".
        if (len > 1) {
            std::size_t j = 1;
            while (j < len && i + j < name.size() && (static_cast<unsigned char>(name[i + j]) & 0xC0) == 0x80) ++j;
            len = j;
        }
        i += len;
    }
    auto first = out.find_first_not_of(' ');
    // Without the npos case, substr would throw for a name that is empty or all spaces; such a
    // name ends up as ".json".
    auto trimmed = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(' ') - first + 1);
    return dir / (trimmed + ".json");
}

Done write_file_replacing(const fs::path& target, std::string_view bytes) {
    if (auto written = vb::replace_file(target, bytes); !written) return std::unexpected(ec_text(written.error()));
    return {};
}

// A missing folder is an empty list, not an error. A macro file that cannot be read or parsed is
// left out, while an order file that exists but cannot be read fails the whole listing.
std::expected<std::vector<MacroInfo>, std::string> list_macro_files(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return std::vector<MacroInfo>{};

    std::vector<std::string> order;
    const fs::path order_path = dir / ORDER_FILE;
    if (fs::exists(order_path, ec)) {
        auto text = read_text(order_path);
        if (!text) return std::unexpected(text.error());
        // A malformed order file is not an error: the names are moved over only when the whole
        // document converts to a list of strings. Otherwise the order stays empty and the macros
        // come in directory order.
        if (auto doc = cj::parse(*text)) {
            std::vector<std::string> names;
            if (cj::read(*doc, names)) order = std::move(names);
        }
    }

    std::vector<MacroInfo> out;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec_text(ec));
        std::string file = vb::lossy_utf8(it->path().filename().native());
        // The order file lies in the same folder with the same ending, so it has to be excluded by
        // name.
        if (file.size() < 5 || !file.ends_with(".json") || file == ORDER_FILE) continue;
        auto text = read_text(it->path());
        if (!text) continue;
        auto macro = me::parse_macro(*text);
        if (!macro) continue;
        // The name comes from inside the file, not from the file name, which may have lost
        // characters in macro_path.
        out.push_back(MacroInfo{std::move(macro->name), macro->events.size()});
    }
    // A failed increment makes the iterator equal to the end one and so ends the loop; its error
    // is picked up here.
    if (ec) return std::unexpected(ec_text(ec));

    if (!order.empty()) {
        // Unlisted names get order.size() and so sort behind the listed ones. With the order b, a
        // and the files a, b, c the keys are 1, 0, 2, which gives b, a, c. A name listed twice
        // counts at its first place.
        auto position = [&](const std::string& name) {
            auto at = std::find(order.begin(), order.end(), name);
            return static_cast<std::size_t>(at - order.begin());  // order.size() when unlisted
        };
        std::vector<std::pair<std::size_t, MacroInfo>> keyed;
        keyed.reserve(out.size());
        // The position is worked out before the pair is built, so the name is read while the entry
        // still holds it.
        for (auto& info : out) keyed.emplace_back(position(info.name), std::move(info));
        // Stable, because the unlisted macros share one key and keep their directory order only
        // that way.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.clear();
        for (auto& [_, info] : keyed) out.push_back(std::move(info));
    }
    return out;
}

// The two prefixes tell a file that cannot be read from one with bad content. A macro that does
// not exist is reported as a read failure.
std::expected<me::Macro, std::string> load_macro_file(const fs::path& dir, std::string_view name) {
    auto text = read_text(macro_path(dir, name));
    if (!text) return std::unexpected("Failed to read macro: " + text.error());
    auto macro = me::parse_macro(*text);
    if (!macro) return std::unexpected("Failed to parse macro: " + macro.error());
    return macro;
}

// The path comes from the macro's own name, so saving under a name that is already in use replaces
// that file.
Done save_macro_file(const fs::path& dir, const me::Macro& macro) {
    if (auto r = create_folder(dir); !r) return r;
    return write_file_replacing(macro_path(dir, macro.name), me::write_pretty(macro));
}

// Rewrites the macro instead of just moving the file, because the listing shows the name stored
// inside it. The order file is not touched, so the macro sorts as unlisted until an order with its
// new name is saved.
Done rename_macro_file(const fs::path& dir, std::string_view old_name, std::string_view new_name) {
    const fs::path old_path = macro_path(dir, old_name);
    std::error_code ec;
    if (!fs::exists(old_path, ec)) return std::unexpected("Macro '" + std::string(old_name) + "' not found");
    const fs::path new_path = macro_path(dir, new_name);
    // Paths are compared, not names: "a?" and "a/" both lead to "a_.json". In that case only the
    // name inside the file changes, and the removal below must not run, as it would delete the
    // file just written.
    const bool same_file = new_path == old_path;
    // Another macro's file is never overwritten by a rename.
    if (!same_file && fs::exists(fs::symlink_status(new_path, ec)))
        return std::unexpected("Macro '" + std::string(new_name) + "' already exists");
    auto text = read_text(old_path);
    if (!text) return std::unexpected(text.error());
    auto macro = me::parse_macro(*text);
    if (!macro) return std::unexpected(macro.error());
    macro->name = std::string(new_name);
    // The new file is written before the old one is removed, so a failed write leaves the old
    // macro in place.
    if (auto r = write_file_replacing(new_path, me::write_pretty(*macro)); !r) return r;
    if (!same_file) {
        fs::remove(old_path, ec);
        if (ec) return std::unexpected(ec_text(ec));
    }
    return {};
}

Done delete_macro_file(const fs::path& dir, std::string_view name) {
    const fs::path path = macro_path(dir, name);
    std::error_code ec;
    // Looks at the entry itself, not at what a link points to, so a dangling link is found and
    // removed too. A file that is already gone counts as deleted.
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    fs::remove(path, ec);
    if (ec) return std::unexpected(ec_text(ec));
    return {};
}

// The names are stored as given, without a check against the files; the listing passes over names
// that have no macro.
Done save_macros_order(const fs::path& dir, const std::vector<std::string>& order) {
    if (auto r = create_folder(dir); !r) return r;
    return write_file_replacing(dir / ORDER_FILE, pretty_list(order));
}

// Sends the events one after another, each at its time. A stop ends the playback early but still
// as a success, while a line that cannot be mapped or sent ends it with that error.
Task<Done> play_ios_events(std::vector<me::TimedEvent> events, IosPlaybackPort port, me::StopPredicate stop) {
    std::uint64_t previous = 0;
    std::optional<std::pair<double, double>> held;
    for (const auto& timed : events) {
        if (stop()) break;
        // Timestamps count from the start, so the wait is the difference to the event before: 100,
        // 250, 250 wait 100, 150 and 0 ms. The comparison also keeps the unsigned subtraction from
        // wrapping when a timestamp goes backwards.
        if (timed.timestamp_ms > previous && !co_await me::wait_or_stop(timed.timestamp_ms - previous, stop)) break;
        previous = timed.timestamp_ms;

        // Starts as a success, so an event kind that sends nothing passes the check at the end of
        // the loop.
        Done r;
        const auto& kind = timed.event.kind;
        // Each action but "up" counts as a finger on the screen, and its latest point is
        // remembered for the lift after the loop.
        if (const auto* t = std::get_if<me::MacroEvent::Touch>(&kind)) {
            if (t->action == "up")
                held.reset();
            else
                held = std::pair{t->x, t->y};
            auto line = hid::map_touch(t->action, t->x, t->y);
            if (!line) co_return std::unexpected(line.error());
            r = co_await port.send_line(std::move(*line));
        } else if (const auto* k = std::get_if<me::MacroEvent::Key>(&kind)) {
            // One "K" line types a whole keystroke, whatever the recorded action.
            auto line = hid::map_key(k->keycode);
            if (!line) co_return std::unexpected(line.error());
            r = co_await port.send_line(std::move(*line));
        } else if (const auto* s = std::get_if<me::MacroEvent::Scroll>(&kind)) {
            r = co_await port.send_line(hid::map_scroll(s->dx, s->dy));
        } else if (const auto* x = std::get_if<me::MacroEvent::Text>(&kind)) {
            r = co_await port.deliver_text(x->text);
        } else if (const auto* b = std::get_if<me::MacroEvent::Button>(&kind)) {
            // This button is played as a series of lines with pauses. The stop flag is not looked
            // at inside the series, so once begun it is not cut halfway by a stop; a failed line
            // leaves the inner loop and is returned by the check below.
            if (b->button == "recents") {
                for (auto& [line, pause] : hid::app_switcher_gesture()) {
                    r = co_await port.send_line(line);
                    if (!r) break;
                    if (pause.count() > 0) co_await port.pause(pause);
                }
            } else {
                auto line = hid::map_button(b->button);
                if (!line) co_return std::unexpected(line.error());
                r = co_await port.send_line(std::move(*line));
            }
        }
        // Wait events pass: on an iPhone only the timestamps pace a playback.
        if (!r) co_return r;
    }
    // Reached by a stop or by the end of the list. If the recording was cut between "down" and
    // "up", the finger is lifted at its last known point, so that it does not stay pressed on the
    // phone.
    if (held) {
        auto line = hid::map_touch("up", held->first, held->second);
        if (!line) co_return std::unexpected(line.error());
        co_return co_await port.send_line(std::move(*line));
    }
    co_return Done{};
}

namespace {

// Commands without a value answer JSON null on success.
CommandResult done(const Done& r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

Task<CommandResult> get_default_macros_dir(const Json&, CommandEnv env) {
    auto data = env.app->app_data_dir();
    if (!data) co_return std::unexpected(std::string("the application data directory cannot be determined"));
    // Only names the folder; it is created when the first macro or order is saved.
    co_return Json(vb::lossy_utf8((*data / "macros").native()));
}

Task<CommandResult> list_macro_files_cmd(const Json& args, CommandEnv) {
    auto dir = arg<std::string>(args, "dir", "list_macro_files");
    if (!dir) co_return std::unexpected(dir.error());
    // The closure owns its path, since it runs on another thread and should not reach back into
    // the coroutine.
    auto job = [dir = fs::path(*dir)]() -> CommandResult {
        auto list = list_macro_files(dir);
        if (!list) return std::unexpected(list.error());
        Json out = Json::array();
        for (const auto& info : *list) out.push_back(to_json(info));
        return out;
    };
    co_return co_await vb::spawn_blocking(std::move(job));
}

Task<CommandResult> load_macro_file_cmd(const Json& args, CommandEnv) {
    constexpr std::string_view cmd = "load_macro_file";
    auto dir = arg<std::string>(args, "dir", cmd);
    if (!dir) co_return std::unexpected(dir.error());
    auto name = arg<std::string>(args, "name", cmd);
    if (!name) co_return std::unexpected(name.error());
    auto job = [dir = fs::path(*dir), name = *name]() -> CommandResult {
        auto macro = load_macro_file(dir, name);
        if (!macro) return std::unexpected(macro.error());
        return me::to_json(*macro);
    };
    co_return co_await vb::spawn_blocking(std::move(job));
}

Task<CommandResult> save_macro_file_cmd(const Json& args, CommandEnv) {
    constexpr std::string_view cmd = "save_macro_file";
    auto dir = arg<std::string>(args, "dir", cmd);
    if (!dir) co_return std::unexpected(dir.error());
    auto data = arg<Json>(args, "macroData", cmd);
    if (!data) co_return std::unexpected(data.error());
    me::Macro macro;
    // The data is converted before the job is made, so a malformed macro is refused without
    // touching the disk.
    if (auto r = me::read(*data, macro); !r) co_return std::unexpected(invalid_args("macroData", cmd, r.error()));
    auto job = [dir = fs::path(*dir), macro = std::move(macro)] { return done(save_macro_file(dir, macro)); };
    co_return co_await vb::spawn_blocking(std::move(job));
}

Task<CommandResult> rename_macro_file_cmd(const Json& args, CommandEnv) {
    constexpr std::string_view cmd = "rename_macro_file";
    auto dir = arg<std::string>(args, "dir", cmd);
    if (!dir) co_return std::unexpected(dir.error());
    auto old_name = arg<std::string>(args, "oldName", cmd);
    if (!old_name) co_return std::unexpected(old_name.error());
    auto new_name = arg<std::string>(args, "newName", cmd);
    if (!new_name) co_return std::unexpected(new_name.error());
    auto job = [dir = fs::path(*dir), o = *old_name, n = *new_name] { return done(rename_macro_file(dir, o, n)); };
    co_return co_await vb::spawn_blocking(std::move(job));
}

Task<CommandResult> delete_macro_file_cmd(const Json& args, CommandEnv) {
    constexpr std::string_view cmd = "delete_macro_file";
    auto dir = arg<std::string>(args, "dir", cmd);
    if (!dir) co_return std::unexpected(dir.error());
    auto name = arg<std::string>(args, "name", cmd);
    if (!name) co_return std::unexpected(name.error());
    auto job = [dir = fs::path(*dir), name = *name] { return done(delete_macro_file(dir, name)); };
    co_return co_await vb::spawn_blocking(std::move(job));
}

Task<CommandResult> save_macros_order_cmd(const Json& args, CommandEnv) {
    constexpr std::string_view cmd = "save_macros_order";
    auto dir = arg<std::string>(args, "dir", cmd);
    if (!dir) co_return std::unexpected(dir.error());
    auto raw = arg<Json>(args, "order", cmd);
    if (!raw) co_return std::unexpected(raw.error());
    std::vector<std::string> order;
    // A list that does not convert is refused as a whole, and the saved order stays as it was.
    if (auto r = cj::read(*raw, order); !r) co_return std::unexpected(invalid_args("order", cmd, r.error()));
    auto job = [dir = fs::path(*dir), order = std::move(order)] { return done(save_macros_order(dir, order)); };
    co_return co_await vb::spawn_blocking(std::move(job));
}

// Plays the events passed in the call, not a saved file, and answers only when the playback has
// ended or failed.
Task<CommandResult> play_macro(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "play_macro";
    auto raw = arg<Json>(args, "events", cmd);
    if (!raw) co_return std::unexpected(raw.error());
    std::vector<me::TimedEvent> events;
    if (auto r = cj::read(*raw, events); !r) co_return std::unexpected(invalid_args("events", cmd, r.error()));

    auto state = env.app->shared_state();
    // An earlier stop leaves the flag raised, which would end this playback at once. It is lowered
    // before the wait for the session lock, so a stop that arrives during that wait still counts.
    state->macro_stop->store(false);
    me::StopPredicate stop = [flag = state->macro_stop] { return flag->load(); };
    {
        // The whole Android playback holds the session: other input waits for its end,
        // and the screen size cannot change under it.
        auto lock = co_await state->scrcpy_session->mutex.lock();
        if (auto& s = state->scrcpy_session->value) {
            auto control = s->control;
            auto [width, height] = s->screen_size;
            auto r = co_await me::play_events(control, width, height, std::move(events), stop);
            co_return done(r);
        }
    }
    bool input = false;
    {
        // Held only for this check, unlike the Android lock above. Either way in is enough: a
        // bridge with a session, or a tunnel that is ready for input.
        auto lock = co_await state->ios_session->mutex.lock();
        if (auto& s = state->ios_session->value)
            input = (s->bridge && s->bridge->session) || (s->tunnel_handle && s->tunnel_handle->input_ready());
    }
    if (!input) co_return std::unexpected(std::string(NO_INPUT));
    IosPlaybackPort port{
        .send_line = [state](std::string line) -> Task<Done> {
            co_return co_await ios_input::ios_hid_send(state, std::move(line));
        },
        .deliver_text =
            [state](std::string text) -> Task<Done> {
            TextInputMethod method;
            {
                // Read anew for each text event, so a changed preference applies from the next
                // text on. The lock ends before the co_await, because a std::mutex must be
                // unlocked by the thread that locked it and a coroutine may resume on another.
                std::lock_guard lock(state->text_default->mutex);
                method = state->text_default->value;
            }
            co_return co_await ios_input::ios_deliver_text(state, std::move(text), method, false);
        },
        .pause = [](std::chrono::milliseconds d) { return vb::sleep_for(d); },
    };
    auto played = co_await play_ios_events(std::move(events), std::move(port), std::move(stop));
    co_return done(played);
}

}  // namespace

// Where a handler reads arguments, the name it is registered under is the same text it passes on
// for its argument errors.
void register_macro_commands(Router& router) {
    router.add_async("get_default_macros_dir", get_default_macros_dir);
    router.add_async("list_macro_files", list_macro_files_cmd);
    router.add_async("load_macro_file", load_macro_file_cmd);
    router.add_async("save_macro_file", save_macro_file_cmd);
    router.add_async("rename_macro_file", rename_macro_file_cmd);
    router.add_async("delete_macro_file", delete_macro_file_cmd);
    router.add_async("save_macros_order", save_macros_order_cmd);
    router.add_async("play_macro", play_macro);
    // Answered at once on the main thread: it only raises the flag that a running
    // playback looks at between events and wait slices.
    router.add_sync("stop_macro", [](const Json&, CommandEnv env) -> CommandResult {
        // With no playback running this has no lasting effect, as the next play_macro lowers the
        // flag again.
        env.app->shared_state()->macro_stop->store(true);
        return Json(nullptr);
    });
}

}  // namespace app_lib::macros
