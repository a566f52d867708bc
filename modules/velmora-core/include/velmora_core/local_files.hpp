#pragma once
// Files this computer receives from a phone: the side file a copy is written to and
// its move into place, neither ever replacing a file that is already there. Shared by
// the agent's and the console's Android pulls and the iPhone download.

#include <expected>
#include <filesystem>
#include <string>

namespace velmora_core::local_files {

namespace fs = std::filesystem;

/// Creates, exclusively, a free empty side file "{dest name}.part" beside `dest`
/// ("{name} (n).ext.part" when taken). The OS error text when it cannot.
std::expected<fs::path, std::string> create_part_file(const fs::path& dest);

/// Moves `part` to `dest`, or, when something has appeared there meanwhile, to the
/// next free name for `name` in `folder`; never replaces a file. The final path, or
/// the error text (the side file then stays where it is).
std::expected<fs::path, std::string> place_without_replacing(const fs::path& part, const fs::path& folder,
                                                              const std::string& name, fs::path dest);

}  // namespace velmora_core::local_files
