// A usbmuxd reply read from the daemon's socket (16-byte header, then a property
// list), and a device list decoded from it.
#include "pellix/usbmuxd.hpp"
#include "stream_input.hpp"

using namespace pellix;
using namespace pellix::usbmuxd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = fuzz::read_from_bytes<Result<plist::Dictionary>>(
        std::span(data, size), [](BoxedReadWrite stream) -> Task<Result<plist::Dictionary>> {
            UsbmuxdConnection connection(std::move(stream), 0);
            // Inputs are at most 64 KiB: a larger length can only meet the end of the
            // stream, and refusing it up front spares a megabyte allocation per input.
            connection.set_max_packet((1u << 16) + 16);
            co_return co_await connection.read_plist();
        });
    if (reply && *reply) {
        if (auto list = des::ListDevicesResponse::decode(**reply))
            for (const auto& entry : list->device_list) (void)entry.into_usbmuxd_dev();
    }
    return 0;
}
