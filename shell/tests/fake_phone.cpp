#include "fake_phone.hpp"

#include "velmora_core/scrcpy_server_file.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace app_lib::testing {

namespace {

// SHA-256 of the stand-in server file's bytes, "stand-in server file\n".
constexpr const char* kStandInServerSha256 = "25bdcab0a86ec1f03ce96b6b29c79d8cc0aadcc030abb00b0c5f7ac8bd145f8d";

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A file that does not exist yet gives an empty list. A line that is not valid JSON does not throw
// here: it becomes a discarded value and keeps its place in the list.
std::vector<nlohmann::ordered_json> read_jsonl(const fs::path& path) {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
    return out;
}

// Before main, so no thread exists yet when the environment changes.
[[maybe_unused]] const bool installed_early = [] {
    FakePhone::instance();
    return true;
}();

}  // namespace

FakePhone& FakePhone::instance() {
    // Built on first use, so it does not matter which source file's static objects are initialised
    // first.
    static FakePhone phone;
    return phone;
}

FakePhone::FakePhone() {
    std::string templ = "/tmp/velmora-shell-phone-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why it needs a writable
    // string and why the path is read from it afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    auto adb = root_ / "sdk" / "platform-tools" / "adb";
    fs::create_directories(adb.parent_path());
    fs::create_symlink(fs::path(VELMORA_TESTING_DIR) / "android" / "adb", adb);
    fs::create_directories(root_ / "home");
    fs::create_directories(state_dir());
    write_file(resource_dir() / "resources" / "scrcpy-server-v2.7", "stand-in server file\n");
    // The stand-in's server file is accepted by its digest, as the connect checks it.
    ::setenv(std::string(velmora_core::scrcpy::server_sha256_env).c_str(), kStandInServerSha256, 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("ANDROID_HOME", (root_ / "sdk").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::setenv("VELMORA_FAKE_ADB_DIR", state_dir().c_str(), 1);
}

FakePhone::~FakePhone() {
    std::error_code ec;
    // The error code version is used because an exception leaving a destructor would end the
    // process.
    fs::remove_all(root_, ec);
}

void FakePhone::reset(const nlohmann::json& devices, const nlohmann::json& scenario) {
    // Clips made by ffmpeg are kept between cases: making one takes a while.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(state_dir(), ec)) {
        if (e.path().filename() == "scrcpy") {
            for (auto& f : fs::directory_iterator(e.path(), ec))
                if (!f.path().filename().string().starts_with("clip-")) fs::remove_all(f.path(), ec);
            // Skips the removal below, which would take the kept clips away together with their
            // folder.
            continue;
        }
        fs::remove_all(e.path(), ec);
    }
    // Written after the loop, which would otherwise delete them again.
    write_file(state_dir() / "devices.json", devices.dump());
    write_file(state_dir() / "scenario.json", scenario.dump());
}

fs::path FakePhone::phone_dir(const std::string& serial) const {
    auto d = state_dir() / "phones" / serial;
    // Creates the folder on demand so a test can fill it before adb is used. reset() removes it
    // with its contents, so files must be put there after the last reset.
    fs::create_directories(d);
    return d;
}

std::vector<std::vector<std::string>> FakePhone::argv_log() const {
    std::vector<std::vector<std::string>> out;
    for (auto& j : read_jsonl(state_dir() / "argv.jsonl")) out.push_back(j.at("argv").get<std::vector<std::string>>());
    return out;
}

std::vector<nlohmann::ordered_json> FakePhone::control_log(const std::string& serial) const {
    return read_jsonl(state_dir() / "scrcpy" / ("control-" + serial + ".jsonl"));
}

std::vector<nlohmann::ordered_json> FakePhone::server_events(const std::string& serial) const {
    return read_jsonl(state_dir() / "scrcpy" / ("events-" + serial + ".jsonl"));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, so a condition that came true during the final sleep still counts. With a
    // limit of zero this is the only check.
    return done();
}

}  // namespace app_lib::testing
