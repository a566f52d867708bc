#pragma once
// A provider is the library's source of connections to one device: it opens a
// stream to a device port as a `Pellix` carrying the provider's label, and fetches
// the host's pair record. Clients hold a `const PellixProvider&`.

#include "pellix/error.hpp"
#include "pellix/pairing_file.hpp"
#include "pellix/pellix.hpp"
#include "pellix/usbmuxd.hpp"

#include <cstdint>
#include <string>

namespace pellix::provider {

class PellixProvider {
public:
    virtual ~PellixProvider() = default;
    virtual std::string debug() const = 0;
    /// A fresh connection to `port` of the device.
    virtual Task<Result<Pellix>> connect(std::uint16_t port) const = 0;
    virtual const std::string& label() const = 0;
    virtual Task<Result<pairing_file::PairingFile>> get_pairing_file() const = 0;
};

/// Reaches the device through usbmuxd; every call opens its own daemon socket.
class UsbmuxdProvider final : public PellixProvider {
public:
    UsbmuxdProvider(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                    std::string label)
        : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

    std::string debug() const override;
    Task<Result<Pellix>> connect(std::uint16_t port) const override;
    const std::string& label() const override { return label_; }
    Task<Result<pairing_file::PairingFile>> get_pairing_file() const override;

    const usbmuxd::UsbmuxdAddr& addr() const { return addr_; }
    std::uint32_t tag() const { return tag_; }
    const std::string& udid() const { return udid_; }
    std::uint32_t device_id() const { return device_id_; }

private:
    usbmuxd::UsbmuxdAddr addr_;
    std::uint32_t tag_;
    std::string udid_;
    std::uint32_t device_id_;
    std::string label_;
};

}  // namespace pellix::provider
