// A WebSocket text from a console page: the message reader of the link, and the
// channel arguments inside the command's arguments.
#include "platform/link_message.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace app_lib::platform;
    auto message = read_link_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    if (message->args.is_object())
        for (const auto& [key, value] : message->args.items()) (void)channel_argument(value);
    (void)channel_argument(message->payload);
    (void)message->id.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}
