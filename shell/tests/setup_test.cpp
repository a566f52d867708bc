/*
 * Runs the shell's first-start steps against a fake app and checks what they leave behind. The
 * fixture points the fake's data folder at a temporary path, a test adjusts the fake or plants
 * files, and then setup_app or a single helper runs. Results are read from the fake's records,
 * from files in the data folder and from captured stderr. The tunnel's cleanup list and the
 * receiver's resource folder outlive a single test, so the tests touching them take extra care.
 */
#include "app_lib/image_progress.hpp"
#include "app_lib/lib.hpp"

#include "fake_app.hpp"
#include "velmora_ios/tunnel/cleanup.hpp"
#include "velmora_ios/uxplay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace setup_test {

namespace fs = std::filesystem;
using namespace app_lib;

namespace {

struct DataFolder : ::testing::Test {
    // The process id and test name keep test processes running at the same time out of each
    // other's folders.
    fs::path dir = fs::temp_directory_path() / ("velmora-setup-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    void SetUp() override {
        fs::remove_all(dir);
        // Only the path is set here; the folder itself is not created, which lets a test prove
        // that setup creates it.
        app->data = dir / "com.draveno.velmora";
    }
    void TearDown() override { fs::remove_all(dir); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p);
    // A missing file reads as an empty string, so an absent marker fails the comparison with "1".
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(DataFolder, AutostartIsRegisteredOnceEvenWhenItFails) {
    app->start.fail = true;
    ::testing::internal::CaptureStderr();
    register_autostart_once(*app);
    register_autostart_once(*app);
    std::string err = ::testing::internal::GetCapturedStderr();
    // One attempt for two calls: the marker is written even though registration failed, and the
    // second call stops at it.
    EXPECT_EQ(app->start.enabled, 1);
    EXPECT_EQ(err, "[autostart] first-run registration failed: no session\n");
    EXPECT_EQ(read(*app->data / "autostart-initialized"), "1");
}

TEST_F(DataFolder, DeletingTheMarkerRegistersAgain) {
    ::testing::internal::CaptureStderr();
    register_autostart_once(*app);
    // The marker file is what holds back a second registration, so removing it makes the count
    // reach 2.
    fs::remove(*app->data / "autostart-initialized");
    register_autostart_once(*app);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app->start.enabled, 2);
    EXPECT_EQ(err, "[autostart] registered on first run\n[autostart] registered on first run\n");
}

TEST_F(DataFolder, SetupReportsTheStartAndCreatesTheDataFolder) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(setup_app(app));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(*app->data));
    EXPECT_EQ(app->silent.events, std::vector<std::string>{"app_started"});
    EXPECT_EQ(app->silent.properties.at(0), Json::object());
}

TEST_F(DataFolder, SetupHandsTheDataFolderToTheTunnelLayer) {
    // A stream a crashed run could not stop is remembered in the data folder.
    fs::create_directories(*app->data);
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // setup_app runs.
    std::ofstream(*app->data / "pending-media-cleanup") << "00008101-SETUP-TEST\n";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(setup_app(app));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(velmora_ios::tunnel::needs_cleanup("00008101-SETUP-TEST"));
    // This record is not held by the fixture, so it is cleared here to keep it from reaching later
    // tests.
    velmora_ios::tunnel::clear_dirty("00008101-SETUP-TEST");
}

TEST_F(DataFolder, ResourceFolderReachesTheReceiverLoader) {
    // The folder is set once per process: only a first setting can be checked by value.
    const bool was_set = velmora_ios::uxplay::resource_dir().has_value();
    app->resources = dir / "resources-root";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(setup_app(app));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(velmora_ios::uxplay::resource_dir());
    if (!was_set) {
        EXPECT_EQ(*velmora_ios::uxplay::resource_dir(), dir / "resources-root");
    }
}

TEST_F(DataFolder, TrayFailureFailsTheSetup) {
    app->tray_fails = true;
    ::testing::internal::CaptureStderr();
    auto r = setup_app(app);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray");
}

TEST_F(DataFolder, DeveloperImagesFolder) {
    EXPECT_EQ(developer_images_dir(*app), *app->data / "developer-images");
    app->data.reset();
    // Without a data folder the path falls back to the system's temporary directory.
    EXPECT_EQ(developer_images_dir(*app), fs::temp_directory_path() / "velmora-developer-images");
}

TEST_F(DataFolder, ProgressSinkEmitsToEveryWindow) {
    auto sink = image_progress_sink(app);
    sink(ImageProgress::checking());
    sink(ImageProgress::downloading(3, std::nullopt));  // same block as the start: dropped
    sink(ImageProgress::done("21A", true));
    report_image_failure(*app, "developer mode is off on the device", "developer-mode-off");
    // Four reports give three events: checking, done and failed.
    ASSERT_EQ(app->emitted.size(), 3u);
    EXPECT_EQ(app->emitted[0], (std::pair<std::string, std::string>{"ios-image-progress", R"({"stage":"checking"})"}));
    EXPECT_EQ(app->emitted[1].second, R"({"stage":"done","build":"21A"})");
    EXPECT_EQ(app->emitted[2].second,
              R"({"stage":"failed","error":"developer mode is off on the device","code":"developer-mode-off"})");
}

}  // namespace setup_test
