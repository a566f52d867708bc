#pragma once
// The copilot's memory in the application: which device's chat is remembered, the
// remembered threads, and the signature and analysis of the last judged transcript.
// The shell keeps one behind a plain mutex, held only to copy or compare.

#include "velmora_copilot/conversations.hpp"
#include "velmora_copilot/judge_client.hpp"

#include <optional>
#include <string>

namespace velmora_copilot {

class CopilotState {
public:
    std::string current_key;
    Conversations conversations;
    std::string last_signature;
    std::optional<judge_client::Analysis> last_analysis;
};

}  // namespace velmora_copilot
