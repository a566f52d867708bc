/*
 * Checks the control messages sent to the phone, first as bytes and then as traffic on a real
 * socket. The early tests compare each encoder with literal bytes and pin the rules for text,
 * scroll values and pixel positions. Small helpers wrap the encoders, and the later tests reuse
 * them to build the expected traffic, so a wrong encoder should be looked for in the byte tests
 * first. The socket tests connect a stream to a loopback peer that plays the phone, and cover
 * message order, whole messages under concurrent writers, write errors and a peer that stops
 * reading.
 */
#include "velmora_core/control.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>

#include <cmath>
#include <future>
#include <thread>
#include <limits>
#include <vector>

namespace control_test {

using namespace velmora_core::control;
using velmora_base::block_on;
using velmora_base::runtime_executor;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

namespace {

// Turns the fixed-size arrays, whose types differ with their length, into one type that can be
// compared and joined.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The encoder returns the number of bytes it wrote, and that must be the full message size. The
// same check is made in the helpers below that fill a buffer.
Bytes key(std::string_view action, std::uint32_t code, std::uint32_t repeat, std::uint32_t meta) {
    std::array<std::uint8_t, key_msg_size> out{};
    EXPECT_EQ(encode_key(out, action, code, repeat, meta), key_msg_size);
    return bytes_of(out);
}

Bytes touch(std::string_view action, std::int32_t x, std::int32_t y, std::uint16_t w, std::uint16_t h) {
    return bytes_of(build_touch_msg(action, x, y, w, h));
}

Bytes scroll(std::int32_t x, std::int32_t y, std::uint16_t w, std::uint16_t h, std::int16_t hs, std::int16_t vs) {
    std::array<std::uint8_t, scroll_msg_size> out{};
    EXPECT_EQ(encode_scroll(out, x, y, w, h, hs, vs), scroll_msg_size);
    return bytes_of(out);
}

// The buffer is sized exactly, header plus text, so the returned length also proves that nothing
// is left over at the end.
Bytes text(std::string_view t) {
    Bytes out(text_msg_header_size + t.size());
    EXPECT_EQ(encode_text(out, t), out.size());
    return out;
}

Bytes clipboard(std::string_view t, bool paste) {
    Bytes out(clipboard_msg_header_size + t.size());
    EXPECT_EQ(encode_set_clipboard(out, t, paste), out.size());
    return out;
}

}  // namespace

// Anything but the exact words "up" and "move" becomes 0, the code of "down". That includes the
// empty string, capitals and a trailing blank.
TEST(ActionFromStr, ExactLowerCaseOnly) {
    struct Case {
        std::string_view text;
        std::uint8_t code;
    } cases[] = {{"down", 0}, {"up", 1}, {"move", 2}, {"", 0}, {"UP", 0}, {"Move", 0}, {"press", 0}, {"up ", 0}};
    for (auto c : cases) EXPECT_EQ(action_from_str(c.text), c.code) << c.text;
}

TEST(KeyMessage, Bytes) {
    EXPECT_EQ(key("down", 66, 0, 0), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x42, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(key("up", 4, 0, 0), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Every byte of the three numbers is different, so a swapped field or a wrong byte order can't
    // go unnoticed. Numbers go out with the highest byte first.
    EXPECT_EQ(key("move", 0x01020304, 0x05060708, 0x090A0B0C),
              (Bytes{0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(key("press", 3, 0, 0), (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The parts add up to 32 bytes: type 1, action 1, pointer 8, x and y 4 each, width and height 2
// each, pressure 2, and two closing fields of 4. For example, 540 is 0x021C.
TEST(TouchMessage, DownAtPoint) {
    EXPECT_EQ(touch("down", 540, 1200, 1080, 2400),
              (Bytes{0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // type, action, pointer −1
                     0x00, 0x00, 0x02, 0x1C,                                      // x 540
                     0x00, 0x00, 0x04, 0xB0,                                      // y 1200
                     0x04, 0x38, 0x09, 0x60,                                      // 1080 x 2400
                     0xFF, 0xFF,                                                  // pressure
                     0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}));
}

TEST(TouchMessage, UpHasZeroPressure) {
    auto m = touch("up", 1, 2, 3, 4);
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(m[1], 0x01);
    // Pressure starts at offset 22, after 1 + 1 + 8 + 4 + 4 + 2 + 2 bytes. It is zero only for a
    // lift.
    EXPECT_EQ(m[22], 0x00);
    EXPECT_EQ(m[23], 0x00);
}

// An unknown action falls back to a press in both places, so the action code and the pressure
// can't contradict each other.
TEST(TouchMessage, UpperCaseUpIsADownWithFullPressure) {
    auto m = touch("UP", 1, 2, 3, 4);
    EXPECT_EQ(m[1], 0x00);
    EXPECT_EQ(m[22], 0xFF);
    EXPECT_EQ(m[23], 0xFF);
}

TEST(TouchMessage, MoveAndNegativeCoordinates) {
    // Extreme values pass through without clamping: -1 becomes four FF bytes, the smallest 32-bit
    // number 80 00 00 00, and a height of zero is sent as it is.
    auto m = touch("move", -1, std::numeric_limits<std::int32_t>::min(), 0xFFFF, 0);
    EXPECT_EQ(m, (Bytes{0x02, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00,
                        0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                        0x01}));
}

TEST(ScrollMessage, Bytes) {
    // The two scroll amounts are signed 16-bit values in two's complement, so -32768 goes out as
    // 80 00. The horizontal one comes first, and four zero bytes end the 21-byte message.
    EXPECT_EQ(scroll(100, 200, 1080, 2400, 0, -32768),
              (Bytes{0x03, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xC8, 0x04, 0x38, 0x09, 0x60, 0x00, 0x00, 0x80,
                     0x00, 0x00, 0x00, 0x00, 0x00}));
    auto m = scroll(-2, 0, 1, 1, -32768, 32767);
    EXPECT_EQ(m, (Bytes{0x03, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00,
                        0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00}));
}

TEST(TextMessage, Bytes) {
    EXPECT_EQ(text(""), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(text("abc"), (Bytes{0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}));
}

TEST(ClipboardMessage, Bytes) {
    // The layout is the type, eight zero bytes, the paste flag, a four-byte length and the text.
    // The header is therefore 14 bytes, and the line end inside the text is sent unchanged.
    EXPECT_EQ(clipboard("a\nb", true),
              (Bytes{0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x03, 0x61, 0x0A, 0x62}));
    EXPECT_EQ(clipboard("", false), (Bytes{0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0, 0}));
}

TEST(RotateMessage, SingleByte) {
    std::array<std::uint8_t, rotate_msg_size> out{};
    EXPECT_EQ(encode_rotate(out), 1u);
    EXPECT_EQ(out[0], 0x0B);
}

TEST(SendTextRule, ChoosesTheForm) {
    // Plain ASCII on one line, including the empty string, can go as a text message. A line end or
    // a non-ASCII character needs the clipboard form.
    EXPECT_TRUE(fits_text_message(""));
    EXPECT_TRUE(fits_text_message("hello world ~"));
    EXPECT_FALSE(fits_text_message("a\nb"));
    EXPECT_FALSE(fits_text_message("a\rb"));
    EXPECT_FALSE(fits_text_message("caf\xC3\xA9"));
}

// A pair of CR and LF counts as one line end, and a lone CR as one as well. In "\r\r\n" the first
// CR stands alone and the rest is a pair, which gives two.
TEST(SendTextRule, NormalisesLineEnds) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"a\r\nb", "a\nb"}, {"\r\r\n", "\n\n"}, {"\r", "\n"}, {"\n\r", "\n\n"}, {"x\r\n\r\ny", "x\n\ny"}, {"", ""},
    };
    for (auto c : cases) EXPECT_EQ(normalize_line_ends(c.in), c.out);
}

// The value is multiplied by 32768, cut towards zero and limited to the 16-bit range. So 0.1 gives
// 3276.8 and then 3276, while 1.0 would give 32768 and is held at 32767. The negative side reaches
// -32768 exactly.
TEST(ScrollValue, FixedPointNotches) {
    struct Case {
        double d;
        std::int16_t v;
    } cases[] = {
        {0.0, 0},        {1.0, 32767},       {-1.0, -32768},   {0.5, 16384},       {-0.5, -16384},
        {2.0, 32767},    {-7.0, -32768},     {1e300, 32767},   {-1e300, -32768},   {0.00001, 0},
        {-0.00001, 0},   {0.25, 8192},       {0.99999, 32767}, {-0.99999, -32767}, {0.1, 3276},
        {-0.1, -3276},   {std::numeric_limits<double>::infinity(), 32767},
        {-std::numeric_limits<double>::infinity(), -32768},
    };
    for (auto c : cases) EXPECT_EQ(scroll_value(c.d), c.v) << c.d;
    // NaN passes no range comparison and has no integer value, so it needs an answer of its own:
    // no scrolling.
    EXPECT_EQ(scroll_value(std::nan("")), 0);
}

// The fraction is multiplied by the size and cut: 0.9999 of 1000 is 999.9, hence 999. Negative
// results and NaN become 0. A fraction of 1.0 gives the size itself, 2400, one past the last
// pixel, and is not pulled back.
TEST(PixelCoord, SaturatesAndTruncates) {
    EXPECT_EQ(pixel_coord(0.5, 1080), 540);
    EXPECT_EQ(pixel_coord(0.9999, 1000), 999);
    EXPECT_EQ(pixel_coord(-0.2, 1000), 0);
    EXPECT_EQ(pixel_coord(std::nan(""), 1000), 0);
    EXPECT_EQ(pixel_coord(1.0, 2400), 2400);
    // Past the signed range: the low 32 bits go out unchanged.
    EXPECT_EQ(pixel_coord(3.0, 1'000'000'000), static_cast<std::int32_t>(3'000'000'000u));
    // A huge product is held at the largest unsigned 32-bit number, 0xFFFFFFFF, and the same bits
    // read as a signed number are -1.
    EXPECT_EQ(pixel_coord(1e30, 1000), -1);
}

// ---- Writing over a real loopback socket ---------------------------------------

namespace {

// The two ends of one connection: `ours` is the stream under test, and `peer` is a plain socket
// that takes the phone's place.
struct Pair {
    SharedControl ours;
    asio::ip::tcp::socket peer;
};

// Connecting before accepting works on a single thread because the system completes the connection
// in the listener's queue. The write limit can be shortened so that a stall test needn't wait for
// the normal one.
Pair connected_pair(std::chrono::milliseconds write_limit = kWriteLimit) {
    auto ex = runtime_executor();
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    return {std::make_shared<ControlStream>(std::move(client), write_limit), std::move(server)};
}

// Blocks until all `n` bytes have arrived and throws if the connection ends first, so a short
// message shows up as an error and not as a shorter vector.
Bytes read_exactly(asio::ip::tcp::socket& s, std::size_t n) {
    Bytes out(n);
    asio::read(s, asio::buffer(out));
    return out;
}

}  // namespace

TEST(ControlStream, SetsNoDelay) {
    // Control messages are tiny, and without this option the system may hold one back to join it
    // with later data, which would delay input.
    auto p = connected_pair();
    asio::ip::tcp::no_delay opt;
    p.ours->socket().get_option(opt);
    EXPECT_TRUE(opt.value());
}

TEST(ControlStream, WritesEachOperationsBytes) {
    auto p = connected_pair();
    // The writes are awaited one after another, and nothing reads until they are done. That works
    // because the whole traffic is only 114 bytes, which the socket buffers hold.
    block_on([&]() -> velmora_base::Task<void> {
        EXPECT_TRUE(co_await inject_keycode(p.ours, "down", 66, 0, 0));
        EXPECT_TRUE(co_await send_text(p.ours, "abc"));
        EXPECT_TRUE(co_await send_text(p.ours, ""));
        EXPECT_TRUE(co_await send_text(p.ours, "a\r\nb"));
        EXPECT_TRUE(co_await send_text(p.ours, "\xC3\xA9"));
        EXPECT_TRUE(co_await inject_scroll(p.ours, 1, 2, 3, 4, -32768, 0));
        EXPECT_TRUE(co_await rotate_device(p.ours));
        EXPECT_TRUE(co_await inject_touch(p.ours, "move", 5, 6, 7, 8));
    }());
    EXPECT_EQ(read_exactly(p.peer, 14), key("down", 66, 0, 0));
    EXPECT_EQ(read_exactly(p.peer, 8), text("abc"));
    EXPECT_EQ(read_exactly(p.peer, 5), (Bytes{0x01, 0, 0, 0, 0}));
    // "a\r\nb" has its line end normalised and then needs the clipboard form, with the paste flag
    // set: 14 header bytes plus 3 of text. The accented letter below takes the same way with 14
    // plus 2.
    EXPECT_EQ(read_exactly(p.peer, 17), clipboard("a\nb", true));
    EXPECT_EQ(read_exactly(p.peer, 16), clipboard("\xC3\xA9", true));
    EXPECT_EQ(read_exactly(p.peer, 21), scroll(1, 2, 3, 4, -32768, 0));
    EXPECT_EQ(read_exactly(p.peer, 1), Bytes{0x0B});
    EXPECT_EQ(read_exactly(p.peer, 32), touch("move", 5, 6, 7, 8));
}

TEST(ControlStream, TapIsDownThenUp) {
    auto p = connected_pair();
    block_on([&]() -> velmora_base::Task<void> { EXPECT_TRUE(co_await tap(p.ours, 10, 20, 100, 200)); }());
    // Two touch messages of 32 bytes each, compared as one block so that the order is checked too.
    auto got = read_exactly(p.peer, 64);
    auto want = touch("down", 10, 20, 100, 200);
    auto up = touch("up", 10, 20, 100, 200);
    want.insert(want.end(), up.begin(), up.end());
    EXPECT_EQ(got, want);
}

TEST(ControlStream, ConcurrentWritersNeverInterleave) {
    auto p = connected_pair();
    constexpr int writers = 4, per_writer = 200;
    // A long clipboard text makes partial writes likely if the lock were missing.
    std::string big(200'000, 'x');
    // The line end forces `send_text` into the clipboard form, which is the type 0x09 the reader
    // looks for.
    big[0] = '\n';
    auto up_and_down = touch("down", 1, 2, 3, 4);
    auto up = touch("up", 1, 2, 3, 4);
    up_and_down.insert(up_and_down.end(), up.begin(), up.end());
    std::string failure;
    // The reader must run beside the writers. Forty clipboard messages of 200,014 bytes make about
    // 8 MB, and without a reader the writers would stall once the buffers were full.
    std::thread reader([&] {
        // On a mismatch the peer closes, so the writers fail instead of blocking.
        auto check = [&]() -> std::string {
            for (int i = 0; i < writers * per_writer; ++i) {
                auto type = read_exactly(p.peer, 1);
                if (type[0] == 0x02) {
                    // A tap is read as one unit of 64 bytes, one of them already taken. This
                    // demands that the lift directly follows the press, so the lock has to cover
                    // the pair and not just each message.
                    auto rest = read_exactly(p.peer, 63);
                    type.insert(type.end(), rest.begin(), rest.end());
                    if (type != up_and_down) return "torn tap at message " + std::to_string(i);
                } else if (type[0] == 0x09) {
                    auto head = read_exactly(p.peer, 13);
                    // After the type come 8 bytes, the flag and the 4-byte length, so index 12 is
                    // the lowest byte of the length. 200,000 is 0x30D40, which ends in 0x40.
                    if (head[12] != 0x40) return "bad clipboard length at message " + std::to_string(i);
                    auto body = read_exactly(p.peer, big.size());
                    if (body[0] != '\n' || body[1] != 'x' || body.back() != 'x')
                        return "torn clipboard at message " + std::to_string(i);
                } else {
                    return "unexpected type " + std::to_string(type[0]);
                }
            }
            return {};
        };
        try {
            failure = check();
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the whole process, so it is
            // turned into text and checked after the join.
            failure = e.what();
        }
        if (!failure.empty()) p.peer.close();
    });
    block_on([&]() -> velmora_base::Task<void> {
        auto ex = runtime_executor();
        std::vector<std::future<void>> done;
        for (int w = 0; w < writers; ++w) {
            done.push_back(asio::co_spawn(
                ex,
                [&, w]() -> velmora_base::Task<void> {
                    for (int i = 0; i < per_writer; ++i) {
                        // The offset `w` staggers the long texts: writer 0 sends one at turns 0,
                        // 20, 40 and writer 1 at 19, 39, 59. Long and short messages thus meet at
                        // the lock. Each writer sends ten long texts.
                        if ((i + w) % 20 == 0)
                            EXPECT_TRUE(co_await send_text(p.ours, big));
                        else
                            EXPECT_TRUE(co_await tap(p.ours, 1, 2, 3, 4));
                    }
                },
                asio::use_future));
        }
        // `get` blocks its thread, so it is moved off the runtime, whose threads are needed to
        // carry the writers forward.
        co_await velmora_base::spawn_blocking([&] {
            for (auto& f : done) f.get();
        });
    }());
    // The join must come before `failure` is read, because the reader thread writes that string
    // without a lock.
    reader.join();
    EXPECT_EQ(failure, "");
}

TEST(ControlStream, WriteErrorIsReported) {
    auto p = connected_pair();
    p.peer.close();
    auto result = block_on([&]() -> velmora_base::Task<WriteResult> {
        // The first writes may still land in the kernel's buffer before the reset.
        for (int i = 0; i < 1000; ++i) {
            auto r = co_await inject_touch(p.ours, "down", 1, 1, 1, 1);
            if (!r) co_return r;
        }
        // An empty result means success, so if none of the 1000 writes fails, the assertion below
        // catches it.
        co_return WriteResult{};
    }());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    // The lock was released on the error path: the next write gets through to the
    // socket (and fails there) instead of waiting for ever.
    auto again = block_on(rotate_device(p.ours));
    EXPECT_FALSE(again);
}

// A phone that stops reading: the write it cannot take fails after the limit, the
// writers queued behind it get the same answer instead of waiting, the stream stays
// broken, and the phone's side sees the end of the stream.
TEST(ControlStream, PhoneThatStopsReadingFailsWritesAfterTheLimit) {
    using namespace std::chrono_literals;
    // The short limit keeps the test quick, and it is also part of the expected message, so the
    // two must be changed together.
    auto p = connected_pair(200ms);
    const std::string text = "the phone stopped reading input for 200 ms";
    auto results = block_on(velmora_base::with_timeout(
        [](SharedControl c) -> velmora_base::Task<std::vector<WriteResult>> {
            // Far more than the kernel holds for a peer that never reads.
            std::string big(16u << 20, 'x');
            big[0] = '\n';
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::future<WriteResult>> writers;
            // All four tasks share one stream. One of them gets to write and stalls, while the
            // others wait behind it for their turn.
            for (int i = 0; i < 4; ++i) writers.push_back(asio::co_spawn(ex, set_clipboard(c, big, false), asio::use_future));
            std::vector<WriteResult> out;
            // The futures are polled with a short asynchronous sleep, because a blocking `get`
            // here would hold a runtime thread that the writers may need.
            for (auto& w : writers) {
                while (w.wait_for(0s) != std::future_status::ready) co_await velmora_base::sleep_for(5ms);
                out.push_back(w.get());
            }
            co_return out;
        }(p.ours),
        60s));
    // An empty result means the 60 seconds ran out, so a writer that waits for ever fails the test
    // here and doesn't hang it.
    ASSERT_TRUE(results) << "writers still waiting";
    int failed = 0;
    for (const auto& r : *results)
        if (!r) {
            ++failed;
            EXPECT_EQ(r.error(), text);
        }
    // All four must fail, with the same text. Giving each queued writer its own full wait, or a
    // different error, is not what callers are promised.
    EXPECT_EQ(failed, 4);
    auto again = block_on(rotate_device(p.ours));
    ASSERT_FALSE(again);
    // The stream remembers why it broke: even a one-byte message sent later gets the original
    // reason.
    EXPECT_EQ(again.error(), text);
    // The peer reads what arrived, then the end of the stream.
    boost::system::error_code ec;
    // The 64 KiB buffer is reused for each read and its content ignored; only the way the stream
    // ends matters. The loop stops at the first error, which has to be a regular end of stream and
    // not a reset.
    std::vector<std::uint8_t> sink(1 << 16);
    while (!ec) p.peer.read_some(asio::buffer(sink), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace control_test
