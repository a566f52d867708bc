#pragma once
// `ReadWrite`: the boxed duplex byte stream every device client runs over, with
// adapters for TCP and Unix-domain sockets and an in-memory pipe for tests.
//
// A stream allows one read and one write in flight at the same time, so one task
// may read while another writes (tunnels and Instruments need that); two reads (or
// two writes) at once are not allowed. Every step can be cancelled from outside
// (for instance by racing it against a timer with velmora_base::with_timeout);
// a cancelled step leaves the stream's framing position unknown.

#include "pellix/error.hpp"

#include "velmora_base/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

namespace pellix {

using velmora_base::Task;
namespace asio = boost::asio;

class ReadWrite {
public:
    virtual ~ReadWrite() = default;

    /// Reads at least one byte into `buf` (which must not be empty) and returns the
    /// count; 0 means the peer ended the stream.
    virtual Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) = 0;
    /// Writes some of `buf` and returns the count taken (0 only for an empty `buf`).
    virtual Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) = 0;
    /// Pushes out anything the stream buffers. Plain sockets have nothing to do.
    virtual Task<std::expected<void, IoError>> flush();
    /// Ends our sending side; the peer reads the end of the stream.
    virtual Task<std::expected<void, IoError>> shutdown() = 0;
    /// Writes from several buffers in order; the default writes from the first
    /// non-empty one only.
    virtual Task<std::expected<std::size_t, IoError>> write_vectored(
        std::span<const std::span<const std::uint8_t>> bufs);
    /// True when `write_vectored` gathers several buffers in one write.
    virtual bool is_write_vectored() const { return false; }
    /// The kernel socket under the stream when what it reads and writes are exactly
    /// the socket's bytes (no TLS, no buffer, no framing of its own), so a caller may
    /// move bytes with splice(2) instead; -1 otherwise. The stream keeps owning it,
    /// and no step of the stream may run while the caller uses it.
    virtual int native_socket() { return -1; }
};

using BoxedReadWrite = std::unique_ptr<ReadWrite>;

/// Reads until `buf` is full. An early end is IoErrorKind::UnexpectedEof
/// ("failed to fill whole buffer").
Task<std::expected<void, IoError>> read_exact(ReadWrite& s, std::span<std::uint8_t> buf);
/// Writes all of `buf`. A write that takes nothing is IoErrorKind::WriteZero.
Task<std::expected<void, IoError>> write_all(ReadWrite& s, std::span<const std::uint8_t> buf);

BoxedReadWrite make_tcp_stream(asio::ip::tcp::socket socket);
BoxedReadWrite make_unix_stream(asio::local::stream_protocol::socket socket);

/// Two connected in-memory stream ends: what one writes the other reads. Each
/// direction buffers at most `capacity` bytes; a writer waits for room. Dropping an
/// end is the end of the stream for the other, and its writes then fail with
/// BrokenPipe.
std::pair<BoxedReadWrite, BoxedReadWrite> duplex_pipe(asio::any_io_executor ex, std::size_t capacity = 64 * 1024);

}  // namespace pellix
