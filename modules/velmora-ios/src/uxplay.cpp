// The receiver's resource folder and its executable.

#include "velmora_ios/uxplay.hpp"

#include "velmora_base/sync.hpp"

namespace velmora_ios::uxplay {

namespace fs = std::filesystem;

namespace {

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

std::expected<UxplayProcess, std::string> UxplayProcess::spawn(std::uint16_t port, std::string_view name,
                                                               std::uint32_t fps,
                                                               const velmora_base::asio::any_io_executor& ex) {
    const fs::path path = uxplay_path();
    velmora_base::Command cmd{.program = path.string(), .args = uxplay_args(port, name, fps)};
    auto child = velmora_base::spawn(ex, cmd);
    if (!child) return std::unexpected("failed to start uxplay (" + path.string() + "): " + child.error());
    return UxplayProcess(std::move(*child));
}

}  // namespace velmora_ios::uxplay
