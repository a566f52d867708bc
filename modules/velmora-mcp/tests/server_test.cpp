/*
 * Runs the MCP server in the test process, without a socket or a real phone: coroutines run on a
 * loop thread while the test thread waits for their results. A Shared object holds the two session
 * slots and the detached flag; tests fill the slots by hand or let follow_once copy in what a fake
 * console shows. Whether a session was kept or replaced is told by comparing pointers, those of
 * its control stream and its stop signal. The last group checks that mirror frame replies find
 * their waiter by id and that no request stays pending.
 */
#include "velmora_mcp/server.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>
#include <thread>

namespace velmora_mcp::server_test {
namespace {

using Json = nlohmann::ordered_json;
namespace asio = velmora_base::asio;
using namespace std::chrono_literals;

// An io_context on a thread of its own; `run` blocks the test until a task ends.
class Loop : public ::testing::Test {
protected:
    // The guard keeps run() alive while there is nothing to do. The thread uses io_ and so is
    // declared after it.
    Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Stops and joins before the members are destroyed, since the thread still runs on io_. Tasks
    // left on the context are dropped, not finished.
    ~Loop() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    // Returns when the task has ended, so the test thread may then read what the task changed
    // without a lock. It must not be called from the loop thread, which would wait for itself.
    template <class T>
    T run(velmora_base::Task<T> task) {
        return velmora_base::block_on(io_.get_executor(), std::move(task));
    }
    asio::any_io_executor ex() { return io_.get_executor(); }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Control streams only matter by identity here.
SharedControl fake_control() {
    // The shared_ptr owns an int but hands out its address as a ControlStream. Two streams alive
    // at once have different addresses, which is enough for comparisons. The pointer must not be
    // dereferenced, because no ControlStream exists there.
    auto owner = std::make_shared<int>(0);
    return SharedControl(owner, reinterpret_cast<velmora_core::control::ControlStream*>(owner.get()));
}

class FakeTunnel : public TunnelHandle {
public:
    bool input_ready() const override { return true; }
    std::optional<std::chrono::milliseconds> frame_age() const override { return std::nullopt; }
};

// Passes no iPhone services and, by default, no hooks, so the server has only the sessions that
// `shared` holds.
std::shared_ptr<VelmoraMcp> make_mcp(std::shared_ptr<Shared> shared, HostHooks hooks = {}) {
    return VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), std::move(hooks), std::move(shared));
}

// Builds the params of a tools/call. Without `args` the "arguments" key is left out altogether,
// which is a different request from an empty object and is tested as such in CallErrors.
Json call_json(const char* name, const char* args = nullptr) {
    Json p = Json::object();
    p["name"] = name;
    if (args) p["arguments"] = Json::parse(args);
    return p;
}

using ToolTable = Loop;

TEST_F(ToolTable, ListsThirtyTwoToolsSortedByName) {
    auto mcp = make_mcp(std::make_shared<Shared>(ex()));
    auto tools = mcp->list_tools();
    ASSERT_EQ(tools.size(), 32u);
    // Strictly less, so this rules out duplicate names as well as a wrong order.
    for (std::size_t i = 1; i < tools.size(); ++i) EXPECT_LT(tools[i - 1].name, tools[i].name);
    EXPECT_EQ(tools[0].name, "velmora_connect_device");
    EXPECT_EQ(tools[1].name, "velmora_disconnect_device");
    EXPECT_EQ(tools[2].name, "velmora_find_on_screen");
    EXPECT_EQ(tools[3].name, "velmora_get_device_ip");
    EXPECT_EQ(tools[29].name, "velmora_wifi_connect");
    EXPECT_EQ(tools[30].name, "velmora_wifi_disconnect");
    EXPECT_EQ(tools[31].name, "velmora_wifi_enable");

    // Collects the tools whose schema is exactly an empty object, so that giving one of them a
    // parameter, or taking the last one from another tool, changes the set.
    std::set<std::string> parameterless;
    for (const auto& t : tools) {
        auto j = t.to_json();
        EXPECT_EQ(j.size(), 3u) << t.name;
        if (j["inputSchema"] == Json::parse(R"({"type":"object","properties":{}})")) parameterless.insert(t.name);
    }
    EXPECT_EQ(parameterless, (std::set<std::string>{"velmora_list_devices", "velmora_disconnect_device",
                                                    "velmora_get_ui_tree", "velmora_macro_stop",
                                                    "velmora_macro_list", "velmora_rotate_device"}));
}

TEST_F(ToolTable, DescriptionsAndSharedSchemas) {
    auto mcp = make_mcp(std::make_shared<Shared>(ex()));
    auto apps = mcp->get_tool("velmora_list_apps");
    ASSERT_TRUE(apps);
    // The description contains runs of 24 spaces where its lines join. Clients receive this text
    // as it is, so the test pins it including the blanks.
    const std::string blanks(24, ' ');
    EXPECT_EQ(apps->description,
              "List the apps installed on the connected device, with the identifiers" + blanks +
                  "velmora_launch_app takes. Android answers with package names (`pm list" + blanks +
                  "packages`); iOS answers with bundle id, display name and version (lockdown's" + blanks +
                  "installation proxy - no developer image or Developer Mode needed). Filter it: a" + blanks +
                  "full list is hundreds of lines.");
    EXPECT_EQ(mcp->get_tool("velmora_disconnect_device")->description,
              "Disconnect from the current device (Android or iOS)");
    // The first 51 characters, counting the blank after "(Android".
    EXPECT_EQ(mcp->get_tool("velmora_take_screenshot")->description.substr(0, 51),
              "Take a screenshot of the connected device (Android ");
    auto connect = *mcp->get_tool("velmora_wifi_connect")->input_schema;
    // Compares the schemas by value: both Wi-Fi tools take the same AddressParams, and the two
    // macro tools below also share one schema.
    EXPECT_EQ(connect, *mcp->get_tool("velmora_wifi_disconnect")->input_schema);
    EXPECT_EQ(connect["title"], "AddressParams");
    EXPECT_EQ(*mcp->get_tool("velmora_macro_record")->input_schema,
              *mcp->get_tool("velmora_macro_delete")->input_schema);
    // Names are matched exactly; neither case nor a trailing blank is forgiven.
    EXPECT_FALSE(mcp->get_tool("Velmora_tap"));
    EXPECT_FALSE(mcp->get_tool("velmora_tap "));
}

TEST_F(ToolTable, InitializeAnswer) {
    auto info = VelmoraMcp::get_info();
    EXPECT_EQ(info["protocolVersion"], "2025-06-18");
    EXPECT_EQ(info["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(info["serverInfo"], Json::parse(R"({"name":"velmora","version":"1.1.25"})"));
    // Pins the beginning and the end, so the middle of the instructions can be reworded without
    // touching the test.
    const std::string instructions = info["instructions"];
    EXPECT_TRUE(instructions.starts_with("Android and iOS device control server. Use velmora_list_devices"));
    EXPECT_TRUE(instructions.ends_with("velmora_macro_play for automation recording and playback."));
}

TEST_F(ToolTable, CallErrors) {
    auto mcp = make_mcp(std::make_shared<Shared>(ex()));
    // Runs a call that must fail and returns its error. On an unexpected success it returns code 0
    // and an empty message, which match none of the expectations below.
    auto err = [&](Json params) {
        auto r = run(mcp->call_tool(params));
        EXPECT_FALSE(r);
        return r ? RpcError{0, ""} : r.error();
    };
    auto e = err(call_json("Velmora_tap", R"({"x":0,"y":0})"));
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, "tool not found");
    EXPECT_EQ(err(call_json("velmora_tap ", R"({"x":0,"y":0})")).message, "tool not found");
    auto task = call_json("velmora_tap", R"({"x":0,"y":0})");
    // The arguments are valid here, so the "task" key alone causes the refusal.
    task["task"] = Json::object();
    EXPECT_EQ(err(task).message, "Tool does not support task-based invocation");
    // Missing arguments are read like an empty object: the complaint is about the first missing
    // field, not about the missing key.
    auto tap = err(call_json("velmora_tap"));
    EXPECT_EQ(tap.code, -32602);
    EXPECT_EQ(tap.message, "failed to deserialize parameters: missing field `x`");
    // 300 does not fit in eight bits, whose largest value is 255, so parsing refuses it. A value
    // such as 255 does parse and is clamped later by the screenshot tool.
    auto shot = err(call_json("velmora_take_screenshot", R"({"quality":300})"));
    EXPECT_EQ(shot.message, "failed to deserialize parameters: invalid value: integer `300`, expected u8");
    auto no_device = err(call_json("velmora_take_screenshot"));
    // The request itself is valid this time, so the code changes from invalid params to internal
    // error.
    EXPECT_EQ(no_device.code, -32603);
    EXPECT_EQ(no_device.message, "No device connected");
}

// One server goes through a whole life here: no device, a session, disconnect, and a failed
// connect. The steps build on each other, so their order matters.
TEST_F(ToolTable, TextAnswersCarryTheErrorFlag) {
    auto shared = std::make_shared<Shared>(ex());
    auto mcp = make_mcp(shared);
    // Unknown arguments are ignored. Unlike the screenshot tool, this one reports a missing device
    // as a normal answer with isError set, not as an RPC error.
    auto rotate = run(mcp->call_tool(call_json("velmora_rotate_device", R"({"unrelated":[1,2,{}]})")));
    ASSERT_TRUE(rotate);
    EXPECT_EQ(*rotate, Json::parse(R"({"content":[{"type":"text","text":"No device connected"}],"isError":true})"));

    auto macros = run(mcp->call_tool(call_json("velmora_macro_list")));
    ASSERT_TRUE(macros);
    EXPECT_EQ((*macros)["content"][0]["text"], "No macros recorded");
    // Having no macros is an empty result, not a failure.
    EXPECT_EQ((*macros)["isError"], false);

    // Puts a session in the slot directly, so the tools find a device that was never connected.
    // The control stream is a fake, so nothing from here on may write to it.
    shared->android_session->value = Session{"emulator-5554", fake_control(),
                                             std::make_shared<velmora_base::Notify>(ex()), {1080, 2400}, false};
    // The stand-in adb of this test binary knows no such phone.
    auto tree = run(mcp->call_tool(call_json("velmora_get_ui_tree")));
    ASSERT_TRUE(tree);
    // Pins the prefix and leaves the rest open, because the remaining text depends on what adb
    // reports.
    EXPECT_TRUE((*tree)["content"][0]["text"].get<std::string>().starts_with("Error: ")) << tree->dump();
    EXPECT_EQ((*tree)["isError"], true);

    auto disconnect = run(mcp->call_tool(call_json("velmora_disconnect_device")));
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(*disconnect, Json::parse(
                               R"js({"content":[{"type":"text","text":"Disconnected from emulator-5554 (host app keeps mirroring)"}],"isError":false})js"));
    // Disconnecting sets the flag as well as clearing the slot. Without it, the next follow tick
    // would adopt the phone again while the console still shows it.
    EXPECT_TRUE(shared->detached->load());
    EXPECT_FALSE(shared->android_session->value);

    auto again = run(mcp->call_tool(call_json("velmora_disconnect_device", R"({"any":1})")));
    EXPECT_EQ((*again)["content"][0]["text"], "No device connected");

    auto connect = run(mcp->call_tool(call_json("velmora_connect_device", R"({"serial":"emulator-5554"})")));
    ASSERT_TRUE(connect);
    const std::string text = (*connect)["content"][0]["text"];
    // Holds as long as no scrcpy server file is present at the path the message ends with.
    EXPECT_TRUE(text.starts_with("the scrcpy server 2.7 is not installed: download scrcpy-server-v2.7")) << text;
    EXPECT_TRUE(text.ends_with("/resources/scrcpy-server-v2.7")) << text;
    EXPECT_EQ((*connect)["isError"], true);
    // Asking to connect lifts the detachment even though the attempt failed, so the console's
    // phone can be adopted again.
    EXPECT_FALSE(shared->detached->load());
}

TEST_F(ToolTable, HandleRequestMethods) {
    auto mcp = make_mcp(std::make_shared<Shared>(ex()));
    auto ping = run(mcp->handle_request(Json::parse(R"({"jsonrpc":"2.0","id":"a","method":"ping"})")));
    // The id is returned with its type: the text "a" comes back as a text.
    EXPECT_EQ(ping, Json::parse(R"({"jsonrpc":"2.0","id":"a","result":{}})"));
    auto unknown = run(mcp->handle_request(Json::parse(R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})")));
    EXPECT_EQ(unknown["error"]["code"], -32601);
    auto list = run(mcp->handle_request(Json::parse(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})")));
    EXPECT_EQ(list["result"]["tools"].size(), 32u);
    // All tools fit in one page, so a client is not told to ask for more.
    EXPECT_FALSE(list["result"].contains("nextCursor"));
}

// The flag says which way the tool went, never what its text looks like.
TEST(ToolOutcomes, ErrorFlagRule) {
    EXPECT_TRUE(ToolOutcome::failure("Error: adb failed").is_error);
    EXPECT_TRUE(ToolOutcome::failure("No device connected").is_error);
    EXPECT_TRUE(ToolOutcome::failure("The host app did not connect").is_error);
    EXPECT_FALSE(ToolOutcome::answer("Tapped at (0.50, 0.50)").is_error);
    // Starts like the first failure above but was made as an answer, so the flag stays off.
    EXPECT_FALSE(ToolOutcome::answer("Error: what a shell command printed").is_error);
}

using Sessions = Loop;

TEST_F(Sessions, CurrentSessionPrefersAndroid) {
    auto shared = std::make_shared<Shared>(ex());
    // Returns the index of the variant: 0 for no session, 1 for Android, 2 for an iPhone. `shared`
    // is passed as a parameter because a coroutine copies its parameters into its frame, while
    // captures stay in the lambda object.
    auto which = [&] {
        return run([](std::shared_ptr<Shared> s) -> velmora_base::Task<int> {
            auto cur = co_await current_session(*s->android_session, *s->ios_session);
            co_return static_cast<int>(cur.index());
        }(shared));
    };
    EXPECT_EQ(which(), 0);
    shared->ios_session->value = IosSession{.udid = "00008110-000A", .stop = std::make_shared<velmora_base::Notify>(ex())};
    EXPECT_EQ(which(), 2);
    // The iPhone session is still in its slot, so the change from 2 to 1 shows the preference and
    // not just the presence of a phone.
    shared->android_session->value =
        Session{"emulator-5554", fake_control(), std::make_shared<velmora_base::Notify>(ex()), {1, 1}, false};
    EXPECT_EQ(which(), 1);
    // The lookup keeps the slot locked for as long as the tool holds the answer.
    run([](std::shared_ptr<Shared> s) -> velmora_base::Task<void> {
        // `cur` carries the lock. It is released when the coroutine ends, which the check after
        // this block confirms.
        auto cur = co_await current_session(*s->android_session, *s->ios_session);
        EXPECT_FALSE(s->android_session->mutex.try_lock().owns_lock());
        EXPECT_EQ(std::get<AndroidBranch>(cur).session->serial, "emulator-5554");
    }(shared));
    EXPECT_TRUE(shared->android_session->mutex.try_lock().owns_lock());
}

// A console whose answers the test sets.
struct FakeConsole {
    std::mutex mutex;
    ConsoleView<AndroidHandle> android;
    ConsoleView<IosHandle> ios;
    // Counts how often the Android hook was asked, which tells a tick that skipped the console
    // from one that asked and ignored the answer.
    int android_calls = 0;

    // The hooks capture `this`, so the console has to outlive every tick or follow loop that uses
    // them. Without `with_ios` the iPhone hook stays empty and the loop has Android alone to
    // follow.
    HostHooks hooks(bool with_ios = true) {
        HostHooks h;
        h.current_android = [this] {
            std::lock_guard l(mutex);
            ++android_calls;
            return android;
        };
        if (with_ios)
            h.current_ios = [this] {
                std::lock_guard l(mutex);
                return ios;
            };
        return h;
    }
};

TEST_F(Sessions, FollowTheConsole) {
    auto shared = std::make_shared<Shared>(ex());
    FakeConsole console;
    auto hooks = console.hooks();
    // Runs one complete tick before returning, so the checks that follow see its result without
    // any waiting.
    auto tick = [&] { run(shared->follow_once(hooks)); };
    // Refers to the optional in the slot, not to a session, so it stays valid while sessions are
    // replaced or removed.
    auto& android = shared->android_session->value;

    tick();
    EXPECT_FALSE(android);

    auto stream_a = fake_control();
    console.android = ConsoleView<AndroidHandle>::of({"phone-a", stream_a, {1080, 2400}});
    tick();
    ASSERT_TRUE(android);
    EXPECT_EQ(android->serial, "phone-a");
    EXPECT_EQ(android->control, stream_a);
    EXPECT_EQ(android->size, (ScreenSize{1080, 2400}));
    // The control stream belongs to the console, so the adopted session must not claim the server
    // behind it.
    EXPECT_FALSE(android->owns_server);
    // An adopted session gets a stop signal of its own, so this pointer identifies the session:
    // the same pointer means it was kept, another one means it was replaced.
    auto first_stop = android->stop;

    tick();  // unchanged: the same session stays
    EXPECT_EQ(android->stop, first_stop);

    // Busy means the console cannot say right now, which differs from none() further down, where
    // it says that no phone is shown and the session is dropped.
    console.android = ConsoleView<AndroidHandle>::busy_now();
    tick();  // a console busy for a moment keeps the adoption
    ASSERT_TRUE(android);
    EXPECT_EQ(android->stop, first_stop);

    console.android = ConsoleView<AndroidHandle>::of({"phone-a", stream_a, {2400, 1080}});
    tick();  // rotated: same stream, new size
    EXPECT_EQ(android->stop, first_stop);
    // The size is updated inside the existing session, so tools holding its stop signal are not
    // interrupted by a rotation.
    EXPECT_EQ(android->size, (ScreenSize{2400, 1080}));

    // The serial stays the same, so the new stream is the one sign of the reconnect. The old
    // stream is still held by the test, so the two addresses cannot coincide.
    auto stream_a2 = fake_control();
    console.android = ConsoleView<AndroidHandle>::of({"phone-a", stream_a2, {2400, 1080}});
    tick();  // reconnected between ticks: adopt the new stream
    EXPECT_EQ(android->control, stream_a2);
    EXPECT_NE(android->stop, first_stop);

    console.android = ConsoleView<AndroidHandle>::of({"phone-b", fake_control(), {720, 1600}});
    tick();
    EXPECT_EQ(android->serial, "phone-b");

    console.android = ConsoleView<AndroidHandle>::none();
    tick();
    EXPECT_FALSE(android);

    // Detached: the console's phone is not adopted until the agent connects again.
    shared->detached->store(true);
    console.android = ConsoleView<AndroidHandle>::of({"phone-c", fake_control(), {1, 1}});
    int calls = console.android_calls;
    tick();
    EXPECT_FALSE(android);
    // The flag is checked before the console is asked, so a detached tick does not call the hook
    // at all.
    EXPECT_EQ(console.android_calls, calls);
    shared->detached->store(false);
    tick();
    EXPECT_TRUE(android);
}

TEST_F(Sessions, FollowTheConsoleIphone) {
    auto shared = std::make_shared<Shared>(ex());
    FakeConsole console;
    auto hooks = console.hooks();
    auto tick = [&] { run(shared->follow_once(hooks)); };
    auto& ios = shared->ios_session->value;

    auto tunnel = std::make_shared<FakeTunnel>();
    console.ios = ConsoleView<IosHandle>::of({"udid-1", nullptr, tunnel});
    tick();
    ASSERT_TRUE(ios);
    EXPECT_EQ(ios->udid, "udid-1");
    EXPECT_EQ(ios->tunnel_handle, tunnel);
    EXPECT_FALSE(ios->receiver);
    auto stop = ios->stop;

    console.ios = ConsoleView<IosHandle>::busy_now();
    tick();
    EXPECT_EQ(ios->stop, stop);

    // The same phone with another tunnel: comparing the udid alone would leave the session on the
    // old tunnel.
    auto tunnel2 = std::make_shared<FakeTunnel>();
    console.ios = ConsoleView<IosHandle>::of({"udid-1", nullptr, tunnel2});
    tick();
    EXPECT_EQ(ios->tunnel_handle, tunnel2);

    console.ios = ConsoleView<IosHandle>::none();
    tick();
    EXPECT_FALSE(ios);
}

TEST_F(Sessions, FollowLoopTicksAtOnceAndEndsOnCancel) {
    auto shared = std::make_shared<Shared>(ex());
    FakeConsole console;
    console.android = ConsoleView<AndroidHandle>::of({"phone-a", fake_control(), {1, 1}});
    velmora_base::CancellationToken token;
    // Ticks every 20 ms and follows Android alone. `console` and `token` are locals of the test,
    // so the loop has to end before the test returns.
    auto done = asio::co_spawn(ex(), Shared::follow_host(shared, console.hooks(false), token, 20ms), asio::use_future);
    // Waits at most 200 * 5 ms = 1 s for three ticks, which take about 40 ms when the first comes
    // at once.
    for (int i = 0; i < 200 && console.android_calls < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(console.android_calls, 3);
    token.cancel();
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
    // Cancelling ends the following but leaves the adopted session in its slot.
    EXPECT_TRUE(shared->android_session->value);
}

using Frames = Loop;

TEST_F(Frames, NoConsoleAnswersNothingAtOnce) {
    MirrorFrames frames;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(frames.get(10s)));
    // The bound is half of the 10 s limit, so passing it shows that the call did not wait for a
    // reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Frames, SilentConsoleTimesOutAndLeavesNothingPending) {
    std::vector<std::uint64_t> asked;
    MirrorFrames frames([&](std::uint64_t id) { asked.push_back(id); });
    EXPECT_FALSE(run(frames.get(30ms)));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(frames.pending_count(), 0u);
    // The id was real but its wait is over. Neither this reply nor the one for an unknown id may
    // create an entry in the pending map.
    frames.deliver(asked[0], "late", std::nullopt);  // ignored
    frames.deliver(999999999, "never issued", std::nullopt);
    EXPECT_EQ(frames.pending_count(), 0u);
}

TEST_F(Frames, RepliesReachTheirOwnWaiters) {
    std::mutex m;
    std::vector<std::uint64_t> asked;
    // The callback runs on the loop thread while the test thread reads the ids, hence the mutex.
    MirrorFrames frames([&](std::uint64_t id) {
        std::lock_guard l(m);
        asked.push_back(id);
    });
    auto a = asio::co_spawn(ex(), frames.get(5s), asio::use_future);
    auto b = asio::co_spawn(ex(), frames.get(5s), asio::use_future);
    // Both requests must be open before either is answered. The poll gives up after 400 * 5 ms = 2
    // s, well within the 5 s the waiters allow.
    for (int i = 0; i < 400 && frames.pending_count() < 2; ++i) std::this_thread::sleep_for(5ms);
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard l(m);
        ids = asked;
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    // Ids start at 1, so 0 is not handed out.
    EXPECT_GE(ids[0], 1u);
    // Answer from a host thread, as the reply command does.
    std::thread host([&] {
        // Answers in the reverse order of asking, so matching replies by arrival would hand out
        // the wrong frames.
        frames.deliver(ids[1], "BBBB", std::nullopt);
        frames.deliver(ids[0], "AAAA", "canvas 2x2");
    });
    host.join();
    auto fa = a.get();
    auto fb = b.get();
    ASSERT_TRUE(fa && fb);
    // The waiter that asked first got the first id.
    std::set<std::string> got{fa->data, fb->data};
    EXPECT_EQ(got, (std::set<std::string>{"AAAA", "BBBB"}));
    // Either future may hold either frame, since the test does not fix which coroutine asked
    // first. The data decides which one to check for the diagnosis.
    auto& first = fa->data == "AAAA" ? *fa : *fb;
    auto& second = fa->data == "AAAA" ? *fb : *fa;
    EXPECT_EQ(first.diag, "canvas 2x2");
    // A reply without a diagnosis reaches the waiter as an empty text.
    EXPECT_EQ(second.diag, "");
    EXPECT_EQ(frames.pending_count(), 0u);
}

TEST_F(Frames, ExplicitNoneAndSharedPendingMap) {
    MirrorFrames frames;
    MirrorFrames host_copy = frames;  // the host's copy shares the pending map
    // Set after the copy was made, so the copy has no callback and shares the pending map alone.
    // Delivering through it still ends the wait on `frames`.
    frames.request = [host_copy](std::uint64_t id) { host_copy.deliver(id, std::nullopt, "no canvas"); };
    // A reply without data gives no frame, even though it carries a diagnosis.
    EXPECT_FALSE(run(frames.get(5s)));
    EXPECT_EQ(host_copy.pending_count(), 0u);
}

}  // namespace
}  // namespace velmora_mcp::server_test
