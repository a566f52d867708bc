// An XPC message as the device sends it: the 24-byte wrapper and its body. A body
// that decodes encodes back to bytes that decode to the same encoding again, and
// converts to a property list without failing the process.
#include "pellix/xpc/format.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix;
    std::span<const std::uint8_t> bytes(data, size);
    auto message = XPCMessage::decode(bytes);
    if (!message) return 0;
    if (xpc_body_len(bytes) + XPCMessage::kHeaderSize > size) std::abort();
    const std::uint64_t id = message->message_id.value_or(0);
    auto wire = std::as_const(*message).encode(id);
    if (!wire) return 0;
    auto again = XPCMessage::decode(*wire);
    if (!again) std::abort();
    auto wire2 = std::as_const(*again).encode(id);
    if (!wire2 || *wire2 != *wire) std::abort();
    if (message->message) {
        (void)message->message->to_plist();
        (void)message->message->debug_text();
    }
    return 0;
}
