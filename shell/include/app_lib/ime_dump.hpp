#pragma once
// Reading the Android soft keyboard's position from `dumpsys window` output. Pure, and
// apart from the copilot commands that run the dump.

#include <optional>
#include <string_view>

namespace app_lib::copilot {

/// The keyboard top from the text of `dumpsys window | grep type=ime`: the top of the
/// input method window's "visibleFrame" when that window is visible, in screen pixels.
std::optional<float> ime_top_in(std::string_view dump);

}  // namespace app_lib::copilot
