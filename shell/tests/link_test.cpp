// The link against a scripted application: channels and answers as a page sees them.
#include "platform/link.hpp"

#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

namespace link_test {

using namespace app_lib;
using namespace app_lib::platform;
namespace vb = velmora_base;

namespace {

// The scripted application: the command's name picks the answer, and a name it does not list falls
// through to the channel path, which needs an "onFrame" argument.
class Hooks final : public LinkHooks {
public:
    // The server takes the hooks when it starts, so this can only be set afterwards. It stays null
    // in the tests that never send "progress", the one command that uses it.
    LinkServer* link = nullptr;
    void invoke(const std::string& window, const std::string& cmd, Json args,
                std::function<std::shared_ptr<Channel>(const Json&)> channels, Responder answer) override {
        if (cmd == "ping") return answer(Json(nullptr));
        if (cmd == "plain_failure") return answer(std::unexpected(std::string("Not connected")));
        // The same error path as above, but with a kind beside the text; the two commands differ
        // only in that, so the tests can compare the shapes a page gets.
        if (cmd == "kind_failure")
            return answer(std::unexpected(vb::Failure{vb::FailureKind::receiver_missing, "failed to start uxplay"}));
        // Both events go out before the answer, so a page of the file manager sees its event
        // first. The one for "settings" carries the id "elsewhere", which would show up in another
        // window's output if events were not kept apart.
        if (cmd == "progress") {
            link->emit_to("file-manager", "fm-progress", Json{{"id", "t1"}, {"state", "running"}});
            link->emit_to("settings", "fm-progress", Json{{"id", "elsewhere"}});
            return answer(Json(nullptr));
        }
        // There is no application behind these hooks, hence the null; the window and the channel
        // factory are what this command has to offer.
        CommandEnv env{nullptr, window, std::move(channels)};
        auto ch = channel_arg(args, "onFrame", cmd, env);
        // A bad channel argument becomes the call's failure. Otherwise a message, raw bytes and
        // ready-made JSON text go out in that order; the bytes are given with their length, 3,
        // since a literal read up to its first zero would be empty.
        if (!ch) return answer(std::unexpected(ch.error()));
        (*ch)->send(Json{{"event", "config"}});
        (*ch)->send_bytes(std::string("\x00\x01\xff", 3));
        (*ch)->send_json(R"({"event":"packet","data":{"key":true}})");
        // Answered last on purpose: the test checks that what was sent on the channel before the
        // answer also arrives before it.
        answer(Json::array({1080, 2400}));
    }
    void shell_call(const std::string&, const std::string&, Json, std::function<std::shared_ptr<Channel>(const Json&)>,
                    Responder answer) override { answer(Json(nullptr)); }
};

// Runs the link client as a child process in the given mode, waits for it to exit and returns what
// it printed, one entry a line. The URL is the "main" window's in each mode.
std::vector<std::string> page_sees(LinkServer& link, const std::string& cmd, const char* mode = "channel",
                                   std::vector<std::string> more = {}) {
    vb::Command c{.program = "/usr/bin/python3",
                  .args = {std::string(VELMORA_TESTING_DIR) + "/shell/link_client.py", mode, link.entry_url("main"), cmd},
                  .in = vb::Stdio::null};
    // Extra arguments follow the command, which is where the "invoke" mode takes the call's JSON
    // arguments.
    c.args.insert(c.args.end(), more.begin(), more.end());
    auto out = vb::block_on(vb::run_output(c));
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    std::vector<std::string> lines;
    // Without a result there is no output to read, so the caller gets an empty list and its
    // comparison fails too. A client that ran but exited with an error still has its lines
    // returned, which helps to see how far it got.
    if (!out) return lines;
    std::string_view rest = out->out;
    // "a\nb\n" gives "a" and "b" with no empty entry for the final newline; a last line without a
    // newline is kept as well.
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    return lines;
}

}  // namespace

TEST(Link, ChannelMessagesAndBytesReachThePageBeforeTheAnswer) {
    Hooks hooks;
    auto link = LinkServer::start(0, hooks);
    ASSERT_TRUE(link) << link.error();
    auto lines = page_sees(**link, "connect_device");
    // The binary frame is the channel's number in four bytes, highest first, then the data:
    // 00000007 for channel 7, followed by 00 01 ff. The order of the lines is part of the check.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"type": "channel", "channel": 7, "message": {"event": "config"}})",
                         R"({"binary": "000000070001ff"})",
                         R"({"type": "channel", "channel": 7, "message": {"event": "packet", "data": {"key": true}}})",
                         R"({"type": "response", "id": 1, "ok": true, "value": [1080, 2400]})",
                     }));
    (*link)->stop();
}

TEST(Link, AnEventForOneWindowReachesOnlyThatWindowsPages) {
    Hooks hooks;
    auto link = LinkServer::start(0, hooks);
    ASSERT_TRUE(link) << link.error();
    // Has to be set before the client runs, since "progress" sends its events through it.
    hooks.link = link->get();
    auto lines = page_sees(**link, "progress", "windows");
    // Both windows make the call, yet only the file manager's page gets an event, and only the one
    // meant for it. Main gets its answer alone.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(file-manager: {"type": "event", "event": "fm-progress", "payload": {"id": "t1", "state": "running"}})",
                         R"(file-manager: {"type": "response", "id": 1, "ok": true, "value": null})",
                         R"(main: {"type": "response", "id": 2, "ok": true, "value": null})",
                     }));
    (*link)->stop();
}

// A failure the console acts on carries its kind beside the text; any other failure
// keeps the shape every reader knows, with no kind at all.
TEST(Link, AFailuresKindRidesBesideItsText) {
    Hooks hooks;
    auto link = LinkServer::start(0, hooks);
    ASSERT_TRUE(link) << link.error();
    // The kind travels as "receiver-missing", with a hyphen, while the enumerator has an
    // underscore; readers compare the former.
    EXPECT_EQ(page_sees(**link, "kind_failure", "invoke", {"{}"}),
              (std::vector<std::string>{R"({"type": "response", "id": 1, "ok": false, "kind": "receiver-missing", )"
                                        R"("error": "failed to start uxplay"})"}));
    EXPECT_EQ(page_sees(**link, "plain_failure", "invoke", {"{}"}),
              (std::vector<std::string>{R"({"type": "response", "id": 1, "ok": false, "error": "Not connected"})"}));
    (*link)->stop();
}

// Messages the link cannot read used to vanish: no answer, no log line. Each now gets
// an answer naming what was wrong, with the message's id when it had one (so the call
// fails instead of waiting), the link goes on serving the page, and each page is
// logged once, however many it sends.
TEST(Link, UnreadableMessagesAreAnsweredAndLoggedOncePerPage) {
    // Four texts go in, but five refusals are expected: the last answers a binary frame from the
    // client. A normal call with id 99 follows, to show that the page is still served.
    Hooks hooks;
    auto link = LinkServer::start(0, hooks);
    ASSERT_TRUE(link) << link.error();
    const Json texts = Json::array({R"({"type":"invoke",)", R"([{"type":"invoke","id":1}])",
                                    R"({"type":"bogus","id":7})", R"({"type":"listen","id":"x"})"});
    ::testing::internal::CaptureStderr();
    // Two runs make two pages, so the log should hold two lines for ten refused messages.
    auto lines = page_sees(**link, texts.dump(), "unreadable");
    auto again = page_sees(**link, texts.dump(), "unreadable");
    const std::string log = ::testing::internal::GetCapturedStderr();
    (*link)->stop();

    struct Want {
        Json id;
        std::string error;  // ending in ": ": the start of the text
    };
    const Want want[] = {
        {nullptr, "unreadable message: not JSON: "},
        {nullptr, "unreadable message: not a JSON object"},
        {7, "unreadable message: unknown type \"bogus\""},
        {"x", "unreadable message: \"listen\" needs an \"event\" name"},
        {nullptr, "unreadable message: a binary frame (the link reads JSON texts)"},
    };
    for (const auto& seen : {lines, again}) {
        // Fatal, because the loop below indexes the lines by the table's positions. The one line
        // more is the answer to call 99.
        ASSERT_EQ(seen.size(), std::size(want) + 1) << ::testing::PrintToString(seen);
        for (std::size_t i = 0; i < std::size(want); ++i) {
            auto m = Json::parse(seen[i]);
            EXPECT_EQ(m["type"], "response") << seen[i];
            EXPECT_EQ(m["id"], want[i].id) << seen[i];
            EXPECT_EQ(m["ok"], false) << seen[i];
            const auto error = m["error"].get<std::string>();
            if (want[i].error.ends_with(": "))
                EXPECT_TRUE(error.starts_with(want[i].error)) << seen[i];
            else
                EXPECT_EQ(error, want[i].error) << seen[i];
        }
        EXPECT_EQ(seen.back(), R"({"type": "response", "id": 99, "ok": true, "value": null})");
    }
    // The reason logged is that of the page's first bad message, the broken JSON; the other kinds
    // are answered but never logged.
    const std::string line = "[link] a page of window \"main\" sent an unreadable message (not JSON); more from it are "
                             "not logged\n";
    // Counts the lines by their common start, whatever reason they give, so a second line from the
    // same page would show even if worded differently.
    std::size_t count = 0;
    for (auto at = log.find("[link] a page"); at != std::string::npos; at = log.find("[link] a page", at + 1)) ++count;
    EXPECT_EQ(count, 2u) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // No byte of a message reaches the log.
    EXPECT_EQ(log.find("bogus"), std::string::npos) << log;
}

}  // namespace link_test
