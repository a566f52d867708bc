/*
 * Checks the command router and the command line parser from the caller's side: a command name and
 * JSON arguments go in, and the answer or the exact error text is compared. The Router cases that
 * need a router use a two-command one from port_router, so argument and name handling is tested
 * apart from the real commands. The Commands cases load the real set with register_commands and,
 * where a command acts on the app, pass a FakeApp whose fields steer it and record what it was
 * asked to do. Answers arrive through a callback, which the call helper turns into a plain
 * blocking return value.
 */
#include "app_lib/lib.hpp"
#include "app_lib/router.hpp"

#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <future>

namespace router_test {

using namespace app_lib;

namespace {

// Calls the router and waits for its one answer.
CommandResult call(const Router& r, std::string_view name, Json args, std::shared_ptr<AppHandle> app = nullptr,
                   bool* known = nullptr) {
    std::promise<CommandResult> answered;
    auto future = answered.get_future();
    // The callback and this frame share the promise, so it stays alive whenever the answer comes,
    // and the callback stays copyable, which a captured std::promise would not allow.
    auto shared = std::make_shared<std::promise<CommandResult>>(std::move(answered));
    // The returned flag tells whether the name was known. An unknown name must still be answered
    // through the callback, or the wait below would not end.
    bool k = r.invoke(name, std::move(args), CommandEnv{std::move(app), "main", {}},
                      [shared](CommandResult res) { shared->set_value(std::move(res)); });
    if (known) *known = k;
    // Waits with no time limit. The local pointer above keeps the promise alive, so a callback
    // dropped without an answer would hang here instead of throwing a broken promise; a second
    // answer would throw in set_value.
    return future.get();
}

// Builds one coroutine command and one plain function, so both kinds of registration are covered.
// The handlers only read their argument and have no effect outside the answer.
Router port_router() {
    Router r;
    r.add_async("start_mcp_server", [](const Json& args, CommandEnv) -> velmora_base::Task<CommandResult> {
        // The value comes back as an expected: a missing key, a wrong JSON type or a number
        // outside 0 to 65535 becomes an error, and the handler passes its text on unchanged.
        auto port = arg<std::uint16_t>(args, "port", "start_mcp_server");
        if (!port) co_return std::unexpected(port.error());
        co_return Json(*port);
    });
    r.add_sync("fm_cancel", [](const Json& args, CommandEnv) -> CommandResult {
        auto id = arg<std::string>(args, "id", "fm_cancel");
        if (!id) return std::unexpected(id.error());
        // The id is only checked for presence and type; a good one is answered with JSON null.
        return Json(nullptr);
    });
    return r;
}

}  // namespace

TEST(Router, ArgumentErrors) {
    struct Case {
        const char* args;
        const char* error;
    };
    // Three kinds of failure have their own wording. An integer out of range (70000, -1) is an
    // invalid value, another JSON type (a string, 1.5, null) is an invalid type, and an absent key
    // is a missing key. The text "7070" is not converted and 1.5 is not rounded. Arguments that
    // are an array instead of an object count as a missing key.
    Case cases[] = {
        {R"({})", "invalid args `port` for command `start_mcp_server`: command start_mcp_server missing required key port"},
        {R"({"port":70000})", "invalid args `port` for command `start_mcp_server`: invalid value: integer `70000`, expected u16"},
        {R"({"port":-1})", "invalid args `port` for command `start_mcp_server`: invalid value: integer `-1`, expected u16"},
        {R"({"port":"7070"})", "invalid args `port` for command `start_mcp_server`: invalid type: string \"7070\", expected u16"},
        {R"({"port":1.5})", "invalid args `port` for command `start_mcp_server`: invalid type: floating point `1.5`, expected u16"},
        {R"({"port":null})", "invalid args `port` for command `start_mcp_server`: invalid type: null, expected u16"},
        {R"({"port":true})", "invalid args `port` for command `start_mcp_server`: invalid type: boolean `true`, expected u16"},
        {R"({"port":[1]})", "invalid args `port` for command `start_mcp_server`: invalid type: sequence, expected u16"},
        {R"([])", "invalid args `port` for command `start_mcp_server`: command start_mcp_server missing required key port"},
    };
    Router r = port_router();
    for (auto& c : cases) {
        auto res = call(r, "start_mcp_server", Json::parse(c.args));
        ASSERT_FALSE(res) << c.args;
        EXPECT_EQ(res.error(), c.error) << c.args;
    }
    // 65535 is the largest 16-bit value, so the upper bound is accepted; together with 70000 above
    // this pins the range.
    auto ok = call(r, "start_mcp_server", Json::parse(R"({"port":65535})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, Json(65535));
}

TEST(Router, UnknownNames) {
    // Names match exactly: other letter case, a prefix, a trailing space and the empty name are
    // all unknown.
    const char* names[] = {"no_such_command", "Start_mcp_server", "START_MCP_SERVER", "start_mcp", "start_mcp_server ", ""};
    Router r = port_router();
    for (auto* name : names) {
        // Starts as true so that the false expected below can only come from the router.
        bool known = true;
        auto res = call(r, name, Json::object(), nullptr, &known);
        EXPECT_FALSE(known) << name;
        ASSERT_FALSE(res);
        // The name is echoed as given, so the empty one yields two spaces in a row: "Command  not
        // found".
        EXPECT_EQ(res.error(), "Command " + std::string(name) + " not found");
    }
}

TEST(Router, SyncCommandAnswersBeforeReturning) {
    Router r = port_router();
    bool answered = false;
    // The callback captures locals by reference and nothing waits for it. That holds only because
    // a sync command answers inside invoke, which is what this case checks.
    EXPECT_TRUE(r.invoke("fm_cancel", Json{{"id", "t1"}}, CommandEnv{}, [&](CommandResult res) {
        answered = true;
        EXPECT_TRUE(res);
    }));
    EXPECT_TRUE(answered);
}

TEST(Router, OptionalArguments) {
    // The result has two layers: the outer one says whether the argument was acceptable, the inner
    // one whether a value was given. An explicit null is acceptable and counts as not given.
    auto none = opt_arg<std::string>(Json::parse(R"({"screenMode":null})"), "screenMode", "connect_ios_device");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // An absent key gives the same result as null, where arg would report a missing key.
    auto missing = opt_arg<std::string>(Json::object(), "screenMode", "connect_ios_device");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto given = opt_arg<std::string>(Json::parse(R"({"screenMode":"tunnel"})"), "screenMode", "connect_ios_device");
    ASSERT_TRUE(given && *given);
    EXPECT_EQ(**given, "tunnel");
    // Optional does not mean lenient: a value of the wrong type is an error, not an absent value.
    auto wrong = opt_arg<std::string>(Json::parse(R"({"screenMode":3})"), "screenMode", "connect_ios_device");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid args `screenMode` for command `connect_ios_device`: invalid type: integer `3`, expected a string");
}

TEST(Router, ChannelArgumentMustBeAChannel) {
    CommandEnv env;
    // This resolver recognises no channel, so whatever value is passed must be refused; the error
    // then describes the JSON value that was given.
    env.channel = [](const Json&) -> std::shared_ptr<Channel> { return nullptr; };
    auto r = channel_arg(Json::parse(R"({"onFrame":"x"})"), "onFrame", "connect_device", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `onFrame` for command `connect_device`: invalid type: string \"x\", expected a channel");
}

// Looks the names up without running them, so no app is needed. The loop uses EXPECT, so one run
// reports each missing name.
TEST(Commands, WindowCommandsAreRegistered) {
    Router r;
    register_commands(r);
    EXPECT_TRUE(r.contains("open_settings_window"));
    EXPECT_TRUE(r.contains("open_file_manager_window"));
    for (const char* name : {"connect_device", "disconnect_device", "list_devices", "adb_status", "wifi_enable",
                             "wifi_connect", "wifi_disconnect", "get_device_ip", "send_touch", "send_scroll",
                             "send_key", "send_text", "update_screen_size", "press_button", "rotate_device", "wake_screen",
                             "set_muted", "take_screenshot", "start_mcp_server", "stop_mcp_server", "get_mcp_status",
                             "mcp_frame_reply", "save_file", "default_save_dir", "file_log_path",
                             "file_logging_enabled", "set_file_logging", "autostart_enabled", "set_autostart",
                             "open_homepage", "open_platform_tools", "open_x_account"})
        EXPECT_TRUE(r.contains(name)) << name;
}

// What `velmora --list-commands` prints for the console's contract test: every
// registered command and the window shell's facilities.
TEST(Commands, ListedForTheConsole) {
    const char* argv[] = {"velmora", "--list-commands"};
    auto options = parse_args(2, const_cast<char**>(argv));
    ASSERT_TRUE(options) << options.error();
    EXPECT_TRUE(options->list_commands);
    auto listed = Json::parse(command_list_json());
    Router r;
    register_commands(r);
    // Arrays compare element by element, so the printed list must have the router's names in the
    // router's own order.
    EXPECT_EQ(listed["commands"], Json(r.names()));
    // The facilities are compared with a fixed list, order included; adding, removing or moving
    // one means changing this list too.
    EXPECT_EQ(listed["window_facilities"],
              Json::array({"app_info", "copilot_key_delete", "copilot_key_get", "copilot_key_set", "current_monitor",
                           "open_url", "pick_file", "pick_files", "pick_folder", "pick_save_path", "relaunch", "reveal",
                           "secret_store_status", "set_always_on_top", "set_window_position", "set_window_size",
                           "update_check", "update_install", "update_status", "window_metrics"}));
    // The updater is the window shell's own, never a command of the router.
    for (const char* name : {"update_check", "update_install", "relaunch"}) EXPECT_FALSE(r.contains(name)) << name;
}

// The mirror's listener keeps its real port unless told otherwise; tests that run
// beside each other give 0 for any free one.
TEST(Commands, ScrcpyPortOnTheCommandLine) {
    const char* plain[] = {"velmora", "--headless", "--port", "0"};
    auto usual = parse_args(4, const_cast<char**>(plain));
    ASSERT_TRUE(usual) << usual.error();
    // A given 0 must stay distinct from an option that was left out, so it is held as an optional
    // with the value 0 and not as an empty one.
    EXPECT_EQ(usual->link_port, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(usual->scrcpy_port);

    const char* any[] = {"velmora", "--scrcpy-port", "0"};
    auto chosen = parse_args(3, const_cast<char**>(any));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->scrcpy_port, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(chosen->link_port);

    // 65536 is one past the 16-bit range. Cut to 16 bits it would become 0, which means any free
    // port, so it has to be refused instead.
    const char* bad[] = {"velmora", "--scrcpy-port", "65536"};
    auto refused = parse_args(3, const_cast<char**>(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid port 65536");
}

TEST(Commands, OpenWindowsAnswerNullOrTheShellsText) {
    Router r;
    register_commands(r);
    auto app = std::make_shared<fakes::FakeApp>();
    auto res = call(r, "open_settings_window", Json::object(), app);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, Json(nullptr));
    res = call(r, "open_file_manager_window", Json::object(), app);
    ASSERT_TRUE(res);
    // The fake appends each window it is asked to open, so this checks both calls and their order.
    EXPECT_EQ(app->opened, (std::vector<std::string>{"settings", "file-manager"}));
    // From here the fake fails to open windows, and its text must reach the caller without a
    // prefix.
    app->open_error = "window creation failed";
    res = call(r, "open_settings_window", Json::object(), app);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "window creation failed");
}

// Without a display a window or a link is the console's to open: the command
// answers its address and opens nothing.
TEST(Commands, WithoutADisplayWindowsAndLinksAnswerTheirAddress) {
    Router r;
    register_commands(r);
    auto app = std::make_shared<fakes::FakeApp>();
    app->display = false;
    // value() throws if the command failed, which also fails the test. The window address is
    // relative and has no host.
    EXPECT_EQ(call(r, "open_settings_window", Json::object(), app).value(), (Json{{"url", "/?window=settings"}}));
    EXPECT_EQ(call(r, "open_file_manager_window", Json::object(), app).value(), (Json{{"url", "/?window=file-manager"}}));
    EXPECT_TRUE(app->opened.empty());
    for (const char* cmd : {"open_homepage", "open_x_account", "open_platform_tools"}) {
        auto res = call(r, cmd, Json::object(), app);
        ASSERT_TRUE(res) << cmd;
        ASSERT_TRUE((*res)["url"].is_string()) << cmd;
        // Only the scheme is checked, so the link targets can change without touching this test.
        EXPECT_TRUE((*res)["url"].get<std::string>().starts_with("https://")) << res->dump();
    }
    auto map = call(r, "open_map_link", Json{{"lat", 1.5}, {"lon", 2.5}, {"provider", "google"}}, app);
    ASSERT_TRUE(map) << map.error();
    EXPECT_TRUE((*map)["url"].get<std::string>().starts_with("https://")) << map->dump();
    // The fake's own list of opened links stays empty: the four link commands above only answered
    // an address.
    EXPECT_TRUE(app->urls.empty());
}

}  // namespace router_test
