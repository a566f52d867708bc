// The copilot settings the console sends with every copilot command: the record read
// from its JSON text, then what the routes derive from it (URLs, models, which key
// goes where). A judge key is only ever lent to the judge's own origin.
#include "velmora_copilot/config.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_copilot;
    auto config = read_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) {
        if (config.error().empty()) std::abort();
        return 0;
    }
    const std::uint64_t n = config->candidates();
    if (n < 1 || n > 5) std::abort();
    (void)config->has_judge_key();
    const JevRoute& judge = config->judge;
    const ReplyRoute& reply = config->reply;
    (void)judge.model_id();
    (void)preset(judge.provider);
    const std::string judge_origin = url_origin(judge.endpoint());
    const std::string reply_origin = url_origin(reply.endpoint());
    (void)reply.effective_key(judge);
    const std::string key = reply.key_for(judge);
    // With no key of its own, the reply route gets the judge's key only on the
    // judge's scheme, host and port.
    if (!key.empty() && reply.effective_key(judge) != key) std::abort();
    const std::string own = reply.effective_key(JevRoute{});
    if (own.empty() && !key.empty() && (reply_origin.empty() || reply_origin != judge_origin)) std::abort();
    return 0;
}
