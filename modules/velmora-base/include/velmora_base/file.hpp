#pragma once
// Replacing a file whole: the new bytes go to a file of their own beside the old one,
// which is renamed over it once complete and on disk, so a crash or a full disk
// part-way leaves the old file or the new one, never a cut one.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velmora_base {

/// Writes `bytes` to `path`, whole or not at all. A symbolic link at `path` stays and
/// the file it names is replaced, as writing through the link would; an existing file
/// keeps its permission bits (and its owner where we may keep it), a new one gets
/// 0666 less the umask. The new bytes are written to a hidden file in the same folder
/// (".{name}.{random}.tmp"), which is gone again after any failure; the old file is
/// then as it was. Something that cannot be replaced (a device, a pipe) is written
/// into, as before. The folder must exist. Blocks: the file and the folder are synced.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora_base
