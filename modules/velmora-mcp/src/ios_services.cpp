// The iPhone side as the agent server sees it, and what a build without it answers.

#include "velmora_mcp/ios_services.hpp"

#include "velmora_ios/apps.hpp"

#include "velmora_base/text.hpp"

namespace velmora_mcp {

std::string_view display_name(TextInputMethod method) { return method.display_name(); }

namespace {
// Reduces an outcome to what the server's interface carries: success without a value, or the
// failure's text alone. Anything else the error holds is dropped here, so code that must tell
// failures apart has to look at the outcome before this call.
std::expected<void, std::string> as_text(velmora_device::LectrixOutcome r) {
    if (r) return {};
    return std::unexpected(std::move(r.error().text));
}
}  // namespace

// The slot is a reference and a coroutine does not copy what it refers to, so the caller must keep
// the slot alive until the task has finished.
Task<std::expected<void, std::string>> ensure_lectrix(const SharedKeyboardSlot& slot) {
    co_return as_text(co_await velmora_device::dial_lectrix(slot));
}

// The text is taken by value and so belongs to the coroutine, but the slot is a reference and must
// outlive the task, as in ensure_lectrix.
Task<std::expected<void, std::string>> lectrix_send(const SharedKeyboardSlot& slot, std::string text, bool enter,
                                                    std::chrono::milliseconds enter_pause) {
    co_return as_text(co_await velmora_device::send_lectrix(slot, std::move(text), enter, enter_pause));
}

// Opens the session for the device and lets unique_remote_path search in it. The shared pointer
// stays in this coroutine's frame during the search, which keeps the session alive for the
// reference passed on. A failure to open is returned as it is, before any path is tried.
Task<std::expected<std::string, std::string>> IosFiles::free_remote_path(std::string udid, std::string folder,
                                                                       std::string name) {
    auto s = co_await session(std::move(udid));
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return co_await unique_remote_path(**s, std::move(folder), std::move(name));
}

// Leaves the naming to first_free_path and supplies only the question whether a path exists on the
// phone. An error from that question is part of the probe's result, so a failed lookup is distinct
// from a free name.
Task<std::expected<std::string, std::string>> unique_remote_path(IosFsSession& session, std::string folder,
                                                                 std::string name) {
    // The probe captures the session by reference, so the session must live until the search is
    // done. The path is taken by value and moved on into exists().
    std::function<Task<std::expected<bool, std::string>>(std::string)> probe = [&session](std::string path) {
        return session.exists(std::move(path));
    };
    co_return co_await velmora_core::files::first_free_path(std::move(folder), std::move(name), 999,
                                                            std::move(probe));
}

namespace {

// A build without (a part of) the iPhone layer: each operation fails with
// "{operation} is not available in this build"; the device list is empty, no bridge
// is found, no receiver starts and no tunnel lives.

std::string missing(std::string_view what) { return std::string(what) + " is not available in this build"; }

// These two name just the operation, since missing() adds the rest of the sentence: "the iPhone
// tunnel" becomes "the iPhone tunnel is not available in this build".
constexpr std::string_view kTunnelUnavailable = "the iPhone tunnel";
constexpr std::string_view kReceiverUnavailable = "the AirPlay receiver";
// A whole sentence, not an operation name: its plural subject needs "are", which missing() would
// not produce. Return it directly and never pass it through missing().
constexpr std::string_view kFilesUnavailable = "files on an iPhone are not available in this build";

// Listing succeeds with an empty list, so a caller sees no iPhones and not a failure; only asking
// for a particular device gives the error text.
class NoDevices final : public IosDevices {
public:
    Task<std::vector<IosDevice>> list_devices() override { co_return std::vector<IosDevice>{}; }
    Task<std::expected<void, std::string>> provider_for(std::string) override {
        co_return std::unexpected(missing("the iPhone connection"));
    }
};

// The two state questions return a plain bool with no room for an error, so they answer false:
// nothing is running and nothing waits to be cleaned up. The remaining calls fail with the
// tunnel's message.
class NoTunnels final : public IosTunnels {
public:
    Task<std::expected<std::shared_ptr<TunnelHandle>, velmora_base::FailureText>> start_tunnel(std::string,
                                                                                                 bool) override {
        co_return std::unexpected(missing(kTunnelUnavailable));
    }
    Task<std::expected<bool, std::string>> tunnel_services_ready(std::string) override {
        co_return std::unexpected(missing(kTunnelUnavailable));
    }
    bool media_cleanup_pending(std::string) override { return false; }
    bool tunnel_active(std::string) override { return false; }
    Task<std::expected<void, std::string>> stop_abandoned_stream(std::string) override {
        co_return std::unexpected(missing(kTunnelUnavailable));
    }
};

// Each answer follows what its signature can carry: a message where there is an error type,
// otherwise false or a null pointer.
class NoLinks final : public IosLinks {
public:
    std::expected<std::unique_ptr<HidSession>, std::string> hid_connect(std::string) override {
        return std::unexpected(missing("the Bluetooth bridge"));
    }
    std::unique_ptr<HidSession> hid_detect_first() override { return nullptr; }
    bool uxplay_available() override { return false; }
    // The kind is set to device_error explicitly, so callers that branch on the kind do not take
    // this for service_missing.
    std::expected<StartedReceiver, velmora_base::Failure> uxplay_start(std::string, std::int32_t) override {
        return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                     missing(kReceiverUnavailable)});
    }
    std::expected<std::unique_ptr<ReceiverProcess>, velmora_base::Failure> uxplay_spawn(std::uint16_t, std::string,
                                                                                        std::int32_t) override {
        return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                     missing(kReceiverUnavailable)});
    }
    // There is no error type to explain the absence, so the result is null and must be tested
    // before use.
    std::unique_ptr<LectrixClient> new_lectrix_client(std::string, std::uint16_t,
                                                      std::optional<std::string>) override {
        return nullptr;
    }
};

class NoScreenshots final : public IosScreenshots {
public:
    Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(std::string) override {
        co_return std::unexpected(missing("the iPhone screenshot"));
    }
    // The empty outer optional says there is no tunnel result at all, which is different from an
    // inner error, where a screenshot was tried and failed.
    Task<std::optional<std::expected<std::vector<std::uint8_t>, std::string>>> tunnel_screenshot(
        std::string) override {
        co_return std::nullopt;
    }
    Task<std::expected<bool, std::string>> classic_screenshot_ready(std::string) override {
        co_return std::unexpected(missing("the classic screenshot service"));
    }
};

// free_remote_path is not overridden: the inherited one calls session(), which fails here, so it
// returns this same message without probing a path.
class NoFiles final : public IosFiles {
public:
    Task<std::expected<std::shared_ptr<IosFsSession>, std::string>> session(std::string) override {
        co_return std::unexpected(std::string(kFilesUnavailable));
    }
    Task<std::expected<velmora_core::files::FsDirectory, std::string>> list_dir(std::string, std::string) override {
        co_return std::unexpected(std::string(kFilesUnavailable));
    }
    Task<std::expected<Downloaded, std::string>> download(std::string, std::string, std::filesystem::path) override {
        co_return std::unexpected(std::string(kFilesUnavailable));
    }
    Task<std::expected<std::uint64_t, std::string>> upload(std::string, std::filesystem::path, std::string) override {
        co_return std::unexpected(std::string(kFilesUnavailable));
    }
};

class NoApps final : public IosApps {
public:
    Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string, std::string) override {
        co_return std::unexpected(missing("the iPhone app list"));
    }
    Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string, std::string) override {
        co_return std::unexpected(missing("the iPhone app launch"));
    }
};

class NoDeveloperImage final : public IosDeveloperImage {
public:
    Task<std::expected<std::string, std::string>> ensure(std::optional<std::string>, std::string) override {
        co_return std::unexpected(missing("developer image preparation"));
    }
    Task<std::expected<PreparedImage, ImageFailure>> prepare_developer_image(std::string, std::string) override {
        co_return std::unexpected(ImageFailure{missing("preparing a developer image"), false});
    }
    Task<std::expected<void, velmora_base::Failure>> enable_developer_mode(std::string) override {
        co_return std::unexpected(
            velmora_base::Failure{velmora_base::FailureKind::device_error, missing("turning Developer Mode on")});
    }
    Task<std::expected<void, std::string>> reveal_developer_mode(std::string) override {
        co_return std::unexpected(missing("revealing Developer Mode"));
    }
};

}  // namespace

// The set is built once, on the first call, and returned by value. Copies share the same objects
// through their pointers; these hold no fields, so nothing carries over from one user to another.
IosServices unavailable_ios_services() {
    static const IosServices services{
        .devices = std::make_shared<NoDevices>(),
        .tunnels = std::make_shared<NoTunnels>(),
        .links = std::make_shared<NoLinks>(),
        .screenshots = std::make_shared<NoScreenshots>(),
        .files = std::make_shared<NoFiles>(),
        .apps = std::make_shared<NoApps>(),
        .images = std::make_shared<NoDeveloperImage>(),
    };
    return services;
}

// Fills only the members that are null, so a partial build keeps what it has: with just devices
// and files set, those two stay and the other five are replaced. Afterwards none of the seven is
// null and callers need no check. A service added to IosServices needs a line here and an entry in
// unavailable_ios_services.
IosServices with_unavailable(IosServices services) {
    const auto none = unavailable_ios_services();
    if (!services.devices) services.devices = none.devices;
    if (!services.tunnels) services.tunnels = none.tunnels;
    if (!services.links) services.links = none.links;
    if (!services.screenshots) services.screenshots = none.screenshots;
    if (!services.files) services.files = none.files;
    if (!services.apps) services.apps = none.apps;
    if (!services.images) services.images = none.images;
    return services;
}

std::string_view kind_arg(std::string_view kind) { return velmora_ios::apps::kind_arg(kind); }

// Launches an app, preparing the developer image once if the first attempt shows that a service is
// missing. There are at most two launches and one preparation. Both service references must
// outlive the task.
Task<std::expected<std::uint64_t, std::string>> launch_app_ready(IosApps& apps, IosDeveloperImage& images,
                                                                 std::string udid, std::string bundle_id) {
    // The udid and bundle id are copied here because a second launch may need them; only that last
    // call moves them away.
    auto first = co_await apps.launch_app(udid, bundle_id);
    if (first) co_return *first;
    // Preparing an image can help only with a missing service, so any other failure goes straight
    // back. Just its text survives, as the return type has no kind.
    if (first.error().kind != velmora_base::FailureKind::service_missing) co_return std::unexpected(first.error());
    auto image = co_await images.ensure(std::nullopt, udid);
    // Both reasons are joined so that the first is not lost: "A" and then "B" give "A; preparing
    // the developer image also failed: B".
    if (!image)
        co_return std::unexpected(first.error() + "; preparing the developer image also failed: " + image.error());
    // The second result is final. If it fails, its own error is returned without the first one,
    // even when the service is still missing, so this cannot loop.
    auto second = co_await apps.launch_app(std::move(udid), std::move(bundle_id));
    if (!second) co_return std::unexpected(std::move(second.error()));
    co_return *second;
}

}  // namespace velmora_mcp
