/*
 * Runs Http2Client over a local socket pair, with the test playing the peer by hand: it writes raw
 * frames into one end and compares the exact bytes the client puts out. Received frames take
 * effect when the client pumps, either through pump() or while a read or a blocked send waits. The
 * cases follow the send windows of connection and streams, the queues for received data, and the
 * errors that end one call or the whole connection.
 */
#include "pellix/xpc/http2.hpp"

#include "xpc_test_support.hpp"

#include <velmora_base/timeout.hpp>

namespace http2_client_test {

using namespace pellix;
using namespace pellix::http2;
using namespace xpc_test;

namespace {

using Client = Http2Client;

Bytes preface() { return Bytes(kPreface.begin(), kPreface.end()); }

// Flag 1 marks the end of the stream; 0 leaves it open.
Bytes data_frame(std::uint32_t stream, std::uint8_t flags, const Bytes& payload) {
    return DataFrame{payload, stream, flags}.serialize();
}

// Stream 0 stands for the connection's own window.
Bytes window(std::uint32_t stream, std::uint32_t inc) { return WindowUpdateFrame{inc, stream}.serialize(); }

// Takes any type and flags, so tests can send frames the client rejects, such as type 6. The
// length field is taken from the body.
Bytes raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& body) {
    Bytes out;
    put_frame_header(out, std::uint32_t(body.size()), type, flags, stream);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Creates the client and takes the 24-byte preface off the peer's end, so that later comparisons
// start at the first frame.
Task<Client> make_client(Socket s, Socket& peer) {
    auto c = co_await Client::create(make_unix_stream(std::move(s)));
    EXPECT_TRUE(c.has_value());
    auto got1 = co_await read_exactly(peer, 24);
    EXPECT_EQ(got1, preface());
    co_return std::move(*c);
}

}  // namespace

// No settings or other frames may follow by themselves; whoever uses the client has to send them.
TEST(Http2Client, CreateWritesOnlyThePreface) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await Client::create(make_unix_stream(std::move(a)));
        EXPECT_TRUE(c.has_value());
        auto got2 = co_await drain(b);
        EXPECT_EQ(got2, preface());
    });
}

TEST(Http2Client, EmptySendsAndEndStream) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // An empty send still writes a frame, with length 0.
        EXPECT_TRUE((co_await c.send(1, {})).has_value());
        EXPECT_TRUE((co_await c.send_end_stream(5)).has_value());
        auto got3 = co_await drain(b);
        EXPECT_EQ(got3, cat(data_frame(1, 0, {}), data_frame(5, 1, {})));
        // The client remembers that it has ended stream 5. The reset test below depends on this.
        EXPECT_TRUE(c.connection().is_finished(5));
        // Empty DATA consults no window.
        EXPECT_EQ(c.connection().connection_send_window(), 65535);
    });
}

TEST(Http2Client, SplitsIntoSixteenKilobyteFrames) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // One byte more than a full frame, so the second frame carries a single byte, and that
        // last frame alone has the end flag.
        Bytes data(16385, 0x5A);
        EXPECT_TRUE((co_await c.send_inner(1, data, true)).has_value());
        auto want = cat(data_frame(1, 0, Bytes(16384, 0x5A)), data_frame(1, 1, Bytes(1, 0x5A)));
        auto got4 = co_await read_exactly(b, want.size());
        EXPECT_EQ(got4, want);
        // Both windows shrink by the payload alone; the 9-byte frame headers are not counted.
        EXPECT_EQ(c.connection().connection_send_window(), 65535 - 16385);
        EXPECT_EQ(c.stream_send_window(1), 65535 - 16385);
    });
}

TEST(Http2Client, WaitsForWholeChunkCredit) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // Runs in the background because this send cannot finish until the test, acting as the
        // peer, grants more credit.
        Background<XpcResult<void>> sending(ctx, c.send(1, Bytes(100000, 1)));
        Bytes three = co_await read_exactly(b, 3 * (9 + 16384));
        // Length 0x004000 = 16384, type 0, no flags, stream 1.
        EXPECT_EQ(Bytes(three.begin(), three.begin() + 9), (Bytes{0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 1}));
        // 16,383 bytes of window remain on both levels: not enough for a whole chunk.
        EXPECT_TRUE((co_await drain(b)).empty());
        EXPECT_FALSE(sending.done());
        // Credits the connection but not the stream. A chunk needs room in both windows.
        co_await write_bytes(b, window(0, 100000));
        EXPECT_TRUE((co_await drain(b)).empty());  // the stream window still holds it back
        co_await write_bytes(b, window(1, 100000));
        // Six full chunks make 98304 bytes, so three more and a tail of 1696 are due.
        auto rest = co_await read_exactly(b, (9 + 16384) * 3 + 9 + (100000 - 6 * 16384));
        EXPECT_EQ(rest.size(), 3u * 16393 + 9 + 1696);
        auto r = co_await sending.get();
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(c.connection().connection_send_window(), 65535 + 100000 - 100000);
    });
}

TEST(Http2Client, InitialWindowDeltaAppliesToExistingStreams) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // Bring stream 1 down to a window of 100.
        co_await write_bytes(b, window(0, 1000000));
        // One pump handles one frame, here the window update just written.
        EXPECT_TRUE((co_await c.pump()).has_value());
        EXPECT_TRUE((co_await c.send(1, Bytes(16384, 0))).has_value());
        EXPECT_TRUE((co_await c.send(1, Bytes(16384, 0))).has_value());
        EXPECT_TRUE((co_await c.send(1, Bytes(16384, 0))).has_value());
        EXPECT_TRUE((co_await c.send(1, Bytes(16283, 0))).has_value());
        // 65535 - 3 * 16384 - 16283 = 100.
        EXPECT_EQ(c.stream_send_window(1), 100);
        (void)co_await read_exactly(b, 4 * 9 + 65435);

        // One settings entry: identifier 4, the initial window size, with the value 0x00100000 =
        // 1048576.
        Bytes f1 = raw_frame(0x4, 0, 0, {0x00, 0x04, 0x00, 0x10, 0x00, 0x00});
        co_await write_bytes(b, f1);
        EXPECT_TRUE((co_await c.pump()).has_value());
        auto got5 = co_await drain(b);
        // The acknowledgement: an empty settings frame with flag 1 on stream 0.
        EXPECT_EQ(got5, (Bytes{0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}));
        // The used stream moves by the difference between new and old initial size and is not
        // reset: 100 + (1048576 - 65535) = 983141. A stream not used yet starts from the full new
        // value.
        EXPECT_EQ(c.stream_send_window(1), 983141);
        EXPECT_EQ(c.stream_send_window(9), 1048576);

        // An acknowledgement is not answered; 0x81 is an announcement and is.
        co_await write_bytes(b, raw_frame(0x4, 0x01, 0, {}));
        EXPECT_TRUE((co_await c.pump()).has_value());
        EXPECT_TRUE((co_await drain(b)).empty());
        co_await write_bytes(b, raw_frame(0x4, 0x81, 0, {}));
        EXPECT_TRUE((co_await c.pump()).has_value());
        auto got6 = co_await drain(b);
        EXPECT_EQ(got6, (Bytes{0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}));
    });
}

TEST(Http2Client, WindowUpdateForUnusedStreamStartsFromInitial) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        co_await write_bytes(b, window(7, 10));
        EXPECT_TRUE((co_await c.pump()).has_value());
        // 65535 + 10: the increment is added to the initial window although nothing was ever sent
        // on stream 7.
        EXPECT_EQ(c.stream_send_window(7), 65545);
    });
}

TEST(Http2Client, DataIsQueuedAndCreditedAtOnce) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        Bytes frames = cat(data_frame(3, 0, {7, 8, 9}), data_frame(3, 1, {}));
        co_await write_bytes(b, frames);
        auto got = co_await c.read(3);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, (Bytes{7, 8, 9}));
        auto got7 = co_await drain(b);
        // Two window updates of 3 bytes each, first for the connection and then for stream 3. They
        // give back exactly what arrived.
        EXPECT_EQ(got7, (Bytes{0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x03, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                                            0x00, 0x03}));
        got = co_await c.read(3);
        CO_ASSERT_TRUE(got.has_value());
        // The empty end frame comes out as an empty read. It earns no credit, since HTTP/2 forbids
        // a window update of zero.
        EXPECT_TRUE(got->empty());
        EXPECT_TRUE((co_await drain(b)).empty());
    });
}

TEST(Http2Client, DataForAnUnknownStreamIsKept) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        Bytes frames = cat(data_frame(11, 0, {1}), data_frame(1, 0, {2}));
        co_await write_bytes(b, frames);
        // On its way to stream 1 this read meets the frame for stream 11 and queues it. The later
        // read(11) is served from that queue, as the peer sends nothing more.
        auto got = co_await c.read(1);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, Bytes{2});
        got = co_await c.read(11);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, Bytes{1});
    });
}

// The peer floods a stream nobody reads (as stream 1 of a tunnel client is): the
// connection ends with a clear error once 16 MiB wait there, instead of growing
// without end. A stream that is read keeps flowing past that amount.
TEST(Http2Client, UnreadStreamIsBoundedAndReadStreamFlows) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        const Bytes chunk(kMaxDataPayload, 0x5A);
        // A few frames past the bound: enough to overflow it, and to show a stream
        // that is read is not held to it.
        const std::size_t frames = kMaxQueuedPerStream / chunk.size() + 4;
        // Plays the peer sending on one stream, and gives false once the socket fails. The
        // coroutine reaches its captures through the lambda object, so the lambda is kept in a
        // named local that outlives the coroutine.
        auto flood = [&](std::uint32_t stream) -> Task<bool> {
            Bytes one = data_frame(stream, 0, chunk);
            for (std::size_t i = 0; i < frames; ++i) {
                auto [ec, n] = co_await asio::async_write(b, asio::buffer(one), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
            }
            co_return true;
        };
        // Our credit frames pile up on the peer's side unread; a reader keeps them moving.
        auto sink = [&]() -> Task<bool> {
            Bytes buf(65536);
            for (;;) {
                auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return true;
            }
        };
        // Started before any flood. Without it the unread credit frames could fill the socket and
        // block the client's writes, and with them its reads.
        Background<bool> credit(ctx, sink());

        // Read stream 3 while the peer sends more than the bound on it: everything arrives.
        Background<bool> sent3(ctx, flood(3));
        // Counts bytes and not reads, so the test does not depend on how the data is cut up. Each
        // read takes data out of the queue, which keeps it under the bound.
        std::size_t got = 0;
        while (got < frames * chunk.size()) {
            auto p = co_await c.read(3);
            CO_ASSERT_TRUE(p.has_value());
            got += p->size();
        }
        EXPECT_TRUE(co_await sent3.get());

        // Now stream 1, which nobody reads, while we wait on stream 3.
        Background<bool> sent1(ctx, flood(1));
        // The caller waits on stream 3, but what arrives belongs to stream 1. Its overflow is an
        // error of the whole connection, so this read fails instead of waiting forever.
        auto r = co_await c.read(3);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "unexpected response from device: HTTP/2 stream 1 holds more than 16 MiB that nobody read");
        // The connection stays ended.
        auto again = co_await c.pump();
        CO_ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message(), r.error().message());
        // Ends both background coroutines, whose pending write and read fail once the socket is
        // closed. They are awaited before the locals they refer to go away. Whether the flood got
        // everything out depends on socket buffering, so its result is not checked.
        b.close();
        co_await sent1.get();
        co_await credit.get();
    });
}

TEST(Http2Client, ResetOfAFinishedStreamIsAbsorbedOnce) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // Ending stream 5 is what makes the first reset harmless: the client has nothing left to
        // send there.
        EXPECT_TRUE((co_await c.send_end_stream(5)).has_value());
        Bytes rst = raw_frame(0x3, 0, 5, {0, 0, 0, 0});
        // Four frames for four pumps: a reset that is absorbed, a second one for the same stream
        // that is reported, one for stream 7, which was never finished, and a window update.
        Bytes frames = cat(rst, rst, raw_frame(0x3, 0, 7, {0, 0, 0, 8}), window(0, 1));
        co_await write_bytes(b, frames);
        EXPECT_TRUE((co_await c.pump()).has_value());
        auto second = co_await c.pump();
        CO_ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().message(), "stream reset");
        auto third = co_await c.pump();
        CO_ASSERT_FALSE(third.has_value());
        EXPECT_EQ(third.error().message(), "stream reset");
        // The reset frames were consumed: the connection goes on.
        EXPECT_TRUE((co_await c.pump()).has_value());
        // 65535 + 1 shows that the window update behind the resets was reached.
        EXPECT_EQ(c.connection().connection_send_window(), 65536);
    });
}

TEST(Http2Client, PeerCloseWhileReading) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        b.close();
        // Fails with an error, so a caller can tell a lost connection from an empty data frame.
        auto r = co_await c.read(3);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "unexpected response from device: HTTP/2 connection closed by peer");
    });
}

TEST(Http2Client, PingFailsEveryLaterPump) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // A valid window update follows the ping, yet the later pumps repeat the ping's error.
        // This differs from a reset, which is consumed and lets the connection go on.
        co_await write_bytes(b, cat(raw_frame(0x6, 0, 0, Bytes(8, 0)), window(0, 1)));
        for (int i = 0; i < 3; ++i) {
            auto r = co_await c.pump();
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "unknown http frame type: 6");
        }
    });
}

TEST(Http2Client, GoAwayFailsTheRead) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // Four bytes for the last stream, four for the error code 2, then free text. The message
        // shows just the text.
        Bytes f2 = raw_frame(0x7, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2, 'b', 'y', 'e'});
        co_await write_bytes(b, f2);
        auto r = co_await c.read(1);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "go away packet received: bye");
    });
}

TEST(Http2Client, AbandonedWritePoisonsTheConnection) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await make_client(std::move(a), b);
        // Plenty of credit, and a peer that stops reading: the socket fills up.
        Bytes credit = cat(window(0, 0x7FFF0000), window(1, 0x7FFF0000));
        co_await write_bytes(b, credit);
        // Two pumps, one for each window update.
        EXPECT_TRUE((co_await c.pump()).has_value());
        EXPECT_TRUE((co_await c.pump()).has_value());

        asio::cancellation_signal cancel;
        bool ended = false;
        // Far more than the socket buffers can be expected to hold, so the send has to stall in a
        // write and not for lack of credit.
        Bytes big(32 * 1024 * 1024, 0);
        // Spawned directly, because the send needs a cancellation slot of its own to be stopped
        // from outside.
        asio::co_spawn(ctx, c.send(1, std::move(big)),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, XpcResult<void>) {
                           ended = true;
                       }));
        // Let some bytes through, then wait until the sender is stuck in a write.
        (void)co_await read_exactly(b, 100000);
        co_await sleep_ms(50);
        EXPECT_FALSE(ended);
        // Stops the send in the middle of a frame. Part of it may already be with the peer, which
        // would take any later bytes for the rest of that frame, so the connection cannot be used
        // again.
        cancel.emit(asio::cancellation_type::all);
        // The cancelled send finishes later, on the same context, so the test yields to it in
        // short sleeps, with a limit that keeps a failure from hanging.
        for (int i = 0; i < 1000 && !ended; ++i) co_await sleep_ms(1);
        CO_ASSERT_TRUE(ended);
        EXPECT_TRUE(c.poisoned());
        // Even one byte is refused, with the fixed text and without waiting.
        auto r = co_await c.send(1, Bytes(1, 0));
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), std::string("unexpected response from device: ") + std::string(kPoisonedText));
        // Reading fails as well, so a caller that just listens also learns that the connection is
        // over.
        auto p = co_await c.read(3);
        CO_ASSERT_FALSE(p.has_value());
    });
}

}  // namespace http2_client_test
