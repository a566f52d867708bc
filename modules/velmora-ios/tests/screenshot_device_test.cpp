// iPhone screenshots end to end through the stand-in phone at the daemon's default
// address (inside a private mount namespace): its lockdown for the version, its
// screenshotr for iOS 16, and for iOS 17 its CoreDeviceProxy tunnel to the kernel
// behind TUN, RSD from the CoreDevice stand-in and the Instruments stand-in
// (testing/iphone/dvt/dtx_peer.py) listening on the device address. Needs root.
#include "screenshot_support.hpp"

#include "mount_namespace.hpp"
#include "tunnel_stand_in.hpp"

#include "pellix/service.hpp"
#include "pellix/services/mobile_image_mounter.hpp"

namespace screenshot_device_test {

using namespace screenshot_test;
using namespace iphone_test;

namespace {

#define INSIDE_ONLY() \
    if (!inside_private_run()) GTEST_SKIP() << "runs inside a private mount namespace only"

void run_inside(const std::string& filter) {
    TempDir run_dir;
    auto o = run_in_private_run(filter, run_dir.path());
    if (o.skipped) GTEST_SKIP() << o.why;
    EXPECT_TRUE(o.passed) << o.why << "\n" << o.output;
}

constexpr int kInstrumentsPort = 50600;
const std::string kRemoteServerMissing =
    "Remote Server service not found; enable Developer Mode on the device (Settings > Privacy & Security > "
    "Developer Mode)";

/// A stand-in phone at "/var/run/usbmuxd" with this iOS version; for 17 and later
/// its tunnel's RSD table lists the Instruments service (unless `instruments` is
/// false) served by the Instruments stand-in with `png` as the screen.
class Phone {
public:
    Phone(std::string version, bool instruments, const fs::path& png, Json extra_faults = Json::object()) {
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
                      "--address", "{device}", "--port", std::to_string(kInstrumentsPort), "--png", png.string(),
                      "--log", (dir_.path() / "dvt.jsonl").string()}},
                    {"ready", "READY"}};
        Json faults = {{"values", {{"ProductVersion", version}}},
                       {"cdtunnel_peer_config", {{"servers", Json::array({device, dvt})}}}};
        faults.update(extra_faults);
        phone_ = std::make_unique<StandIn>(faults.dump(), false, "/var/run/usbmuxd");
    }
    bool ok() const { return phone_->ok(); }
    const StandIn& standin() const { return *phone_; }
    std::size_t dvt_events(std::string_view event) const {
        const std::string needle = "\"event\": \"" + std::string(event) + "\"";
        std::size_t n = 0;
        std::istringstream in(read_file(dir_.path() / "dvt.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    TempDir dir_;
    std::unique_ptr<StandIn> phone_;
};

/// The real steps with the lines kept and an `ensure` that says no.
Seams device_seams(std::shared_ptr<Lines> lines) {
    Seams s = default_seams();
    s.log = [lines](const std::string& line) { lines->add(line); };
    s.ensure = [](std::optional<std::string>, std::string) -> vb::Task<std::expected<void, velmora_base::FailureText>> {
        co_return std::unexpected(std::string("Developer Mode is off"));
    };
    return s;
}

/// An `ensure` that ends as preparing the developer image does: an image uploaded
/// to the phone's image mounter and mounted. It records the routes it was given.
using EnsureResult = std::expected<void, velmora_base::FailureText>;

std::function<vb::Task<EnsureResult>(std::optional<std::string>, std::string)> mounting_ensure(
    std::shared_ptr<std::vector<std::optional<std::string>>> routes) {
    return [routes](std::optional<std::string> route, std::string udid) -> vb::Task<EnsureResult> {
        routes->push_back(route);
        using pellix::services::mobile_image_mounter::ImageMounter;
        auto provider = co_await default_seams().provider_for(udid);
        if (!provider) co_return std::unexpected(provider.error());
        auto mounter = co_await pellix::connect_service<ImageMounter>(**provider);
        if (!mounter) co_return std::unexpected(mounter.error().message());
        const std::vector<std::uint8_t> image(4096, 0x5a), signature{1, 2, 3};
        auto noop = [](std::uint64_t, std::uint64_t) -> vb::Task<void> { co_return; };
        if (auto up = co_await mounter->upload_image_with_progress("Developer", image, signature, noop); !up)
            co_return std::unexpected(up.error().message());
        if (auto m = co_await mounter->mount_image("Developer", signature, std::nullopt, std::nullopt); !m)
            co_return std::unexpected(m.error().message());
        co_return std::expected<void, velmora_base::FailureText>{};
    };
}

fs::path make_png(const fs::path& dir, int width) {
    const auto png = dir / "screen.png";
    velmora_base::Command make{.program = "/usr/bin/python3",
                               .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/png.py", png.string(),
                                        std::to_string(width), "60"}};
    auto st = vb::block_on(vb::run_status(make));
    EXPECT_TRUE(st && st->success());
    return png;
}

}  // namespace

TEST(ScreenshotDeviceInside, A17PhoneWithoutALiveTunnelAnswersThroughInstruments) {
    INSIDE_ONLY();
    TempDir dir;
    const auto png = make_png(dir.path(), 90);
    // The device side outlives the tunnel for a moment, as a phone does.
    Phone phone("17.2.1", true, png, Json{{"cdtunnel_peer_linger", 3}});
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    const auto seams = device_seams(lines);
    auto shot = vb::block_on(take_screenshot(StandIn::kUdid, seams));
    ASSERT_TRUE(shot) << shot.error() << "\n" << lines->text();
    EXPECT_EQ(std::string(shot->begin(), shot->end()), read_file(png));
    EXPECT_EQ(lines->count("[ios-screenshot] version(v17): "), 1u) << lines->text();
    EXPECT_EQ(lines->count("(persistent channel)"), 1u);
    EXPECT_EQ(lines->count("tunnel capture"), 0u);
    // A second screenshot reuses the channel.
    auto again = vb::block_on(take_screenshot(StandIn::kUdid, seams));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *shot);
    EXPECT_EQ(phone.dvt_events("connection_open"), 1u);
    // Releasing the session closes the connection and its tunnel: the Instruments
    // stand-in behind the tunnel sees the connection end (within a second here; the
    // bound leaves a loaded machine room).
    const auto released = std::chrono::steady_clock::now();
    if (auto s = current_dvt_session(StandIn::kUdid)) drop_dvt_session(StandIn::kUdid, s);
    EXPECT_TRUE(eventually([&] { return phone.dvt_events("connection_closed") == 1; }, 10s));
    std::printf("[ measured ] the Instruments stand-in saw the close %lld ms after the release\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - released)
                                           .count()));
}

TEST(ScreenshotDeviceInside, A16PhoneAnswersThroughScreenshotr) {
    INSIDE_ONLY();
    TempDir dir;
    Phone phone("16.7.2", false, make_png(dir.path(), 90));
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    auto shot = vb::block_on(take_screenshot(StandIn::kUdid, device_seams(lines)));
    ASSERT_TRUE(shot) << shot.error() << "\n" << lines->text();
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), shot->begin()));
    EXPECT_EQ(lines->count("[ios-screenshot] version(v16): "), 1u) << lines->text();
    EXPECT_EQ(phone.standin().count(R"(["DLMessageProcessMessage",{"MessageType":"ScreenShotRequest"}])"), 1u);
    EXPECT_EQ(phone.standin().count("CoreDeviceProxy"), 0u);
}

TEST(ScreenshotDeviceInside, ATableWithoutInstrumentsAsksForDeveloperMode) {
    INSIDE_ONLY();
    TempDir dir;
    Phone phone("17.2.1", false, make_png(dir.path(), 90));
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    auto shot = vb::block_on(take_screenshot(StandIn::kUdid, device_seams(lines)));
    // The missing service is repaired once; the repair's refusal comes with it.
    EXPECT_EQ(shot, PngResult(std::unexpected("iOS screenshot failed (iOS screenshot failed: " + kRemoteServerMissing +
                                              "), and preparing the developer image failed: Developer Mode is off")))
        << lines->text();
    EXPECT_EQ(lines->count("[ios-screenshot] dvt session build failed: " + kRemoteServerMissing), 1u);
}

TEST(ScreenshotDeviceInside, AMissingDeveloperImageIsMountedOnceAndTheRetryAnswers) {
    INSIDE_ONLY();
    TempDir dir;
    const auto png = make_png(dir.path(), 90);
    Phone phone("17.2.1", true, png, {{"developer_services_need_image", true}});
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    auto seams = device_seams(lines);
    auto routes = std::make_shared<std::vector<std::optional<std::string>>>();
    seams.ensure = mounting_ensure(routes);
    auto shot = vb::block_on(take_screenshot(StandIn::kUdid, seams));
    ASSERT_TRUE(shot) << shot.error() << "\n" << lines->text();
    EXPECT_EQ(std::string(shot->begin(), shot->end()), read_file(png));
    // The modern route prepares the personalised image: no classic route.
    EXPECT_EQ(*routes, std::vector<std::optional<std::string>>{std::nullopt});
    const auto order = lines->matching({"version(", "dvt session build failed", "capture came up short",
                                        "dvt session up", "capture: "});
    ASSERT_EQ(order.size(), 5u) << lines->text();
    EXPECT_TRUE(order[0].starts_with("[ios-screenshot] version(v17): "));
    EXPECT_EQ(order[1], "[ios-screenshot] dvt session build failed: " + kRemoteServerMissing);
    EXPECT_EQ(order[2], "[ios-screenshot] " + std::string(StandIn::kUdid) + ": capture came up short (iOS screenshot "
                        "failed: " + kRemoteServerMissing + "); preparing the developer image");
    EXPECT_TRUE(order[3].starts_with("[ios-screenshot] dvt session up in "));
    EXPECT_TRUE(order[4].starts_with("[ios-screenshot] capture: "));
    if (auto s = current_dvt_session(StandIn::kUdid)) drop_dvt_session(StandIn::kUdid, s);
}

TEST(ScreenshotDevice, AMissingDeveloperImageIsMountedOnceAndTheRetryAnswers) {
    run_inside("ScreenshotDeviceInside.AMissingDeveloperImageIsMountedOnceAndTheRetryAnswers");
}
TEST(ScreenshotDevice, A17PhoneWithoutALiveTunnelAnswersThroughInstruments) {
    run_inside("ScreenshotDeviceInside.A17PhoneWithoutALiveTunnelAnswersThroughInstruments");
}
TEST(ScreenshotDevice, A16PhoneAnswersThroughScreenshotr) {
    run_inside("ScreenshotDeviceInside.A16PhoneAnswersThroughScreenshotr");
}
TEST(ScreenshotDevice, ATableWithoutInstrumentsAsksForDeveloperMode) {
    run_inside("ScreenshotDeviceInside.ATableWithoutInstrumentsAsksForDeveloperMode");
}

}  // namespace screenshot_device_test
