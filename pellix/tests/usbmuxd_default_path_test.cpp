// The default daemon address "/var/run/usbmuxd", reached for real: the test binary
// runs itself again inside a private mount namespace with a temporary folder bound
// over /run, where the stand-in iPhone listens. Needs root (skipped otherwise).
#include "iphone_fixture.hpp"

#include "pellix/provider.hpp"
#include "pellix/usbmuxd.hpp"

#include <unistd.h>

#include <cstdlib>

using namespace pellix;
using namespace iphone_test;

namespace {
constexpr const char* kInsideMarker = "VELMORA_TEST_INSIDE_MOUNT_NAMESPACE";
}

TEST(DefaultSocketPath, InsideNamespace) {
    // Only meaningful when started by the test below.
    if (!std::getenv(kInsideMarker)) GTEST_SKIP() << "runs inside the private mount namespace only";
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
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    TempDir run_dir;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    velmora_base::Command cmd{
        .program = "unshare",
        .args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /run || exit 77; exec \"$1\" --gtest_filter=DefaultSocketPath.InsideNamespace",
                 run_dir.path().string(), self}};
    cmd.env[kInsideMarker] = "1";
    auto out = run(velmora_base::run_output(cmd));
    ASSERT_TRUE(out.has_value()) << out.error();
    if (out->status.code == 77 || out->err.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
    // The stand-in's socket landed in the folder bound over /run.
    EXPECT_TRUE(fs::exists(run_dir.path() / "usbmuxd"));
}
