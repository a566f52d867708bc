#pragma once
// A TCP port of a program on the iPhone made reachable on 127.0.0.1: the forward
// listens on a port the system chooses and, for every local client, opens a fresh
// connection to the device port through usbmuxd and copies bytes both ways (with
// half-close). Its one user is the Lectrix keyboard app's link (device port 8787).
//
// Diagnostics are "[usb-forward]" lines on standard error.

#include "pellix/read_write.hpp"
#include "pellix/usbmuxd.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace velmora_ios {

class UsbForward {
public:
    /// Binds 127.0.0.1:0 and starts accepting on `ex` (detached). Does not wait.
    /// Errors: "bind local forward port: {}", "local forward addr: {}",
    /// "nonblocking forward listener: {}", "async listener: {}". `daemon` is where
    /// usbmuxd listens ("/var/run/usbmuxd" unless a test says otherwise).
    static std::expected<UsbForward, std::string> start(
        std::string udid, std::uint16_t device_port,
        const velmora_base::asio::any_io_executor& ex = velmora_base::runtime_executor(),
        pellix::usbmuxd::UsbmuxdAddr daemon = pellix::usbmuxd::UsbmuxdAddr::default_addr());

    UsbForward(UsbForward&& o) noexcept;
    UsbForward& operator=(UsbForward&& o) noexcept;
    /// Stops accepting (remembered even while the accept task is busy); forwarded
    /// connections already running go on until their streams end. Does not wait.
    ~UsbForward();

    std::uint16_t local_port() const { return local_port_; }

private:
    UsbForward(velmora_base::CancellationToken stop, std::uint16_t port) : stop_(std::move(stop)), local_port_(port) {}
    std::optional<velmora_base::CancellationToken> stop_;
    std::uint16_t local_port_ = 0;
};

/// One fresh stream to `device_port` of the device `udid` over its own usbmuxd
/// connection (tag 0, label "Velmora", never sent). Errors: "usbmuxd connect: {}",
/// "device {} not visible to usbmuxd: {}", "usbmuxd forward to port {} refused: {}
/// (is the service running on the phone?)", "usbmuxd returned an empty socket"; the
/// device library's errors in their debug form. No time limit of its own.
velmora_base::Task<std::expected<pellix::BoxedReadWrite, std::string>> connect_device_port(
    std::string udid, std::uint16_t device_port,
    pellix::usbmuxd::UsbmuxdAddr daemon = pellix::usbmuxd::UsbmuxdAddr::default_addr());

}  // namespace velmora_ios
