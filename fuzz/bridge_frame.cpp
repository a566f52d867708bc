// Frame lines from the Bluetooth HID bridge on its serial port. The first byte picks
// the form: 0 takes the rest as the line as it arrives; anything else takes the rest
// as the plaintext of a frame (tag, direction, sequence number, text, padding),
// encrypted here with the link's keys, so the checks behind the tag are reached too.
// A frame that decodes packs back into a line that decodes to the same frame.
#include "velmora_ios/hid.hpp"

#include "velmora_base/base64.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace hid = velmora_ios::hid;

std::string encrypted_line(std::string plain, const hid::LinkKeys& keys) {
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, keys.key.data(), keys.iv.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(plain.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return "$" + velmora_base::base64_encode(out) + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const hid::LinkKeys keys = hid::LinkKeys::builtin();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string line = data[0] == 0 ? std::string(rest) : encrypted_line(std::string(rest), keys);
    auto frame = hid::decode_frame(line, keys);
    if (!frame) {
        if (frame.error().empty()) std::abort();
        return 0;
    }
    (void)hid::parse_auth_reply(frame->text);
    auto again = hid::decode_frame(hid::pack_frame(frame->seq, frame->text, keys), keys);
    if (!again || again->seq != frame->seq || again->text != frame->text || again->direction != 1) std::abort();
    return 0;
}
