// The classic path and the entry's classic route against the stand-in iPhone's
// screenshotr (over TLS, started through lockdown), with its reply knobs, a phone
// that never answers and a phone that offers the service only once a developer
// image is mounted.
#include "screenshot_support.hpp"

#include "iphone_fixture.hpp"

#include "pellix/service.hpp"
#include "pellix/services/mobile_image_mounter.hpp"

namespace screenshot_classic_test {

using namespace screenshot_test;
using iphone_test::StandIn;

namespace {

ProviderPtr provider_of(const StandIn& phone) {
    return std::make_unique<pellix::provider::UsbmuxdProvider>(
        pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone.socket_path()}), 7, StandIn::kUdid, 7,
        "velmora");
}

// The capture only borrows the provider, so `p` has to stay alive until block_on has run the task
// to its end. Each call makes its own provider, and nothing carries over from one capture to the
// next.
PngResult classic(const StandIn& phone, const Seams& seams) {
    auto p = provider_of(phone);
    return vb::block_on(classic_capture(*p, StandIn::kUdid, seams));
}

// The library's wording for a reply it cannot use, put before the reason. The tests compare whole
// texts, so a change to this prefix fails every rejected case below.
std::string screenshotr_error(std::string_view reason) {
    return "screenshot failed: unexpected response from device: " + std::string(reason);
}

/// Seams that reach the stand-in for the provider and the version; the rest stays real.
Seams standin_seams(const StandIn& phone, std::shared_ptr<Lines> lines) {
    Seams s = quiet_seams(std::move(lines));
    const std::string socket = phone.socket_path();
    s.provider_for = [socket](std::string) -> vb::Task<std::expected<ProviderPtr, std::string>> {
        co_return ProviderPtr(std::make_unique<pellix::provider::UsbmuxdProvider>(
            pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{socket}), 7, StandIn::kUdid, 7, "velmora"));
    };
    s.read_version = read_product_version;
    return s;
}

}  // namespace

TEST(ScreenshotClassic, ThePngArrivesByteForByteOverAFreshConnectionEachTime) {
    iphone_test::TempDir dir;
    const auto png = dir.path() / "screen.png";
    velmora_base::Command make{.program = "/usr/bin/python3",
                               .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/png.py", png.string(), "120", "80"}};
    auto st = vb::block_on(vb::run_status(make));
    ASSERT_TRUE(st && st->success());
    StandIn phone("{\"screenshot_png\": \"" + png.string() + "\"}");
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    const auto want = iphone_test::read_file(png);
    for (int i = 0; i < 2; ++i) {
        // classic() builds a new provider on each pass, so the second capture cannot lean on a
        // connection left over from the first.
        auto shot = classic(phone, quiet_seams(lines));
        ASSERT_TRUE(shot) << shot.error();
        EXPECT_EQ(std::string(shot->begin(), shot->end()), want);
    }
    // Two screenshots, two service connections, each with its own version exchange.
    EXPECT_EQ(phone.count(R"(["DLMessageVersionExchange","DLVersionsOk")"), 2u);
}

TEST(ScreenshotClassic, MalformedRepliesGiveTheirTexts) {
    struct Case {
        const char* reply;
        std::string error;  // empty: accepted
    };
    // Each rejected reply is wrong in one decisive way: a third element, a plain string where data
    // belongs, or another message name around valid data. The accepted one carries an extra key,
    // which must not matter.
    const Case cases[] = {
        {R"(["DLMessageProcessMessage", {"MessageType": "ScreenShotReply", "ScreenShotData": {"$data": "iVBORw=="},
            "Extra": 1}])",
         ""},
        {R"(["DLMessageProcessMessage", {"ScreenShotData": {"$data": "iVBORw=="}}, "third"])",
         screenshotr_error("expected array with 2 elements in DL screenshot response")},
        {R"(["DLMessageProcessMessage", {"ScreenShotData": "not data"}])",
         screenshotr_error("missing ScreenShotData in response dictionary")},
        {R"(["DLMessageSomethingElse", {"ScreenShotData": {"$data": "iVBORw=="}}])",
         screenshotr_error("expected DLMessageProcessMessage, got DLMessageSomethingElse")},
    };
    auto lines = std::make_shared<Lines>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        StandIn phone(std::string(R"({"screenshotr_reply": )") + c.reply + "}");
        ASSERT_TRUE(phone.ok());
        auto shot = classic(phone, quiet_seams(lines));
        if (c.error.empty()) {
            ASSERT_TRUE(shot) << shot.error();
            // "iVBORw==" is base64 for the four bytes 89 50 4E 47. They come back as they are, so
            // this path does not insist on a complete PNG.
            EXPECT_EQ(*shot, Png({0x89, 'P', 'N', 'G'}));
        } else {
            // Comparing the whole result fails both on an unexpected success and on a different
            // text.
            EXPECT_EQ(shot, PngResult(std::unexpected(c.error)));
        }
    }
}

TEST(ScreenshotClassic, APhoneThatNeverAnswersTimesOutAndTheConnectionCloses) {
    StandIn phone(R"({"screenshotr_silent": true})");
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    auto seams = quiet_seams(lines);
    // The limit must be set before the capture starts. The 10 s bound below leaves nine seconds of
    // slack for a slow machine.
    seams.limits.classic = 1s;
    const auto start = Clock::now();
    EXPECT_EQ(classic(phone, seams),
              PngResult(std::unexpected("iOS screenshot timed out (" + std::string(StandIn::kUdid) + ")")));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(eventually([&] { return phone.count("\"event\":\"screenshotr_closed\"") == 1; }));
}

TEST(ScreenshotClassic, APhoneWithoutTheServiceNamesItsError) {
    StandIn phone(R"({"developer_services_need_image": true})");
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    const auto shot = classic(phone, quiet_seams(lines));
    EXPECT_EQ(shot, PngResult(std::unexpected(std::string(
                        "screenshotr connect failed: unknown error `InvalidService` returned from device (is the "
                        "device paired?)"))));
    // The kind lets a caller recognise a missing service without parsing the message.
    EXPECT_TRUE(shot.error().kind == velmora_base::FailureKind::service_missing);

    // Once an image is mounted the service is there.
    StandIn mounted(R"({"developer_services_need_image": true, "mounter_mounted": ["/Developer"]})");
    ASSERT_TRUE(mounted.ok());
    auto png = classic(mounted, quiet_seams(lines));
    ASSERT_TRUE(png) << png.error();
}

TEST(ScreenshotClassic, A16PhoneGoesThroughScreenshotrAndIsRepairedOnce) {
    // The version comes from the phone's lockdown; the repair mounts an image through
    // the phone's image mounter, as preparing the developer image ends.
    StandIn phone(R"({"developer_services_need_image": true, "values": {"ProductVersion": "16.7.2"}})");
    ASSERT_TRUE(phone.ok());
    auto lines = std::make_shared<Lines>();
    auto seams = standin_seams(phone, lines);
    auto routes = std::make_shared<std::vector<std::optional<std::string>>>();
    const std::string socket = phone.socket_path();
    // Stands in for preparing the developer image: it notes the route, then uploads and mounts,
    // and the first step that fails ends it with that step's text. The captures are by value or
    // shared, so the seam can be copied freely.
    seams.ensure = [routes, socket](std::optional<std::string> route,
                                    std::string) -> vb::Task<std::expected<void, velmora_base::FailureText>> {
        routes->push_back(route);
        using pellix::services::mobile_image_mounter::ImageMounter;
        // The provider lives in the coroutine's frame, so it outlasts the mounter connected
        // through it.
        pellix::provider::UsbmuxdProvider p(pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{socket}), 7,
                                            StandIn::kUdid, 7, "velmora");
        auto mounter = co_await pellix::connect_service<ImageMounter>(p);
        if (!mounter) co_return std::unexpected(mounter.error().message());
        const std::vector<std::uint8_t> image(4096, 0x5a), signature{1, 2, 3};
        auto noop = [](std::uint64_t, std::uint64_t) -> vb::Task<void> { co_return; };
        // The upload has to come first, since the mount sends only the signature and refers to an
        // image the phone already holds.
        if (auto up = co_await mounter->upload_image_with_progress("Developer", image, signature, noop); !up)
            co_return std::unexpected(up.error().message());
        if (auto m = co_await mounter->mount_image("Developer", signature, std::nullopt, std::nullopt); !m)
            co_return std::unexpected(m.error().message());
        co_return std::expected<void, velmora_base::FailureText>{};
    };
    auto version_reads = std::make_shared<std::atomic<int>>(0);
    // Wraps the real read rather than replacing it, so the version still comes from the phone
    // while the number of reads can be checked.
    seams.read_version = [version_reads](const pellix::provider::PellixProvider& p)
        -> vb::Task<std::expected<std::string, std::string>> {
        ++*version_reads;
        co_return co_await read_product_version(p);
    };
    const std::string udid = StandIn::kUdid;
    // The process-wide version cache may hold this stand-in's UDID from an earlier
    // test with another version; this test's phone says 16.7.2.
    {
        auto& cache = version_cache();
        // The inner block releases the mutex before take_screenshot runs, which needs the same
        // cache.
        std::lock_guard lock(cache.mutex);
        cache.versions.erase(udid);
    }
    // One call covers the whole route: version 16.7.2 selects screenshotr, the service is missing,
    // `ensure` mounts the image and the retry captures.
    auto shot = vb::block_on(take_screenshot(udid, seams));
    ASSERT_TRUE(shot) << shot.error() << "\n" << lines->text();
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), shot->begin()));
    // The route is the version cut to major and minor, so "16.7.2" gives "16.7". A single entry
    // also shows that the repair ran once.
    ASSERT_EQ(*routes, std::vector<std::optional<std::string>>{std::string("16.7")});
    // "capture:" with its colon does not match the "capture came up short" line, so each needle
    // accounts for exactly one of the three lines.
    const auto order = lines->matching({"version(", "capture came up short", "capture:"});
    ASSERT_EQ(order.size(), 3u) << lines->text();
    EXPECT_TRUE(order[0].starts_with("[ios-screenshot] version(v16): "));
    EXPECT_EQ(order[1], "[ios-screenshot] " + udid +
                            ": capture came up short (screenshotr connect failed: unknown error `InvalidService` "
                            "returned from device (is the device paired?)); preparing the developer image");
    EXPECT_TRUE(order[2].starts_with("[ios-screenshot] capture: ")) << order[2];
    EXPECT_EQ(phone.count("\"event\":\"mounter_upload\""), 1u);

    // The second screenshot reads no version from lockdown.
    EXPECT_EQ(version_reads->load(), 1);
    // The image is still mounted and the version is cached, so this call must succeed with neither
    // another repair nor another read.
    auto again = vb::block_on(take_screenshot(udid, seams));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *shot);
    EXPECT_EQ(version_reads->load(), 1);
    EXPECT_EQ(routes->size(), 1u);
}

}  // namespace screenshot_classic_test
