// Judge, ranking, drafting and the route tests against the stand-in model service:
// what is sent (checked by an independent JSON writer and golden files) and what the
// answers become.
#include "velmora_copilot/judge_client.hpp"
#include "velmora_copilot/reply.hpp"

#include "model_service.hpp"

#include <gtest/gtest.h>

namespace velmora_copilot::routes_test {
namespace {
namespace vb = velmora_base;
using copilot_test::ModelService;
using nlohmann::json;

Msg me(std::string t) { return {Side::me, std::move(t)}; }
Msg other(std::string t) { return {Side::other, std::move(t)}; }

const std::vector<Msg> kChat = {other("你昨天说的那件事呢？"), me("哪件事"), other("你又忘了")};

// Judge and reply routes on one stand-in: the custom judge URL and the reply base
// share its scheme, host and port.
CopilotConfig routes(const ModelService& s, std::string judge_key, std::string reply_key) {
    CopilotConfig c;
    // The judge URL is called as it stands, while the reply base gets /chat/completions appended,
    // as the logged paths show.
    c.judge = JevRoute{"custom", s.url("/judge"), std::move(judge_key), "jev-test"};
    c.reply = ReplyRoute{s.url("/v1"), std::move(reply_key), "chat-test"};
    c.relationship = "  恋人 ";
    return c;
}

// One answer set serves the analysis, the ranking and the ping, each picking out its own keys. The
// highest legend key, 9, becomes danger_max.
json kAnswers = json::parse(R"({
    "literal_question": {"noul": 0.2}, "true_intent": {"choice": "confirm_you_care", "confidence": 0.8},
    "danger_level": {"score": 4, "confidence": 0.6, "legend": {"0": "calm", "9": "rupture"}},
    "should_reply_now": {"noul": 0.3}, "best_action": {"choice": "check_history", "confidence": 0.5},
    "she_needs": {"choice": "care"}, "tension_resolved": {"noul": 0.1},
    "best_reply": {"choice": "reply_b", "probabilities": {"reply_a": 0.2, "reply_b": 0.7, "reply_c": 0.1}},
    "ping": {"noul": 0.973}})");

// The golden request bodies; VELMORA_UPDATE_GOLDEN=1 writes them anew from `now`.
std::string golden(const std::string& name, const std::string& now) {
    std::string path = std::string(VELMORA_SOURCE_DIR) + "/modules/velmora-copilot/tests/fixtures/" + name;
    // In update mode the file is written and then read back, so the comparison always matches what
    // was just sent. Otherwise a missing fixture reads as an empty string and the comparison
    // fails.
    if (std::getenv("VELMORA_UPDATE_GOLDEN")) std::ofstream(path) << now;
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Routes, JudgeDraftRankAndPingsSendWhatTheyShould) {
    ModelService s("routes", json{{"answers", kAnswers}, {"content", "[\"你说的是周末的事吗？\", \"我记得，是吃饭\", \"抱歉，提醒我一下\"]"},
                                  {"ping_content", " 收到\n"}});
    // The judge key is padded on purpose: the header check below expects it trimmed to "Bearer
    // jk".
    auto c = routes(s, " jk ", "");
    auto analysis = vb::block_on(judge_client::judge(c, kChat));
    ASSERT_TRUE(analysis) << analysis.error();
    EXPECT_EQ(analysis->true_intent, "confirm_you_care");
    EXPECT_EQ(analysis->danger_max, 9.0f);
    auto ranked = vb::block_on(draft_and_rank(c, kChat, *analysis));
    ASSERT_TRUE(ranked) << ranked.error();
    // Drafts are labelled reply_a, reply_b and reply_c in the order they were written, then sorted
    // by probability. The second draft has 0.7 and moves to the front, followed by the first with
    // 0.2 and the third with 0.1.
    EXPECT_EQ(*ranked, (std::vector<Candidate>{{"我记得，是吃饭", 0.7f}, {"你说的是周末的事吗？", 0.2f}, {"抱歉，提醒我一下", 0.1f}}));
    // The ping's 0.973 is shown as a whole percentage, 97%.
    EXPECT_EQ(*vb::block_on(judge_client::ping(c)), "97%");
    EXPECT_EQ(*vb::block_on(reply::ping(c)), "收到");

    auto reqs = s.requests();
    // The log order is judge, draft, rank, judge ping, reply ping, and the fixture names below
    // follow it.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].path, "/judge");
    EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[2].path, "/judge");
    // The reply route has no key of its own: the judge key goes along, to its own host.
    for (auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer jk");
    const char* names[] = {"judge_request.json", "draft_request.json", "rank_request.json", "judge_ping_request.json",
                           "reply_ping_request.json"};
    for (std::size_t i = 0; i < 5; ++i) {
        // Parsing and dumping again makes the fixtures readable, but it also sorts keys and evens
        // out spacing. Differences in the raw bytes are therefore left to the oracle check after
        // the loop.
        auto now = json::parse(reqs[i].body).dump(2, ' ', false) + "\n";
        EXPECT_EQ(now, golden(names[i], now)) << names[i];
    }
    auto oracle = copilot_test::python_oracle_mismatches(s.log_file());
    EXPECT_EQ(oracle, "checked\n");
}

TEST(Routes, PingAnswersAndMissingKeys) {
    // An integer 1 counts as a usable value and gives 100%, while the string "0.9" set next is not
    // converted to a number.
    ModelService s("pings", json{{"answers", json{{"ping", {{"noul", 1}}}}}, {"content", ""}});
    auto c = routes(s, "jk", "rk");
    EXPECT_EQ(*vb::block_on(judge_client::ping(c)), "100%");
    s.set(json{{"answers", json{{"ping", {{"noul", "0.9"}}}}}});
    EXPECT_EQ(*vb::block_on(judge_client::ping(c)), "answered, but without a usable value");
    s.set(json{{"judge_reply", json{{"error", "nope"}}}});
    EXPECT_EQ(*vb::block_on(judge_client::ping(c)), "answered, but without a usable value");
    s.set(json{{"content", ""}});
    EXPECT_EQ(vb::block_on(reply::ping(c)).error(), "the reply model returned no content");
    EXPECT_EQ(vb::block_on(reply::draft(c, kChat, std::nullopt)).error(), "the reply model returned no content");
    s.set(json{{"script", {{"/v1/chat/completions", json::array({json{{"status", 401}, {"body", "bad key"}}})}}}});
    EXPECT_EQ(vb::block_on(reply::ping(c)).error(), "reply HTTP 401: bad key");

    // A key made only of blanks counts as missing. The unchanged request count at the end proves
    // that all four calls fail before anything is sent.
    auto none = routes(s, "  ", "");
    auto before = s.requests().size();
    EXPECT_EQ(vb::block_on(judge_client::ping(none)).error(), "the judge route has no API key");
    EXPECT_EQ(vb::block_on(judge_client::judge(none, kChat)).error(), "the judge route has no API key");
    EXPECT_EQ(vb::block_on(reply::ping(none)).error(), "the reply route has no API key");
    EXPECT_EQ(vb::block_on(draft_and_rank(none, kChat, std::nullopt)).error(), "the reply route has no API key");
    EXPECT_EQ(s.requests().size(), before);
}

TEST(Routes, JudgeWithoutAnswersIsAnError) {
    ModelService s("noanswers", json{{"judge_reply", json{{"error", "quota"}}}});
    auto c = routes(s, "jk", "");
    EXPECT_EQ(vb::block_on(judge_client::judge(c, kChat)).error(), "the judge returned no answers");
    // `decisions` itself answers null, and the analysis of null is all absent.
    auto answers = vb::block_on(judge_client::decisions(c, json::object(), json::object()));
    ASSERT_TRUE(answers);
    EXPECT_TRUE(answers->is_null());
    // An answers field that is present but is a string instead of an object gives the same error
    // as an absent one.
    s.set(json{{"judge_reply", json{{"answers", "x"}}}});
    EXPECT_EQ(vb::block_on(judge_client::judge(c, kChat)).error(), "the judge returned no answers");
}

TEST(Routes, RankingFailuresAndSingleCandidates) {
    // The drafts arrive as plain lines with three kinds of list marker, all of which must be
    // stripped. The judge is scripted to answer 400, so ranking fails, yet the drafts still come
    // back in written order with probability 0 and no error.
    ModelService s("ranking", json{{"content", "1. 好的\n2) 马上来\n- 稍等一下\n"},
                                   {"script", {{"/judge", json::array({json{{"status", 400}, {"body", "bad"}}})}}}});
    auto c = routes(s, "jk", "rk");
    auto unranked = vb::block_on(draft_and_rank(c, kChat, std::nullopt));
    ASSERT_TRUE(unranked) << unranked.error();
    EXPECT_EQ(*unranked, (std::vector<Candidate>{{"好的", 0}, {"马上来", 0}, {"稍等一下", 0}}));

    // With one candidate wanted, only the first of the three lines is kept. It gets probability 1
    // outright, so the draft is the only request added.
    c.candidate_count = 1;
    auto before = s.requests().size();
    auto one = vb::block_on(draft_and_rank(c, kChat, std::nullopt));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::vector<Candidate>{{"好的", 1.0f}}));
    EXPECT_EQ(s.requests().size(), before + 1);  // no ranking request

    // Without a judge key the drafting model has to rank its own drafts. The last request is then
    // the draft itself, and its prompt must say that the array order is the order of
    // recommendation.
    auto no_judge = routes(s, "", "rk");
    auto self = vb::block_on(draft_and_rank(no_judge, kChat, std::nullopt));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->size(), 3u);
    auto last = s.requests().back();
    EXPECT_EQ(last.header("Authorization"), "Bearer rk");
    EXPECT_NE(json::parse(last.body)["messages"][0]["content"].get<std::string>().find("数组顺序就是推荐顺序"), std::string::npos);
}

TEST(Routes, TheJudgeKeyNeverGoesToAnotherHost) {
    ModelService judge_host("judgehost", json{{"answers", kAnswers}});
    // Both addresses are loopback but differ as hosts, so the judge key may not stand in for the
    // empty reply key as it does when the two routes share one host.
    ModelService reply_host("replyhost", json{{"content", "[\"a\", \"b\", \"c\"]"}}, false, "127.0.0.2");
    CopilotConfig c;
    c.judge = JevRoute{"custom", judge_host.url("/judge"), "jk", ""};
    c.reply = ReplyRoute{reply_host.url("/v1"), "", "m"};
    EXPECT_EQ(vb::block_on(draft_and_rank(c, kChat, std::nullopt)).error(), "the reply route has no API key");
    EXPECT_EQ(vb::block_on(reply::ping(c)).error(), "the reply route has no API key");
    // The error text alone would not prove that the key stayed put; the empty logs show that
    // neither host was contacted.
    EXPECT_TRUE(reply_host.requests().empty());
    EXPECT_TRUE(judge_host.requests().empty());
}

}  // namespace
}  // namespace velmora_copilot::routes_test
