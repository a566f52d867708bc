// The command table. Each area adds its commands here when it lands; a name that is
// not registered answers "Command {} not found", never a pretend success.
#include "app_lib/router.hpp"

#include "app_lib/copilot.hpp"
#include "app_lib/files.hpp"
#include "app_lib/location.hpp"
#include "app_lib/macros.hpp"
#include "app_lib/session_commands.hpp"
#include "commands_windows.hpp"

namespace app_lib {

void register_commands(Router& router) {
    register_window_commands(router);
    register_session_commands(router);
    register_input_commands(router);
    register_mcp_commands(router);
    register_app_commands(router);
    register_ios_commands(router);
    register_text_commands(router);
    copilot::register_copilot_commands(router);
    macros::register_macro_commands(router);
    files::register_file_commands(router);
    location::register_location_commands(router);
}

}  // namespace app_lib
