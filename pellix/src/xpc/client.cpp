/*
 * Carries XPC messages over HTTP/2 streams. Outgoing values are wrapped in a message, encoded and
 * sent on the root stream, while a file transfer gets a stream of its own. Incoming payloads
 * collect in a buffer per stream until a whole message can be decoded, and messages without
 * content are passed over. The handshake opens the root stream that later sends rely on, so it has
 * to come before them.
 */
#include "pellix/xpc.hpp"

#include "xpc/log.hpp"

namespace pellix {

namespace {

void remote_xpc_debug(std::string_view text) { xpc_log::debug(xpc_log::kXpc, text); }

}  // namespace

// Consumed bytes before head are dropped lazily, since erasing them after each message would shift
// the rest of the buffer every time. With 100 bytes held and head at 40 nothing is erased; at head
// 100 the buffer is emptied.
void XpcStreamBuffers::append(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
    auto& b = buffers_[stream];
    if (b.head > 0 && (b.head == b.bytes.size() || b.head >= 65536)) {
        b.bytes.erase(b.bytes.begin(), b.bytes.begin() + std::ptrdiff_t(b.head));
        b.head = 0;
    }
    b.bytes.insert(b.bytes.end(), bytes.begin(), bytes.end());
}

// An empty optional means that more bytes are needed. On that result and on an error head stays
// put, so a later call looks at the same bytes again.
XpcResult<std::optional<XPCMessage>> XpcStreamBuffers::take_buffered(std::uint32_t stream) {
    auto& b = buffers_[stream];
    auto view = std::span<const std::uint8_t>(b.bytes).subspan(b.head);
    auto m = XPCMessage::decode(view);
    if (!m) {
        if (is_incomplete_xpc_message(m.error())) return std::nullopt;
        return std::unexpected(std::move(m.error()));
    }
    // decode has checked that the whole body is present, so head cannot pass the end of the
    // buffer.
    b.head += XPCMessage::kHeaderSize + std::size_t(xpc_body_len(view));
    return std::optional<XPCMessage>(std::move(*m));
}

// A missing body and an empty dictionary count as no content; an empty array or a Null does count.
bool xpc_message_has_content(const XPCMessage& m) {
    if (!m.message) return false;
    const auto* d = m.message->get_if<XpcDictionary>();
    return !(d && d->empty());
}

Task<XpcResult<RemoteXpcClient>> RemoteXpcClient::create(BoxedReadWrite stream) {
    auto h2 = co_await Http2Client::create(std::move(stream));
    if (!h2) co_return std::unexpected(std::move(h2.error()));
    co_return RemoteXpcClient(std::move(*h2));
}

Task<XpcResult<void>> RemoteXpcClient::do_handshake() {
    using http2::Setting;
    // Built element by element: g++ 12 mishandles initializer lists in coroutines.
    std::vector<Setting> settings;
    settings.push_back(Setting::MaxConcurrentStreams(100));
    settings.push_back(Setting::InitialWindowSize(1048576));
    if (auto r = co_await h2_.set_settings(std::move(settings), 0); !r) co_return r;
    // An HTTP/2 connection window starts at 65535 bytes and is not changed by the setting above.
    // Adding 983041 brings stream 0 to 1048576, the same as the window of a new stream.
    if (auto r = co_await h2_.window_update(983041, 0); !r) co_return r;
    if (auto r = co_await h2_.open_stream(rxpc::kRootStream); !r) co_return r;
    remote_xpc_debug("Sending empty dictionary");
    XPCMessage hello(XPCFlag::AlwaysSet(), XPCObject(XpcDictionary()));
    if (auto r = co_await send_root(std::move(hello)); !r) co_return r;
    remote_xpc_debug("Opening reply stream");
    if (auto r = co_await h2_.open_stream(rxpc::kReplyStream); !r) co_return r;
    auto init =
        XPCMessage(XPCFlag::Custom(XPCFlag::kInitHandshake | XPCFlag::kAlwaysSet), std::nullopt).encode(root_id_);
    if (!init) co_return std::unexpected(std::move(init.error()));
    if (auto r = co_await h2_.send_inner(rxpc::kReplyStream, *init, false); !r) co_return r;
    // The opening ends with a message without a body whose flags, 0x201, hold a
    // bit that no named flag has.
    remote_xpc_debug("Sending weird flags");
    XPCMessage unnamed_flags_message(XPCFlag::Custom(0x201), std::nullopt);
    co_return co_await send_root(std::move(unnamed_flags_message));
}

Task<XpcResult<void>> RemoteXpcClient::send_root(XPCMessage message) {
    auto bytes = std::move(message).encode(root_id_);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return co_await h2_.send(rxpc::kRootStream, std::move(*bytes));
}

Task<XpcResult<void>> RemoteXpcClient::send_object(XPCObject value, bool expect_reply) {
    return send_object_impl(std::move(value), expect_reply);
}

Task<XpcResult<void>> RemoteXpcClient::send_object(XpcDictionary value, bool expect_reply) {
    return send_object_impl(XPCObject(std::move(value)), expect_reply);
}

Task<XpcResult<void>> RemoteXpcClient::send_object_impl(XPCObject value, bool expect_reply) {
    auto flags = XPCFlag::Custom(expect_reply ? rxpc::kFlagsObjectWantingReply : rxpc::kFlagsObject);
    XPCMessage message(flags, std::move(value));
    co_return co_await send_root(std::move(message));
}

Task<XpcResult<plist::Value>> RemoteXpcClient::recv() { return recv_plist(rxpc::kReplyStream); }

Task<XpcResult<plist::Value>> RemoteXpcClient::recv_root() { return recv_plist(rxpc::kRootStream); }

Task<XpcResult<XPCObject>> RemoteXpcClient::recv_object(std::uint32_t stream) { return recv_on(stream); }

// Being a coroutine, this overload keeps data in its frame until the inner transfer has finished;
// the span passed on would otherwise outlive its bytes.
Task<XpcResult<void>> RemoteXpcClient::send_file_transfer(std::uint64_t msg_id, std::vector<std::uint8_t> data) {
    const std::span<const std::uint8_t> bytes(data);
    co_return co_await send_file_transfer(msg_id, bytes);
}

Task<XpcResult<void>> RemoteXpcClient::send_file_transfer(std::uint64_t msg_id, std::span<const std::uint8_t> data) {
    std::uint32_t stream = next_stream_id_;
    // The id is used up before the first suspension, so a transfer started meanwhile, or after a
    // failed one, gets another. Steps of two keep the parity that HTTP/2 assigns to one side's
    // streams.
    next_stream_id_ += 2;
    if (auto r = co_await h2_.open_stream(stream); !r) co_return r;
    auto open = XPCMessage(XPCFlag::Custom(XPCFlag::kFileTransferOpen | XPCFlag::kAlwaysSet), std::nullopt)
                    .encode(msg_id);
    if (!open) co_return std::unexpected(std::move(open.error()));
    if (auto r = co_await h2_.send_inner(stream, *open, false); !r) co_return r;
    if (auto r = co_await h2_.send_inner(stream, data, false); !r) co_return r;
    co_return co_await h2_.send_end_stream(stream);
}

Task<XpcResult<plist::Value>> RemoteXpcClient::recv_plist(std::uint32_t stream) {
    auto body = co_await recv_on(stream);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::move(*body).to_plist();
}

// The buffer is drained before the next read, because one payload may hold several messages and
// waiting for more could stall on data already here. A message split over payloads goes round the
// loop until it is complete.
Task<XpcResult<XPCObject>> RemoteXpcClient::recv_on(std::uint32_t stream) {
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

}  // namespace pellix
