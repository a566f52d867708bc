// The device's answer to the CDTunnel handshake: "CDTunnel", a big-endian length and
// a JSON body naming the tunnel's addresses. The whole answer is read through the
// handshake over an in-memory stream whose far end sends the input and hangs up;
// the input alone is read as a reply body too.
#include "pellix/services/core_device_proxy.hpp"
#include "stream_input.hpp"

using namespace pellix;
using namespace pellix::services::core_device_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto info = parse_handshake_reply(input)) (void)info->debug();
    else (void)info.error().message();

    auto& io = fuzz::event_loop();
    // Room for the whole request one way and the whole input the other: neither side
    // waits for the other to read.
    auto ends = duplex_pipe(io.get_executor(), size + 64);
    BoxedReadWrite device = std::move(ends.first);
    // The handshake starts first: it writes its request and waits for the answer,
    // which the device side then sends before closing its end.
    auto handshake = [stream = std::move(ends.second)]() mutable -> Task<void> {
        auto tunnel = co_await CdTunnel::handshake(std::move(stream));
        if (tunnel) (void)tunnel->info.debug();
        else (void)tunnel.error().message();
    };
    auto answer = [&device, input]() -> Task<void> {
        (void)co_await write_all(*device, input);
        device.reset();
    };
    boost::asio::co_spawn(io, handshake(), boost::asio::detached);
    boost::asio::co_spawn(io, answer(), boost::asio::detached);
    io.restart();
    io.run();
    return 0;
}
