#pragma once
// Reply drafting: Chinese prompts for an OpenAI-style chat-completion service on the
// drafting route, the judge's conclusions handed over as a block of lines, the model's
// text parsed into candidates, and (with a judge key) the judge's ranking of them.

#include "velmora_copilot/config.hpp"
#include "velmora_copilot/judge_client.hpp"
#include "velmora_copilot/transcript.hpp"

#include <velmora_base/runtime.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_copilot {

/// One drafted reply and its score (the judge's probability; 1 for a single
/// candidate, 0 when unranked).
struct Candidate {
    std::string text;
    float score = 0;
    bool operator==(const Candidate&) const = default;
};

/// {"text": ..., "score": ...} with the score in its shortest single-precision form.
nlohmann::ordered_json to_json(const Candidate& c);

/// The i-th text with the i-th score (0 past the scores' end), best first; equal
/// scores keep the drafted order.
std::vector<Candidate> pair_with_scores(const std::vector<std::string>& texts, const std::vector<double>& scores);

/// Drafts `config.candidates()` replies and, with a judge key and more than one,
/// ranks them by the judge (a failed ranking leaves them unranked, score 0).
velmora_base::Task<std::expected<std::vector<Candidate>, std::string>> draft_and_rank(
    CopilotConfig config, std::vector<Msg> messages, std::optional<judge_client::Analysis> analysis);

namespace reply {

std::string system_prompt(std::size_t n, bool self_rank);
/// Empty when the analysis holds nothing; otherwise ends with an empty line.
std::string judgement_block(const judge_client::Analysis& analysis);
/// The last 10 messages as "我：…" / "对方：…" lines.
std::string conversation_block(const std::vector<Msg>& messages);
/// Exactly max(n, 1) texts, from a JSON array in the text or else its lines, filled up
/// with "…".
std::vector<std::string> parse_candidates(std::string_view text, std::size_t n);
/// The text of a chat-completion reply: "choices"[0]."message"."content" when it is
/// a string.
std::optional<std::string> first_content(const nlohmann::json& reply);
/// A line without its "1." / "2)" / "3、" / "-" / "*" list marker.
std::string_view strip_list_marker(std::string_view line);

/// The chat-completion request body of a draft.
nlohmann::json draft_body(const CopilotConfig& config, const std::vector<Msg>& messages,
                          const std::optional<judge_client::Analysis>& analysis);

/// The candidate texts, or "the reply route has no API key" (nothing sent),
/// `post_json`'s text with the label "reply", "the reply model returned no content".
velmora_base::Task<std::expected<std::vector<std::string>, std::string>> draft(
    CopilotConfig config, std::vector<Msg> messages, std::optional<judge_client::Analysis> analysis);

/// The drafting route test: the model's trimmed answer (normally "收到").
velmora_base::Task<std::expected<std::string, std::string>> ping(CopilotConfig config);

}  // namespace reply
}  // namespace velmora_copilot
