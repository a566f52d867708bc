#pragma once
// Mounting a developer image through the phone's image mounter, and the phone's
// ids that choose and personalize it. Errors are texts ready to show.

#include "velmora_ios/developer_image/cache.hpp"

#include "pellix/provider.hpp"

#include "velmora_base/runtime.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace velmora_ios::developer_image {

using velmora_base::Task;

/// Mounts the image after clearing its mount point ("/Developer" classic,
/// "/System/Developer" personalized); reports Mounting and Done.
Task<std::expected<void, std::string>> mount(const pellix::provider::PellixProvider& provider, const Bundle& bundle);
/// The phone's ECID, read without a session and, failing that, inside one.
Task<std::expected<std::uint64_t, std::string>> unique_chip_id(const pellix::provider::PellixProvider& provider);
/// "iPhone14,2, board 0x000C, chip 0x8110", or "device ids unavailable".
Task<std::string> identity_of(const pellix::provider::PellixProvider& provider);

}  // namespace velmora_ios::developer_image
