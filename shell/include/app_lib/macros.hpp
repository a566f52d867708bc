#pragma once
// The console's macros: one JSON file per macro in a folder the console names, an
// order index beside them, and the iPhone half of playback (the Android half is the
// macro engine's). Every file function blocks: the commands run them on the
// blocking pool.
#include "app_lib/router.hpp"
#include "velmora_core/macro_engine.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::macros {

namespace me = velmora_core::macro_engine;
using Done = std::expected<void, std::string>;

/// One line of the listing: the name inside the file and its number of events.
struct MacroInfo {
    std::string name;
    std::uint64_t event_count = 0;
    bool operator==(const MacroInfo&) const = default;
};
Json to_json(const MacroInfo& info);

/// The file of a macro: every character but ASCII letters, digits, "-", "_" and
/// space becomes one "_", the ends are trimmed, ".json" is appended.
std::filesystem::path macro_path(const std::filesystem::path& dir, std::string_view name);

/// Replaces `target`'s whole content with `bytes` without ever leaving it half
/// written: a new file beside it is written, synced and renamed over it. On failure
/// the old file is untouched and the new one removed; the error is the OS's text.
Done write_file_replacing(const std::filesystem::path& target, std::string_view bytes);

/// The macros of `dir` in folder order, stably sorted by "_order.json" when that is a
/// list of texts. Files that cannot be read or are no macro are left out; a missing
/// folder lists as empty.
std::expected<std::vector<MacroInfo>, std::string> list_macro_files(const std::filesystem::path& dir);
/// "Failed to read macro: {}" or "Failed to parse macro: {}" on failure.
std::expected<me::Macro, std::string> load_macro_file(const std::filesystem::path& dir, std::string_view name);
/// Creates the folder when needed and replaces the macro's file.
Done save_macro_file(const std::filesystem::path& dir, const me::Macro& macro);
/// "Macro '{}' not found" without an old file; "Macro '{}' already exists" when the
/// new name's file is another macro's (nothing changes then). A name that maps to
/// the same file rewrites it in place.
Done rename_macro_file(const std::filesystem::path& dir, std::string_view old_name, std::string_view new_name);
/// A missing file is no error.
Done delete_macro_file(const std::filesystem::path& dir, std::string_view name);
/// Writes "_order.json" with the names exactly as given.
Done save_macros_order(const std::filesystem::path& dir, const std::vector<std::string>& order);

/// What an iPhone playback needs of the session: one bridge command line delivered,
/// one text delivered (Enter off, the default text method), and the pause between
/// the steps of a gesture.
struct IosPlaybackPort {
    std::function<velmora_base::Task<Done>(std::string line)> send_line;
    std::function<velmora_base::Task<Done>(std::string text)> deliver_text;
    std::function<velmora_base::Task<void>(std::chrono::milliseconds)> pause;
};

/// Plays `events` once as bridge command lines at their recorded pace; wait events
/// are skipped. A touch left down is lifted after the last event or a stop, not after
/// a failure. The answer is the first failure's text.
velmora_base::Task<Done> play_ios_events(std::vector<me::TimedEvent> events, IosPlaybackPort port,
                                         me::StopPredicate stop);

void register_macro_commands(Router& router);

}  // namespace app_lib::macros
