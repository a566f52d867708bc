// The app and file tools against the stand-in adb: its phone is a folder on this
// machine, its shell runs the phone's commands there, and the app tools' commands are
// logged word by word as the phone's shell split them.

#include "../../velmora-core/tests/fake_adb.hpp"

#include "velmora_mcp/server.hpp"

#include "velmora_core/adb.hpp"
#include "velmora_core/files.hpp"

#include "velmora_base/text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace velmora_mcp {
namespace {

using Json = nlohmann::ordered_json;
namespace asio = velmora_base::asio;
namespace fs = std::filesystem;
namespace files = velmora_core::files;
using velmora_testing::FakeAdb;
using velmora_testing::TempDir;

constexpr const char* kSerial = "R58M123";
constexpr const char* kUdid = "00008110-000A";

SharedControl no_control() {
    auto owner = std::make_shared<int>(0);
    return SharedControl(owner, reinterpret_cast<velmora_core::control::ControlStream*>(owner.get()));
}

class FakeIos : public IosServices {
public:
    std::vector<AppInfo> apps;
    std::string kind_asked;
    std::string launched;

    Task<std::vector<IosDevice>> list_devices() override { co_return std::vector<IosDevice>{}; }
    Task<std::expected<void, std::string>> provider_for(std::string) override {
        co_return std::expected<void, std::string>{};
    }
    Task<std::expected<std::vector<std::uint8_t>, std::string>> take_screenshot(std::string) override {
        co_return std::vector<std::uint8_t>{};
    }
    Task<std::expected<std::string, std::string>> ensure(std::optional<std::string>, std::string) override {
        co_return std::string("21A329");
    }
    Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string udid, std::string kind) override {
        EXPECT_EQ(udid, kUdid);
        kind_asked = kind;
        co_return apps;
    }
    Task<std::expected<std::uint64_t, std::string>> launch_app(std::string, std::string bundle_id) override {
        launched = bundle_id;
        co_return 4242;
    }
};

class AppAndFileTools : public ::testing::Test {
protected:
    AppAndFileTools() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~AppAndFileTools() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void SetUp() override {
        (void)velmora_base::block_on(velmora_core::adb::adb_path());
        fake().reset();
        set_packages(Json::array({"com.example.one", Json{{"name", "com.android.settings"}, {"system", true}},
                                  "org.Mixed.Case"}));
        phone = fake().phone_dir(kSerial) / "sdcard";
        fs::create_directories(phone);
        shared = std::make_shared<Shared>(io_.get_executor());
        mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared, ios);
    }

    FakeAdb& fake() { return FakeAdb::instance(); }

    void set_packages(const Json& packages) {
        fake().set_devices(nlohmann::json::array(
            {{{"serial", kSerial}, {"state", "device"}, {"model", "SM_A525F"}, {"transport_id", 1},
              {"packages", nlohmann::json::parse(packages.dump())}}}));
    }

    void with_android() {
        shared->android_session->value = Session{kSerial, no_control(),
                                                 std::make_shared<velmora_base::Notify>(io_.get_executor()),
                                                 {1080, 2400}, false};
    }
    void with_iphone() {
        shared->ios_session->value =
            IosSession{.udid = kUdid, .stop = std::make_shared<velmora_base::Notify>(io_.get_executor())};
    }

    std::string call(const char* name, const Json& args = Json::object()) {
        Json p = {{"name", name}, {"arguments", args}};
        auto r = velmora_base::block_on(io_.get_executor(), mcp->call_tool(p));
        if (!r) return "protocol error: " + r.error().message;
        return (*r)["content"][0]["text"].get<std::string>();
    }

    // What the phone's shell received, word by word, for each logged command.
    std::vector<std::vector<std::string>> phone_commands() {
        std::vector<std::vector<std::string>> out;
        std::ifstream f(fake().state_dir() / "phone-commands.jsonl");
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("words").get<std::vector<std::string>>());
        return out;
    }

    void put(const fs::path& path, std::string_view content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const fs::path& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static std::string time_of(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return files::format_time(st.st_mtime);
    }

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
        const bool file_tool = std::string_view(tool).find("file") != std::string_view::npos;
        EXPECT_EQ(call(tool, Json::parse(args)), file_tool ? "Error: No device connected" : "No device connected")
            << tool << " " << args;
    }
    TempDir local;
    put(local / "a.jpg", "abc");
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}}), "Error: No device connected");
    EXPECT_EQ(call("velmora_launch_app", {{"package", "   "}}), "Error: an app identifier is required");
    EXPECT_TRUE(phone_commands().empty());
}

TEST_F(AppAndFileTools, ListsAndroidPackages) {
    with_android();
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
    ios->apps = {{"com.apple.mobilesafari", "Safari", "17.0"},
                 {"com.tencent.xin", "WeChat", ""},
                 {"com.example.bare", "", "1.0"}};
    with_iphone();
    EXPECT_EQ(call("velmora_list_apps"),
              "3 app(s) (iOS):\ncom.apple.mobilesafari\tSafari 17.0\ncom.tencent.xin\tWeChat\ncom.example.bare\t");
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
    EXPECT_EQ(call("velmora_launch_app", {{"package", "x'; touch pwned; '"}}), "Launched x'; touch pwned; '");
    const std::vector<std::vector<std::string>> expected = {
        {"monkey", "-p", "com.example.one", "-c", "android.intent.category.LAUNCHER", "1"},
        {"monkey", "-p", "x'; touch pwned; '", "-c", "android.intent.category.LAUNCHER", "1"},
    };
    EXPECT_EQ(phone_commands(), expected);
    EXPECT_FALSE(fs::exists(fake().phone_dir(kSerial) / "pwned"));
}

TEST_F(AppAndFileTools, OpensLinks) {
    with_android();
    const std::string odd = "https://example.com/a?b='c' d;e";
    EXPECT_EQ(call("velmora_open_url", {{"url", odd}}), "Opened " + odd);
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"browser_package", "org.mozilla.firefox_beta"}}),
              "Opened https://a.b");
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"browser_package", ""}}), "Opened https://a.b");
    EXPECT_EQ(call("velmora_open_url",
                   {{"url", "https://a.b"}, {"browser_package", "bad pkg;rm"}, {"use_system_handler", true}}),
              "Opened https://a.b");
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}, {"browser_package", "bad pkg;rm"}}),
              "Invalid browser_package (use letters, digits, dots, underscores)");
    const std::string view = "android.intent.action.VIEW";
    const std::vector<std::vector<std::string>> expected = {
        {"am", "start", "-a", view, "-d", odd, "-p", "com.android.chrome"},
        {"am", "start", "-a", view, "-d", "https://a.b", "-p", "org.mozilla.firefox_beta"},
        {"am", "start", "-a", view, "-d", "https://a.b", "-p", "com.android.chrome"},
        {"am", "start", "-a", view, "-d", "https://a.b"},
    };
    EXPECT_EQ(phone_commands(), expected);
}

TEST_F(AppAndFileTools, OpenUrlIsAndroidOnly) {
    with_iphone();
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}}), "Not available for iOS sessions (Android-only tool)");
    with_android();
    EXPECT_EQ(call("velmora_open_url", {{"url", "https://a.b"}}), "Opened https://a.b");
}

TEST_F(AppAndFileTools, ListsAPhoneFolder) {
    with_android();
    fs::create_directory(phone / "DCIM");
    put(phone / "a.jpg", "abc");
    put(phone / "B.JPG", std::string(2048, 'x'));
    put(phone / "notes.txt", "");
    const std::string place = "android:" + phone.string() + " on " + kSerial;
    const std::string a = "\na.jpg\t3 B\t" + time_of(phone / "a.jpg");
    const std::string b = "\nB.JPG\t2.0 KB\t" + time_of(phone / "B.JPG");
    EXPECT_EQ(call("velmora_list_files", {{"path", phone.string()}}),
              "4 entries in " + place + " (1 folders):\nDCIM/\t-\t" + time_of(phone / "DCIM") + a + b +
                  "\nnotes.txt\t0 B\t" + time_of(phone / "notes.txt"));
    EXPECT_EQ(call("velmora_list_files", {{"path", "android:" + phone.string()}, {"filter", " JPG "}}),
              "2 of 4 entries in " + place + " match \"jpg\" (0 folders):" + a + b);
    EXPECT_EQ(call("velmora_list_files", {{"path", phone.string()}, {"filter", "zzz"}}),
              "Nothing in " + place + " matches \"zzz\" (4 entries)");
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
    EXPECT_EQ(call("velmora_list_files", {{"path", "   "}}), "Error: a location is required");
    EXPECT_EQ(call("velmora_list_files", {{"path", "DCIM"}}),
              "Error: " + files::parse_location("DCIM", "android").error());
    EXPECT_EQ(call("velmora_list_files", {{"path", "ios:/DCIM"}}),
              "Error: that location is for an iPhone, and none is connected");
    with_iphone();
    EXPECT_EQ(call("velmora_list_files", {{"path", "ios:/DCIM"}}),
              "Error: files on an iPhone are not available in this build");
    shared->android_session->value.reset();
    EXPECT_EQ(call("velmora_list_files", {{"path", "android:/sdcard"}}),
              "Error: that location is for an Android phone, and none is connected");
    EXPECT_EQ(call("velmora_list_files"), "Error: files on an iPhone are not available in this build");
}

TEST_F(AppAndFileTools, PullsWithoutOverwriting) {
    with_android();
    TempDir local;
    put(phone / "a.jpg", "abc");
    put(local / "a.jpg", "mine");
    EXPECT_EQ(call("velmora_pull_file", {{"path", (phone / "a.jpg").string()}, {"dest", " " + local.path().string()}}),
              "Pulled " + (phone / "a.jpg").string() + " (3 B) to " + (local / "a (1).jpg").string());
    EXPECT_EQ(read(local / "a.jpg"), "mine");
    EXPECT_EQ(read(local / "a (1).jpg"), "abc");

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

    auto missing = call("velmora_pull_file", {{"path", (phone / "gone.jpg").string()}, {"dest", local.path().string()}});
    EXPECT_TRUE(missing.starts_with("Error: adb ")) << missing;
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
    EXPECT_TRUE(fs::is_empty(local.path()));

    put(local / "plain", "x");
    auto blocked = call("velmora_pull_file", {{"path", (phone / "a.jpg").string()}, {"dest", (local / "plain").string()}});
    EXPECT_TRUE(blocked.starts_with("Error: could not use " + (local / "plain").string() + ": ")) << blocked;
}

TEST_F(AppAndFileTools, PushesWithoutOverwriting) {
    with_android();
    TempDir local;
    put(local / "a.jpg", "new");
    put(phone / "a.jpg", "old");
    put(phone / "a (1).jpg", "older");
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
    auto missing = call("velmora_push_file", {{"host_path", (local / "gone").string()}, {"path", phone.string()}});
    EXPECT_TRUE(missing.starts_with("Error: could not read " + (local / "gone").string() + ": ")) << missing;
    put(local / "a.jpg", "x");
    EXPECT_EQ(call("velmora_push_file", {{"host_path", (local / "a.jpg").string()}, {"path", "ios:/DCIM"}}),
              "Error: that location is for an iPhone, and none is connected");
    EXPECT_TRUE(fs::is_empty(phone));
}

TEST_F(AppAndFileTools, TakesAndroidScreenshotsAsThePhonesPng) {
    EXPECT_EQ(call("velmora_take_screenshot"), "protocol error: No device connected");
    with_iphone();
    EXPECT_EQ(call("velmora_take_screenshot"), "protocol error: iPhone screenshots are not available in this build");
    with_android();
    EXPECT_EQ(call("velmora_take_screenshot"),
              "protocol error: Screenshot failed: adb -s R58M123 exec-out screencap -p failed: stand-in adb: the "
              "phone has no screen.png");

    // A PNG header for a 1080x2400 screen and two bytes more; nothing decodes it.
    const std::string png("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x04\x38\x00\x00"
                          "\x09\x60\x08\x06\x00\x00\x00\x00\x00\x00\x00\x61\x62",
                          35);
    put(fake().phone_dir(kSerial) / "screen.png", png);
    Json p = {{"name", "velmora_take_screenshot"}, {"arguments", {{"format", "jpeg"}, {"max_dimension", 100}}}};
    auto r = velmora_base::block_on(io_.get_executor(), mcp->call_tool(p));
    ASSERT_TRUE(r);
    const Json expected = Json::parse(R"({"content":[
        {"type":"text","text":"Captured 1080x2400 from adb screencap."},
        {"type":"image","data":"iVBORw0KGgoAAAANSUhEUgAABDgAAAlgCAYAAAAAAAAAYWI=","mimeType":"image/png"}],
        "isError":false})");
    EXPECT_EQ(*r, expected);
    EXPECT_TRUE(shared->android_session->mutex.try_lock().owns_lock());

    put(fake().phone_dir(kSerial) / "screen.png", "not a png");
    r = velmora_base::block_on(io_.get_executor(), mcp->call_tool(p));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["content"][0]["text"], "Captured an unknown size from adb screencap.");
    EXPECT_EQ((*r)["content"][1]["data"], "bm90IGEgcG5n");
}

}  // namespace
}  // namespace velmora_mcp
