// A keyed archive (Instruments' selectors, arguments and results). Whatever the
// first-written decoder, which reads the whole list before resolving references,
// makes of the bytes, the library's decoder must make the same; and a decoded value
// that can be archived again decodes to the same value.
#include "pellix/keyed_archive.hpp"

#include "../pellix/tests/keyed_archive_reference.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix;
    keyed_archive::DecodeLimits limits;
    limits.max_values = 100000;
    limits.plist.max_objects = 100000;
    auto value = keyed_archive::decode(std::span(data, size), limits);
    // The library's decoder reads only the objects it reaches, so it may accept bytes
    // the reference refuses for an object nothing refers to. It also counts the
    // values it produces and the dictionary keys it looks through against the limits
    // where the reference counts the list's objects once: either may refuse an
    // archive that expands too far.
    auto reference = keyed_archive_reference::decode(std::span(data, size), limits);
    if (reference) {
        const bool limited = !value && (value.error().text == "archive expands to too many values" ||
                                        value.error().text.find("values too large") != std::string::npos);
        if (!limited && (!value || *value != *reference)) std::abort();
    }
    if (!value) return 0;
    auto archive = keyed_archive::encode(*value);
    if (!archive) return 0;  // a UID has no archived form
    auto back = keyed_archive::decode(*archive, limits);
    if (!back) std::abort();
    auto archive2 = keyed_archive::encode(*back);
    if (!archive2 || *archive2 != *archive) std::abort();
    return 0;
}
