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
#include <unordered_map>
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

template <class Stream>
class RemoteXpcClient {
public:
    /// Writes the HTTP/2 preface. Call `do_handshake` next.
    static Task<XpcResult<RemoteXpcClient>> create(Stream stream) {
        auto h2 = co_await Http2Client<Stream>::create(std::move(stream));
        if (!h2) co_return std::unexpected(std::move(h2.error()));
        co_return RemoteXpcClient(std::move(*h2));
    }

    RemoteXpcClient(RemoteXpcClient&&) noexcept = default;
    RemoteXpcClient& operator=(RemoteXpcClient&&) noexcept = default;

    /// The opening exchange: settings, connection window, root stream with an empty
    /// dictionary, reply stream with the handshake flag, then the 0x201 message on the
    /// root stream. Waits for nothing from the device.
    Task<XpcResult<void>> do_handshake() {
        using http2::Setting;
        // Built element by element: g++ 12 mishandles initializer lists in coroutines.
        std::vector<Setting> settings;
        settings.push_back(Setting::MaxConcurrentStreams(100));
        settings.push_back(Setting::InitialWindowSize(1048576));
        if (auto r = co_await h2_.set_settings(std::move(settings), 0); !r) co_return r;
        if (auto r = co_await h2_.window_update(983041, 0); !r) co_return r;
        if (auto r = co_await h2_.open_stream(rxpc::kRootStream); !r) co_return r;
        detail_debug("Sending empty dictionary");
        XPCMessage hello(XPCFlag::AlwaysSet(), XPCObject(XpcDictionary()));
        if (auto r = co_await send_root(std::move(hello)); !r) co_return r;
        detail_debug("Opening reply stream");
        if (auto r = co_await h2_.open_stream(rxpc::kReplyStream); !r) co_return r;
        auto init = XPCMessage(XPCFlag::Custom(XPCFlag::kInitHandshake | XPCFlag::kAlwaysSet), std::nullopt).encode(root_id_);
        if (!init) co_return std::unexpected(std::move(init.error()));
        if (auto r = co_await h2_.send_inner(rxpc::kReplyStream, *init, false); !r) co_return r;
        // The opening ends with a message without a body whose flags, 0x201, hold a
        // bit that no named flag has.
        detail_debug("Sending weird flags");
        XPCMessage unnamed_flags_message(XPCFlag::Custom(0x201), std::nullopt);
        co_return co_await send_root(std::move(unnamed_flags_message));
    }

    /// Sends `message` on the root stream with the client's message id.
    Task<XpcResult<void>> send_root(XPCMessage message) {
        auto bytes = std::move(message).encode(root_id_);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        co_return co_await h2_.send(rxpc::kRootStream, std::move(*bytes));
    }

    /// Sends `value` as a message body; does not wait for the answer (see `recv`).
    Task<XpcResult<void>> send_object(XPCObject value, bool expect_reply) {
        return send_object_impl(std::move(value), expect_reply);
    }
    Task<XpcResult<void>> send_object(XpcDictionary value, bool expect_reply) {
        return send_object_impl(XPCObject(std::move(value)), expect_reply);
    }

private:
    Task<XpcResult<void>> send_object_impl(XPCObject value, bool expect_reply) {
        auto flags = XPCFlag::Custom(expect_reply ? rxpc::kFlagsObjectWantingReply : rxpc::kFlagsObject);
        XPCMessage message(flags, std::move(value));
        co_return co_await send_root(std::move(message));
    }

public:
    /// The next message with content on the reply stream, as a property-list value.
    Task<XpcResult<plist::Value>> recv() { return recv_plist(rxpc::kReplyStream); }
    /// The same on the root stream.
    Task<XpcResult<plist::Value>> recv_root() { return recv_plist(rxpc::kRootStream); }
    /// The next message with content on `stream`, as its XPC body.
    Task<XpcResult<XPCObject>> recv_object(std::uint32_t stream) { return recv_on(stream); }

    XpcResult<std::optional<XPCMessage>> take_buffered(std::uint32_t stream) { return buffers_.take_buffered(stream); }

    /// Sends one file on a stream of its own: a 0x100001 message carrying `msg_id`, the
    /// raw bytes, then END_STREAM.
    Task<XpcResult<void>> send_file_transfer(std::uint64_t msg_id, std::vector<std::uint8_t> data) {
        const std::span<const std::uint8_t> bytes(data);
        co_return co_await send_file_transfer(msg_id, bytes);
    }
    /// The same for bytes the caller keeps alive until the transfer ends; they are
    /// sent from where they lie, without a copy.
    Task<XpcResult<void>> send_file_transfer(std::uint64_t msg_id, std::span<const std::uint8_t> data) {
        std::uint32_t stream = next_stream_id_;
        next_stream_id_ += 2;
        if (auto r = co_await h2_.open_stream(stream); !r) co_return r;
        auto open = XPCMessage(XPCFlag::Custom(XPCFlag::kFileTransferOpen | XPCFlag::kAlwaysSet), std::nullopt)
                        .encode(msg_id);
        if (!open) co_return std::unexpected(std::move(open.error()));
        if (auto r = co_await h2_.send_inner(stream, *open, false); !r) co_return r;
        if (auto r = co_await h2_.send_inner(stream, data, false); !r) co_return r;
        co_return co_await h2_.send_end_stream(stream);
    }

    Http2Client<Stream>& http2() { return h2_; }

private:
    explicit RemoteXpcClient(Http2Client<Stream> h2) : h2_(std::move(h2)) {}

    static void detail_debug(std::string_view text);

    Task<XpcResult<plist::Value>> recv_plist(std::uint32_t stream) {
        auto body = co_await recv_on(stream);
        if (!body) co_return std::unexpected(std::move(body.error()));
        co_return std::move(*body).to_plist();
    }

    Task<XpcResult<XPCObject>> recv_on(std::uint32_t stream) {
        for (;;) {
            auto m = buffers_.take_buffered(stream);
            if (!m) co_return std::unexpected(std::move(m.error()));
            if (*m) {
                if (xpc_message_has_content(**m)) co_return std::move(*(*m)->message);
                continue;
            }
            auto payload = co_await h2_.read(stream);
            if (!payload) co_return std::unexpected(std::move(payload.error()));
            buffers_.append(stream, *payload);
        }
    }

    Http2Client<Stream> h2_;
    XpcStreamBuffers buffers_;
    std::uint64_t root_id_ = 1;
    std::uint32_t next_stream_id_ = rxpc::kFirstFileStream;
};

void remote_xpc_debug(std::string_view text);

template <class Stream>
void RemoteXpcClient<Stream>::detail_debug(std::string_view text) {
    remote_xpc_debug(text);
}

}  // namespace pellix
