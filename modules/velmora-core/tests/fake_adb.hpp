#pragma once
// The stand-in adb (testing/android/adb) as this test binary sees it.
//
// Before main runs, every process of this test binary (except child cases started
// with VELMORA_ADB_CHILD set) gets a private folder holding:
//   sdk/platform-tools/adb  a link to the stand-in, found through ANDROID_HOME
//   home/                   HOME, empty, so no SDK under it is ever picked
//   state/                  VELMORA_FAKE_ADB_DIR: the stand-in's devices and switches
// LOCALAPPDATA is removed. So the process-wide adb choice is always the stand-in,
// whatever order tests run in, and no test touches a real adb server or phone.
// Tests that need other candidates or the real adb run in a child process.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace velmora_testing {

class FakeAdb {
public:
    /// The process's stand-in installation.
    static FakeAdb& instance();

    /// testing/android/adb in the source tree.
    static std::filesystem::path program();

    /// The linked copy that the process-wide search chooses.
    std::filesystem::path installed() const { return root_ / "sdk" / "platform-tools" / "adb"; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path state_dir() const { return root_ / "state"; }

    /// Empties the state folder: no devices, no switches, an empty log.
    void reset();
    /// Writes devices.json / scenario.json.
    void set_devices(const nlohmann::json& devices);
    void set_scenario(const nlohmann::json& scenario);
    /// The phone folder of `serial` (where push lands and shell runs).
    std::filesystem::path phone_dir(const std::string& serial) const;

    /// Every logged argv, oldest first.
    std::vector<std::vector<std::string>> argv_log() const { return read_argv_log(state_dir()); }
    /// How many logged invocations had exactly `argv`.
    int count(const std::vector<std::string>& argv) const;

    static std::vector<std::vector<std::string>> read_argv_log(const std::filesystem::path& state_dir);

    FakeAdb(const FakeAdb&) = delete;
    ~FakeAdb();

private:
    FakeAdb();
    std::filesystem::path root_;
};

/// A fresh folder under /tmp, removed with everything in it when this goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

private:
    std::filesystem::path path_;
};

/// Writes an executable shell script at `path` (parent folders created).
void write_script(const std::filesystem::path& path, const std::string& body);
/// Links the stand-in at `path` (parent folders created).
void link_stand_in(const std::filesystem::path& path);

/// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
/// One JSON value per non-empty line (the stand-ins' logs).
std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path);
/// True while `pid` is a running (not yet reaped) stand-in scrcpy server; a pid that
/// was reaped and handed to another program does not count.
bool scrcpy_server_alive(pid_t pid);

/// Waits (up to 10 s) for `ready` to hold; false when it never did.
template <class F>
bool eventually(F ready) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

}  // namespace velmora_testing
