// The MCP host bridge: the agent server started and stopped by the console, its
// hooks, frame requests answered by a test console, and an agent (the official MCP
// client) that adopts the console's Android session and taps through it.
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "fake_phone.hpp"
#include "velmora_base/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace mcp_bridge_test {

using namespace app_lib;
using namespace app_lib::testing;
namespace vb = velmora_base;

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        register_commands(router);
        session_options().mcp_options = [this] {
            velmora_mcp::ServerOptions o;
            o.follow_tick = std::chrono::milliseconds(100);
            o.on_listening = [this](std::uint16_t port) {
                std::lock_guard lock(mutex);
                listening.push_back(port);
            };
            return o;
        };
    }
    void TearDown() override {
        (void)call("stop_mcp_server");
        (void)call("disconnect_device");
        // The server threads end on their own after the stop; none may outlive the test.
        EXPECT_TRUE(eventually([] { return running_mcp_servers() == 0; }));
        session_options().mcp_options = [] { return velmora_mcp::ServerOptions{}; };
    }

    CommandResult call(std::string_view name, Json args = Json::object(), std::shared_ptr<Channel> channel = nullptr) {
        std::promise<CommandResult> answered;
        auto future = answered.get_future();
        auto shared = std::make_shared<std::promise<CommandResult>>(std::move(answered));
        CommandEnv env{app, "main", [channel](const Json&) { return channel; }};
        router.invoke(name, std::move(args), std::move(env), [shared](CommandResult r) { shared->set_value(std::move(r)); });
        return future.get();
    }

    std::vector<std::uint16_t> ports() {
        std::lock_guard lock(mutex);
        return listening;
    }

    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
    std::mutex mutex;
    std::vector<std::uint16_t> listening;
};

class NullChannel final : public Channel {
public:
    bool send(const Json&) override { return true; }
    bool send_bytes(std::string_view) override { return true; }
    bool send_json(std::string_view) override { return true; }
};

bool accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
}

}  // namespace

// Port 0 lets the server take any free port, which it reports; the second start names
// a port this test holds, so a server that wrongly started on it could not listen.
TEST_F(Bridge, OneServerForTwoStarts) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t other = held.local_endpoint().port();
    EXPECT_TRUE(call("start_mcp_server", {{"port", 0}}).value().is_null());
    EXPECT_TRUE(call("start_mcp_server", {{"port", other}}).value().is_null());
    ASSERT_TRUE(eventually([&] { return !ports().empty(); }));
    const std::uint16_t p1 = ports()[0];
    EXPECT_NE(p1, 0);
    EXPECT_EQ(ports(), std::vector<std::uint16_t>{p1});
    EXPECT_EQ(app->st->mcp_server->value.port, 0);
    EXPECT_EQ(call("get_mcp_status").value(), true);
    EXPECT_TRUE(accepts(p1));

    // Stop, then start again: the old port closes, the new server listens.
    EXPECT_TRUE(call("stop_mcp_server").value().is_null());
    EXPECT_EQ(call("get_mcp_status").value(), false);
    ASSERT_TRUE(eventually([&] { return !accepts(p1); }));
    EXPECT_TRUE(call("start_mcp_server", {{"port", 0}}).value().is_null());
    ASSERT_TRUE(eventually([&] { return ports().size() == 2; }));
    EXPECT_TRUE(accepts(ports()[1]));
}

TEST_F(Bridge, ABindThatFailsLeavesNoServerBehind) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    auto port = taken.local_endpoint().port();
    ::testing::internal::CaptureStderr();
    // The console hears why, and the recorded server is already cleared when it does,
    // so the user's next start can succeed.
    auto refused = call("start_mcp_server", {{"port", port}});
    ASSERT_FALSE(refused);
    const std::string why =
        "the MCP server cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use";
    EXPECT_EQ(refused.error(), why);
    EXPECT_EQ(call("get_mcp_status").value(), false);
    ASSERT_TRUE(eventually([] { return running_mcp_servers() == 0; }));
    auto err = ::testing::internal::GetCapturedStderr();
    // One line of the server's says it.
    EXPECT_NE(err.find("[mcp] server error: " + why + "\n"), std::string::npos) << err;
    std::size_t lines = 0;
    for (auto at = err.find("[mcp] "); at != std::string::npos; at = err.find("[mcp] ", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    taken.close();
    EXPECT_TRUE(call("start_mcp_server", {{"port", 0}}).value().is_null());
    ASSERT_TRUE(eventually([&] { return ports().size() == 1; }));
    EXPECT_EQ(call("get_mcp_status").value(), true);
}

TEST_F(Bridge, FrameRequestsAreAnsweredByTheConsole) {
    auto hooks = make_host_hooks(app);
    // The test console: answers every "mcp-frame-request" it sees once.
    std::atomic<bool> done{false};
    std::thread console([&] {
        std::size_t seen = 0;
        while (!done) {
            std::vector<std::pair<std::string, std::string>> emitted;
            {
                std::lock_guard lock(app->mutex);
                emitted = app->emitted;
            }
            for (; seen < emitted.size(); ++seen) {
                if (emitted[seen].first != "mcp-frame-request") continue;
                auto id = Json::parse(emitted[seen].second).get<std::uint64_t>();
                Json args{{"id", id}, {"diag", "canvas 320x240"}};
                args["data"] = seen == 0 ? Json("iVBORw0KGgo=") : Json(nullptr);
                (void)call("mcp_frame_reply", args);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto frame = vb::block_on(hooks.frames.get(std::chrono::seconds(10)));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "iVBORw0KGgo=");
    EXPECT_EQ(frame->diag, "canvas 320x240");
    // No data: the waiting tool gets no frame.
    EXPECT_FALSE(vb::block_on(hooks.frames.get(std::chrono::seconds(10))));
    done = true;
    console.join();
    EXPECT_EQ(app->state().mirror_frames.pending_count(), 0u);
    // A reply nobody waits for is ignored.
    EXPECT_TRUE(call("mcp_frame_reply", {{"id", 999}, {"data", nullptr}, {"diag", nullptr}}).value().is_null());
}

TEST_F(Bridge, HooksSeeTheConsoleAndAskItToConnect) {
    auto hooks = make_host_hooks(app);
    hooks.ask_connect_android("R58M123");
    hooks.ask_connect_ios("00008110-001A");
    {
        std::lock_guard lock(app->mutex);
        ASSERT_EQ(app->emitted.size(), 2u);
        EXPECT_EQ(app->emitted[0].first, "mcp-connect-device");
        EXPECT_EQ(app->emitted[0].second, R"({"platform":"android","serial":"R58M123"})");
        EXPECT_EQ(app->emitted[1].second, R"({"platform":"ios","serial":"00008110-001A"})");
    }
    EXPECT_FALSE(hooks.current_android().handle);
    EXPECT_FALSE(hooks.current_ios().handle);
    {
        std::lock_guard lock(app->st->text_default->mutex);
        app->st->text_default->value = TextInputMethod::Lectrix;
    }
    EXPECT_EQ(hooks.text_method(), TextInputMethod::Lectrix);
    // A slot that the console holds locked is busy, not waited for.
    auto guard = vb::block_on(app->st->scrcpy_session->mutex.lock());
    EXPECT_TRUE(hooks.current_android().busy);
}

TEST_F(Bridge, AnAgentAdoptsTheConsolesSessionAndTaps) {
    FakePhone::instance().reset(Json::array({{{"serial", "R58M123"}, {"state", "device"}}}));
    session_options().scrcpy_port = 0;
    app->resources = FakePhone::instance().resource_dir();
    auto connected = call("connect_device",
                          {{"serial", "R58M123"},
                           {"onFrame", "__CHANNEL__:1"},
                           {"settings", {{"max_size", 0}, {"max_fps", 30}, {"video_bit_rate", 1000000}, {"video_codec", "h264"}, {"audio", false}}}},
                          std::make_shared<NullChannel>());
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(call("start_mcp_server", {{"port", 0}}));
    ASSERT_TRUE(eventually([&] { return !ports().empty(); }));
    const auto port = ports()[0];

    auto node_dir = std::string(VELMORA_SOURCE_DIR) + "/shell/tests/node";
    vb::Command agent{.program = "node",
                      .args = {node_dir + "/agent_tap.mjs", std::to_string(port), "1000", "0.5", "0.5"},
                      .in = vb::Stdio::null};
    agent.cwd = node_dir;
    auto out = vb::block_on(vb::run_output(agent));
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->status.success()) << out->err;
    auto result = Json::parse(out->out);
    EXPECT_FALSE(result.value("isError", false)) << out->out;

    ASSERT_TRUE(eventually([&] { return FakePhone::instance().control_log("R58M123").size() >= 2; }));
    auto c = FakePhone::instance().control_log("R58M123");
    EXPECT_EQ(c[0]["type"], "touch");
    EXPECT_EQ(c[0]["action"], 0);
    EXPECT_EQ(c[0]["x"], 160);
    EXPECT_EQ(c[0]["y"], 120);
    EXPECT_EQ(c[1]["action"], 1);
}

// A long replay the agent started through the console's session stops with the
// server: once stop_mcp_server has answered, the phone takes no more input from it.
TEST_F(Bridge, StoppingTheServerEndsARunningReplay) {
    FakePhone::instance().reset(Json::array({{{"serial", "R58M123"}, {"state", "device"}}}));
    session_options().scrcpy_port = 0;
    app->resources = FakePhone::instance().resource_dir();
    auto connected = call("connect_device",
                          {{"serial", "R58M123"},
                           {"onFrame", "__CHANNEL__:1"},
                           {"settings", {{"max_size", 0}, {"max_fps", 30}, {"video_bit_rate", 1000000}, {"video_codec", "h264"}, {"audio", false}}}},
                          std::make_shared<NullChannel>());
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(call("start_mcp_server", {{"port", 0}}));
    ASSERT_TRUE(eventually([&] { return !ports().empty(); }));
    const auto port = ports()[0];

    auto node_dir = std::string(VELMORA_SOURCE_DIR) + "/shell/tests/node";
    vb::Command agent{.program = "node",
                      .args = {node_dir + "/agent_macro.mjs", std::to_string(port), "1000"},
                      .in = vb::Stdio::null};
    agent.cwd = node_dir;
    auto run = std::async(std::launch::async, [agent] { return vb::block_on(vb::run_output(agent)); });

    // Two taps recorded, then the replay under way: several passes reached the phone.
    auto log_size = [] { return FakePhone::instance().control_log("R58M123").size(); };
    ASSERT_TRUE(eventually([&] { return log_size() >= 16; }, std::chrono::seconds(60)));
    ASSERT_TRUE(call("stop_mcp_server"));
    // What was already on its way is read; after that nothing more arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after_stop = log_size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(log_size(), after_stop);

    auto out = run.get();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.success()) << out->err;
    EXPECT_NE(out->out.find("playing\n"), std::string::npos) << out->out;
    EXPECT_EQ(out->out.find("Played macro"), std::string::npos) << out->out;
}

}  // namespace mcp_bridge_test
