// An MCP request body: the JSON reader with its depth limit, the JSON-RPC envelope
// the endpoint decides on, and the tool arguments read into every parameter record.
#include "envelope.hpp"
#include "velmora_mcp/params.hpp"

#include <cstdlib>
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
    auto read = envelope::read_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!read) {
        if (read.error().message.empty()) std::abort();
        return 0;
    }
    const Json& message = read->json;
    // Only an object with "jsonrpc": "2.0" passes, and it is a request, a
    // notification or a response.
    if (!message.is_object() || message.find("jsonrpc") == message.end()) std::abort();
    if (read->initialize && !read->is_request()) std::abort();
    if (!read->has_method && !(message.contains("result") || message.contains("error"))) std::abort();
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
