#pragma once
// The disk cache of developer images: one folder per image, under a directory set
// once for the process. The cache reader never fails: anything wrong sends the
// caller to the mirrors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora_ios::developer_image {

using Bytes = std::vector<std::uint8_t>;

/// A developer image in memory.
struct ClassicImage {
    std::string route;  // the folder name, such as 16.7
    Bytes image;        // DeveloperDiskImage.dmg
    Bytes signature;    // DeveloperDiskImage.signature
    bool downloaded = false;
};
struct PersonalizedImage {
    std::string build;  // the manifest's ProductBuildVersion, also its folder
    Bytes image;        // Image.dmg
    Bytes trust_cache;  // Image.trustcache
    Bytes manifest;     // BuildManifest.plist
    bool downloaded = false;
};
struct Bundle {
    std::variant<ClassicImage, PersonalizedImage> kind;

    /// The classic route; nothing for a personalized image.
    std::optional<std::string> route() const;
    bool downloaded() const;
    /// The route or the build.
    const std::string& label() const;
};

/// Sets the cache directory once; a later value is dropped. True when stored.
bool set_cache_dir(std::filesystem::path dir);
/// The cache directory, or "velmora-developer-images" in the temporary directory
/// while none is set. Creates nothing.
std::filesystem::path cache_dir();

/// A complete cached image: the classic folder of `route`, or without a route the
/// personalized folder with the greatest name that reads whole. Blocking reads;
/// never fails.
std::optional<Bundle> read_cached(const std::optional<std::string>& route, const std::filesystem::path& cache);

}  // namespace velmora_ios::developer_image
