#include "pellix/xpc/http2/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace http2_frame_test {

using namespace pellix;
using namespace pellix::http2;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& body) {
    Bytes out;
    put_frame_header(out, std::uint32_t(body.size()), type, flags, stream);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Frame::Parsed parsed(const Bytes& b) {
    auto r = Frame::parse(b);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? std::move(**r) : Frame::Parsed{Frame{Frame::RstStream{0xdead}}, 0};
}

std::string parse_error(const Bytes& b) {
    auto r = Frame::parse(b);
    EXPECT_FALSE(r.has_value());
    return r ? std::string("<parsed>") : r.error().message();
}

bool incomplete(const Bytes& b) {
    auto r = Frame::parse(b);
    return r.has_value() && !r->has_value();
}

}  // namespace

TEST(Http2FrameSerialize, Golden) {
    EXPECT_EQ(HeadersFrame{1}.serialize(), (Bytes{0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(HeadersFrame{3}.serialize(), (Bytes{0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03}));
    EXPECT_EQ((WindowUpdateFrame{983041, 0}.serialize()),
              (Bytes{0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x01}));
    SettingsFrame s{{Setting::MaxConcurrentStreams(100), Setting::InitialWindowSize(1048576)}, 0, 0};
    EXPECT_EQ(s.serialize(), (Bytes{0x00, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                                    0x00, 0x64, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ((SettingsFrame{{}, 0, 0x01}.serialize()), (Bytes{0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ((DataFrame{{}, 5, 0x01}.serialize()), (Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}));
    EXPECT_EQ((DataFrame{{0xAA, 0xBB}, 3, 0x00}.serialize()),
              (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB}));
    EXPECT_EQ(Setting::InitialWindowSize(65535).serialize(), (Bytes{0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST(Http2FrameParse, IncompleteBeforeAnyTypeCheck) {
    EXPECT_TRUE(incomplete(Bytes(8, 0)));
    Bytes short_body = {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 1, 2, 3};
    EXPECT_TRUE(incomplete(short_body));
    Bytes ping = frame(0x6, 0, 0, Bytes(8, 0));
    EXPECT_TRUE(incomplete(Bytes(ping.begin(), ping.end() - 1)));
    EXPECT_EQ(parse_error(ping), "unknown http frame type: 6");
}

TEST(Http2FrameParse, RefusedTypes) {
    for (std::uint8_t t : {0x2, 0x5, 0x6, 0x9, 0xA, 0xFF})
        EXPECT_EQ(parse_error(frame(t, 0, 1, {})), "unknown http frame type: " + std::to_string(t));
}

TEST(Http2FrameParse, OnlyTheFirstFrame) {
    Bytes b = frame(0x0, 0, 1, {1, 2, 3});
    Bytes next = frame(0x0, 0, 1, {4});
    b.insert(b.end(), next.begin(), next.begin() + 5);
    auto p = parsed(b);
    EXPECT_EQ(p.consumed, 12u);
    EXPECT_EQ(std::get<DataFrame>(p.frame.value), (DataFrame{{1, 2, 3}, 1, 0}));
}

TEST(Http2FrameParse, DataKeepsPaddingAndOnlyEndStream) {
    auto p = parsed(frame(0x0, 0x09, 7, {2, 0xAA, 0, 0}));
    EXPECT_EQ(std::get<DataFrame>(p.frame.value), (DataFrame{{2, 0xAA, 0, 0}, 7, 0x01}));
}

TEST(Http2FrameParse, SettingsEntryCounts) {
    Bytes entry = {0x00, 0x04, 0x00, 0x01, 0x00, 0x00};
    auto body = [&](std::size_t n) {
        Bytes b;
        while (b.size() < n) b.insert(b.end(), entry.begin(), entry.end());
        b.resize(n);
        return b;
    };
    std::size_t sizes[] = {0, 5, 6, 7, 12};
    std::size_t counts[] = {0, 0, 1, 1, 2};
    for (int i = 0; i < 5; ++i) {
        auto p = parsed(frame(0x4, 0, 0, body(sizes[i])));
        EXPECT_EQ(std::get<SettingsFrame>(p.frame.value).settings.size(), counts[i]) << sizes[i];
    }
    auto p = parsed(frame(0x4, 0, 0, {0x00, 0x03, 0, 0, 0, 100, 0x00, 0x04, 0x00, 0x10, 0, 0}));
    EXPECT_EQ(std::get<SettingsFrame>(p.frame.value),
              (SettingsFrame{{Setting::MaxConcurrentStreams(100), Setting::InitialWindowSize(1048576)}, 0, 0}));
    EXPECT_EQ(parse_error(frame(0x4, 0, 0, {0x00, 0x03, 0, 0, 0, 1, 0x00, 0x05, 0, 0, 0x40, 0})),
              "unknown http setting type: 5");
    auto ack = parsed({0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(std::get<SettingsFrame>(ack.frame.value), (SettingsFrame{{}, 0, 0x01}));
}

TEST(Http2FrameParse, GoAwayTexts) {
    EXPECT_EQ(parse_error(frame(0x7, 0, 0, Bytes(8, 0))), "go away packet received: ");
    EXPECT_EQ(parse_error(frame(0x7, 0, 0, Bytes(6, 0))), "go away packet received: <MISSING>");
    EXPECT_EQ(parse_error(frame(0x7, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2, 0x62, 0x79, 0x65})),
              "go away packet received: bye");
    EXPECT_EQ(parse_error(frame(0x7, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2, 0x62, 0x79, 0xFF})),
              "go away packet received: by\xEF\xBF\xBD");
}

TEST(Http2FrameParse, WindowUpdate) {
    EXPECT_EQ(parse_error(frame(0x8, 0, 0, Bytes(5, 0))),
              "unexpected response from device: HTTP/2 window update frame body was not 4 bytes");
    auto p = parsed(frame(0x8, 0, 3, {0x80, 0x00, 0x00, 0x01}));
    EXPECT_EQ(std::get<WindowUpdateFrame>(p.frame.value), (WindowUpdateFrame{2147483649u, 3}));
}

TEST(Http2FrameParse, HeadersAndRst) {
    auto h = parsed(frame(0x1, 0x05, 3, {0x82, 0x86}));
    EXPECT_EQ(std::get<HeadersFrame>(h.frame.value), HeadersFrame{3});
    auto r = parsed(frame(0x3, 0, 5, {}));
    EXPECT_EQ(std::get<Frame::RstStream>(r.frame.value), Frame::RstStream{5});
}

TEST(Http2FrameParse, ReservedBitIsKept) {
    auto p = parsed(frame(0x1, 0, 0x80000001u, {}));
    EXPECT_EQ(std::get<HeadersFrame>(p.frame.value).stream_id, 0x80000001u);
}

}  // namespace http2_frame_test
