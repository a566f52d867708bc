/*
 * Reaches a device by way of usbmuxd. Each operation opens a connection of its own, then either
 * has it joined to a port on the device or asks it for the pairing record, and a failed first step
 * is returned unchanged.
 */
#include "pellix/provider.hpp"

#include <fmt/format.h>

namespace pellix::provider {

namespace {

// The operations take copies of what they need, so they outlive nothing of the
// provider and several may run at once.
Task<Result<Pellix>> connect_op(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::uint32_t device_id,
                                std::uint16_t port, std::string label) {
    auto conn = co_await addr.connect(tag);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return co_await usbmuxd::UsbmuxdConnection::connect_to_device(std::move(*conn), device_id, port,
                                                                     std::move(label));
}

Task<Result<pairing_file::PairingFile>> pair_record_op(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag,
                                                       std::string udid) {
    auto conn = co_await addr.connect(tag);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    // Awaited here instead of handing the task on, because conn lives in this coroutine's frame
    // and must last until the reply is in.
    co_return co_await conn->get_pair_record(std::move(udid));
}

}  // namespace

std::string UsbmuxdProvider::debug() const {
    return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: \"{}\", device_id: {}, label: \"{}\" }}",
                       addr_.debug(), tag_, udid_, device_id_, label_);
}

Task<Result<Pellix>> UsbmuxdProvider::connect(std::uint16_t port) const {
    // Not a coroutine itself: the members are copied during the call, so the returned task does
    // not refer to the provider.
    return connect_op(addr_, tag_, device_id_, port, label_);
}

Task<Result<pairing_file::PairingFile>> UsbmuxdProvider::get_pairing_file() const {
    return pair_record_op(addr_, tag_, udid_);
}

}  // namespace pellix::provider
