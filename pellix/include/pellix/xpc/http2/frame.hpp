#pragma once
// HTTP/2 frames as RemoteXPC uses them: the four kinds this side writes and the
// parser for what the device sends. Pure: bytes in, values out.
//
// Only a subset of HTTP/2 is spoken: header blocks are always empty, only two
// settings exist, and PRIORITY, PUSH_PROMISE, PING and CONTINUATION are refused.

#include "pellix/xpc/errors.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace pellix::http2 {

inline constexpr std::size_t kFrameHeaderSize = 9;

namespace frame_type {
inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kGoAway = 0x7;
inline constexpr std::uint8_t kWindowUpdate = 0x8;
}  // namespace frame_type

inline constexpr std::uint8_t kFlagEndStream = 0x01;
inline constexpr std::uint8_t kFlagEndHeaders = 0x04;
inline constexpr std::uint8_t kFlagAck = 0x01;

/// One SETTINGS entry; only these two kinds exist on this connection.
struct Setting {
    enum class Kind : std::uint16_t { MaxConcurrentStreams = 0x3, InitialWindowSize = 0x4 };
    Kind kind;
    std::uint32_t value;

    static Setting MaxConcurrentStreams(std::uint32_t v) { return {Kind::MaxConcurrentStreams, v}; }
    static Setting InitialWindowSize(std::uint32_t v) { return {Kind::InitialWindowSize, v}; }

    /// u16 identifier then u32 value, big-endian: 6 bytes.
    std::vector<std::uint8_t> serialize() const;
    friend bool operator==(const Setting&, const Setting&) = default;
};

struct DataFrame {
    std::vector<std::uint8_t> payload;
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> serialize() const;
    friend bool operator==(const DataFrame&, const DataFrame&) = default;
};

/// Always an empty header block with END_HEADERS only.
struct HeadersFrame {
    std::uint32_t stream_id = 0;
    std::vector<std::uint8_t> serialize() const;
    friend bool operator==(const HeadersFrame&, const HeadersFrame&) = default;
};

struct SettingsFrame {
    std::vector<Setting> settings;
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;  // 0x00 announcement, 0x01 acknowledgement
    std::vector<std::uint8_t> serialize() const;
    friend bool operator==(const SettingsFrame&, const SettingsFrame&) = default;
};

struct WindowUpdateFrame {
    std::uint32_t increment = 0;
    std::uint32_t stream_id = 0;  // 0 is the whole connection
    std::vector<std::uint8_t> serialize() const;
    friend bool operator==(const WindowUpdateFrame&, const WindowUpdateFrame&) = default;
};

/// Writes the 9-byte frame header into `out` (appending).
void put_frame_header(std::vector<std::uint8_t>& out, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream_id);

/// One received frame.
struct Frame {
    struct RstStream {
        std::uint32_t stream_id;
        friend bool operator==(const RstStream&, const RstStream&) = default;
    };
    using Value = std::variant<SettingsFrame, WindowUpdateFrame, HeadersFrame, DataFrame, RstStream>;
    Value value;

    struct Parsed;
    /// Parses the first frame at the start of `buffer`. Nothing while the frame has not
    /// fully arrived; the frame and its size (9 + length) once it has; an error for a
    /// frame this side does not accept. Never looks past the first frame.
    static XpcResult<std::optional<Parsed>> parse(std::span<const std::uint8_t> buffer);
};

struct Frame::Parsed {
    Frame frame;
    std::size_t consumed;
};

}  // namespace pellix::http2
