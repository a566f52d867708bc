#pragma once
// Where the native window puts a file the console hands to it as a download (a
// recording too big to send over the link, or any save the link could not do): the
// application's save folder, under a name no file there has yet. A browser would
// ask or use its own folder; the window must not drop the file.
#include <filesystem>
#include <string_view>

namespace app_lib::platform {

/// The application's save folder; the temporary folder's "velmora" without HOME.
std::filesystem::path download_folder();

/// `suggested` reduced to a plain file name ("download" when nothing is left of it),
/// made free in `folder`: "a.webm", else "a (1).webm", "a (2).webm", ...
std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view suggested);

}  // namespace app_lib::platform
