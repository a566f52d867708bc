// The iPhone side as the agent server sees it, and what a build without it answers.

#include "velmora_mcp/ios_services.hpp"

#include "ios_services_unavailable.hpp"

#include "velmora_ios/apps.hpp"

#include "velmora_base/text.hpp"
#include "velmora_ios/screenshot.hpp"

namespace velmora_mcp {

std::string_view display_name(TextInputMethod method) { return method.display_name(); }

std::expected<std::unique_ptr<HidSession>, std::string> IosServices::hid_connect(std::string) {
    return std::unexpected(std::string("the Bluetooth bridge is not available in this build"));
}
std::unique_ptr<HidSession> IosServices::hid_detect_first() { return nullptr; }
bool IosServices::uxplay_available() { return false; }
std::expected<StartedReceiver, velmora_base::Failure> IosServices::uxplay_start(std::string, std::int32_t) {
    return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                 "the AirPlay receiver is not available in this build"});
}
std::expected<std::unique_ptr<ReceiverProcess>, velmora_base::Failure> IosServices::uxplay_spawn(std::uint16_t, std::string,
                                                                                        std::int32_t) {
    return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                 "the AirPlay receiver is not available in this build"});
}
namespace {
std::expected<void, std::string> as_text(velmora_device::LectrixOutcome r) {
    if (r) return {};
    return std::unexpected(std::move(r.error().text));
}
}  // namespace

Task<std::expected<void, std::string>> ensure_lectrix(const SharedKeyboardSlot& slot) {
    co_return as_text(co_await velmora_device::dial_lectrix(slot));
}

Task<std::expected<void, std::string>> lectrix_send(const SharedKeyboardSlot& slot, std::string text, bool enter,
                                                    std::chrono::milliseconds enter_pause) {
    co_return as_text(co_await velmora_device::send_lectrix(slot, std::move(text), enter, enter_pause));
}

std::unique_ptr<LectrixClient> IosServices::new_lectrix_client(std::string, std::uint16_t, std::optional<std::string>) {
    return nullptr;
}

Task<std::expected<std::shared_ptr<TunnelHandle>, std::string>> IosServices::start_tunnel(std::string, bool) {
    co_return std::unexpected(std::string("the iPhone tunnel is not available in this build"));
}
Task<std::expected<bool, std::string>> IosServices::tunnel_services_ready(std::string) {
    co_return std::unexpected(std::string("the iPhone tunnel is not available in this build"));
}
Task<std::expected<bool, std::string>> IosServices::classic_screenshot_ready(std::string) {
    co_return std::unexpected(std::string("the classic screenshot service is not available in this build"));
}
Task<std::expected<PreparedImage, ImageFailure>> IosServices::prepare_developer_image(std::string, std::string) {
    co_return std::unexpected(ImageFailure{"preparing a developer image is not available in this build", false});
}
Task<std::expected<void, velmora_base::Failure>> IosServices::enable_developer_mode(std::string) {
    co_return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                    "turning Developer Mode on is not available in this build"});
}
Task<std::expected<void, std::string>> IosServices::reveal_developer_mode(std::string) {
    co_return std::unexpected(std::string("revealing Developer Mode is not available in this build"));
}
bool IosServices::media_cleanup_pending(std::string) { return false; }
bool IosServices::tunnel_active(std::string) { return false; }
Task<std::expected<void, std::string>> IosServices::stop_abandoned_stream(std::string) {
    co_return std::unexpected(std::string("the iPhone tunnel is not available in this build"));
}

Task<std::optional<std::expected<std::vector<std::uint8_t>, std::string>>> IosServices::tunnel_screenshot(
    std::string) {
    co_return std::nullopt;
}

namespace {

constexpr std::string_view kFilesUnavailable = "files on an iPhone are not available in this build";

}  // namespace

Task<std::expected<std::shared_ptr<IosFsSession>, std::string>> IosServices::session(std::string) {
    co_return std::unexpected(std::string(kFilesUnavailable));
}

Task<std::expected<velmora_core::files::FsDirectory, std::string>> IosServices::list_dir(std::string, std::string) {
    co_return std::unexpected(std::string(kFilesUnavailable));
}

Task<std::expected<Downloaded, std::string>> IosServices::download(std::string, std::string, std::filesystem::path) {
    co_return std::unexpected(std::string(kFilesUnavailable));
}

Task<std::expected<std::uint64_t, std::string>> IosServices::upload(std::string, std::filesystem::path,
                                                                    std::string) {
    co_return std::unexpected(std::string(kFilesUnavailable));
}

Task<std::expected<std::string, std::string>> IosServices::free_remote_path(std::string udid, std::string folder,
                                                                          std::string name) {
    auto s = co_await session(std::move(udid));
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return co_await unique_remote_path(**s, std::move(folder), std::move(name));
}

Task<std::expected<std::string, std::string>> unique_remote_path(IosFsSession& session, std::string folder,
                                                                 std::string name) {
    std::function<Task<std::expected<bool, std::string>>(std::string)> probe = [&session](std::string path) {
        return session.exists(std::move(path));
    };
    co_return co_await velmora_core::files::first_free_path(std::move(folder), std::move(name), 999,
                                                            std::move(probe));
}

std::shared_ptr<IosServices> unavailable_ios_services() {
    static const auto services = std::make_shared<UnavailableIosServices>();
    return services;
}

bool is_service_missing(std::string_view error) { return velmora_ios::screenshot::is_service_missing(error); }

std::string_view kind_arg(std::string_view kind) { return velmora_ios::apps::kind_arg(kind); }

Task<std::expected<std::uint64_t, std::string>> launch_app_ready(IosServices& services, std::string udid,
                                                                 std::string bundle_id) {
    auto first = co_await services.launch_app(udid, bundle_id);
    if (first || !is_service_missing(first.error())) co_return first;
    auto image = co_await services.ensure(std::nullopt, udid);
    if (!image)
        co_return std::unexpected(first.error() + "; preparing the developer image also failed: " + image.error());
    co_return co_await services.launch_app(std::move(udid), std::move(bundle_id));
}

}  // namespace velmora_mcp
