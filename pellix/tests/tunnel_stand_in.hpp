#pragma once
// An iOS 17 stand-in phone with a CoreDevice tunnel behind it: the stand-in iPhone
// (usbmuxd, lockdown, CoreDeviceProxy) whose tunnel peer starts the RSD and
// CoreDevice stand-in program (testing/remotexpc/coredevice_stand_in) in its
// namespace. Needs root for the namespace and the TUN device; tests that include it
// define VELMORA_COREDEVICE_STAND_IN (the program's path).

#include "iphone_fixture.hpp"

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace iphone_test {

using Json = nlohmann::ordered_json;

/// The table of a device offering every CoreDevice service the tunnel uses, and
/// one service that is only listed.
inline Json default_table() {
    return Json::parse(R"({
      "rsd_port": 58783,
      "services": {
        "com.apple.coredevice.displayservice": {"port": 50555, "handler": "display"},
        "com.apple.coredevice.screencaptureservice": {"port": 50556, "handler": "screencapture"},
        "com.apple.coredevice.hid.indigo": {"port": 50557, "handler": "indigo"},
        "com.apple.coredevice.hid.universalhidservice": {"port": 50558, "handler": "universalhid"},
        "com.apple.coredevice.pasteboardservice": {"port": 50559, "handler": "pasteboard"},
        "com.apple.mobile.lockdown.remote.trusted": {"port": 50560}
      },
      "screenshot": {"width": 390, "height": 844},
      "video": {"sender": "ffmpeg", "codec": "h264", "frames": 60, "size": "320x240", "rate": 30, "gop": 15}
    })");
}

class TunnelPhone {
public:
    /// `socket` is where the stand-in's usbmuxd listens ("/var/run/usbmuxd" inside
    /// a private /run).
    explicit TunnelPhone(Json table = default_table(), std::string socket = "/var/run/usbmuxd") {
        // OpenSSL's clean-up at exit must come after the runtime's threads have ended,
        // or their error state is left behind: it is set up before the runtime is.
        OPENSSL_init_ssl(0, nullptr);
        write_file(dir_.path() / "table.json", table.dump());
        Json server = {{"argv",
                        {VELMORA_COREDEVICE_STAND_IN, "--config", (dir_.path() / "table.json").string(), "--address",
                         "{device}", "--log", (dir_.path() / "device.jsonl").string()}},
                       {"ready", "READY"}};
        Json faults = {{"cdtunnel_peer_config", {{"servers", Json::array({server})}}}};
        phone_ = std::make_unique<StandIn>(faults.dump(), false, std::move(socket));
    }

    bool ok() const { return phone_->ok(); }
    std::string udid() const { return StandIn::kUdid; }
    const fs::path& folder() const { return dir_.path(); }
    const StandIn& phone() const { return *phone_; }

    /// The device events logged so far, each a JSON object.
    std::vector<Json> events(std::string_view name = {}) const {
        std::vector<Json> out;
        std::istringstream in(read_file(dir_.path() / "device.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            auto j = Json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            if (name.empty() || j.value("event", "") == name) out.push_back(std::move(j));
        }
        return out;
    }

    /// Waits until `pred` holds, checking every 20 ms, at most `limit`.
    static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    TempDir dir_;
    std::unique_ptr<StandIn> phone_;
};

}  // namespace iphone_test
