// cryptexd's answers as the phone sends them over the tunnel: an XPC message whose
// body becomes a routine's result (the error forms, the installed list), the
// "get-nonce" blob, and a Cryptex1 signing reply's ticket. The input's first byte
// picks the reader.
#include "velmora_ios/developer_image/cryptex.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/xpc/format.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cx = velmora_ios::cryptex;
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    std::span<const std::uint8_t> bytes(data + 1, size - 1);

    if (pick % 3 == 0) {
        auto nonce = cx::nonce_from_blob(bytes);
        if (nonce && nonce->size() + 2 > bytes.size()) std::abort();
        return 0;
    }
    if (pick % 3 == 1) {
        auto reply = pellix::plist::from_bytes(bytes);
        if (reply) (void)cx::tss_ticket(*reply);
        return 0;
    }
    auto message = pellix::XPCMessage::decode(bytes);
    if (!message || !message->message) return 0;
    pellix::plist::Value value = message->message->to_plist();
    (void)cx::diagnostic(value);
    auto result = cx::unwrap_reply("copy-installed", std::move(value));
    if (result) (void)cx::installed_has_ddi(*result);
    return 0;
}
