// The receiver's resource folder and its executable.

#include "velmora_ios/uxplay.hpp"

#include "velmora_base/sync.hpp"

#include <cstdlib>
#include <unistd.h>

namespace velmora_ios::uxplay {

namespace fs = std::filesystem;

namespace {

// Whether `program` names an executable file: a path as it is, a bare name in a
// folder of PATH, as the spawn looks for it. Asked after a failed start, so a
// receiver that is not installed is told apart from one that would not start.
bool executable_found(const fs::path& program) {
    auto runnable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    if (program.has_parent_path()) return runnable(program);
    const char* search = std::getenv("PATH");
    std::string_view dirs = search ? search : "/bin:/usr/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (runnable((dir.empty() ? fs::path(".") : fs::path(dir)) / program)) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

velmora_base::SetOnce<fs::path>& resource_cell() {
    static velmora_base::SetOnce<fs::path> cell;
    return cell;
}

}  // namespace

void set_resource_dir(fs::path dir) { resource_cell().set(std::move(dir)); }

std::optional<fs::path> resource_dir() {
    if (const auto* dir = resource_cell().get()) return *dir;
    return std::nullopt;
}

fs::path uxplay_path() {
    if (auto dir = resource_dir()) {
        auto candidate = *dir / "resources" / "uxplay";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return "uxplay";
}

std::vector<std::string> uxplay_args(std::uint16_t port, std::string_view name, std::uint32_t fps) {
    return {"-n",  std::string(name), "-fps",   std::to_string(fps), "-as", "0", "-nohold",
            "-vrtp", "config-interval=1 ! udpsink host=127.0.0.1 port=" + std::to_string(port)};
}

std::expected<UxplayProcess, velmora_base::Failure> UxplayProcess::spawn(std::uint16_t port, std::string_view name,
                                                                         std::uint32_t fps,
                                                                         const velmora_base::asio::any_io_executor& ex) {
    const fs::path path = uxplay_path();
    velmora_base::Command cmd{.program = path.string(), .args = uxplay_args(port, name, fps)};
    auto child = velmora_base::spawn(ex, cmd);
    if (!child) {
        using velmora_base::FailureKind;
        const auto kind = executable_found(path) ? FailureKind::device_error : FailureKind::receiver_missing;
        return std::unexpected(
            velmora_base::Failure{kind, "failed to start uxplay (" + path.string() + "): " + child.error()});
    }
    return UxplayProcess(std::move(*child));
}

}  // namespace velmora_ios::uxplay
