// The iPhone services over the real iPhone layer (velmora_ios): one object that
// answers every concern.

#include "velmora_mcp/ios_services.hpp"

#include "ios_links.hpp"

#include "velmora_ios/apps.hpp"
#include "velmora_ios/developer_image/ensure.hpp"
#include "velmora_ios/device.hpp"
#include "velmora_ios/files.hpp"
#include "velmora_ios/launch.hpp"
#include "velmora_ios/service_missing.hpp"
#include "velmora_ios/screenshot/entry.hpp"
#include "velmora_ios/screenshot/seams.hpp"
#include "velmora_ios/tunnel/cleanup.hpp"
#include "velmora_ios/tunnel/handle.hpp"
#include "velmora_ios/tunnel/services.hpp"
#include "velmora_ios/tunnel/settings.hpp"

#include "pellix/service.hpp"
#include "pellix/services/screenshotr.hpp"

#include <array>

namespace velmora_mcp {

namespace {

namespace device = velmora_ios::device;
namespace developer_image = velmora_ios::developer_image;
namespace screenshot = velmora_ios::screenshot;
namespace tunnel = velmora_ios::tunnel;

// The screenshot pipeline's real steps, with phones found through this usbmuxd.
std::shared_ptr<const screenshot::Seams> screenshot_seams(const device::DiscoveryOptions& discovery) {
    // Starts from the layer's own steps and replaces a single one, the provider lookup, so the
    // rest of the pipeline runs as the layer defines it. The result is handed out as const because
    // one set serves every screenshot call of the services object.
    auto seams = std::make_shared<screenshot::Seams>(screenshot::default_seams());
    // This lambda is itself a coroutine, so the captured `discovery` lives in the closure inside
    // the `Seams` object and not in the coroutine's frame. Whoever starts the lookup must keep
    // that object alive until the task ends; `take_screenshot` does so by holding its own shared
    // pointer.
    seams->provider_for = [discovery](std::string udid) -> Task<std::expected<screenshot::ProviderPtr, std::string>> {
        co_return co_await device::provider_for(std::move(udid), discovery);
    };
    return seams;
}

// Puts the layer's tunnel handle behind the interface this module works with. Calls pass straight
// through; only the frame age changes its unit. The wrapped pointer is dereferenced without a
// check, so it must not be null.
class DeviceTunnel final : public TunnelHandle {
public:
    explicit DeviceTunnel(std::shared_ptr<tunnel::TunnelHandle> t) : t_(std::move(t)) {}
    bool input_ready() const override { return t_->input_ready(); }
    std::optional<std::chrono::milliseconds> frame_age() const override {
        auto age = t_->frame_age();
        // No age stays no age and is not turned into zero. Otherwise the cast cuts off the
        // fraction: 16.9 ms is reported as 16, and 900 microseconds as 0, so a zero here means a
        // very fresh frame.
        if (!age) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*age);
    }
    // The coroutine reaches `t_` through `this`, which its frame does not keep alive: the caller
    // holds the adapter until the input has been sent.
    Task<std::expected<void, std::string>> input(TunnelInput in) override { co_return co_await t_->input(std::move(in)); }
    void stop() override { t_->stop(); }
    std::optional<tunnel::FrameReceiver> take_frames() override { return t_->take_frames(); }

private:
    std::shared_ptr<tunnel::TunnelHandle> t_;
};

namespace ios_files = velmora_ios::files;

// The phone's file session as the agent's tools hold it.
class DeviceFsSession final : public IosFsSession {
public:
    explicit DeviceFsSession(std::shared_ptr<ios_files::IosFsSession> s) : s_(std::move(s)) {}
    Task<std::expected<bool, std::string>> exists(std::string path) override {
        co_return co_await s_->exists(std::move(path));
    }

private:
    // Shared with the layer, so dropping this wrapper releases one reference and does not by
    // itself end the session for its other holders.
    std::shared_ptr<ios_files::IosFsSession> s_;
};

// Keeps no record per phone: every call names its phone by udid, or its link by port or host, and
// the state of tunnels, sessions and images stays in the layer below. The members are set in the
// constructor and not reassigned afterwards, which lets one object stand behind all seven
// interfaces.
class DeviceIosServices final : public IosDevices,
                                public IosTunnels,
                                public IosLinks,
                                public IosScreenshots,
                                public IosFiles,
                                public IosApps,
                                public IosDeveloperImage {
public:
    DeviceIosServices(device::DiscoveryOptions discovery, velmora_ios::hid::LinkKeys link_keys)
        : discovery_(std::move(discovery)), link_keys_(link_keys), screenshot_seams_(screenshot_seams(discovery_)) {}

    // The console and the agent show no iPhones when usbmuxd cannot be asked; they
    // print nothing about it either.
    Task<std::vector<IosDevice>> list_devices() override {
        auto list = co_await device::list_devices(discovery_);
        if (!list) co_return std::vector<IosDevice>{};
        co_return std::move(*list);
    }

    Task<std::expected<void, std::string>> provider_for(std::string udid) override {
        // Only asks whether the phone can be reached. The provider is dropped on return, and
        // methods that need one look it up again for themselves.
        auto provider = co_await device::provider_for(std::move(udid), discovery_);
        if (!provider) co_return std::unexpected(std::move(provider.error()));
        co_return std::expected<void, std::string>{};
    }

    // Developer images: one preparation per phone at a time, with the layer's own
    // cooldown; progress goes to the process's sink.
    Task<std::expected<std::string, std::string>> ensure(std::optional<std::string> route, std::string udid) override {
        auto seams = image_seams();
        auto prepared = co_await developer_image::ensure(std::move(route), std::move(udid), std::move(seams));
        // Reduces the failure to its text. A caller that has to tell a switched-off Developer Mode
        // from other failures uses `prepare_developer_image`, which keeps that distinction.
        if (!prepared) co_return std::unexpected(prepared.error().text());
        co_return std::move(prepared->label);
    }

    Task<std::expected<PreparedImage, ImageFailure>> prepare_developer_image(std::string version,
                                                                             std::string udid) override {
        // Here the route follows from the version passed in, while `ensure` above takes whatever
        // route its caller gives, including none. From this point both run the same preparation.
        auto route = developer_image::route_for(version);
        auto seams = image_seams();
        auto prepared = co_await developer_image::ensure(std::move(route), std::move(udid), std::move(seams));
        // The flag beside the text is true for `DeveloperModeOff` alone. Every other kind of
        // failure gives false and is told apart only by its text.
        if (!prepared)
            co_return std::unexpected(
                ImageFailure{prepared.error().text(),
                             prepared.error().kind == developer_image::EnsureError::Kind::DeveloperModeOff});
        co_return PreparedImage{std::move(prepared->label), prepared->downloaded};
    }

    Task<std::expected<void, velmora_base::Failure>> enable_developer_mode(std::string udid) override {
        auto seams = image_seams();
        co_return co_await developer_image::enable_developer_mode(std::move(udid), std::move(seams));
    }

    Task<std::expected<void, std::string>> reveal_developer_mode(std::string udid) override {
        auto seams = image_seams();
        co_return co_await developer_image::reveal_developer_mode(std::move(udid), std::move(seams));
    }

    Task<std::expected<std::shared_ptr<TunnelHandle>, velmora_base::FailureText>> start_tunnel(
        std::string udid, bool video) override {
        tunnel::TunnelSettings settings;
        // Just the discovery options are set, so that the tunnel looks for the phone through the
        // same usbmuxd as the other calls; the remaining settings keep their defaults.
        settings.discovery = discovery_;
        auto t = co_await tunnel::TunnelHandle::start(std::move(udid), video, settings);
        if (!t) co_return std::unexpected(std::move(t.error()));
        co_return tunnel_adapter(std::move(*t));
    }

    // The five services the tunnel's screen and input need, in the order they are
    // looked up; the first one missing decides.
    Task<std::expected<bool, std::string>> tunnel_services_ready(std::string udid) override {
        static constexpr std::array<std::string_view, 5> kNeeded{
            "com.apple.coredevice.displayservice", "com.apple.coredevice.hid.universalhidservice",
            "com.apple.coredevice.hid.indigo", "com.apple.coredevice.screencaptureservice",
            "com.apple.coredevice.pasteboardservice"};
        // The udid is copied and not moved, because the error below still needs it: a failed
        // lookup reads as the udid, a colon and the reason.
        auto provider = co_await device::provider_for(udid, discovery_);
        if (!provider) co_return std::unexpected(udid + ": " + provider.error());
        // Opens a tunnel just to read the list of services the phone offers. `provider` is
        // declared before `open` and so is destroyed after it, which keeps it valid for as long as
        // the tunnel may use it.
        auto open = co_await tunnel::open_tunnel(**provider);
        if (!open) co_return std::unexpected(std::move(open.error()));
        // A missing service is an answer, false, and not an error. Errors are kept for a phone or
        // tunnel that could not be reached, where nothing is known about the services.
        for (auto name : kNeeded)
            if (!open->rsd.services.contains(std::string(name))) co_return false;
        co_return true;
        // The stack, the RSD stream and the proxy connection close here.
    }

    Task<std::expected<bool, std::string>> classic_screenshot_ready(std::string udid) override {
        using pellix::services::screenshotr::ScreenshotService;
        auto provider = co_await device::provider_for(udid, discovery_);
        if (!provider) co_return std::unexpected(std::move(provider.error()));
        // Connecting is the whole test: no picture is taken, and the connection is dropped on
        // return.
        auto service = co_await pellix::connect_service<ScreenshotService>(**provider);
        if (service) co_return true;
        // An invalid-service reply means the phone was reached but does not offer the service, so
        // the answer is false. Any other failure leaves the question open and goes back as an
        // error.
        if (velmora_ios::is_invalid_service(service.error())) co_return false;
        co_return std::unexpected("screenshotr connect failed: " + service.error().message() +
                                  " (is the device paired?)");
    }

    bool media_cleanup_pending(std::string udid) override { return tunnel::needs_cleanup(udid); }
    bool tunnel_active(std::string udid) override { return tunnel::active_tunnel(udid) != nullptr; }

    Task<std::expected<void, std::string>> stop_abandoned_stream(std::string udid) override {
        auto provider = co_await device::provider_for(udid, discovery_);
        if (!provider) co_return std::unexpected(std::move(provider.error()));
        auto open = co_await tunnel::open_tunnel(**provider);
        if (!open) co_return std::unexpected(std::move(open.error()));
        // The display connection is built on `open`'s adapter and service list, so `open` has to
        // stay in scope until the stop has been answered.
        auto display = co_await tunnel::connect_display_service(open->adapter, open->rsd);
        if (!display) co_return std::unexpected(std::move(display.error()));
        auto stopped = co_await display->stop_media_stream();
        if (!stopped) co_return std::unexpected("stopMediaStream: " + tunnel::pellix_err(stopped.error()));
        // Reached only once the stop has succeeded. Each failure above returns first and leaves
        // the phone's mark in place, so a later call can try the cleanup again.
        tunnel::clear_dirty(udid);
        co_return std::expected<void, std::string>{};
    }

    // The iPhone layer's pipeline: one attempt per phone, shared by the console and
    // every agent, routed by the phone's iOS version.
    Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(
        std::string udid) override {
        // The seams outlive this object while a call is in flight.
        auto seams = screenshot_seams_;
        co_return co_await screenshot::take_screenshot(std::move(udid), *seams);
    }

    // Files: the shared per-phone session, and copies over connections of their own.
    // The agent's copies report no progress and are never cancelled.
    Task<std::expected<std::shared_ptr<IosFsSession>, std::string>> session(std::string udid) override {
        const auto options = files_options();
        auto s = co_await ios_files::session(std::move(udid), options);
        if (!s) co_return std::unexpected(std::move(s.error()));
        // Each call makes a new wrapper, so two wrappers for one phone may hold the same session;
        // comparing their addresses tells nothing.
        co_return std::make_shared<DeviceFsSession>(std::move(*s));
    }

    Task<std::expected<velmora_core::files::FsDirectory, std::string>> list_dir(std::string udid,
                                                                                  std::string path) override {
        const auto options = files_options();
        co_return co_await ios_files::list_dir(std::move(udid), std::move(path), options);
    }

    // The destination was chosen free by the tool, so a file that appears there
    // meanwhile is kept and the copy takes the next free name.
    Task<std::expected<Downloaded, std::string>> download(std::string udid, std::string phone_path,
                                                          std::filesystem::path dest) override {
        // Named values: g++ 12 destroys temporaries inside a co_await twice.
        const auto options = files_options();
        const ios_files::Progress quiet;
        const auto never = never_cancelled();
        auto copied = co_await ios_files::download(std::move(udid), std::move(phone_path), std::move(dest), quiet,
                                                   never, ios_files::AtDestination::Keep, options);
        if (!copied) co_return std::unexpected(std::move(copied.error()));
        // The path comes from the copy's result and can differ from `dest` when that name was
        // taken in the meantime. Callers should report and open this one.
        co_return Downloaded{std::move(copied->path), copied->bytes};
    }

    Task<std::expected<std::uint64_t, std::string>> upload(std::string udid, std::filesystem::path local,
                                                           std::string phone_path) override {
        const auto options = files_options();
        const ios_files::Progress quiet;
        const auto never = never_cancelled();
        // Unlike `download`, no rule for a file already at `phone_path` is passed here. A caller
        // that wants an unused name asks `free_remote_path` first.
        co_return co_await ios_files::upload(std::move(udid), std::move(local), std::move(phone_path), quiet, never,
                                             options);
    }

    Task<std::expected<std::string, std::string>> free_remote_path(std::string udid, std::string folder,
                                                                   std::string name) override {
        const auto options = files_options();
        co_return co_await ios_files::unique_remote_path(std::move(udid), std::move(folder), std::move(name),
                                                         options);
    }

    Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string udid, std::string kind) override {
        auto apps = co_await velmora_ios::apps::list_apps(std::move(udid), std::move(kind), discovery_);
        if (!apps) co_return std::unexpected(std::move(apps.error()));
        std::vector<AppInfo> out;
        out.reserve(apps->size());
        // The values are filled in by position: bundle id, name, version. They must match the
        // order of `AppInfo`'s fields, as a swap between fields of one type would still compile.
        // Moving the strings out is fine because `apps` is local and not read again.
        for (auto& a : *apps) out.push_back({std::move(a.bundle_id), std::move(a.name), std::move(a.version)});
        co_return out;
    }

    // The developer-image retry around it is `launch_app_ready`'s.
    Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string udid,
                                                                             std::string bundle_id) override {
        const auto services = velmora_ios::launch::developer_services(discovery_);
        co_return co_await velmora_ios::launch::launch_app(std::move(udid), std::move(bundle_id), services);
    }

    // PNG through the device's live tunnel; every caller of this service asks for PNG.
    Task<std::optional<std::expected<std::vector<std::uint8_t>, std::string>>> tunnel_screenshot(
        std::string udid) override {
        // The nested result passes through unchanged and has three outcomes: an empty optional, an
        // error, or the image bytes. Check the optional before the result inside it.
        co_return co_await tunnel::tunnel_screenshot(std::move(udid), false);
    }

    // The other ways in: the Bluetooth bridge, the AirPlay receiver (library or
    // executable) and the keyboard app's client.
    std::expected<std::unique_ptr<HidSession>, std::string> hid_connect(std::string port) override {
        // These link calls are plain functions, not coroutines: they return when their work is
        // done and do not suspend. The session goes to the caller as sole owner, and this object
        // keeps no reference to it.
        return ios_links::hid_connect(std::move(port), link_keys_);
    }
    std::unique_ptr<HidSession> hid_detect_first() override { return ios_links::hid_detect_first(link_keys_); }
    bool uxplay_available() override { return ios_links::uxplay_available(); }
    std::expected<StartedReceiver, velmora_base::Failure> uxplay_start(std::string name, std::int32_t fps) override {
        return ios_links::uxplay_start(std::move(name), fps);
    }
    std::expected<std::unique_ptr<ReceiverProcess>, velmora_base::Failure> uxplay_spawn(std::uint16_t port, std::string name,
                                                                              std::int32_t fps) override {
        return ios_links::uxplay_spawn(port, std::move(name), fps);
    }
    std::unique_ptr<LectrixClient> new_lectrix_client(std::string host, std::uint16_t port,
                                                      std::optional<std::string> pin) override {
        return ios_links::new_lectrix_client(std::move(host), port, std::move(pin));
    }

private:
    // Returned by value, and callers store it in a named local so that it lives in their coroutine
    // frame across the `co_await`.
    ios_files::FilesOptions files_options() const {
        ios_files::FilesOptions o;
        o.discovery = discovery_;
        return o;
    }
    // A fresh flag for each copy, starting at false. The pointer is to a const atomic and no
    // writable one is kept, so nobody can raise it later.
    static ios_files::CancelFlag never_cancelled() { return std::make_shared<const std::atomic<bool>>(false); }

    developer_image::DeviceSeams image_seams() const {
        auto seams = developer_image::DeviceSeams::real();
        // Captures a copy of the options instead of `this`, so the seams do not depend on the
        // services object staying alive.
        seams.provider_for = [discovery = discovery_](std::string udid) {
            return device::provider_for(std::move(udid), discovery);
        };
        return seams;
    }
    device::DiscoveryOptions discovery_;
    velmora_ios::hid::LinkKeys link_keys_;
    // Shared so that a running screenshot can hold a reference of its own.
    std::shared_ptr<const screenshot::Seams> screenshot_seams_;
};

}  // namespace

// `start_tunnel` wraps its new handle through this function too, so both ways of getting an
// adapter give the same type. `t` must not be null.
std::shared_ptr<TunnelHandle> tunnel_adapter(std::shared_ptr<tunnel::TunnelHandle> t) {
    return std::make_shared<DeviceTunnel>(std::move(t));
}

IosServices device_ios_services(device::DiscoveryOptions discovery, velmora_ios::hid::LinkKeys link_keys) {
    // All seven entries point to this one object and share its reference count. Copying out a
    // single entry keeps the whole object alive, including the options and seams the other
    // services use.
    auto all = std::make_shared<DeviceIosServices>(std::move(discovery), link_keys);
    return IosServices{
        .devices = all,
        .tunnels = all,
        .links = all,
        .screenshots = all,
        .files = all,
        .apps = all,
        .images = all,
    };
}

}  // namespace velmora_mcp
