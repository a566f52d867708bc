#pragma once
// The window shell's updater: asks the update server whether a newer program exists,
// downloads its archive, checks its minisign signature against the configured public
// key and swaps the new program folder in place of the installed one.
//
// Nothing downloaded is unpacked or run before its signature checks out. Addresses
// must be https (the endpoint, the archive and every redirect), peers are verified,
// and there is no key built in: without a configured address and key every check
// fails with "updates are not configured". Every failure leaves the installed folder
// as it was and no temporary file behind; its text is ready to show.
#include "app_lib/app.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::platform::updater {

/// Where updates come from and where the program lives. The compiled defaults of the
/// address, key and CA are empty; `from_environment` lets packagers and tests set them.
struct Config {
    std::string base_url;    // the update server, e.g. "https://updates.example.org"
    std::string public_key;  // base64 of the two-line minisign public-key file
    std::string ca_file;     // a CA bundle to trust instead of the system store
    std::filesystem::path install_dir;  // the folder holding `velmora` and resources/
    std::string current_version;
    std::string target = "linux";
    std::string arch;  // the machine's, as uname reports it ("x86_64")

    // Bounds; the defaults are the real values.
    std::uint64_t max_answer_bytes = 1u << 20;
    std::uint64_t max_archive_bytes = 1ull << 30;
    std::uint64_t max_unpacked_bytes = 2ull << 30;
    std::uint64_t max_entries = 100000;
    std::chrono::seconds connect_limit{30};
    std::chrono::seconds check_limit{60};
    /// A download slower than one byte a second for this long is abandoned.
    std::chrono::seconds stall_limit{60};
};

/// Reads VELMORA_UPDATE_URL, VELMORA_UPDATE_PUBKEY and VELMORA_UPDATE_CA over the
/// compiled defaults; the install folder is the executable's, the version ours.
Config from_environment(std::optional<std::filesystem::path> executable_dir);

/// The base address followed by "/update/draveno/velmora/{target}-{arch}/{version}".
std::string endpoint(const Config& config);

/// A minisign public key: the key id and the Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

/// Decodes the 152-character base64 text of a public-key file. Errors name what is
/// wrong with it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);

/// A minisign signature file.
struct Signature {
    bool prehashed = false;  // "ED": signed over the BLAKE2b-512 of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

/// Decodes a signature file (its text, not base64). Errors name what is wrong.
std::expected<Signature, std::string> parse_signature(std::string_view text);

/// Checks everything but the file: the key id and the global signature over the
/// signature and its trusted comment.
std::expected<void, std::string> check_signature_frame(const PublicKey& key, const Signature& sig);

/// Checks that the trusted comment of a signature names `version` and no other, so
/// the version installed is one the signing key vouched for. A version is named as a
/// word of the comment ("velmora 1.5.0", "file:velmora-1.5.0-linux-x86_64.tar.gz",
/// "v1.5.0"): digits with at least one dot, the word split at anything but letters,
/// digits and dots; numbers without a dot (a timestamp, "x86_64") name none. Errors:
/// "the update's signature is for version {signed}, not {version}", or that the
/// signature names no version.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment, std::string_view version);

/// Checks the signature of the file at `path`; a prehashed signature is checked
/// against `blake2b` when given (the hash taken while it was written), else the
/// file is read. Blocks.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                             const std::filesystem::path& path,
                                             const std::array<std::uint8_t, 64>* blake2b = nullptr);

/// Compares dotted versions numerically part by part ("1.10" > "1.9", "1.2" ==
/// "1.2.0"); none when either is not a dotted decimal version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

/// What the server offers.
struct Offer {
    std::string version;
    std::string notes;  // trimmed
    std::string url;
    std::string signature;  // the signature file's text
    std::optional<std::string> pub_date;
};

/// The server's answer: 204 is no update; 200 with JSON {version, notes, pub_date?,
/// url, signature (base64 of the signature file)} is an offer; anything else is an
/// error naming what was wrong.
std::expected<std::optional<Offer>, std::string> parse_answer(long status, std::string_view body);

/// Unpacks a gzip-compressed tar into the new folder `dest` (which must not exist):
/// only regular files and folders, relative paths without "..", sizes bounded; the
/// result must hold the executable `velmora`. Leaves nothing behind on failure. Blocks.
std::expected<void, std::string> unpack(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                        const Config& limits);

/// Swaps `staged` in place of `installed` with one exchange (two renames where the
/// file system refuses it, the old folder restored when the second fails). On success
/// `staged` holds the old program. Blocks.
std::expected<void, std::string> swap_in(const std::filesystem::path& installed, const std::filesystem::path& staged);

/// A progress event of an installation: {"event": "Started", "data": {"contentLength":
/// N or null}} or {"event": "Progress", "data": {"chunkLength": N}}.
using ProgressSink = std::function<void(const Json&)>;

/// One updater per process; it keeps the update the last check found.
class Updater {
public:
    explicit Updater(Config config) : config_(std::move(config)) {}

    /// Asks the server. None when no newer update exists; the update found is kept.
    /// Blocks (bounded by the check limit).
    std::expected<std::optional<Offer>, std::string> check();

    /// Installs the kept update of `version`: download, verification, unpacking and
    /// the swap, reporting progress to `sink` (any thread). Blocks.
    std::expected<void, std::string> install(std::string_view version, const ProgressSink& sink);

    const Config& config() const { return config_; }
    /// Whether an update server and its public key are configured; without both every
    /// check fails with "updates are not configured".
    bool configured() const { return !config_.base_url.empty() && !config_.public_key.empty(); }

private:
    Config config_;
    std::mutex mutex_;
    std::optional<Offer> kept_;
    bool installing_ = false;
};

/// The check's answer for the console: null, or {version, currentVersion, notes?}.
Json offer_json(const Offer& offer, std::string_view current_version);

}  // namespace app_lib::platform::updater
