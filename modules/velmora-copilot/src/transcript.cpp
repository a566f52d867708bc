/*
 * Turns the text boxes that OCR finds in a chat screenshot into a title and a list of messages,
 * and joins new readings to a stored conversation. The coroutine at the end runs the OCR, then
 * read_title looks for a heading and transcript::read_screen_with_keyboard filters the lines,
 * sorts them from top to bottom, groups them into bubbles and has finish make a message of each.
 * keyboard_top supplies the lower limit when the caller gives none. continues and merge work on
 * message lists alone, comparing a fresh reading with the stored one through overlap and
 * half_known.
 */
#include "velmora_copilot/transcript.hpp"

#include "unicode.hpp"

#include <algorithm>
#include <cmath>

namespace velmora_copilot {
namespace u = unicode;
using velmora_ocr::OcrImage;
using velmora_ocr::OcrLine;

nlohmann::ordered_json to_json(const Msg& m) {
    nlohmann::ordered_json j;
    j["from"] = side_word(m.from);
    j["text"] = m.text;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<Msg>& messages) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    auto a = nlohmann::ordered_json::array();
    for (const auto& m : messages) a.push_back(to_json(m));
    return a;
}

namespace transcript {
namespace {

// A box holds the left edge, the top edge, the width and the height, in that order, in the pixel
// units of the image size; y grows downwards.
float x_of(const OcrLine& l) { return l.bbox[0]; }
float y_of(const OcrLine& l) { return l.bbox[1]; }
float w_of(const OcrLine& l) { return l.bbox[2]; }
float h_of(const OcrLine& l) { return l.bbox[3]; }
float centre_y(const OcrLine& l) { return l.bbox[1] + l.bbox[3] / 2.0f; }
float centre_x(const OcrLine& l) { return l.bbox[0] + l.bbox[2] / 2.0f; }

// A line whose box holds NaN or an infinity cannot be placed (and NaN would break the
// sorts' ordering); it is left out before anything else looks at it.
bool finite_box(const OcrLine& l) {
    return std::all_of(l.bbox.begin(), l.bbox.end(), [](float v) { return std::isfinite(v); });
}

// The pointers refer to lines inside ocr, so the image must outlive the result.
std::vector<const OcrLine*> placeable(const OcrImage& ocr) {
    std::vector<const OcrLine*> out;
    out.reserve(ocr.lines.size());
    for (const auto& l : ocr.lines)
        if (finite_box(l)) out.push_back(&l);
    return out;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits at the start of `s`, counted in bytes (ASCII digits only).
std::size_t leading_digits(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n;
}

// Takes its own copy to sort. For an even count it gives the upper of the two middle values, so
// 10, 20, 30, 40 yields 30; an empty list yields 0.
float median_of(std::vector<float> v) {
    if (v.empty()) return 0;
    std::stable_sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Punctuation of this kind points to a sentence or a labelled value, so read_title drops a line
// that contains it.
bool title_char_forbidden(char32_t c) {
    switch (c) {
    case U',': case U'.': case U'!': case U':': case U';': case U'?': case U'\n':
    case U'！': case U'，': case U'：': case U'；': case U'？': case U'。':
        return true;
    default:
        return false;
    }
}

// Drops a trailing "(12)", "（3）" or "[7]" member count, each pair tried once.
std::string strip_count_suffixes(std::string text) {
    static const std::pair<std::string_view, std::string_view> pairs[] = {{"(", ")"}, {"（", "）"}, {"[", "]"}};
    // The pairs are tried in table order on what the previous one left: "Team [7] (12)" loses
    // "(12)" first and then "[7]".
    for (auto [open, close] : pairs) {
        std::string_view t = text;
        if (!t.ends_with(close)) continue;
        auto at = t.rfind(open);
        if (at == std::string_view::npos) continue;
        std::size_t inner_start = at + open.size();
        if (inner_start > t.size() - close.size()) continue;
        auto inner = t.substr(inner_start, t.size() - close.size() - inner_start);
        // Brackets around anything but digits belong to the name, so "Team (old)" is kept whole.
        if (!all_digits(inner)) continue;
        text = std::string(u::trim_end(t.substr(0, at)));
    }
    return text;
}

const std::string_view kDayWords[] = {
    "上午", "下午", "凌晨", "中午", "晚上", "今天", "昨天", "前天", "周一", "周二", "周三", "周四",
    "周五", "周六", "周日", "周天", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日", "星期天",
};

// The first ':' or '：' of `s`: its byte offset and length, or npos.
std::pair<std::size_t, std::size_t> first_colon(std::string_view s) {
    auto a = s.find(':');
    auto b = s.find("：");
    if (a == std::string_view::npos && b == std::string_view::npos) return {std::string_view::npos, 0};
    if (b == std::string_view::npos || (a != std::string_view::npos && a < b)) return {a, 1};
    return {b, std::string_view("：").size()};
}

enum class Pos { left, right };

// Decides by the gaps to the two screen edges, with a margin of 12% of the width. At W = 1000 a
// line with x = 40 and width 500 is left; one with x = 400 and width 560 leaves 40 on the right
// and is right.
Pos side_of(const OcrLine& l, float W) {
    float e = 0.12f * W;
    float x = x_of(l);
    float r = W - (x + w_of(l));
    if (x <= e && r > e) return Pos::left;
    if (x > e && r <= e) return Pos::right;
    // Reached when both gaps are within the margin, or neither is; the smaller gap then decides,
    // and a tie goes left.
    return x <= r ? Pos::left : Pos::right;
}

// One pass of receipt and clock-time removal at the end of a message.
std::string strip_receipts_once(std::string text) {
    for (std::string_view receipt : {std::string_view("已读"), std::string_view("未读")}) {
        if (std::string_view(text).ends_with(receipt))
            text = std::string(u::trim_end(std::string_view(text).substr(0, text.size() - receipt.size())));
    }
    // Works on whole characters so that both colons can be tested alike; each entry keeps its byte
    // offset for the cut at the end.
    auto sc = u::scalars(text);
    std::ptrdiff_t colon = -1;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(sc.size()) - 1; i >= 0; --i) {
        if (sc[i].c == U':' || sc[i].c == U'：') {
            colon = i;
            break;
        }
    }
    if (colon < 0) return text;
    auto ci = static_cast<std::size_t>(colon);
    // Only a colon followed by exactly two final digits can end a clock time.
    if (sc.size() - ci - 1 != 2 || !is_digit(sc[ci + 1].c) || !is_digit(sc[ci + 2].c)) return text;
    if (ci == 0 || !is_digit(sc[ci - 1].c)) return text;
    std::size_t start = ci;
    while (start > 0 && is_digit(sc[start - 1].c)) --start;
    // One or two digits must stand before the colon: "ok 9:41" becomes "ok", while "123:45" is
    // left alone.
    std::size_t run = ci - start;
    if (run < 1 || run > 2) return text;
    return std::string(u::trim_end(std::string_view(text).substr(0, sc[start].at)));
}

bool same_message(const Msg& a, const Msg& b) { return a.from == b.from && u::trim(a.text) == u::trim(b.text); }

// The largest k for which the last k of `stored` are the first k of `fresh`; 0 for none.
std::size_t overlap(const std::vector<Msg>& stored, const std::vector<Msg>& fresh) {
    for (std::size_t k = std::min(stored.size(), fresh.size()); k >= 1; --k) {
        bool all = true;
        for (std::size_t i = 0; i < k && all; ++i) all = same_message(stored[stored.size() - k + i], fresh[i]);
        if (all) return k;
    }
    return 0;
}

// Counts fresh messages found anywhere in stored, whatever their order: 2 of 4 is enough, 1 of 3
// is not. An empty fresh list would count as known, so both callers deal with empty lists first.
bool half_known(const std::vector<Msg>& stored, const std::vector<Msg>& fresh) {
    std::size_t known = 0;
    for (const auto& m : fresh) {
        if (std::any_of(stored.begin(), stored.end(), [&](const Msg& s) { return same_message(s, m); })) ++known;
    }
    return 2 * known >= fresh.size();
}

}  // namespace

float KeyRow::median_height() const { return median_of(heights); }

// Looks for one short, confident line with letters, centred near the top, and gives nothing when
// two lines compete for the place.
std::optional<std::string> read_title(const OcrImage& ocr, const ScreenOptions& screen) {
    if (ocr.width == 0 || ocr.height == 0) return std::nullopt;
    float W = static_cast<float>(ocr.width);
    float H = static_cast<float>(ocr.height);
    float top = H * std::clamp(screen.title_top, 0.0f, 0.9f);
    float bottom = H * std::clamp(screen.title_bottom, 0.0f, 1.0f);
    // A NaN setting passes through std::clamp unchanged, so the limits are checked for being
    // finite before use.
    if (!std::isfinite(top) || !std::isfinite(bottom) || top >= bottom) return std::nullopt;

    std::vector<const OcrLine*> candidates;
    for (const OcrLine* l : placeable(ocr)) {
        auto t = u::trim(l->text);
        // Written as a negated comparison so that a NaN confidence is rejected too.
        if (t.empty() || !(l->confidence >= 0.8f)) continue;
        auto sc = u::scalars(t);
        if (sc.size() > 24) continue;
        if (!std::any_of(sc.begin(), sc.end(), [](const u::Scalar& s) { return u::is_alphabetic(s.c); })) continue;
        if (std::any_of(sc.begin(), sc.end(), [](const u::Scalar& s) { return title_char_forbidden(s.c); })) continue;
        float cy = centre_y(*l);
        if (cy < top || cy > bottom) continue;
        // The centre may be off the middle by 15% of the width: at W = 1000 it must lie between
        // 350 and 650.
        if (std::fabs(centre_x(*l) - W / 2.0f) > 0.15f * W) continue;
        candidates.push_back(l);
    }
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() > 1) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const OcrLine* a, const OcrLine* b) { return h_of(*a) > h_of(*b); });
        // The tallest line must be at least 1.25 times as high as the next. Heights 40 and 30
        // pass, as 37.5 is below 40; 40 and 34 need 42.5 and give no title.
        if (h_of(*candidates[0]) < 1.25f * h_of(*candidates[1])) return std::nullopt;
    }
    auto title = strip_count_suffixes(std::string(u::trim(candidates[0]->text)));
    if (title.empty()) return std::nullopt;
    return title;
}

// True for a day word, a date or a clock time standing alone, or for a day or date before a time,
// such as "昨天 9:41" or "6月3日". A bare "12" is false because it has no colon.
bool is_time_only(std::string_view text) {
    std::string_view t = u::trim(text);
    bool day = false;
    for (auto word : kDayWords) {
        if (t.starts_with(word)) {
            t = u::trim(t.substr(word.size()));
            day = true;
        }
    }
    bool date = false;
    {
        std::string_view rest = t;
        std::size_t d1 = leading_digits(rest);
        constexpr std::string_view month = "月", dayc = "日";
        if (d1 >= 1 && d1 <= 2 && rest.substr(d1).starts_with(month)) {
            rest = rest.substr(d1 + month.size());
            std::size_t d2 = leading_digits(rest);
            if (d2 >= 1 && d2 <= 2 && rest.substr(d2).starts_with(dayc)) {
                t = u::trim(rest.substr(d2 + dayc.size()));
                date = true;
            }
        }
    }
    // Nothing is left: true if a day or date was removed, false if the text was blank from the
    // start.
    if (t.empty()) return day || date;
    auto [at, len] = first_colon(t);
    if (at == std::string_view::npos) return false;
    auto before = u::trim(t.substr(0, at));
    auto after = u::trim(t.substr(at + len));
    return all_digits(before) && before.size() <= 2 && all_digits(after) && after.size() == 2;
}

// Recognises an on-screen keyboard by its layout: rows of short labels of similar height, closely
// stacked and reaching the bottom of the screen. Returns a line slightly above its first row, or
// nothing when any test fails.
std::optional<float> keyboard_top(const OcrImage& ocr, const ScreenOptions& screen) {
    if (ocr.width == 0 || ocr.height == 0) return std::nullopt;
    float H = static_cast<float>(ocr.height);

    std::vector<const OcrLine*> boxes;
    for (const OcrLine* l : placeable(ocr)) {
        auto t = u::trim(l->text);
        if (t.empty() || !(l->confidence >= screen.min_confidence) || is_time_only(l->text)) continue;
        // Keys carry short labels and sit low, so longer texts and boxes centred above 45% of the
        // height are left out.
        if (u::char_count(t) > 6 || !(centre_y(*l) >= 0.45f * H)) continue;
        boxes.push_back(l);
    }
    std::stable_sort(boxes.begin(), boxes.end(), [](const OcrLine* a, const OcrLine* b) { return y_of(*a) < y_of(*b); });

    std::vector<KeyRow> rows;
    for (const OcrLine* b : boxes) {
        float y = y_of(*b), h = h_of(*b);
        if (!rows.empty()) {
            KeyRow& row = rows.back();
            // Boxes share a row when their tops differ by at most 0.6 of the smaller height. This
            // relies on the sort above, because only the latest row is compared.
            if (std::fabs(y - row.top) <= 0.6f * std::min(h, row.heights.front())) {
                row.top = std::min(row.top, y);
                row.bottom = std::max(row.bottom, y + h);
                row.heights.push_back(h);
                continue;
            }
        }
        rows.push_back(KeyRow{{h}, y, y + h});
    }

    std::vector<const KeyRow*> keys;
    for (const auto& row : rows) {
        if (row.heights.size() < 3) continue;
        float m = row.median_height();
        if (!(m > 0)) continue;
        // A key counts if its height is within a factor of 1.8 of the row's median, either way;
        // with a median of 20 that is about 11.1 to 36. Three such keys are needed, so one odd box
        // does not spoil a row.
        auto even = std::count_if(row.heights.begin(), row.heights.end(),
                                  [m](float h) { return h <= 1.8f * m && m <= 1.8f * h; });
        if (even >= 3) keys.push_back(&row);
    }

    std::vector<std::vector<const KeyRow*>> blocks;
    for (const KeyRow* row : keys) {
        // Rows no more than 12% of the height apart belong to one block; a wider gap starts a new
        // one, which separates keys from chat text above them.
        if (!blocks.empty() && row->top - blocks.back().back()->bottom <= 0.12f * H) blocks.back().push_back(row);
        else blocks.push_back({row});
    }
    if (blocks.empty()) return std::nullopt;
    // Rows run from top to bottom, so the last block is the lowest on the screen.
    const auto& block = blocks.back();

    auto wide = std::count_if(block.begin(), block.end(), [](const KeyRow* r) { return r->heights.size() >= 6; });
    // Four rows are enough; a block of three passes only if each row has six or more boxes.
    if (block.size() < 4 && wide < 3) return std::nullopt;
    if (!(block.back()->bottom >= 0.85f * H)) return std::nullopt;
    if (!(block.back()->bottom - block.front()->top <= 0.5f * H)) return std::nullopt;
    std::vector<float> pitches;
    for (std::size_t i = 1; i < block.size(); ++i) {
        float p = block[i]->top - block[i - 1]->top;
        if (p > 0) pitches.push_back(p);
    }
    if (pitches.empty()) return std::nullopt;
    float p = median_of(pitches);
    std::vector<float> medians;
    for (const KeyRow* r : block) medians.push_back(r->median_height());
    // Labels must be at least 0.3 of the usual distance between rows: with rows 100 apart, a
    // median height of 30 passes. Small text spread over wide spacing is thereby refused.
    if (!(median_of(medians) >= 0.3f * p)) return std::nullopt;
    // The result sits 2% of the height above the first row, but never above the top crop.
    return std::max(H * std::clamp(screen.top_crop, 0.0f, 0.9f), block.front()->top - 0.02f * H);
}

// Joins the lines of one bubble with spaces and decides the sender. The text can end up empty if
// it held nothing but receipts and times.
Msg finish(const std::vector<const OcrLine*>& lines, bool left, bool me_on_right, bool all_from_other) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += ' ';
        text += u::trim(lines[i]->text);
    }
    text = std::string(u::trim(text));
    Side side;
    if (all_from_other) side = Side::other;
    else if (left == me_on_right) side = Side::other;
    else side = Side::me;
    // Repeats because one removal can expose another. A pass that changes the text shortens it, so
    // the loop ends.
    for (;;) {
        auto next = strip_receipts_once(text);
        if (next == text) break;
        text = std::move(next);
    }
    return Msg{side, std::move(text)};
}

std::vector<Msg> read_screen_with_keyboard(const OcrImage& ocr, const ScreenOptions& screen,
                                           std::optional<float> keyboard) {
    if (ocr.width == 0 || ocr.height == 0) return {};
    float W = static_cast<float>(ocr.width);
    float H = static_cast<float>(ocr.height);
    float top = H * std::clamp(screen.top_crop, 0.0f, 0.9f);
    std::optional<float> k = keyboard ? keyboard : keyboard_top(ocr, screen);
    float bottom = H * std::clamp(screen.bottom_crop, 0.1f, 1.0f);
    // A keyboard line given by the caller gets this 2% margin as well. At H = 2000, a first key
    // row at 1300 is detected as 1260, and the messages end at 1220.
    if (k) bottom = std::min(bottom, *k - 0.02f * H);

    std::vector<const OcrLine*> lines;
    for (const OcrLine* l : placeable(ocr)) {
        if (u::trim(l->text).empty() || !(l->confidence >= screen.min_confidence) || is_time_only(l->text)) continue;
        float cy = centre_y(*l);
        if (cy < top || cy > bottom) continue;
        lines.push_back(l);
    }
    std::stable_sort(lines.begin(), lines.end(), [](const OcrLine* a, const OcrLine* b) { return y_of(*a) < y_of(*b); });

    std::vector<Msg> out;
    std::vector<const OcrLine*> bubble;
    Pos bubble_side = Pos::left;
    // Turns the collected lines into a message and empties the bubble; it reads bubble_side, so it
    // has to run before that is set for the next bubble.
    auto close = [&] {
        if (bubble.empty()) return;
        auto m = finish(bubble, bubble_side == Pos::left, screen.me_on_right, screen.all_from_other);
        if (!m.text.empty()) out.push_back(std::move(m));
        bubble.clear();
    };
    for (const OcrLine* l : lines) {
        Pos side = side_of(*l, W);
        if (!bubble.empty()) {
            const OcrLine& prev = *bubble.back();
            float gap = y_of(*l) - (y_of(prev) + h_of(prev));
            // A large vertical gap splits at once; a change of side does so only if the left edge
            // also moved by more than 2% of the width. At W = 1000, a short last line at x = 405
            // under one at x = 400 stays in the bubble even if side_of calls it left.
            bool split = gap > screen.line_gap * std::max(h_of(prev), 1.0f) ||
                         (std::fabs(x_of(*l) - x_of(prev)) > 0.02f * W && side != bubble_side);
            if (!split) {
                bubble.push_back(l);
                continue;
            }
            close();
        }
        bubble.push_back(l);
        bubble_side = side;
    }
    // The loop closes a bubble only when the next one begins, so the last one is closed here.
    close();
    return out;
}

// Tells whether fresh belongs to the stored conversation. For two non-empty lists, false means
// that merge would replace stored, so ask before merging if the switch matters.
bool continues(const std::vector<Msg>& stored, const std::vector<Msg>& fresh) {
    if (stored.empty() || fresh.empty()) return false;
    if (overlap(stored, fresh) > 0) return true;
    return half_known(stored, fresh);
}

// Returns whether stored was updated. Stored A, B, C with fresh B, C, D appends only D; a fresh
// list without overlap and less than half known replaces stored.
bool merge(std::vector<Msg>& stored, const std::vector<Msg>& fresh) {
    if (fresh.empty()) return false;
    if (stored.empty()) {
        stored = fresh;
    } else if (std::size_t k = overlap(stored, fresh); k > 0) {
        if (k == fresh.size()) return false;
        stored.insert(stored.end(), fresh.begin() + static_cast<std::ptrdiff_t>(k), fresh.end());
    } else {
        // Mostly known messages that do not join the end, such as an earlier part of the chat,
        // leave stored untouched.
        if (half_known(stored, fresh)) return false;
        stored = fresh;
    }
    constexpr std::size_t kKept = 60;
    // The oldest messages are dropped first, so the end that overlap compares is kept.
    if (stored.size() > kKept) stored.erase(stored.begin(), stored.end() - kKept);
    return true;
}

// Builds a text from the sender and content of the last six messages, for telling cheaply whether
// the recent part changed; a change further back does not show.
std::string signature(const std::vector<Msg>& messages) {
    std::string out;
    std::size_t from = messages.size() > 6 ? messages.size() - 6 : 0;
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (i > from) out += '|';
        out += side_word(messages[i].from);
        out += ':';
        out += messages[i].text;
    }
    return out;
}

}  // namespace transcript

velmora_base::Task<std::expected<Reading, std::string>> read_screen_with_keyboard(std::vector<std::uint8_t> png,
                                                                                 std::optional<float> keyboard_top,
                                                                                 ScreenOptions screen) {
    auto ocr = co_await velmora_ocr::recognize_png(std::move(png), velmora_ocr::models_dir());
    // Only a failed recognition is an error; a screen without a title or messages still gives a
    // Reading, with those parts empty.
    if (!ocr) co_return std::unexpected(ocr.error());
    Reading r;
    r.title = transcript::read_title(*ocr, screen);
    r.messages = transcript::read_screen_with_keyboard(*ocr, screen, keyboard_top);
    co_return r;
}

}  // namespace velmora_copilot
