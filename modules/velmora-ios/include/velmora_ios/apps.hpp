#pragma once
// The apps installed on an iPhone, from its installation proxy: identifier, name and
// version per app in a stable, human order. Every listing opens its own connection;
// nothing is cached and no time limit is applied here.

#include "velmora_ios/device.hpp"

#include "pellix/plist.hpp"

#include "velmora_base/runtime.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_ios::apps {

using velmora_base::Task;

struct AppInfo {
    std::string bundle_id;
    std::string name;     // "CFBundleDisplayName" when a non-empty text, else "CFBundleName" when a text
    std::string version;  // "CFBundleShortVersionString" when a text
    bool operator==(const AppInfo&) const = default;
};

/// The application type the device understands for a loose kind word: "User" for
/// "3", "user" and "third-party", "System" for "sys" and "system", "Any" otherwise;
/// compared after ASCII lower-casing, without trimming. Pure.
std::string_view kind_arg(std::string_view kind);

/// The app of one "LookupResult" entry; attributes that are not texts (or a whole
/// entry that is not a dictionary) count as absent. Pure.
AppInfo app_of(std::string bundle_id, const pellix::plist::Value& info);

/// Stable order: by full Unicode lower-cased name, then by bundle identifier bytes.
void sort_apps(std::vector<AppInfo>& apps);

/// One Lookup of the apps of `kind_arg(kind)`, sorted. Texts: the provider's error
/// chain, "installation proxy failed: {} (is the device unlocked and paired?)",
/// "listing apps failed: {}".
Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string udid, std::string kind,
                                                                 device::DiscoveryOptions discovery = {});

}  // namespace velmora_ios::apps
