// The reader of bridge command lines: the tunnel executes the same lines the Bluetooth
// bridge does, so both roads share one language.

#include "velmora_ios/tunnel/input.hpp"

#include "velmora_base/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace velmora_ios::tunnel {

namespace {

// Turns one line of text into a TunnelInput, or into an error text that can be shown.
// parse_bridge_command splits off the keyword, and the number helpers read its arguments.
// Positions are divided by this constant into fractions of the screen, while scroll distances stay
// in bridge units. Nothing is checked against the screen's range here; the executor clamps
// positions when it scales them.
constexpr double kSpace = 1920.0;

// A decimal number in the usual forms ("1", "-2.5", "1e3", "+4", ".5", "inf", "NaN");
// nothing around it.
std::optional<double> read_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept '+'. It does accept '-', so
    // a second sign is refused below; otherwise "+-4" would read as a number.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
        if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // The whole text must be used up: "12px" stops at 'p' and is refused.
    if (ptr != body.data() + body.size()) return std::nullopt;
    // A value beyond the range of a double reads as infinity, as a decimal reader should.
    if (ec == std::errc::result_out_of_range) {
        v = std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// Drops the fraction, so 250.9 gives 250. NaN, negative and too large values are settled first,
// because converting them to an unsigned integer is undefined.
std::uint64_t to_millis(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    // As a double this constant rounds up to 2^64, the first value that no longer fits.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

struct KeyName {
    std::string_view name;
    std::uint64_t usage;
};
constexpr KeyName kKeys[] = {{"UP", 0x52},  {"DOWN", 0x51}, {"LEFT", 0x50}, {"RIGHT", 0x4F}, {"TAB", 0x2B},
                             {"ENTER", 0x28}, {"BKSP", 0x2A}, {"ESC", 0x29},  {"DEL", 0x4C}};

struct ButtonName {
    std::string_view word;
    std::string_view name;
};
constexpr ButtonName kButtons[] = {{"HOME", "home"},        {"BACK", "back"},     {"POWER", "power"},
                                   {"APP_SWITCH", "recents"}, {"VOL+", "volume_up"}, {"VOL-", "volume_down"}};

std::expected<std::pair<double, double>, std::string> scaled_pair(std::string_view args) {
    auto p = parse_pair(args);
    if (!p) return std::unexpected(p.error());
    return std::pair{p->first / kSpace, p->second / kSpace};
}

}  // namespace

// Splits at the first comma, so "1,2,3" fails with "2,3" as a bad y. Blanks around either number
// are allowed.
std::expected<std::pair<double, double>, std::string> parse_pair(std::string_view text) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::unexpected("expected \"x,y\", got " + velmora_base::quoted_literal(text));
    auto xs = text.substr(0, comma);
    auto ys = text.substr(comma + 1);
    auto x = read_number(velmora_base::trim(xs));
    if (!x) return std::unexpected("bad x: " + velmora_base::quoted_literal(xs));
    auto y = read_number(velmora_base::trim(ys));
    if (!y) return std::unexpected("bad y: " + velmora_base::quoted_literal(ys));
    return std::pair{*x, *y};
}

std::expected<TunnelInput, std::string> parse_bridge_command(std::string_view raw) {
    const std::string_view line = velmora_base::trim(raw);
    // Only the first space separates; later ones belong to the arguments, which keeps the spaces
    // inside a TEXT. Those at the end of the line are already trimmed off.
    const auto space = line.find(' ');
    const std::string_view keyword = space == std::string_view::npos ? line : line.substr(0, space);
    const std::string_view args = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);

    if (keyword == "TAP" || keyword == "MDOWN" || keyword == "M" || keyword == "MUP") {
        auto p = scaled_pair(args);
        if (!p) return std::unexpected(p.error());
        if (keyword == "TAP") return input::Tap{p->first, p->second};
        const auto phase = keyword == "MDOWN" ? TouchPhase::Down : keyword == "M" ? TouchPhase::Move : TouchPhase::Up;
        return input::Touch{phase, p->first, p->second};
    }
    if (keyword == "SCROLL") {
        auto p = parse_pair(args);
        if (!p) return std::unexpected(p.error());
        // Left unscaled, since execute_input divides scroll distances itself; scaling here as well
        // would shrink them twice.
        return input::Scroll{p->first, p->second};
    }
    if (keyword == "SWIPE") {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        // Empty parts are kept, so "1,2,,4,5" counts five and then fails as a bad number. Parts
        // are not trimmed, so a blank after a comma is refused too.
        for (;;) {
            auto comma = args.find(',', start);
            parts.push_back(args.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (parts.size() != 5) return std::unexpected("bad SWIPE: " + velmora_base::quoted_literal(line));
        double v[5];
        for (int i = 0; i < 5; ++i) {
            auto n = read_number(parts[i]);
            if (!n) return std::unexpected(std::string("bad number"));
            v[i] = *n;
        }
        // "SWIPE 960,1440,960,480,300" becomes a move from (0.5, 0.75) to (0.5, 0.25) in 300 ms.
        return input::Swipe{v[0] / kSpace, v[1] / kSpace, v[2] / kSpace, v[3] / kSpace, to_millis(v[4])};
    }
    // K names a keyboard key and KEY a device button. Both compare the whole argument exactly,
    // case included.
    if (keyword == "K") {
        for (const auto& k : kKeys)
            if (k.name == args) return input::Key{k.usage};
        return std::unexpected("unknown key name: " + velmora_base::quoted_literal(args));
    }
    if (keyword == "KEY") {
        for (const auto& b : kButtons)
            if (b.word == args) return input::Button{std::string(b.name)};
        return std::unexpected("unknown button: " + velmora_base::quoted_literal(args));
    }
    // A bare TEXT is accepted and gives an empty text.
    if (keyword == "TEXT") return input::Text{std::string(args)};
    return std::unexpected("unknown bridge command: " + velmora_base::quoted_literal(keyword));
}

}  // namespace velmora_ios::tunnel
