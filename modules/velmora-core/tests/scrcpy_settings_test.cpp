/*
 * Pins down the exact results of the scrcpy helpers at both ends of a stream. Settings are checked
 * on their way from JSON text to a struct and from that struct to the server's command line, and
 * the error texts are compared word for word. The remaining tests feed raw bytes to the video
 * header parser and raw lines to the output formatter, where broken UTF-8 has to come out as valid
 * text. The tests share no state, so each can run alone.
 */
#include "velmora_core/scrcpy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace scrcpy_settings_test {

using namespace velmora_core::scrcpy;

// An unknown key such as `extra` is skipped together with its nested value. The settings can enter
// as text or as an already parsed JSON value, and both ways are tried.
TEST(StreamSettings, ReadsAllFields) {
    auto s = parse_stream_settings(
        R"({"max_size":1024,"max_fps":60,"video_bit_rate":8000000,"video_codec":"h265","audio":true,"extra":[1,{"a":2}]})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->max_size, 1024u);
    EXPECT_EQ(s->max_fps, 60u);
    EXPECT_EQ(s->video_bit_rate, 8000000u);
    EXPECT_EQ(s->video_codec, "h265");
    EXPECT_TRUE(s->audio);

    // 4294967295 is 2^32 - 1, the largest u32, and has to survive unchanged; ErrorTexts refuses
    // 4294967296. A `max_size` of 0 is accepted too.
    auto v = read_stream_settings(nlohmann::ordered_json{
        {"max_size", 0}, {"max_fps", 4294967295u}, {"video_bit_rate", 1}, {"video_codec", "h264"}, {"audio", false}});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->max_fps, 4294967295u);
    EXPECT_FALSE(v->audio);
}

// When several fields are absent, the error names just one: `{}` reports `max_size`. A whole
// number outside the range (-1) is an invalid value, while 1.5 is an invalid type. An array is
// refused even with its elements in field order.
TEST(StreamSettings, ErrorTexts) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":true})", "missing field `max_size`"},
        {R"({"max_size":1,"max_fps":60,"video_bit_rate":1,"video_codec":"h264"})", "missing field `audio`"},
        {R"({})", "missing field `max_size`"},
        {R"({"max_size":1,"max_size":2,"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":true})",
         "duplicate field `max_size`"},
        {R"({"audio":true,"max_size":1,"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":false})",
         "duplicate field `audio`"},
        {R"([1,2,3,"h264",true])", "invalid type: sequence, expected struct StreamSettings"},
        {R"("fast")", "invalid type: string \"fast\", expected struct StreamSettings"},
        {R"(7)", "invalid type: integer `7`, expected struct StreamSettings"},
        {R"(null)", "invalid type: null, expected struct StreamSettings"},
        {R"({"max_size":4294967296,"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":true})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"max_size":-1,"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":true})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"max_size":1.5,"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":true})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"max_size":1,"max_fps":"60","video_bit_rate":1,"video_codec":"h264","audio":true})",
         "invalid type: string \"60\", expected u32"},
        {R"({"max_size":1,"max_fps":60,"video_bit_rate":1,"video_codec":264,"audio":true})",
         "invalid type: integer `264`, expected a string"},
        {R"({"max_size":1,"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":1})",
         "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto s = parse_stream_settings(c.json);
        // A row that parses has no error to read, so ASSERT leaves the test here, and the rows
        // after it do not run.
        ASSERT_FALSE(s) << c.json;
        EXPECT_EQ(s.error(), c.error) << c.json;
    }
}

// The duplicate check covers the known fields alone: `x` may appear twice, whereas a second
// `max_size` is an error.
TEST(StreamSettings, RepeatedIgnoredKeyIsFine) {
    auto s = parse_stream_settings(
        R"({"x":1,"x":2,"max_size":1,"max_fps":60,"video_bit_rate":1,"video_codec":"h264","audio":true})");
    EXPECT_TRUE(s);
}

TEST(StreamSettings, BadJsonIsAnError) {
    auto s = parse_stream_settings("{\"max_size\":");
    ASSERT_FALSE(s);
    // Matches a fragment, so the rest of the message may change without failing the test.
    EXPECT_NE(s.error().find("parse error"), std::string::npos) << s.error();
}

TEST(ServerCommandLine, ExactTemplate) {
    StreamSettings s{.max_size = 1024, .max_fps = 60, .video_bit_rate = 8000000, .video_codec = "h264", .audio = false};
    EXPECT_EQ(server_command_line(s).value(),
              "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 2.7 "
              "tunnel_forward=false audio=false control=true video_codec=h264 max_size=1024 max_fps=60 "
              "video_bit_rate=8000000 send_device_meta=true send_dummy_byte=false log_level=info");
    // Turning audio on also inserts `audio_codec=raw` between `audio` and `control`; with audio
    // off that option is absent.
    s.audio = true;
    s.video_codec = "h265";
    EXPECT_EQ(server_command_line(s).value(),
              "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 2.7 "
              "tunnel_forward=false audio=true audio_codec=raw control=true video_codec=h265 max_size=1024 "
              "max_fps=60 video_bit_rate=8000000 send_device_meta=true send_dummy_byte=false log_level=info");
}

// The codec stands unquoted in the command line, so a `;` or `$(id)` in it would be read by the
// shell as syntax.
TEST(ServerCommandLine, RefusesCodecsTheShellWouldRead) {
    for (const char* codec : {"", "h264;reboot", "H264", "h 264", "$(id)", "av1\n", "h264'"}) {
        StreamSettings s{.video_codec = codec};
        auto line = server_command_line(s);
        ASSERT_FALSE(line) << codec;
        // The refused codec is quoted back unescaped: for "av1\n" the message contains a real line
        // break.
        EXPECT_EQ(line.error(),
                  std::string("Invalid video codec \"") + codec + "\": only lower-case letters and digits are allowed");
    }
    for (const char* codec : {"h264", "h265", "av1"}) EXPECT_TRUE(valid_video_codec(codec));
}

TEST(VideoHeader, NameCodecAndSize) {
    struct Case {
        std::string name_bytes;  // the first 64 bytes, NUL-padded below
        const char* name;
    } cases[] = {
        {"Pixel 7", "Pixel 7"},
        {"", ""},
        {std::string(64, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},  // no NUL at all
        {std::string("ab\0cd", 5), "ab"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // The zero fill supplies the NUL padding after a short name. A row's name must not exceed
        // 64 bytes, because the tail is written from offset 64 and would overwrite the excess.
        std::array<std::uint8_t, video_header_len> raw{};
        std::copy(c.name_bytes.begin(), c.name_bytes.end(), raw.begin());
        // Three big-endian 32-bit numbers: codec, width and height. The width bytes 00 00 04 38
        // give 4 * 256 + 56 = 1080.
        const std::uint8_t tail[] = {0x68, 0x32, 0x36, 0x34, 0x00, 0x00, 0x04, 0x38, 0x80, 0x00, 0x09, 0x60};
        std::copy(std::begin(tail), std::end(tail), raw.begin() + 64);
        const VideoHeader h = parse_video_header(raw);
        EXPECT_EQ(h.device_name, c.name) << c.name_bytes;
        EXPECT_EQ(h.codec_id, 0x68323634u);  // "h264"
        EXPECT_EQ(h.width, 1080u);
        EXPECT_EQ(h.height, 0x80000960u);  // the top bit is kept, not read as a sign
    }
}

// The server's output lines as they reach our standard error.
TEST(ServerOutput, LinesArePrefixedAndMadeValidText) {
    // Exactly one trailing carriage return is dropped, so "two\r\r" keeps one, and each invalid
    // byte here becomes its own U+FFFD. The row with a NUL needs explicit lengths, as a plain
    // literal would end at it: 16 prefix bytes + 10 line bytes + 1 newline = 27.
    struct Case {
        std::string_view line;
        std::string_view want;
    } cases[] = {
        {"[server] INFO: Device: Pixel 7", "[scrcpy-server] [server] INFO: Device: Pixel 7\n"},
        {"crlf\r", "[scrcpy-server] crlf\n"},
        {"two\r\r", "[scrcpy-server] two\r\n"},
        {"", "[scrcpy-server] \n"},
        {"bad \xff\xfe utf-8", "[scrcpy-server] bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8\n"},
        {std::string_view("nul\0inside", 10), std::string_view("[scrcpy-server] nul\0inside\n", 27)},
    };
    for (auto& c : cases) EXPECT_EQ(output_line("[scrcpy-server] ", c.line), c.want) << c.line;
}

}  // namespace scrcpy_settings_test
