#pragma once
// What the developer-image code reads of a personalized image's BuildManifest.plist.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velmora_ios::developer_image {

/// The manifest's ProductBuildVersion: "BuildManifest.plist: {}" when it does not
/// parse, "BuildManifest.plist has no ProductBuildVersion" otherwise.
std::expected<std::string, std::string> build_from_manifest(std::span<const std::uint8_t> bytes);

/// Whether a build identity of the manifest names this board and chip. A manifest
/// that cannot be understood counts as naming it.
bool manifest_has_identity(std::span<const std::uint8_t> bytes, std::uint64_t board_id, std::uint64_t chip_id);

}  // namespace velmora_ios::developer_image
