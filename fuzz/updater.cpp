// What the update server sends: its answer (an offer as JSON), the minisign
// signature file inside it and a public-key text, the version comparison and the
// version a trusted comment names.
#include "platform/updater.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace app_lib::platform::updater;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = parse_answer(200, text);
    if (answer && *answer) {
        const Offer& offer = **answer;
        (void)compare_versions(offer.version, "1.4.2");
        auto sig = parse_signature(offer.signature);
        auto key = parse_public_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
        if (sig && key) (void)check_signature_frame(*key, *sig);
        if (sig) (void)check_signed_version(sig->trusted_comment, offer.version);
    }
    (void)parse_signature(text);
    (void)parse_public_key(text);
    const auto half = text.size() / 2;
    (void)compare_versions(text.substr(0, half), text.substr(half));
    (void)check_signed_version(text.substr(0, half), text.substr(half));
    return 0;
}
