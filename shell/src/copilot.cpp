// The chat copilot's console commands. The memory (`CopilotState`) is locked only to
// copy, compare or store, never across a screenshot, the OCR, adb or a model request.
#include "app_lib/copilot.hpp"

#include "app_lib/session_commands.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_copilot/state.hpp"

#include <cmath>

namespace app_lib::copilot {
namespace vb = velmora_base;
namespace vc = velmora_copilot;
using vb::Task;

// One shared object, created on the first call. capture_png and android_keyboard_top read their
// time limits from it on each call, so a change made through the reference applies from the next
// reading on.
Options& options() {
    static Options o;
    return o;
}

namespace {

// The memory, created with the application state; a state built without it gets one
// on first use.
vc::CopilotState& memory(Guarded<std::shared_ptr<vc::CopilotState>>& g) {
    // The caller must hold the lock of g, both for this creation and for as long as it uses the
    // returned reference.
    if (!g.value) g.value = std::make_shared<vc::CopilotState>();
    return *g.value;
}

Json messages_json(const std::vector<Msg>& messages) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json a = Json::array();
    for (const auto& m : messages) a.push_back(vc::to_json(m));
    return a;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// What one reading yields: screen holds the messages visible this time, merged the whole
// conversation after the fold into the memory. The key records which device was read, so that
// analyze can check it again later.
struct Read {
    std::string key;
    std::vector<Msg> screen;
    std::vector<Msg> merged;
    std::optional<std::string> title;
};

// Steps shared by the two reading commands: session key, screenshot, keyboard, OCR
// and the fold into the memory.
Task<std::expected<Read, vb::FailureText>> read_chat(std::shared_ptr<AppState> state, const vc::ScreenOptions& screen) {
    auto key = co_await session_key(state);
    if (!key) co_return std::unexpected(not_connected());
    auto png = co_await capture_png(state);
    if (!png) co_return std::unexpected(png.error());
    auto keyboard = co_await android_keyboard_top(state);
    std::vector<std::uint8_t> bytes(png->begin(), png->end());
    auto reading = co_await vc::read_screen_with_keyboard(std::move(bytes), keyboard, screen);
    if (!reading) co_return std::unexpected(reading.error());
    // The screen messages are copied before the reading is moved into absorb; the other order
    // would read from a moved-from object.
    Read r{*key, reading->messages, {}, {}};
    auto [merged, title] = absorb(*state, *key, std::move(*reading));
    r.merged = std::move(merged);
    r.title = std::move(title);
    co_return r;
}

// Reads adb's output to its end and reaps it.
Task<std::string> drain(vb::Child& child) {
    // The output is read before the wait, because a process blocked on a full pipe cannot exit.
    // The child is taken by reference, so the caller must keep it alive while this task runs.
    std::string err_text;
    auto out = co_await vb::read_to_end(*child.stdout_pipe);
    if (child.stderr_pipe) err_text = co_await vb::read_to_end(*child.stderr_pipe);
    (void)err_text;
    co_await child.wait();
    co_return out;
}

}  // namespace

// Android is looked at first, so it wins when both kinds of session exist. The prefix keeps the
// two kinds of id apart, as in "android:emulator-5554" against "ios:" and a udid. The first lock
// is released before the second is awaited.
Task<std::optional<std::string>> session_key(std::shared_ptr<AppState> state) {
    {
        auto lock = co_await state->scrcpy_session->mutex.lock();
        if (state->scrcpy_session->value) co_return "android:" + state->scrcpy_session->value->serial;
    }
    auto lock = co_await state->ios_session->mutex.lock();
    if (state->ios_session->value) co_return "ios:" + state->ios_session->value->udid;
    co_return std::nullopt;
}

Task<std::expected<std::string, vb::FailureText>> capture_png(std::shared_ptr<AppState> state) {
    // Only the udid is kept from the session, so its lock is not held during the screenshot.
    std::optional<std::string> udid;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        if (state->ios_session->value) udid = state->ios_session->value->udid;
    }
    if (udid) {
        auto ios = session_options().ios;
        // The result is nested: the time limit wraps the tunnel's answer, which in turn wraps the
        // image. The test below unwraps one layer at a time, and its order matters because each
        // dereference needs the check before it.
        auto shot = co_await vb::with_timeout(ios.screenshots->tunnel_screenshot(*udid), options().tunnel_limit);
        // No tunnel, a tunnel error or no answer in time: the general screenshot serves.
        if (shot && *shot && **shot) co_return std::string((**shot)->begin(), (**shot)->end());
    }
    co_return co_await take_screenshot_png(state);
}

// Gives nothing when there is no Android session, when adb cannot be started or when it exceeds
// the limit. None of these is an error: the reading goes on without a keyboard position.
Task<std::optional<float>> android_keyboard_top(std::shared_ptr<AppState> state) {
    std::string serial;
    {
        auto lock = co_await state->scrcpy_session->mutex.lock();
        if (!state->scrcpy_session->value) co_return std::nullopt;
        serial = state->scrcpy_session->value->serial;
    }
    auto child = co_await velmora_core::adb::shell(serial, "dumpsys window | grep type=ime");
    if (!child) co_return std::nullopt;
    auto out = co_await vb::with_timeout(drain(*child), options().keyboard_probe_limit);
    if (!out) {
        // A phone that never answers must not hold the reading up: adb goes.
        child->kill();
        // The wait after the kill reaps the process.
        co_await child->wait();
        co_return std::nullopt;
    }
    co_return ime_top_in(vb::lossy_utf8(*out));
}

// Folds a reading into the memory and returns the merged messages with the thread's title. A
// changed key empties everything first, since the old threads belong to another device. The
// signature and verdict go too, otherwise an identical chat on the new phone would count as
// unchanged and get the old phone's verdict.
std::pair<std::vector<Msg>, std::optional<std::string>> absorb(AppState& state, const std::string& key,
                                                               vc::Reading reading) {
    std::lock_guard lock(state.copilot_state->mutex);
    auto& mem = memory(*state.copilot_state);
    if (key != mem.current_key) {
        mem.current_key = key;
        mem.conversations.clear();
        mem.last_signature.clear();
        mem.last_analysis.reset();
    }
    auto merged = mem.conversations.absorb(reading.title, reading.messages);
    // Relies on the fold leaving the conversation just read at the front, which is also where
    // draft takes its messages from.
    return {merged, mem.conversations.threads().front().title};
}

// All five keys are present in every reply; a missing title, analysis or message is written as
// null.
Json to_json(const Outcome& o) {
    Json j;
    j["status"] = o.status;
    j["title"] = optional_text(o.title);
    j["transcript"] = messages_json(o.transcript);
    j["analysis"] = o.analysis ? Json(vc::judge_client::to_json(*o.analysis)) : Json(nullptr);
    j["message"] = optional_text(o.message);
    return j;
}

// Reading also updates the memory, so a later draft can work from these messages although no
// verdict was asked for.
Task<std::expected<Json, vb::FailureText>> transcript(std::shared_ptr<AppState> state, vc::CopilotConfig config) {
    auto r = co_await read_chat(state, config.screen);
    if (!r) co_return std::unexpected(r.error());
    Json j;
    j["screen"] = messages_json(r->screen);
    j["title"] = optional_text(r->title);
    j["messages"] = messages_json(r->merged);
    co_return j;
}

// Reads the chat, then leaves at the first case that needs no verdict: no messages, waiting for
// the other side, or nothing new. A failed reading is returned as an error, but a failed judge
// request comes back as an Outcome with status "error" that still carries the transcript.
Task<std::expected<Outcome, vb::FailureText>> analyze(std::shared_ptr<AppState> state, vc::CopilotConfig config,
                                                      bool automatic) {
    auto r = co_await read_chat(state, config.screen);
    if (!r) co_return std::unexpected(r.error());
    Outcome o{"ok", r->title, r->merged, std::nullopt, std::nullopt};
    if (r->merged.empty()) {
        o.status = "no_chat";
        co_return o;
    }
    // Only automatic runs stop here. If the last message is from me, an automatic run answers
    // "waiting", while a run asked for by hand goes on to the judge.
    if (automatic && r->merged.back().from == vc::Side::me) {
        o.status = "waiting";
        co_return o;
    }
    std::string signature = vc::transcript::signature(r->merged);
    {
        std::lock_guard lock(state->copilot_state->mutex);
        auto& mem = memory(*state->copilot_state);
        // The same conversation as in the last stored run is answered from the memory, which saves
        // a model request.
        if (signature == mem.last_signature) {
            o.status = "unchanged";
            o.analysis = mem.last_analysis;
            co_return o;
        }
    }
    // Without a judge key the run still ends as "ok", only with no analysis.
    if (config.has_judge_key()) {
        auto judged = co_await vc::judge_client::judge(config, r->merged);
        if (!judged) {
            // Leaving before the store keeps the old signature, so the next run tries this
            // conversation again and does not report it as unchanged.
            o.status = "error";
            o.message = judged.error();
            co_return o;
        }
        o.analysis = std::move(*judged);
    }
    {
        // Stored only for the device this run read: after a switch to another phone
        // meanwhile, this verdict must not feed that phone's drafts.
        std::lock_guard lock(state->copilot_state->mutex);
        auto& mem = memory(*state->copilot_state);
        // If this run read "android:A" and another reading has since set the key to "ios:B",
        // nothing is stored, though the caller still gets the verdict.
        if (mem.current_key == r->key) {
            mem.last_signature = signature;
            mem.last_analysis = o.analysis;
        }
    }
    co_return o;
}

// The device key stays, so the next reading from the same phone simply starts to fill the emptied
// memory.
void reset(AppState& state) {
    std::lock_guard lock(state.copilot_state->mutex);
    auto& mem = memory(*state.copilot_state);
    mem.conversations.clear();
    mem.last_signature.clear();
    mem.last_analysis.reset();
}

// Works from the memory alone and takes no new screenshot, so a chat must have been read before.
// Messages and verdict are copied under one lock, so no reset or device change can fall between
// them, and the lock is free again before the model is asked.
Task<std::expected<std::vector<vc::Candidate>, vb::FailureText>> draft(std::shared_ptr<AppState> state,
                                                                       vc::CopilotConfig config) {
    std::vector<Msg> messages;
    std::optional<vc::judge_client::Analysis> analysis;
    {
        std::lock_guard lock(state->copilot_state->mutex);
        auto& mem = memory(*state->copilot_state);
        if (!mem.conversations.threads().empty()) messages = mem.conversations.threads().front().messages;
        analysis = mem.last_analysis;
    }
    if (messages.empty()) co_return std::unexpected(std::string("there is no conversation to draft for yet"));
    co_return co_await vc::draft_and_rank(std::move(config), std::move(messages), std::move(analysis));
}

// Any route other than "judge" tests the reply model.
Task<std::expected<std::string, std::string>> test_route(vc::CopilotConfig config, std::string route) {
    if (route == "judge") co_return co_await vc::judge_client::ping(std::move(config));
    co_return co_await vc::reply::ping(std::move(config));
}

std::expected<vc::CopilotConfig, std::string> config_arg(const Json& args, std::string_view command) {
    auto raw = arg<Json>(args, "config", command);
    if (!raw) return std::unexpected(raw.error());
    // read_config takes text, so the argument is written out again. The replace handler puts a
    // substitute character where a string is not valid UTF-8; the default handler would throw.
    auto config = vc::read_config(raw->dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!config) return std::unexpected(invalid_args("config", command, config.error()));
    return config;
}

namespace {

Task<CommandResult> copilot_transcript(const Json& args, CommandEnv env) {
    auto config = config_arg(args, "copilot_transcript");
    if (!config) co_return std::unexpected(config.error());
    auto r = co_await transcript(env.app->shared_state(), std::move(*config));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(*r);
}

Task<CommandResult> copilot_analyze(const Json& args, CommandEnv env) {
    auto config = config_arg(args, "copilot_analyze");
    if (!config) co_return std::unexpected(config.error());
    // Both arguments are checked before the phone is touched, so a bad call costs no screenshot.
    auto automatic = arg<bool>(args, "auto", "copilot_analyze");
    if (!automatic) co_return std::unexpected(automatic.error());
    auto r = co_await analyze(env.app->shared_state(), std::move(*config), *automatic);
    if (!r) co_return std::unexpected(r.error());
    co_return to_json(*r);
}

// Takes no config and needs no connected phone, since it only empties the memory.
Task<CommandResult> copilot_reset(const Json&, CommandEnv env) {
    reset(env.app->state());
    co_return Json(nullptr);
}

Task<CommandResult> copilot_draft(const Json& args, CommandEnv env) {
    auto config = config_arg(args, "copilot_draft");
    if (!config) co_return std::unexpected(config.error());
    auto r = co_await draft(env.app->shared_state(), std::move(*config));
    if (!r) co_return std::unexpected(r.error());
    Json a = Json::array();
    for (const auto& c : *r) a.push_back(vc::to_json(c));
    co_return a;
}

Task<CommandResult> copilot_test_route(const Json& args, CommandEnv) {
    auto config = config_arg(args, "copilot_test_route");
    if (!config) co_return std::unexpected(config.error());
    auto route = arg<std::string>(args, "route", "copilot_test_route");
    if (!route) co_return std::unexpected(route.error());
    auto r = co_await test_route(std::move(*config), std::move(*route));
    if (!r) co_return std::unexpected(r.error());
    co_return Json(std::move(*r));
}

}  // namespace

// Each handler repeats its name for argument errors except copilot_reset, which reads no
// arguments, so names must be changed in both places.
void register_copilot_commands(Router& router) {
    router.add_async("copilot_analyze", copilot_analyze);
    router.add_async("copilot_transcript", copilot_transcript);
    router.add_async("copilot_reset", copilot_reset);
    router.add_async("copilot_draft", copilot_draft);
    router.add_async("copilot_test_route", copilot_test_route);
}

}  // namespace app_lib::copilot
