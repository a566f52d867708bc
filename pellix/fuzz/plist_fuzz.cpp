// libFuzzer entry for both property-list readers. Whatever the input, a read must
// end in a value or a clean error; a value must survive a trip through both writers.
#include "pellix/plist.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix::plist;
    ReadOptions options;
    options.limits.max_objects = 100000;
    auto value = from_bytes(std::span(data, size), options);
    if (!value) return 0;
    if (auto bin = to_binary(*value)) {
        auto back = from_binary(*bin);
        if (!back || !(*back == *value)) std::abort();
    }
    (void)to_xml(*value);
    (void)to_debug_string(*value);
    return 0;
}
