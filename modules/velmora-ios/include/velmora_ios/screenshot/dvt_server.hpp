#pragma once
// A phone's Instruments connection, built through its CoreDevice tunnel: the one the
// screenshot actor, the app launch and the location session open their channels on.

#include "pellix/netstack.hpp"
#include "pellix/provider.hpp"
#include "pellix/read_write.hpp"
#include "pellix/services/dvt/remote_server.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velmora_ios::screenshot {

using velmora_base::Task;
/// A phone's connection provider, as a lookup hands it over.
using ProviderPtr = std::unique_ptr<pellix::provider::PellixProvider>;

/// Wraps the Instruments connection and counts every byte read from the device on
/// it, whatever channel it belongs to. Writes pass through; `shutdown` does nothing
/// (the connection closes when the wrapper is released).
class CountingStream final : public pellix::ReadWrite {
public:
    CountingStream(pellix::BoxedReadWrite inner, std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes)
        : inner_(std::move(inner)), rx_bytes_(std::move(rx_bytes)) {}

    Task<std::expected<std::size_t, pellix::IoError>> read_some(std::span<std::uint8_t> buf) override;
    Task<std::expected<std::size_t, pellix::IoError>> write_some(std::span<const std::uint8_t> buf) override;
    Task<std::expected<void, pellix::IoError>> flush() override;
    Task<std::expected<void, pellix::IoError>> shutdown() override;
    Task<std::expected<std::size_t, pellix::IoError>> write_vectored(
        std::span<const std::span<const std::uint8_t>> bufs) override;
    bool is_write_vectored() const override { return inner_->is_write_vectored(); }

    /// "CountingStream { inner: ReadWrite, rx_bytes: N }"
    std::string debug() const;

private:
    pellix::BoxedReadWrite inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes_;
};

/// A device's Instruments connection, ready for channels. Releasing it closes the
/// connection first, then the tunnel.
struct DvtServer {
    /// The software tunnel the connection runs through (none when the stream came
    /// some other way); the tunnel lives as long as this is held.
    std::optional<pellix::netstack::Stack> tunnel;
    /// Bytes received on the connection so far.
    std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes;
    pellix::services::dvt::RemoteServerClient client;
};

/// The whole Instruments connection of a device: CoreDeviceProxy, the software
/// tunnel, the RSD table, the service "com.apple.instruments.dtservicehub", the
/// remote-server client over a `CountingStream`, and the device's first message
/// (read and dropped). No time limit of its own. Errors: "CoreDeviceProxy connect
/// failed: {}", "failed to create software tunnel: {}", "failed to connect to RSD
/// port: {}", "RSD handshake failed: {}", "Remote Server service not found; enable
/// Developer Mode on the device (Settings > Privacy & Security > Developer Mode)",
/// "failed to connect to Instruments service: {}", "failed to read initial message:
/// {}". A missing service, a refused start or a broken connection has the kind
/// `service_missing`. The app launch and the location session open their own
/// channels on it.
Task<std::expected<DvtServer, velmora_base::FailureText>> build_dvt_server(
    const pellix::provider::PellixProvider& provider);

/// Steps 8 and 9 of `build_dvt_server` on a stream that already reaches the
/// Instruments service: the counter, the client, the first message.
Task<std::expected<DvtServer, velmora_base::FailureText>> open_remote_server(
    pellix::BoxedReadWrite stream, std::optional<pellix::netstack::Stack> tunnel);

}  // namespace velmora_ios::screenshot
