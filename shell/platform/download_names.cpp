// The name a download is saved under. Apart from downloads.cpp because the window
// module compiles it too, without the rest of the program.
#include "downloads.hpp"

#include <string>

namespace app_lib::platform {
namespace fs = std::filesystem;

fs::path free_path(const fs::path& folder, std::string_view suggested) {
    // Only the last component counts: a page never picks the folder.
    std::string name = fs::path(std::string(suggested)).filename().string();
    if (name.empty() || name == "." || name == "..") name = "download";
    const fs::path plain(name);
    const std::string stem = plain.stem().string();
    const std::string ext = plain.extension().string();
    fs::path candidate = folder / plain;
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    return candidate;
}

}  // namespace app_lib::platform
