/*
 * Moves bytes over a stream socket for coroutines, which suspend until each transfer completes and
 * get failures through `ec`, not as exceptions.
 */
#include "pellix/netstack.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pellix::netstack {

namespace asio = boost::asio;

StreamCarrier::StreamCarrier(asio::generic::stream_protocol::socket s) : socket_(std::move(s)) {}

Task<std::size_t> StreamCarrier::read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec) {
    co_return co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
}

// async_write repeats partial writes until the whole span is sent or an error occurs. The bytes
// aren't copied, so they must stay valid until this finishes.
Task<void> StreamCarrier::write_all(std::span<const std::uint8_t> data, boost::system::error_code& ec) {
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
}

void StreamCarrier::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace pellix::netstack
