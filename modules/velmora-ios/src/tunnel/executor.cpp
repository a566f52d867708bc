// One tunnel input to its end: touch reports, key and button events, or a pasteboard
// write followed by the paste keystroke.

#include "tunnel/executor.hpp"

#include "velmora_ios/tunnel/services.hpp"

#include "velmora_base/numeric.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <algorithm>
#include <string_view>

namespace velmora_ios::tunnel {

using namespace std::chrono_literals;

namespace {

// Carries out one TunnelInput on the ports that InputServices lends. execute_input picks the
// branch by the input's type: touch inputs are scaled to 16-bit positions and go to the TouchPort,
// keys and buttons go to the KeyPort, and text takes one of two roads depending on its bytes. The
// helpers run strictly in sequence, each report awaited before the next pause or report, because
// the device reads meaning from order and timing. The first failure ends the input and comes back
// as text.
constexpr std::uint8_t kDown = 0xC2;  // a finger on the glass
constexpr std::uint8_t kUp = 0x02;    // the finger lifted
constexpr std::uint64_t kConsumerPage = 0x0C;
// Keyboard usages, passed to send_keyboard without a page; send_button is given its page with each
// call.
constexpr std::uint64_t kLeftShift = 0xE1;
constexpr std::uint64_t kLeftGui = 0xE3;
constexpr std::uint64_t kKeyV = 0x19;
// Bridge units along one full axis. Dividing by it gives the 0 to 1 fraction that norm_to_u16
// expects: 960 becomes 0.5.
constexpr double kBridgeSpace = 1920.0;

std::uint16_t to_u16(double device_units) { return velmora_base::round_clamped<std::uint16_t>(device_units); }

std::unexpected<std::string> failed(const pellix::PellixError& e) { return std::unexpected(pellix_err(e)); }

}  // namespace

// Scales by 65535, not 65536, so that 1.0 lands exactly on the largest 16-bit value; 0.2 becomes
// 13107.
std::pair<std::uint16_t, std::uint16_t> norm_to_u16(double x, double y) {
    // Values above 1.0 land on 65535 through the clamp, NaN and negatives on 0.
    return {to_u16(x * 65535.0), to_u16(y * 65535.0)};
}

// Returns the HID usage and whether Shift must be held, for a US key layout: 'c' gives 0x06
// without Shift, 'C' gives 0x06 with it. A character without a key gives nullopt.
std::optional<std::pair<std::uint64_t, bool>> ascii_to_usage(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') return std::make_pair(std::uint64_t{0x04} + (c - 'a'), false);
    if (c >= 'A' && c <= 'Z') return std::make_pair(std::uint64_t{0x04} + (c - 'A'), true);
    if (c >= '1' && c <= '9') return std::make_pair(std::uint64_t{0x1E} + (c - '1'), false);
    // HID places 0 after 9, while ASCII has it before 1, so it cannot share the arithmetic above.
    if (c == '0') return std::make_pair(std::uint64_t{0x27}, false);
    // The string follows the order of the digit keys, so the index is the offset from 0x1E: '*' is
    // at 7 and gives 0x25, the key of 8.
    static constexpr std::string_view shifted_digits = "!@#$%^&*()";
    if (auto i = shifted_digits.find(static_cast<char>(c)); i != std::string_view::npos)
        return std::make_pair(std::uint64_t{0x1E} + i, true);
    switch (c) {
        case '\n': return std::make_pair(std::uint64_t{0x28}, false);
        case '\t': return std::make_pair(std::uint64_t{0x2B}, false);
        case ' ': return std::make_pair(std::uint64_t{0x2C}, false);
        default: break;
    }
    // The two strings and the table run in parallel: one index names the same key in all three.
    // ';' and ':' are both at 5 and give 0x33. The usages skip 0x32, so a table is needed in place
    // of an offset.
    static constexpr std::string_view plain = "-=[]\\;'`,./";
    static constexpr std::string_view shifted = "_+{}|:\"~<>?";
    static constexpr std::uint64_t usages[] = {0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    if (auto i = plain.find(static_cast<char>(c)); i != std::string_view::npos) return std::make_pair(usages[i], false);
    if (auto i = shifted.find(static_cast<char>(c)); i != std::string_view::npos) return std::make_pair(usages[i], true);
    return std::nullopt;
}

std::uint32_t swipe_steps(std::uint64_t ms) {
    // 300 ms gives 15 steps, 0 ms gives 4, and from 2000 ms on the result stays at 100. The cap is
    // applied in 64 bits, before the narrowing, so a huge duration cannot wrap to a small count.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(ms, 80) / 20, 100));
}

namespace {

// Shift encloses the key: down before it, up after it, so the key is read as shifted for its whole
// press. The pauses add up to 20 ms for a plain key and 36 ms for a shifted one.
Task<std::expected<void, std::string>> type_key(InputServices& s, KeyPort& k, std::uint64_t usage, bool shift) {
    // The first failing report ends the key; a Shift already down stays down.
    if (shift) {
        if (auto r = co_await k.send_keyboard(kLeftShift, false); !r) co_return failed(r.error());
        co_await s.pause(8ms);
    }
    if (auto r = co_await k.send_keyboard(usage, false); !r) co_return failed(r.error());
    co_await s.pause(8ms);
    if (auto r = co_await k.send_keyboard(usage, true); !r) co_return failed(r.error());
    if (shift) {
        co_await s.pause(8ms);
        if (auto r = co_await k.send_keyboard(kLeftShift, true); !r) co_return failed(r.error());
    }
    // Keeps this key apart from the next one, since type_text calls this back to back.
    co_await s.pause(12ms);
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> send_button(InputServices& s, std::uint64_t page, std::uint64_t usage,
                                                   std::chrono::milliseconds hold) {
    auto k = co_await s.indigo();
    if (!k) co_return std::unexpected(std::move(k.error()));
    if (auto r = co_await (*k)->send_button(page, usage, false); !r) co_return failed(r.error());
    co_await s.pause(hold);
    if (auto r = co_await (*k)->send_button(page, usage, true); !r) co_return failed(r.error());
    co_return std::expected<void, std::string>{};
}

// Takes the text by value, so the string lives in this coroutine's frame while the port works on
// it.
Task<pellix::Result<void>> set_text(PastePort* p, std::string text) {
    co_return co_await p->set_text("general", std::move(text));
}

// The keystroke is sent only after the pasteboard has confirmed the write; otherwise the device
// would paste whatever it held before.
Task<std::expected<void, std::string>> paste_text(InputServices& s, std::string text,
                                                  std::chrono::milliseconds set_limit) {
    auto p = co_await s.pasteboard();
    if (!p) co_return std::unexpected(std::move(p.error()));
    auto set = co_await velmora_base::with_timeout(set_text(*p, std::move(text)), set_limit);
    if (!set) {
        // A pasteboard that never answers must not hold the actor; the old text is
        // not pasted in place of the new one.
        s.drop_pasteboard();
        co_return std::unexpected("pasteboard SET: timed out after " + velmora_base::duration_text(set_limit));
    }
    // The outer result told of the timeout, this inner one tells of the service's own answer. The
    // client is dropped here too, so the next paste asks for a new one.
    if (!*set) {
        s.drop_pasteboard();
        co_return std::unexpected("pasteboard SET: " + pellix_err(set->error()));
    }
    co_await s.pause(150ms);
    auto k = co_await s.indigo();
    if (!k) co_return std::unexpected(std::move(k.error()));
    // The flag means release, so the list reads: Command down, V down, V up, Command up.
    const std::pair<std::uint64_t, bool> strokes[] = {{kLeftGui, false}, {kKeyV, false}, {kKeyV, true}, {kLeftGui, true}};
    for (auto [usage, release] : strokes) {
        if (auto r = co_await (*k)->send_keyboard(usage, release); !r) co_return failed(r.error());
        co_await s.pause(15ms);
    }
    co_return std::expected<void, std::string>{};
}

// A single byte outside ASCII sends the whole text through the pasteboard, which keeps its
// characters in order. Empty text counts as ASCII: the key service is opened, nothing is typed and
// the call succeeds.
Task<std::expected<void, std::string>> type_text(InputServices& s, const std::string& text,
                                                 std::chrono::milliseconds set_limit) {
    // Where char is signed, a UTF-8 byte is negative and would pass as ASCII without the cast.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) co_return co_await paste_text(s, text, set_limit);
    auto k = co_await s.indigo();
    if (!k) co_return std::unexpected(std::move(k.error()));
    for (char c : text) {
        auto key = ascii_to_usage(c);
        if (!key) continue;  // no key for it (a carriage return, say): skipped
        if (auto r = co_await type_key(s, **k, key->first, key->second); !r) co_return r;
    }
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> drag(InputServices& s, Point from, Point to, std::uint32_t steps,
                                            std::uint64_t pause_ms) {
    auto t = co_await s.touch();
    if (!t) co_return std::unexpected(std::move(t.error()));
    if (auto r = co_await (*t)->drag(from, to, steps, pause_ms); !r) co_return failed(r.error());
    co_return std::expected<void, std::string>{};
}

// Drags from near the bottom edge (65364) up to 27306 at mid-width, rests there, then lifts. The
// pauses add up to 80 + 12 * 70 + 900 = 1820 ms.
Task<std::expected<void, std::string>> app_switcher_gesture(InputServices& s) {
    const auto [x, y0] = norm_to_u16(0.5, 1915.0 / kBridgeSpace);
    const std::uint16_t y1 = norm_to_u16(0.5, 800.0 / kBridgeSpace).second;
    auto t = co_await s.touch();
    if (!t) co_return std::unexpected(std::move(t.error()));
    TouchPort& touch = **t;
    if (auto r = co_await touch.send_touchscreen(x, y0, kDown); !r) co_return failed(r.error());
    co_await s.pause(80ms);
    for (int i = 1; i <= 12; ++i) {
        // Computed from the start each time, so rounding does not add up: step 6 gives 46335, and
        // step 12 gives exactly y1, where the finger lifts.
        const double y = static_cast<double>(y0) + (static_cast<double>(y1) - static_cast<double>(y0)) * i / 12.0;
        if (auto r = co_await touch.send_touchscreen(x, to_u16(y), kDown); !r) co_return failed(r.error());
        co_await s.pause(70ms);
    }
    // The rest before the lift matters: iOS takes an upward swipe that is held as the app
    // switcher, and one lifted at once as a way home.
    co_await s.pause(900ms);
    if (auto r = co_await touch.send_touchscreen(x, y1, kUp); !r) co_return failed(r.error());
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> press_button(InputServices& s, const std::string& name) {
    if (name == "home") co_return co_await send_button(s, kConsumerPage, 0x40, 80ms);
    if (name == "lock" || name == "power" || name == "sleep") co_return co_await send_button(s, kConsumerPage, 0x30, 200ms);
    if (name == "volume_up") co_return co_await send_button(s, kConsumerPage, 0xE9, 80ms);
    if (name == "volume_down") co_return co_await send_button(s, kConsumerPage, 0xEA, 80ms);
    // There is no such button on the device, so the swipe from the left edge stands in for it: 10
    // steps, 30 ms apart, at half height.
    if (name == "back") co_return co_await drag(s, norm_to_u16(0.02, 0.5), norm_to_u16(0.5, 0.5), 10, 30);
    if (name == "recents") co_return co_await app_switcher_gesture(s);
    co_return std::unexpected("button '" + name + "' not available over the tunnel");
}

}  // namespace

Task<std::expected<void, std::string>> execute_input(InputServices& s, const TunnelInput& in,
                                                     std::chrono::milliseconds paste_set_limit) {
    namespace i = input;
    if (const auto* tap = std::get_if<i::Tap>(&in)) {
        const auto p = norm_to_u16(tap->x, tap->y);
        auto t = co_await s.touch();
        if (!t) co_return std::unexpected(std::move(t.error()));
        if (auto r = co_await (*t)->tap(p.first, p.second); !r) co_return failed(r.error());
        co_return std::expected<void, std::string>{};
    }
    if (const auto* touch = std::get_if<i::Touch>(&in)) {
        const auto p = norm_to_u16(touch->x, touch->y);
        // Down and Move send the same flags: a move is one more contact report at a new position.
        const std::uint8_t flags = touch->phase == TouchPhase::Up ? kUp : kDown;
        auto t = co_await s.touch();
        if (!t) co_return std::unexpected(std::move(t.error()));
        if (auto r = co_await (*t)->send_touchscreen(p.first, p.second, flags); !r) co_return failed(r.error());
        co_return std::expected<void, std::string>{};
    }
    if (const auto* swipe = std::get_if<i::Swipe>(&in))
        co_return co_await drag(s, norm_to_u16(swipe->x1, swipe->y1), norm_to_u16(swipe->x2, swipe->y2),
                                swipe_steps(swipe->ms), 20);
    // The drag starts at the centre, so a dy of 480 ends at 0.75 of the height. A dy of 2000 would
    // end beyond the screen and is clamped to its edge.
    if (const auto* scroll = std::get_if<i::Scroll>(&in)) {
        // A positive dy moves the finger down the screen.
        co_return co_await drag(s, norm_to_u16(0.5, 0.5),
                                norm_to_u16(0.5 + scroll->dx / kBridgeSpace, 0.5 + scroll->dy / kBridgeSpace), 8, 16);
    }
    if (const auto* key = std::get_if<i::Key>(&in)) {
        auto k = co_await s.indigo();
        if (!k) co_return std::unexpected(std::move(k.error()));
        co_return co_await type_key(s, **k, key->usage, false);
    }
    if (const auto* text = std::get_if<i::Text>(&in)) co_return co_await type_text(s, text->text, paste_set_limit);
    // Button is the type left over. An alternative added to TunnelInput without a branch above
    // would make std::get throw here.
    co_return co_await press_button(s, std::get<i::Button>(in).name);
}

}  // namespace velmora_ios::tunnel
