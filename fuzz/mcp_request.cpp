// An MCP request body: the JSON reader with its depth limit, the JSON-RPC members
// the endpoint looks at, and the tool arguments read into every parameter record.
#include "velmora_core/json.hpp"
#include "velmora_mcp/params.hpp"

#include <string_view>

namespace {

using Json = nlohmann::ordered_json;

template <class... P>
void read_all(const Json* arguments) {
    ((void)velmora_mcp::read_params<P>(arguments), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_mcp;
    auto parsed = velmora_core::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_object()) return 0;
    const Json& message = *parsed;
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") return 0;
    const auto params = message.find("params");
    const Json* arguments = nullptr;
    if (params != message.end() && params->is_object()) {
        const auto args = params->find("arguments");
        if (args != params->end()) arguments = &*args;
    }
    read_all<ConnectParams, ScreenshotParams, OcrParams, ButtonParams, TextParams, UnicodeTextParams, TapParams,
             LongTapParams, TouchParams, ScrollParams, WifiEnableParams, AddressParams, SerialParams, ShellParams,
             SwipeParams, OpenUrlParams, LaunchAppParams, ListAppsParams, ListFilesParams, PullFileParams,
             PushFileParams, FindOnScreenParams, MacroNameParams, MacroPlayParams>(arguments);
    return 0;
}
