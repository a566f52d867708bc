// What the model services answer, read as the client reads a reply body: the judge's
// answers (the chat analysis, the ranking of drafted replies, the route test) and a
// chat-completion reply, whose text holds the drafted candidates. The text alone is
// parsed for candidates too, for every count the settings allow.
#include "velmora_copilot/judge_client.hpp"
#include "velmora_copilot/questions.hpp"
#include "velmora_copilot/reply.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

void candidates(std::string_view text) {
    for (std::size_t n = 0; n <= 5; ++n) {
        auto texts = velmora_copilot::reply::parse_candidates(text, n);
        if (texts.size() != std::max<std::size_t>(n, 1)) std::abort();
        for (const auto& t : texts)
            if (t.empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_copilot;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    candidates(text);
    auto reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded()) return 0;

    if (auto content = reply::first_content(reply)) candidates(*content);

    const auto found = reply.is_object() ? reply.find("answers") : reply.end();
    const nlohmann::json& answers = found != reply.end() ? *found : reply;
    auto analysis = judge_client::parse_analysis(answers);
    (void)judge_client::to_json(analysis).dump();
    (void)reply::judgement_block(analysis);
    (void)judge_client::noul(answers, "ping");
    auto scores = questions::rank_probabilities(answers, 5);
    if (scores.size() != 5) std::abort();
    auto ranked = pair_with_scores({"a", "b", "c", "d", "e"}, scores);
    for (const auto& c : ranked) (void)to_json(c).dump();
    return 0;
}
