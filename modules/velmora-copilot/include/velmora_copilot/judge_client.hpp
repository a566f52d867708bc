#pragma once
// The judge service of the "jev" family: sends question sets with the conversation
// state on the judge route and reads the answers (the chat analysis, the ranking of
// drafted replies, the route test).

#include "velmora_copilot/config.hpp"
#include "velmora_copilot/transcript.hpp"

#include <velmora_base/runtime.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velmora_copilot::judge_client {

/// The judge's view of a conversation; every field may be absent.
struct Analysis {
    std::optional<float> literal_question;
    std::optional<std::string> true_intent;
    std::optional<float> true_intent_confidence;
    std::optional<float> danger_level;
    std::optional<float> danger_max;
    std::optional<float> danger_confidence;
    std::optional<float> should_reply_now;
    std::optional<std::string> best_action;
    std::optional<std::string> other_needs;
    std::optional<float> tension_resolved;
    bool operator==(const Analysis&) const = default;
};

/// The ten keys in field order; absent or non-finite fields as null, numbers in the
/// shortest form that reads back as the same single-precision value.
nlohmann::ordered_json to_json(const Analysis& a);

/// The answers of the judge for `questions` about `state`, JSON null when its reply has
/// none. Fails with "the judge route has no API key" (nothing sent) or `post_json`'s
/// text with the label "judge".
velmora_base::Task<std::expected<nlohmann::json, std::string>> decisions(const CopilotConfig& config,
                                                                         nlohmann::json questions,
                                                                         nlohmann::json state);

/// The analysis of a conversation. A reply without an "answers" object is an error
/// ("the judge returned no answers"), so nothing all-absent is ever taken for a verdict.
velmora_base::Task<std::expected<Analysis, std::string>> judge(CopilotConfig config, std::vector<Msg> messages);

/// One probability per candidate, in candidate order.
velmora_base::Task<std::expected<std::vector<double>, std::string>> rank(CopilotConfig config,
                                                                         std::vector<Msg> messages,
                                                                         std::vector<std::string> candidates);

/// The route test: "97%" from the judge's "ping" answer, or "answered, but without a
/// usable value".
velmora_base::Task<std::expected<std::string, std::string>> ping(CopilotConfig config);

struct Choice {
    std::optional<std::string> choice;
    std::optional<float> confidence;
};
/// Nothing when the answers hold no member `id`.
std::optional<Choice> choice(const nlohmann::json& answers, std::string_view id);
/// The answer's "noul" when it is a number.
std::optional<float> noul(const nlohmann::json& answers, std::string_view id);

/// Never fails: what cannot be read stays absent.
Analysis parse_analysis(const nlohmann::json& answers);

}  // namespace velmora_copilot::judge_client
