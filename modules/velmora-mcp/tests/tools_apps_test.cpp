// The app and file tools against the stand-in adb: its phone is a folder on this
// machine, its shell runs the phone's commands there, and the app tools' commands are
// logged word by word as the phone's shell split them.

#include "ios_default_fakes.hpp"
#include "session_support.hpp"
#include "../../velmora-core/tests/fake_adb.hpp"

#include "velmora_mcp/server.hpp"

#include "velmora_core/adb.hpp"
#include "velmora_core/files.hpp"

#include "velmora_base/text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace velmora_mcp::tools_apps_test {
namespace {

using velmora_mcp::testing::no_control;
using namespace velmora_mcp_testing;

using Json = nlohmann::ordered_json;
namespace asio = velmora_base::asio;
namespace fs = std::filesystem;
namespace files = velmora_core::files;
using velmora_testing::FakeAdb;
using velmora_testing::TempDir;

// kSerial is both the device the fake adb lists and the serial in the Android session; the two
// must agree, or the tools would ask for a phone that adb does not know. kUdid plays the same part
// for the iPhone, and most FakeIos methods check it.
constexpr const char* kSerial = "R58M123";
constexpr const char* kUdid = "00008110-000A";

// An iPhone's file session over a set of phone paths that exist.
class FakeFsSession : public IosFsSession {
public:
    // A test fills `taken` before a push. `asked` keeps the questions in order, so a test can see
    // which names were tried and that the search stopped at the first free one.
    std::set<std::string> taken;
    std::vector<std::string> asked;
    Task<std::expected<bool, std::string>> exists(std::string path) override {
        asked.push_back(path);
        // A path with "broken" anywhere in it fails instead of answering yes or no, after it has
        // been recorded in `asked`. This stands for a phone that cannot say whether the name is
        // free.
        if (path.find("broken") != std::string::npos) co_return std::unexpected(std::string("the phone did not answer within 30s"));
        co_return taken.contains(path);
    }
};

// One object plays all three iPhone services from memory. Its maps are keyed by the bare phone
// path, so a tool asked for "ios:/DCIM" must look up "/DCIM" to find anything.
class FakeIos : public DefaultFiles, public DefaultApps, public DefaultDeveloperImage {
public:
    // session() hands out this same object on every call, so `taken` and `asked` carry over from
    // one tool call to the next within a test.
    std::shared_ptr<FakeFsSession> fs_session = std::make_shared<FakeFsSession>();
    std::map<std::string, velmora_core::files::FsDirectory> folders;
    std::map<std::string, std::string> phone_files;
    std::vector<std::pair<std::string, std::string>> uploads;  // phone path, content

    Task<std::expected<std::shared_ptr<IosFsSession>, std::string>> session(std::string udid) override {
        EXPECT_EQ(udid, kUdid);
        co_return std::shared_ptr<IosFsSession>(fs_session);
    }
    Task<std::expected<velmora_core::files::FsDirectory, std::string>> list_dir(std::string udid,
                                                                                std::string path) override {
        EXPECT_EQ(udid, kUdid);
        // A path without a key is an error, while a key with an empty FsDirectory is a folder that
        // exists and holds nothing. Tests that expect "is empty" must therefore add the key first.
        auto it = folders.find(path);
        if (it == folders.end()) co_return std::unexpected("there is nothing at " + path);
        co_return it->second;
    }
    Task<std::expected<Downloaded, std::string>> download(std::string udid, std::string phone_path,
                                                          std::filesystem::path dest) override {
        EXPECT_EQ(udid, kUdid);
        auto it = phone_files.find(phone_path);
        if (it == phone_files.end()) co_return std::unexpected("there is nothing at " + phone_path);
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the coroutine reports the download as done. A missing phone file returns earlier
        // and never creates `dest`.
        std::ofstream(dest, std::ios::binary) << it->second;
        co_return Downloaded{dest, it->second.size()};
    }
    Task<std::expected<std::uint64_t, std::string>> upload(std::string udid, std::filesystem::path local,
                                                           std::string phone_path) override {
        EXPECT_EQ(udid, kUdid);
        // The content is read during the call and kept by value, so a test can compare what was
        // sent even after the local file changes or its folder is gone.
        std::ifstream f(local, std::ios::binary);
        std::stringstream content;
        content << f.rdbuf();
        uploads.emplace_back(phone_path, content.str());
        co_return content.str().size();
    }

    // list_apps returns this list whole whatever kind it is given; tests look at `kind_asked` to
    // see what the tool requested, and any narrowing by filter is the tool's own work.
    std::vector<AppInfo> apps;
    std::string kind_asked;
    std::string launched;

    // Succeeds with a fixed string whatever the arguments, so no test here can fail at this step.
    Task<std::expected<std::string, std::string>> ensure(std::optional<std::string>, std::string) override {
        co_return std::string("21A329");
    }
    Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string udid, std::string kind) override {
        EXPECT_EQ(udid, kUdid);
        kind_asked = kind;
        co_return apps;
    }
    Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string,
                                                                             std::string bundle_id) override {
        // Any bundle id launches, with a fixed process id that the tool's answer must repeat, as
        // in "(pid 4242)".
        launched = bundle_id;
        co_return 4242;
    }
};

// Runs the tools on a thread of their own while the test thread waits for each answer. Googletest
// builds a new fixture per test, so sessions and the fake iPhone start empty; the fake adb is one
// shared instance and has to be reset by hand. Tests place sessions straight into `shared` instead
// of connecting.
class AppAndFileTools : public ::testing::Test {
protected:
    // The guard has to exist before the thread starts: io_context::run() returns as soon as there
    // is no work, and the thread would end before the first tool call.
    AppAndFileTools() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Dropping the guard and stopping the context makes run() return even if handlers are still
    // queued. The join must come before the members go, since the thread uses io_ and destroying a
    // joinable std::thread ends the program.
    ~AppAndFileTools() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void SetUp() override {
        (void)velmora_base::block_on(velmora_core::adb::adb_path());
        // The reset comes before the packages and the phone folder are set up, because tests count
        // commands and expect nothing left over from an earlier test.
        fake().reset();
        // A plain string is a third-party app and an object with `system` set is a system one, so
        // the default phone has two of the first and one of the second. The capitals in
        // org.Mixed.Case let a filter test show that case is ignored.
        set_packages(Json::array({"com.example.one", Json{{"name", "com.android.settings"}, {"system", true}},
                                  "org.Mixed.Case"}));
        phone = fake().phone_dir(kSerial) / "sdcard";
        fs::create_directories(phone);
        // The test keeps its own pointer to the shared state the server uses, so it can add or
        // remove sessions between calls and look at their mutex afterwards. `ios` is likewise the
        // object the server calls.
        shared = std::make_shared<Shared>(io_.get_executor());
        mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared, lend(ios));
    }

    FakeAdb& fake() { return FakeAdb::instance(); }

    // Replaces the whole device list with one phone holding just these packages, so the defaults
    // are gone after a second call. The list passes through text because ordered_json and json are
    // different types.
    void set_packages(const Json& packages) {
        fake().set_devices(nlohmann::json::array(
            {{{"serial", kSerial}, {"state", "device"}, {"model", "SM_A525F"}, {"transport_id", 1},
              {"packages", nlohmann::json::parse(packages.dump())}}}));
    }

    // Leaves an iPhone session in place, so a test can have both phones at once. The value is set
    // without taking a lock; call this, and with_iphone(), only while no tool call is running.
    void with_android() {
        shared->android_session->value = Session{kSerial, no_control(),
                                                 std::make_shared<velmora_base::Notify>(io_.get_executor()),
                                                 {1080, 2400}, false};
    }
    void with_iphone() {
        shared->ios_session->value =
            IosSession{.udid = kUdid, .stop = std::make_shared<velmora_base::Notify>(io_.get_executor())};
    }

    // Sends the call through call_tool as a client would and returns the text of the first content
    // item. A tool that fails still gives a result with text, so its message comes back as is; a
    // call refused at the protocol level gets the "protocol error: " prefix and cannot be mistaken
    // for one.
    std::string call(const char* name, const Json& args = Json::object()) {
        Json p = {{"name", name}, {"arguments", args}};
        auto r = velmora_base::block_on(io_.get_executor(), mcp->call_tool(p));
        if (!r) return "protocol error: " + r.error().message;
        return (*r)["content"][0]["text"].get<std::string>();
    }

    // What the phone's shell received, word by word, for each logged command.
    std::vector<std::vector<std::string>> phone_commands() {
        std::vector<std::vector<std::string>> out;
        // If no command has been logged the file may not exist; the stream then fails to open, the
        // loop does not run and the result is empty, which is what a test expecting no commands
        // compares against.
        std::ifstream f(fake().state_dir() / "phone-commands.jsonl");
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("words").get<std::vector<std::string>>());
        return out;
    }

    // Serves both sides, since the phone is a folder here too. Missing parent folders are made, so
    // putting "DCIM/a.jpg" also creates DCIM, and an existing file is replaced.
    void put(const fs::path& path, std::string_view content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // A missing file reads as "", so comparing with non-empty text also proves that the file is
    // there.
    static std::string read(const fs::path& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Takes the expected time from the file itself and formats it with the project's own function,
    // so the tests do not depend on the clock or the time zone.
    static std::string time_of(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return files::format_time(st.st_mtime);
    }

    // Declaration order matters: members are built top to bottom, so the context and guard are
    // ready before the thread, and destroyed bottom to top, so the server and shared state go
    // before the context whose executor they use.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::shared_ptr<FakeIos> ios = std::make_shared<FakeIos>();
    std::shared_ptr<Shared> shared;
    std::shared_ptr<VelmoraMcp> mcp;
    fs::path phone;
};

TEST_F(AppAndFileTools, WithoutASessionEveryToolSaysSo) {
    const std::pair<const char*, const char*> cases[] = {
        {"velmora_list_apps", R"({})"},
        {"velmora_launch_app", R"({"package":"com.example.one"})"},
        {"velmora_open_url", R"({"url":"https://example.com"})"},
        {"velmora_list_files", R"({})"},
        {"velmora_list_files", R"({"path":"/sdcard"})"},
        {"velmora_pull_file", R"({"path":"/sdcard/a.jpg","dest":"/tmp"})"},
    };
    for (auto [tool, args] : cases) {
        // The file tools put "Error: " before this message and the app tools do not. The tool's
        // name decides which is expected: "velmora_pull_file" contains "file", "velmora_list_apps"
        // does not.
        const bool file_tool = std::string_view(tool).find("file") != std::string_view::npos;
        EXPECT_EQ(call(tool, Json::parse(args)), file_tool ? "Error: No device connected" : "No device connected")
            << tool << " " << args;
    }
    // The host file really exists, so the missing session is the only thing left to complain
    // about.
    TempDir local;
    put(local / "a.jpg", "abc");
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}}), "Error: No device connected");
    // A blank identifier is reported even with no phone connected, so the argument is checked
    // before the session.
    EXPECT_EQ(call("velmora_launch_app", {{"package", "   "}}), "Error: an app identifier is required");
    EXPECT_TRUE(phone_commands().empty());
}

TEST_F(AppAndFileTools, ListsAndroidPackages) {
    with_android();
    // The kind is matched without regard to case, and an unknown one falls back to third-party
    // apps. The filter is trimmed and lowercased, "  MIXED " being quoted back as "mixed", and a
    // blank one counts as none. Android gives no app names, so each line ends with its tab.
    const std::pair<Json, std::string> cases[] = {
        {Json::object(), "2 app(s) (Android):\ncom.example.one\t\norg.Mixed.Case\t"},
        {{{"filter", "   "}}, "2 app(s) (Android):\ncom.example.one\t\norg.Mixed.Case\t"},
        {{{"kind", "ALL"}}, "3 app(s) (Android):\ncom.example.one\t\ncom.android.settings\t\norg.Mixed.Case\t"},
        {{{"kind", "Any"}}, "3 app(s) (Android):\ncom.example.one\t\ncom.android.settings\t\norg.Mixed.Case\t"},
        {{{"kind", "Sys"}}, "1 app(s) (Android):\ncom.android.settings\t"},
        {{{"kind", "third-party"}}, "2 app(s) (Android):\ncom.example.one\t\norg.Mixed.Case\t"},
        {{{"kind", "whatever"}}, "2 app(s) (Android):\ncom.example.one\t\norg.Mixed.Case\t"},
        {{{"filter", "  MIXED "}}, "1 app(s) matching \"mixed\" of 2 (Android):\norg.Mixed.Case\t"},
        {{{"filter", "nothing"}}, "No app on this Android device matches \"nothing\" (2 installed)"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(call("velmora_list_apps", args), expected) << args.dump();
    // Nine calls give nine queries: six cases end up as third-party, two ask for everything and
    // one for system apps. The list is asked for afresh each time, and the filter is not passed to
    // the phone.
    EXPECT_EQ(fake().count({"-s", kSerial, "shell", "pm list packages -3"}), 6);
    EXPECT_EQ(fake().count({"-s", kSerial, "shell", "pm list packages"}), 2);
    EXPECT_EQ(fake().count({"-s", kSerial, "shell", "pm list packages -s"}), 1);

    set_packages(Json::array());
    EXPECT_EQ(call("velmora_list_apps"), "No apps listed (0 installed)");
}

TEST_F(AppAndFileTools, LongAppListsAreCut) {
    Json many = Json::array();
    for (int i = 0; i < 151; ++i) many.push_back("com.example.app" + std::to_string(1000 + i));
    set_packages(many);
    with_android();
    auto text = call("velmora_list_apps");
    auto lines = velmora_base::lines(text);
    ASSERT_EQ(lines.size(), 152u);
    EXPECT_EQ(lines.front(), "151 app(s) (Android):");
    EXPECT_EQ(lines[150], "com.example.app1149\t");
    EXPECT_EQ(lines.back(), "... and 1 more - narrow it with filter");
}

TEST_F(AppAndFileTools, ListsIphoneAppsWithNamesAndVersions) {
    // The three apps cover the ways a label is put together: name and version, name alone, and a
    // version without a name, which is left out altogether.
    ios->apps = {{"com.apple.mobilesafari", "Safari", "17.0"},
                 {"com.tencent.xin", "WeChat", ""},
                 {"com.example.bare", "", "1.0"}};
    with_iphone();
    EXPECT_EQ(call("velmora_list_apps"),
              "3 app(s) (iOS):\ncom.apple.mobilesafari\tSafari 17.0\ncom.tencent.xin\tWeChat\ncom.example.bare\t");
    // With no kind given, the iPhone is asked for "user"; an explicit "all" is passed on.
    EXPECT_EQ(ios->kind_asked, "user");
    EXPECT_EQ(call("velmora_list_apps", {{"filter", "SAFARI"}, {"kind", "all"}}),
              "1 app(s) matching \"safari\" of 3 (iOS):\ncom.apple.mobilesafari\tSafari 17.0");
    EXPECT_EQ(ios->kind_asked, "all");
    EXPECT_EQ(call("velmora_launch_app", {{"package", " com.tencent.xin "}}), "Launched com.tencent.xin (pid 4242)");
    EXPECT_EQ(ios->launched, "com.tencent.xin");
    // The session is not held while the phone is asked.
    EXPECT_TRUE(shared->ios_session->mutex.try_lock().owns_lock());
}

TEST_F(AppAndFileTools, LaunchesThroughMonkeyWithThePackageAsOneWord) {
    with_android();
    EXPECT_EQ(call("velmora_launch_app", {{"package", "  com.example.one "}}), "Launched com.example.one");
    // The quote and semicolons would end the argument and start a second command if the package
    // were pasted into the shell line unquoted. The phone must get it as one word and simply find
    // no such app.
    EXPECT_EQ(call("velmora_launch_app", {{"package", "x'; touch pwned; '"}}),
              "Error: No activities found to run, monkey aborted.");
    const std::vector<std::vector<std::string>> expected = {
        {"monkey", "-p", "com.example.one", "-c", "android.intent.category.LAUNCHER", "1"},
        {"monkey", "-p", "x'; touch pwned; '", "-c", "android.intent.category.LAUNCHER", "1"},
    };
    EXPECT_EQ(phone_commands(), expected);
    // The fake shell runs in the phone's folder, so a `touch` that got through would have left its
    // file here.
    EXPECT_FALSE(fs::exists(fake().phone_dir(kSerial) / "pwned"));
}

TEST_F(AppAndFileTools, OpensLinks) {
    // Both browsers must be installed, because the fake phone refuses to open a link in a package
    // it does not have.
    set_packages(Json::array({"com.android.chrome", "org.mozilla.firefox_beta"}));
    with_android();
    const std::string odd = "https://example.com/a?b='c' d;e";
    EXPECT_EQ(call("velmora_open_url", {{"url", odd}}), "Opened " + odd);
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"browser_package", "org.mozilla.firefox_beta"}}),
              "Opened https://a.b");
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"browser_package", ""}}), "Opened https://a.b");
    // With the system handler the browser name is neither used nor checked, so the same bad name
    // that the next call rejects does no harm here.
    EXPECT_EQ(call("velmora_open_url",
                   {{"url", "https://a.b"}, {"browser_package", "bad pkg;rm"}, {"use_system_handler", true}}),
              "Opened https://a.b");
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"browser_package", "bad pkg;rm"}}),
              "Invalid browser_package (use letters, digits, dots, underscores)");
    const std::string view = "android.intent.action.VIEW";
    // Five calls, four commands: the rejected browser name never reaches the phone. A missing and
    // an empty browser_package both mean Chrome, and the odd link arrives as a single word, quote,
    // space and semicolon included.
    const std::vector<std::vector<std::string>> expected = {
        {"am", "start", "-a", view, "-d", odd, "-p", "com.android.chrome"},
        {"am", "start", "-a", view, "-d", "https://a.b", "-p", "org.mozilla.firefox_beta"},
        {"am", "start", "-a", view, "-d", "https://a.b", "-p", "com.android.chrome"},
        {"am", "start", "-a", view, "-d", "https://a.b"},
    };
    EXPECT_EQ(phone_commands(), expected);
}

TEST_F(AppAndFileTools, WhatThePhoneCouldNotStartIsAnError) {
    with_android();
    EXPECT_EQ(call("velmora_launch_app", {{"package", "com.example.gone"}}),
              "Error: No activities found to run, monkey aborted.");
    // The default packages do not include Chrome, so the default browser cannot be resolved here.
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b/x'y"}}),
              "Error: Activity not started, unable to resolve Intent { act=android.intent.action.VIEW "
              "dat=https://a.b/x'y pkg=com.android.chrome flg=0x10000000 }");
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"browser_package", "org.example.none"}}),
              "Error: Activity not started, unable to resolve Intent { act=android.intent.action.VIEW "
              "dat=https://a.b pkg=org.example.none flg=0x10000000 }");
    // The system's own handler has nothing to resolve against a package.
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"use_system_handler", true}}), "Opened https://a.b");
    // All four calls reached the phone, so the errors above are the phone's answers and not checks
    // made beforehand.
    EXPECT_EQ(phone_commands().size(), 4u);
}

TEST_F(AppAndFileTools, OpenUrlIsAndroidOnly) {
    with_iphone();
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}}), "Not available for iOS sessions (Android-only tool)");
    // The iPhone session is still there. With both phones connected the tool picks the Android one
    // instead of refusing.
    with_android();
    set_packages(Json::array({"com.android.chrome"}));
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}}), "Opened https://a.b");
}

TEST_F(AppAndFileTools, ListsAPhoneFolder) {
    with_android();
    fs::create_directory(phone / "DCIM");
    put(phone / "a.jpg", "abc");
    // The size and the capitals both matter: 2048 bytes must show as "2.0 KB" where 3 bytes show
    // as "3 B", and B.JPG must come after a.jpg, which plain byte order would reverse.
    put(phone / "B.JPG", std::string(2048, 'x'));
    put(phone / "notes.txt", "");
    const std::string place = "android:" + phone.string() + " on " + kSerial;
    const std::string a = "\na.jpg\t3 B\t" + time_of(phone / "a.jpg");
    const std::string b = "\nB.JPG\t2.0 KB\t" + time_of(phone / "B.JPG");
    // Folders come first, marked with a slash and with "-" for a size, then files by name without
    // regard to case.
    EXPECT_EQ(call("velmora_list_files", {{"path", phone.string()}}),
              "4 entries in " + place + " (1 folders):\nDCIM/\t-\t" + time_of(phone / "DCIM") + a + b +
                  "\nnotes.txt\t0 B\t" + time_of(phone / "notes.txt"));
    // Both the match count and the folder count describe what is shown, so DCIM no longer counts
    // once the filter drops it; only "of 4" speaks of the whole folder.
    EXPECT_EQ(call("velmora_list_files", {{"path", "android:" + phone.string()}, {"filter", " JPG "}}),
              "2 of 4 entries in " + place + " match \"jpg\" (0 folders):" + a + b);
    EXPECT_EQ(call("velmora_list_files", {{"path", phone.string()}, {"filter", "zzz"}}),
              "Nothing in " + place + " matches \"zzz\" (4 entries)");
    // The trailing slash is dropped from the location in the answer.
    EXPECT_EQ(call("velmora_list_files", {{"path", (phone / "DCIM").string() + "/"}}),
              "android:" + (phone / "DCIM").string() + " on " + kSerial + " is empty");
}

TEST_F(AppAndFileTools, LongFolderListingsAreCut) {
    with_android();
    for (int i = 0; i < 151; ++i) put(phone / ("f" + std::to_string(1000 + i)), "");
    auto text = call("velmora_list_files", {{"path", phone.string()}});
    auto lines = velmora_base::lines(text);
    ASSERT_EQ(lines.size(), 152u);
    EXPECT_EQ(lines.front(), "151 entries in android:" + phone.string() + " on " + kSerial + " (0 folders):");
    EXPECT_TRUE(lines[150].starts_with("f1149\t0 B\t")) << lines[150];
    EXPECT_EQ(lines.back(), "... and 1 more - narrow it with filter");
}

TEST_F(AppAndFileTools, ResolvesLocationsAgainstTheSessions) {
    with_android();
    // A blank path is an error, whereas leaving the path out, as at the end of this test, means a
    // default folder.
    EXPECT_EQ(call("velmora_list_files", {{"path", "   "}}), "Error: a location is required");
    // The expected text is taken from parse_location itself, so this checks that the tool passes
    // its error on and not how it is worded.
    EXPECT_EQ(call("velmora_list_files", {{"path", "DCIM"}}),
              "Error: " + files::parse_location("DCIM", "android").error());
    EXPECT_EQ(call("velmora_list_files", {{"path", "ios:/DCIM"}}),
              "Error: that location is for an iPhone, and none is connected");
    with_iphone();
    ios->folders["/DCIM"] = {};
    ios->folders["/"] = {};
    // A bare path goes to the Android phone while there is one.
    put(phone / "x", "");
    EXPECT_EQ(call("velmora_list_files", {{"path", phone.string()}}).substr(0, 10), "1 entries ");
    EXPECT_EQ(call("velmora_list_files", {{"path", "ios:/DCIM"}}), "ios:/DCIM on " + std::string(kUdid) + " is empty");
    // With the Android session gone, an "android:" location fails instead of falling over to the
    // iPhone, and a call without a path now lists the iPhone's root.
    shared->android_session->value.reset();
    EXPECT_EQ(call("velmora_list_files", {{"path", "android:/sdcard"}}),
              "Error: that location is for an Android phone, and none is connected");
    EXPECT_EQ(call("velmora_list_files"), "ios:/ on " + std::string(kUdid) + " is empty");
}

TEST_F(AppAndFileTools, PullsWithoutOverwriting) {
    with_android();
    TempDir local;
    put(phone / "a.jpg", "abc");
    put(local / "a.jpg", "mine");
    // The stray space before the folder is trimmed. As a.jpg is taken, the number goes before the
    // extension, giving "a (1).jpg".
    EXPECT_EQ(call("velmora_pull_file", {{"path", (phone / "a.jpg").string()}, {"dest", " " + local.path().string()}}),
              "Pulled " + (phone / "a.jpg").string() + " (3 B) to " + (local / "a (1).jpg").string());
    EXPECT_EQ(read(local / "a.jpg"), "mine");
    EXPECT_EQ(read(local / "a (1).jpg"), "abc");

    // Neither folder exists yet; the pull creates the whole chain.
    const auto nested = local / "new" / "deeper";
    EXPECT_EQ(call("velmora_pull_file", {{"path", (phone / "a.jpg").string()}, {"dest", nested.string()}}),
              "Pulled " + (phone / "a.jpg").string() + " (3 B) to " + (nested / "a.jpg").string());
    EXPECT_EQ(read(nested / "a.jpg"), "abc");
}

TEST_F(AppAndFileTools, PullFailuresLeaveNothingBehind) {
    with_android();
    TempDir local;
    EXPECT_EQ(call("velmora_pull_file", {{"path", "/sdcard/a.jpg"}, {"dest", "Downloads"}}),
              "Error: Downloads is not an absolute directory - say where on this computer the file should go");

    // Only the start and the key phrase are compared, since the rest is adb's own wording. The
    // empty folder afterwards shows that a failed pull leaves neither the file nor its side file.
    auto missing = call("velmora_pull_file", {{"path", (phone / "gone.jpg").string()}, {"dest", local.path().string()}});
    EXPECT_TRUE(missing.starts_with("Error: adb ")) << missing;
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
    EXPECT_TRUE(fs::is_empty(local.path()));

    // A plain file stands where a folder is needed. a.jpg was never put on the phone in this test,
    // so getting this error shows that the destination is dealt with before the copy.
    put(local / "plain", "x");
    auto blocked = call("velmora_pull_file", {{"path", (phone / "a.jpg").string()}, {"dest", (local / "plain").string()}});
    EXPECT_TRUE(blocked.starts_with("Error: could not use " + (local / "plain").string() + ": ")) << blocked;
}

TEST_F(AppAndFileTools, PullsNeverTouchAFileInTheWay) {
    with_android();
    TempDir local;
    put(phone / "a.jpg", "abc");
    // Someone's own files named like the side file the pull writes into.
    put(local / "a.jpg.part", "mine");
    put(local / "a (1).jpg.part", "mine too");
    EXPECT_EQ(call("velmora_pull_file", {{"path", (phone / "a.jpg").string()}, {"dest", local.path().string()}}),
              "Pulled " + (phone / "a.jpg").string() + " (3 B) to " + (local / "a.jpg").string());
    // A taken side name does not make the final name taken: the file still lands as a.jpg, not "a
    // (1).jpg".
    EXPECT_EQ(read(local / "a.jpg"), "abc");
    EXPECT_EQ(read(local / "a.jpg.part"), "mine");
    EXPECT_EQ(read(local / "a (1).jpg.part"), "mine too");
    // The two files already there plus the pulled one; a fourth would be a side file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 3);
}

TEST_F(AppAndFileTools, ConcurrentPullsOfOneNameKeepBoth) {
    with_android();
    TempDir local;
    put(phone / "a.jpg", "abc");
    const Json p = {{"name", "velmora_pull_file"},
                    {"arguments", {{"path", (phone / "a.jpg").string()}, {"dest", local.path().string()}}}};
    std::vector<std::future<std::expected<Json, RpcError>>> calls;
    // All four calls are started before any is waited for, so they overlap at their suspension
    // points on the one io thread. Each has to claim its name in a way the others notice, or two
    // would settle on a.jpg.
    for (int i = 0; i < 4; ++i) calls.push_back(asio::co_spawn(io_, mcp->call_tool(p), asio::use_future));
    std::set<std::string> answers;
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r);
        answers.insert((*r)["content"][0]["text"].get<std::string>());
    }
    // Which call gets which name is not fixed, so the answers are compared as a set; four distinct
    // ones mean that no name was given out twice.
    EXPECT_EQ(answers.size(), 4u);
    for (const char* name : {"a.jpg", "a (1).jpg", "a (2).jpg", "a (3).jpg"}) {
        EXPECT_TRUE(answers.contains("Pulled " + (phone / "a.jpg").string() + " (3 B) to " + (local / name).string()))
            << name;
        EXPECT_EQ(read(local / name), "abc") << name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 4);
}

TEST_F(AppAndFileTools, FoldersAreNotPulledOnAndroid) {
    with_android();
    TempDir local;
    put(phone / "DCIM" / "a.jpg", "abc");
    // A link to a folder has to be refused too, so the tool must look at what the link leads to.
    fs::create_directory_symlink(phone / "DCIM", phone / "camera");
    for (const char* name : {"DCIM", "camera"})
        EXPECT_EQ(call("velmora_pull_file", {{"path", (phone / name).string()}, {"dest", local.path().string()}}),
                  "Error: " + (phone / name).string() + " is a folder - list it and pull its files");
    EXPECT_TRUE(fs::is_empty(local.path()));
    // adb can pull whole folders, so the refusal has to come before the copy is started.
    EXPECT_EQ(fake().count({"-s", kSerial, "pull", "-a", (phone / "DCIM").string(), (local / "DCIM.part").string()}), 0);
}

TEST_F(AppAndFileTools, IphoneFilesGoThroughTheFileServices) {
    with_iphone();
    files::FsDirectory dcim;
    // One entry has a time and the other has none, which shows as "-". The warning goes in
    // parentheses after the entries, so a partial listing is not taken for a complete one.
    dcim.entries = {{"100APPLE", "ios:/DCIM/100APPLE", "dir", 0, 1700000000},
                    {"IMG_0001.HEIC", "ios:/DCIM/IMG_0001.HEIC", "file", 2048, std::nullopt}};
    dcim.warnings = {"1 item could not be read"};
    ios->folders["/DCIM"] = dcim;
    ios->folders["/"] = {};
    EXPECT_EQ(call("velmora_list_files", {{"path", "ios:/DCIM"}}),
              "2 entries in ios:/DCIM on " + std::string(kUdid) + " (1 folders):\n100APPLE/\t-\t" +
                  files::format_time(1700000000) + "\nIMG_0001.HEIC\t2.0 KB\t-\n(1 item could not be read)");
    EXPECT_EQ(call("velmora_list_files"), "ios:/ on " + std::string(kUdid) + " is empty");
    EXPECT_EQ(call("velmora_list_files", {{"path", "/Nope"}}), "Error: there is nothing at /Nope");

    TempDir local;
    put(local / "IMG_0001.HEIC", "mine");
    ios->phone_files["/DCIM/IMG_0001.HEIC"] = "heic";
    EXPECT_EQ(call("velmora_pull_file", {{"path", "ios:/DCIM/IMG_0001.HEIC"}, {"dest", local.path().string()}}),
              "Pulled /DCIM/IMG_0001.HEIC (4 B) to " + (local / "IMG_0001 (1).HEIC").string());
    EXPECT_EQ(read(local / "IMG_0001 (1).HEIC"), "heic");
    EXPECT_EQ(read(local / "IMG_0001.HEIC"), "mine");
    EXPECT_EQ(call("velmora_pull_file", {{"path", "ios:/DCIM/gone.jpg"}, {"dest", local.path().string()}}),
              "Error: there is nothing at /DCIM/gone.jpg");

    put(local / "a.jpg", "new");
    // Two names are taken, so the push must ask about a.jpg, then "a (1).jpg", and settle on "a
    // (2).jpg". `asked` is checked straight away because later pushes add to it.
    ios->fs_session->taken = {"/DCIM/a.jpg", "/DCIM/a (1).jpg"};
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}, {"path", "/DCIM/"}}),
              "Pushed a.jpg (3 B) to /DCIM/a (2).jpg");
    EXPECT_EQ(ios->fs_session->asked, (std::vector<std::string>{"/DCIM/a.jpg", "/DCIM/a (1).jpg", "/DCIM/a (2).jpg"}));
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}}), "Pushed a.jpg (3 B) to /a.jpg");
    // The question about "/broken/a.jpg" fails. Not knowing is not the same as free, so the push
    // stops, and the upload list below holds only the two earlier files.
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}, {"path", "/broken"}}),
              "Error: the phone did not answer within 30s");
    const std::vector<std::pair<std::string, std::string>> uploads = {{"/DCIM/a (2).jpg", "new"}, {"/a.jpg", "new"}};
    EXPECT_EQ(ios->uploads, uploads);
    // The session is never held while the phone works.
    EXPECT_TRUE(shared->ios_session->mutex.try_lock().owns_lock());
}

TEST_F(AppAndFileTools, IphoneFilesWithoutTheFileServicesSaySo) {
    with_iphone();
    // Rebuilds the server without lending it the fake iPhone but over the same shared state, so
    // the session set above is still there and only the file services are gone.
    mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
    TempDir local;
    put(local / "a.jpg", "x");
    const std::string missing = "Error: files on an iPhone are not available in this build";
    EXPECT_EQ(call("velmora_list_files"), missing);
    EXPECT_EQ(call("velmora_pull_file", {{"path", "/DCIM/a.jpg"}, {"dest", local.path().string()}}), missing);
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}}), missing);
}

TEST_F(AppAndFileTools, PushesWithoutOverwriting) {
    with_android();
    TempDir local;
    put(local / "a.jpg", "new");
    put(phone / "a.jpg", "old");
    put(phone / "a (1).jpg", "older");
    // The spaces around the host path are trimmed, and both taken names are skipped. The three
    // reads that follow show that the new content went to the free name and the old files kept
    // theirs.
    EXPECT_EQ(call("velmora_push_file", {{"host_path", " " + (local / "a.jpg").string() + " "}, {"path", phone.string()}}),
              "Pushed a.jpg (3 B) to " + (phone / "a (2).jpg").string());
    EXPECT_EQ(read(phone / "a (2).jpg"), "new");
    EXPECT_EQ(read(phone / "a.jpg"), "old");
    EXPECT_EQ(read(phone / "a (1).jpg"), "older");
}

TEST_F(AppAndFileTools, PushRefusesWhatItCannotSend) {
    with_android();
    TempDir local;
    EXPECT_EQ(call("velmora_push_file", {{"host_path", local.path().string()}, {"path", phone.string()}}),
              "Error: " + local.path().string() + " is a folder - send files");
    // The text after the path comes from the system, so only the start is compared.
    auto missing = call("velmora_push_file", {{"host_path", (local / "gone").string()}, {"path", phone.string()}});
    EXPECT_TRUE(missing.starts_with("Error: could not read " + (local / "gone").string() + ": ")) << missing;
    put(local / "a.jpg", "x");
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}, {"path", "ios:/DCIM"}}),
              "Error: that location is for an iPhone, and none is connected");
    // Holds for all three refusals at once: none of them left anything on the phone, not even a
    // partial file.
    EXPECT_TRUE(fs::is_empty(phone));
}

}  // namespace
}  // namespace velmora_mcp::tools_apps_test
