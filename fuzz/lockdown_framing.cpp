// One message of the lockdown framing (a 32-bit big-endian length, then a property
// list) as every lockdown-style service sends it, read twice from the same stream.
#include "pellix/pellix.hpp"
#include "stream_input.hpp"

using namespace pellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzz::read_from_bytes<bool>(std::span(data, size), [](BoxedReadWrite stream) -> Task<bool> {
        Pellix connection(std::move(stream), "fuzz");
        // Inputs are at most 64 KiB: a larger length can only meet the end of the
        // stream, and refusing it up front spares a megabyte allocation per input.
        connection.set_max_plist_body(1u << 16);
        auto first = co_await connection.read_plist();
        if (!first) co_return false;
        auto second = co_await connection.read_plist_value();
        co_return second.has_value();
    });
    return 0;
}
