// The CoreDevice clients against the stand-in services: a libnghttp2 responder on the
// other end of a socket pair answering as the device's screen capture, display,
// pasteboard and HID services.
#include "pellix/services/core_device.hpp"
#include "pellix/services/core_device/display_stream/client.hpp"
#include "pellix/services/core_device/hid.hpp"
#include "pellix/services/core_device/pasteboard_service.hpp"
#include "pellix/services/core_device/screencaptureservices.hpp"

#include "core_device_peer.hpp"
#include "responder.hpp"
#include "xpc_test_support.hpp"

#include <sys/socket.h>

namespace core_device_client_test {

using namespace pellix;
using namespace pellix::services::core_device;
using namespace xpc_test;
using rxpc_testing::CoreDevicePeer;
using rxpc_testing::CoreDevicePeerOptions;
using rxpc_testing::Responder;

namespace {

// Our end boxed as the device library's stream, the other end served by the stand-in.
struct Device {
    // The client's end; tests move it into from_stream or connect, after which peer and responder
    // are what remains to inspect or destroy.
    BoxedReadWrite ours;
    // Declared before responder so that it is destroyed after it: members go in reverse order, and
    // the responder was built with a handler obtained from this peer.
    std::unique_ptr<CoreDevicePeer> peer;
    std::unique_ptr<Responder> responder;
};

Device device(asio::io_context& ctx, CoreDevicePeerOptions options = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Socket ours(ctx);
    // assign adopts a descriptor that is already connected, so no connect step follows; the
    // protocol given must match the AF_UNIX stream pair. From here the asio socket closes fds[0].
    ours.assign(asio::local::stream_protocol(), fds[0]);
    Device d;
    d.ours = make_unix_stream(std::move(ours));
    // The peer has to exist before the responder, which takes its handler as a constructor
    // argument.
    d.peer = std::make_unique<CoreDevicePeer>(std::move(options));
    d.responder = std::make_unique<Responder>(fds[1], rxpc_testing::ResponderOptions{}, d.peer->handler());
    return d;
}

// Never fails by itself: a missing key gives "<absent>" and a value of another kind gives its
// debug text, so a mismatch in EXPECT_EQ prints what was really there.
std::string text_of(const XpcDictionary& d, std::string_view key) {
    const XPCObject* v = d.get(key);
    if (!v) return "<absent>";
    const auto* s = v->get_if<std::string>();
    return s ? *s : v->debug_text();
}

// Returns a reference into d, so d must outlive the result. A missing key or a value that is not a
// dictionary records a failure and yields an empty dictionary, which lets calls be nested without
// a null check.
const XpcDictionary& sub(const XpcDictionary& d, std::string_view key) {
    // Static because the fallback is returned by reference and has to outlive the call.
    static const XpcDictionary empty;
    const XPCObject* v = d.get(key);
    const auto* x = v ? v->get_if<XpcDictionary>() : nullptr;
    EXPECT_NE(x, nullptr) << key;
    return x ? *x : empty;
}

// For the HID clients, which are built from a RemoteXpcClient that has already done its handshake,
// where the other clients start from a stream. Failure to create and failure to shake hands both
// come back as nullopt, without the error.
Task<std::optional<RemoteXpcClient>> connect(BoxedReadWrite s) {
    auto c = co_await RemoteXpcClient::create(std::move(s));
    if (!c) co_return std::nullopt;
    if (!co_await c->do_handshake()) co_return std::nullopt;
    co_return std::move(*c);
}

}  // namespace

TEST(CoreDeviceClient, ScreenshotAndItsEnvelope) {
    run([](asio::io_context& ctx) -> Task<void> {
        CoreDevicePeerOptions o;
        o.screenshot_image = {0x89, 'P', 'N', 'G', 1, 2, 3};
        auto d = device(ctx, std::move(o));
        auto client = co_await ScreenCaptureServiceClient::from_stream(std::move(d.ours));
        CO_ASSERT_TRUE(client.has_value());
        auto png = co_await client->take_screenshot(std::nullopt, false);
        CO_ASSERT_TRUE(png.has_value());
        EXPECT_EQ(*png, (Bytes{0x89, 'P', 'N', 'G', 1, 2, 3}));
        // Just the presence of a value is checked here; that JPEG was asked for is read from the
        // recorded request below.
        auto jpeg = co_await client->take_screenshot(std::nullopt, true);
        CO_ASSERT_TRUE(jpeg.has_value());

        // Both calls have been answered by now, so both requests are already recorded and no wait
        // is needed.
        auto reqs = d.peer->requests();
        CO_ASSERT_TRUE(reqs.size() == 2);
        // Calls that await an answer carry 0x10101, while the HID messages further down, which
        // want none, carry 0x101; the difference is 0x10000.
        EXPECT_EQ(reqs[0].flags, 0x10101u);
        const auto& e = reqs[0].body;
        // Seven common keys plus the action identifier, which is appended last. Naming an action
        // also goes with protocol version 2, checked below; the media stream start has no action
        // and carries 0.
        EXPECT_EQ(e.size(), 8u);
        EXPECT_EQ(e.entries().back().first, "CoreDevice.actionIdentifier");
        EXPECT_EQ(text_of(e, "CoreDevice.actionIdentifier"), "com.apple.coredevice.action.capturescreenshot");
        EXPECT_EQ(text_of(e, "CoreDevice.featureIdentifier"), "com.apple.coredevice.feature.capturescreenshot");
        EXPECT_EQ(*e.get("CoreDevice.CoreDeviceDDIProtocolVersion"), XPCObject(std::int64_t{2}));
        const auto& input = sub(e, "CoreDevice.input");
        // With nullopt as the display, the input has no display key at all, leaving the format
        // alone.
        EXPECT_EQ(input.size(), 1u);
        EXPECT_EQ(text_of(input, "requestedFormat"), "png");
        EXPECT_EQ(text_of(sub(reqs[1].body, "CoreDevice.input"), "requestedFormat"), "jpeg");
        // Fresh identifiers for every invocation.
        EXPECT_NE(text_of(e, "CoreDevice.deviceIdentifier"), text_of(reqs[1].body, "CoreDevice.deviceIdentifier"));
        EXPECT_NE(text_of(e, "CoreDevice.invocationIdentifier"),
                  text_of(reqs[1].body, "CoreDevice.invocationIdentifier"));
    });
}

TEST(CoreDeviceClient, ADeviceErrorIsNotAMissingImageAndLeavesTheConnectionUsable) {
    run([](asio::io_context& ctx) -> Task<void> {
        CoreDevicePeerOptions o;
        o.screenshot_error = "screen locked";
        auto d = device(ctx, std::move(o));
        auto client = co_await ScreenCaptureServiceClient::from_stream(std::move(d.ours));
        CO_ASSERT_TRUE(client.has_value());
        // The second round uses the same client, so it would end in a different error if the first
        // device error had closed or upset the connection.
        for (int i = 0; i < 2; ++i) {
            auto r = co_await client->take_screenshot(std::nullopt, false);
            CO_ASSERT_FALSE(r.has_value());
            // get yields null when the error holds something other than a CoreDeviceError, so a
            // transport failure stops the test here and cannot pass for a device error.
            const auto* cd = r.error().get<CoreDeviceError>();
            CO_ASSERT_TRUE(cd != nullptr);
            EXPECT_EQ(cd->kind, CoreDeviceError::Kind::DeviceError);
            EXPECT_NE(r.error().message().find("screen locked"), std::string::npos) << r.error().message();
        }
    });
}

TEST(CoreDeviceClient, DisplayStartThenStop) {
    run([](asio::io_context& ctx) -> Task<void> {
        // The callbacks capture starts, stops and mu by reference, so these are declared before
        // the device and outlive it.
        std::vector<XpcDictionary> starts;
        int stops = 0;
        std::mutex mu;
        CoreDevicePeerOptions o;
        o.on_start = [&](const XpcDictionary& p) -> std::optional<std::string> {
            std::lock_guard lk(mu);
            starts.push_back(p);
            return std::nullopt;
        };
        o.on_stop = [&] {
            std::lock_guard lk(mu);
            ++stops;
        };
        auto d = device(ctx, std::move(o));
        auto client = co_await DisplayServiceClient::from_stream(std::move(d.ours));
        CO_ASSERT_TRUE(client.has_value());
        XpcUuid session{};
        auto params = build_start_video_parameters("fd00::1", 61234, "fd00::2", 50001, Bytes{1, 2, 3}, 140, session, 1);
        auto started = co_await client->start_media_stream(params);
        CO_ASSERT_TRUE(started.has_value());
        EXPECT_EQ(*started->as_dictionary()->get("started"), plist::Value(true));
        auto stopped = co_await client->stop_media_stream();
        CO_ASSERT_TRUE(stopped.has_value());

        {
            // The block releases the lock as soon as the shared values are checked.
            std::lock_guard lk(mu);
            CO_ASSERT_TRUE(starts.size() == 1);
            // The parameters arrive as the very dictionary that was passed in, so numbers, byte
            // data and the session identifier keep their kinds across encoding and decoding.
            EXPECT_EQ(starts[0], params);
            EXPECT_EQ(stops, 1);
        }
        auto reqs = d.peer->requests();
        CO_ASSERT_TRUE(reqs.size() == 2);
        // No action identifier, hence seven keys and version 0; the stop request names an action
        // and has eight keys and version 2.
        EXPECT_EQ(reqs[0].body.size(), 7u);
        EXPECT_EQ(reqs[0].body.get("CoreDevice.actionIdentifier"), nullptr);
        EXPECT_EQ(*reqs[0].body.get("CoreDevice.CoreDeviceDDIProtocolVersion"), XPCObject(std::int64_t{0}));
        EXPECT_EQ(text_of(reqs[0].body, "CoreDevice.featureIdentifier"), "com.apple.coredevice.feature.startmediastream");
        EXPECT_EQ(reqs[1].body.size(), 8u);
        EXPECT_EQ(text_of(reqs[1].body, "CoreDevice.actionIdentifier"), "com.apple.coredevice.action.mediastreamstop");
        EXPECT_EQ(*reqs[1].body.get("CoreDevice.CoreDeviceDDIProtocolVersion"), XPCObject(std::int64_t{2}));
        EXPECT_EQ(*sub(reqs[1].body, "CoreDevice.input").get("stopAll"), XPCObject(true));
    });
}

TEST(CoreDeviceClient, AFailedStartCarriesTheDevicesText) {
    run([](asio::io_context& ctx) -> Task<void> {
        CoreDevicePeerOptions o;
        o.on_start = [](const XpcDictionary&) -> std::optional<std::string> { return "mediastream busy"; };
        auto d = device(ctx, std::move(o));
        auto client = co_await DisplayServiceClient::from_stream(std::move(d.ours));
        CO_ASSERT_TRUE(client.has_value());
        // Empty parameters are enough, since on_start ignores its argument and refuses every
        // start.
        auto started = co_await client->start_media_stream(XpcDictionary());
        CO_ASSERT_FALSE(started.has_value());
        // The fixed prefix and the device's own words are checked separately, which leaves the
        // rendering between them free to change.
        EXPECT_TRUE(started.error().message().starts_with("device returned an error: "));
        EXPECT_NE(started.error().message().find("mediastream busy"), std::string::npos);
    });
}

TEST(CoreDeviceClient, PasteboardSetAndARejectedSet) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto d = device(ctx);
        auto client = co_await PasteboardServiceClient::from_stream(std::move(d.ours));
        CO_ASSERT_TRUE(client.has_value());
        // Each accented letter takes two bytes in UTF-8, so 11 characters travel as 13 bytes; a
        // length counted in characters would cut the text short.
        auto r = co_await client->set_text_ex("general", "héllo wörld");
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(d.peer->pasteboard_text(), std::optional<std::string>("héllo wörld"));
        auto reqs = d.peer->requests();
        CO_ASSERT_TRUE(reqs.size() == 1);
        EXPECT_EQ(reqs[0].flags, 0x10101u);
        // The body is the bare SET message, with no CoreDevice envelope around it, yet its flags
        // still ask for a reply.
        EXPECT_EQ(reqs[0].body, pasteboard_set_message("general", "héllo wörld"));

        CoreDevicePeerOptions o;
        o.pasteboard_error = "pasteboard not available";
        // A second socket pair and peer, so the text stored by the accepted set above cannot show
        // up in the check that a rejected set stores nothing.
        auto rejecting = device(ctx, std::move(o));
        auto second = co_await PasteboardServiceClient::from_stream(std::move(rejecting.ours));
        CO_ASSERT_TRUE(second.has_value());
        auto failed = co_await second->set_text_ex("general", "new text");
        CO_ASSERT_FALSE(failed.has_value());
        EXPECT_NE(failed.error().message().find("pasteboard not available"), std::string::npos);
        EXPECT_FALSE(rejecting.peer->pasteboard_text().has_value());
    });
}

TEST(CoreDeviceClient, IndigoButtonsAndKeysWantNoReply) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto d = device(ctx);
        auto rx = co_await connect(std::move(d.ours));
        CO_ASSERT_TRUE(rx.has_value());
        IndigoHidClient hid(std::move(*rx));
        EXPECT_TRUE((co_await hid.send_button(0x0C, 0x40, Direction::Press)).has_value());
        EXPECT_TRUE((co_await hid.send_button(0x0C, 0x40, Direction::Release)).has_value());
        EXPECT_TRUE((co_await hid.send_keyboard(0xE1, Direction::Press)).has_value());
        EXPECT_TRUE((co_await hid.send_keyboard(0xE1, Direction::Release)).has_value());
        CO_ASSERT_TRUE(d.responder->wait_until([&] { return d.peer->requests().size() == 4; }));
        auto reqs = d.peer->requests();
        for (const auto& r : reqs) EXPECT_EQ(r.flags, 0x101u);
        EXPECT_EQ(text_of(reqs[0].body, "messageType"), "IndigoButtonEvent");
        // A press is sent as state 1 and a release as state 2, for buttons and keys alike.
        EXPECT_EQ(*sub(reqs[0].body, "payload").get("state"), XPCObject(std::uint64_t{1}));
        EXPECT_EQ(*sub(reqs[1].body, "payload").get("state"), XPCObject(std::uint64_t{2}));
        EXPECT_EQ(text_of(reqs[2].body, "messageType"), "IndigoKeyboardButtonEvent");
        EXPECT_EQ(text_of(reqs[2].body, "featureIdentifier"), "com.apple.coredevice.feature.remote.hid.keyboard");
        // Key order is part of the check: keyboard payloads open with usageCode, button payloads
        // with state.
        EXPECT_EQ(sub(reqs[2].body, "payload").entries().front().first, "usageCode");
        EXPECT_EQ(*sub(reqs[3].body, "payload").get("state"), XPCObject(std::uint64_t{2}));
    });
}

namespace {

// The fields of one touchscreen report that the gesture tests compare.
struct Touch {
    std::uint8_t flags;
    std::uint16_t x, y;
};

// Decodes the recorded requests in order and checks the flags and the "_1" value of each on the
// way.
std::vector<Touch> touches(const std::vector<rxpc_testing::PeerRequest>& reqs) {
    std::vector<Touch> out;
    for (const auto& r : reqs) {
        EXPECT_EQ(r.flags, 0x101u);
        const auto& send = sub(sub(r.body, "payload"), "send");
        EXPECT_EQ(*send.get("_1"), XPCObject(std::uint64_t{257}));
        const auto* report = send.get("_0")->get_if<Bytes>();
        // A report of the wrong size is skipped before its bytes are indexed; the caller's count
        // check then fails too.
        if (!report || report->size() != 58) {
            ADD_FAILURE() << "bad report";
            continue;
        }
        // Byte 3 holds the flags, bytes 4-5 x and bytes 6-7 y, low byte first: 1000 arrives as E8
        // 03, and 0xE8 | (0x03 << 8) gives 1000 back. The casts are needed because the shifts
        // produce int, which braces will not narrow.
        out.push_back({(*report)[3], static_cast<std::uint16_t>((*report)[4] | ((*report)[5] << 8)),
                       static_cast<std::uint16_t>((*report)[6] | ((*report)[7] << 8))});
    }
    return out;
}

}  // namespace

TEST(CoreDeviceClient, TouchesTapsAndDrags) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto d = device(ctx);
        auto rx = co_await connect(std::move(d.ours));
        CO_ASSERT_TRUE(rx.has_value());
        UniversalHidServiceClient hid(std::move(*rx));
        EXPECT_TRUE((co_await hid.tap(1000, 2000)).has_value());
        EXPECT_TRUE((co_await hid.drag({0, 0}, {100, 50}, 4, 1)).has_value());
        EXPECT_TRUE((co_await hid.drag({5, 5}, {9, 9}, 0, 0)).has_value());
        // Two reports for the tap (touch, lift), six for the four-step drag (four points, the end,
        // the lift) and three for the drag without steps (start, end, lift).
        CO_ASSERT_TRUE(d.responder->wait_until([&] { return d.peer->requests().size() == 2 + 6 + 3; }));
        auto t = touches(d.peer->requests());
        CO_ASSERT_TRUE(t.size() == 11);
        // Tuples of int bring a ready-made comparison, which Touch lacks, and make one EXPECT_EQ
        // cover values and order together.
        std::vector<std::tuple<int, int, int>> got;
        for (const auto& x : t) got.emplace_back(x.flags, x.x, x.y);
        std::vector<std::tuple<int, int, int>> want = {
            {0xC2, 1000, 2000}, {0x02, 1000, 2000},                                        // tap
            {0xC2, 0, 0},       {0xC2, 25, 13},     {0xC2, 50, 25}, {0xC2, 75, 38},      // drag steps
            {0xC2, 100, 50},    {0x02, 100, 50},                                           // drag end
            {0xC2, 5, 5},       {0xC2, 9, 9},       {0x02, 9, 9},                          // zero steps
        };
        EXPECT_EQ(got, want);
        EXPECT_EQ(text_of(d.peer->requests()[0].body, "featureIdentifier"),
                  "com.apple.coredevice.feature.remote.universalhidservice");
    });
}

// The drag's pauses on a virtual clock whose third wait wakes 45 ms late: the waits
// after it still end 20, 40, ... ms from the start, so the drag as a whole is late by
// that one overrun, not by the sum of every timer's.
TEST(CoreDeviceClient, ADragIsPacedFromItsStartSoALateStepDoesNotDelayTheNext) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto d = device(ctx);
        auto rx = co_await connect(std::move(d.ours));
        CO_ASSERT_TRUE(rx.has_value());
        using Clock = std::chrono::steady_clock;
        using std::chrono::milliseconds;
        struct Virtual {
            Clock::time_point now{};
            std::vector<milliseconds> deadlines;  // from the start of time
        };
        // Shared by both lambdas and by the test, so copies of the clock inside the client still
        // move and record the same time.
        auto v = std::make_shared<Virtual>();
        v->now = Clock::time_point{} + milliseconds(1000);
        GestureClock clock{
            .now = [v] { return v->now; },
            .sleep_until = [v](Clock::time_point at) -> Task<void> {
                // Recorded before the lateness is worked out, so a size of 3 on the next line
                // means this is the third wait.
                v->deadlines.push_back(std::chrono::duration_cast<milliseconds>(at - Clock::time_point{}));
                const auto late = v->deadlines.size() == 3 ? milliseconds(45) : milliseconds(0);
                // max keeps time from running backwards when a deadline has already passed. The
                // third wait ends at 1060 + 45 = 1105, and the deadlines 1080 and 1100 then leave
                // the clock at 1105.
                v->now = std::max(v->now, at) + late;
                co_return;
            },
        };
        UniversalHidServiceClient hid(std::move(*rx), clock);
        EXPECT_TRUE((co_await hid.drag({0, 0}, {100, 100}, 5, 20)).has_value());
        const std::vector<milliseconds> want = {milliseconds(1020), milliseconds(1040), milliseconds(1060),
                                                milliseconds(1080), milliseconds(1100)};
        // Had each pause been counted from the previous wake-up, the fourth deadline would be 1105
        // + 20 = 1125 and not 1080.
        EXPECT_EQ(v->deadlines, want);
        EXPECT_EQ(v->now, Clock::time_point{} + milliseconds(1105));
        CO_ASSERT_TRUE(d.responder->wait_until([&] { return d.peer->requests().size() == 5 + 2; }));

        // A tap holds the finger on the same clock.
        v->deadlines.clear();
        EXPECT_TRUE((co_await hid.tap(7, 7)).has_value());
        // The clock stood at 1105 after the drag, so the tap holds for 50 ms.
        EXPECT_EQ(v->deadlines, std::vector<milliseconds>{milliseconds(1155)});
    });
}

TEST(CoreDeviceClient, AClosedConnectionFailsTheInvocation) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto d = device(ctx);
        auto client = co_await DisplayServiceClient::from_stream(std::move(d.ours));
        CO_ASSERT_TRUE(client.has_value());
        // Gone for good before the call starts, so no answer can race the close.
        d.responder.reset();
        auto r = co_await client->stop_media_stream();
        EXPECT_FALSE(r.has_value());
    });
}

}  // namespace core_device_client_test
