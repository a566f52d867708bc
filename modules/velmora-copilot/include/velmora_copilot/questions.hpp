#pragma once
// The judge's questions and the conversation state it is asked about. Pure builders;
// the JSON objects keep their keys in ascending order, as every body the copilot sends.

#include "velmora_copilot/transcript.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_copilot::questions {

/// Appended to every question's instructions.
inline constexpr std::string_view kSuffix = " Facts given in background are provided context, not off-topic.";

/// {"type": "choice", "instructions": instructions + suffix, "criteria": {id: text}};
/// a repeated id keeps its later text.
nlohmann::json choice(std::string_view instructions, const std::vector<std::pair<std::string, std::string>>& options);

/// {"type": "noul", "instructions": ..., "criteria": {"true": ..., "false": ...}}.
nlohmann::json noul(std::string_view instructions, std::string_view true_text, std::string_view false_text);

/// {"type": "score", "instructions": ..., "criteria": [level texts]}.
nlohmann::json score(std::string_view instructions, const std::vector<std::string>& levels);

/// The seven questions of the chat analysis.
nlohmann::json judge();

/// {"best_reply": ...}: which candidate ("reply_a" ... "reply_e") fits best.
nlohmann::json rank(const std::vector<std::string>& candidates);

/// {"chat": {"latest_from", "messages" (the last 10), "relationship" (untrimmed)}}.
nlohmann::json state(const std::vector<Msg>& messages, std::string_view relationship);

/// The option id of the i-th candidate ("reply_a" for 0).
std::string option_id(std::size_t i);

/// answers.best_reply.probabilities of each candidate's id, 0 where missing or not a
/// number; always `count` entries.
std::vector<double> rank_probabilities(const nlohmann::json& answers, std::size_t count);

}  // namespace velmora_copilot::questions
