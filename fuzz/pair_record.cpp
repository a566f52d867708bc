// A pair record (property list with PEM certificates and keys) and the PEM reader
// on its own.
#include "pellix/pairing_file.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix::pairing_file;
    std::span<const std::uint8_t> bytes(data, size);
    if (auto record = PairingFile::from_bytes(bytes)) (void)record->debug();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_pem_sections(text);
    (void)read_pem_certificate(text);
    (void)ensure_pem_headers(bytes, "CERTIFICATE");
    return 0;
}
