#pragma once
// The scrcpy server file on this computer: the one release that runs on the phone
// with shell rights, so it is checked by its SHA-256 before every push.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora_core::scrcpy {

inline constexpr std::string_view server_file_name = "scrcpy-server-v2.7";
/// The scrcpy 2.7 release file: 71,200 bytes with this digest.
inline constexpr std::string_view server_file_sha256 =
    "a23c5659f36c260f105c022d27bcb3eafffa26070e7baa9eda66d01377a1adba";
inline constexpr std::uintmax_t server_file_size = 71'200;
/// One more digest to accept (64 hex digits), so the stand-in phones' own server
/// file can run in tests; the release's digest is accepted as well.
inline constexpr std::string_view server_sha256_env = "VELMORA_SCRCPY_SERVER_SHA256";

struct ServerFileFailure {
    enum class Kind { missing, unreadable, wrong_digest };
    Kind kind;
    std::string text;  // ready to show
};

/// Checks `path` before it is pushed: a regular file whose SHA-256 is the release's
/// (or the one `server_sha256_env` names). Texts: "the scrcpy server 2.7 is not
/// installed: ...", "cannot read the scrcpy server at {}: {}" and "the scrcpy server
/// at {} is not version 2.7 (SHA-256 {})". The digest is computed once per change of
/// the file's size or modification time; the first check reads the file (blocking,
/// 71 KB). Safe from any thread.
std::expected<void, ServerFileFailure> check_server_file(const std::filesystem::path& path);

/// The lower-case hex SHA-256 of the file's bytes, or the system's error text.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

}  // namespace velmora_core::scrcpy
