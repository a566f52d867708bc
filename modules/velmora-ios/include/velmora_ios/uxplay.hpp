#pragma once
// Where the AirPlay receiver is found (the application's resource folder, handed
// over once at start-up) and the receiver executable, started as a child process
// that sends the mirrored screen as H.264 in RTP to a local UDP port.

#include "velmora_base/failure.hpp"
#include "velmora_base/process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_ios::uxplay {

/// Called by the shell at start-up with the resource folder; later calls are ignored.
void set_resource_dir(std::filesystem::path dir);
/// The folder handed to `set_resource_dir`, if any.
std::optional<std::filesystem::path> resource_dir();

/// RESOURCE/resources/uxplay when that file exists, otherwise the bare name
/// "uxplay" (looked up on the search path).
std::filesystem::path uxplay_path();

/// The executable's arguments, in order: -n name -fps fps -as 0 -nohold -vrtp
/// "config-interval=1 ! udpsink host=127.0.0.1 port={port}".
std::vector<std::string> uxplay_args(std::uint16_t port, std::string_view name, std::uint32_t fps);

/// The receiver executable, running. Its standard streams are the parent's; the
/// caller ends it (`child().kill()`), nothing here does.
class UxplayProcess {
public:
    /// Starts `uxplay_path()` sending RTP to 127.0.0.1:`port` (a UDP socket the caller
    /// bound). The child's waits run on `ex`. Failure: "failed to start uxplay ({path}):
    /// {os error}", with nothing left running; kind `receiver_missing` when no such
    /// executable is there to run, else `device_error`.
    static std::expected<UxplayProcess, velmora_base::Failure> spawn(
        std::uint16_t port, std::string_view name, std::uint32_t fps,
        const velmora_base::asio::any_io_executor& ex = velmora_base::runtime_executor());

    velmora_base::Child& child() { return child_; }

private:
    explicit UxplayProcess(velmora_base::Child child) : child_(std::move(child)) {}
    velmora_base::Child child_;
};

}  // namespace velmora_ios::uxplay
