// What the keyboard app sends over its WebSocket: frames taken one after another from
// the received bytes, which arrive in reads of up to 4,096 bytes as on the socket;
// text frames are classified and redacted for the log. A frame taken is re-encoded
// and taken again unchanged.
#include "velmora_ios/lectrix.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora_ios::lectrix;
    constexpr std::size_t kReadPiece = 4096;
    std::string buffer;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t before = buffer.size();
        auto frame = take_frame(buffer);
        if (!frame) break;
        if (!*frame) {
            if (buffer.size() != before) std::abort();  // a partial frame stays as it was
            if (pos == size) break;
            const std::size_t n = std::min(kReadPiece, size - pos);
            buffer.append(reinterpret_cast<const char*>(data) + pos, n);
            pos += n;
            continue;
        }
        const InFrame& f = **frame;
        if (f.payload.size() > kMaxFrame || buffer.size() + 2 + f.payload.size() > before) std::abort();
        if (f.opcode == 1) {
            (void)classify(f.payload);
            (void)redact_for_log(f.payload);
        }
        static constexpr std::uint8_t kMask[4] = {0xA5, 0x01, 0x7E, 0xC3};
        std::string wire = encode_frame(static_cast<Opcode>(f.opcode), f.payload, kMask);
        auto back = take_frame(wire);
        if (!back || !*back || (*back)->opcode != f.opcode || (*back)->payload != f.payload || !wire.empty())
            std::abort();
    }
    return 0;
}
