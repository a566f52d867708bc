// The device-backed iPhone services: the device list and provider lookup against the
// stand-in usbmuxd, and, with root, the agent's tools on a stand-in iOS 17 phone
// through its tunnel (the console's session lent through `current_ios`).
#include "velmora_mcp/ios_services.hpp"
#include "velmora_mcp/lib.hpp"
#include "velmora_mcp/server.hpp"

#include "velmora_ios/files.hpp"

#include "mount_namespace.hpp"
#include "tunnel_stand_in.hpp"

#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ios_device_services_test {

using namespace velmora_mcp;
using namespace iphone_test;
namespace vb = velmora_base;
namespace device = velmora_ios::device;
using namespace std::chrono_literals;

namespace {

device::DiscoveryOptions at(const StandIn& phone) {
    device::DiscoveryOptions o;
    o.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone.socket_path()});
    return o;
}

}  // namespace

// Goes from discovery to a service on the phone: the list gives the udid, the udid finds a
// provider, and the app list is then read from the same phone.
TEST(DeviceIosServices, ListsAndFindsThePhone) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto services = device_ios_services(at(phone));
    auto list = vb::block_on(services.devices->list_devices());
    // Stops the test here on a wrong count, because indexing an empty list below would be
    // undefined behaviour.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].udid, StandIn::kUdid);
    EXPECT_EQ(list[0].name, "Stand-in iPhone");
    EXPECT_TRUE(vb::block_on(services.devices->provider_for(StandIn::kUdid)).has_value());
    // An unknown udid is an error that names the udid, so a caller can tell a mistyped device from
    // a daemon that did not answer.
    auto missing = vb::block_on(services.devices->provider_for("nobody"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "device nobody not found: device not found");
    // Without a live tunnel there is no tunnel screenshot, at once.
    EXPECT_FALSE(vb::block_on(services.screenshots->tunnel_screenshot(StandIn::kUdid)).has_value());
    // The kind "user" leaves one app. The next test asks for "all" and also finds Safari, so the
    // kind really filters the list.
    auto apps = vb::block_on(services.apps->list_apps(StandIn::kUdid, "user"));
    ASSERT_TRUE(apps.has_value()) << apps.error();
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ((*apps)[0].display_name, "Notes Plus");
}

// An agent lists, pushes and pulls files and lists the apps of the console's iPhone
// (the stand-in's AFC over a temporary folder, its installation proxy).
TEST(DeviceIosServices, AnAgentWorksWithTheIphonesFilesAndApps) {
    // Two folders stand for the two sides: `phone_dir` is what the phone serves over AFC, `local`
    // is the computer. `report.pdf` exists on both with different content to provoke a name clash
    // on the push.
    TempDir phone_dir, local;
    std::filesystem::create_directory(phone_dir.path() / "DCIM");
    write_file(phone_dir.path() / "DCIM" / "photo.jpg", "jpeg bytes");
    write_file(phone_dir.path() / "DCIM" / "report.pdf", "old");
    write_file(local.path() / "report.pdf", "new report");
    // The path is pasted into the JSON text without escaping, so the temporary folder's path must
    // not contain quotes or backslashes.
    StandIn phone("{\"afc_root\": \"" + phone_dir.path().string() + "\"}");
    ASSERT_TRUE(phone.ok());
    {
        auto& reg = velmora_ios::files::registry();
        std::lock_guard lock(reg.mutex);
        reg.sessions.clear();
    }

    HostHooks hooks;
    // The handle names the phone but carries no tunnel; the tunnel test below fills the last
    // member instead.
    hooks.current_ios = [] { return ConsoleView<IosHandle>::of(IosHandle{StandIn::kUdid, nullptr, nullptr}); };
    std::string listed, pushed, pulled, apps;
    // The coroutine lambda captures by reference and is a temporary. That works because `block_on`
    // returns only when the coroutine has finished, while the lambda and the locals it uses still
    // exist. `Shared` needs the running executor, which is obtained inside the coroutine.
    vb::block_on([&]() -> vb::Task<void> {
        auto shared = std::make_shared<Shared>(co_await vb::asio::this_coro::executor);
        // Comes before the tool calls, because the session lent by `current_ios` has to be picked
        // up before a tool can act on the phone.
        co_await shared->follow_once(hooks);
        auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), hooks, shared,
                                           device_ios_services(at(phone)));
        ListFilesParams list{.path = "ios:/DCIM", .filter = std::nullopt};
        listed = (co_await mcp->velmora_list_files(list)).text;
        // The target is a folder that already holds a `report.pdf`, so the push has to choose
        // another name.
        PushFileParams push{.host_path = (local.path() / "report.pdf").string(), .path = "ios:/DCIM"};
        pushed = (co_await mcp->velmora_push_file(push)).text;
        // The folder `in` does not exist yet. The pull creates it and keeps the phone's file name
        // inside it.
        PullFileParams pull{.path = "ios:/DCIM/photo.jpg", .dest = (local.path() / "in").string()};
        pulled = (co_await mcp->velmora_pull_file(pull)).text;
        ListAppsParams which{.filter = std::nullopt, .kind = std::string("all")};
        apps = (co_await mcp->velmora_list_apps(which)).text;
    }());
    EXPECT_NE(listed.find("photo.jpg"), std::string::npos) << listed;
    EXPECT_NE(listed.find("report.pdf"), std::string::npos) << listed;
    // "new report" is 10 bytes, hence "10 B". The clash gives "report (1).pdf", and the two reads
    // below prove that the new content went there and the old file was left alone.
    EXPECT_EQ(pushed, "Pushed report.pdf (10 B) to /DCIM/report (1).pdf");
    EXPECT_EQ(read_file(phone_dir.path() / "DCIM" / "report (1).pdf"), "new report");
    EXPECT_EQ(read_file(phone_dir.path() / "DCIM" / "report.pdf"), "old");
    EXPECT_EQ(pulled, "Pulled /DCIM/photo.jpg (10 B) to " + (local.path() / "in" / "photo.jpg").string());
    EXPECT_EQ(read_file(local.path() / "in" / "photo.jpg"), "jpeg bytes");
    EXPECT_NE(apps.find("com.example.notes"), std::string::npos) << apps;
    EXPECT_NE(apps.find("Safari"), std::string::npos) << apps;
}

// The two calls treat the same failure differently: the list has no room for an error and comes
// back empty, while a lookup for one phone reports why it failed.
TEST(DeviceIosServices, AnUnreachableDaemonIsAnEmptyListWithoutALine) {
    device::DiscoveryOptions o;
    o.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{"/nonexistent/velmora/usbmuxd"});
    auto services = device_ios_services(o);
    ::testing::internal::CaptureStderr();
    auto list = vb::block_on(services.devices->list_devices());
    // Fetching the captured text also ends the capture, so stderr is back to normal before the
    // remaining checks. Only output written during `list_devices` is compared.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(list.empty());
    auto p = vb::block_on(services.devices->provider_for("x"));
    ASSERT_FALSE(p.has_value());
    // Only the prefix is compared, which leaves the reason after it free to vary between systems.
    EXPECT_TRUE(p.error().starts_with("usbmuxd connect failed: ")) << p.error();
}

// Does the real work of `AgentOnTunnel` further down, which starts this test by name in a private
// mount namespace. Run directly, it skips itself.
TEST(AgentOnTunnelInside, ListsTapsAndCapturesThroughTheTunnel) {
    if (!inside_private_run()) GTEST_SKIP() << "runs inside a private mount namespace only";
    TunnelPhone phone;
    ASSERT_TRUE(phone.ok());
    auto started = vb::block_on(velmora_ios::tunnel::TunnelHandle::start(phone.udid(), true));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto tunnel = tunnel_adapter(*started);
    // A started tunnel does not yet accept input, and the tools ignore a tunnel whose input is not
    // ready. Without this wait the tap could be refused, depending on timing.
    ASSERT_TRUE(TunnelPhone::wait_for([&] { return tunnel->input_ready(); }, 5s));

    HostHooks hooks;
    // Captures the phone and the tunnel by reference, so both must stay alive until `block_on`
    // below has returned.
    hooks.current_ios = [&] { return ConsoleView<IosHandle>::of(IosHandle{phone.udid(), nullptr, tunnel}); };
    std::string listed, tapped, source;
    std::vector<std::uint8_t> png;
    vb::block_on([&]() -> vb::Task<void> {
        auto shared = std::make_shared<Shared>(co_await vb::asio::this_coro::executor);
        co_await shared->follow_once(hooks);
        auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), hooks, shared,
                                           device_ios_services());
        listed = (co_await mcp->velmora_list_devices()).text;
        tapped = (co_await mcp->velmora_tap({0.5, 0.25})).text;
        // A named value: g++ 12 destroys a braced temporary handed to a coroutine inside
        // co_await twice.
        ScreenshotParams full_size{.max_dimension = 0, .format = "png"};
        auto shot = co_await mcp->velmora_take_screenshot(full_size);
        // A capture answers with two content items: the caption at index 0 and the image as base64
        // at index 1. If decoding fails, `png` stays empty and the size check below reports it.
        source = shot.result["content"][0]["text"].get<std::string>();
        auto bytes = vb::base64_decode(shot.result["content"][1]["data"].get<std::string>());
        if (bytes) png.assign(bytes->begin(), bytes->end());
    }());
    EXPECT_NE(listed.find("ios:" + phone.udid() + " - Stand-in iPhone (iOS 17.2.1, paired: true, available: true)"),
              std::string::npos)
        << listed;
    EXPECT_FALSE(tapped.starts_with("Error")) << tapped;
    ASSERT_TRUE(TunnelPhone::wait_for([&] { return phone.events("touch").size() >= 2; }));
    auto touches = phone.events("touch");
    ASSERT_EQ(touches.size(), 2u);  // one touch and its lift
    // Positions arrive scaled to a 16-bit range: 0.5 of 65536 is 32768 and 0.25 of it is 16384.
    EXPECT_EQ(touches[0]["x"], 32768);
    EXPECT_EQ(touches[0]["y"], 16384);
    EXPECT_EQ(touches[0]["flags"], 0xC2);
    EXPECT_EQ(touches[1]["flags"], 0x02);
    EXPECT_EQ(source, "Captured 390x844 from the app's USB tunnel.");
    // Guards the index below. The second byte of a PNG signature is the letter P.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    (*started)->stop();
}

// The string must match the suite and test name of the inside test exactly, so rename the two
// together. A run that cannot be set up is passed on as a skip with its reason, and a failure
// shows the inner run's output.
TEST(AgentOnTunnel, ListsTapsAndCapturesThroughTheTunnel) {
    TempDir run_dir;
    auto o = run_in_private_run("AgentOnTunnelInside.ListsTapsAndCapturesThroughTheTunnel", run_dir.path());
    if (o.skipped) GTEST_SKIP() << o.why;
    EXPECT_TRUE(o.passed) << o.why << "\n" << o.output;
}

namespace {

/// The agent server with the device-backed services and the console's iPhone lent
/// without a tunnel, so a capture goes to the screenshot pipeline.
struct AgentOnPhone {
    // Held as a member so that a direct call on `services` and a capture by the agent reach the
    // same service objects. The test of the shared screenshot depends on that.
    IosServices services;
    HostHooks hooks;

    explicit AgentOnPhone(const StandIn& phone) : services(device_ios_services(at(phone))) {
        hooks.current_ios = [] { return ConsoleView<IosHandle>::of(IosHandle{StandIn::kUdid, nullptr, nullptr}); };
    }

    /// The tool's caption and image, or its error text.
    std::pair<std::string, std::vector<std::uint8_t>> capture() {
        std::string caption;
        std::vector<std::uint8_t> png;
        // Each capture builds a new `Shared` and a new server around the same services, so no
        // agent state carries over from one capture to the next.
        vb::block_on([&]() -> vb::Task<void> {
            auto shared = std::make_shared<Shared>(co_await vb::asio::this_coro::executor);
            co_await shared->follow_once(hooks);
            auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), hooks, shared,
                                               services);
            ScreenshotParams full_size{.max_dimension = 0, .format = "png"};
            auto shot = co_await mcp->velmora_take_screenshot(full_size);
            // An outcome of another kind has its message in `text` and no image content to read,
            // so it returns before the JSON is touched and leaves the image empty.
            if (shot.kind != ToolOutcome::Kind::result) {
                caption = shot.text;
                co_return;
            }
            caption = shot.result["content"][0]["text"].get<std::string>();
            auto bytes = vb::base64_decode(shot.result["content"][1]["data"].get<std::string>());
            if (bytes) png.assign(bytes->begin(), bytes->end());
        }());
        return {caption, png};
    }
};

// Compares the eight signature bytes. The size test comes first because `std::equal` would
// otherwise read past the end of a short buffer, and a bare signature with nothing after it is
// refused as well.
bool is_png(const std::vector<std::uint8_t>& bytes) {
    static const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return bytes.size() > signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}

}  // namespace

// A console capture and an agent capture of one iOS 16 phone at the same time make
// one screenshotr request; both get the phone's picture.
TEST(DeviceIosServices, ConsoleAndAgentShareOneScreenshotAttempt) {
    // The delay holds the first reply for 1500 ms, which leaves the second capture time to arrive
    // while the first is still open.
    StandIn phone(R"({"values": {"ProductVersion": "16.7.2"}, "screenshotr_delay_ms": 1500})");
    ASSERT_TRUE(phone.ok());
    AgentOnPhone agent(phone);
    // Starts as an error, so a thread that never stored a result fails the check below. The thread
    // writes this variable and the test reads it only after `join`, so it needs no lock.
    std::expected<std::vector<std::uint8_t>, std::string> console = std::unexpected(std::string("not run"));
    // `block_on` occupies its thread until the capture is done, so the console's call needs a
    // thread of its own to overlap with the agent's.
    std::thread console_call([&] { console = vb::block_on(agent.services.screenshots->take_screenshot(StandIn::kUdid)); });
    // The console's call leads; the agent's joins it while screenshotr holds its reply.
    std::this_thread::sleep_for(300ms);
    // Starts about 300 ms into the 1500 ms delay. Both figures belong together: a delay shorter
    // than the pause would let the first capture finish, and two requests would be correct.
    auto [caption, png] = agent.capture();
    console_call.join();

    ASSERT_TRUE(console.has_value()) << console.error();
    EXPECT_TRUE(is_png(*console));
    EXPECT_EQ(caption.rfind("Captured ", 0), 0u) << caption;
    EXPECT_NE(caption.find("a direct DVT capture"), std::string::npos) << caption;
    // With `max_dimension` 0 the agent asks for the full size, and its bytes match the console's
    // exactly.
    EXPECT_EQ(png, *console);
    // The decisive check: two captures, but only one request seen by the phone.
    EXPECT_EQ(phone.count(R"(["DLMessageProcessMessage",{"MessageType":"ScreenShotRequest"}])"), 1u);
}

// A phone without the screenshot service is repaired once; this build cannot prepare
// the image yet, and the agent sees the pipeline's whole text under its own prefix.
TEST(DeviceIosServices, AMissingServiceThatCannotBeRepairedIsOneText) {
    StandIn phone(R"({"values": {"ProductVersion": "16.7.2"}, "developer_services_need_image": true})");
    ASSERT_TRUE(phone.ok());
    AgentOnPhone agent(phone);
    auto [text, png] = agent.capture();
    EXPECT_TRUE(png.empty());
    // The opening words appear twice because the tool puts its own prefix before the pipeline's
    // text, which already starts that way. `rfind` with position 0 compares only the beginning, so
    // the reason for the failed preparation may vary.
    EXPECT_EQ(text.rfind("iOS screenshot failed: iOS screenshot failed (screenshotr connect failed: unknown error "
                         "`InvalidService` returned from device (is the device paired?)), and preparing the "
                         "developer image failed: ",
                         0),
              0u)
        << text;
}

}  // namespace ios_device_services_test
