#pragma once
// Files this computer receives from a phone: the side file and its move into place,
// shared with the console's copies.

#include "velmora_core/files.hpp"

namespace velmora_mcp::local_files {

namespace fs = std::filesystem;

using velmora_core::files::create_part_file;
using velmora_core::files::place_without_replacing;

}  // namespace velmora_mcp::local_files
