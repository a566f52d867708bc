#pragma once
// Runs a stream reader over the fuzz input: the bytes arrive through an in-memory
// stream whose far end then closes, as a peer that sent them and hung up.
//
// One event loop serves every input of the process: making a fresh one per input
// (its epoll and event descriptors) cost far more than the parsing under test.
#include "pellix/read_write.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <span>

namespace fuzz {

inline boost::asio::io_context& event_loop() {
    static boost::asio::io_context io;
    return io;
}

/// Runs `task` to its end on the shared loop; nothing when it ended by an exception.
template <class T>
std::optional<T> run(boost::asio::awaitable<T> task) {
    auto& io = event_loop();
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (!e) result = std::move(value);
    });
    io.restart();
    io.run();
    return result;
}

template <class T>
std::optional<T> read_from_bytes(std::span<const std::uint8_t> bytes,
                                 std::function<pellix::Task<T>(pellix::BoxedReadWrite)> reader) {
    auto& io = event_loop();
    auto ends = pellix::duplex_pipe(io.get_executor(), bytes.size() + 1);
    pellix::BoxedReadWrite writer = std::move(ends.first);
    pellix::BoxedReadWrite stream = std::move(ends.second);
    std::optional<T> result;
    // The pipe holds every byte, so the whole input is written (and the far end
    // closed) before the reader starts: one task per input instead of two.
    auto run = [&]() -> pellix::Task<void> {
        (void)co_await pellix::write_all(*writer, bytes);
        writer.reset();
        result = co_await reader(std::move(stream));
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.restart();
    io.run();
    return result;
}

}  // namespace fuzz
