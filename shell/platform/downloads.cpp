/*
 * Asks for the save folder anew on each call, and names the temporary fallback without creating
 * it.
 */
#include "downloads.hpp"

#include "app_lib/lib.hpp"

namespace app_lib::platform {
namespace fs = std::filesystem;

fs::path download_folder() {
    if (auto folder = default_save_folder()) return *folder;
    return fs::temp_directory_path() / "velmora";
}

}  // namespace app_lib::platform
