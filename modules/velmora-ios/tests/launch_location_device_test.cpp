// App launch and the location session end to end: the stand-in phone's
// CoreDeviceProxy tunnel to the kernel behind TUN, RSD from the CoreDevice stand-in,
// and the Instruments stand-in (testing/iphone/dvt/dtx_peer.py) on the device address.
// Needs root (the tunnel's TUN device in a namespace of its own).
#include "velmora_ios/launch.hpp"
#include "velmora_ios/location.hpp"

#include "screenshot_support.hpp"
#include "tunnel_stand_in.hpp"

#include <unistd.h>

namespace launch_location_device_test {

using namespace screenshot_test;
using namespace iphone_test;

namespace {

namespace launch = velmora_ios::launch;
namespace location = velmora_ios::location;

constexpr int kInstrumentsPort = 50600;
// The first error is compared with this whole text, while `start_ready` puts it in front of the
// reason the image preparation failed, so both expectations change together with the wording.
const std::string kRemoteServerMissing =
    "Remote Server service not found; enable Developer Mode on the device (Settings > Privacy & Security > "
    "Developer Mode)";

/// A stand-in iOS 17 phone whose tunnel's RSD table lists the Instruments service
/// (unless `instruments` is false), served by the Instruments stand-in.
class Phone {
public:
    explicit Phone(bool instruments) {
        OPENSSL_init_ssl(0, nullptr);
        Json table = default_table();
        if (instruments) table["services"]["com.apple.instruments.dtservicehub"] = {{"port", kInstrumentsPort}};
        write_file(dir_.path() / "table.json", table.dump());
        Json device = {{"argv",
                        {VELMORA_COREDEVICE_STAND_IN, "--config", (dir_.path() / "table.json").string(), "--address",
                         "{device}", "--log", (dir_.path() / "device.jsonl").string()}},
                       {"ready", "READY"}};
        Json dvt = {{"argv",
                     {"/usr/bin/python3", std::string(VELMORA_TESTING_DIR) + "/iphone/dvt/dtx_peer.py", "serve",
                      "--address", "{device}", "--port", std::to_string(kInstrumentsPort), "--log",
                      (dir_.path() / "dvt.jsonl").string()}},
                    {"ready", "READY"}};
        // Both servers are listed under the tunnel's peer configuration with a literal `{device}`,
        // since no address is known at this point.
        Json faults = {{"values", {{"ProductVersion", "17.2.1"}}},
                       {"cdtunnel_peer_config", {{"servers", Json::array({device, dvt})}}}};
        phone_ = std::make_unique<StandIn>(faults.dump(), false, (dir_.path() / "usbmuxd").string());
    }
    bool ok() const { return phone_->ok(); }
    launch::DeveloperServices services() const {
        velmora_ios::device::DiscoveryOptions discovery;
        discovery.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone_->socket_path()});
        auto s = launch::developer_services(discovery);
        // Replaces the image preparation with a fixed failure, so these tests don't depend on a
        // real developer image and the text can be matched exactly.
        s.ensure = [](std::string) -> vb::Task<std::expected<void, std::string>> {
            co_return std::unexpected(std::string("Developer Mode is off"));
        };
        return s;
    }
    // Counts lines, not occurrences, and reads the log afresh at each call, so it shows what the
    // peer had written by then.
    std::size_t dvt_lines(std::string_view needle) const {
        std::size_t n = 0;
        std::istringstream in(read_file(dir_.path() / "dvt.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    // Declared before `phone_` and therefore destroyed after it: the phone goes first, while the
    // directory with its socket, table and logs still exists.
    TempDir dir_;
    std::unique_ptr<StandIn> phone_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define ROOT_ONLY() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the tunnel's TUN device"

}  // namespace

TEST(LaunchAndLocationOnDevice, LaunchesAndLocatesThroughTheTunnel) {
    ROOT_ONLY();
    Phone phone(true);
    ASSERT_TRUE(phone.ok());
    const auto services = phone.services();
    auto pid = vb::block_on(launch::launch_app(StandIn::kUdid, "com.example.app", services));
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(*pid, 4242u);

    auto session = iphone_test::run(location::start(StandIn::kUdid, services));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(vb::block_on(session->set(35.6812, 139.7671)));
    EXPECT_TRUE(vb::block_on(session->clear()));
    EXPECT_FALSE(session->lost());
    // An exact count of 1 shows both that the position arrived unrounded and that it wasn't sent
    // twice.
    EXPECT_EQ(phone.dvt_lines("r:35.6812,r:139.7671"), 1u);
    EXPECT_EQ(phone.dvt_lines("stopLocationSimulation"), 1u);
}

TEST(LaunchAndLocationOnDevice, WithoutTheInstrumentsServiceTheImageIsPreparedOnce) {
    ROOT_ONLY();
    Phone phone(false);
    ASSERT_TRUE(phone.ok());
    auto services = phone.services();
    EXPECT_EQ(vb::block_on(launch::launch_app(StandIn::kUdid, "com.example.app", services)).error(),
              kRemoteServerMissing);
    // The count is shared, so copies of `services` and of the closure all raise the one number
    // that the test reads at the end.
    auto ensured = std::make_shared<int>(0);
    services.ensure = [ensured](std::string) -> vb::Task<std::expected<void, std::string>> {
        ++*ensured;
        co_return std::unexpected(std::string("Developer Mode is off"));
    };
    auto started = iphone_test::run(location::start_ready(StandIn::kUdid, services));
    ASSERT_FALSE(started);
    // The two reasons are joined: first the missing service, then why preparing the image failed.
    // A count of one shows that the failed preparation isn't tried again.
    EXPECT_EQ(started.error(), kRemoteServerMissing + "; preparing the developer image also failed: Developer Mode is off");
    EXPECT_EQ(*ensured, 1);
}

}  // namespace launch_location_device_test
