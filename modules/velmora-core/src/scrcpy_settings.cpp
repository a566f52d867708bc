// Reading the mirroring settings and building the server's command line: the pure
// half of the scrcpy session.
#include "velmora_core/scrcpy.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <set>

namespace velmora_core::scrcpy {

namespace {

// The reader's own words for the value it met, as in "invalid type: string "x"".
template <class Json>
std::string unexpected_text(const Json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::string: {
        std::string out = "string \"";
        for (char c : v.template get_ref<const std::string&>()) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                    out += "}";
                }
                else
                    out.push_back(c);
            }
        }
        return out + "\"";
    }
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: {
        double d = v.template get<double>();
        std::array<char, 64> buf{};
        auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
        std::string s(buf.data(), ec == std::errc{} ? end : buf.data());
        if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
        return "floating point `" + s + "`";
    }
    case nlohmann::json::value_t::boolean:
        return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

template <class Json>
std::expected<std::uint32_t, std::string> read_u32(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.template get<std::uint64_t>();
        if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
        return std::unexpected("invalid value: " + unexpected_text(v) + ", expected u32");
    }
    if (v.is_number_integer()) {  // a value built in code may hold a signed non-negative number
        auto n = v.template get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFFFFFF) return static_cast<std::uint32_t>(n);
        return std::unexpected("invalid value: " + unexpected_text(v) + ", expected u32");
    }
    return std::unexpected("invalid type: " + unexpected_text(v) + ", expected u32");
}

template <class Json>
std::expected<StreamSettings, std::string> read_settings(const Json& value) {
    if (!value.is_object())
        return std::unexpected("invalid type: " + unexpected_text(value) + ", expected struct StreamSettings");
    StreamSettings s;
    std::optional<std::uint32_t> max_size, max_fps, video_bit_rate;
    std::optional<std::string> video_codec;
    std::optional<bool> audio;
    // Fields are read in the object's own order, so the first bad one is the one named.
    for (const auto& [key, v] : value.items()) {
        if (key == "max_size" || key == "max_fps" || key == "video_bit_rate") {
            auto n = read_u32(v);
            if (!n) return std::unexpected(n.error());
            (key == "max_size" ? max_size : key == "max_fps" ? max_fps : video_bit_rate) = *n;
        } else if (key == "video_codec") {
            if (!v.is_string())
                return std::unexpected("invalid type: " + unexpected_text(v) + ", expected a string");
            video_codec = v.template get<std::string>();
        } else if (key == "audio") {
            if (!v.is_boolean())
                return std::unexpected("invalid type: " + unexpected_text(v) + ", expected a boolean");
            audio = v.template get<bool>();
        }
    }
    if (!max_size) return std::unexpected(std::string("missing field `max_size`"));
    if (!max_fps) return std::unexpected(std::string("missing field `max_fps`"));
    if (!video_bit_rate) return std::unexpected(std::string("missing field `video_bit_rate`"));
    if (!video_codec) return std::unexpected(std::string("missing field `video_codec`"));
    if (!audio) return std::unexpected(std::string("missing field `audio`"));
    return StreamSettings{
        .max_size = *max_size,
        .max_fps = *max_fps,
        .video_bit_rate = *video_bit_rate,
        .video_codec = std::move(*video_codec),
        .audio = *audio,
    };
}

bool is_field(std::string_view key) {
    return key == "max_size" || key == "max_fps" || key == "video_bit_rate" || key == "video_codec" ||
           key == "audio";
}

}  // namespace

std::expected<StreamSettings, std::string> read_stream_settings(const nlohmann::json& value) {
    return read_settings(value);
}

std::expected<StreamSettings, std::string> read_stream_settings(const nlohmann::ordered_json& value) {
    return read_settings(value);
}

std::expected<StreamSettings, std::string> parse_stream_settings(std::string_view json_text) {
    // A parsed object keeps one value per key, so repeats are caught while parsing.
    std::optional<std::string> duplicate;
    std::set<std::string> seen;
    auto watch = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
        if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && !duplicate) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (is_field(key) && !seen.insert(key).second) duplicate = key;
        }
        return true;
    };
    nlohmann::ordered_json value;
    try {
        value = nlohmann::ordered_json::parse(json_text.begin(), json_text.end(), watch);
    } catch (const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return std::unexpected(std::string(what));
    }
    if (duplicate && value.is_object()) return std::unexpected("duplicate field `" + *duplicate + "`");
    return read_settings(value);
}

bool valid_video_codec(std::string_view codec) {
    if (codec.empty()) return false;
    for (char c : codec)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::expected<std::string, std::string> server_command_line(const StreamSettings& s) {
    if (!valid_video_codec(s.video_codec))
        return std::unexpected("Invalid video codec \"" + s.video_codec +
                               "\": only lower-case letters and digits are allowed");
    std::string line = "CLASSPATH=";
    line += server_device_path;
    line += " app_process / com.genymobile.scrcpy.Server 2.7 tunnel_forward=false ";
    line += s.audio ? "audio=true audio_codec=raw" : "audio=false";
    line += " control=true video_codec=" + s.video_codec;
    line += " max_size=" + std::to_string(s.max_size);
    line += " max_fps=" + std::to_string(s.max_fps);
    line += " video_bit_rate=" + std::to_string(s.video_bit_rate);
    line += " send_device_meta=true send_dummy_byte=false log_level=info";
    return line;
}

}  // namespace velmora_core::scrcpy
