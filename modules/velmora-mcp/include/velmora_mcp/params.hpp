#pragma once
// The parameter types of the agent tools: what each tool reads from the arguments
// of a tools/call request, and the JSON Schema it announces for them.
//
// Reading follows the rules agents were promised: unknown members are skipped,
// "or null" fields take null as "not given", integers must fit their kind, and the
// first failure ends the reading with a message such as "missing field `x`".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_mcp {

struct ConnectParams {
    std::string serial;
    std::string platform = "android";
};

struct ScreenshotParams {
    std::optional<std::uint32_t> max_dimension;
    std::optional<std::string> format;
    std::optional<std::uint8_t> quality;
};

struct OcrParams {
    std::optional<std::string> path;
    std::optional<std::string> format;
    std::optional<float> min_confidence;
};

struct ButtonParams {
    std::string button;
};

struct TextParams {
    std::string text;
    bool enter = true;
};

struct UnicodeTextParams {
    std::string text;
    std::optional<std::string> method;
    bool enter = true;
};

struct TapParams {
    double x = 0;
    double y = 0;
};

struct LongTapParams {
    double x = 0;
    double y = 0;
    std::optional<std::uint64_t> duration_ms;
};

struct TouchParams {
    std::string action;
    double x = 0;
    double y = 0;
};

struct ScrollParams {
    double x = 0;
    double y = 0;
    double dx = 0;
    double dy = 0;
};

struct WifiEnableParams {
    std::string serial;
};

struct AddressParams {
    std::string address;
};

struct SerialParams {
    std::string serial;
};

struct ShellParams {
    std::string command;
};

struct SwipeParams {
    double from_x = 0;
    double from_y = 0;
    double to_x = 0;
    double to_y = 0;
    std::optional<std::uint64_t> duration_ms;
};

struct OpenUrlParams {
    std::string url;
    std::optional<std::string> browser_package;
    bool use_system_handler = false;
};

struct LaunchAppParams {
    std::string package;
};

struct ListAppsParams {
    std::optional<std::string> filter;
    std::optional<std::string> kind;
};

struct ListFilesParams {
    std::optional<std::string> path;
    std::optional<std::string> filter;
};

struct PullFileParams {
    std::string path;
    std::string dest;
};

struct PushFileParams {
    std::string host_path;
    std::optional<std::string> path;
};

struct FindOnScreenParams {
    std::optional<std::string> text;
    std::optional<std::string> content_desc;
    std::optional<std::string> resource_id;
    std::optional<std::string> class_name;
    std::optional<bool> clickable_only;
};

struct MacroNameParams {
    std::string name;
};

struct MacroPlayParams {
    std::string name;
    std::optional<std::uint32_t> repeat;
};

/// Reads a tools/call arguments object into `P`. `arguments` may be null (absent
/// arguments read as an empty object). The error is the reader's message, without
/// the "failed to deserialize parameters: " prefix the caller adds.
template <class P>
std::expected<P, std::string> read_params(const nlohmann::ordered_json* arguments);

/// The input schema `P` announces (draft 2020-12). Built on first use and cached for
/// the life of the process; safe to call from any thread.
template <class P>
const nlohmann::ordered_json& input_schema();

/// The announced name of `P` ("TapParams"), which is also its schema's title.
template <class P>
std::string_view param_type_name();

}  // namespace velmora_mcp
