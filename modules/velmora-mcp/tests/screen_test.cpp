// Screen capture and the screenshot tool: Android captures are PNGs made by
// ImageMagick that the stand-in adb serves through `exec-out screencap -p`; the
// iPhone sources are a console stand-in answering frame requests and fake device
// services.

#include "ios_default_fakes.hpp"
#include "session_support.hpp"
#include "../../velmora-core/tests/fake_adb.hpp"

#include "velmora_mcp/image.hpp"
#include "velmora_mcp/server.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include "velmora_core/adb.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora_mcp::screen_test {
using velmora_testing::read_file;
using namespace velmora_mcp_testing;

namespace {

using velmora_mcp::testing::no_control;
using velmora_mcp::testing::run_stdout;

using Json = nlohmann::ordered_json;
namespace asio = velmora_base::asio;
namespace fs = std::filesystem;
using velmora_testing::FakeAdb;
using velmora_testing::TempDir;

constexpr const char* kSerial = "R58M123";
constexpr const char* kUdid = "00008110-000A";

// A PNG of `width` x `height` made by ImageMagick.
std::string make_png(const TempDir& dir, std::uint32_t width, std::uint32_t height) {
    // The size is part of the name, so one test can make several PNGs in the same directory
    // without overwriting any, as long as their sizes differ.
    const auto path = dir / ("screen-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    // PNG24 forces plain RGB without alpha. FormatsSizesAndQualities relies on that when it
    // expects three channels after decoding.
    run_stdout({"convert", "-size", std::to_string(width) + "x" + std::to_string(height), "gradient:white-navy",
         "PNG24:" + path.string()});
    return read_file(path);
}

// A tunnel whose frame age is fixed at construction: nullopt stands for a tunnel that has shown no
// frame yet, and 1234 ms is reported in the source text as "tunnel last frame 1234ms ago".
class FakeTunnel : public TunnelHandle {
public:
    explicit FakeTunnel(std::optional<std::chrono::milliseconds> age) : age_(age) {}
    bool input_ready() const override { return true; }
    std::optional<std::chrono::milliseconds> frame_age() const override { return age_; }

private:
    std::optional<std::chrono::milliseconds> age_;
};

// The iPhone device services as far as a capture uses them.
class FakeScreens : public DefaultScreenshots {
public:
    // Selects what tunnel_screenshot returns. `none` is the outer nullopt (no tunnel to ask),
    // `failure` is an error inside a filled optional, and `hang` sleeps far past the 100 ms limit
    // the fixture sets.
    enum class Tunnel { none, png, failure, hang };
    Tunnel tunnel = Tunnel::none;
    // What the direct pipeline returns. The default is a success with no bytes, so a test that
    // reaches the pipeline has to set this first.
    std::expected<std::vector<std::uint8_t>, std::string> direct = std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> tunnel_png;
    int tunnel_calls = 0;
    int direct_calls = 0;
    // The iPhone session slot the server works on, set in SetUp so that take_screenshot can probe
    // its lock.
    std::shared_ptr<IosSlot> slot;
    bool slot_was_free = false;

    Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(
        std::string udid) override {
        EXPECT_EQ(udid, kUdid);
        ++direct_calls;
        // Tries the session lock from inside the capture, which shows whether the caller let go of
        // it before starting the slow pipeline. The temporary lock is released at the end of this
        // statement, and a later call overwrites the result.
        slot_was_free = slot && slot->mutex.try_lock().owns_lock();
        co_return direct;
    }
    Task<std::optional<std::expected<std::vector<std::uint8_t>, std::string>>> tunnel_screenshot(
        std::string udid) override {
        EXPECT_EQ(udid, kUdid);
        ++tunnel_calls;
        using Outcome = std::expected<std::vector<std::uint8_t>, std::string>;
        switch (tunnel) {
            case Tunnel::none: co_return std::nullopt;
            case Tunnel::png: co_return Outcome(tunnel_png);
            case Tunnel::failure: co_return Outcome(std::unexpected(std::string("tunnel closed")));
            // Nothing here ends the hour early, so the caller's own limit has to abandon the wait.
            case Tunnel::hang: co_await velmora_base::sleep_for(std::chrono::hours(1)); break;
        }
        co_return std::nullopt;
    }
};

// The console's side of frame requests: answers each one as told, or not at all.
struct ConsoleStub {
    // `silent` leaves the request open until the asker's wait runs out, while `no_frame` replies
    // explicitly that there is nothing, so the asker need not wait.
    enum class Mode { silent, frame, no_frame };
    Mode mode = Mode::silent;
    // Base64 text, as the console sends it. The stub passes it on unchecked, which lets a test
    // deliver a malformed frame.
    std::string data;
    std::string diag;
    int requests = 0;
    // A copy of the frames object given to the server. Copies share the pending requests, so a
    // delivery made here reaches the server's waiter.
    MirrorFrames frames;

    // Builds hooks that offer frames and no phones, and points the stub at the same pending
    // requests. Calling it again ties the stub to the newest hooks.
    static HostHooks hooks_for(const std::shared_ptr<ConsoleStub>& console) {
        HostHooks hooks;
        // The callback holds the console weakly: the console stores a frames object made from this
        // callback, and a strong pointer could make the console keep itself alive.
        std::weak_ptr<ConsoleStub> weak = console;
        // Replies from inside the request callback, on the thread that asked. The id must be
        // passed back unchanged, since it is what pairs the reply with its waiter.
        hooks.frames = MirrorFrames([weak](std::uint64_t id) {
            auto self = weak.lock();
            if (!self) return;
            ++self->requests;
            if (self->mode == Mode::frame) self->frames.deliver(id, self->data, self->diag);
            if (self->mode == Mode::no_frame) self->frames.deliver(id, std::nullopt, std::nullopt);
        });
        console->frames = hooks.frames;
        return hooks;
    }
};

// Runs the server's coroutines on a thread of its own while the test thread blocks for each
// result. Between calls the test thread sets up the session slots and the fakes directly.
class ScreenCaptureTest : public ::testing::Test {
protected:
    // The work guard keeps run() from returning while the context is idle. io_ is declared before
    // the guard and the thread because members are built in that order and both use it.
    ScreenCaptureTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // The thread has to be joined before the members go: it still uses io_, and destroying a
    // joinable std::thread terminates the process. stop() makes run() return even if handlers are
    // left.
    ~ScreenCaptureTest() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void SetUp() override {
        (void)velmora_base::block_on(velmora_core::adb::adb_path());
        fake().reset();
        fake().set_devices(nlohmann::json::array({{{"serial", kSerial}, {"state", "device"}, {"transport_id", 1}}}));
        shared = std::make_shared<Shared>(io_.get_executor());
        // Has to follow the creation of `shared`, because the fake probes the very slot the server
        // locks.
        ios->slot = shared->ios_session;
        make_mcp({});
    }

    // Builds a new server around the same `shared`, so a test can swap the hooks halfway and keep
    // the session it has set up.
    void make_mcp(HostHooks hooks) {
        mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), std::move(hooks), shared, lend(ios));
        // Short limits, so that the silent console and the hanging tunnel cost a test about a
        // tenth of a second each.
        mcp->console_frame_wait = std::chrono::milliseconds(100);
        mcp->tunnel_screenshot_limit = std::chrono::milliseconds(100);
    }
    void with_console() { make_mcp(ConsoleStub::hooks_for(console)); }

    FakeAdb& fake() { return FakeAdb::instance(); }

    // Fills the slot without taking its lock, which works because no capture is running between
    // calls. The 1080x2400 here is the session's size; captions give the size read from the
    // capture itself.
    void with_android() {
        shared->android_session->value = Session{kSerial, no_control(),
                                                 std::make_shared<velmora_base::Notify>(io_.get_executor()),
                                                 {1080, 2400}, false};
    }
    // Replaces an earlier iPhone session, so a test can change the tunnel handle. A null handle is
    // described like a tunnel without frames.
    void with_iphone(std::shared_ptr<TunnelHandle> tunnel = nullptr) {
        shared->ios_session->value = IosSession{.udid = kUdid,
                                                .stop = std::make_shared<velmora_base::Notify>(io_.get_executor()),
                                                .tunnel_handle = std::move(tunnel)};
    }
    void set_screen(std::string_view bytes) {
        fs::create_directories(fake().phone_dir(kSerial));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // adb is started.
        std::ofstream(fake().phone_dir(kSerial) / "screen.png", std::ios::binary) << bytes;
    }

    // Goes through call_tool, so argument parsing, scaling and encoding are covered. capture()
    // below stops at the raw bytes and their source.
    std::expected<Json, RpcError> screenshot(const Json& args = Json::object()) {
        Json p = {{"name", "velmora_take_screenshot"}, {"arguments", args}};
        return velmora_base::block_on(io_.get_executor(), mcp->call_tool(p));
    }
    std::expected<ScreenCapture, RpcError> capture() {
        return velmora_base::block_on(io_.get_executor(), mcp->capture_screen_png_with_source());
    }
    // Expects a failure with the internal error code and returns its message. On an unexpected
    // success it returns an empty text, so the caller's comparison fails too and no error is read
    // from a filled result.
    static std::string error_of(const std::expected<ScreenCapture, RpcError>& r) {
        EXPECT_FALSE(r);
        if (r) return {};
        EXPECT_EQ(r.error().code, -32603);
        return r.error().message;
    }
    static std::string error_of(const std::expected<Json, RpcError>& r) {
        EXPECT_FALSE(r) << (r ? r->dump() : "");
        if (r) return {};
        EXPECT_EQ(r.error().code, -32603);
        return r.error().message;
    }

    // The image of a successful answer, its MIME type and the caption.
    struct Answer {
        std::string caption;
        std::string mime;
        std::string bytes;
    };
    // Checks the fixed shape of an answer, the caption first and the image second, and undoes the
    // base64 so that tests can compare or identify the real bytes.
    static Answer answer_of(const std::expected<Json, RpcError>& r) {
        EXPECT_TRUE(r) << r.error().message;
        if (!r) return {};
        EXPECT_EQ((*r)["isError"], false);
        const auto& content = (*r)["content"];
        EXPECT_EQ(content.size(), 2u);
        EXPECT_EQ(content[0]["type"], "text");
        EXPECT_EQ(content[1]["type"], "image");
        auto bytes = velmora_base::base64_decode(content[1]["data"].get<std::string>());
        EXPECT_TRUE(bytes);
        return {content[0]["text"], content[1]["mimeType"], bytes.value_or("")};
    }
    // What ImageMagick makes of an answer's image.
    std::string identify(const std::string& bytes, const char* format = "%m %w %h") {
        // The name has no extension, so ImageMagick has to tell the format from the content and
        // not from the MIME type the server claimed.
        const auto path = tmp / "answer";
        std::ofstream(path, std::ios::binary) << bytes;
        return run_stdout({"identify", "-format", format, path.string()});
    }
    static std::vector<std::uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    // Declared before `mcp`, so it is destroyed after the server that was lent it.
    std::shared_ptr<FakeScreens> ios = std::make_shared<FakeScreens>();
    std::shared_ptr<ConsoleStub> console = std::make_shared<ConsoleStub>();
    std::shared_ptr<Shared> shared;
    std::shared_ptr<VelmoraMcp> mcp;
    TempDir tmp;
};

TEST_F(ScreenCaptureTest, WithoutASessionThereIsNothingToCapture) {
    EXPECT_EQ(error_of(capture()), "No device connected");
    EXPECT_EQ(error_of(screenshot()), "No device connected");
}

TEST_F(ScreenCaptureTest, AndroidCapturesAreAdbScreencap) {
    with_android();
    EXPECT_EQ(error_of(capture()),
              "Screenshot failed: adb -s R58M123 exec-out screencap -p failed: stand-in adb: the phone has no "
              "screen.png");
    const auto png = make_png(tmp, 40, 30);
    set_screen(png);
    auto got = capture();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->png, png);
    EXPECT_EQ(got->source, "adb screencap");
    // One call for the failed capture and one for the good one, which also shows that a failure is
    // not retried.
    EXPECT_EQ(fake().count({"-s", kSerial, "exec-out", "screencap", "-p"}), 2);
    // The session lock is free again once a capture has ended.
    EXPECT_TRUE(shared->android_session->mutex.try_lock().owns_lock());

    // With an iPhone session as well, Android still wins.
    with_iphone();
    got = capture();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "adb screencap");
    EXPECT_EQ(ios->direct_calls + ios->tunnel_calls, 0);
}

TEST_F(ScreenCaptureTest, AFullScreenIsScaledToTheDefaultLimitAsJpeg) {
    with_android();
    set_screen(make_png(tmp, 1080, 2400));
    auto a = answer_of(screenshot());
    EXPECT_EQ(a.caption, "Captured 1080x2400 from adb screencap.");
    EXPECT_EQ(a.mime, "image/jpeg");
    // The long side is cut to 1568 and the other follows: 1080 * 1568 / 2400 = 705.6, rounded to
    // 706.
    EXPECT_EQ(identify(a.bytes), "JPEG 706 1568");
    EXPECT_EQ(identify(a.bytes, "%Q"), "80");
}

TEST_F(ScreenCaptureTest, FormatsSizesAndQualities) {
    with_android();
    const auto png = make_png(tmp, 300, 200);
    set_screen(png);
    // Arguments, expected MIME type, and what identify sees. "png" in any case gives PNG and every
    // other value here gives JPEG. The limit applies to the long side: with 100, the height is 200
    // * 100 / 300 = 66.7, rounded to 67. A limit of 0 turns scaling off.
    const std::tuple<Json, std::string, std::string> cases[] = {
        {Json::object(), "image/jpeg", "JPEG 300 200"},  // not enlarged
        {{{"format", "PNG"}}, "image/png", "PNG 300 200"},
        {{{"format", "Png"}, {"quality", 3}}, "image/png", "PNG 300 200"},
        {{{"format", "png"}, {"max_dimension", 100}}, "image/png", "PNG 100 67"},
        {{{"format", "jpg"}}, "image/jpeg", "JPEG 300 200"},
        {{{"format", "JPEG"}, {"max_dimension", 150}}, "image/jpeg", "JPEG 150 100"},
        {{{"format", ""}}, "image/jpeg", "JPEG 300 200"},
        {{{"format", "gif"}}, "image/jpeg", "JPEG 300 200"},
        {{{"format", "pngx"}}, "image/jpeg", "JPEG 300 200"},
        {{{"max_dimension", 0}}, "image/jpeg", "JPEG 300 200"},
    };
    for (const auto& [args, mime, seen] : cases) {
        auto a = answer_of(screenshot(args));
        // The caption names the size of the capture, even where the image sent is smaller.
        EXPECT_EQ(a.caption, "Captured 300x200 from adb screencap.") << args.dump();
        EXPECT_EQ(a.mime, mime) << args.dump();
        EXPECT_EQ(identify(a.bytes), seen) << args.dump();
    }
    // Quality is clamped to 1..100: 0 becomes 1 and 255 becomes 100, while 55 passes unchanged.
    EXPECT_EQ(identify(answer_of(screenshot({{"quality", 0}})).bytes, "%Q"), "1");
    EXPECT_EQ(identify(answer_of(screenshot({{"quality", 255}})).bytes, "%Q"), "100");
    EXPECT_EQ(identify(answer_of(screenshot({{"quality", 55}})).bytes, "%Q"), "55");

    // Re-encoded PNGs keep the capture's colour type and pixels when not scaled.
    auto same = answer_of(screenshot({{"format", "png"}}));
    auto decoded = image::decode(same.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, 3u);
    EXPECT_EQ(decoded->pixels, image::decode(png)->pixels);

    // Full size PNG: the capture's own bytes.
    auto exact = screenshot({{"format", "png"}, {"max_dimension", 0}});
    ASSERT_TRUE(exact);
    // Comparing the base64 texts shows that the bytes were passed through and not encoded again,
    // which equal pixels alone would not prove.
    EXPECT_EQ((*exact)["content"][1]["data"], velmora_base::base64_encode(png));
    EXPECT_EQ((*exact)["content"][0]["text"], "Captured 300x200 from adb screencap.");
}

TEST_F(ScreenCaptureTest, CapturesThatAreNoImage) {
    with_android();
    set_screen("not a png");
    EXPECT_EQ(error_of(screenshot()), "Screenshot failed: could not read the capture: neither a PNG nor a JPEG image");
    EXPECT_EQ(error_of(screenshot({{"format", "png"}})),
              "Screenshot failed: could not read the capture: neither a PNG nor a JPEG image");
    // With PNG and no limit the bytes need no decoding, so even a capture that is no image is
    // sent. The caption then has no size to give, and the MIME type is still image/png.
    auto raw = screenshot({{"format", "png"}, {"max_dimension", 0}});
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)["content"][0]["text"], "Captured an unknown size from adb screencap.");
    EXPECT_EQ((*raw)["content"][1]["data"], "bm90IGEgcG5n");
    EXPECT_EQ((*raw)["content"][1]["mimeType"], "image/png");
}

TEST_F(ScreenCaptureTest, TheConsolesFrameComesFirstOnAnIphone) {
    const auto png = make_png(tmp, 20, 10);
    console->mode = ConsoleStub::Mode::frame;
    console->data = velmora_base::base64_encode(png);
    with_console();

    with_iphone();
    auto got = capture();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->png, png);
    // The console gave no diagnosis here, so the brackets hold the tunnel's state alone. With a
    // diagnosis, that comes first and a comma separates the two.
    EXPECT_EQ(got->source, "the app's mirror canvas (tunnel has produced no frames)");

    with_iphone(std::make_shared<FakeTunnel>(std::chrono::milliseconds(1234)));
    console->diag = "canvas 1179x2556";
    got = capture();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "the app's mirror canvas (canvas 1179x2556, tunnel last frame 1234ms ago)");

    with_iphone(std::make_shared<FakeTunnel>(std::nullopt));
    auto a = answer_of(screenshot({{"format", "png"}, {"max_dimension", 0}}));
    EXPECT_EQ(a.caption, "Captured 20x10 from the app's mirror canvas (canvas 1179x2556, tunnel has produced no frames).");
    EXPECT_EQ(a.bytes, png);
    EXPECT_EQ(ios->tunnel_calls + ios->direct_calls, 0);
    // One request for each of the three captures.
    EXPECT_EQ(console->requests, 3);
    EXPECT_EQ(console->frames.pending_count(), 0u);
}

TEST_F(ScreenCaptureTest, AMalformedConsoleFrameEndsTheCapture) {
    console->mode = ConsoleStub::Mode::frame;
    console->data = "iVBO!w0K";
    with_console();
    with_iphone();
    // A good PNG waits in the pipeline, so falling through to it would succeed and be noticed.
    ios->direct = vec(make_png(tmp, 4, 4));
    // "iVBO" takes offsets 0 to 3, so the '!' is at 4. The second text has 11 characters, which
    // leaves 3 over after two groups of four.
    EXPECT_EQ(error_of(capture()), "Screenshot failed: malformed frame: invalid character '!' at offset 4");
    console->data = "iVBORw0KGgo";
    EXPECT_EQ(error_of(screenshot()), "Screenshot failed: malformed frame: invalid length 11 (not a multiple of 4)");
    EXPECT_EQ(ios->tunnel_calls + ios->direct_calls, 0);
}

TEST_F(ScreenCaptureTest, WithoutAConsoleFrameTheTunnelThenThePipeline) {
    // The two sources get different sizes, 8x6 and 6x8, so bytes and caption tell which one was
    // used.
    const auto tunnel_png = make_png(tmp, 8, 6);
    const auto direct_png = make_png(tmp, 6, 8);
    ios->tunnel_png = vec(tunnel_png);
    ios->direct = vec(direct_png);
    with_iphone();

    // A console that never answers: after its wait, the tunnel.
    with_console();
    ios->tunnel = FakeScreens::Tunnel::png;
    auto got = capture();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->png, tunnel_png);
    EXPECT_EQ(got->source, "the app's USB tunnel");
    // The request that timed out was withdrawn and does not stay in the pending map.
    EXPECT_EQ(console->frames.pending_count(), 0u);

    // A console without a frame, no tunnel: the pipeline.
    console->mode = ConsoleStub::Mode::no_frame;
    ios->tunnel = FakeScreens::Tunnel::none;
    auto a = answer_of(screenshot({{"format", "png"}}));
    EXPECT_EQ(a.caption, "Captured 6x8 from a direct DVT capture.");
    // The session lock was not held during the direct capture, so other tools could use the slot
    // meanwhile.
    EXPECT_TRUE(ios->slot_was_free);

    // A failing tunnel and one that runs over its limit are passed over too.
    ios->tunnel = FakeScreens::Tunnel::failure;
    got = capture();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "a direct DVT capture");
    ios->tunnel = FakeScreens::Tunnel::hang;
    got = capture();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "a direct DVT capture");
    EXPECT_EQ(got->png, direct_png);

    // No console at all: straight to the tunnel.
    make_mcp({});
    ios->tunnel = FakeScreens::Tunnel::png;
    got = capture();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, "the app's USB tunnel");
    // One silent request and three answered without a frame. The last capture ran without hooks
    // and asked nothing.
    EXPECT_EQ(console->requests, 4);
}

TEST_F(ScreenCaptureTest, APipelineFailureIsTheCapturesError) {
    with_iphone();
    ios->direct = std::unexpected(std::string("the phone is locked"));
    EXPECT_EQ(error_of(screenshot()), "iOS screenshot failed: the phone is locked");

    // A build without the iPhone layer says so.
    mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
    // `shared` still holds the iPhone session, so the error comes from the missing services and
    // not from a missing device.
    EXPECT_EQ(error_of(capture()), "iOS screenshot failed: the iPhone screenshot is not available in this build");
}

}  // namespace
}  // namespace velmora_mcp::screen_test
