// A developer-image preparation as the console sees it: the setup hook's sink turns
// every progress report of `ensure` (against the stand-in iPhone and the image
// mirror) into "ios-image-progress" events, and a page of the link receives them in
// the order they were sent. The sink is set once per process, so this test runs in a
// process of its own (as ctest runs every test).
#include "app_lib/image_progress.hpp"
#include "app_lib/lib.hpp"
#include "platform/link.hpp"

#include "fake_app.hpp"
#include "iphone_fixture.hpp"
#include "velmora_ios/developer_image/ensure.hpp"
#include "velmora_ios/device.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace image_progress_link_test {

using namespace app_lib;
using namespace app_lib::platform;
using iphone_test::read_file;
using iphone_test::run;
using iphone_test::StandIn;
using iphone_test::TempDir;
using iphone_test::write_file;
namespace di = velmora_ios::developer_image;
namespace fs = std::filesystem;
namespace vb = velmora_base;

namespace {

class Hooks final : public LinkHooks {
public:
    void invoke(const std::string&, const std::string& cmd, Json, std::function<std::shared_ptr<Channel>(const Json&)>,
                Responder answer) override {
        if (cmd == "ping") return answer(Json(nullptr));
        answer(std::unexpected("Command " + cmd + " not found"));
    }
    void shell_call(const std::string&, const std::string&, Json, std::function<std::shared_ptr<Channel>(const Json&)>,
                    Responder answer) override {
        answer(Json(nullptr));
    }
};

class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvGuard() { ::unsetenv(name_); }

private:
    const char* name_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(ImageProgressOnTheLink, AnEnsureRunReachesAPageInOrder) {
    TempDir dir;
    // The mirror with a classic image large enough for several download reports.
    fs::create_directories(dir.path() / "mirror" / "DeveloperDiskImages" / "16.7");
    const std::string image(3 << 20, 'd');
    write_file(dir.path() / "mirror" / "DeveloperDiskImages" / "16.7" / "DeveloperDiskImage.dmg", image);
    write_file(dir.path() / "mirror" / "DeveloperDiskImages" / "16.7" / "DeveloperDiskImage.dmg.signature", "signature");
    PeerProcess mirror(vb::Command{.program = "/usr/bin/python3",
                                   .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/mirror.py", "--root",
                                            (dir.path() / "mirror").string()}});
    ASSERT_TRUE(mirror.ok());
    EnvGuard base("VELMORA_DDI_BASE", "http://127.0.0.1:" + std::to_string(mirror.port()) + "/ok");
    StandIn phone(R"({"amfi_developer_mode": true})", false, {}, R"([{"udid": "PROGRESS-LINK", "device_id": 7}])");
    ASSERT_TRUE(phone.ok());

    // The link, and the application whose every event goes out on it.
    Hooks hooks;
    auto link = LinkServer::start(0, hooks);
    ASSERT_TRUE(link) << link.error();
    auto app = std::make_shared<fakes::FakeApp>();
    app->data = dir.path() / "data";
    app->also_emit = [server = *link](std::string_view event, const Json& payload) { server->broadcast(event, payload); };
    ASSERT_TRUE(setup_app(app));

    const fs::path received = dir.path() / "page.jsonl";
    PeerProcess page(vb::Command{.program = "/usr/bin/python3",
                                 .args = {std::string(VELMORA_TESTING_DIR) + "/shell/link_client.py", "events",
                                          (*link)->entry_url("main"), std::string(IMAGE_PROGRESS_EVENT),
                                          received.string()}},
                     "READY");
    ASSERT_TRUE(page.ok());

    auto seams = di::DeviceSeams::real();
    seams.provider_for = [socket = phone.socket_path()](std::string udid)
        -> vb::Task<std::expected<di::ProviderPtr, std::string>> {
        velmora_ios::device::DiscoveryOptions options;
        options.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{socket});
        co_return co_await velmora_ios::device::provider_for(std::move(udid), options);
    };
    seams.cache = dir.path() / "cache";
    ::testing::internal::CaptureStderr();
    auto r = run(di::ensure(std::string("16.7"), "PROGRESS-LINK", seams));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text() << "\n" << err;
    EXPECT_TRUE(r->downloaded);

    // The page has everything once it saw the last value.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(received).find(R"("stage":"done")") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto seen = lines_of(read_file(received));
    std::vector<std::string> sent;
    {
        std::lock_guard lock(app->mutex);
        for (const auto& [event, payload] : app->emitted)
            if (event == IMAGE_PROGRESS_EVENT) sent.push_back(payload);
    }
    EXPECT_EQ(seen, sent);

    // Checking, the two files' downloads, the mount from 0/0, done.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front(), R"({"stage":"checking"})");
    EXPECT_EQ(seen.back(), R"({"stage":"done","build":"16.7"})");
    std::vector<std::string> stages;
    for (const auto& line : seen) {
        const std::string stage = Json::parse(line)["stage"].get<std::string>();
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"checking", "downloading", "mounting", "done"}));
    const std::string whole =
        R"({"stage":"downloading","got":)" + std::to_string(image.size()) + R"(,"total":)" + std::to_string(image.size()) + "}";
    EXPECT_NE(std::find(seen.begin(), seen.end(), whole), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"stage":"mounting","got":0,"total":0})"), seen.end());
    // Thinned: one report per hundredth of the image at most, not one per chunk.
    EXPECT_LE(seen.size(), 2u + 101u + 2u + 1u + (image.size() + 65'535) / 65'536 + 1u);
    (*link)->stop();
}

}  // namespace image_progress_link_test
