// The default daemon address "/var/run/usbmuxd", reached for real: the test binary
// runs itself again inside a private mount namespace with a temporary folder bound
// over /run, where the stand-in iPhone listens. Needs root (skipped otherwise).
#include "iphone_fixture.hpp"
#include "mount_namespace.hpp"

#include "pellix/provider.hpp"
#include "pellix/usbmuxd.hpp"

#include <unistd.h>

#include <cstdlib>

namespace usbmuxd_default_path_test {

using namespace pellix;
using namespace iphone_test;

TEST(DefaultSocketPath, InsideNamespace) {
    // Only meaningful when started by the test below.
    if (!inside_private_run()) GTEST_SKIP() << "runs inside the private mount namespace only";
    StandIn phone("{}", false, std::string(usbmuxd::UsbmuxdAddr::kDefaultPath));
    ASSERT_TRUE(phone.ok());
    auto conn = run(usbmuxd::UsbmuxdConnection::default_connection());
    ASSERT_TRUE(conn.has_value()) << conn.error().debug();
    EXPECT_EQ(conn->tag(), 0u);
    auto devices = run(conn->get_devices());
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    auto p = (*devices)[0].to_provider(usbmuxd::UsbmuxdAddr::default_addr(), "velmora");
    EXPECT_EQ(p.tag(), 7u);
    auto record = run(p.get_pairing_file());
    EXPECT_TRUE(record.has_value());
    auto lockdown = run(p.connect(62078));
    EXPECT_TRUE(lockdown.has_value());
}

TEST(DefaultSocketPath, ListsDevicesThroughVarRunUsbmuxd) {
    TempDir run_dir;
    auto inside = run_in_private_run("DefaultSocketPath.InsideNamespace", run_dir.path());
    if (inside.skipped) GTEST_SKIP() << inside.why;
    EXPECT_TRUE(inside.passed) << inside.why << inside.output;
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output;
    // The stand-in's socket landed in the folder bound over /run.
    EXPECT_TRUE(fs::exists(run_dir.path() / "usbmuxd"));
}

}  // namespace usbmuxd_default_path_test
