#pragma once
// The fixed-capacity byte queue that holds a connection's send and receive buffers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace pellix::netstack {

class ByteRing {
public:
    // Left uninitialised: only bytes written are ever read, and a connection that moves
    // little data need not touch its megabytes of buffer.
    explicit ByteRing(std::size_t capacity)
        : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), cap_(capacity) {}
    std::size_t size() const { return len_; }
    std::size_t free() const { return cap_ - len_; }
    std::size_t capacity() const { return cap_; }

    std::size_t push(std::span<const std::uint8_t> data) {
        std::size_t n = std::min(data.size(), free());
        write_at(len_, data.first(n));
        len_ += n;
        return n;
    }
    // Stores `data` `offset` bytes after the head, in the free space when `offset` is
    // at least size(): bytes that arrived ahead of a hole wait there until `commit`.
    void write_at(std::size_t offset, std::span<const std::uint8_t> data) {
        if (data.empty()) return;  // an empty span may carry no pointer at all
        std::size_t start = (head_ + offset) % cap_;
        std::size_t first = std::min(data.size(), cap_ - start);
        std::memcpy(buf_.get() + start, data.data(), first);
        std::memcpy(buf_.get(), data.data() + first, data.size() - first);
    }
    // Makes `n` bytes already written after the queued ones part of the queue.
    void commit(std::size_t n) { len_ += std::min(n, free()); }
    // Copies `out.size()` bytes starting `offset` bytes after the head.
    void copy_out(std::size_t offset, std::span<std::uint8_t> out) const {
        std::size_t start = (head_ + offset) % cap_;
        std::size_t first = std::min(out.size(), cap_ - start);
        std::memcpy(out.data(), buf_.get() + start, first);
        std::memcpy(out.data() + first, buf_.get(), out.size() - first);
    }
    void pop(std::size_t n) {
        n = std::min(n, len_);
        head_ = (head_ + n) % cap_;
        len_ -= n;
    }

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

}  // namespace pellix::netstack
