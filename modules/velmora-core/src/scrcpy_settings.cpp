// Reading the mirroring settings and building the server's command line: the pure
// half of the scrcpy session.
#include "velmora_core/scrcpy.hpp"

#include "velmora_core/json.hpp"

namespace velmora_core::scrcpy {

std::expected<StreamSettings, std::string> read_stream_settings(const nlohmann::ordered_json& value) {
    // The settings come as an object only; the reader's array form of a record is
    // not part of what the console sends.
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct StreamSettings"));
    StreamSettings s;
    // The callback's index is the position in this list, so the cases of the switch must keep the
    // same order; audio, at 4, is the default case.
    auto r = json::read_struct(
        value, "struct StreamSettings",
        {{"max_size"}, {"max_fps"}, {"video_bit_rate"}, {"video_codec"}, {"audio"}},
        [&](std::size_t i, const json::Json& v) -> json::Read<> {
            switch (i) {
            case 0: return json::read(v, s.max_size);
            case 1: return json::read(v, s.max_fps);
            case 2: return json::read(v, s.video_bit_rate);
            case 3: return json::read(v, s.video_codec);
            default: return json::read(v, s.audio);
            }
        });
    if (!r) return std::unexpected(r.error());
    return s;
}

// Errors of the JSON syntax and errors of the settings come back the same way, as a text.
std::expected<StreamSettings, std::string> parse_stream_settings(std::string_view json_text) {
    auto value = json::parse(json_text);
    if (!value) return std::unexpected(value.error());
    return read_stream_settings(*value);
}

// The codec goes unquoted into a shell line, so blanks, quotes and signs such as ";" must not get
// through. "h264" passes; "H264", "h 264" and an empty name do not.
bool valid_video_codec(std::string_view codec) {
    if (codec.empty()) return false;
    for (char c : codec)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The codec is the only free text among the settings used here; the others are numbers and a flag,
// so it alone needs the check.
std::expected<std::string, std::string> server_command_line(const StreamSettings& s) {
    if (!valid_video_codec(s.video_codec))
        return std::unexpected("Invalid video codec \"" + s.video_codec +
                               "\": only lower-case letters and digits are allowed");
    std::string line = "CLASSPATH=";
    line += server_device_path;
    // The version comes first among the server's arguments, and the server refuses to start if it
    // differs from its own.
    line += " app_process / com.genymobile.scrcpy.Server 2.7 tunnel_forward=false ";
    // With audio on, the server opens one more connection, which accept_streams expects between
    // video and control.
    line += s.audio ? "audio=true audio_codec=raw" : "audio=false";
    line += " control=true video_codec=" + s.video_codec;
    line += " max_size=" + std::to_string(s.max_size);
    line += " max_fps=" + std::to_string(s.max_fps);
    line += " video_bit_rate=" + std::to_string(s.video_bit_rate);
    // These switches shape the start of the video stream: the device name is sent, and no dummy
    // byte comes before it, so parse_video_header finds the name at offset 0.
    line += " send_device_meta=true send_dummy_byte=false log_level=info";
    return line;
}

}  // namespace velmora_core::scrcpy
