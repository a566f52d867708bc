#pragma once
// The stand-in phone (testing/android: adb and the scrcpy server) as this test
// binary sees it. Before main runs, the process gets a private folder holding the
// stand-in as $ANDROID_HOME/platform-tools/adb, an empty HOME and the stand-in's
// state folder, so the process-wide adb choice is always the stand-in and no test
// touches a real adb server or phone.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace app_lib::testing {

class FakePhone {
public:
    static FakePhone& instance();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path state_dir() const { return root_ / "state"; }
    /// A folder shaped like the application's resource folder, holding a server file.
    std::filesystem::path resource_dir() const { return root_ / "app"; }

    /// Empties the state folder; writes devices and switches.
    void reset(const nlohmann::json& devices, const nlohmann::json& scenario = nlohmann::json::object());
    std::filesystem::path phone_dir(const std::string& serial) const;

    std::vector<std::vector<std::string>> argv_log() const;
    /// The control messages the stand-in server decoded, oldest first.
    std::vector<nlohmann::ordered_json> control_log(const std::string& serial) const;
    /// The stand-in server's connection events.
    std::vector<nlohmann::ordered_json> server_events(const std::string& serial) const;

    FakePhone(const FakePhone&) = delete;
    ~FakePhone();

private:
    FakePhone();
    std::filesystem::path root_;
};

/// Polls `done` every 20 ms until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace app_lib::testing
