#include "fake_adb.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora_testing {

namespace {

fs::path make_temp_dir(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // the same string then holds the real folder name.
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Runs before main so that no thread exists yet when the environment changes, and
// the process-wide adb choice can only ever see the stand-in.
[[maybe_unused]] const bool installed_early = [] {
    // A child case keeps the environment it was started with, as long as it does not call
    // instance() itself.
    if (std::getenv("VELMORA_ADB_CHILD")) return false;
    FakeAdb::instance();
    return true;
}();

}  // namespace

FakeAdb& FakeAdb::instance() {
    static FakeAdb fake;
    return fake;
}

fs::path FakeAdb::program() { return fs::path(VELMORA_TESTING_DIR) / "android" / "adb"; }

FakeAdb::FakeAdb() : root_(make_temp_dir("velmora-fake-adb")) {
    link_stand_in(installed());
    fs::create_directories(root_ / "home");
    fs::create_directories(state_dir());
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("ANDROID_HOME", (root_ / "sdk").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::setenv("VELMORA_FAKE_ADB_DIR", state_dir().c_str(), 1);
}

FakeAdb::~FakeAdb() {
    // The error_code overload does not throw on a failed removal, which inside a destructor would
    // end the process.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void FakeAdb::reset() {
    // Phone folders live under the state folder too, so a path from phone_dir() no longer exists
    // after this and has to be requested again.
    fs::remove_all(state_dir());
    fs::create_directories(state_dir());
}

void FakeAdb::set_devices(const nlohmann::json& devices) { write_file(state_dir() / "devices.json", devices.dump()); }

void FakeAdb::set_scenario(const nlohmann::json& scenario) {
    write_file(state_dir() / "scenario.json", scenario.dump());
}

fs::path FakeAdb::phone_dir(const std::string& serial) const {
    auto d = state_dir() / "phones" / serial;
    fs::create_directories(d);
    return d;
}

int FakeAdb::count(const std::vector<std::string>& argv) const {
    int n = 0;
    for (const auto& a : argv_log())
        if (a == argv) ++n;
    return n;
}

std::vector<std::vector<std::string>> FakeAdb::read_argv_log(const fs::path& state_dir) {
    std::vector<std::vector<std::string>> out;
    // A log that does not exist yet fails to open, and the loop then yields an empty list, not an
    // error.
    std::ifstream f(state_dir / "argv.jsonl");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        out.push_back(nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>());
    }
    return out;
}

TempDir::TempDir() : path_(make_temp_dir("velmora-test")) {}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

void link_stand_in(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // create_symlink throws when `path` already exists, so a given path can be linked only once.
    fs::create_symlink(FakeAdb::program(), path);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

bool scrcpy_server_alive(pid_t pid) {
    if (pid <= 0) return false;
    auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("scrcpy_server.py") == std::string::npos) return false;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold a ')', so the last one counts. In
    // "42 (python3) S 1" it is at index 11 and the state letter at 13; 'Z' marks a process that
    // has ended but is not yet reaped.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace velmora_testing
