#pragma once
// The scrcpy server session: pushing and starting the server on a phone, accepting
// its sockets in order (video, audio, control) and reading the video header; and
// stopping it again. What the server sends afterwards belongs to the callers.

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora_core::scrcpy {

namespace asio = boost::asio;
using velmora_base::Task;

/// The user's mirroring settings. Every field is required when read from JSON; the
/// console supplies its presets, the agent server its own fixed values.
struct StreamSettings {
    std::uint32_t max_size = 0;
    std::uint32_t max_fps = 0;
    std::uint32_t video_bit_rate = 0;  // bits per second
    std::string video_codec;           // "h264", "h265", "av1"
    bool audio = false;
};

/// Reads the settings object with the house JSON field reader: "missing field `{}`",
/// "duplicate field `{}`", "invalid type: {}, expected struct StreamSettings" and the
/// field texts ("invalid value: integer `-1`, expected u32", ...). Other keys are ignored.
std::expected<StreamSettings, std::string> read_stream_settings(const nlohmann::ordered_json& value);

/// Parses JSON text and reads it as settings (a repeated key is refused).
std::expected<StreamSettings, std::string> parse_stream_settings(std::string_view json_text);

/// True for a codec name that may enter the phone's shell: one or more of [a-z0-9].
bool valid_video_codec(std::string_view codec);

/// The server's command line, one argument of adb shell. Refuses a codec name that
/// `valid_video_codec` rejects, since the phone's shell would read it.
std::expected<std::string, std::string> server_command_line(const StreamSettings& settings);

/// What one line of the server's output (its standard output or error) becomes on our
/// standard error: `prefix`, the line without a carriage return at its end, made
/// valid UTF-8, and one line feed. Lines are cut at their line feeds, and at 1 MiB
/// when no line feed comes.
std::string output_line(std::string_view prefix, std::string_view line);

/// The header the server sends first on the video socket: the phone's name (64 bytes,
/// NUL-padded), the codec id and the initial size, big-endian.
inline constexpr std::size_t video_header_len = 64 + 4 + 4 + 4;
struct VideoHeader {
    std::string device_name;  // up to the first NUL, invalid UTF-8 replaced
    std::uint32_t codec_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
VideoHeader parse_video_header(std::span<const std::uint8_t, video_header_len> bytes);

inline constexpr std::uint16_t default_port = 27183;
inline constexpr std::string_view server_device_path = "/data/local/tmp/scrcpy-server.jar";
inline constexpr std::string_view tunnel_socket_name = "localabstract:scrcpy";

/// Time limits of one start, each counted from the start of its own step. The
/// defaults are the real ones; tests shorten them.
struct StartLimits {
    std::chrono::steady_clock::duration video_accept = std::chrono::seconds(10);
    std::chrono::steady_clock::duration audio_accept = std::chrono::seconds(5);
    std::chrono::steady_clock::duration control_accept = std::chrono::seconds(5);
    /// The audio codec id and the 76-byte video header: a server that connects and
    /// never sends must not hang a connect.
    std::chrono::steady_clock::duration header_read = std::chrono::seconds(10);
};

/// What a started server hands back; the caller owns all of it.
struct ScrcpyStreams {
    asio::ip::tcp::socket video;                 // positioned at the first packet
    std::optional<asio::ip::tcp::socket> audio;  // present exactly when audio was asked for
    asio::ip::tcp::socket control;               // for velmora_core::control
    std::uint32_t width = 0;                     // initial video size from the header
    std::uint32_t height = 0;
    std::uint16_t port = 0;                      // the local port the server connected to
    velmora_base::Child server;  // the adb shell child hosting the server; its pipes go to the log tasks
};

/// Starts the server on `serial` with `server_file` pushed to the phone, accepting on
/// 127.0.0.1:`port` through the reverse tunnel. Port 0 takes a free port the system
/// chooses (the streams name it), so that starts beside one another never collide.
/// The error is the failing step's text.
/// On failure everything opened here is closed and the local adb child is killed and
/// reaped; the tunnel and the pushed file stay on the phone (the next start replaces them).
Task<std::expected<ScrcpyStreams, std::string>> start_server(std::string serial, std::filesystem::path server_file,
                                                             StreamSettings settings, std::uint16_t port,
                                                             StartLimits limits = {});

/// Removes the reverse tunnel and kills the server on the phone. Never fails; it
/// leaves the caller's sockets and child alone.
Task<void> stop_server(std::string serial, std::uint16_t port);

}  // namespace velmora_core::scrcpy
