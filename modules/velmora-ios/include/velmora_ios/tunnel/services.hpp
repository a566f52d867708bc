#pragma once
// Opening an iPhone's services through its CoreDevice tunnel: CoreDeviceProxy, our
// TCP/IP stack over it, the RSD service table, and streams and clients of the
// services it lists. Every call builds what it returns and keeps nothing.
//
// Errors are texts ready to show; device-library errors inside them are in their
// debug form.

#include "pellix/error.hpp"
#include "pellix/netstack.hpp"
#include "pellix/provider.hpp"
#include "pellix/read_write.hpp"
#include "pellix/services/core_device/display_stream/client.hpp"
#include "pellix/services/core_device_proxy.hpp"
#include "pellix/services/rsd.hpp"
#include "pellix/xpc.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora_ios::tunnel {

using velmora_base::Task;

/// The user-space TCP/IP stack over the CoreDevice tunnel, with the addresses the
/// tunnel handshake assigned.
struct Adapter {
    pellix::netstack::Stack stack;
    std::string host_address;
    std::string device_address;
    std::uint16_t rsd_port = 0;
};

/// CoreDeviceProxy through `provider`, connected on a `single_thread_executor()` that
/// comes back with it. Make the software tunnel on that executor: the carrier's reads
/// and writes and the stack's work on each packet then stay on one thread.
struct TunnelProxy {
    pellix::services::core_device_proxy::CoreDeviceProxy proxy;
    boost::asio::any_io_executor executor;
};
Task<pellix::Result<TunnelProxy>> connect_tunnel_proxy(const pellix::provider::PellixProvider& provider);

using XpcClient = pellix::RemoteXpcClient;
using DisplayClient = pellix::services::core_device::DisplayServiceClient;

/// A device's tunnel up to its service table: CoreDeviceProxy through `provider`,
/// our stack over it, the RSD handshake. Messages: "CoreDeviceProxy: {} (Developer
/// Mode off? iOS 17+ required)", "software tunnel: {}", "RSD connect: {}",
/// "RSD handshake: {}".
struct OpenTunnel {
    Adapter adapter;
    pellix::services::rsd::RsdHandshake rsd;
};
Task<std::expected<OpenTunnel, std::string>> open_tunnel(const pellix::provider::PellixProvider& provider);

/// A stream to a service of the RSD table: "device does not offer {name}{what it
/// does offer}" (kind `service_missing`) for an absent one, "connect {} (port {}):
/// {}" when connecting fails.
Task<std::expected<pellix::BoxedReadWrite, velmora_base::FailureText>> open_rsd_stream(
    Adapter& adapter, const pellix::services::rsd::RsdHandshake& rsd, std::string_view name);

/// The failure of `open_rsd_stream` for a service the table does not list.
velmora_base::Failure service_not_offered(const pellix::services::rsd::RsdHandshake& rsd, std::string_view name);

/// A RemoteXPC client of a service after its handshake: `open_rsd_stream`'s
/// messages, "{name} handshake: {}", "{name} do_handshake: {}".
Task<std::expected<XpcClient, velmora_base::FailureText>> connect_xpc_service(
    Adapter& adapter, const pellix::services::rsd::RsdHandshake& rsd, std::string_view name);

/// The display service's client: `open_rsd_stream`'s messages or
/// "displayservice handshake: {}".
Task<std::expected<DisplayClient, velmora_base::FailureText>> connect_display_service(
    Adapter& adapter, const pellix::services::rsd::RsdHandshake& rsd);

/// " — RSD listed {n} services, among them {sorted com.apple.coredevice.* names}",
/// or " — RSD listed {n} services, none of them com.apple.coredevice.*".
std::string what_it_does_offer(const pellix::services::rsd::RsdHandshake& rsd);

/// True exactly when the failure has the kind `service_missing`: the one build
/// failure that preparing the developer image may mend.
bool is_missing_service_error(const velmora_base::FailureText& error);
/// A plain text has no kind to test.
bool is_missing_service_error(std::string_view error) = delete;

/// A device-library error as tunnel messages write it: its debug form.
std::string pellix_err(const pellix::PellixError& e);

}  // namespace velmora_ios::tunnel
