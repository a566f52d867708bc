// The screenshotr DeviceLink client against the stand-in iPhone's screenshot
// service (over TLS), which serves a real PNG made by testing/iphone/png.py.
#include "iphone_fixture.hpp"

#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/screenshotr.hpp"

namespace screenshotr_test {

using namespace pellix;
using namespace iphone_test;
using pellix::services::screenshotr::ScreenshotService;

namespace {

// The DeviceLink exchange runs inside the connect, so a bad first or ready message comes back as
// this result's error.
Result<ScreenshotService> connect(const StandIn& phone) {
    auto p = provider_for(phone);
    return run(connect_service<ScreenshotService>(p));
}

// The faults text is JSON that shapes how the phone behaves. Connect and screenshot errors come
// back the same way, and the phone lives until the reply is read. EXPECT is used because ASSERT
// cannot leave a function that returns a value.
Result<std::vector<std::uint8_t>> screenshot(const std::string& faults) {
    StandIn phone(faults);
    EXPECT_TRUE(phone.ok());
    auto service = connect(phone);
    if (!service) return std::unexpected(service.error());
    return run(service->take_screenshot());
}

TEST(Screenshotr, PngArrivesByteIdentical) {
    TempDir dir;
    const auto png = dir.path() / "screen.png";
    // A picture written by a script gives known bytes to compare with, so a change anywhere on the
    // way would show.
    velmora_base::Command make{.program = "/usr/bin/python3",
                               .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/png.py", png.string(), "300", "200"}};
    auto st = velmora_base::block_on(velmora_base::run_status(make));
    ASSERT_TRUE(st && st->success());
    StandIn phone("{\"screenshot_png\": \"" + png.string() + "\"}");
    ASSERT_TRUE(phone.ok());
    auto service = connect(phone);
    ASSERT_TRUE(service.has_value()) << service.error().debug();
    const auto want = read_file(png);
    // Two shots over one service show that the connection stays usable: below, one version answer
    // stands against two requests.
    for (int i = 0; i < 2; ++i) {
        auto image = run(service->take_screenshot());
        ASSERT_TRUE(image.has_value()) << image.error().debug();
        EXPECT_EQ(std::string(image->begin(), image->end()), want);
    }
    // Our messages went out as binary property lists; the version answer is ours.
    EXPECT_EQ(phone.count(R"("binary":true,"message":["DLMessageVersionExchange","DLVersionsOk",400])"), 1u);
    EXPECT_EQ(phone.count(R"("binary":true,"message":["DLMessageProcessMessage",{"MessageType":"ScreenShotRequest"}])"), 2u);
    EXPECT_EQ(phone.count("\"event\":\"tls_up\""), 2u);
}

TEST(Screenshotr, DefaultImageIsAPng) {
    auto image = screenshot("{}");
    ASSERT_TRUE(image.has_value()) << image.error().debug();
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Guards the comparison below, which reads eight bytes of the image without checking its size.
    ASSERT_GT(image->size(), 8u);
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), image->begin()));
}

TEST(Screenshotr, AnyDeviceVersionIsAccepted) {
    // Lower, higher and absent versions draw the same answer, 400: the device's numbers are not
    // checked, just the message tag.
    for (const char* version : {R"(["DLMessageVersionExchange", 300, 0])", R"(["DLMessageVersionExchange", 999, 7])",
                                R"(["DLMessageVersionExchange"])"}) {
        StandIn phone(std::string(R"({"screenshotr_version": )") + version + "}");
        ASSERT_TRUE(phone.ok());
        auto service = connect(phone);
        ASSERT_TRUE(service.has_value()) << version << " " << service.error().debug();
        EXPECT_EQ(phone.count(R"(["DLMessageVersionExchange","DLVersionsOk",400])"), 1u) << version;
    }
}

TEST(Screenshotr, ExchangeRefusesAWrongFirstMessage) {
    // The device speaks first, and a wrong tag there ends the exchange before the client answers.
    StandIn phone(R"({"screenshotr_version": ["DLMessageDeviceReady"]})");
    ASSERT_TRUE(phone.ok());
    auto service = connect(phone);
    ASSERT_FALSE(service.has_value());
    EXPECT_EQ(service.error(), PellixError::unexpected_response("expected DLMessageVersionExchange, got DLMessageDeviceReady"));
    EXPECT_EQ(service.error().message(),
              "unexpected response from device: expected DLMessageVersionExchange, got DLMessageDeviceReady");
    EXPECT_EQ(phone.count("\"event\":\"screenshotr_message\""), 0u);  // nothing was sent

    // This time the version exchange passes and the ready message after it fails; the case of one
    // letter is enough, since tags are compared exactly.
    StandIn phone2(R"({"screenshotr_ready": ["DLMessageDeviceready"]})");
    auto second = connect(phone2);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), PellixError::unexpected_response("expected DLMessageDeviceReady, got DLMessageDeviceready"));
    // Extra elements of the ready message are ignored.
    StandIn phone3(R"({"screenshotr_ready": ["DLMessageDeviceReady", 1, "x"]})");
    EXPECT_TRUE(connect(phone3).has_value());
}

TEST(Screenshotr, XmlMessagesAreAccepted) {
    auto image = screenshot(R"({"screenshotr_format": "xml"})");
    ASSERT_TRUE(image.has_value()) << image.error().debug();
    // Byte 0 of a PNG is 0x89, so the readable P is the second byte.
    EXPECT_EQ((*image)[1], 'P');
}

TEST(Screenshotr, ReplyChecks) {
    const auto bad = [](const char* text) { return PellixError::unexpected_response(text); };
    // The rows follow the order of the checks: a list led by a string, the exact tag, two
    // elements, a dictionary, then the data. The row with a trailing space and three elements
    // breaks two rules and must report the tag. ScreenShotData given as plain text counts as
    // missing, because its type must be data.
    struct Case {
        const char* reply;
        PellixError want;
    } cases[] = {
        {R"({"a": 1})", bad("invalid DL message format, expected array with string tag")},
        {R"([])", bad("invalid DL message format, expected array with string tag")},
        {R"([5, {}])", bad("invalid DL message format, expected array with string tag")},
        {R"(["DLMessageProcessmessage", {"ScreenShotData": {"$data": "AAE="}}])",
         bad("expected DLMessageProcessMessage, got DLMessageProcessmessage")},
        {R"(["DLMessageProcessMessage ", {"ScreenShotData": {"$data": "AAE="}}])",
         bad("expected DLMessageProcessMessage, got DLMessageProcessMessage ")},
        {R"(["DLMessageProcessMessage ", 1, 2])", bad("expected DLMessageProcessMessage, got DLMessageProcessMessage ")},
        {R"(["DLMessageProcessMessage", {"ScreenShotData": {"$data": "AAE="}}, 3])",
         bad("expected array with 2 elements in DL screenshot response")},
        {R"(["DLMessageProcessMessage"])", bad("expected array with 2 elements in DL screenshot response")},
        {R"(["DLMessageProcessMessage", "data"])", bad("expected dictionary in DL screenshot response")},
        {R"(["DLMessageProcessMessage", {"ScreenShotData": "AAE="}])", bad("missing ScreenShotData in response dictionary")},
        {R"(["DLMessageProcessMessage", {}])", bad("missing ScreenShotData in response dictionary")},
    };
    for (const auto& c : cases) {
        // Each reply gets a phone and a connection of its own, so one broken exchange cannot
        // affect the next.
        auto image = screenshot(std::string(R"({"screenshotr_reply": )") + c.reply + "}");
        ASSERT_FALSE(image.has_value()) << c.reply;
        EXPECT_EQ(image.error(), c.want) << c.reply << " " << image.error().debug();
    }
    auto extra = screenshot(R"({"screenshotr_reply": ["DLMessageProcessMessage", {"Other": 1, "ScreenShotData": {"$data": "AAE="}, "More": "x"}]})");
    ASSERT_TRUE(extra.has_value());
    // AAE= is base64 for the bytes 0 and 1; unknown keys around the image are ignored.
    EXPECT_EQ(*extra, (std::vector<std::uint8_t>{0, 1}));
}

TEST(Screenshotr, BrokenFrames) {
    // A frame is a 4-byte big-endian length and then a property list. Length 0 arrives whole but
    // leaves nothing to parse, hence Plist rather than Socket.
    auto empty = screenshot(R"({"screenshotr_reply_hex": "00000000"})");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), PellixError::Kind::Plist);
    // 255 bytes are promised and none follow, so the read itself fails.
    auto cut = screenshot(R"({"screenshotr_reply_hex": "000000ff"})");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), PellixError::Kind::Socket);
    // Three bytes are promised and delivered, but three less-than signs are no property list.
    auto garbage = screenshot(R"({"screenshotr_reply_hex": "000000033c3c3c"})");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().kind(), PellixError::Kind::Plist);
}

TEST(Screenshotr, NoStream) {
    // Built around a null stream, the service must report the lack of a connection as an error
    // rather than use the pointer.
    ScreenshotService service(Pellix(nullptr, "velmora"));
    auto image = run(service.take_screenshot());
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind(), PellixError::Kind::NoEstablishedConnection);
    // The receive call is tried by itself, because take_screenshot may fail before reaching it.
    auto msg = run(service.receive_dl_message());
    EXPECT_EQ(msg.error().kind(), PellixError::Kind::NoEstablishedConnection);
}

}  // namespace

}  // namespace screenshotr_test
