// The copilot's console commands on the stand-in phone (a rendered chat as its
// screen), a fake iPhone layer and the stand-in model service.
#include "app_lib/copilot.hpp"
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"
#include "fake_app.hpp"
#include "fake_phone.hpp"
#include "ios_default_fakes.hpp"
#include "model_service.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_copilot/state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

namespace copilot_test {

using namespace app_lib;
namespace vb = velmora_base;
namespace vc = velmora_copilot;
using app_lib::testing::FakePhone;
using copilot_test::ModelService;

namespace {

// Runs the copilot commands from the console call down to the model request, with a fake phone or
// iPhone whose screen is a chat picture. A test fills a session slot and calls commands by name;
// the copilot captures the screen, reads the chat, remembers it under a key for that device and
// asks the judge and reply routes of a local model service. Later commands build on that memory,
// so the order of calls within a test matters: a draft needs an earlier reading, and a reset takes
// it away. Tests check the answers, the memory and the requests sent.
constexpr const char* SERIAL = "R58COPILOT";

// A missing picture gives an empty string and no error here, so a wrong name shows up later as a
// chat that cannot be read.
std::string chat_png(const std::string& name) {
    std::ifstream f(std::string(VELMORA_TESTING_DIR) + "/models/chats/" + name + ".png", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The iPhone layer as the copilot sees it: a tunnel screenshot that is missing, fails,
// is late or answers, and the general screenshot behind it.
class FakeIos final : public velmora_mcp_testing::DefaultScreenshots {
public:
    enum class Tunnel { none, error, late, png } tunnel = Tunnel::none;
    // The two sources return different bytes, which is how a test tells which of them supplied the
    // picture.
    std::string tunnel_bytes = "tunnel-png";
    std::string fallback_bytes = "fallback-png";

    vb::Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(
        std::string) override {
        co_return std::vector<std::uint8_t>(fallback_bytes.begin(), fallback_bytes.end());
    }
    vb::Task<std::optional<std::expected<std::vector<std::uint8_t>, std::string>>> tunnel_screenshot(std::string) override {
        using R = std::optional<std::expected<std::vector<std::uint8_t>, std::string>>;
        // The two layers mean different things: an empty optional says there is no tunnel, while
        // an error inside it says there is one and it failed.
        switch (tunnel) {
        case Tunnel::none: co_return R{};
        case Tunnel::error: co_return R{std::unexpected(std::string("tunnel closed"))};
        // After the wait this gives the same good picture as png does, so lateness is the one
        // reason to turn it down.
        case Tunnel::late: co_await vb::sleep_for(std::chrono::seconds(7)); break;
        case Tunnel::png: break;
        }
        co_return R{std::vector<std::uint8_t>(tunnel_bytes.begin(), tunnel_bytes.end())};
    }
};

class Copilot : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORA_OCR_MODELS", VELMORA_OCR_MODEL_DIR, 1);
        register_commands(router);
        // session_options() is shared by the whole process, so the real iPhone layer is kept here
        // and put back in TearDown; otherwise later tests would go on using this fixture's fake.
        saved_ios = session_options().ios;
        session_options().ios = velmora_mcp_testing::lend(ios);
    }
    void TearDown() override { session_options().ios = saved_ios; }

    // Waits for the answer without a time limit. The promise is shared with the callback, which
    // may still be finishing with it on another thread when get() returns.
    CommandResult call(std::string_view name, Json args = Json::object()) {
        auto answered = std::make_shared<std::promise<CommandResult>>();
        auto future = answered->get_future();
        router.invoke(name, std::move(args), CommandEnv{app, "main", {}}, [answered](CommandResult r) { answered->set_value(std::move(r)); });
        return future.get();
    }

    // Sets up one connected phone and makes it the current session. It may be called again within
    // a test to replace the phone, its screen and its window dump; a null dump leaves the entry
    // out altogether.
    void android(const std::string& serial, const std::string& png, Json window_dump = nullptr) {
        Json dev = {{"serial", serial}, {"state", "device"}, {"model", "Pixel"}};
        if (!window_dump.is_null()) dev["window_dump"] = window_dump;
        FakePhone::instance().reset(Json::array({dev}));
        std::ofstream(FakePhone::instance().phone_dir(serial) / "screen.png", std::ios::binary) << png;
        app->st->scrcpy_session->value = ScrcpySession{.serial = serial, .stop = make_stop_signal()};
    }

    // The settings as the console sends them, routes on the stand-in.
    static Json config(const ModelService& s, std::string judge_key, std::string reply_key = "") {
        // The two routes have different paths on one service, so the requests show which route was
        // asked. The keys are parameters because a route without one is refused or passed over.
        return Json{{"enabled", true}, {"auto", true}, {"opacity", 0.9}, {"candidate_count", 3}, {"relationship", "恋人"},
                    {"judge", {{"provider", "custom"}, {"base_url", s.url("/judge")}, {"api_key", judge_key}, {"model", ""}}},
                    {"reply", {{"base_url", s.url("/v1")}, {"api_key", reply_key}, {"model", "chat-test"}}},
                    {"screen", {{"me_on_right", true}}}};
    }

    // Takes no lock, so read it when no command is running.
    vc::CopilotState& memory() { return *app->st->copilot_state->value; }

    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    std::shared_ptr<FakeIos> ios = std::make_shared<FakeIos>();
    velmora_mcp::IosServices saved_ios;
    Router router;
};

// A full judge verdict whose values are traced in the tests: the legend's highest key, 9, comes
// back as danger_max, and reply_b with 0.8 puts the second drafted reply first.
Json kAnswers = Json::parse(R"({
    "literal_question": {"noul": 0.2}, "true_intent": {"choice": "confirm_you_care", "confidence": 0.8},
    "danger_level": {"score": 4, "legend": {"0": "", "9": ""}}, "should_reply_now": {"noul": 0.3},
    "best_action": {"choice": "check_history"}, "she_needs": {"choice": "care"}, "tension_resolved": {"noul": 0.1},
    "best_reply": {"probabilities": {"reply_a": 0.1, "reply_b": 0.8, "reply_c": 0.1}}})");

// Counts exact matches of the path; each comparison adds 0 or 1. The tests use the count to prove
// that the judge was not asked.
std::size_t judge_requests(const ModelService& s) {
    std::size_t n = 0;
    for (auto& r : s.requests()) n += r.path == "/judge";
    return n;
}

TEST(CopilotIme, TopOfTheInputMethodFrame) {
    using copilot::ime_top_in;
    // The first bracket pair of visibleFrame is left and top, so the keyboard's upper edge here is
    // 1413.
    std::string line = "  Window #3 Window{a1 u0 InputMethod}: ty=IME type=ime visible=true visibleFrame=[0,1413][1080,2400] x";
    EXPECT_EQ(ime_top_in(line), 1413.0f);
    EXPECT_EQ(ime_top_in("noise\r\n" + line + "\r\n"), 1413.0f);
    // The first input method line decides: it is hidden, so the visible one after it is not looked
    // at.
    EXPECT_EQ(ime_top_in("type=ime visible=false visibleFrame=[0,900][1080,2400]\n" + line), std::nullopt);
    // A top of 0 is taken as no answer, not as a keyboard that covers the whole screen.
    EXPECT_EQ(ime_top_in("type=ime visible=true visibleFrame=[0,0][1080,2400]"), std::nullopt);
    // The malformed frames from here on, with a missing bracket, no comma or letters for a number,
    // have to give no value and must not throw.
    EXPECT_EQ(ime_top_in("type=ime visible=true visibleFrame=0,1413][1080,2400]"), std::nullopt);
    EXPECT_EQ(ime_top_in("type=ime visible=true visibleFrame=[1413]"), std::nullopt);
    EXPECT_EQ(ime_top_in("type=ime visible=true visibleFrame=[0,abc][1080,2400]"), std::nullopt);
    EXPECT_EQ(ime_top_in("type=ime visible=true visibleFrame=[0, 1413.5 ][1080,2400]"), std::nullopt);  // cut at the space
    EXPECT_EQ(ime_top_in("type=ime visible=true visibleFrame=[0,1413.5][1080,2400]"), 1413.5f);
    EXPECT_EQ(ime_top_in("no such line\n"), std::nullopt);
    EXPECT_EQ(ime_top_in(""), std::nullopt);
}

TEST_F(Copilot, WithoutAPhoneNothingIsRead) {
    ModelService s("cp-none", Json::object());
    for (auto name : {"copilot_analyze", "copilot_transcript"}) {
        auto r = call(name, {{"config", config(s, "jk")}, {"auto", false}});
        EXPECT_EQ(r.error(), "Not connected") << name;
        // The kind is checked besides the text, so that callers can tell a missing connection
        // without comparing messages.
        EXPECT_EQ(r.error().kind, velmora_base::FailureKind::not_connected) << name;
    }
    EXPECT_TRUE(call("copilot_reset").value().is_null());
    // A draft works from the remembered chat and does not read the screen itself, so its complaint
    // is about the conversation and not about the connection.
    EXPECT_EQ(call("copilot_draft", {{"config", config(s, "jk")}}).error(), "there is no conversation to draft for yet");
    EXPECT_TRUE(s.requests().empty());
}

TEST_F(Copilot, ArgumentsAreCheckedFirst) {
    // No phone is connected in this test, yet each error is about an argument: arguments are
    // parsed before the session is looked at.
    EXPECT_EQ(call("copilot_draft", {{"config", {{"relationship", nullptr}}}}).error(),
              "invalid args `config` for command `copilot_draft`: invalid type: null, expected a string");
    // The message names the type that was found and not the text, so a key put in the wrong place
    // is not repeated in the error.
    EXPECT_EQ(call("copilot_analyze", {{"config", {{"judge", "sk-marker"}}}, {"auto", true}}).error(),
              "invalid args `config` for command `copilot_analyze`: invalid type: string, expected struct JevRoute");
    // An empty config is accepted, since the complaint is about auto; a null inside it, as in the
    // first case, is not.
    EXPECT_EQ(call("copilot_analyze", {{"config", Json::object()}}).error(),
              "invalid args `auto` for command `copilot_analyze`: command copilot_analyze missing required key auto");
    EXPECT_EQ(call("copilot_test_route", {{"config", Json::object()}}).error(),
              "invalid args `route` for command `copilot_test_route`: command copilot_test_route missing required key route");
}

TEST_F(Copilot, KeyboardProbe) {
    // The probe reads the window dump and not the picture, so the screen file can stay empty. The
    // junk line shows that unrelated output is passed over.
    android(SERIAL, "", "junk line\n  mInputMethodWindow type=ime visible=true visibleFrame=[0,1413][1080,2400] more\n");
    EXPECT_EQ(vb::block_on(copilot::android_keyboard_top(app->st)), 1413.0f);
    android(SERIAL, "");
    EXPECT_EQ(vb::block_on(copilot::android_keyboard_top(app->st)), std::nullopt);
    android(SERIAL, "", "hang");
    auto saved = copilot::options().keyboard_probe_limit;
    // Shortened so that the hanging dump is given up after 1.5 seconds. The bound of 30 seconds
    // below is loose on purpose, to allow for a slow machine.
    copilot::options().keyboard_probe_limit = std::chrono::milliseconds(1500);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vb::block_on(copilot::android_keyboard_top(app->st)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    copilot::options().keyboard_probe_limit = saved;
}

TEST_F(Copilot, IphoneScreenshotsTryTheTunnelFirst) {
    app->st->ios_session->value = IosSession{.udid = "00008110", .stop = make_stop_signal(), .screen_source = "tunnel"};
    EXPECT_EQ(vb::block_on(copilot::session_key(app->st)), "ios:00008110");
    ios->tunnel = FakeIos::Tunnel::png;
    EXPECT_EQ(*vb::block_on(copilot::capture_png(app->st)), "tunnel-png");
    ios->tunnel = FakeIos::Tunnel::none;
    EXPECT_EQ(*vb::block_on(copilot::capture_png(app->st)), "fallback-png");
    ios->tunnel = FakeIos::Tunnel::error;
    EXPECT_EQ(*vb::block_on(copilot::capture_png(app->st)), "fallback-png");
    ios->tunnel = FakeIos::Tunnel::late;
    auto saved = copilot::options().tunnel_limit;
    // The late tunnel needs 7 seconds and the limit is 300 ms. The bound of 5 seconds below lies
    // between them, so waiting the tunnel out would fail the test.
    copilot::options().tunnel_limit = std::chrono::milliseconds(300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(*vb::block_on(copilot::capture_png(app->st)), "fallback-png");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    copilot::options().tunnel_limit = saved;
    // The Android slot wins the key when both are filled.
    app->st->scrcpy_session->value = ScrcpySession{.serial = SERIAL, .stop = make_stop_signal()};
    EXPECT_EQ(vb::block_on(copilot::session_key(app->st)), std::string("android:") + SERIAL);
}

TEST_F(Copilot, IphoneChatThroughTheTunnel) {
    app->st->ios_session->value = IosSession{.udid = "00008110", .stop = make_stop_signal(), .screen_source = "tunnel"};
    ios->tunnel = FakeIos::Tunnel::png;
    ios->tunnel_bytes = chat_png("chat_en");
    ModelService s("cp-ios", Json::object());
    auto r = call("copilot_transcript", {{"config", config(s, "")}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["title"], "Team");
    ASSERT_EQ((*r)["screen"].size(), 4u);
    // Nothing was remembered before this reading, so the merged conversation is exactly what is on
    // the screen.
    EXPECT_EQ((*r)["screen"], (*r)["messages"]);
    EXPECT_EQ((*r)["messages"][1]["from"], "me");
    EXPECT_EQ(memory().current_key, "ios:00008110");
    // Reading the transcript records the device but leaves no signature: a signature marks an
    // analysed chat, and without one a later analysis is not cut short as unchanged.
    EXPECT_TRUE(memory().last_signature.empty());
}

TEST_F(Copilot, AnalyseRememberDraftAndReset) {
    android(SERIAL, chat_png("chat_zh_half"));
    // The service first answers the judge route with an error object that has no answers in it,
    // for the failing run below.
    ModelService s("cp-android", Json{{"judge_reply", {{"error", "quota"}}},
                                      {"content", R"(["你是说周六中午吃饭吗？", "我记得，周六中午", "抱歉，再提醒我一下"])"}});
    Json cfg = config(s, "jk");

    // The user spoke last: an automatic run waits, and asks nobody.
    auto waiting = call("copilot_analyze", {{"config", cfg}, {"auto", true}});
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ((*waiting)["status"], "waiting");
    EXPECT_EQ((*waiting)["title"], "小林");
    EXPECT_EQ((*waiting)["transcript"].size(), 4u);
    EXPECT_TRUE((*waiting)["analysis"].is_null());
    EXPECT_TRUE((*waiting)["message"].is_null());
    EXPECT_EQ(judge_requests(s), 0u);

    // A judge reply without answers fails the run and stores nothing.
    auto failed = call("copilot_analyze", {{"config", cfg}, {"auto", false}});
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["status"], "error");
    EXPECT_EQ((*failed)["message"], "the judge returned no answers");
    EXPECT_TRUE((*failed)["analysis"].is_null());
    EXPECT_EQ((*failed)["transcript"].size(), 4u);
    // Had the failed run left a signature, the retry on the same screen would be reported as
    // unchanged and the judge would not be asked again.
    EXPECT_TRUE(memory().last_signature.empty());

    s.set(Json{{"answers", kAnswers}, {"content", R"(["你是说周六中午吃饭吗？", "我记得，周六中午", "抱歉，再提醒我一下"])"}});
    auto ok = call("copilot_analyze", {{"config", cfg}, {"auto", false}});
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["status"], "ok");
    EXPECT_EQ((*ok)["analysis"]["true_intent"], "confirm_you_care");
    EXPECT_EQ((*ok)["analysis"]["danger_max"], 9.0);
    // The failed run and this one make two; the waiting run sent none.
    EXPECT_EQ(judge_requests(s), 2u);
    auto again = call("copilot_analyze", {{"config", cfg}, {"auto", false}});
    EXPECT_EQ((*again)["status"], "unchanged");
    EXPECT_EQ((*again)["analysis"], (*ok)["analysis"]);
    // Still two: the unchanged screen is answered from the stored analysis.
    EXPECT_EQ(judge_requests(s), 2u);

    // The draft uses the remembered chat and the stored analysis; the judge ranks it.
    auto drafted = call("copilot_draft", {{"config", cfg}});
    ASSERT_TRUE(drafted) << drafted.error();
    // The judge gave reply_b 0.8, so the second of the three candidates comes first and carries
    // that score.
    EXPECT_EQ((*drafted)[0], (Json{{"text", "我记得，周六中午"}, {"score", 0.8}}));
    EXPECT_EQ(drafted->size(), 3u);
    // Requests are counted from the start of the test: 0 and 1 went to the judge, so 2 is the
    // draft's request for replies, and its second message must carry the stored analysis.
    auto sent = Json::parse(s.requests()[2].body);
    EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("- 对方真实意图：confirm_you_care"), std::string::npos);

    EXPECT_EQ(*call("copilot_test_route", {{"config", cfg}, {"route", "judge"}}), "answered, but without a usable value");
    auto before = s.requests().size();
    // The route name is matched exactly. Anything but "judge", even in another letter case, goes
    // to the reply route, as the paths below confirm.
    for (auto route : {"reply", "", "Judge", "JUDGE"}) {
        auto r = call("copilot_test_route", {{"config", cfg}, {"route", route}});
        ASSERT_TRUE(r) << route << ": " << r.error();
    }
    for (std::size_t i = before; i < s.requests().size(); ++i) EXPECT_EQ(s.requests()[i].path, "/v1/chat/completions");

    EXPECT_TRUE(call("copilot_reset")->is_null());
    EXPECT_EQ(call("copilot_draft", {{"config", cfg}}).error(), "there is no conversation to draft for yet");
    // The reset clears the conversation, but the key still names the phone.
    EXPECT_EQ(memory().current_key, std::string("android:") + SERIAL);
}

TEST_F(Copilot, DeviceSwitchDuringAJudgeCallStoresNothing) {
    // The verdict arrives after another phone's reading: it is not stored for that phone.
    android(SERIAL, chat_png("chat_zh_half"));
    ModelService s("cp-switch", Json::object());
    Json cfg = config(s, "jk");
    // The scripted delay holds the judge's reply back long enough for the other phone's reading to
    // arrive. An empty answers object still counts as a verdict, unlike a reply with no answers at
    // all, so the run ends with ok.
    s.set(Json{{"answers", kAnswers}, {"script", {{"/judge", Json::array({Json{{"status", 200}, {"delay", 5},
                                                                                  {"body", R"({"answers": {}})"}}})}}}});
    auto judged_before = judge_requests(s);
    // The command runs on a second thread because call() blocks. The lambda borrows cfg and the
    // fixture by reference, which is sound because the future is waited for before they go, even
    // if the ASSERT below returns early.
    auto run = std::async(std::launch::async, [&] { return call("copilot_analyze", {{"config", cfg}, {"auto", false}}); });
    // Once the judge's request has arrived, the first phone's chat has been read and the command
    // is waiting, so the switch falls inside the call and not before it. The long limit leaves
    // time for reading the picture.
    ASSERT_TRUE(app_lib::testing::eventually([&] { return judge_requests(s) == judged_before + 1; }, std::chrono::seconds(120)));
    // Storing a reading under another key is what a change of phone amounts to for the memory.
    copilot::absorb(*app->st, "android:OTHER", vc::Reading{{{vc::Side::other, "hi"}}, std::nullopt});
    auto switched = run.get();
    ASSERT_TRUE(switched);
    // The caller still gets its verdict; what must not happen is that it is stored under the new
    // phone.
    EXPECT_EQ((*switched)["status"], "ok");
    EXPECT_EQ(memory().current_key, "android:OTHER");
    EXPECT_TRUE(memory().last_signature.empty());
    EXPECT_FALSE(memory().last_analysis.has_value());
}

TEST_F(Copilot, NoJudgeKeyStillRemembersTheChat) {
    android(SERIAL, chat_png("chat_zh_half"));
    // The replies come as a numbered list and not as a JSON array, and the draft has to drop the
    // numbers.
    ModelService s("cp-nokey", Json{{"content", "1. 好\n2. 行\n3. 可以"}});
    Json cfg = config(s, "", "rk");
    auto ok = call("copilot_analyze", {{"config", cfg}, {"auto", false}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["status"], "ok");
    EXPECT_TRUE((*ok)["analysis"].is_null());
    auto again = call("copilot_analyze", {{"config", cfg}, {"auto", false}});
    // The signature is stored even when no judge was asked, so a second look at the same screen is
    // recognised without an analysis.
    EXPECT_EQ((*again)["status"], "unchanged");
    EXPECT_TRUE((*again)["analysis"].is_null());
    auto drafted = call("copilot_draft", {{"config", cfg}});
    ASSERT_TRUE(drafted) << drafted.error();
    // With no judge to rank them, the replies keep the order of the model's text and each scores
    // 0.
    EXPECT_EQ(*drafted, Json::parse(R"([{"text":"好","score":0.0},{"text":"行","score":0.0},{"text":"可以","score":0.0}])"));
    EXPECT_EQ(judge_requests(s), 0u);
    Json none = config(s, "", "");
    // Each command names the route whose key is missing, so the user knows which setting to fill
    // in.
    EXPECT_EQ(call("copilot_draft", {{"config", none}}).error(), "the reply route has no API key");
    EXPECT_EQ(call("copilot_test_route", {{"config", none}, {"route", "judge"}}).error(), "the judge route has no API key");
}

}  // namespace

}  // namespace copilot_test
