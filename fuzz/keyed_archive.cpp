// A keyed archive (Instruments' selectors, arguments and results). A decoded value
// that can be archived again decodes to the same value.
#include "pellix/keyed_archive.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix;
    keyed_archive::DecodeLimits limits;
    limits.max_values = 100000;
    limits.plist.max_objects = 100000;
    auto value = keyed_archive::decode(std::span(data, size), limits);
    if (!value) return 0;
    auto archive = keyed_archive::encode(*value);
    if (!archive) return 0;  // a UID has no archived form
    auto back = keyed_archive::decode(*archive, limits);
    if (!back) std::abort();
    auto archive2 = keyed_archive::encode(*back);
    if (!archive2 || *archive2 != *archive) std::abort();
    return 0;
}
