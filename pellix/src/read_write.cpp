/*
 * Supplies the byte-stream layer: default behaviour for the ReadWrite interface, loops that turn
 * partial transfers into complete ones, and two kinds of stream behind it. One wraps an Asio
 * socket, the other is an end of an in-memory pipe with bounded buffers. In both, a read of zero
 * bytes into a non-empty buffer means end of stream, and a write may accept less than it was
 * given. read_exact and write_all build on exactly these two rules.
 */
#include "pellix/read_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace pellix {

Task<std::expected<void, IoError>> ReadWrite::flush() { co_return std::expected<void, IoError>{}; }

Task<std::expected<std::size_t, IoError>> ReadWrite::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
    // Hands over just the first non-empty piece, which is a valid short write. Callers must go by
    // the returned count and send the rest again.
    for (auto b : bufs)
        if (!b.empty()) co_return co_await write_some(b);
    co_return std::size_t{0};
}

Task<std::expected<void, IoError>> read_exact(ReadWrite& s, std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::unexpected(std::move(n.error()));
        // End of stream before buf is full is an error, even when some bytes have arrived; those
        // stay in buf but their number is not reported. An empty buf succeeds without touching the
        // stream.
        if (*n == 0) co_return std::unexpected(IoError::unexpected_eof());
        buf = buf.subspan(*n);
    }
    co_return std::expected<void, IoError>{};
}

Task<std::expected<void, IoError>> write_all(ReadWrite& s, std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = co_await s.write_some(buf);
        if (!n) co_return std::unexpected(std::move(n.error()));
        // Without this check a stream that accepts nothing would keep the loop spinning forever.
        if (*n == 0) co_return std::unexpected(IoError::write_zero());
        buf = buf.subspan(*n);
    }
    co_return std::expected<void, IoError>{};
}

// ---------------------------------------------------------------------------------
// Sockets

namespace {

// Adapts a connected Asio stream socket, TCP or Unix, to ReadWrite. Completion errors come back as
// tuple values instead of exceptions and are turned into IoError.
template <class Socket>
class SocketStream final : public ReadWrite {
public:
    explicit SocketStream(Socket s) : s_(std::move(s)) {}

    Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        // Asio reports an orderly close as an error, while this interface expresses it as zero
        // bytes.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }

    Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) override {
        if (buf.empty()) co_return std::size_t{0};
        auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }

    Task<std::expected<std::size_t, IoError>> write_vectored(
        std::span<const std::span<const std::uint8_t>> bufs) override {
        std::vector<asio::const_buffer> v;
        v.reserve(bufs.size());
        // Empty pieces are left out, so a list with no bytes at all returns 0 below without
        // touching the socket.
        for (auto b : bufs)
            if (!b.empty()) v.emplace_back(b.data(), b.size());
        if (v.empty()) co_return std::size_t{0};
        // One gathered write for all pieces. It can still be short and stop in the middle of a
        // piece. v lives in the coroutine frame, so the list stays valid while the operation is
        // pending.
        auto [ec, n] = co_await s_.async_write_some(v, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from(ec));
        co_return n;
    }

    bool is_write_vectored() const override { return true; }

    int native_socket() override { return s_.native_handle(); }

    Task<std::expected<void, IoError>> shutdown() override {
        boost::system::error_code ec;
        // Closes the sending side only; data from the peer can still be read. A socket that is no
        // longer connected counts as already shut down.
        s_.shutdown(Socket::shutdown_send, ec);
        if (ec && ec != asio::error::not_connected) co_return std::unexpected(IoError::from(ec));
        co_return std::expected<void, IoError>{};
    }

private:
    Socket s_;
};

// ---------------------------------------------------------------------------------
// In-memory pipe

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One direction of the pipe. The signals hold at most one wake-up each, so a
// wake-up given while nobody waits is kept for the next wait.
struct Direction {
    Direction(asio::any_io_executor ex, std::size_t cap) : capacity(cap), readable(ex, 1), writable(ex, 1) {}
    std::mutex mutex;
    std::deque<std::uint8_t> bytes;
    std::size_t capacity;
    // Both flags are guarded by mutex and are never cleared once set.
    bool writer_gone = false;
    bool reader_gone = false;
    Signal readable;
    Signal writable;

    // A failed try_send may be ignored: the slot then already holds a wake-up, and one is enough
    // because the waiter looks at the state again.
    void wake_reader() { readable.try_send(boost::system::error_code{}); }
    void wake_writer() { writable.try_send(boost::system::error_code{}); }
};

// One end of the pipe, reading from in_ and writing to out_, which the other end holds the
// opposite way round. Both transfers check the state under the lock, release it, and then wait for
// a signal.
class PipeEnd final : public ReadWrite {
public:
    PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out) : in_(std::move(in)), out_(std::move(out)) {}

    // Tells the peer about both directions: its reads see end of stream after draining the buffer,
    // and its writes fail. Each flag is set before its wake-up, so a woken peer finds it.
    ~PipeEnd() override {
        {
            std::lock_guard lock(out_->mutex);
            out_->writer_gone = true;
        }
        out_->wake_reader();
        {
            std::lock_guard lock(in_->mutex);
            in_->reader_gone = true;
        }
        in_->wake_writer();
    }

    Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
        for (;;) {
            {
                std::lock_guard lock(in_->mutex);
                // Buffered bytes are tested before writer_gone, so data written before a shutdown
                // is still delivered.
                if (!in_->bytes.empty()) {
                    const std::size_t n = std::min(buf.size(), in_->bytes.size());
                    std::copy_n(in_->bytes.begin(), n, buf.begin());
                    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    in_->wake_writer();
                    co_return n;
                }
                if (in_->writer_gone) co_return std::size_t{0};
            }
            // Waits with the mutex released. A wake-up sent between the unlock and this line is
            // kept by the channel, and a stale one merely costs another turn of the loop.
            auto [ec] = co_await in_->readable.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(IoError::from(ec));
        }
    }

    Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) override {
        if (buf.empty()) co_return std::size_t{0};
        for (;;) {
            {
                std::lock_guard lock(out_->mutex);
                // writer_gone is this end's own shutdown, so writing after it fails just as it
                // does when the peer is gone.
                if (out_->reader_gone || out_->writer_gone)
                    co_return std::unexpected(IoError{IoErrorKind::BrokenPipe, "Broken pipe"});
                const std::size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
                if (room > 0) {
                    // Takes what fits and reports it. With capacity 4 and 3 bytes held, room is 1,
                    // so a 5-byte write stores one byte and returns 1.
                    const std::size_t n = std::min(room, buf.size());
                    out_->bytes.insert(out_->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                    out_->wake_reader();
                    co_return n;
                }
            }
            auto [ec] = co_await out_->writable.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(IoError::from(ec));
        }
    }

    Task<std::expected<void, IoError>> shutdown() override {
        {
            std::lock_guard lock(out_->mutex);
            out_->writer_gone = true;
        }
        out_->wake_reader();
        co_return std::expected<void, IoError>{};
    }

private:
    std::shared_ptr<Direction> in_;
    std::shared_ptr<Direction> out_;
};

}  // namespace

BoxedReadWrite make_tcp_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket));
}

BoxedReadWrite make_unix_stream(asio::local::stream_protocol::socket socket) {
    return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

std::pair<BoxedReadWrite, BoxedReadWrite> duplex_pipe(asio::any_io_executor ex, std::size_t capacity) {
    // With a capacity of zero there would never be room, and a writer would wait until one end
    // closed.
    capacity = std::max<std::size_t>(capacity, 1);
    auto a_to_b = std::make_shared<Direction>(ex, capacity);
    auto b_to_a = std::make_shared<Direction>(ex, capacity);
    return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace pellix
