// The signing service's reply ("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>")
// and the ticket taken from it.
#include "pellix/tss.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix;
    auto reply = tss::parse_tss_reply(std::string_view(reinterpret_cast<const char*>(data), size));
    if (reply)
        if (const auto* dict = reply->as_dictionary()) (void)tss::extract_img4_ticket(*dict);
    return 0;
}
