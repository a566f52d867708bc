// The installed-app list of an iPhone.

#include "velmora_ios/apps.hpp"

#include "velmora_core/files.hpp"

#include "pellix/service.hpp"
#include "pellix/services/installation_proxy.hpp"

#include "velmora_base/text.hpp"

#include <algorithm>

namespace velmora_ios::apps {

// Reads the installed apps of one device through its installation proxy and returns them sorted.
// list_apps finds the provider, connects the service, turns the caller's kind into a filter word
// with kind_arg, maps the returned entries with app_of and sorts at the end. kind_arg matches in
// lower case, so "3" and "USER" both give "User", while an unknown kind widens to "Any" instead of
// failing; its views point at literals, so they stay valid after the call.
std::string_view kind_arg(std::string_view kind) {
    const std::string k = velmora_base::ascii_lower(kind);
    if (k == "3" || k == "user" || k == "third-party") return "User";
    if (k == "sys" || k == "system") return "System";
    return "Any";
}

// Info that is not a dictionary still yields an entry, carrying just the bundle id, so the app
// stays in the list.
AppInfo app_of(std::string bundle_id, const pellix::plist::Value& info) {
    AppInfo app{.bundle_id = std::move(bundle_id)};
    const auto* dict = info.as_dictionary();
    if (!dict) return app;
    auto text = [dict](std::string_view key) -> const std::string* {
        const auto* v = dict->get(key);
        return v ? v->as_string() : nullptr;
    };
    // An empty display name counts as missing: "" with a CFBundleName of "Notes" gives "Notes".
    if (const auto* display = text("CFBundleDisplayName"); display && !display->empty())
        app.name = *display;
    else if (const auto* name = text("CFBundleName"))
        app.name = *name;
    if (const auto* version = text("CFBundleShortVersionString")) app.version = *version;
    return app;
}

void sort_apps(std::vector<AppInfo>& apps) {
    struct Key {
        std::string lower;
        std::size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) keys.push_back({velmora_core::files::lower_name(apps[i].name), i});
    // The comparator reads bundle ids out of apps to break ties between equal names, so the
    // elements may be moved out only once sorting is done.
    std::stable_sort(keys.begin(), keys.end(), [&apps](const Key& a, const Key& b) {
        if (a.lower != b.lower) return a.lower < b.lower;
        return apps[a.index].bundle_id < apps[b.index].bundle_id;
    });
    std::vector<AppInfo> sorted;
    sorted.reserve(apps.size());
    for (const auto& k : keys) sorted.push_back(std::move(apps[k.index]));
    apps = std::move(sorted);
}

Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string udid, std::string kind,
                                                                 device::DiscoveryOptions discovery) {
    using pellix::services::installation_proxy::InstallationProxyClient;
    auto provider = co_await device::provider_for(std::move(udid), std::move(discovery));
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto client = co_await pellix::connect_service<InstallationProxyClient>(**provider);
    if (!client)
        co_return std::unexpected("installation proxy failed: " + client.error().message() +
                                  " (is the device unlocked and paired?)");
    std::optional<std::string> type(std::string(kind_arg(kind)));
    auto found = co_await client->get_apps(std::move(type), std::nullopt);
    if (!found) co_return std::unexpected("listing apps failed: " + found.error().message());
    std::vector<AppInfo> apps;
    apps.reserve(found->size());
    for (auto& [bundle, info] : *found) apps.push_back(app_of(bundle, info));
    sort_apps(apps);
    co_return apps;
}

}  // namespace velmora_ios::apps
