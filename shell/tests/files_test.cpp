// The file manager's commands through the router against the stand-in phone
// (testing/android): locations, listings, both copy directions with their progress
// events and cancellation, the transfer registry, and drag-out.
#include "app_lib/files.hpp"
#include "app_lib/lib.hpp"
#include "app_lib/router.hpp"

#include "fake_app.hpp"
#include "fake_phone.hpp"

#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace files_test {

using namespace app_lib;
using namespace app_lib::testing;
namespace files = app_lib::files;
namespace fs = std::filesystem;
namespace vb = velmora_base;

namespace {

// Ties the parts together: the device adb lists, the phone's folder and the live session must all
// carry this serial.
constexpr const char* SERIAL = "R58M123";

Json phone() {
    return Json{{"serial", SERIAL}, {"state", "device"}, {"model", "SM_A525F"},
                {"getprop", {{"ro.build.version.sdk", "34"}}}};
}

// A file that cannot be opened reads as an empty string, so a missing result fails the comparison
// and does not throw.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void write_all(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The same length and seed give the same bytes again, so a test can rebuild the expected content
// without keeping it.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A folder that does not exist counts as holding no side file, because the error code leaves the
// loop nothing to visit.
bool has_part_file(const fs::path& dir) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".part") return true;
    return false;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: reset() wipes the phone's folder, and phone_dir() below makes it
        // anew.
        FakePhone::instance().reset(Json::array({phone()}));
        register_commands(router);
        sdcard = FakePhone::instance().phone_dir(SERIAL) / "sdcard";
        fs::create_directories(sdcard);
        // Only the path is set. The folder is not created here, so a download into it has to make
        // it.
        save = work / "saved";
        fs::create_directories(work);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work, ec);
        // HOME is the private folder FakePhone set up before main, so this does not touch the
        // user's own documents.
        fs::remove_all(fs::path(std::getenv("HOME")) / "Documents", ec);
    }

    void android_live() { app->st->scrcpy_session->value = ScrcpySession{.serial = SERIAL, .stop = make_stop_signal()}; }
    void iphone_live() { app->st->ios_session->value = IosSession{.udid = "00008110-000A", .stop = make_stop_signal()}; }

    // The phone path as the stand-in's shell sees it.
    std::string loc(const std::string& rel) { return "android:" + (sdcard / rel).string(); }

    // Waits for the router's answer, which may come from another thread. The shared_ptr lets the
    // callback be copied and keeps the promise alive until set_value is done. "file-manager" is
    // the window that progress events are then expected to go to.
    CommandResult call(std::string_view name, Json args = Json::object()) {
        std::promise<CommandResult> answered;
        auto future = answered.get_future();
        auto shared = std::make_shared<std::promise<CommandResult>>(std::move(answered));
        CommandEnv env{app, "file-manager", {}};
        router.invoke(name, std::move(args), std::move(env), [shared](CommandResult r) { shared->set_value(std::move(r)); });
        return future.get();
    }

    // The "fm-progress" payloads of transfer `id`, oldest first.
    std::vector<Json> events(const std::string& id) {
        std::lock_guard lock(app->mutex);
        std::vector<Json> out;
        for (auto& t : app->targeted) {
            // Checked for events of other transfers too, so any call to this helper also proves
            // that nothing was sent to a wrong window or under a wrong name.
            EXPECT_EQ(t.label, "file-manager");
            EXPECT_EQ(t.event, "fm-progress");
            if (t.payload["id"] == id) out.push_back(t.payload);
        }
        return out;
    }

    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
    fs::path sdcard;
    // The process id in the name keeps test programs that run at the same time out of each other's
    // files.
    fs::path work = fs::temp_directory_path() / ("velmora-files-" + std::to_string(::getpid()));
    fs::path save;
};

// ---------------------------------------------------------------------------
// Locations and listings

TEST_F(Files, LocationsResolveOnTheLiveSessionOrSayWhyNot) {
    struct Case {
        const char* what;
        bool android, iphone;
        Json location;
        std::string error;  // empty: the listing works
    };
    const std::string P = sdcard.string();
    // The first two rows show that the device check comes before the path is parsed: a malformed
    // location without a phone reports the missing phone. Rows without an error must all lead to
    // DCIM, because the success branch compares with that one folder.
    const Case cases[] = {
        {"no device, malformed location", false, false, "sdcard/../x", "No device connected"},
        {"no device, empty location", false, false, "", "No device connected"},
        {"no Android phone", false, true, "android:/sdcard", "that location is for an Android phone, and none is connected"},
        {"no iPhone", true, false, "ios:/DCIM", "that location is for an iPhone, and none is connected"},
        {"empty location", true, false, "", "a location is required"},
        {"relative path", true, false, "sdcard/DCIM",
         "\"sdcard/DCIM\" is not a phone path: locations are absolute, like /sdcard or android:/sdcard"},
        {"parent step", true, false, "/sdcard/../data", "\"/sdcard/../data\" is not a phone path: `..` is not allowed"},
        {"another word before the colon", true, false, "usb:/sdcard",
         "\"usb:/sdcard\" is not a phone path: locations are absolute, like /sdcard or android:/sdcard"},
        {"platform word in capitals, blanks, empty and dot pieces", true, false, "  ANDROID:" + P + "//DCIM/./  ", ""},
        {"both live: a bare path goes to Android", true, true, P + "/DCIM", ""},
    };
    fs::create_directories(sdcard / "DCIM");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts with both slots empty, so a session from the row before cannot decide
        // the outcome.
        app->st->scrcpy_session->value.reset();
        app->st->ios_session->value.reset();
        if (c.android) android_live();
        if (c.iphone) iphone_live();
        auto r = call("fm_list", Json{{"location", c.location}});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // The answer carries the cleaned form. For "  ANDROID:" + P + "//DCIM/./  " the blanks
            // go, the platform word turns to lower case, and the doubled slash and the dot step
            // vanish, leaving "android:" + P + "/DCIM".
            EXPECT_EQ((*r)["location"], "android:" + P + "/DCIM");
            EXPECT_EQ((*r)["path"], P + "/DCIM");
            EXPECT_EQ((*r)["platform"], "android");
            EXPECT_EQ((*r)["device"], SERIAL);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST_F(Files, ListingWithoutALocationReadsSdcardAndSaysTheFolderIsMissing) {
    android_live();
    // A null location counts as no location given, unlike the empty string, which is refused with
    // "a location is required".
    auto r = call("fm_list", Json{{"location", nullptr}});
    // The stand-in's shell runs on this machine, where /sdcard does not exist.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "/sdcard: no such folder on the phone");
    auto log = FakePhone::instance().argv_log();
    ASSERT_FALSE(log.empty());
    // The last argument of the latest adb call is the script for the phone's shell. The path must
    // stand in single quotes there, so that the shell takes it as one literal word.
    EXPECT_NE(log.back().back().find("'/sdcard'"), std::string::npos) << log.back().back();
}

// A folder that cannot be listed is named with what the phone says about it, never
// with the listing's script.
TEST_F(Files, FolderErrorsAreThePhonesWordsWithThePath) {
    android_live();
    write_all(sdcard / "note.txt", "x");
    fs::create_directories(sdcard / "locked");
    struct Case {
        const char* what;
        std::string location;
        std::string error;
    } cases[] = {
        {"missing", loc("gone"), sdcard.string() + "/gone: no such folder on the phone"},
        {"a file", loc("note.txt"), sdcard.string() + "/note.txt: not a folder on the phone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = call("fm_list", Json{{"location", c.location}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Root reads every folder, so a folder closed to the phone's shell shows only
    // when the test runs as another user.
    if (::geteuid() != 0) {
        fs::permissions(sdcard / "locked", fs::perms::none);
        auto r = call("fm_list", Json{{"location", loc("locked")}});
        // Restored before the assertions, because a failing ASSERT leaves the function at once and
        // the closed folder would then be in the way of later cleanup.
        fs::permissions(sdcard / "locked", fs::perms::owner_all);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), sdcard.string() + "/locked: Permission denied");
    }
}

TEST(FolderProbe, ReadsThePhonesAnswer) {
    // No probe and an empty probe are different: nullopt means that the phone gave no answer,
    // while an empty string is an answer without a reason. Of the two-line answer only the first
    // line is used, and both forms of the ls prefix are cut off, leaving the path followed by the
    // phone's own words.
    const struct {
        std::optional<std::string> probe;
        std::string text;
    } cases[] = {
        {"missing\n", "/sdcard/x: no such folder on the phone"},
        {"not-a-folder\n", "/sdcard/x: not a folder on the phone"},
        {"ls: /sdcard/x: Permission denied\n", "/sdcard/x: Permission denied"},
        {"ls: cannot open directory '/sdcard/x': Permission denied\n", "/sdcard/x: Permission denied"},
        {"ls: /sdcard/x: I/O error\nls: more\n", "/sdcard/x: I/O error"},
        {"", "/sdcard/x: the phone could not list this folder"},
        {std::nullopt, "could not list /sdcard/x: the phone did not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe.value_or("(none)"));
        EXPECT_EQ(files::listing_failure("/sdcard/x", c.probe), c.text);
    }
}

TEST_F(Files, ListingCapsEntriesAndReportsOddItems) {
    android_live();
    auto big = sdcard / "big";
    fs::create_directories(big);
    // 2500 empty files against a listing that stops at 2000 entries, so 500 must be reported as
    // left out.
    for (int i = 0; i < 2500; ++i) std::ofstream(big / ("f" + std::to_string(i)));
    auto r = call("fm_list", Json{{"location", loc("big")}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["entries"].size(), 2000u);
    EXPECT_EQ((*r)["truncated"], 500);

    auto odd = sdcard / "odd";
    fs::create_directories(odd / "Sub");
    // A named pipe is neither a file nor a folder. It stays in the listing as "other", and a
    // warning says that its properties could not be read.
    ASSERT_EQ(::mkfifo((odd / "pipe").c_str(), 0644), 0);
    // A link to nothing is no item of the folder.
    fs::create_symlink(odd / "nowhere", odd / "dangling");
    write_all(odd / "a.txt", "hello");
    r = call("fm_list", Json{{"location", loc("odd")}});
    ASSERT_TRUE(r) << r.error();
    const Json& l = *r;
    std::vector<std::string> keys;
    // items() walks the object in its stored order, so this checks the order in which the page
    // receives the keys, not only which keys there are.
    for (auto& [k, v] : l.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "device", "location", "path", "parent", "crumbs", "roots",
                                              "entries", "truncated", "warnings"}));
    // Sub, a.txt and pipe; the dangling link is not counted.
    ASSERT_EQ(l["entries"].size(), 3u);
    EXPECT_EQ(l["entries"][0]["name"], "Sub");
    EXPECT_EQ(l["entries"][0]["kind"], "dir");
    // Only the folder's place at the front is fixed by this test. The other entries are looked up
    // by name so that their order does not matter.
    std::map<std::string, Json> by_name;
    for (auto& e : l["entries"]) by_name[e["name"]] = e;
    EXPECT_EQ(by_name["a.txt"]["kind"], "file");
    EXPECT_EQ(by_name["a.txt"]["size"], 5);
    EXPECT_EQ(by_name["pipe"]["kind"], "other");
    EXPECT_FALSE(by_name.contains("dangling"));
    EXPECT_EQ(l["warnings"], Json::array({"could not read the properties of pipe"}));
    EXPECT_EQ(l["roots"][0]["location"], "android:/sdcard");
    EXPECT_EQ(l["parent"], "android:" + sdcard.string());
}

TEST_F(Files, ArgumentsOfTheWrongTypeAreRefusedBeforeAnythingRuns) {
    android_live();
    // Each row breaks at least one argument: a number, a boolean or null where text is due, or the
    // argument left out altogether, as in the last row.
    const std::pair<const char*, Json> cases[] = {
        {"fm_list", Json{{"location", 5}}},
        {"fm_download", Json{{"location", loc("a")}, {"id", 3}}},
        {"fm_upload", Json{{"directory", loc("")}, {"hostPath", true}, {"id", "x"}}},
        {"fm_cancel", Json{{"id", nullptr}}},
        {"fm_start_drag", Json::object()},
    };
    for (const auto& [name, args] : cases) {
        auto r = call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
    }
    // The argument log and the event list are both empty, so the refusal came before adb was
    // started and before a transfer was registered.
    EXPECT_TRUE(FakePhone::instance().argv_log().empty());
    EXPECT_TRUE(app->targeted.empty());
}

// ---------------------------------------------------------------------------
// Registry and progress

TEST(TransferRegistry, CancelFlagsLiveUntilTheTransferFinishes) {
    // Asking for an unknown id creates its flag, not yet set. Later calls with the same id get the
    // same flag until finish_transfer removes it.
    auto early = files::cancel_flag("reg-1");
    EXPECT_FALSE(early->load());
    EXPECT_TRUE(files::fm_cancel(Json{{"id", "reg-1"}}, {}));
    // Cancelling twice is no error; the second call finds the flag already set.
    EXPECT_TRUE(files::fm_cancel(Json{{"id", "reg-1"}}, {}));
    EXPECT_TRUE(files::cancel_flag("reg-1")->load());
    files::finish_transfer("reg-1");
    EXPECT_TRUE(early->load());  // the transfer still reads its own flag
    // The id is free again after the finish, so a new transfer under it starts with a fresh flag
    // that is not cancelled.
    EXPECT_FALSE(files::cancel_flag("reg-1")->load());
    // The check above created an entry, and the registry outlives this test, so it is removed
    // again.
    files::finish_transfer("reg-1");

    auto unset = std::make_shared<std::atomic<bool>>(false);
    auto set = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(files::cancelled(set));
    EXPECT_FALSE(files::cancelled(unset));
    // A null flag stands for a transfer that cannot be cancelled, so callers need no check of
    // their own.
    EXPECT_FALSE(files::cancelled(nullptr));
}

TEST(TransferProgress, TicksAreThrottledToOnePerTenthOfASecond) {
    auto app = std::make_shared<fakes::FakeApp>();
    // Starts an hour after the clock's zero point, which leaves room to step back five seconds
    // further down.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Captures now by reference, so assigning to it moves time for the reporter without any real
    // waiting.
    auto clock = [&now] { return now; };
    auto p = files::Progress::create(app, "t", "download", "a.bin", clock);
    std::vector<long> sent_at;
    // With steps of 30 ms the tick at 0 goes out, those at 30, 60 and 90 come too early, and 120
    // is the first past 100 ms. The next is 240 for the same reason, and 330 is held back because
    // only 90 ms have passed since then.
    for (int ms = 0; ms <= 330; ms += 30) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
        auto before = app->targeted.size();
        p.tick(static_cast<std::uint64_t>(ms), 1000);
        if (app->targeted.size() > before) sent_at.push_back(ms);
    }
    EXPECT_EQ(sent_at, (std::vector<long>{0, 120, 240}));
    // The step that completes the copy goes out at once.
    now += std::chrono::milliseconds(1);
    // Only 91 ms after the last sent tick, so the throttle alone would hold it. It goes out
    // because transferred equals total.
    p.tick(1000, 1000);
    EXPECT_EQ(app->targeted.size(), 4u);
    // A clock that reads earlier counts as no time passed.
    now -= std::chrono::seconds(5);
    p.tick(10, 1000);
    EXPECT_EQ(app->targeted.size(), 4u);
    // A new reporter's first tick always goes; a copy throttles on its own.
    auto q = files::Progress::create(app, "u", "upload", "b", clock);
    auto copy = q;
    q.tick(1, 10);
    copy.tick(1, 10);
    q.tick(2, 10);
    // Two more than before: the first tick of q and the first of its copy. The second tick of q
    // falls at the same instant as its first and is held back.
    EXPECT_EQ(app->targeted.size(), 6u);

    // Taken after the last tick, since a growing vector may move its elements and leave an earlier
    // reference dangling.
    const Json& e = app->targeted[0].payload;
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "direction", "name", "transferred", "total", "state", "local_path",
                                              "error"}));
    EXPECT_EQ(e.dump(), R"({"id":"t","direction":"download","name":"a.bin","transferred":0,"total":1000,"state":"running","local_path":null,"error":null})");
}

// ---------------------------------------------------------------------------
// Download

TEST_F(Files, DownloadIntoDocumentsNumbersATakenName) {
    android_live();
    const std::string bytes = random_bytes(300000);
    write_all(sdcard / "DCIM" / "photo.jpg", bytes);
    // The folder lies under the private HOME, and TearDown removes it again.
    auto docs = *default_save_folder();
    write_all(docs / "photo.jpg", "older");
    // photo.jpg is taken, so the copy becomes photo (1).jpg. This file has the name a side file
    // for that copy would naturally get, and it must be neither overwritten nor removed.
    write_all(docs / "photo (1).jpg.part", "someone else's side file");

    // Empty destDir and destPath count as not given, which sends the file to the default folder.
    auto r = call("fm_download", Json{{"location", loc("DCIM/photo.jpg")}, {"id", "d1"}, {"destDir", ""}, {"destPath", ""}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), Json({{"name", "photo.jpg"},
                               {"location", loc("DCIM/photo.jpg")},
                               {"local_path", (docs / "photo (1).jpg").string()},
                               {"size", 300000}})
                             .dump());
    EXPECT_EQ(read_all(docs / "photo (1).jpg"), bytes);
    EXPECT_EQ(read_all(docs / "photo.jpg"), "older");
    EXPECT_EQ(read_all(docs / "photo (1).jpg.part"), "someone else's side file");
    auto ev = events("d1");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["state"], "done");
    EXPECT_EQ(ev.back()["transferred"], 300000);
    EXPECT_EQ(ev.back()["total"], 300000);
    EXPECT_EQ(ev.back()["local_path"], (docs / "photo (1).jpg").string());
}

TEST_F(Files, DownloadToAPathMakesItsFoldersAndReplacesTheFile) {
    android_live();
    write_all(sdcard / "a.bin", random_bytes(1000, 1));
    auto target = save / "deep" / "er" / "copy.bin";
    write_all(target, "old");
    // destPath names the file itself, so an existing one is replaced. With a folder as the target,
    // a taken name gets a number.
    auto r = call("fm_download", Json{{"location", loc("a.bin")}, {"id", "d2"}, {"destPath", target.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["local_path"], target.string());
    EXPECT_EQ(read_all(target), random_bytes(1000, 1));
    EXPECT_FALSE(has_part_file(target.parent_path()));
}

TEST_F(Files, DownloadFailuresBeforeAndAfterRegistering) {
    android_live();
    fs::create_directories(sdcard / "DCIM");
    // A phone folder: registered, so a "failed" event tells the console.
    auto r = call("fm_download", Json{{"location", loc("DCIM")}, {"id", "d3"}, {"destDir", save.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (sdcard / "DCIM").string() + " is a folder - open it and copy the files");
    auto ev = events("d3");
    // The failed event is the only one: the folder is noticed before any running report goes out.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].dump(), Json({{"id", "d3"}, {"direction", "download"}, {"name", "DCIM"}, {"transferred", 0},
                                  {"total", 0}, {"state", "failed"}, {"local_path", nullptr}, {"error", r.error()}})
                                .dump());
    // A missing phone file whose path holds the word "cancelled" fails, not cancels.
    r = call("fm_download", Json{{"location", loc("cancelled/a.jpg")}, {"id", "d4"}, {"destDir", save.string()}});
    ASSERT_FALSE(r);
    // No kind is set. The outcome is told by the error's kind and not by searching its text, or
    // the path's "cancelled" would turn this into a cancel.
    EXPECT_FALSE(r.error().kind);
    ev = events("d4");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["state"], "failed");
    // No device: nothing registered, no event.
    app->st->scrcpy_session->value.reset();
    r = call("fm_download", Json{{"location", (sdcard / "a").string()}, {"id", "d5"}});
    EXPECT_EQ(r.error(), "No device connected");
    // The device check comes before the registration, so the page learns of this failure from the
    // answer alone.
    EXPECT_TRUE(events("d5").empty());
    EXPECT_FALSE(has_part_file(save));
}

TEST_F(Files, ASlowDownloadReportsGrowthAndACancelKillsAdb) {
    android_live();
    // 400 kB at 200 kB/s: two seconds of pieces every 50 ms.
    FakePhone::instance().reset(Json::array({phone()}), Json{{"transfer_rate", 200000}});
    const std::string bytes = random_bytes(400000, 3);
    // Written after the reset above, which deleted the phone's folder; write_all creates the
    // parent folders again.
    write_all(sdcard / "slow.bin", bytes);
    auto r = call("fm_download", Json{{"location", loc("slow.bin")}, {"id", "d6"}, {"destDir", save.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(save / "slow.bin"), bytes);
    auto ev = events("d6");
    std::vector<std::uint64_t> running;
    for (auto& e : ev)
        if (e["state"] == "running") running.push_back(e["transferred"]);
    // Two seconds with at most one report per tenth of a second allow about twenty. Asking for
    // three leaves room for a slow machine.
    ASSERT_GE(running.size(), 3u);
    EXPECT_TRUE(std::is_sorted(running.begin(), running.end()));
    // The first report comes before the whole file has arrived, so the numbers follow the growing
    // file and are not sent once at the end.
    EXPECT_LT(running.front(), 400000u);
    EXPECT_EQ(ev.back()["state"], "done");

    // The cancel comes while adb is still writing.
    std::promise<CommandResult> answered;
    auto future = answered.get_future();
    // Goes to the router directly, because call() would block until the download is over and leave
    // no moment for the cancel.
    router.invoke("fm_download", Json{{"location", loc("slow.bin")}, {"id", "d7"}, {"destDir", save.string()}},
                  CommandEnv{app, "file-manager", {}}, [&](CommandResult res) { answered.set_value(std::move(res)); });
    // A second event shows that the copy is under way, so the cancel below meets a running adb and
    // not one about to start.
    ASSERT_TRUE(eventually([&] { return events("d7").size() >= 2; }));
    EXPECT_TRUE(call("fm_cancel", Json{{"id", "d7"}}));
    auto cancelled = future.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
    // The kind is what separates this from an ordinary failure such as d4 above.
    EXPECT_EQ(cancelled.error().kind, velmora_base::FailureKind::cancelled);
    ev = events("d7");
    EXPECT_EQ(ev.back()["state"], "cancelled");
    EXPECT_EQ(ev.back()["error"], "cancelled");
    EXPECT_FALSE(has_part_file(save));
    // slow.bin is still there from the first download, so this is the name the cancelled copy
    // would have taken.
    EXPECT_FALSE(fs::exists(save / "slow (1).bin"));
    // The pull's adb is gone.
    pid_t pull_pid = 0;
    std::ifstream log(FakePhone::instance().state_dir() / "argv.jsonl");
    // Later matches overwrite earlier ones, so the pid kept is that of the second pull, the
    // cancelled one.
    for (std::string line; std::getline(log, line);) {
        auto j = Json::parse(line);
        if (j["argv"].size() > 2 && j["argv"][2] == "pull") pull_pid = j["pid"];
    }
    ASSERT_GT(pull_pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. The check is repeated
    // because the process may take a moment to disappear after the answer has arrived.
    EXPECT_TRUE(eventually([&] { return ::kill(pull_pid, 0) != 0; }));
}

TEST_F(Files, ACancelBeforeTheStartStopsTheTransferAtOnce) {
    android_live();
    write_all(sdcard / "a.bin", "abc");
    // Sets the flag for an id that has no transfer yet; the download below reads it as soon as it
    // registers.
    EXPECT_TRUE(call("fm_cancel", Json{{"id", "early"}}));
    auto r = call("fm_download", Json{{"location", loc("a.bin")}, {"id", "early"}, {"destDir", save.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(events("early").back()["state"], "cancelled");
    for (auto& argv : FakePhone::instance().argv_log()) {
        // Shorter commands have no third argument, and reading one would run past the end of the
        // vector.
        if (argv.size() > 2) {
            EXPECT_NE(argv[2], "pull");
        }
    }
    // The finished transfer took its id out of the registry.
    EXPECT_FALSE(files::cancel_flag("early")->load());
    files::finish_transfer("early");
}

// ---------------------------------------------------------------------------
// Upload

TEST_F(Files, UploadTakesAFreeNameAndReportsOnce) {
    android_live();
    write_all(sdcard / "Docs" / "report.pdf", "already there");
    const std::string bytes = random_bytes(5000, 9);
    write_all(work / "report.pdf", bytes);
    auto r = call("fm_upload", Json{{"directory", loc("Docs")}, {"hostPath", "  " + (work / "report.pdf").string() + " "},
                                    {"id", "u1"}});
    ASSERT_TRUE(r) << r.error();
    // name stays the one the file has on this computer, while location shows the numbered one it
    // got on the phone. local_path comes back without the blanks that were sent around it.
    EXPECT_EQ(r->dump(), Json({{"name", "report.pdf"},
                               {"location", loc("Docs/report (1).pdf")},
                               {"local_path", (work / "report.pdf").string()},
                               {"size", 5000}})
                             .dump());
    EXPECT_EQ(read_all(sdcard / "Docs" / "report (1).pdf"), bytes);
    EXPECT_EQ(read_all(sdcard / "Docs" / "report.pdf"), "already there");
    auto ev = events("u1");
    // Just one running report, already with the full size, and then done.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["state"], "running");
    EXPECT_EQ(ev[0]["transferred"], 5000);
    EXPECT_EQ(ev[1]["state"], "done");
    EXPECT_EQ(ev[1]["direction"], "upload");

    // An empty file, named like an option: adb gets the canonical path.
    write_all(work / "-rf", "");
    r = call("fm_upload", Json{{"directory", loc("Docs")}, {"hostPath", (work / "-rf").string()}, {"id", "u2"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["size"], 0);
    EXPECT_TRUE(fs::exists(sdcard / "Docs" / "-rf"));
    EXPECT_EQ(events("u2").back()["total"], 0);
}

// The page's own file, sent over the link in pieces: whole on the phone, with the
// upload's events; pieces out of order or a full phone leave nothing behind.
TEST_F(Files, UploadInPiecesOverTheLink) {
    android_live();
    fs::create_directories(sdcard / "Docs");
    const std::string bytes = random_bytes(250000, 5);
    // Sends the bytes from `from` up to but not including `to`. total is the size of the whole
    // file in each piece, which is how the receiver knows which piece is the last.
    auto piece = [&](const std::string& id, std::size_t from, std::size_t to, const std::string& name = "clip.bin") {
        return call("fm_upload_part", Json{{"directory", loc("Docs")}, {"name", name}, {"id", id}, {"offset", from},
                                           {"total", bytes.size()},
                                           {"data", vb::base64_encode(std::string_view(bytes).substr(from, to - from))}});
    };
    // Counts staged uploads named p1 to p3, the ids used below, in any staging folder under the
    // temporary folder. Other runs may have left some, so the checks compare with the count taken
    // at the start.
    auto staged = [] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto& root : fs::directory_iterator(fs::temp_directory_path(), ec))
            if (root.path().filename().string().starts_with("velmora-upload-"))
                for (auto& e : fs::directory_iterator(root.path(), ec)) n += e.path().filename() == "p1" || e.path().filename() == "p2" || e.path().filename() == "p3";
        return n;
    };
    const std::size_t before = staged();  // what other runs left
    ASSERT_TRUE(piece("p1", 0, 100000)) << "first piece";
    ASSERT_TRUE(piece("p1", 100000, 200000));
    EXPECT_FALSE(fs::exists(sdcard / "Docs" / "clip.bin"));  // not before the last piece
    // The pieces are 100000, 100000 and 50000 bytes. This one reaches the total of 250000, so only
    // now is the file sent on to the phone.
    auto r = piece("p1", 200000, bytes.size());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["location"], loc("Docs/clip.bin"));
    // The file came from the page and has no path on this computer.
    EXPECT_TRUE((*r)["local_path"].is_null());
    EXPECT_EQ(read_all(sdcard / "Docs" / "clip.bin"), bytes);
    auto ev = events("p1");
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0]["state"], "running");
    EXPECT_EQ(ev[0]["transferred"], 100000);
    EXPECT_EQ(ev[0]["total"], bytes.size());
    EXPECT_EQ(ev.back()["state"], "done");
    // The staged copy must go once the phone has the file.
    EXPECT_EQ(staged(), before);

    // A piece that does not follow the last one ends the upload.
    ASSERT_TRUE(piece("p2", 0, 100000));
    // The first piece ended at 100000, so this one should start there; beginning at 150000 would
    // leave a hole of 50000 bytes.
    r = piece("p2", 150000, 200000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the upload's pieces arrived out of order");
    EXPECT_EQ(events("p2").back()["state"], "failed");
    EXPECT_EQ(staged(), before);

    // A phone without room: the push fails and its partial file goes.
    FakePhone::instance().reset(Json::array({phone()}), Json{{"push_space", 1000}});
    // One piece holds the whole file, so the push starts in this very call and meets the limit of
    // 1000 bytes.
    r = piece("p3", 0, bytes.size(), "full.bin");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(sdcard / "Docs" / "full.bin"));
    EXPECT_EQ(staged(), before);

    // Names and ids that could reach outside the staging folder are refused.
    for (auto [id, name] : {std::pair{"../x", "a.bin"}, {"ok", "../a.bin"}, {"ok", ""}, {"ok", "a/b"}}) {
        // Only the id and the name change from row to row, so the refusal can come from nothing
        // else.
        auto bad = call("fm_upload_part", Json{{"directory", loc("Docs")}, {"name", name}, {"id", id}, {"offset", 0},
                                               {"total", 1}, {"data", "eA=="}});
        ASSERT_FALSE(bad) << id << " " << name;
        EXPECT_TRUE(bad.error().starts_with("invalid args")) << bad.error();
    }
}

TEST_F(Files, DownloadStagedForTheConsoleIsReadBackInPiecesAndThenGone) {
    android_live();
    // Two pieces and a bit: the reader must follow the offsets to the end.
    const std::string bytes = random_bytes((4u << 20) * 2 + 1000, 9);
    write_all(sdcard / "DCIM" / "clip.mp4", bytes);
    // Counts staged downloads whose id begins with "s-", as those of this test do, and is likewise
    // compared with the count at the start.
    auto staged_left = [] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto& root : fs::directory_iterator(fs::temp_directory_path(), ec))
            if (root.path().filename().string().starts_with("velmora-download-"))
                for (auto& e : fs::directory_iterator(root.path(), ec)) n += e.path().filename().string().starts_with("s-");
        return n;
    };
    const std::size_t before = staged_left();  // what other runs left

    auto r = call("fm_download_staged", Json{{"location", loc("DCIM/clip.mp4")}, {"id", "s-1"}});
    ASSERT_TRUE(r) << r.error();
    // The finished copy is held for the page to fetch, so the answer names no local path, and
    // neither does the done event.
    EXPECT_EQ(r->dump(), Json({{"name", "clip.mp4"}, {"location", loc("DCIM/clip.mp4")}, {"local_path", nullptr},
                               {"size", bytes.size()}})
                             .dump());
    auto ev = events("s-1");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["state"], "done");
    EXPECT_TRUE(ev.back()["local_path"].is_null());
    EXPECT_EQ(staged_left(), before + 1);

    std::string got;
    std::vector<bool> done;
    while (done.empty() || !done.back()) {
        // The next offset is the number of bytes received so far, so the reader needs no knowledge
        // of the piece size.
        auto piece = call("fm_download_part", Json{{"id", "s-1"}, {"offset", got.size()}});
        ASSERT_TRUE(piece) << piece.error();
        EXPECT_EQ((*piece)["total"], bytes.size());
        auto decoded = vb::base64_decode((*piece)["data"].get<std::string>());
        ASSERT_TRUE(decoded);
        got += std::string(decoded->begin(), decoded->end());
        done.push_back((*piece)["done"].get<bool>());
        // Ends the loop with a failure if the final piece is never announced.
        ASSERT_LE(done.size(), 3u);
    }
    // The file is two times 4 MiB plus 1000 bytes, which makes two full pieces of 4194304 bytes
    // and a last one of 1000.
    EXPECT_EQ(done, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(got, bytes);
    // Handing out the final piece also deletes the staged copy, which is why the second read below
    // finds nothing.
    EXPECT_EQ(staged_left(), before);
    auto again = call("fm_download_part", Json{{"id", "s-1"}, {"offset", 0}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no download is staged as s-1");

    // An empty file is one empty, final piece.
    write_all(sdcard / "empty.txt", "");
    ASSERT_TRUE(call("fm_download_staged", Json{{"location", loc("empty.txt")}, {"id", "s-2"}}));
    auto empty = call("fm_download_part", Json{{"id", "s-2"}, {"offset", 0}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)["data"], "");
    EXPECT_EQ((*empty)["done"], true);

    // An offset past the end is refused and the copy stays; a cancel drops it.
    write_all(sdcard / "b.bin", "abc");
    ASSERT_TRUE(call("fm_download_staged", Json{{"location", loc("b.bin")}, {"id", "s-3"}}));
    // The file has three bytes, so offset 3 would be its end and 4 is the first one past it.
    auto past = call("fm_download_part", Json{{"id", "s-3"}, {"offset", 4}});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "the offset lies past the end of the download");
    EXPECT_EQ(staged_left(), before + 1);
    ASSERT_TRUE(call("fm_cancel", Json{{"id", "s-3"}}));
    EXPECT_EQ(staged_left(), before);
    EXPECT_FALSE(call("fm_download_part", Json{{"id", "s-3"}, {"offset", 0}}));

    // A copy nobody reads goes after a while; each read keeps it longer. Reads come
    // every half second, a twentieth of the time the copy is kept, so a loaded machine
    // that slows each read cannot let it lapse.
    const auto keep = files::file_options().staged_keep;
    // The setting belongs to the whole process, so the old value is kept and put back below.
    files::file_options().staged_keep = std::chrono::seconds(10);
    ASSERT_TRUE(call("fm_download_staged", Json{{"location", loc("DCIM/clip.mp4")}, {"id", "s-5"}}));
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Reads the start each time and never the last piece, since reading that one would delete
        // the copy and end the check early.
        auto kept = call("fm_download_part", Json{{"id", "s-5"}, {"offset", 0}});
        ASSERT_TRUE(kept) << "read " << i << ": " << kept.error();
    }
    // Waits up to a minute, 6000 times 10 ms, and leaves as soon as the copy has gone.
    for (int i = 0; i < 6000 && staged_left() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    files::file_options().staged_keep = keep;
    EXPECT_EQ(staged_left(), before);
    EXPECT_FALSE(call("fm_download_part", Json{{"id", "s-5"}, {"offset", 0}}));

    // A failed copy leaves nothing staged, and ids that could leave the folder are refused.
    fs::create_directories(sdcard / "DCIM");
    auto folder = call("fm_download_staged", Json{{"location", loc("DCIM")}, {"id", "s-4"}});
    ASSERT_FALSE(folder);
    EXPECT_EQ(events("s-4").back()["state"], "failed");
    EXPECT_EQ(staged_left(), before);
    for (auto id : {"../x", "", "a/b"}) {
        auto bad = call("fm_download_staged", Json{{"location", loc("b.bin")}, {"id", id}});
        ASSERT_FALSE(bad) << id;
        EXPECT_TRUE(bad.error().starts_with("invalid args")) << bad.error();
    }
}

TEST_F(Files, UploadRefusesWhatIsNoFileWithoutAnEvent) {
    android_live();
    fs::create_directories(work / "folder");
    // These two bytes are not valid UTF-8, so the name cannot be passed on as text and is reported
    // as missing.
    const std::string bad_name = (work / "\xff\xfe.bin").string();
    write_all(bad_name, "x");
    const std::pair<std::string, std::string> cases[] = {
        {(work / "folder").string(), "folders cannot be sent yet - send the files inside it"},
        {(work / "folder").string() + "/", "folders cannot be sent yet - send the files inside it"},
        {bad_name, bad_name + " has no file name"},
        {(work / "missing").string(), "could not read " + (work / "missing").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& [host, error] : cases) {
        auto r = call("fm_upload", Json{{"directory", loc("")}, {"hostPath", host}, {"id", "u3"}});
        ASSERT_FALSE(r) << host;
        EXPECT_EQ(r.error(), error);
    }
    // Nothing was registered. This differs from a phone folder given to the download, which does
    // send a failed event.
    EXPECT_TRUE(events("u3").empty());
}

TEST_F(Files, ACancelledPushLeavesNoFileOnThePhone) {
    android_live();
    FakePhone::instance().reset(Json::array({phone()}), Json{{"transfer_rate", 200000}});
    // 400000 bytes at 200000 per second keep the push going for about two seconds, long enough for
    // the cancel to arrive.
    write_all(work / "big.bin", random_bytes(400000, 4));
    std::promise<CommandResult> answered;
    auto future = answered.get_future();
    router.invoke("fm_upload", Json{{"directory", loc("")}, {"hostPath", (work / "big.bin").string()}, {"id", "u4"}},
                  CommandEnv{app, "file-manager", {}}, [&](CommandResult res) { answered.set_value(std::move(res)); });
    // Waits until the partial file is visible on the phone; otherwise its absence at the end would
    // prove nothing.
    ASSERT_TRUE(eventually([&] { return fs::exists(sdcard / "big.bin"); }));
    EXPECT_TRUE(call("fm_cancel", Json{{"id", "u4"}}));
    auto r = future.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(events("u4").back()["state"], "cancelled");
    EXPECT_FALSE(fs::exists(sdcard / "big.bin"));
}

// ---------------------------------------------------------------------------
// Drag-out

TEST_F(Files, DragOutStartsOnlyForRegularFiles) {
    write_all(work / "a.txt", "x");
    // A link to a regular file is allowed. The drag must then carry the path of the file itself,
    // not that of the link.
    fs::create_symlink(work / "a.txt", work / "link");
    auto r = call("fm_start_drag", Json{{"localPath", (work / "link").string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, true);
    ASSERT_EQ(app->drags.size(), 1u);
    EXPECT_EQ(app->drags[0].window, "file-manager");
    EXPECT_EQ(app->drags[0].paths, std::vector<std::string>{fs::canonical(work / "a.txt").string()});
    EXPECT_EQ(app->drags[0].png_size, files::drag_picture().size());

    // The trailing blank stays part of the name and of the message: this path is not trimmed,
    // unlike the host path of an upload.
    const std::string missing = (work / "gone").string() + " ";
    r = call("fm_start_drag", Json{{"localPath", missing}});
    EXPECT_EQ(r.error(), missing + " is not on this computer: No such file or directory (os error 2)");
    r = call("fm_start_drag", Json{{"localPath", work.string() + "/."}});
    EXPECT_EQ(r.error(), fs::canonical(work).string() + " is not a file");

    // The last three cases are the ways a drag can go wrong: it is refused, the answer never
    // comes, or it cannot be scheduled at all. Each must end the command with its own text, and
    // the missing answer must not leave it waiting.
    app->drag_answer = std::unexpected(std::string("dragging needs a display"));
    r = call("fm_start_drag", Json{{"localPath", (work / "a.txt").string()}});
    EXPECT_EQ(r.error(), "dragging needs a display");
    app->drag_answer.reset();  // the window's thread drops the step
    r = call("fm_start_drag", Json{{"localPath", (work / "a.txt").string()}});
    EXPECT_EQ(r.error(), "the drag never started");
    app->drag_schedule_error = "the application is closing";
    r = call("fm_start_drag", Json{{"localPath", (work / "a.txt").string()}});
    EXPECT_EQ(r.error(), "the application is closing");
}

TEST(DragPicture, IsA128PixelPngWithTransparency) {
    auto png = files::drag_picture();
    // A PNG opens with 8 signature bytes and a 25-byte header chunk, 33 in all, so the fixed
    // offsets read below lie inside the picture.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // PNG stores numbers with the highest byte first. The cast to uint8_t comes before the shift
    // because char may be signed, and a byte of 0x80 or more would otherwise spread ones into the
    // upper bits.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    };
    // The signature, the chunk length and the chunk type take 8 + 4 + 4 bytes, so the width starts
    // at 16 and the height at 20. The bit depth follows at 24 and the colour type at 25.
    EXPECT_EQ(be32(16), 128u);
    EXPECT_EQ(be32(20), 128u);
    EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace

}  // namespace files_test
