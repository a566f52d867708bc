#pragma once
// The Cryptex developer image of iOS 17 and later: its cache folder, its files from
// the mirrors, and its install through cryptexd over the phone's tunnel. Errors are
// texts ready to show.

#include "pellix/plist.hpp"
#include "pellix/provider.hpp"

#include "velmora_base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora_ios::cryptex {

using Bytes = std::vector<std::uint8_t>;
using velmora_base::Task;

/// The Cryptex developer image in memory.
struct CryptexAssets {
    std::string build;
    pellix::plist::Dictionary identity;
    Bytes image;        // image.dmg
    Bytes trust_cache;  // trustcache
    Bytes info;         // cryptex_info
    Bytes root_hash;    // root_hash
    bool downloaded = false;
};

/// The complete "cryptex-" folder with the greatest name; it alone decides. Never fails.
std::optional<CryptexAssets> read_cached(const std::filesystem::path& cache);

/// The waits of cryptexd; the defaults are the real ones.
struct CryptexLimits {
    std::chrono::milliseconds reply{15'000};          // each routine's reply
    std::chrono::milliseconds install_reply{60'000};  // the install's, after its transfers
};

/// Installs the Cryptex developer image through cryptexd over the phone's tunnel.
Task<std::expected<void, std::string>> install(const pellix::provider::PellixProvider& provider,
                                               const CryptexAssets& assets, CryptexLimits limits = {});

/// The cached Cryptex image, else its files from the mirrors.
Task<std::expected<CryptexAssets, std::string>> fetch_assets(std::filesystem::path cache);

}  // namespace velmora_ios::cryptex
