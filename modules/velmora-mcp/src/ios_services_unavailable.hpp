#pragma once
// The answers of a build without (a part of) the iPhone layer: every operation fails
// with "{operation} is not available in this build", the device list is empty. The
// device-backed services derive from it and replace what the layer offers.

#include "velmora_mcp/ios_services.hpp"

namespace velmora_mcp {

class UnavailableIosServices : public IosServices {
public:
    Task<std::vector<IosDevice>> list_devices() override { co_return std::vector<IosDevice>{}; }
    Task<std::expected<void, std::string>> provider_for(std::string) override {
        co_return std::unexpected(missing("the iPhone connection"));
    }
    Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(std::string) override {
        co_return std::unexpected(missing("the iPhone screenshot"));
    }
    Task<std::expected<std::string, std::string>> ensure(std::optional<std::string>, std::string) override {
        co_return std::unexpected(missing("developer image preparation"));
    }
    Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string, std::string) override {
        co_return std::unexpected(missing("the iPhone app list"));
    }
    Task<std::expected<std::uint64_t, std::string>> launch_app(std::string, std::string) override {
        co_return std::unexpected(missing("the iPhone app launch"));
    }

protected:
    static std::string missing(std::string_view what) { return std::string(what) + " is not available in this build"; }
};

}  // namespace velmora_mcp
