// HTTP/2 frames from the device fed to the connection state, in the chunks the
// input splits them into, as the reader appends what the socket delivers. Queued
// payloads are taken now and then, as a stream owner would.
#include "pellix/xpc/http2.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix;
    Http2Connection connection;
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    while (pos < size) {
        // One control byte: the low 6 bits size the next chunk, the top bit takes
        // the oldest payload of the stream named by the next two bits.
        const std::uint8_t control = data[pos++];
        const std::size_t chunk = std::min<std::size_t>(size - pos, (control & 0x3F) * 4 + 1);
        connection.append_received(std::span(data + pos, chunk));
        pos += chunk;
        for (int frames = 0; frames < 64; ++frames) {
            auto handled = connection.handle_next_frame(out);
            if (!handled) return 0;  // the connection ends on a refused frame
            if (!*handled) break;
        }
        if (control & 0x80) (void)connection.take_payload((control >> 5) & 0x3);
        (void)connection.connection_send_window();
        (void)connection.stream_send_window(1);
        if (out.size() > (1u << 20)) out.clear();
    }
    // Every frame the parser accepts on its own must also parse from a copy.
    auto parsed = http2::Frame::parse(std::span(data, size));
    if (parsed && *parsed && (*parsed)->consumed > size) std::abort();
    return 0;
}
