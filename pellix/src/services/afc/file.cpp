/*
 * Reads, writes and closes an open AFC file through its numeric handle. FileDescriptor owns an
 * InnerFileDescriptor and forwards to it; the inner object cuts transfers into pieces of at most
 * kMaxPiece bytes, sends each through the client and waits for the reply before the next. Once
 * close() has taken the inner object, further operations fail with NoEstablishedConnection.
 */
#include "pellix/services/afc.hpp"
#include "services/afc/packet.hpp"

#include <velmora_base/byte_order.hpp>
#include <cstdio>

namespace pellix::services::afc {

namespace {

// Read, write and close requests all start with the handle as 8 little-endian bytes; reserving 16
// leaves room for the length that read_n appends.
std::vector<std::uint8_t> handle_bytes(std::uint64_t fd) {
    std::vector<std::uint8_t> out;
    out.reserve(16);
    velmora_base::append_le64(out, fd);
    return out;
}

}  // namespace

namespace inner_file {

// Returns the start offset of each piece: length 10 with piece 4 gives 0, 4, 8, and length 8 gives
// 0, 4. A zero length or zero piece gives an empty list.
std::vector<std::uint64_t> chunk_number(std::uint64_t length, std::uint64_t piece) {
    std::vector<std::uint64_t> out;
    if (piece == 0) return out;
    out.reserve(static_cast<std::size_t>(length / piece + (length % piece != 0)));
    for (std::uint64_t at = 0; at < length; at += piece) {
        out.push_back(at);
        if (length - at <= piece) break;  // the next offset would reach or pass the end
    }
    return out;
}

InnerFileDescriptor::~InnerFileDescriptor() {
    if (closed_) return;
    // A handle the caller never closed stays open on the device; say so, and never
    // let the message itself escape a destructor.
    try {
        const std::string line = "AFC file handle was dropped without being closed (" + path_ + ")\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

Task<Result<packet::AfcPacket>> InnerFileDescriptor::send_packet(AfcOpcode op, std::vector<std::uint8_t> header_payload,
                                                                 std::vector<std::uint8_t> payload) {
    co_return co_await client_->send_op(op, std::move(header_payload), std::move(payload));
}

// An empty reply ends the loop early, so a result shorter than n is not an error, while a failed
// piece discards what was already read.
Task<Result<std::vector<std::uint8_t>>> InnerFileDescriptor::read_n(std::size_t n) {
    std::vector<std::uint8_t> out;
    try {
        out.reserve(n);
    } catch (const std::exception&) {
        // A size no memory can hold: the buffer grows with what actually arrives.
    }
    for (std::size_t at = 0; at < n; at += kMaxPiece) {
        const std::size_t piece = std::min(kMaxPiece, n - at);
        auto hp = handle_bytes(fd_);
        velmora_base::append_le64(hp, piece);
        auto reply = co_await send_packet(AfcOpcode::Read, std::move(hp), {});
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (reply->payload.empty()) break;  // end of the file
        out.insert(out.end(), reply->payload.begin(), reply->payload.end());
        // Leaving before the increment keeps the offset from wrapping when n is close to the
        // largest size_t.
        if (n - at <= kMaxPiece) break;
    }
    co_return out;
}

// The span does not own its bytes, so the caller's buffer must live until the task finishes. Empty
// input sends nothing, and a failure does not undo the pieces sent before it.
Task<Result<void>> InnerFileDescriptor::write_all(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kMaxPiece) {
        const auto piece = bytes.subspan(at, std::min(kMaxPiece, bytes.size() - at));
        auto reply = co_await client_->send_op_with(AfcOpcode::Write, handle_bytes(fd_), piece);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
    }
    co_return Result<void>{};
}

Task<Result<void>> InnerFileDescriptor::close() {
    auto reply = co_await send_packet(AfcOpcode::FileClose, handle_bytes(fd_), {});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Set only after a successful reply, so a handle whose close failed is still reported by the
    // destructor.
    closed_ = true;
    co_return Result<void>{};
}

}  // namespace inner_file

namespace file {

FileDescriptor FileDescriptor::make(AfcClient& client, std::uint64_t fd, std::string path) {
    return FileDescriptor(std::make_unique<inner_file::InnerFileDescriptor>(client, fd, std::move(path)));
}

Task<Result<std::vector<std::uint8_t>>> FileDescriptor::read_n(std::size_t n) {
    if (!inner_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    co_return co_await inner_->read_n(n);
}

Task<Result<void>> FileDescriptor::write_all(std::span<const std::uint8_t> bytes) {
    if (!inner_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    co_return co_await inner_->write_all(bytes);
}

Task<Result<void>> FileDescriptor::close() && {
    // The handle is consumed: whatever the outcome, it is released when this ends.
    auto inner = std::move(inner_);
    if (!inner) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    co_return co_await inner->close();
}

std::uint64_t FileDescriptor::fd() const { return inner_ ? inner_->fd() : 0; }

const std::string& FileDescriptor::path() const {
    // A static string gives the returned reference something that outlives the call when there is
    // no inner object.
    static const std::string empty;
    return inner_ ? inner_->path() : empty;
}

}  // namespace file

}  // namespace pellix::services::afc
