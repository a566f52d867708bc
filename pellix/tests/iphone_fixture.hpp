#pragma once
// Test helpers around the stand-in iPhone (testing/iphone): a per-run PKI made by
// the openssl CLI, a temporary folder per test, the stand-in started with a JSON
// config, and its request log read back as parsed lines.

#include "peer_process.hpp"

#include "pellix/pairing_file.hpp"
#include "pellix/plist.hpp"
#include "pellix/provider.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace iphone_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-iphone-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// `block_on` for results whose value type has no default constructor.
template <class T>
T run(velmora_base::Task<T> task) {
    auto wrapped = [](velmora_base::Task<T> t) -> velmora_base::Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*velmora_base::block_on(wrapped(std::move(task))));
}

/// The PKI of this test process, made once on first use.
inline const fs::path& pki() {
    static TempDir dir;
    static bool made = [] {
        velmora_base::Command cmd{.program = "/bin/sh",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/make_pki.sh",
                                           (dir.path() / "pki").string()}};
        auto st = velmora_base::block_on(velmora_base::run_status(cmd));
        return st && st->success();
    }();
    EXPECT_TRUE(made) << "make_pki.sh failed";
    static fs::path p = dir.path() / "pki";
    return p;
}

inline std::string pki_text(std::string_view name) { return read_file(pki() / std::string(name)); }

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

/// DER of the first certificate in a PEM file of the PKI.
inline std::vector<std::uint8_t> pki_der(std::string_view name) {
    auto der = pellix::pairing_file::read_pem_certificate(pki_text(name));
    EXPECT_TRUE(der.has_value());
    return der.value_or(std::vector<std::uint8_t>{});
}

/// A pair record built from PKI files (PEM text stored as data, as pairing hosts do).
inline pellix::pairing_file::PairingFile record(std::string_view device = "device.pem",
                                                std::string_view host_cert = "host.pem",
                                                std::string_view host_key = "host.key",
                                                std::string_view root = "root.pem") {
    pellix::pairing_file::PairingFile pf;
    pf.device_certificate = pki_der(device);
    pf.host_certificate = pki_der(host_cert);
    pf.root_certificate = pki_der(root);
    pf.host_private_key = bytes_of(pki_text(host_key));
    pf.root_private_key = bytes_of(pki_text("root.key"));
    pf.system_buid = "BUID";
    pf.host_id = "HOSTID";
    pf.wifi_mac_address = "aa:bb:cc:dd:ee:ff";
    return pf;
}

/// The stand-in iPhone in its own folder: one USB device (id 7) whose pair record
/// is built from the PKI. `faults_json` is the config's "faults" object (knobs of
/// testing/iphone/usbmux.py and lockdown.py); the PKI folder is added to it.
/// `devices_json`, when given, is the config's "devices" array instead.
class StandIn {
public:
    static constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

    explicit StandIn(std::string faults_json = "{}", bool tcp = false, std::string socket = {},
                     std::string devices_json = {}) {
        const auto brace = faults_json.find('{');
        std::string rest = faults_json.substr(brace + 1);
        const bool empty = rest.find_first_not_of(" \t\n}") == std::string::npos;
        const std::string faults = "{\"pki\": \"" + pki().string() + "\"" + (empty ? "}" : ", " + rest);
        if (devices_json.empty()) devices_json = std::string("[{\"udid\": \"") + kUdid + "\", \"device_id\": 7}]";
        write_file(dir_.path() / "config.json", "{\"devices\": " + devices_json + ", \"faults\": " + faults + "}");
        socket_ = socket.empty() ? (dir_.path() / "usbmuxd").string() : socket;
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/iphone.py", "--socket", socket_,
                                           "--config", (dir_.path() / "config.json").string(), "--log",
                                           (dir_.path() / "events.jsonl").string()}};
        if (tcp) cmd.args.push_back("--tcp");
        peer_ = std::make_unique<PeerProcess>(cmd);
    }
    bool ok() const { return peer_->ok(); }
    std::string socket_path() const { return socket_; }
    int tcp_port() const { return peer_->port(); }
    const fs::path& dir() const { return dir_.path(); }

    /// The stand-in's event lines (compact JSON, keys in the order received).
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(log_text());
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& l : log_lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::string log_text() const { return read_file(dir_.path() / "events.jsonl"); }

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<PeerProcess> peer_;
};

/// A provider for the stand-in's one device, as a host tool named "velmora" sees it.
inline pellix::provider::UsbmuxdProvider provider_for(const StandIn& phone) {
    namespace usbmuxd = pellix::usbmuxd;
    return pellix::provider::UsbmuxdProvider(usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{phone.socket_path()}), 7,
                                             StandIn::kUdid, 7, "velmora");
}

}  // namespace iphone_test
