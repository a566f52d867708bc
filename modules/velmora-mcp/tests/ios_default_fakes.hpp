/*
 * Answers iPhone service calls with fixed values and reaches no phone: the fallbacks return an
 * error text, an empty list, false, null or an empty optional at once, and keep no state. `lend`
 * assembles a full `IosServices` from one scripted fake. For each concern, `either` decides at
 * compile time from the fake's base classes whether to pass the fake itself or create a default.
 * Concerns the fake implements therefore point at one shared object, so what one of them records
 * is visible through the others.
 */
#pragma once
// One small fake per iPhone concern, answering as a build without that part would:
// an empty device list, "{operation} is not available in this build", no bridge, no
// receiver library, no keyboard-app client, no live tunnel. A test's fake derives
// from the fakes of the concerns it cares about and replaces what it scripts; `lend`
// makes the services of it, with these fakes for every concern it leaves alone.

#include "velmora_mcp/ios_services.hpp"

#include <memory>
#include <string>
#include <type_traits>

namespace velmora_mcp_testing {

namespace ios_fakes_detail {
// Takes a singular subject: "the iPhone tunnel" becomes "the iPhone tunnel is not available in
// this build". Tests may compare the whole sentence, so the wording counts as part of the fakes'
// behaviour.
inline std::string missing(std::string_view what) { return std::string(what) + " is not available in this build"; }
}  // namespace ios_fakes_detail

class DefaultDevices : public velmora_mcp::IosDevices {
public:
    // Success with no entries, since the signature has no way to report an error. A caller sees
    // the same as with no phone plugged in.
    velmora_base::Task<std::vector<velmora_mcp::IosDevice>> list_devices() override {
        co_return std::vector<velmora_mcp::IosDevice>{};
    }
    velmora_base::Task<std::expected<void, std::string>> provider_for(std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("the iPhone connection"));
    }
};

class DefaultTunnels : public velmora_mcp::IosTunnels {
public:
    // The error type here is `FailureText`, not `std::string`, so this line depends on a
    // `FailureText` being constructible from the plain sentence.
    velmora_base::Task<std::expected<std::shared_ptr<velmora_mcp::TunnelHandle>, velmora_base::FailureText>>
    start_tunnel(std::string, bool) override {
        co_return std::unexpected(ios_fakes_detail::missing("the iPhone tunnel"));
    }
    // An error, not `false`: the caller learns that the question could not be answered, which
    // differs from a tunnel whose services are still coming up.
    velmora_base::Task<std::expected<bool, std::string>> tunnel_services_ready(std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("the iPhone tunnel"));
    }
    // Both state queries answer directly instead of through a task, and `false` agrees with
    // `start_tunnel` never succeeding: nothing is active and no cleanup is left over.
    bool media_cleanup_pending(std::string) override { return false; }
    bool tunnel_active(std::string) override { return false; }
    velmora_base::Task<std::expected<void, std::string>> stop_abandoned_stream(std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("the iPhone tunnel"));
    }
};

class DefaultLinks : public velmora_mcp::IosLinks {
public:
    // A named port that cannot be opened is an error with a text, while the detection below finds
    // nothing and returns null. A fake that replaces one of them should keep that difference.
    std::expected<std::unique_ptr<velmora_mcp::HidSession>, std::string> hid_connect(std::string) override {
        return std::unexpected(ios_fakes_detail::missing("the Bluetooth bridge"));
    }
    std::unique_ptr<velmora_mcp::HidSession> hid_detect_first() override { return nullptr; }
    bool uxplay_available() override { return false; }
    // Fails although `uxplay_available` already says no, so a caller that skips that question
    // still gets a `device_error` with a readable text.
    std::expected<velmora_mcp::StartedReceiver, velmora_base::Failure> uxplay_start(std::string,
                                                                                    std::int32_t) override {
        return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                     ios_fakes_detail::missing("the AirPlay receiver")});
    }
    std::expected<std::unique_ptr<velmora_mcp::ReceiverProcess>, velmora_base::Failure> uxplay_spawn(
        std::uint16_t, std::string, std::int32_t) override {
        return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                     ios_fakes_detail::missing("the AirPlay receiver")});
    }
    // Null means that no client could be made. A test that reaches the keyboard app through these
    // services has to override this method.
    std::unique_ptr<velmora_mcp::LectrixClient> new_lectrix_client(std::string, std::uint16_t,
                                                                   std::optional<std::string>) override {
        return nullptr;
    }
};

class DefaultScreenshots : public velmora_mcp::IosScreenshots {
public:
    velmora_base::Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(
        std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("the iPhone screenshot"));
    }
    // The result has two layers: an empty optional means there is no tunnel to capture from, while
    // an error inside it would mean that a capture was tried and failed. The default reports the
    // first, so it carries no failure text.
    velmora_base::Task<std::optional<std::expected<std::vector<std::uint8_t>, std::string>>> tunnel_screenshot(
        std::string) override {
        co_return std::nullopt;
    }
    velmora_base::Task<std::expected<bool, std::string>> classic_screenshot_ready(std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("the classic screenshot service"));
    }
};

// The sentence is written out in these methods because `missing` would put "is" after the plural
// "files".
class DefaultFiles : public velmora_mcp::IosFiles {
public:
    velmora_base::Task<std::expected<std::shared_ptr<velmora_mcp::IosFsSession>, std::string>> session(
        std::string) override {
        co_return std::unexpected(std::string("files on an iPhone are not available in this build"));
    }
    velmora_base::Task<std::expected<velmora_core::files::FsDirectory, std::string>> list_dir(std::string,
                                                                                             std::string) override {
        co_return std::unexpected(std::string("files on an iPhone are not available in this build"));
    }
    velmora_base::Task<std::expected<velmora_mcp::Downloaded, std::string>> download(std::string, std::string,
                                                                                     std::filesystem::path) override {
        co_return std::unexpected(std::string("files on an iPhone are not available in this build"));
    }
    velmora_base::Task<std::expected<std::uint64_t, std::string>> upload(std::string, std::filesystem::path,
                                                                         std::string) override {
        co_return std::unexpected(std::string("files on an iPhone are not available in this build"));
    }
};

class DefaultApps : public velmora_mcp::IosApps {
public:
    velmora_base::Task<std::expected<std::vector<velmora_mcp::AppInfo>, std::string>> list_apps(std::string,
                                                                                                std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("the iPhone app list"));
    }
    velmora_base::Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string,
                                                                                           std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("the iPhone app launch"));
    }
};

class DefaultDeveloperImage : public velmora_mcp::IosDeveloperImage {
public:
    velmora_base::Task<std::expected<std::string, std::string>> ensure(std::optional<std::string>,
                                                                       std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("developer image preparation"));
    }
    // `ImageFailure` takes a flag besides the text, and the default leaves it false.
    velmora_base::Task<std::expected<velmora_mcp::PreparedImage, velmora_mcp::ImageFailure>> prepare_developer_image(
        std::string, std::string) override {
        co_return std::unexpected(velmora_mcp::ImageFailure{ios_fakes_detail::missing("preparing a developer image"), false});
    }
    velmora_base::Task<std::expected<void, velmora_base::Failure>> enable_developer_mode(std::string) override {
        co_return std::unexpected(velmora_base::Failure{velmora_base::FailureKind::device_error,
                                                        ios_fakes_detail::missing("turning Developer Mode on")});
    }
    velmora_base::Task<std::expected<void, std::string>> reveal_developer_mode(std::string) override {
        co_return std::unexpected(ios_fakes_detail::missing("revealing Developer Mode"));
    }
};

namespace ios_fakes_detail {
// Picks the object for one concern. With a fake derived from `DefaultDevices` alone,
// `either<IosDevices, DefaultDevices>` returns that fake and `either<IosFiles, DefaultFiles>`
// makes a new `DefaultFiles`.
template <class Concern, class Default, class Fake>
std::shared_ptr<Concern> either(const std::shared_ptr<Fake>& fake) {
    // It has to be `if constexpr`: for a fake that does not implement the concern, `return fake`
    // has no valid pointer conversion and would not compile even in a branch that never runs. The
    // base must also be public and unambiguous, since `is_base_of_v` is true for other bases too
    // and the conversion would then fail.
    if constexpr (std::is_base_of_v<Concern, Fake>)
        return fake;
    else
        return std::make_shared<Default>();
}
}  // namespace ios_fakes_detail

/// The services of `fake`: the fake for each concern it implements, that concern's
/// default fake for the others.
template <class Fake>
velmora_mcp::IosServices lend(const std::shared_ptr<Fake>& fake) {
    using namespace velmora_mcp;
    using ios_fakes_detail::either;
    // Designated initializers must follow the order in which `IosServices` declares its members. A
    // new concern needs its own default fake and a line here. The result shares ownership of the
    // fake, so the fake lives at least as long as the services, and a null `fake` would give null
    // services for the concerns it implements.
    return IosServices{
        .devices = either<IosDevices, DefaultDevices>(fake),
        .tunnels = either<IosTunnels, DefaultTunnels>(fake),
        .links = either<IosLinks, DefaultLinks>(fake),
        .screenshots = either<IosScreenshots, DefaultScreenshots>(fake),
        .files = either<IosFiles, DefaultFiles>(fake),
        .apps = either<IosApps, DefaultApps>(fake),
        .images = either<IosDeveloperImage, DefaultDeveloperImage>(fake),
    };
}

}  // namespace velmora_mcp_testing
