#include "pellix/xpc.hpp"

#include "xpc/log.hpp"

namespace pellix {

void remote_xpc_debug(std::string_view text) { xpc_log::debug(xpc_log::kXpc, text); }

void XpcStreamBuffers::append(std::uint32_t stream, std::span<const std::uint8_t> bytes) {
    auto& b = buffers_[stream];
    if (b.head > 0 && (b.head == b.bytes.size() || b.head >= 65536)) {
        b.bytes.erase(b.bytes.begin(), b.bytes.begin() + std::ptrdiff_t(b.head));
        b.head = 0;
    }
    b.bytes.insert(b.bytes.end(), bytes.begin(), bytes.end());
}

XpcResult<std::optional<XPCMessage>> XpcStreamBuffers::take_buffered(std::uint32_t stream) {
    auto& b = buffers_[stream];
    auto view = std::span<const std::uint8_t>(b.bytes).subspan(b.head);
    auto m = XPCMessage::decode(view);
    if (!m) {
        if (is_incomplete_xpc_message(m.error())) return std::nullopt;
        return std::unexpected(std::move(m.error()));
    }
    b.head += XPCMessage::kHeaderSize + std::size_t(xpc_body_len(view));
    return std::optional<XPCMessage>(std::move(*m));
}

bool xpc_message_has_content(const XPCMessage& m) {
    if (!m.message) return false;
    const auto* d = m.message->get_if<XpcDictionary>();
    return !(d && d->empty());
}

}  // namespace pellix
