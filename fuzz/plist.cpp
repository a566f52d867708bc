// The property-list readers (binary, XML and the old text form, picked by the first
// bytes as a peer's answer is). Whatever the input, a read ends in a value or a
// clean error; a value survives a trip through the binary writer unchanged, and the XML
// writer's document reads back to the same document.
#include "pellix/plist.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix::plist;
    ReadOptions options;
    options.limits.max_objects = 100000;
    options.limits.max_value_bytes = 16u * 1024 * 1024;
    auto value = from_bytes(std::span(data, size), options);
    if (!value) return 0;
    auto bin = to_binary(*value);
    if (!bin) std::abort();  // every value read can be written in the binary form
    auto back = from_binary(*bin);
    if (!back || !(*back == *value)) std::abort();
    // The XML form cannot carry every string (control characters), and it writes a
    // UID as a {"CF$UID": n} dictionary; what it writes reads back and writes the
    // same document again.
    if (auto xml = to_xml(*value)) {
        auto again = from_xml(*xml);
        if (!again) std::abort();
        auto xml2 = to_xml(*again);
        if (!xml2 || *xml2 != *xml) std::abort();
    }
    (void)to_debug_string(*value);
    return 0;
}
