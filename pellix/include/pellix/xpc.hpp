#pragma once
// RemoteXPC: XPC messages over the small HTTP/2 client, one connection to one service
// of the device.
//
// Streams: 1 is the root stream (every message the host sends, and what `recv_root`
// reads), 3 the reply stream (`recv`), 5, 7, 9... one per file transfer.
// Every operation takes the client exclusively; no time limits are set here: callers
// race operations against their own timers. A write abandoned that way poisons the
// connection (see `Http2Client::poisoned`).

#include "pellix/xpc/errors.hpp"
#include "pellix/xpc/format.hpp"
#include "pellix/xpc/http2.hpp"
#include "pellix/xpc/xpc_macro.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellix {

/// Bytes received per stream and not yet decoded into messages.
class XpcStreamBuffers {
public:
    void append(std::uint32_t stream, std::span<const std::uint8_t> bytes);
    /// One message from the front of the stream's buffer; nothing while it has not fully
    /// arrived. A decoding error leaves the bytes in place, so it repeats.
    XpcResult<std::optional<XPCMessage>> take_buffered(std::uint32_t stream);

private:
    struct Buffer {
        std::vector<std::uint8_t> bytes;
        std::size_t head = 0;
    };
    std::unordered_map<std::uint32_t, Buffer> buffers_;
};

/// Whether a received message is worth handing to the caller: the device sends bodiless
/// and empty-dictionary messages as acknowledgements.
bool xpc_message_has_content(const XPCMessage& m);

namespace rxpc {
inline constexpr std::uint32_t kRootStream = 1;
inline constexpr std::uint32_t kReplyStream = 3;
inline constexpr std::uint32_t kFirstFileStream = 5;
inline constexpr std::uint32_t kFlagsObject = 0x101;          // AlwaysSet | DataFlag
inline constexpr std::uint32_t kFlagsObjectWantingReply = 0x10101;
}  // namespace rxpc

/// One RemoteXPC connection over a boxed stream, which it owns.
class RemoteXpcClient {
public:
    /// Writes the HTTP/2 preface. Call `do_handshake` next.
    static Task<XpcResult<RemoteXpcClient>> create(BoxedReadWrite stream);

    RemoteXpcClient(RemoteXpcClient&&) noexcept = default;
    RemoteXpcClient& operator=(RemoteXpcClient&&) noexcept = default;

    /// The opening exchange: settings, connection window, root stream with an empty
    /// dictionary, reply stream with the handshake flag, then the 0x201 message on the
    /// root stream. Waits for nothing from the device.
    Task<XpcResult<void>> do_handshake();

    /// Sends `message` on the root stream with the client's message id.
    Task<XpcResult<void>> send_root(XPCMessage message);

    /// Sends `value` as a message body; does not wait for the answer (see `recv`).
    Task<XpcResult<void>> send_object(XPCObject value, bool expect_reply);
    Task<XpcResult<void>> send_object(XpcDictionary value, bool expect_reply);

    /// The next message with content on the reply stream, as a property-list value.
    Task<XpcResult<plist::Value>> recv();
    /// The same on the root stream.
    Task<XpcResult<plist::Value>> recv_root();
    /// The next message with content on `stream`, as its XPC body.
    Task<XpcResult<XPCObject>> recv_object(std::uint32_t stream);

    /// A message already received on `stream`, without reading; see
    /// `XpcStreamBuffers::take_buffered`.
    XpcResult<std::optional<XPCMessage>> take_buffered(std::uint32_t stream) { return buffers_.take_buffered(stream); }

    /// Sends one file on a stream of its own: a 0x100001 message carrying `msg_id`, the
    /// raw bytes, then END_STREAM.
    Task<XpcResult<void>> send_file_transfer(std::uint64_t msg_id, std::vector<std::uint8_t> data);
    /// The same for bytes the caller keeps alive until the transfer ends; they are
    /// sent from where they lie, without a copy.
    Task<XpcResult<void>> send_file_transfer(std::uint64_t msg_id, std::span<const std::uint8_t> data);

    Http2Client& http2() { return h2_; }

private:
    explicit RemoteXpcClient(Http2Client h2) : h2_(std::move(h2)) {}

    Task<XpcResult<void>> send_object_impl(XPCObject value, bool expect_reply);
    Task<XpcResult<plist::Value>> recv_plist(std::uint32_t stream);
    Task<XpcResult<XPCObject>> recv_on(std::uint32_t stream);

    Http2Client h2_;
    XpcStreamBuffers buffers_;
    std::uint64_t root_id_ = 1;
    std::uint32_t next_stream_id_ = rxpc::kFirstFileStream;
};

}  // namespace pellix
