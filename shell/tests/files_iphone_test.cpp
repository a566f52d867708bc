// The file manager's iPhone branches through the router against the stand-in
// iPhone (testing/iphone) whose AFC serves a temporary folder: the listing, both copy
// directions with their events, a phone folder, and a cancel before the start.
#include "app_lib/files.hpp"
#include "app_lib/lib.hpp"
#include "app_lib/router.hpp"

#include "fake_app.hpp"
#include "iphone_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace files_iphone_test {

using namespace app_lib;
namespace files = app_lib::files;
namespace fs = std::filesystem;
using iphone_test::StandIn;
using iphone_test::TempDir;

namespace {

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    iphone_test::write_file(p, bytes);
}

// A fixed seed gives the same bytes on each run, so a failure repeats exactly. Random content also
// lets lost, doubled or swapped pieces show up in a comparison.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class IphoneFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(phone.ok());
        register_commands(router);
        files::file_options().ios.discovery.address =
            pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone.socket_path()});
        // Each test starts without a file session left from another one.
        auto& reg = velmora_ios::files::registry();
        std::lock_guard lock(reg.mutex);
        reg.sessions.clear();
        app->st->ios_session->value = IosSession{.udid = StandIn::kUdid, .stop = make_stop_signal()};
    }
    void TearDown() override { files::file_options().ios = {}; }

    // Makes the router's callback style blocking. A promise cannot be copied, so the callback
    // holds it through a shared_ptr, which also keeps it alive until set_value has returned, even
    // when get() wakes first.
    CommandResult call(std::string_view name, Json args) {
        auto answered = std::make_shared<std::promise<CommandResult>>();
        auto future = answered->get_future();
        CommandEnv env{app, "file-manager", {}};
        router.invoke(name, std::move(args), std::move(env), [answered](CommandResult r) { answered->set_value(std::move(r)); });
        return future.get();
    }

    std::vector<Json> events(const std::string& id) {
        // The transfer may still be reporting from another thread, so the vector is read under the
        // same lock emit_to takes.
        std::lock_guard lock(app->mutex);
        std::vector<Json> out;
        for (auto& t : app->targeted)
            if (t.event == "fm-progress" && t.payload["id"] == id) out.push_back(t.payload);
        return out;
    }

    TempDir root, local;
    StandIn phone{"{\"afc_root\": \"" + root.path().string() + "\"}"};
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
};

TEST_F(IphoneFiles, ListsThroughTheFileSession) {
    put(root.path() / "DCIM" / "a.jpg", "abc");
    fs::create_directories(root.path() / "Books");
    auto r = call("fm_list", Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["platform"], "ios");
    EXPECT_EQ((*r)["location"], "ios:/");
    // The top folder has nothing above it, so parent is null and not an empty string.
    EXPECT_EQ((*r)["parent"], nullptr);
    ASSERT_EQ((*r)["entries"].size(), 2u);
    EXPECT_EQ((*r)["entries"][0]["name"], "Books");
    EXPECT_EQ((*r)["entries"][1]["location"], "ios:/DCIM");

    auto inside = call("fm_list", Json{{"location", "ios:/DCIM"}});
    ASSERT_TRUE(inside) << inside.error();
    ASSERT_EQ((*inside)["entries"].size(), 1u);
    EXPECT_EQ((*inside)["entries"][0]["size"], 3);

    // A bare path without "ios:" is accepted too, and the error has to name it.
    auto missing = call("fm_list", Json{{"location", "/nope"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nope"), std::string::npos) << missing.error();
}

TEST_F(IphoneFiles, CopiesBothWaysWithTheirEvents) {
    const std::string photo = random_bytes(2'500'000, 3);
    put(root.path() / "DCIM" / "photo.jpg", photo);
    auto down = call("fm_download",
                     Json{{"location", "ios:/DCIM/photo.jpg"}, {"id", "d1"}, {"destDir", local.path().string()}});
    ASSERT_TRUE(down) << down.error();
    // Comparing the text checks the order of the keys as well as their values.
    EXPECT_EQ(down->dump(), Json({{"name", "photo.jpg"},
                                  {"location", "ios:/DCIM/photo.jpg"},
                                  {"local_path", (local.path() / "photo.jpg").string()},
                                  {"size", photo.size()}})
                                .dump());
    EXPECT_EQ(iphone_test::read_file(local.path() / "photo.jpg"), photo);
    auto ev = events("d1");
    // At least the first running report and the final done; how many come between depends on
    // speed.
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front()["state"], "running");
    EXPECT_EQ(ev.back()["state"], "done");
    EXPECT_EQ(ev.back()["transferred"], photo.size());

    // Back up under a free name: the folder already holds photo.jpg.
    auto up = call("fm_upload",
                   Json{{"directory", "ios:/DCIM"}, {"hostPath", " " + (local.path() / "photo.jpg").string() + " "}, {"id", "u1"}});
    // The host path was sent with a blank on each side, so success shows that the blanks are
    // trimmed.
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ((*up)["location"], "ios:/DCIM/photo (1).jpg");
    EXPECT_EQ((*up)["size"], photo.size());
    EXPECT_EQ(iphone_test::read_file(root.path() / "DCIM" / "photo (1).jpg"), photo);
    EXPECT_EQ(events("u1").back()["state"], "done");
}

TEST_F(IphoneFiles, AFolderAndAnEarlyCancelFailAfterRegistering) {
    fs::create_directories(root.path() / "DCIM");
    put(root.path() / "a.bin", "12345");
    auto folder = call("fm_download", Json{{"location", "ios:/DCIM"}, {"id", "d2"}, {"destDir", local.path().string()}});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "/DCIM is a folder");
    // The refusal comes after the transfer was registered, so the page gets a failed event as well
    // as the error answer.
    EXPECT_EQ(events("d2").back()["state"], "failed");

    // No transfer has this id yet. The cancel is remembered, and the download started under d3
    // next finds it.
    ASSERT_TRUE(call("fm_cancel", Json{{"id", "d3"}}));
    auto cancelled = call("fm_download", Json{{"location", "ios:/a.bin"}, {"id", "d3"}, {"destDir", local.path().string()}});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
    EXPECT_EQ(events("d3").back()["state"], "cancelled");
    // Neither the folder refusal nor the cancelled copy left a file behind, not even a partial
    // one.
    EXPECT_TRUE(fs::is_empty(local.path()));
}

}  // namespace

}  // namespace files_iphone_test
