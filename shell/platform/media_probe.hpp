#pragma once
// What the native window's web view offers of the media the mirror needs (the
// video decoders, the recorder, the clipboard), asked once at start so that a
// machine without a decoder says so in the log instead of showing a black mirror.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::platform {

/// The body of the asynchronous function the shell runs in the main window once
/// its page has loaded: the console's own probe, whose answer is a JSON object
/// {"h264": bool, "h265": bool, "recorder": type or null, "clipboard": bool}.
extern const char* const MEDIA_PROBE_SCRIPT;

/// The log lines for the probe's answer (JSON text) or for the failure to run it
/// (`error`): first "[console] media: decoder h264=yes h265=no
/// recorder=video/mp4;codecs=avc1 clipboard=yes", then a hint for what is missing.
std::vector<std::string> media_log_lines(const std::optional<std::string>& answer, const std::string& error = {});

/// The folder of the program's own GStreamer elements: "resources/gstreamer" below
/// `resource_dir`.
std::filesystem::path gstreamer_plugin_dir(const std::filesystem::path& resource_dir);

/// The search path for GStreamer elements with `dir` first, ahead of `current`
/// (the inherited GST_PLUGIN_PATH, if any); `current` unchanged when it already
/// starts with `dir`.
std::string plugin_search_path(const std::filesystem::path& dir, const char* current);

/// Puts the program's GStreamer elements on the web processes' search path (they
/// inherit the environment). Call before the first web view is made, while the
/// process runs no other thread that reads the environment; nothing happens when
/// the folder does not exist.
void add_gstreamer_plugins(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace app_lib::platform
