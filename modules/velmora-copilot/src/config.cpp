/*
 * Turns the console's JSON settings into a `CopilotConfig` and derives request URLs, models and
 * keys from it. Reading has two stages: a SAX handler builds a DOM that also marks repeated keys,
 * then per-record field tables copy its values over the defaults, stopping at the first error.
 * Blank route settings are not filled in while reading; the route methods fall back to the preset
 * table each time they are called. That table reads `endpoints()` on each lookup, so a changed
 * endpoint shows in later results. The judge key is lent to the drafting route by `key_for` only
 * after comparing URL origins.
 */
#include "velmora_copilot/config.hpp"

#include "unicode.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#ifndef VELMORA_COPILOT_TYPESAFE_BASE
#define VELMORA_COPILOT_TYPESAFE_BASE "https://api.typesafe.ai"
#endif
#ifndef VELMORA_COPILOT_GATEWAY_BASE
// Must be a string literal: `endpoints()` joins it with "/api/v1" at compile time to form the
// drafting base. The gateway host below is a separate setting, so overriding this one alone leaves
// the host at its default.
#define VELMORA_COPILOT_GATEWAY_BASE "https://openrouter.ai"
#endif
#ifndef VELMORA_COPILOT_GATEWAY_HOST
#define VELMORA_COPILOT_GATEWAY_HOST "openrouter.ai"
#endif
#ifndef VELMORA_COPILOT_BOCHA_BASE
#define VELMORA_COPILOT_BOCHA_BASE "https://api.bochaai.com"
#endif
#ifndef VELMORA_COPILOT_VERCEL_BASE
#define VELMORA_COPILOT_VERCEL_BASE "https://ai-gateway.vercel.sh"
#endif
#ifndef VELMORA_COPILOT_ZEN_BASE
#define VELMORA_COPILOT_ZEN_BASE "https://opencode.ai"
#endif
#ifndef VELMORA_COPILOT_REFERER
#define VELMORA_COPILOT_REFERER "https://velmora.app"
#endif

namespace velmora_copilot {
namespace {
using nlohmann::json;
namespace u = unicode;

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

struct Row {
    std::string_view id;
    // A member pointer rather than a URL, so the constexpr table can refer to addresses that are
    // known only at run time. Null means the preset has no address of its own.
    std::string Endpoints::*base;
    std::string_view suffix;
    std::string_view model;
};
constexpr Row kPresets[] = {
    {"typesafe", &Endpoints::typesafe_base, "", "jev-latest"},
    {"openrouter", &Endpoints::openrouter_base, "/api", "typesafe/jev-1.13"},
    {"bocha", &Endpoints::bocha_base, "", "bocha-jev-v1"},
    {"vercel", &Endpoints::vercel_base, "/typesafe", "typesafe-ai/jev"},
    {"zen", &Endpoints::zen_base, "/zen", "jev-1.13"},
    {"custom", nullptr, "", ""},
};

// The second dereference relies on the table having an "openrouter" row; removing or renaming that
// row would make it read an empty optional.
Preset preset_or_gateway(std::string_view id) {
    if (auto p = preset(id)) return *p;
    return *preset("openrouter");
}

}  // namespace

Endpoints& endpoints() {
    // Built on the first call and shared from then on. Callers get a mutable reference and no
    // lock, so changes must be made before other threads read it.
    static Endpoints e{
        .typesafe_base = VELMORA_COPILOT_TYPESAFE_BASE,
        .openrouter_base = VELMORA_COPILOT_GATEWAY_BASE,
        .bocha_base = VELMORA_COPILOT_BOCHA_BASE,
        .vercel_base = VELMORA_COPILOT_VERCEL_BASE,
        .zen_base = VELMORA_COPILOT_ZEN_BASE,
        .reply_base = VELMORA_COPILOT_GATEWAY_BASE "/api/v1",
        .gateway_host = VELMORA_COPILOT_GATEWAY_HOST,
        .referer = VELMORA_COPILOT_REFERER,
    };
    return e;
}

std::optional<Preset> preset(std::string_view id) {
    for (const auto& row : kPresets) {
        if (row.id != id) continue;
        // "custom" is a known id with empty values, which callers can tell apart from the nullopt
        // of an unknown id.
        if (!row.base) return Preset{};
        return Preset{strip_trailing_slashes(endpoints().*row.base) + std::string(row.suffix), std::string(row.model)};
    }
    return std::nullopt;
}

// Runs for each new `ReplyRoute` as a member initializer, so a route keeps the base that was set
// when it was constructed.
std::string default_reply_base() { return endpoints().reply_base; }
std::string default_reply_model() { return "deepseek/deepseek-chat-v3.1"; }

std::string JevRoute::base() const {
    auto given = u::trim(base_url);
    if (!given.empty()) return strip_trailing_slashes(given);
    return preset_or_gateway(provider).base_url;
}

std::string JevRoute::model_id() const {
    auto given = u::trim(model);
    if (!given.empty()) return std::string(given);
    return preset_or_gateway(provider).model;
}

std::string JevRoute::endpoint() const {
    std::string b = base();
    // A custom address is the complete request URL: only trimmed, with no path added and its
    // trailing slashes kept.
    if (provider == "custom") return std::string(u::trim(base_url));
    if (!preset(provider) || provider == "openrouter") return b + "/alpha/decisions";
    return b + "/v1/systemone";
}

std::string ReplyRoute::endpoint() const { return strip_trailing_slashes(u::trim(base_url)) + "/chat/completions"; }

std::string ReplyRoute::effective_key(const JevRoute& judge) const {
    auto own = u::trim(api_key);
    if (!own.empty()) return std::string(own);
    return std::string(u::trim(judge.api_key));
}

std::string ReplyRoute::key_for(const JevRoute& judge) const {
    auto own = u::trim(api_key);
    // The route's own key goes to whatever endpoint the route names; the origin comparison
    // concerns only the borrowed judge key.
    if (!own.empty()) return std::string(own);
    auto origin = url_origin(endpoint());
    if (origin.empty() || origin != url_origin(judge.endpoint())) return {};
    return std::string(u::trim(judge.api_key));
}

std::uint64_t CopilotConfig::candidates() const {
    if (candidate_count == 0) return 1;
    return candidate_count > 5 ? 5 : candidate_count;
}

bool CopilotConfig::has_judge_key() const { return !u::trim(judge.api_key).empty(); }

std::string url_origin(std::string_view url) {
    std::string lower;
    // Lowers ASCII letters only, independent of the locale. The views below point into this copy
    // or at literals, so the result is assembled as a new string.
    for (char c : url) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::string_view s = lower;
    std::string_view scheme;
    std::string_view port;
    if (s.starts_with("https://")) {
        scheme = "https";
        port = "443";
    } else if (s.starts_with("http://")) {
        scheme = "http";
        port = "80";
    } else {
        return {};
    }
    s.remove_prefix(scheme.size() + 3);
    // Cut at the path, query or fragment before looking for "@", or an "@" in a path would be
    // taken for the end of the user name.
    s = s.substr(0, s.find_first_of("/?#"));
    if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    std::string_view host = s;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
    // "]": "[::1]:8080" has host "[::1]" and port "8080".
    if (s.starts_with('[')) {
        auto close = s.find(']');
        if (close == std::string_view::npos) return {};
        host = s.substr(0, close + 1);
        auto rest = s.substr(close + 1);
        if (rest.starts_with(':') && rest.size() > 1) port = rest.substr(1);
    } else if (auto colon = s.find(':'); colon != std::string_view::npos) {
        host = s.substr(0, colon);
        if (colon + 1 < s.size()) port = s.substr(colon + 1);
    }
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // Trailing dots are gone by now, so "host." equals "host" and a host made only of dots counts
    // as none.
    if (host.empty()) return {};
    return std::string(scheme) + "://" + std::string(host) + ":" + std::string(port);
}

// --- reading

namespace {

// A DOM builder over the SAX interface that remembers keys given twice: nlohmann's own
// parser keeps the last of them silently. The mark is a member whose name starts with
// a byte that valid UTF-8 (all the parser accepts) never holds.
constexpr char kDuplicateMark = '\xff';

// Each value is stored in its parent as it arrives, and containers are then filled through
// `stack_`. The pointers there stay valid because a parent gains no further element while one of
// its children is still open.
class Builder final : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    // JSON text has no binary values; the interface merely requires the override.
    bool binary(binary_t&) override { return put(json(nullptr)); }
    bool start_object(std::size_t) override {
        stack_.push_back(put_ref(json::object()));
        return true;
    }
    bool key(string_t& k) override {
        json& obj = *stack_.back();
        // The first value is already stored when its key comes again, so `contains` sees it.
        // {"model":"a","model":"b"} ends as "model": "b" plus a marked "model" member that
        // `read_record` looks for.
        if (obj.contains(k)) obj[std::string(1, kDuplicateMark) + k] = true;
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        stack_.push_back(put_ref(json::array()));
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    bool put(json v) {
        put_ref(std::move(v));
        return true;
    }
    // Places a value at the root, at the end of the open array or under the pending key, and
    // returns its address there so that a container can be pushed on the stack.
    json* put_ref(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    std::vector<json*> stack_;
    // One key serves every depth, since a value takes it before any nested key can replace it.
    std::string key_;
};

// The reader's words for a JSON value; strings are named by type only, so a key never
// reaches a message.
std::string unexpected_kind(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

using Result = std::expected<void, std::string>;

std::unexpected<std::string> wrong_type(const json& v, std::string_view expected) {
    return std::unexpected("invalid type: " + unexpected_kind(v) + ", expected " + std::string(expected));
}

Result read(const json& v, std::string& out) {
    if (!v.is_string()) return wrong_type(v, "a string");
    out = v.get<std::string>();
    return {};
}
Result read(const json& v, bool& out) {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}
Result read(const json& v, float& out) {
    if (!v.is_number()) return wrong_type(v, "f32");
    // Integers are accepted too, so a setting may be written as 1 instead of 1.0.
    out = static_cast<float>(v.get<double>());
    return {};
}
Result read(const json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return {};
    }
    // The parser gives non-negative integers as unsigned, so what lands here had a minus sign: -1
    // is refused and -0 reads as 0. A count written 3.0 is a float and fails below as a wrong
    // type.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0) return std::unexpected("invalid value: " + unexpected_kind(v) + ", expected u64");
        out = static_cast<std::uint64_t>(n);
        return {};
    }
    return wrong_type(v, "u64");
}

// One field of a record: its name and how its value is read into the record.
template <class R>
struct Field {
    std::string_view name;
    std::function<Result(const json&, R&)> read;
};

template <class R>
Result read_record(const json& v, R& out, std::string_view struct_name, const std::vector<Field<R>>& fields) {
    std::string expected = "struct " + std::string(struct_name);
    if (v.is_array()) {
        // Array elements are matched by position. A shorter array leaves the remaining fields at
        // their defaults; a longer one is refused.
        if (v.size() > fields.size())
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                                   std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (auto r = fields[i].read(v[i], out); !r) return r;
        }
        return {};
    }
    if (!v.is_object()) return wrong_type(v, expected);
    // Duplicates are looked for before any value is read, so they are reported ahead of a wrong
    // type in the same record. Only listed names are checked, so a repeated unknown key passes.
    for (const auto& f : fields) {
        if (v.contains(std::string(1, kDuplicateMark) + std::string(f.name)))
            return std::unexpected("duplicate field `" + std::string(f.name) + "`");
    }
    for (const auto& f : fields) {
        auto it = v.find(f.name);
        // A missing key keeps the default already in `out`. A key present with null does reach the
        // reader, which refuses it.
        if (it == v.end()) continue;
        if (auto r = f.read(*it, out); !r) return r;
    }
    return {};
}

// `field` calls `read` from a template, and argument-dependent lookup does not reach into this
// unnamed namespace. A record type used as a field therefore needs its overload declared before
// `field`.
Result read(const json& v, JevRoute& out);
Result read(const json& v, ReplyRoute& out);
Result read(const json& v, ScreenOptions& out);

template <class R, class T>
Field<R> field(std::string_view name, T R::*member) {
    // The member's type selects the `read` overload, so a nested record goes back through
    // `read_record` with its own table.
    return {name, [member](const json& v, R& r) { return read(v, r.*member); }};
}

Result read(const json& v, JevRoute& out) {
    // The order of the rows is also the order of the array form; moving a row changes what
    // existing arrays mean.
    static const std::vector<Field<JevRoute>> fields = {
        field("provider", &JevRoute::provider),
        field("base_url", &JevRoute::base_url),
        field("api_key", &JevRoute::api_key),
        field("model", &JevRoute::model),
    };
    return read_record(v, out, "JevRoute", fields);
}
Result read(const json& v, ReplyRoute& out) {
    static const std::vector<Field<ReplyRoute>> fields = {
        field("base_url", &ReplyRoute::base_url),
        field("api_key", &ReplyRoute::api_key),
        field("model", &ReplyRoute::model),
    };
    return read_record(v, out, "ReplyRoute", fields);
}
Result read(const json& v, ScreenOptions& out) {
    static const std::vector<Field<ScreenOptions>> fields = {
        field("top_crop", &ScreenOptions::top_crop),
        field("bottom_crop", &ScreenOptions::bottom_crop),
        field("min_confidence", &ScreenOptions::min_confidence),
        field("line_gap", &ScreenOptions::line_gap),
        field("title_top", &ScreenOptions::title_top),
        field("title_bottom", &ScreenOptions::title_bottom),
        field("me_on_right", &ScreenOptions::me_on_right),
        field("all_from_other", &ScreenOptions::all_from_other),
    };
    return read_record(v, out, "ScreenOptions", fields);
}
Result read(const json& v, CopilotConfig& out) {
    // As an array, [{}, {}, "friend", 2] sets the relationship and the count and leaves both
    // routes and the screen options at their defaults.
    static const std::vector<Field<CopilotConfig>> fields = {
        field("judge", &CopilotConfig::judge),
        field("reply", &CopilotConfig::reply),
        field("relationship", &CopilotConfig::relationship),
        field("candidate_count", &CopilotConfig::candidate_count),
        field("screen", &CopilotConfig::screen),
    };
    return read_record(v, out, "CopilotConfig", fields);
}

}  // namespace

std::expected<CopilotConfig, std::string> read_config(std::string_view json_text) {
    Builder b;
    // The parser also refuses text after the first complete JSON value.
    if (!json::sax_parse(json_text, &b)) return std::unexpected(b.error.empty() ? std::string("not JSON") : b.error);
    // Starts from the defaults, so "{}" is a valid configuration with a count of 3. The count's
    // range is not checked here: 9 is stored as 9 and limited to 5 by `candidates`.
    CopilotConfig c;
    if (auto r = read(b.root, c); !r) return std::unexpected(r.error());
    return c;
}

}  // namespace velmora_copilot
