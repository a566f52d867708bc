// DTX messages as the Instruments port delivers them: 32-byte headers, each with its
// part of a body, the fragments of one message joined before the body is read.
// Messages are read until the stream ends or a read fails.
#include "pellix/services/dvt/message.hpp"
#include "stream_input.hpp"

#include <cstdlib>

using namespace pellix;
using namespace pellix::services::dvt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzz::read_from_bytes<bool>(std::span(data, size), [](BoxedReadWrite stream) -> Task<bool> {
        ReadLimits limits;
        limits.max_message = 1u << 16;  // inputs are at most 64 KiB
        limits.archive.max_values = 100000;
        limits.archive.plist.max_objects = 100000;
        for (;;) {
            auto message = co_await Message::from_reader(*stream, limits);
            if (!message) co_return false;
            // A joined message never holds more than the limit allows.
            if (message->raw_data && message->raw_data->size() > limits.max_message) std::abort();
            (void)message->debug();
        }
    });
    return 0;
}
