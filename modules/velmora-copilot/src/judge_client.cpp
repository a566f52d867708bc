/*
 * Asks the judge model about a chat and reads its answers. judge, rank and ping each build
 * questions and a state, pass them through decisions, which does the request, and interpret the
 * "answers" value that comes back. Transport and HTTP failures travel up as error strings, while a
 * missing or wrongly typed field becomes an empty optional or a zero. The ids looked up here have
 * to match those the question builders send.
 */
#include "velmora_copilot/judge_client.hpp"

#include "velmora_copilot/http.hpp"
#include "velmora_copilot/questions.hpp"

#include "unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora_copilot::judge_client {
namespace vb = velmora_base;
using nlohmann::json;

namespace {

// An absent value is written as null, so the key is present either way. NaN and infinity also
// become null, as JSON has no form for them.
template <class T>
void put(nlohmann::ordered_json& j, const char* key, const std::optional<T>& v) {
    if constexpr (std::is_same_v<T, float>) {
        if (v && std::isfinite(*v)) j[key] = unicode::shortest_double(*v);
        else j[key] = nullptr;
    } else {
        if (v) j[key] = *v;
        else j[key] = nullptr;
    }
}

// The pointer refers into answers and is valid only as long as that object. An id whose value is
// JSON null still gives a non-null pointer, so callers check the type themselves.
const json* answer(const json& answers, std::string_view id) {
    if (!answers.is_object()) return nullptr;
    auto it = answers.find(id);
    return it == answers.end() ? nullptr : &*it;
}

// Integers count as numbers, but a quoted "0.8" does not.
std::optional<float> number(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return static_cast<float>(it->get<double>());
}

// A legend key read as a whole decimal number ("0", "9", "9.5"); anything else is none.
std::optional<float> legend_level(std::string_view key) {
    float v = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    // A key such as "9 " or "9a" stops the parser before the end and is refused. The finite check
    // is needed because from_chars also accepts "inf" and "nan".
    if (ec != std::errc() || end != key.data() + key.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// The ordered JSON type keeps the keys in the order of these calls.
nlohmann::ordered_json to_json(const Analysis& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put(j, "literal_question", a.literal_question);
    put(j, "true_intent", a.true_intent);
    put(j, "true_intent_confidence", a.true_intent_confidence);
    put(j, "danger_level", a.danger_level);
    put(j, "danger_max", a.danger_max);
    put(j, "danger_confidence", a.danger_confidence);
    put(j, "should_reply_now", a.should_reply_now);
    put(j, "best_action", a.best_action);
    put(j, "other_needs", a.other_needs);
    put(j, "tension_resolved", a.tension_resolved);
    return j;
}

// Returns nothing only when the id is absent. An answer of the wrong shape still gives a Choice,
// with its fields left as constructed; an empty choice string is treated the same way.
std::optional<Choice> choice(const json& answers, std::string_view id) {
    const json* a = answer(answers, id);
    if (!a) return std::nullopt;
    Choice c;
    if (a->is_object()) {
        auto it = a->find("choice");
        if (it != a->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) c.choice = it->get<std::string>();
        c.confidence = number(*a, "confidence");
    }
    return c;
}

std::optional<float> noul(const json& answers, std::string_view id) {
    const json* a = answer(answers, id);
    return a ? number(*a, "noul") : std::nullopt;
}

Analysis parse_analysis(const json& answers) {
    Analysis out;
    if (auto c = choice(answers, "true_intent")) {
        out.true_intent = c->choice;
        out.true_intent_confidence = c->confidence;
    }
    if (auto c = choice(answers, "best_action")) out.best_action = c->choice;
    if (auto c = choice(answers, "she_needs")) out.other_needs = c->choice;
    if (const json* d = answer(answers, "danger_level")) {
        out.danger_level = number(*d, "score");
        out.danger_confidence = number(*d, "confidence");
        std::optional<float> top;
        if (d->is_object()) {
            auto legend = d->find("legend");
            if (legend != d->end() && legend->is_object()) {
                // The highest level is found by value, not by key order: among "0", "9" and "10"
                // it is 10, although "10" sorts before "9" as text.
                for (const auto& [key, _] : legend->items()) {
                    if (auto level = legend_level(key); level && (!top || *level > *top)) top = level;
                }
            }
        }
        // Without a usable legend the scale is taken to end at 9, the last of the ten levels that
        // the danger_level question defines. Without a score there is no scale to report either.
        if (!top && out.danger_level) top = 9.0f;
        out.danger_max = top;
    }
    out.literal_question = noul(answers, "literal_question");
    out.should_reply_now = noul(answers, "should_reply_now");
    out.tension_resolved = noul(answers, "tension_resolved");
    return out;
}

// config is held by reference across the co_await, so the caller must keep it alive; the callers
// here own a copy in their coroutine frames.
vb::Task<std::expected<json, std::string>> decisions(const CopilotConfig& config, json questions, json state) {
    if (!config.has_judge_key()) co_return std::unexpected(std::string("the judge route has no API key"));
    json body = {{"model", config.judge.model_id()}, {"questions", std::move(questions)}, {"state", std::move(state)}};
    auto reply = co_await http::post_json(config.judge.endpoint(), std::string(unicode::trim(config.judge.api_key)),
                                          "judge", std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    // A reply without answers is passed on as JSON null, not as an error. judge turns that into a
    // failure, rank into zeros and ping into a remark.
    if (!reply->is_object()) co_return json(nullptr);
    auto it = reply->find("answers");
    co_return it == reply->end() ? json(nullptr) : std::move(*it);
}

vb::Task<std::expected<Analysis, std::string>> judge(CopilotConfig config, std::vector<Msg> messages) {
    auto state = questions::state(messages, config.relationship);
    auto answers = co_await decisions(config, questions::judge(), std::move(state));
    if (!answers) co_return std::unexpected(answers.error());
    // A verdict with no answers at all would be stored as an all-empty analysis and
    // hide the chat from the judge until it changes; it is a failure instead.
    if (!answers->is_object()) co_return std::unexpected(std::string("the judge returned no answers"));
    co_return parse_analysis(*answers);
}

// Gives one value per candidate, in the order passed in. A zero can also mean that the reply held
// no number for that candidate.
vb::Task<std::expected<std::vector<double>, std::string>> rank(CopilotConfig config, std::vector<Msg> messages,
                                                               std::vector<std::string> candidates) {
    auto state = questions::state(messages, config.relationship);
    auto answers = co_await decisions(config, questions::rank(candidates), std::move(state));
    if (!answers) co_return std::unexpected(answers.error());
    co_return questions::rank_probabilities(*answers, candidates.size());
}

vb::Task<std::expected<std::string, std::string>> ping(CopilotConfig config) {
    json set = {{"ping", questions::noul("Is this a connectivity test?", "This is a test of the connection.",
                                         "This is a real conversation.")}};
    json state = {{"chat", {{"latest_from", "other"}, {"messages", json::array()}}}};
    auto answers = co_await decisions(config, std::move(set), std::move(state));
    if (!answers) co_return std::unexpected(answers.error());
    auto p = noul(*answers, "ping");
    if (!p) co_return std::string("answered, but without a usable value");
    // Rounded to a whole percent: 0.973 becomes 97.3, then "97%".
    float percent = std::nearbyint(*p * 100.0f);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f%%", static_cast<double>(percent));
    co_return std::string(buf);
}

}  // namespace velmora_copilot::judge_client
