#pragma once
// The chat copilot's shell side: the copilot memory in `AppState`, the console
// commands that read the live phone's chat into it, judge it and draft replies, and
// the small operations they share. The settings (`config`) come with every call and
// are dropped after it; nothing of them, of the chat or of the keys is logged.
#include "app_lib/ime_dump.hpp"
#include "app_lib/router.hpp"
#include "app_lib/state.hpp"
#include "velmora_base/failure.hpp"
#include "velmora_copilot/config.hpp"
#include "velmora_copilot/judge_client.hpp"
#include "velmora_copilot/reply.hpp"
#include "velmora_copilot/transcript.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::copilot {

using velmora_copilot::Msg;

/// Time limits of the screen reading; tests shorten them.
struct Options {
    /// How long a screenshot through the iPhone's tunnel may take before the general
    /// screenshot is used instead.
    std::chrono::milliseconds tunnel_limit{6000};
    /// How long the Android keyboard probe may run before adb is killed.
    std::chrono::milliseconds keyboard_probe_limit{5000};
};
Options& options();

/// "android:{serial}" for a live Android session, else "ios:{udid}", else none.
velmora_base::Task<std::optional<std::string>> session_key(std::shared_ptr<AppState> state);

/// The live screen as PNG: the iPhone tunnel first (6 s at most, failures dropped),
/// else `take_screenshot_png`.
velmora_base::Task<std::expected<std::string, velmora_base::FailureText>> capture_png(std::shared_ptr<AppState> state);

/// The top of the visible Android soft keyboard in screen pixels, from the window dump;
/// none without an Android session, a usable dump line, or within the probe's limit.
velmora_base::Task<std::optional<float>> android_keyboard_top(std::shared_ptr<AppState> state);

/// Folds a reading into the memory of the device `key` (a new device starts from an
/// empty memory); the messages and title of the thread that received it.
std::pair<std::vector<Msg>, std::optional<std::string>> absorb(AppState& state, const std::string& key,
                                                               velmora_copilot::Reading reading);

/// The result of `copilot_analyze`.
struct Outcome {
    std::string status;  // "no_chat", "waiting", "unchanged", "ok" or "error"
    std::optional<std::string> title;
    std::vector<Msg> transcript;
    std::optional<velmora_copilot::judge_client::Analysis> analysis;
    std::optional<std::string> message;
};
Json to_json(const Outcome& o);

velmora_base::Task<std::expected<Json, velmora_base::FailureText>> transcript(std::shared_ptr<AppState> state,
                                                                              velmora_copilot::CopilotConfig config);
velmora_base::Task<std::expected<Outcome, velmora_base::FailureText>> analyze(std::shared_ptr<AppState> state,
                                                                              velmora_copilot::CopilotConfig config,
                                                                              bool automatic);
void reset(AppState& state);
velmora_base::Task<std::expected<std::vector<velmora_copilot::Candidate>, velmora_base::FailureText>> draft(
    std::shared_ptr<AppState> state, velmora_copilot::CopilotConfig config);
velmora_base::Task<std::expected<std::string, std::string>> test_route(velmora_copilot::CopilotConfig config,
                                                                       std::string route);

/// The `config` argument of `command`, or the router's argument error.
std::expected<velmora_copilot::CopilotConfig, std::string> config_arg(const Json& args, std::string_view command);

void register_copilot_commands(Router& router);

}  // namespace app_lib::copilot
