#include "pellix/xpc/http2/frame.hpp"

#include <velmora_base/byte_order.hpp>
#include <velmora_base/text.hpp>

#include <string>
#include <string_view>

namespace pellix::http2 {

using velmora_base::append_be16;
using velmora_base::append_be24;
using velmora_base::append_be32;
using velmora_base::load_be16;
using velmora_base::load_be24;
using velmora_base::load_be32;

void put_frame_header(std::vector<std::uint8_t>& out, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream_id) {
    append_be24(out, length);
    out.push_back(type);
    out.push_back(flags);
    // The reserved top bit is written as given: callers pass plain stream ids.
    append_be32(out, stream_id);
}

std::vector<std::uint8_t> Setting::serialize() const {
    std::vector<std::uint8_t> out;
    out.reserve(6);
    append_be16(out, static_cast<std::uint16_t>(kind));
    append_be32(out, value);
    return out;
}

std::vector<std::uint8_t> DataFrame::serialize() const {
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderSize + payload.size());
    put_frame_header(out, std::uint32_t(payload.size()) & 0xFFFFFF, frame_type::kData, flags, stream_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> HeadersFrame::serialize() const {
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderSize);
    put_frame_header(out, 0, frame_type::kHeaders, kFlagEndHeaders, stream_id);
    return out;
}

std::vector<std::uint8_t> SettingsFrame::serialize() const {
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderSize + 6 * settings.size());
    put_frame_header(out, std::uint32_t(6 * settings.size()), frame_type::kSettings, flags, stream_id);
    for (const auto& s : settings) {
        append_be16(out, static_cast<std::uint16_t>(s.kind));
        append_be32(out, s.value);
    }
    return out;
}

std::vector<std::uint8_t> WindowUpdateFrame::serialize() const {
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderSize + 4);
    put_frame_header(out, 4, frame_type::kWindowUpdate, 0, stream_id);
    append_be32(out, increment);
    return out;
}

XpcResult<std::optional<Frame::Parsed>> Frame::parse(std::span<const std::uint8_t> buffer) {
    // Completeness first: an unwanted frame is only reported once it has fully arrived,
    // so the caller's buffer always holds whole frames when it sees an error.
    if (buffer.size() < kFrameHeaderSize) return std::nullopt;
    std::uint32_t length = load_be24(buffer.data());
    if (buffer.size() - kFrameHeaderSize < length) return std::nullopt;

    std::uint8_t type = buffer[3];
    std::uint8_t flags = buffer[4];
    // The reserved bit is kept: the device never sets it and masking it would hide a
    // stream id we never opened.
    std::uint32_t stream_id = load_be32(buffer.data() + 5);
    auto body = buffer.subspan(kFrameHeaderSize, length);
    std::size_t consumed = kFrameHeaderSize + length;
    auto done = [&](Frame::Value v) -> XpcResult<std::optional<Parsed>> {
        return std::optional<Parsed>(Parsed{Frame{std::move(v)}, consumed});
    };

    switch (type) {
        case frame_type::kData: {
            // Padding is not interpreted: RemoteXPC peers never pad, so a PADDED frame's
            // pad-length byte and padding stay in the payload rather than being guessed at.
            DataFrame f;
            f.payload.assign(body.begin(), body.end());
            f.stream_id = stream_id;
            f.flags = flags & kFlagEndStream;
            return done(std::move(f));
        }
        case frame_type::kHeaders:
            return done(HeadersFrame{stream_id});
        case frame_type::kRstStream:
            return done(RstStream{stream_id});
        case frame_type::kSettings: {
            // Only the two settings this connection understands are accepted. Anything
            // else (header table size, push, frame size...) fails the whole parse: the
            // device never announces them, and one that does is not a peer we can serve
            // correctly without the machinery they imply. A trailing partial entry is ignored.
            SettingsFrame f;
            f.stream_id = stream_id;
            f.flags = flags;
            for (std::size_t at = 0; at + 6 <= body.size(); at += 6) {
                std::uint16_t id = load_be16(body.data() + at);
                std::uint32_t value = load_be32(body.data() + at + 2);
                if (id == 0x3)
                    f.settings.push_back(Setting::MaxConcurrentStreams(value));
                else if (id == 0x4)
                    f.settings.push_back(Setting::InitialWindowSize(value));
                else
                    return std::unexpected(PellixError(XpcError::unknown_http_setting(id)));
            }
            return done(std::move(f));
        }
        case frame_type::kGoAway: {
            std::string text = "<MISSING>";
            if (body.size() >= 8) {
                auto rest = body.subspan(8);
                text = velmora_base::lossy_utf8(
                    std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
            }
            return std::unexpected(PellixError(XpcError::http_go_away(std::move(text))));
        }
        case frame_type::kWindowUpdate: {
            if (body.size() != 4)
                return std::unexpected(
                    PellixError::unexpected_response("HTTP/2 window update frame body was not 4 bytes"));
            // The full 32 bits: the reserved bit is not masked here either.
            return done(WindowUpdateFrame{load_be32(body.data()), stream_id});
        }
        default:
            // PRIORITY, PUSH_PROMISE, PING, CONTINUATION and anything newer. PING in
            // particular is refused rather than answered: the device does not send it
            // on this connection, and the client writes nothing it was not asked to.
            return std::unexpected(PellixError(XpcError::unknown_frame(type)));
    }
}

}  // namespace pellix::http2
