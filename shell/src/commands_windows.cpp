#include "commands_windows.hpp"

namespace app_lib {
namespace {

AsyncCommand open_window_command(const WindowSpec& wspec) {
    return [&wspec](const Json&, CommandEnv env) -> velmora_base::Task<CommandResult> {
        // No windows here: the console opens the window's page itself (its cookie
        // lets it in, so the address needs no token).
        if (!env.app->has_display()) co_return Json{{"url", "/?window=" + std::string(wspec.label)}};
        auto opened = co_await env.app->open_window(wspec);
        if (!opened) co_return std::unexpected(opened.error());
        co_return Json(nullptr);
    };
}

}  // namespace

void register_window_commands(Router& router) {
    router.add_async("open_settings_window", open_window_command(SETTINGS_WINDOW));
    router.add_async("open_file_manager_window", open_window_command(FILE_MANAGER_WINDOW));
}

}  // namespace app_lib
