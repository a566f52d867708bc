#pragma once
#include "app_lib/router.hpp"

namespace app_lib {

/// `open_settings_window`, `open_file_manager_window`.
void register_window_commands(Router& router);

}  // namespace app_lib
