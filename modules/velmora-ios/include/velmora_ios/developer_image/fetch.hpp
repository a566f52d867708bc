#pragma once
// Filling the cache: the image a phone needs, from the cache when it is there whole,
// else from the mirrors. One fetch per image set runs at a time in the process.
// Errors are texts ready to show.

#include "velmora_ios/developer_image/cache.hpp"

#include "velmora_base/runtime.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora_ios::developer_image {

using velmora_base::Task;

/// The cached image, else the classic image of `route` or the personalized image
/// from the mirrors.
Task<std::expected<Bundle, std::string>> fetch_bundle(std::optional<std::string> route, std::filesystem::path cache);
Task<std::expected<Bundle, std::string>> fetch_classic(std::string route, std::filesystem::path cache);
Task<std::expected<Bundle, std::string>> fetch_personalized(std::filesystem::path cache);

}  // namespace velmora_ios::developer_image
