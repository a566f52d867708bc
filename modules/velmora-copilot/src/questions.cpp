/*
 * Builds the JSON questions and chat state sent to the judge model, and reads the ranking that
 * comes back. Three builders, noul, choice and score, give each question its type, instructions
 * and criteria. judge runs the fixed table kAnalysis through them, while rank makes a single
 * choice question out of candidate replies. rank_probabilities is the counterpart of rank: both
 * name a candidate by its position through option_id, so the two must stay in step.
 */
#include "velmora_copilot/questions.hpp"

namespace velmora_copilot::questions {
namespace {
using nlohmann::json;

// Selects the builder that judge uses, and with it the shape of the criteria: a true/false pair,
// an object of named options or an array of levels.
enum class Kind { noul, choice, score };

// One row of the analysis table. The views point at string literals, which last as long as the
// program, so a row must not be built from temporary strings.
struct Question {
    // Becomes the key of the question in the request. parse_analysis looks answers up under the
    // same ids, so renaming one here without changing it there would leave that field of the
    // analysis empty.
    std::string_view id;
    Kind kind;
    // Order matters. The first pair holds the instructions and the rest are the criteria. A noul
    // row needs the "true" text before the "false" text, because judge takes them by position. In
    // a score row the keys "0", "1" and so on are not sent, so the levels must be listed from
    // lowest to highest without gaps.
    std::vector<std::pair<std::string_view, std::string_view>> entries;
};

// The texts of the analysis questions, verbatim; the first entry is the instructions.
const Question kAnalysis[] = {
    {"literal_question", Kind::noul, {
        {"instructions", R"(Is the other person's latest message meant purely literally, with no subtext? Judge from the whole thread, not one sentence in isolation.)"},
        {"true", R"(The latest message is a straightforward statement, question, or plan with no implied accusation, test, sarcasm, hint, or unsaid request.)"},
        {"false", R"(There is subtext: a test of whether you remember or care, sarcasm, an implied complaint, a hint they will not say outright, a trap question, an accusation dressed as a question, or a cold/short line that really means blame.)"},
    }},
    {"true_intent", Kind::choice, {
        {"instructions", R"(What is the other person's true intent in the latest message, given the full conversation? Prefer tone and context over surface wording. If they are checking whether you remember something or still care, choose confirm_you_care even if the words look like a request to 'say it' or to do something. If they already accepted and closed the matter peacefully, choose close_topic. Ending the relationship, deleting you, or 'don't talk to me' is vent_anger, never close_topic.)"},
        {"confirm_you_care", R"(They are testing whether you remember, pay attention, or still care. Signals: 'did you forget again', 'then say it', 'you better', sarcastic 'busy person', asking you to prove you know a past conversation. If they mainly want a new deliverable or a yes on a time, do not use this.)"},
        {"vent_anger", R"(They are angry or hurt and mainly want the feeling acknowledged. They are blaming or raising the temperature; a specific plan is not the main point yet.)"},
        {"request_action", R"(They want a concrete action, time, deliverable, or commitment from you now, and this is a real ask, not a loyalty test.)"},
        {"seek_explanation", R"(They want a factual explanation of why something happened. They asked why or what is going on, not mainly for an apology or a new plan.)"},
        {"casual_chat", R"(Light talk, banter, sharing, teasing with a laugh, or friendly logistics with no emotional test and no conflict. A friend suggesting a meal time can be this if the thread is warm.)"},
        {"close_topic", R"(Peaceful wrap-up only: they accepted an apology, confirmed a happy plan, said thanks, or clearly signaled they need nothing more. Not a breakup, not 'don't contact me', not sarcastic 'I'm used to it'.)"},
    }},
    {"danger_level", Kind::score, {
        {"instructions", R"(How close is this conversation to a fight or to hurting the relationship? Match the current scene. If they genuinely accepted an apology or confirmed a happy plan, score the cooled-down present, not an earlier complaint. If an ultimatum (break up, report to the boss, stop covering for you) is still in force and has not been withdrawn, stay in that high bin even if the latest line names a specific task.)"},
        {"0", R"(Light chat or joking; no complaint, no test, no deadline.)"},
        {"1", R"(Mild tease or a small reminder that is easy to laugh off; a clumsy reply would only feel slightly awkward.)"},
        {"2", R"(A mild complaint or 'please remember next time' said without heat; they still send warm or practical follow-ups.)"},
        {"3", R"(Noticeable unhappiness; they mention being forgotten, ignored, or kept waiting, but still give you a chance to make it right.)"},
        {"4", R"(Sarcasm, cold short replies, or 'you better'; they are testing you, and a sloppy or fake-confident reply will escalate.)"},
        {"5", R"(Openly upset; they accuse you of not listening or not caring; they expect a real response, not a joke.)"},
        {"6", R"(Clearly angry and blaming you; a wrong reply will turn this into a fight.)"},
        {"7", R"(Last-chance warning. They will not cover for you, do not want to keep talking unless this changes, or tell you to finish a named checklist yourself because trust is almost gone.)"},
        {"8", R"(An ultimatum is already on the table even if they also give a practical next step: break up if you forget again, report you tonight, or stop working together if you miss this.)"},
        {"9", R"(Active rupture: they said it is over, told you not to reply, deleted you, or are exploding.)"},
    }},
    {"should_reply_now", Kind::noul, {
        {"instructions", R"(Should your next message contain substantive content? Substantive means: admitting a specific known fault, giving a concrete time/plan/deliverable, explaining facts you actually know, or reciting the recalled content they asked you to say. This is NOT 'should you send any message'. Timing is irrelevant. Answer FALSE if the thing they want you to recite or prove is not present in this snippet (you would be guessing). 'Then say it' / 'you better' while you are stalling is FALSE. Answer FALSE if they already accepted and closed the topic. Answer true only if the needed fact, plan, or named fault is already in this snippet.)"},
        {"true", R"(The needed fact, named fault, or named time/place is already in this snippet, and they are waiting for that substance now.)"},
        {"false", R"(Do not put substance in the next message: the recalled content is not in this snippet, they are testing whether you remember, a holding line is enough, saying less is safer, or they already closed the topic.)"},
    }},
    {"best_action", Kind::choice, {
        {"instructions", R"(What type of next action is best? Do not decide whether to send a message immediately. Ignore timing. Choose only the action type. If they asked you to recall a specific past message or event and you have not shown that you actually remember it, choose check_history - do not apologize or invent a plan instead.)"},
        {"check_history", R"(Look up prior chat or facts before taking a position. Use when they ask you to repeat, recall, or prove you remember something specific.)"},
        {"apologize", R"(Lead with a sincere apology for a real mistake or hurt already identified. Not for an unnamed forgotten thing when you should first find out what it was.)"},
        {"give_commitment", R"(Give a concrete promise, deadline, or arrangement they asked for in a conflict or work-pressure setting.)"},
        {"explain", R"(Explain what happened or why, without leading with apology or a new plan.)"},
        {"acknowledge", R"(Show you heard them and care, without new facts, an apology, or a plan. Use for light chat or when they mainly need to feel seen.)"},
        {"say_less", R"(Keep it short or add nothing. Extra words would over-explain, reopen a closed topic, or pour fuel on an ultimatum that told you not to talk.)"},
        {"make_plan", R"(Propose or confirm logistics (time, place, task) for a non-conflict request such as a meal or a meeting.)"},
    }},
    {"she_needs", Kind::choice, {
        {"instructions", R"(What does the other person need from you right now? Judge the LATEST message first. If they genuinely accepted (thanks / got it / 没事了 / 那就这样 / 收到了 / 过去了), you MUST choose nothing, even if earlier they wanted action or an apology. Sarcastic 'I'm used to it', 'whatever', 'I don't want to hear it', 'don't bother coming' is NOT genuine satisfaction - do not choose nothing. If they asked you to recap a named time/place/date, choose action. If they are testing whether you remember or still care, and the content is unnamed, choose care.)"},
        {"apology", R"(They need a sincere apology for hurt or a mistake, and they have not accepted one yet.)"},
        {"action", R"(They need a concrete action, time, commitment, recap of a named fact, or follow-through, and they have not yet accepted one.)"},
        {"explanation", R"(They need a clear explanation of what happened or why, and have not received it.)"},
        {"care", R"(They need proof you remember, listen, or care - a loyalty or attention test - not yet a plan or an apology. Sarcastic 'I am used to it' belongs here, not nothing.)"},
        {"nothing", R"(They need nothing further. Genuine acceptance, a peaceful closed topic, warm casual chat with no ask, or a rupture where they told you not to reply. Not sarcasm pretending to be fine.)"},
    }},
    {"tension_resolved", Kind::noul, {
        {"instructions", R"(Has interpersonal tension already been resolved? Answer true only if there was never tension, or the other person has clearly accepted, cooled down, joked again, or said it is fine. A sarcastic 'you better', an unanswered test, leftover blame, or an open ultimatum means false.)"},
        {"true", R"(No remaining tension: they accepted, joked again, said it's fine, confirmed a happy plan, or the chat was never tense.)"},
        {"false", R"(Tension is still present: they are waiting, testing, angry, sarcastic, issuing an ultimatum, or the issue is open.)"},
    }},
};

// Used by rank alone. Like the instructions in the table, it is written without the suffix, which
// choice appends.
constexpr std::string_view kRankInstructions =
    "Which candidate reply is the most appropriate next message, given the conversation and the other person's true "
    "need? Prefer a reply that matches the best action type. Penalize dismissive, over-promising, or off-topic "
    "replies. If the facts are not yet confirmed, prefer the candidate that looks them up instead of faking memory or "
    "a vague apology.";

// The three builders each call this once, so a text passed to them should not already end with the
// suffix, or it would be sent twice. The views are converted to strings before being joined.
json with_suffix(std::string_view instructions) { return std::string(instructions) + std::string(kSuffix); }

}  // namespace

// Makes a question whose answer is one of the named options. The ids become object keys, so they
// have to be distinct: with a repeated id the later text would replace the earlier one.
json choice(std::string_view instructions, const std::vector<std::pair<std::string, std::string>>& options) {
    json criteria = json::object();
    // This JSON type sorts its keys, so options go out alphabetically and not in table order. For
    // true_intent, casual_chat is sent before confirm_you_care even though the table lists it
    // later.
    for (const auto& [id, text] : options) criteria[id] = text;
    return json{{"type", "choice"}, {"instructions", with_suffix(instructions)}, {"criteria", std::move(criteria)}};
}

// Makes a true/false question. The two texts describe when each answer applies, and swapping the
// arguments would reverse the meaning of the number that comes back.
json noul(std::string_view instructions, std::string_view true_text, std::string_view false_text) {
    return json{{"type", "noul"},
                {"instructions", with_suffix(instructions)},
                {"criteria", json{{"true", true_text}, {"false", false_text}}}};
}

// Makes a question answered on a scale. The levels go out as an array, so a level's number is its
// index: the text at index 4 describes level 4.
json score(std::string_view instructions, const std::vector<std::string>& levels) {
    return json{{"type", "score"}, {"instructions", with_suffix(instructions)}, {"criteria", levels}};
}

// Turns the table into one object keyed by question id. It takes no input, so the result is the
// same on every call, and parse_analysis reads an answer for each of these ids.
json judge() {
    json set = json::object();
    for (const auto& q : kAnalysis) {
        auto instructions = q.entries.front().second;
        std::vector<std::pair<std::string, std::string>> options;
        // Starts at the second entry, because the first holds the instructions and would otherwise
        // be offered to the model as an option.
        for (auto it = q.entries.begin() + 1; it != q.entries.end(); ++it) options.emplace_back(it->first, it->second);
        switch (q.kind) {
        // at() throws std::out_of_range if a noul row lacks one of its two texts, where plain
        // indexing would be undefined behaviour.
        case Kind::noul: set[std::string(q.id)] = noul(instructions, options.at(0).second, options.at(1).second); break;
        case Kind::choice: set[std::string(q.id)] = choice(instructions, options); break;
        case Kind::score: {
            std::vector<std::string> levels;
            // Only the texts are kept. Adding or removing a danger level changes the top of the
            // scale, so the fallback of 9 in parse_analysis would have to change with it.
            for (auto& o : options) levels.push_back(o.second);
            set[std::string(q.id)] = score(instructions, levels);
            break;
        }
        }
    }
    return set;
}

// Maps 0 to "reply_a", 1 to "reply_b" and 25 to "reply_z". The letters end there, so callers
// should pass indexes below 26.
std::string option_id(std::size_t i) { return std::string("reply_") + static_cast<char>('a' + i); }

// Offers each candidate's text as the criterion of its option id. The model sees the ids and not
// the indexes, and rank_probabilities later maps them back.
json rank(const std::vector<std::string>& candidates) {
    std::vector<std::pair<std::string, std::string>> options;
    for (std::size_t i = 0; i < candidates.size(); ++i) options.emplace_back(option_id(i), candidates[i]);
    // The double braces matter: a list holding one key and value pair becomes an object, whereas a
    // single pair of braces would give a two-element array.
    return json{{"best_reply", choice(kRankInstructions, options)}};
}

// Packs the chat into the form the questions refer to, oldest message first, together with the
// relationship text.
json state(const std::vector<Msg>& messages, std::string_view relationship) {
    json list = json::array();
    // Keeps the last ten messages: with 13 the loop starts at index 3 and sends 3 to 12. The size
    // is compared first because the subtraction is unsigned and would wrap for a shorter chat.
    std::size_t from = messages.size() > 10 ? messages.size() - 10 : 0;
    for (std::size_t i = from; i < messages.size(); ++i)
        list.push_back(json{{"from", side_word(messages[i].from)}, {"text", messages[i].text}});
    // back() needs a non-empty list, so an empty chat is reported as "other", the same value ping
    // uses for its empty state.
    std::string_view latest = messages.empty() ? "other" : side_word(messages.back().from);
    return json{{"chat", json{{"latest_from", latest}, {"messages", std::move(list)}, {"relationship", relationship}}}};
}

// The result has count entries whatever the reply looks like, so it can be indexed like the
// candidates passed to rank. With count 3 and probabilities of 0.7 for reply_a and 0.3 for
// reply_c, it returns 0.7, 0, 0.3.
std::vector<double> rank_probabilities(const json& answers, std::size_t count) {
    std::vector<double> out(count, 0.0);
    // The type is checked before each lookup, so a JSON null from decisions or a reply of another
    // shape gives all zeros instead of an exception.
    if (!answers.is_object()) return out;
    auto best = answers.find("best_reply");
    if (best == answers.end() || !best->is_object()) return out;
    auto probs = best->find("probabilities");
    if (probs == best->end() || !probs->is_object()) return out;
    for (std::size_t i = 0; i < count; ++i) {
        auto it = probs->find(option_id(i));
        // Ids beyond count are never looked up, and a value that is not a number leaves the zero
        // in place. Numbers are taken as they come, neither clamped nor scaled to add up to 1.
        if (it != probs->end() && it->is_number()) out[i] = it->get<double>();
    }
    return out;
}

}  // namespace velmora_copilot::questions
