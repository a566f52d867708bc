/*
 * Gets several short replies to a conversation from a chat model and returns them as scored
 * candidates. draft_and_rank leads: draft builds a prompt from the judge's findings, the
 * relationship and the latest messages, posts it and turns the answer into plain texts, which
 * judge_client then ranks if a judge key is set. Without that key the prompt asks the model to put
 * its best reply first, and that order is kept. ping sends a tiny request over the same route to
 * test it. Failures travel as the error string of std::expected.
 */
#include "velmora_copilot/reply.hpp"

#include "velmora_copilot/http.hpp"

#include "unicode.hpp"

#include <velmora_base/text.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmora_copilot {
namespace vb = velmora_base;
namespace u = unicode;
using nlohmann::json;

nlohmann::ordered_json to_json(const Candidate& c) {
    nlohmann::ordered_json j;
    j["text"] = c.text;
    // JSON has no spelling for NaN or infinity, so such a score is written as null.
    if (std::isfinite(c.score)) j["score"] = u::shortest_double(c.score);
    else j["score"] = nullptr;
    return j;
}

// Texts and scores are matched by index; a text without a score gets 0, and surplus scores are
// ignored. For texts A, B, C and scores 0.2, 0.9 the result is B 0.9, A 0.2, C 0.
std::vector<Candidate> pair_with_scores(const std::vector<std::string>& texts, const std::vector<double>& scores) {
    std::vector<Candidate> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        out.push_back({texts[i], i < scores.size() ? static_cast<float>(scores[i]) : 0.0f});
    // The sort is stable so that equal scores keep the order the model wrote; with no scores at
    // all the list comes out unchanged.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    return out;
}

namespace reply {
namespace {

// The four "{}" places take, in this order, the count, the count again, the strategy hint and the
// self-ranking sentence; system_prompt must pass its values in the same order.
constexpr std::string_view kSystemTemplate =
    "你是即时通讯回复助手。只输出一个 JSON 数组，含且仅含 {} 条候选回复文本，{} 条策略要有区别（{}）。{}这些回复要用对话本身的语言写：对话用英文就写英文，用日文就写日文，不要翻译成别的语言（这个界面的语言和它无关）。每条都短，像平时打字那样（中文 40 字以内，其他语言是相当的长度），口语、自然、像真人在聊天软件里发消息。不要解释，不要加引号以外的内容，直接输出 JSON 数组。"
;
constexpr std::string_view kSelfRank = "数组顺序就是推荐顺序：最该发的那条放第一个，其余按此排列。";

// Up to three, the hint names as many strategies as there are replies; from four on, one fixed
// list of five serves as examples.
std::string_view strategy_hint(std::size_t n) {
    switch (n) {
    case 0:
    case 1: return "一条稳妥承接";
    case 2: return "例如：一条稳妥承接、一条给具体行动或承诺";
    case 3: return "例如：一条稳妥承接、一条给具体行动或承诺、一条简短低姿态";
    default: return "例如：一条稳妥承接、一条给具体行动或承诺、一条简短低姿态、一条追问细节、一条明确拒绝";
    }
}

// Fills the "{}" places of `pattern` in order.
std::string fill(std::string_view pattern, const std::vector<std::string>& values) {
    std::string out;
    std::size_t next = 0;
    for (;;) {
        auto at = pattern.find("{}");
        // When the values run out, the rest of the pattern is copied as it is, including any "{}"
        // left in it.
        if (at == std::string_view::npos || next >= values.size()) break;
        out += pattern.substr(0, at);
        out += values[next++];
        // The search moves on past the place just filled, so a "{}" inside an inserted value is
        // never filled itself.
        pattern.remove_prefix(at + 2);
    }
    out += pattern;
    return out;
}

// A number with no decimals, ties to the even neighbour (6.5 gives 6, 7.5 gives 8).
std::string whole(float v) {
    // The largest float has 39 digits before the point, so 64 bytes leave room for the sign and
    // the terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(std::nearbyint(v)));
    return buf;
}

// Exactly 0.5 counts as yes; judgement_block uses the same limit for its warning about replying
// now.
std::string_view yes_no(float v) { return v >= 0.5f ? "是" : "否"; }

json chat_body(std::string_view system, std::string_view user, const std::string& model, double temperature) {
    return json{{"messages", json::array({json{{"role", "system"}, {"content", system}},
                                          json{{"role", "user"}, {"content", user}}})},
                {"model", model},
                {"temperature", temperature}};
}

}  // namespace

// Reads choices[0].message.content and ignores further choices. The type is checked at each step,
// so a body of another shape gives nullopt instead of a json exception.
std::optional<std::string> first_content(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const json& first = (*choices)[0];
    if (!first.is_object()) return std::nullopt;
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
}

std::string system_prompt(std::size_t n, bool self_rank) {
    return fill(kSystemTemplate, {std::to_string(n), std::to_string(n), std::string(strategy_hint(n)),
                                  self_rank ? std::string(kSelfRank) : std::string()});
}

// Writes one line for each finding that is set, and returns an empty string if there is none, so
// the prompt gets no heading without content. A danger level of 6.5 without a maximum reads "6/9".
std::string judgement_block(const judge_client::Analysis& a) {
    std::vector<std::string> lines;
    if (a.true_intent) lines.push_back("- 对方真实意图：" + *a.true_intent);
    if (a.danger_level) lines.push_back("- 危险程度：" + whole(*a.danger_level) + "/" + whole(a.danger_max.value_or(9.0f)));
    if (a.other_needs) lines.push_back("- 对方需要：" + *a.other_needs);
    if (a.best_action) lines.push_back("- 建议动作：" + *a.best_action);
    if (a.should_reply_now) lines.push_back("- 现在就该给实质内容：" + std::string(yes_no(*a.should_reply_now)));
    if (a.literal_question) lines.push_back("- 只是字面意思：" + std::string(yes_no(*a.literal_question)));
    if (a.tension_resolved) lines.push_back("- 紧张已化解：" + std::string(yes_no(*a.tension_resolved)));
    if (lines.empty()) return {};
    std::string block = "判定模型对这段对话的结论（英文键名按字面理解，起草必须与之一致）：\n" + vb::join(lines, "\n") + "\n";
    // Comparing an unset optional with a string gives false, so this needs no separate check that
    // an action exists.
    if (a.best_action == "check_history") block += "建议动作是 check_history：不要编造记忆或具体往事，改为先确认或询问细节。\n";
    if (a.should_reply_now && *a.should_reply_now < 0.5f)
        block += "现在不该给实质内容：不要承诺具体时间，不要编造事实，一条承接的话就够。\n";
    // Ends the block with an empty line, which separates it from the section draft_body adds next.
    block += "\n";
    return block;
}

std::string conversation_block(const std::vector<Msg>& messages) {
    std::vector<std::string> lines;
    // Only the last ten messages go into the prompt: with 13 messages the loop starts at index 3.
    std::size_t from = messages.size() > 10 ? messages.size() - 10 : 0;
    for (std::size_t i = from; i < messages.size(); ++i)
        lines.push_back(std::string(messages[i].from == Side::me ? "我" : "对方") + "：" + messages[i].text);
    return vb::join(lines, "\n");
}

// Removes one bullet or number from the start of a line. "12. ok" gives "ok", while "3 apples"
// stays whole because no list mark follows the digits.
std::string_view strip_list_marker(std::string_view line) {
    std::string_view t = u::trim(line);
    if (t.starts_with('*') || t.starts_with('-')) return u::trim_start(t.substr(1));
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    // A line made only of digits is kept, since the number may be the reply itself.
    if (digits == 0 || digits == t.size()) return t;
    std::string_view rest = t.substr(digits);
    for (std::string_view mark : {std::string_view("."), std::string_view(")"), std::string_view("、"), std::string_view("）")}) {
        if (rest.starts_with(mark)) return u::trim_start(rest.substr(mark.size()));
    }
    return t;
}

// Returns exactly n texts, or one if n is 0. With n = 3, the answer ["a", "", 5, "b"] gives "a",
// "b" and one "…" as padding.
std::vector<std::string> parse_candidates(std::string_view text, std::size_t n) {
    std::size_t m = n == 0 ? 1 : n;
    std::vector<std::string> out;
    bool from_array = false;
    auto open = text.find('[');
    auto close = text.rfind(']');
    // Taking the span from the first "[" to the last "]" skips prose or code fences around the
    // array; the test on order rejects text where the only "]" comes first.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        auto parsed = json::parse(text.substr(open, close - open + 1), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_array()) {
            // Set even if the array yields no usable string, so that raw JSON is not read again as
            // lines of replies; padding fills the list instead.
            from_array = true;
            for (const auto& e : parsed) {
                if (out.size() >= m) break;
                if (!e.is_string()) continue;
                auto t = u::trim(e.get_ref<const std::string&>());
                if (!t.empty()) out.emplace_back(t);
            }
        }
    }
    if (!from_array) {
        for (std::string_view line : vb::lines(text)) {
            if (out.size() >= m) break;
            std::string_view t = strip_list_marker(line);
            while (t.starts_with('"')) t.remove_prefix(1);
            while (t.ends_with('"')) t.remove_suffix(1);
            // Removing the quotes can expose spaces that stood inside them, hence the second trim.
            t = u::trim(t);
            if (!t.empty()) out.emplace_back(t);
        }
    }
    while (out.size() < m) out.emplace_back("…");
    return out;
}

json draft_body(const CopilotConfig& config, const std::vector<Msg>& messages,
                const std::optional<judge_client::Analysis>& analysis) {
    std::size_t n = config.candidates();
    std::string user;
    if (analysis) user += judgement_block(*analysis);
    if (auto rel = u::trim(config.relationship); !rel.empty()) user += "关系：" + std::string(rel) + "\n\n";
    user += "最近对话：\n" + conversation_block(messages) + "\n\n请给出 " + std::to_string(n) + " 条候选回复（用上面这段对话的语言写）。";
    // Self-ranking is requested only when there is no judge key, because draft_and_rank then keeps
    // the model's order.
    return chat_body(system_prompt(n, !config.has_judge_key()), user, config.reply.model, 0.8);
}

vb::Task<std::expected<std::vector<std::string>, std::string>> draft(CopilotConfig config, std::vector<Msg> messages,
                                                                     std::optional<judge_client::Analysis> analysis) {
    std::string key = config.reply.key_for(config.judge);
    // Stops before any request is sent when there is no key.
    if (key.empty()) co_return std::unexpected(std::string("the reply route has no API key"));
    auto body = draft_body(config, messages, analysis);
    auto reply = co_await http::post_json(config.reply.endpoint(), std::move(key), "reply", std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    auto content = first_content(*reply);
    if (!content || u::trim(*content).empty()) co_return std::unexpected(std::string("the reply model returned no content"));
    // The count must be the one draft_body asked for; both take it from config.candidates().
    co_return parse_candidates(*content, config.candidates());
}

// Succeeds on any answer that is not blank; the text is returned without being compared to the
// requested word.
vb::Task<std::expected<std::string, std::string>> ping(CopilotConfig config) {
    std::string key = config.reply.key_for(config.judge);
    if (key.empty()) co_return std::unexpected(std::string("the reply route has no API key"));
    auto body = chat_body("你是连通性测试助手，只按要求回答，不要解释。", "请只回复两个字：收到", config.reply.model, 0.0);
    auto reply = co_await http::post_json(config.reply.endpoint(), std::move(key), "reply", std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    auto content = first_content(*reply);
    std::string_view text = content ? u::trim(*content) : std::string_view();
    if (text.empty()) co_return std::unexpected(std::string("the reply model returned no content"));
    // text is a view into content, which ends with this coroutine, so the result has to be an
    // owned copy.
    co_return std::string(text);
}

}  // namespace reply

vb::Task<std::expected<std::vector<Candidate>, std::string>> draft_and_rank(CopilotConfig config,
                                                                            std::vector<Msg> messages,
                                                                            std::optional<judge_client::Analysis> analysis) {
    // messages is copied here because ranking needs it again below; analysis has no later use and
    // is moved.
    auto texts = co_await reply::draft(config, messages, std::move(analysis));
    if (!texts) co_return std::unexpected(texts.error());
    std::vector<Candidate> out;
    // A single reply has nothing to be ranked against, so it gets a score of 1 without a call to
    // the judge.
    if (texts->size() < 2) {
        for (auto& t : *texts) out.push_back({std::move(t), 1.0f});
        co_return out;
    }
    if (config.has_judge_key()) {
        auto scores = co_await judge_client::rank(config, std::move(messages), *texts);
        // A failed ranking does not lose the drafts: they are returned in their drafted order,
        // each with score 0.
        co_return pair_with_scores(*texts, scores ? *scores : std::vector<double>{});
    }
    for (auto& t : *texts) out.push_back({std::move(t), 0.0f});
    co_return out;
}

}  // namespace velmora_copilot
