// The command table. Each area adds its commands here when it lands; a name that is
// not registered answers "Command {} not found", never a pretend success.
#include "app_lib/router.hpp"

#include "commands_windows.hpp"

namespace app_lib {

void register_commands(Router& router) {
    register_window_commands(router);
}

}  // namespace app_lib
