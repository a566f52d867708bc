#pragma once
// Who the application is and the windows it shows. Compiled in, read everywhere.
#include <string_view>

namespace app_lib {

inline constexpr std::string_view PRODUCT_NAME = "Velmora";
inline constexpr std::string_view VERSION = "1.1.25";
inline constexpr std::string_view IDENTIFIER = "com.draveno.velmora";

/// One console window: every window shows the same console, which picks its screen
/// by the label.
struct WindowSpec {
    std::string_view label;
    std::string_view title;
    std::string_view content;
    int width;
    int height;
    int min_width;
    int min_height;
};

inline constexpr WindowSpec MAIN_WINDOW{"main", "Velmora", "index.html", 380, 750, 280, 400};
inline constexpr WindowSpec SETTINGS_WINDOW{"settings", "Velmora", "index.html", 460, 800, 380, 420};
inline constexpr WindowSpec FILE_MANAGER_WINDOW{"file-manager", "Velmora", "index.html", 760, 560, 520, 320};

/// The description of a known window label, or null.
constexpr const WindowSpec* window_spec(std::string_view label) {
    for (const WindowSpec* s : {&MAIN_WINDOW, &SETTINGS_WINDOW, &FILE_MANAGER_WINDOW})
        if (s->label == label) return s;
    return nullptr;
}

}  // namespace app_lib
