// The CoreDeviceProxy service started through usbmuxd and lockdown on the stand-in
// iPhone, with TLS on the service connection, then the tunnel and a connection
// through it to the kernel behind the stand-in's TUN device.
#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/core_device_proxy.hpp"

#include "iphone_fixture.hpp"
#include "kernel_peer.hpp"

#include <unistd.h>

namespace core_device_proxy_flow_test {

using namespace pellix;
using namespace pellix::services::core_device_proxy;
using iphone_test::run;
using iphone_test::StandIn;

using kernel_peer::namespaces_available;

TEST(CoreDeviceProxyFlow, StartedThroughLockdownThenEchoThroughTheTunnel) {
    if (!namespaces_available()) GTEST_SKIP() << "needs root and network namespaces";
    StandIn phone(R"({"cdtunnel_mtu": 1500, "cdtunnel_rsd_port": 60123})");
    ASSERT_TRUE(phone.ok());
    provider::UsbmuxdProvider p(usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{phone.socket_path()}), 7, StandIn::kUdid, 7, "velmora");
    auto proxy = run(connect_service<CoreDeviceProxy>(p));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message() << "\n" << phone.log_text();
    EXPECT_EQ(proxy->info().server_rsd_port, 60123);
    EXPECT_EQ(proxy->info().mtu, 1500);
    // The handshake went over TLS: lockdown said so for this service.
    EXPECT_GE(phone.count("\"tls_up\""), 2u);

    auto stack = std::move(*proxy).create_software_tunnel(velmora_base::runtime_executor());
    ASSERT_TRUE(stack.has_value()) << stack.error().message();
    auto echoed = run([&]() -> Task<Result<std::string>> {
        auto s = co_await connect_port(*stack, 7);
        if (!s) co_return std::unexpected(s.error());
        std::string hello = "hello through the tunnel";
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
        if (auto w = co_await write_all(**s, bytes); !w) co_return std::unexpected(PellixError(w.error()));
        std::vector<std::uint8_t> back(hello.size());
        if (auto r = co_await read_exact(**s, back); !r) co_return std::unexpected(PellixError(r.error()));
        co_return std::string(back.begin(), back.end());
    }());
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_EQ(*echoed, "hello through the tunnel");
}

}  // namespace core_device_proxy_flow_test
