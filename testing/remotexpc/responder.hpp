#pragma once
// A stand-in for the device side of a RemoteXPC connection, for tests.
//
// It serves one connected socket with libnghttp2 (an independent HTTP/2 stack) and
// our XPC codec: it records every frame and XPC message the host sends, hands each
// message on the root (1) and reply (3) streams to a handler, keeps the raw bytes of
// file-transfer streams, and sends whatever the test asks for (XPC messages, raw
// DATA, SETTINGS, WINDOW_UPDATE, RST_STREAM, GOAWAY, PING, arbitrary bytes). It runs
// on a thread of its own; every method may be called from any thread, including from
// inside the handler.

#include "pellix/xpc/format.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rxpc_testing {

using Bytes = std::vector<std::uint8_t>;

struct ResponderOptions {
    /// SETTINGS the responder announces first: (identifier, value) pairs.
    std::vector<std::pair<std::int32_t, std::uint32_t>> settings = {{3, 100}, {4, 1048576}};
    /// When true, nothing the host sends is credited back until the test calls `grant`.
    bool manual_window = false;
    /// When false, the bytes of file-transfer streams are only counted (`file_size`),
    /// so large transfers cost no memory here.
    bool keep_file_data = true;
};

struct FrameSeen {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::size_t length;
};

struct MessageSeen {
    std::uint32_t stream;
    pellix::XPCMessage message;
};

class Responder {
public:
    using Handler = std::function<void(Responder&, std::uint32_t stream, const pellix::XPCMessage&)>;

    /// Takes ownership of the connected socket `fd` and starts serving it.
    Responder(int fd, ResponderOptions options = {}, Handler handler = {});
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    /// Sends `message` encoded with `id` as DATA on `stream` (after an empty HEADERS
    /// answer the first time a stream is used).
    void send_message(std::uint32_t stream, pellix::XPCMessage message, std::uint64_t id = 1);
    /// Sends raw bytes as DATA; they may be cut into several frames by flow control.
    void send_data(std::uint32_t stream, Bytes bytes);
    void send_settings(std::vector<std::pair<std::int32_t, std::uint32_t>> settings);
    void grant(std::uint32_t stream, std::uint32_t increment);
    void send_rst(std::uint32_t stream, std::uint32_t error_code = 0);
    void send_goaway(std::string text);
    void send_ping();
    /// Writes bytes to the socket as they are, between whole frames.
    void send_raw(Bytes bytes);
    /// Closes the connection.
    void close();

    std::vector<FrameSeen> frames() const;
    std::vector<MessageSeen> messages() const;
    /// Raw bytes received on a file-transfer stream after its opening message.
    Bytes file_data(std::uint32_t stream) const;
    /// How many bytes arrived on a file-transfer stream after its opening message.
    std::uint64_t file_size(std::uint32_t stream) const;
    /// All DATA payload bytes received on `stream`, in order.
    Bytes stream_bytes(std::uint32_t stream) const;
    /// The first error of the HTTP/2 session or the socket, if any.
    std::optional<std::string> failure() const;
    bool peer_closed() const;

    /// Waits until `pred()` holds (checked under the responder's lock) or `limit` passes.
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    bool wait_messages(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    bool wait_frame(std::uint8_t type, std::uint32_t stream,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    std::uint16_t port() const { return port_; }
    /// Accepts one connection; -1 when none came within `limit`.
    int accept_one(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace rxpc_testing
