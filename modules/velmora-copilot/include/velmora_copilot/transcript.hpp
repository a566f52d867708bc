#pragma once
// The screen transcript reader: turns the OCR result of a messaging app's screenshot
// into a chat title and the messages by side, purely from the geometry and text of
// the recognised lines; and compares transcripts taken at different moments
// (`continues`, `merge`, `signature`). All plain functions without state; arithmetic
// in single precision, sorts stable.

#include "velmora_copilot/config.hpp"

#include <velmora_base/runtime.hpp>
#include <velmora_ocr/lib.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_copilot {

enum class Side { me, other };

/// "me" or "other".
inline std::string_view side_word(Side s) { return s == Side::me ? "me" : "other"; }

/// One chat message.
struct Msg {
    Side from = Side::other;
    std::string text;
    bool operator==(const Msg&) const = default;
};

/// {"from": "me"|"other", "text": ...}.
nlohmann::ordered_json to_json(const Msg& m);
nlohmann::ordered_json to_json(const std::vector<Msg>& messages);

/// What one screenshot yields: the messages top to bottom and the chat title.
struct Reading {
    std::vector<Msg> messages;
    std::optional<std::string> title;
};

/// OCR of `png` (run on the blocking pool through `velmora_ocr::recognize_png` with the
/// process's model folder), then `read_title` and `transcript::read_screen_with_keyboard`
/// on the one result. The only error is the OCR service's text, unchanged.
velmora_base::Task<std::expected<Reading, std::string>> read_screen_with_keyboard(std::vector<std::uint8_t> png,
                                                                                 std::optional<float> keyboard_top,
                                                                                 ScreenOptions screen);

namespace transcript {

/// One row of keyboard keys.
struct KeyRow {
    std::vector<float> heights;
    float top = 0;
    float bottom = 0;
    /// The heights sorted ascending, element n/2 (0 for an empty row).
    float median_height() const;
};

/// The chat's name, from the band near the top of the screen.
std::optional<std::string> read_title(const velmora_ocr::OcrImage& ocr, const ScreenOptions& screen);

/// True for a line that is only a timestamp ("12:30", "昨天 21:15", "3月14日").
bool is_time_only(std::string_view text);

/// Where an on-screen keyboard starts (image pixels), found by its grid of key labels.
std::optional<float> keyboard_top(const velmora_ocr::OcrImage& ocr, const ScreenOptions& screen);

/// The messages of the chat area, top to bottom. A supplied keyboard top is used as
/// given; otherwise `keyboard_top` looks for one.
std::vector<Msg> read_screen_with_keyboard(const velmora_ocr::OcrImage& ocr, const ScreenOptions& screen,
                                           std::optional<float> keyboard_top);

/// One bubble's lines to a message: joined texts without read receipts or trailing
/// clock times, the side from the bubble's position and the options.
Msg finish(const std::vector<const velmora_ocr::OcrLine*>& lines, bool left, bool me_on_right, bool all_from_other);

/// Whether `fresh` continues `stored` (an overlap of their ends, or at least half of
/// `fresh` already known).
bool continues(const std::vector<Msg>& stored, const std::vector<Msg>& fresh);

/// Folds `fresh` into `stored` (appends after an overlap, ignores a mostly known
/// reading, replaces on a mostly new one; at most 60 kept). True when `stored` changed.
bool merge(std::vector<Msg>& stored, const std::vector<Msg>& fresh);

/// "me:hi|other:yo" over the last 6 messages.
std::string signature(const std::vector<Msg>& messages);

}  // namespace transcript
}  // namespace velmora_copilot
