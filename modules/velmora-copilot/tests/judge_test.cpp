// The judge's questions, state and answers, and the drafting prompts and parsers.
#include "velmora_copilot/judge_client.hpp"
#include "velmora_copilot/questions.hpp"
#include "velmora_copilot/reply.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora_copilot::judge_test {
namespace {
using nlohmann::json;

Msg me(std::string t) { return {Side::me, std::move(t)}; }
Msg other(std::string t) { return {Side::other, std::move(t)}; }

// The path starts at the source directory, so the tests run from any working directory. A missing
// file gives an empty string, which then shows up as a failed comparison.
std::string fixture(const std::string& name) {
    std::ifstream f(std::string(VELMORA_SOURCE_DIR) + "/modules/velmora-copilot/tests/fixtures/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Questions, TheAnalysisSetMatchesItsGoldenFile) {
    auto set = questions::judge();
    // An indent of two and unescaped UTF-8 are the format of the stored file, and the added
    // newline matches its last line. Any change to a question has to be made in that file too.
    EXPECT_EQ(set.dump(2, ' ', false) + "\n", fixture("judge_questions.json"));
    ASSERT_EQ(set.size(), 7u);
    for (const auto& [id, q] : set.items()) {
        EXPECT_TRUE(q["instructions"].get<std::string>().ends_with(
            " Facts given in background are provided context, not off-topic."))
            << id;
    }
    // Ten criteria fit the levels 0 to 9, the same top that parse_analysis assumes when the answer
    // has no legend.
    EXPECT_EQ(set["danger_level"]["criteria"].size(), 10u);
    EXPECT_EQ(set["true_intent"]["criteria"].size(), 6u);
    EXPECT_EQ(set["best_action"]["criteria"].size(), 7u);
    EXPECT_EQ(set["she_needs"]["criteria"].size(), 5u);
}

TEST(Questions, RankAndChoice) {
    auto r = questions::rank({"first", "second"});
    // Option ids come from the position, so the first candidate is reply_a. rank_probabilities
    // relies on the same ids to map the answer back.
    EXPECT_EQ(r["best_reply"]["criteria"], (json{{"reply_a", "first"}, {"reply_b", "second"}}));
    EXPECT_EQ(r["best_reply"]["type"], "choice");
    EXPECT_TRUE(r["best_reply"]["instructions"].get<std::string>().ends_with(
        "vague apology. Facts given in background are provided context, not off-topic."));
    // When an id is repeated the later text replaces the earlier one, so "x" ends as "three".
    auto c = questions::choice("Q", {{"x", "one"}, {"y", "two"}, {"x", "three"}});
    EXPECT_EQ(c["criteria"], (json{{"x", "three"}, {"y", "two"}}));
    EXPECT_EQ(questions::option_id(4), "reply_e");
}

TEST(Questions, State) {
    std::vector<Msg> thirteen;
    // Odd numbers come from the other side and even ones from me. Of the 13 messages the last ten
    // are kept, 4 to 13, so the first one left is mine and the latest is the other's.
    for (int i = 1; i <= 13; ++i) thirteen.push_back(i % 2 ? other(std::to_string(i)) : me(std::to_string(i)));
    auto s = questions::state(thirteen, "  partner ");
    const auto& chat = s["chat"];
    ASSERT_EQ(chat["messages"].size(), 10u);
    EXPECT_EQ(chat["messages"][0], (json{{"from", "me"}, {"text", "4"}}));
    EXPECT_EQ(chat["messages"][9]["text"], "13");
    EXPECT_EQ(chat["latest_from"], "other");
    // The state carries the relationship as given; trimming happens only in the drafting prompt.
    EXPECT_EQ(chat["relationship"], "  partner ");
    // The whole text is compared because keys are written in sorted order, which keeps the request
    // the same for the same chat.
    EXPECT_EQ(s.dump(), R"({"chat":{"latest_from":"other","messages":[{"from":"me","text":"4"},{"from":"other","text":"5"},)"
                        R"({"from":"me","text":"6"},{"from":"other","text":"7"},{"from":"me","text":"8"},{"from":"other","text":"9"},)"
                        R"({"from":"me","text":"10"},{"from":"other","text":"11"},{"from":"me","text":"12"},{"from":"other","text":"13"}],)"
                        R"("relationship":"  partner "}})");
    auto empty = questions::state({}, "");
    // With no messages the latest sender is given as "other", so the field is present even for an
    // empty chat.
    EXPECT_EQ(empty.dump(), R"({"chat":{"latest_from":"other","messages":[],"relationship":""}})");
    EXPECT_EQ(questions::state({me("x")}, "")["chat"]["latest_from"], "me");
}

TEST(Questions, RankProbabilities) {
    auto a = json::parse(R"({"best_reply": {"probabilities": {"reply_b": 0.7, "reply_a": 1}}})");
    // Values are placed by option id, not by their order in the answer. Asking for three gives
    // reply_c, which is missing, a 0.
    EXPECT_EQ(questions::rank_probabilities(a, 3), (std::vector<double>{1.0, 0.7, 0.0}));
    // A number written as a string is not converted; it counts as 0.
    auto s = json::parse(R"({"best_reply": {"probabilities": {"reply_b": 0.7, "reply_a": "0.3"}}})");
    EXPECT_EQ(questions::rank_probabilities(s, 2), (std::vector<double>{0.0, 0.7}));
    // An answer of the wrong shape gives zeros of the requested length, so the caller can still
    // pair each candidate with a score.
    EXPECT_EQ(questions::rank_probabilities(json(nullptr), 2), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(questions::rank_probabilities(json::parse(R"({"best_reply": 1})"), 1), (std::vector<double>{0.0}));
}

TEST(ParseAnalysis, AnswersToFields) {
    // An empty choice is treated as no choice, yet its confidence is still kept.
    EXPECT_EQ(judge_client::parse_analysis(json::parse(R"({"true_intent": {"choice": "", "confidence": 0.9}})")).true_intent, std::nullopt);
    EXPECT_EQ(judge_client::parse_analysis(json::parse(R"({"true_intent": {"choice": "", "confidence": 0.9}})")).true_intent_confidence, 0.9f);

    struct Danger {
        const char* answer;
        std::optional<float> level, top;
    };
    // The top level is the largest legend key that reads as a number to its end: among "low",
    // "9.5" and "1e" that is 9.5. With a score but no usable key it is 9, and without either it
    // stays unset.
    const Danger dangers[] = {
        {R"({"score": 6, "legend": {"0": "calm", "9": "rupture"}})", 6.0f, 9.0f},
        {R"({"score": 6, "legend": {"0": "calm", "4": "x"}})", 6.0f, 4.0f},
        {R"({"score": 6})", 6.0f, 9.0f},
        {R"({"legend": {"5": "x"}})", std::nullopt, 5.0f},
        {R"({"score": 2, "legend": {"low": 1, "9.5": 2, "1e": 3}})", 2.0f, 9.5f},
        {R"({"score": 2, "legend": {}})", 2.0f, 9.0f},
        {R"({})", std::nullopt, std::nullopt},
    };
    for (const auto& d : dangers) {
        auto a = judge_client::parse_analysis(json{{"danger_level", json::parse(d.answer)}});
        EXPECT_EQ(a.danger_level, d.level) << d.answer;
        EXPECT_EQ(a.danger_max, d.top) << d.answer;
    }
    // Only JSON numbers are taken: true and "0.8" leave the field unset, while the integer 1
    // becomes 1.0.
    EXPECT_EQ(judge_client::parse_analysis(json::parse(R"({"should_reply_now": {"noul": true}})")).should_reply_now, std::nullopt);
    EXPECT_EQ(judge_client::parse_analysis(json::parse(R"({"should_reply_now": {"noul": "0.8"}})")).should_reply_now, std::nullopt);
    EXPECT_EQ(judge_client::parse_analysis(json::parse(R"({"should_reply_now": {"noul": 1}})")).should_reply_now, 1.0f);

    auto full = judge_client::parse_analysis(json::parse(R"({
        "literal_question": {"noul": 0.25}, "true_intent": {"choice": "vent_anger", "confidence": 0.8},
        "danger_level": {"score": 6, "confidence": 0.7, "legend": {"0": "", "9": ""}},
        "should_reply_now": {"noul": 0.1}, "best_action": {"choice": "check_history", "confidence": 0.3},
        "she_needs": {"choice": "care"}, "tension_resolved": {"noul": 0}})"));
    // Keys come out in a fixed order, not sorted, and she_needs is written as other_needs. Floats
    // are printed in their short form, 0.8 and not 0.800000011920929. Confidences of best_action
    // and she_needs are not carried over.
    EXPECT_EQ(judge_client::to_json(full).dump(),
              R"({"literal_question":0.25,"true_intent":"vent_anger","true_intent_confidence":0.8,"danger_level":6.0,)"
              R"("danger_max":9.0,"danger_confidence":0.7,"should_reply_now":0.1,"best_action":"check_history",)"
              R"("other_needs":"care","tension_resolved":0.0})");
    // Unset fields are written as null instead of being left out, so a reader finds the same keys
    // each time.
    EXPECT_EQ(judge_client::to_json(judge_client::parse_analysis(json(nullptr))).dump(),
              R"({"literal_question":null,"true_intent":null,"true_intent_confidence":null,"danger_level":null,)"
              R"("danger_max":null,"danger_confidence":null,"should_reply_now":null,"best_action":null,)"
              R"("other_needs":null,"tension_resolved":null})");
    judge_client::Analysis odd;
    // JSON has no way to write infinity, so a value that is not finite becomes null.
    odd.danger_level = INFINITY;
    EXPECT_TRUE(judge_client::to_json(odd)["danger_level"].is_null());
}

TEST(Reply, SystemPrompt) {
    // The flag adds the sentence saying that the array order is the order of recommendation;
    // without it the language rule follows directly.
    auto p = reply::system_prompt(3, true);
    EXPECT_NE(p.find("含且仅含 3 条候选回复文本，3 条策略要有区别（例如：一条稳妥承接、一条给具体行动或承诺、一条简短低姿态）。数组顺序就是推荐顺序"),
              std::string::npos);
    auto q = reply::system_prompt(3, false);
    EXPECT_NE(q.find("一条简短低姿态）。这些回复要用对话本身的语言写"), std::string::npos);
    EXPECT_EQ(q.find("数组顺序"), std::string::npos);
    // The example strategies grow with the count: one for a single reply, and the fifth, a clear
    // refusal, appears when five are asked for.
    EXPECT_NE(reply::system_prompt(1, false).find("（一条稳妥承接）"), std::string::npos);
    EXPECT_NE(reply::system_prompt(5, false).find("一条明确拒绝）"), std::string::npos);
    EXPECT_EQ(reply::system_prompt(4, false), fixture("system_prompt_4.txt"));
}

TEST(Reply, JudgementBlock) {
    // Without a single conclusion the heading is left out too, so the prompt holds no empty
    // section.
    EXPECT_EQ(reply::judgement_block({}), "");
    judge_client::Analysis hold;
    // 0.2 is below one half and becomes 否, which also adds the instruction to hold back. At 0.5,
    // further down, the answer is already 是.
    hold.should_reply_now = 0.2f;
    EXPECT_EQ(reply::judgement_block(hold),
              "判定模型对这段对话的结论（英文键名按字面理解，起草必须与之一致）：\n- 现在就该给实质内容：否\n"
              "现在不该给实质内容：不要承诺具体时间，不要编造事实，一条承接的话就够。\n\n");
    struct Round {
        float level;
        const char* line;
    };
    // Halves go to the even neighbour, so 6.5 prints as 6 but 7.5 as 8. With danger_max unset the
    // scale ends at 9.
    for (auto [level, line] : {Round{6.4f, "- 危险程度：6/9"}, Round{6.5f, "- 危险程度：6/9"}, Round{7.5f, "- 危险程度：8/9"}}) {
        judge_client::Analysis a;
        a.danger_level = level;
        EXPECT_NE(reply::judgement_block(a).find(line), std::string::npos) << level;
    }
    judge_client::Analysis check;
    check.best_action = "check_history";
    EXPECT_NE(reply::judgement_block(check).find("建议动作是 check_history："), std::string::npos);
    // The extra explanation depends on the exact action name; a different capital letter is enough
    // to lose it.
    check.best_action = "Check_history";
    EXPECT_EQ(reply::judgement_block(check).find("建议动作是 check_history："), std::string::npos);

    judge_client::Analysis all;
    all.true_intent = "vent_anger";
    all.danger_level = 6;
    // The given top is printed as it is, even below the level, hence 6/4. Lines follow a fixed
    // order that does not depend on which field was set first.
    all.danger_max = 4;
    all.other_needs = "care";
    all.best_action = "say_less";
    all.should_reply_now = 0.5f;
    all.literal_question = 0.1f;
    all.tension_resolved = 0.9f;
    EXPECT_EQ(reply::judgement_block(all),
              "判定模型对这段对话的结论（英文键名按字面理解，起草必须与之一致）：\n- 对方真实意图：vent_anger\n- 危险程度：6/4\n"
              "- 对方需要：care\n- 建议动作：say_less\n- 现在就该给实质内容：是\n- 只是字面意思：否\n- 紧张已化解：是\n\n");
}

TEST(Reply, ConversationBlockAndUserText) {
    std::vector<Msg> twelve;
    // Ten of the twelve messages are kept, so the block starts at m3.
    for (int i = 1; i <= 12; ++i) twelve.push_back(i % 2 ? other("m" + std::to_string(i)) : me("m" + std::to_string(i)));
    auto block = reply::conversation_block(twelve);
    EXPECT_TRUE(block.starts_with("对方：m3\n我：m4\n"));
    // Lines are separated, not terminated, so no newline follows the last one.
    EXPECT_TRUE(block.ends_with("我：m12"));
    EXPECT_EQ(reply::conversation_block({}), "");

    CopilotConfig c;
    // A relationship of blanks counts as none and its line is left out. The missing analysis adds
    // no text either, just like the empty Analysis passed below.
    c.relationship = "   ";
    auto body = reply::draft_body(c, {other("hi")}, std::nullopt);
    EXPECT_EQ(body["messages"][1]["content"], "最近对话：\n对方：hi\n\n请给出 3 条候选回复（用上面这段对话的语言写）。");
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["temperature"], 0.8);
    c.relationship = " 同事 ";
    body = reply::draft_body(c, {other("hi")}, judge_client::Analysis{});
    EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("关系：同事\n\n最近对话："));
}

TEST(Reply, ParseCandidates) {
    using V = std::vector<std::string>;
    // The array is found inside surrounding prose. The empty string and the number 42 are dropped,
    // and "…" fills the gap so that exactly three come back.
    EXPECT_EQ(reply::parse_candidates("好的，给你三条：\n[\"收到，我马上看\", \"\", 42, \"稍等\"]\n希望有用", 3),
              (V{"收到，我马上看", "稍等", "…"}));
    // Without an array each line is a candidate, after its list marker is removed; the next case
    // shows that surplus lines are cut.
    EXPECT_EQ(reply::parse_candidates("1. 好的\n2) 马上来\n- 稍等一下\n", 3), (V{"好的", "马上来", "稍等一下"}));
    EXPECT_EQ(reply::parse_candidates("1. 好的\n2) 马上来\n- 稍等一下\n", 2), (V{"好的", "马上来"}));
    // An opening bracket that is never closed is ordinary text, so the lines are used, without
    // their carriage returns.
    EXPECT_EQ(reply::parse_candidates("[开头\n第二\r\n", 2), (V{"[开头", "第二"}));
    // A line loses the quotes around it, while in the array form below JSON decoding resolves the
    // escapes and the inner quotes stay.
    EXPECT_EQ(reply::parse_candidates("\"你好\"", 1), (V{"你好"}));
    EXPECT_EQ(reply::parse_candidates(R"(["他说\"好\""])", 1), (V{"他说\"好\""}));
    EXPECT_EQ(reply::parse_candidates("[]", 3), (V{"…", "…", "…"}));
    // A closing bracket ahead of the opening one does not form an array. A count of 0 is raised to
    // 1, so the result is never empty.
    EXPECT_EQ(reply::parse_candidates("a] and [b", 0), (V{"a] and [b"}));
    EXPECT_EQ(reply::parse_candidates("", 0), (V{"…"}));
}

TEST(Reply, StripListMarker) {
    // Digits are removed only when a list mark follows them, so "2024年见" and "42" stay whole. A
    // dash or star needs no space after it and just one is taken, which is why "-5度" loses its
    // sign and "**重点**" keeps one leading star.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"3、 明天见", "明天见"}, {"2024年见", "2024年见"}, {"42", "42"}, {"-5度", "5度"}, {"**重点**", "*重点**"},
        {" 1. 好 ", "好"},       {"2）行", "行"},           {"x", "x"},   {"", ""},
    };
    for (auto [line, want] : cases) EXPECT_EQ(reply::strip_list_marker(line), want) << line;
}

TEST(Reply, PairWithScores) {
    // Sorted by falling score, with ties in their given order: A stays ahead of C at 0.2.
    auto r = pair_with_scores({"A", "B", "C"}, {0.2, 0.5, 0.2});
    EXPECT_EQ(r, (std::vector<Candidate>{{"B", 0.5f}, {"A", 0.2f}, {"C", 0.2f}}));
    // Candidates beyond the end of the score list get 0 and are kept, so a short answer does not
    // lose a reply.
    auto s = pair_with_scores({"A", "B", "C"}, {0.9});
    EXPECT_EQ(s, (std::vector<Candidate>{{"A", 0.9f}, {"B", 0.0f}, {"C", 0.0f}}));
    // The float is widened through its shortest text, so the score prints as 0.7, and the text
    // comes before the score instead of in sorted order.
    EXPECT_EQ(to_json(Candidate{"x", 0.7f}).dump(), R"({"text":"x","score":0.7})");
}

}  // namespace
}  // namespace velmora_copilot::judge_test
