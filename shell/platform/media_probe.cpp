/*
 * Words the answer of the page's media probe as log lines, and puts the application's own
 * GStreamer plugin directory at the front of GST_PLUGIN_PATH. The two halves share no state.
 * GStreamer reads that variable when it initialises, so add_gstreamer_plugins has to run before
 * then in the same process.
 */
#include "media_probe.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace app_lib::platform {

namespace fs = std::filesystem;

// The console's script may still be on its way when the page reports its load:
// wait for its probe for up to 15 s.
const char* const MEDIA_PROBE_SCRIPT =
    "for (let i = 0; i < 150 && typeof window.velmoraMediaProbe !== 'function'; i++)\n"
    "  await new Promise((resolve) => setTimeout(resolve, 100));\n"
    "if (typeof window.velmoraMediaProbe !== 'function') return null;\n"
    "return JSON.stringify(await window.velmoraMediaProbe());";

namespace {

// Anything but a true boolean counts as a missing facility.
bool flag(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

const char* yes_no(bool v) { return v ? "yes" : "no"; }

}  // namespace

std::vector<std::string> media_log_lines(const std::optional<std::string>& answer, const std::string& error) {
    const std::string tag = "[console] media: ";
    if (!answer) return {tag + "probe failed: " + (error.empty() ? "the page offers no probe" : error)};
    // With exceptions turned off, malformed text gives a discarded value, which is no object
    // either, so the one check below covers both cases.
    auto j = nlohmann::json::parse(*answer, nullptr, false);
    if (!j.is_object()) return {tag + "probe failed: unreadable answer"};
    auto rec = j.find("recorder");
    // An absent, empty or non-text recorder becomes "none", the same word the last check looks
    // for.
    std::string recorder = rec != j.end() && rec->is_string() && !rec->get<std::string>().empty()
                               ? rec->get<std::string>()
                               : std::string("none");
    bool h264 = flag(j, "h264");
    bool h265 = flag(j, "h265");
    // An answer of {"h264":true,"recorder":""} logs h264=yes h265=no recorder=none clipboard=no,
    // then one line for H.265 and one for the recorder.
    std::vector<std::string> lines{tag + "decoder h264=" + yes_no(h264) + " h265=" + yes_no(h265) +
                                   " recorder=" + recorder + " clipboard=" + yes_no(flag(j, "clipboard"))};
    // The web view decodes through GStreamer; name what to install.
    if (!h264 || !h265) {
        std::string what = !h264 && !h265 ? "H.264 and H.265" : !h264 ? "H.264" : "H.265";
        lines.push_back(tag + "the window cannot decode " + what +
                        " video: GStreamer lacks its decoder or parser (Debian packages gstreamer1.0-libav and "
                        "gstreamer1.0-plugins-bad)");
    }
    if (recorder == "none") lines.push_back(tag + "the window cannot record the screen");
    return lines;
}

fs::path gstreamer_plugin_dir(const fs::path& resource_dir) { return resource_dir / "resources" / "gstreamer"; }

std::string plugin_search_path(const fs::path& dir, const char* current) {
    std::string first = dir.string();
    // Joining an empty value would leave a stray colon at the end, so the directory stands alone.
    if (!current || !*current) return first;
    std::string now = current;
    // Keeps a repeated call from adding the directory twice. The colon matters: with first "/a",
    // "/a:/b" stays as it is, while "/ab" becomes "/a:/ab".
    if (now == first || now.starts_with(first + ":")) return now;
    return first + ":" + now;
}

void add_gstreamer_plugins(const std::optional<fs::path>& resource_dir) {
    if (!resource_dir) return;
    fs::path dir = gstreamer_plugin_dir(*resource_dir);
    std::error_code ec;
    // The error_code form returns false instead of throwing when the path cannot be examined, and
    // the environment is then left untouched.
    if (!fs::is_directory(dir, ec)) return;
    ::setenv("GST_PLUGIN_PATH", plugin_search_path(dir, std::getenv("GST_PLUGIN_PATH")).c_str(), 1);
}

}  // namespace app_lib::platform
