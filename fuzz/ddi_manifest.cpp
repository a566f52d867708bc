// A developer image's BuildManifest.plist as a mirror serves it: the build name and
// the folder it becomes, the search for the phone's board and chip, and a Cryptex
// identity's payload paths and values. An accepted build name never leaves the cache.
#include "velmora_ios/developer_image/manifest.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/tss.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace di = velmora_ios::developer_image;
    namespace cx = velmora_ios::cryptex;
    std::span<const std::uint8_t> bytes(data, size);

    if (auto build = di::build_from_manifest(bytes); build && di::is_plain_component(*build)) {
        const std::filesystem::path cache = "/cache";
        if ((cache / *build).parent_path() != cache) std::abort();
        if ((cache / ("cryptex-" + *build)).parent_path() != cache) std::abort();
    }
    (void)di::manifest_has_identity(bytes, 0x0C, 0x8110);

    auto root = pellix::plist::from_bytes(bytes);
    if (!root) return 0;
    const auto* dict = root->as_dictionary();
    if (!dict) return 0;
    if (const auto* ids = dict->get("BuildIdentities"); ids && ids->as_array())
        for (const auto& element : *ids->as_array())
            if (const auto* identity = element.as_dictionary())
                for (std::string_view key : {"ApBoardID", "ApChipID"})
                    if (const auto* v = identity->get(key)) (void)di::read_id(*v);

    auto identity = pellix::tss::select_cryptex_build_identity(*dict);
    if (!identity) return 0;
    const pellix::plist::Dictionary& chosen = **identity;
    for (std::string_view key :
         {"Cryptex1,GenericDmg", "Cryptex1,GenericTrustCache", "Cryptex1,CryptexInfoPlist", "Cryptex1,GenericVolume"})
        (void)cx::payload_path(chosen, key);
    (void)cx::manifest_u64(chosen, "Cryptex1,NonceDomain");
    (void)cx::manifest_u64(chosen, "Cryptex1,SubType");
    (void)cx::manifest_bool(chosen, "Cryptex1,UseProductClass");
    (void)cx::manifest_string(chosen, "Cryptex1,Version");
    (void)cx::manifest_string(chosen, "Cryptex1,PreauthorizationVersion");
    return 0;
}
