/*
 * Exercises the RemoteXPC client against two kinds of peer: a raw socket or pipe end whose bytes
 * the test reads and writes itself, and a responder that parses frames and can answer. The raw
 * form pins exact wire bytes and message framing; the responder form covers flow control, file
 * streams, settings changes and connection loss. Test bodies are coroutines handed to run; once
 * the peer is set up, they create a client and complete its handshake, which opens stream 1 for
 * requests and stream 3 for replies. Where a test inspects what the responder received, it waits
 * for that state first.
 */
#include "pellix/xpc.hpp"

#include "responder.hpp"
#include "xpc_test_support.hpp"

#include <sys/socket.h>

namespace remote_xpc_test {

using namespace pellix;
using namespace xpc_test;
using rxpc_testing::Responder;
using rxpc_testing::ResponderOptions;

namespace {

using Client = RemoteXpcClient;

// A failed encode becomes an empty buffer, so it surfaces as a byte mismatch in the caller's
// comparison. The id defaults to 1 because the client's handshake and send_object messages all
// carry that id; file transfers choose their own.
Bytes msg_bytes(std::uint32_t flags, std::optional<XPCObject> body, std::uint64_t id = 1) {
    auto b = XPCMessage(XPCFlag::Custom(flags), std::move(body)).encode(id);
    return b ? *b : Bytes{};
}

// Wraps the payload in one frame whatever its size. Tests that need a message spread over several
// frames cut the bytes themselves and call this once per piece.
Bytes data_frame(std::uint32_t stream, const Bytes& payload) {
    return http2::DataFrame{payload, stream, 0}.serialize();
}

// Built from alternating keys and values; an initializer list of objects inside a
// coroutine trips g++ 12.
inline void fill(XpcDictionary&) {}
// Peels off one key and value per call until the overload above, which takes the dictionary alone,
// ends the recursion. That overload has to be declared first: argument-dependent lookup does not
// search this namespace, so the template would not find it later. A key without a value fails to
// compile.
template <class V, class... Rest>
void fill(XpcDictionary& d, const char* key, V&& value, Rest&&... rest) {
    d.insert(key, XPCObject(std::forward<V>(value)));
    fill(d, std::forward<Rest>(rest)...);
}
template <class... A>
XPCObject dict(A&&... a) {
    XpcDictionary d;
    fill(d, std::forward<A>(a)...);
    return XPCObject(std::move(d));
}

// Creates a client on the socket and runs its handshake. A creation failure yields nullopt, while
// a failed handshake is recorded as a test failure but still returns the client. The handshake
// does not wait for an answer, so this also finishes when the peer end is a silent socket.
Task<std::optional<Client>> connect(Socket s) {
    auto c = co_await Client::create(make_unix_stream(std::move(s)));
    EXPECT_TRUE(c.has_value());
    if (!c) co_return std::nullopt;
    auto h = co_await c->do_handshake();
    // The text after the condition is evaluated on failure alone, so error() is not touched when
    // the handshake succeeded.
    EXPECT_TRUE(h.has_value()) << h.error().message();
    co_return std::move(*c);
}

// The device side over a socket pair: our end as an Asio socket, the other served by
// the responder.
struct Pair {
    // Tests move this socket into the client and keep the Pair itself alive, since it owns the
    // device that the client talks to.
    Socket ours;
    std::unique_ptr<Responder> device;
};

// Builds a connected Unix socket pair, with fds[0] adopted by the Asio socket and fds[1] handed to
// the responder. The check is an EXPECT because gtest's ASSERT macros return without a value,
// which a function returning Pair cannot do. An empty handler leaves messages recorded but
// unanswered.
Pair pair_with_responder(asio::io_context& ctx, ResponderOptions options = {}, Responder::Handler handler = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Socket ours(ctx);
    ours.assign(asio::local::stream_protocol(), fds[0]);
    return {std::move(ours), std::make_unique<Responder>(fds[1], std::move(options), std::move(handler))};
}

// Answers every message that wants a reply with {"echo": body} on the reply stream.
void echo(Responder& r, std::uint32_t, const XPCMessage& m) {
    // Keeps the handshake from being echoed: its three messages carry flags 0x1, 0x400001 and
    // 0x201, none with the wanting-reply bit 0x10000 that send_object(..., true) adds.
    if (!(m.flags & XPCFlag::kWantingReply) || !m.message) return;
    r.send_message(rxpc::kReplyStream, XPCMessage(XPCFlag::Custom(0x20001), dict("echo", *m.message)));
}

}  // namespace

// Pins the whole opening sequence byte for byte, including the order of the frames. CO_ASSERT
// macros stand in for gtest's ASSERT ones throughout these coroutines, because a plain return is
// not allowed in a coroutine.
TEST(RemoteXpc, HandshakeBytes) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await connect(std::move(a));
        CO_ASSERT_TRUE(c.has_value());
        // The window update raises the connection window, which HTTP/2 starts at 65,535 and
        // SETTINGS cannot change, to the size announced for streams: 65,535 + 983,041 = 1,048,576.
        // Each HEADERS frame must precede the first DATA on its stream.
        Bytes want = cat(Bytes(http2::kPreface.begin(), http2::kPreface.end()),
                         http2::SettingsFrame{{http2::Setting::MaxConcurrentStreams(100),
                                               http2::Setting::InitialWindowSize(1048576)},
                                              0, 0}
                             .serialize(),
                         http2::WindowUpdateFrame{983041, 0}.serialize(), http2::HeadersFrame{1}.serialize(),
                         data_frame(1, msg_bytes(0x1, XPCObject(XpcDictionary()))), http2::HeadersFrame{3}.serialize(),
                         data_frame(3, msg_bytes(0x400001, std::nullopt)), data_frame(1, msg_bytes(0x201, std::nullopt)));
        auto got = co_await drain(b);
        EXPECT_EQ(got, want);
        // Spells out the 24-byte header so that the encoder is not checked only against itself:
        // magic, flags 0x400001, a body length of 0 and id 1, all little-endian. A message without
        // a body is just this header.
        Bytes init = {0x92, 0x0B, 0xB0, 0x29, 0x01, 0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(msg_bytes(0x400001, std::nullopt), init);
    });
}

TEST(RemoteXpc, SendObjectFlagsAndFixedId) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await connect(std::move(a));
        CO_ASSERT_TRUE(c.has_value());
        (void)co_await drain(b);
        // Both sends use id 1 again, so the id does not count up between messages. The two
        // encodings differ in the flags alone: 0x101 against 0x10101.
        auto kv = dict("k", "v");
        EXPECT_TRUE((co_await c->send_object(kv, false)).has_value());
        EXPECT_TRUE((co_await c->send_object(kv, true)).has_value());
        auto got = co_await drain(b);
        Bytes want = cat(data_frame(1, msg_bytes(0x101, dict("k", "v"))),
                         data_frame(1, msg_bytes(0x10101, dict("k", "v"))));
        EXPECT_EQ(got, want);
    });
}

TEST(RemoteXpc, ReplySplitOverThreeFramesAndTwoRepliesInOne) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await connect(std::move(a));
        CO_ASSERT_TRUE(c.has_value());
        Bytes reply = msg_bytes(0x20001, dict("answer", std::int64_t(42)));
        // Integer division may leave one or two bytes over; the last slice runs to reply.end() and
        // picks them up, so the three pieces always add up to the whole message.
        std::size_t third = reply.size() / 3;
        Bytes frames = cat(data_frame(3, Bytes(reply.begin(), reply.begin() + third)),
                           data_frame(3, Bytes(reply.begin() + third, reply.begin() + 2 * third)),
                           data_frame(3, Bytes(reply.begin() + 2 * third, reply.end())));
        co_await write_bytes(b, frames);
        auto r = co_await c->recv();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, XPCObject(dict("answer", std::int64_t(42))).to_plist());

        // The opposite case: one DATA frame holds two complete messages. The first recv must stop
        // at the end of the first message and leave the rest in the stream's buffer.
        Bytes two = cat(msg_bytes(0x20001, XPCObject("first")), msg_bytes(0x20001, XPCObject("second")));
        Bytes one_frame = data_frame(3, two);
        co_await write_bytes(b, one_frame);
        r = co_await c->recv();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, XPCObject(XPCObject("first")).to_plist());
        // The second comes out of the buffer without any read.
        auto buffered = c->take_buffered(3);
        // Two layers are checked because they mean different things: the outer one fails on a
        // decoding error, the inner one is empty when no complete message is buffered.
        CO_ASSERT_TRUE(buffered.has_value());
        CO_ASSERT_TRUE(buffered->has_value());
        EXPECT_EQ(*(*buffered)->message, XPCObject("second"));
    });
}

TEST(RemoteXpc, SkipsEmptyMessagesAndKeepsStreamsApart) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await connect(std::move(a));
        CO_ASSERT_TRUE(c.has_value());
        // The root message arrives first, yet recv has to pass it by and keep it for recv_root. On
        // stream 3 the message without a body and the one with an empty dictionary are skipped,
        // while an empty array counts as content and is delivered.
        Bytes frames = cat(data_frame(1, msg_bytes(0x1, XPCObject("root"))),
                           data_frame(3, msg_bytes(0x1, std::nullopt)),
                           data_frame(3, msg_bytes(0x1, XPCObject(XpcDictionary()))),
                           data_frame(3, msg_bytes(0x1, XPCObject::Array{})));
        co_await write_bytes(b, frames);
        auto r = co_await c->recv();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, XPCObject(XPCObject(XPCObject::Array{})).to_plist());
        r = co_await c->recv_root();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, XPCObject(XPCObject("root")).to_plist());
    });
}

TEST(RemoteXpc, WrongMagicRepeats) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [a, b] = socket_pair(ctx);
        auto c = co_await connect(std::move(a));
        CO_ASSERT_TRUE(c.has_value());
        Bytes bad = msg_bytes(0x1, XPCObject("x"));
        // Changes the first magic byte from 0x92 to 0x93, leaving the rest of the message well
        // formed.
        bad[0] = 0x93;
        Bytes frame = data_frame(3, bad);
        co_await write_bytes(b, frame);
        // Nothing more is written between the two receives, so the second can fail only because
        // the error state or the bad bytes stay with the stream. A caller cannot step over a
        // malformed message by calling recv again.
        for (int i = 0; i < 2; ++i) {
            auto r = co_await c->recv();
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "malformed XPC message");
        }
    });
}

TEST(RemoteXpc, EchoThroughTheResponderOverASocketPair) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto p = pair_with_responder(ctx, {}, echo);
        auto c = co_await connect(std::move(p.ours));
        CO_ASSERT_TRUE(c.has_value());
        // The handshake's three messages must have been parsed by the device before the snapshot
        // is taken, or the indexing below would run past its end.
        CO_ASSERT_TRUE(p.device->wait_messages(3));
        auto seen = p.device->messages();
        EXPECT_EQ(seen[0].stream, 1u);
        EXPECT_EQ(seen[0].message.flags, 0x1u);
        EXPECT_EQ(*seen[0].message.message, XPCObject(XpcDictionary()));
        EXPECT_EQ(seen[1].stream, 3u);
        EXPECT_EQ(seen[1].message.flags, 0x400001u);
        EXPECT_FALSE(seen[1].message.message.has_value());
        EXPECT_EQ(seen[2].stream, 1u);
        EXPECT_EQ(seen[2].message.flags, 0x201u);

        for (int i = 0; i < 3; ++i) {
            // At 100,000 bytes each request is larger than HTTP/2's starting connection window of
            // 65,535, so a round completes only if the device hands back credit during the send.
            // The loop repeats this to show that credit keeps flowing on a reused stream.
            auto body = dict("n", std::int64_t(i), "data", Bytes(100000, std::uint8_t(i)));
            CO_ASSERT_TRUE((co_await c->send_object(body, true)).has_value());
            auto r = co_await c->recv();
            CO_ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, XPCObject(dict("echo", body)).to_plist());
        }
        EXPECT_FALSE(p.device->failure().has_value()) << *p.device->failure();
    });
}

TEST(RemoteXpc, EchoThroughTheResponderOverLoopbackTcp) {
    rxpc_testing::LoopbackListener listener;
    // Declared outside the coroutine so that the device outlives the client inside it.
    std::unique_ptr<Responder> device;
    run([&](asio::io_context& ctx) -> Task<void> {
        asio::ip::tcp::socket s(ctx);
        asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), listener.port());
        // The connect finishes before accept_one is called because the kernel completes a TCP
        // handshake for a listening socket on its own; the two steps can therefore run one after
        // the other without deadlock.
        co_await s.async_connect(to, asio::use_awaitable);
        s.set_option(asio::ip::tcp::no_delay(true));
        int fd = listener.accept_one();
        CO_ASSERT_TRUE(fd >= 0);
        device = std::make_unique<Responder>(fd, ResponderOptions{}, echo);
        auto c = co_await RemoteXpcClient::create(make_tcp_stream(std::move(s)));
        CO_ASSERT_TRUE(c.has_value());
        CO_ASSERT_TRUE((co_await c->do_handshake()).has_value());
        // The 3 MiB payload is three times the 1,048,576-byte window the client announces, so
        // neither the request nor its echo fits in a single window.
        auto body = dict("Request", "Hello", "Big", Bytes(3 * 1024 * 1024, 7));
        CO_ASSERT_TRUE((co_await c->send_object(body, true)).has_value());
        auto r = co_await c->recv();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, XPCObject(dict("echo", body)).to_plist());
        EXPECT_FALSE(device->failure().has_value());
    });
}

TEST(RemoteXpc, RootStreamMessagesFromTheDevice) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto p = pair_with_responder(ctx);
        auto c = co_await connect(std::move(p.ours));
        CO_ASSERT_TRUE(c.has_value());
        // An empty dictionary at the top level is skipped, but the next message is delivered
        // although its one value is an empty dictionary: emptiness is judged on the outer object
        // alone.
        p.device->send_message(1, XPCMessage(XPCFlag::AlwaysSet(), XPCObject(XpcDictionary())));
        p.device->send_message(1, XPCMessage(XPCFlag::AlwaysSet(), dict("Services", dict())));
        auto r = co_await c->recv_root();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, XPCObject(dict("Services", dict())).to_plist());
    });
}

TEST(RemoteXpc, FileTransfersUseTheirOwnStreamsAndResetsAreAbsorbed) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto p = pair_with_responder(ctx);
        auto c = co_await connect(std::move(p.ours));
        CO_ASSERT_TRUE(c.has_value());
        // 70,000 bytes is four full 16,384-byte chunks plus 4,464, so each transfer spans several
        // DATA frames. The changing pattern exposes shifted bytes that a constant fill would hide;
        // values wrap at 256, for example 37 * 7 = 259 is stored as 3.
        Bytes file(70000);
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i * 7);
        for (std::uint64_t id = 10; id < 12; ++id) CO_ASSERT_TRUE((co_await c->send_file_transfer(id, file)).has_value());
        // Lent bytes go out the same way.
        const std::span<const std::uint8_t> lent(file);
        CO_ASSERT_TRUE((co_await c->send_file_transfer(12, lent)).has_value());
        // Transfers take the next free client stream ids. HTTP/2 gives clients the odd numbers,
        // and 1 and 3 are in use, so the three files land on 5, 7 and 9.
        for (std::uint32_t s = 5; s <= 9; s += 2) {
            CO_ASSERT_TRUE(p.device->wait_until([&] { return p.device->file_data(s).size() == file.size(); }));
            EXPECT_EQ(p.device->file_data(s), file);
            CO_ASSERT_TRUE(p.device->wait_frame(0x0, s));
        }
        auto seen = p.device->messages();
        // Three handshake messages plus one opening message per file. The file bytes that follow
        // on the same streams are collected in file_data and are not counted as messages.
        CO_ASSERT_TRUE(seen.size() == 6u);
        EXPECT_EQ(seen[3].stream, 5u);
        EXPECT_EQ(seen[3].message.flags, 0x100001u);
        EXPECT_EQ(seen[3].message.message_id, 10u);
        EXPECT_EQ(seen[5].stream, 9u);
        EXPECT_EQ(seen[5].message.message_id, 12u);

        // The device resets each finished stream; a reply after the resets still arrives.
        for (std::uint32_t s = 5; s <= 9; s += 2) p.device->send_rst(s, 0);
        // Sent after the resets on the same connection, so the client has to process all three
        // resets before it can reach this message.
        p.device->send_message(3, XPCMessage(XPCFlag::AlwaysSet(), XPCObject("done")));
        auto r = co_await c->recv();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, XPCObject(XPCObject("done")).to_plist());
        EXPECT_FALSE(p.device->failure().has_value()) << *p.device->failure();
    });
}

TEST(RemoteXpc, HandshakeOverTheInMemoryPipe) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto [ours, theirs] = duplex_pipe(ctx.get_executor());
        auto c = co_await RemoteXpcClient::create(std::move(ours));
        CO_ASSERT_TRUE(c.has_value());
        CO_ASSERT_TRUE((co_await c->do_handshake()).has_value());
        Bytes want = cat(Bytes(http2::kPreface.begin(), http2::kPreface.end()),
                         http2::SettingsFrame{{http2::Setting::MaxConcurrentStreams(100),
                                               http2::Setting::InitialWindowSize(1048576)},
                                              0, 0}
                             .serialize(),
                         http2::WindowUpdateFrame{983041, 0}.serialize(), http2::HeadersFrame{1}.serialize(),
                         data_frame(1, msg_bytes(0x1, XPCObject(XpcDictionary()))), http2::HeadersFrame{3}.serialize(),
                         data_frame(3, msg_bytes(0x400001, std::nullopt)), data_frame(1, msg_bytes(0x201, std::nullopt)));
        // Sized to the expected bytes, so read_exact returns once the full handshake is in; a
        // shorter handshake would leave it waiting.
        Bytes got(want.size());
        auto r = co_await read_exact(*theirs, got);
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(got, want);

        // A reply split across frames, then the peer going away.
        Bytes reply = msg_bytes(0x20001, dict("ok", true));
        // The cut at 10 falls inside the 24-byte header, after two bytes of the length field, so
        // the client cannot yet know how long the message is when the first frame arrives.
        Bytes frames = cat(data_frame(3, Bytes(reply.begin(), reply.begin() + 10)),
                           data_frame(3, Bytes(reply.begin() + 10, reply.end())));
        CO_ASSERT_TRUE((co_await write_all(*theirs, frames)).has_value());
        auto answer = co_await c->recv();
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, dict("ok", true).to_plist());
        // Destroying the far end gives the client an end of stream, which recv reports as an error
        // and not as an empty result.
        theirs.reset();
        auto closed = co_await c->recv();
        CO_ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(closed.error().message(), "unexpected response from device: HTTP/2 connection closed by peer");
    });
}

TEST(RemoteXpc, BoxedStreamAgainstTheResponder) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto p = pair_with_responder(ctx, {}, echo);
        auto c = co_await RemoteXpcClient::create(make_unix_stream(std::move(p.ours)));
        CO_ASSERT_TRUE(c.has_value());
        CO_ASSERT_TRUE((co_await c->do_handshake()).has_value());
        XpcDictionary request;
        request.insert("Command", to_xpc_value("list"));
        request.insert("Names", to_xpc_value(std::vector<std::string_view>{"a", "b"}));
        CO_ASSERT_TRUE((co_await c->send_object(request, true)).has_value());
        auto r = co_await c->recv();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, dict("echo", request).to_plist());
    });
}

TEST(RemoteXpc, FlowControlWaitsForTheDevicesCredit) {
    run([](asio::io_context& ctx) -> Task<void> {
        // Setting 4 is HTTP/2's initial window size, lowered to 20,000. With manual_window on,
        // credit comes from the test's own grant call.
        ResponderOptions options;
        options.settings = {{3, 100}, {4, 20000}};
        options.manual_window = true;
        auto p = pair_with_responder(ctx, options);
        auto c = co_await connect(std::move(p.ours));
        CO_ASSERT_TRUE(c.has_value());
        // Let the client see the device's settings first.
        CO_ASSERT_TRUE((co_await c->http2().pump()).has_value());
        EXPECT_EQ(c->http2().connection().initial_stream_send_window(), 20000);

        Bytes file(50000, 0x42);
        // Runs in the background because the transfer cannot finish until the grant below;
        // awaiting it here would hang the test. The polling with eventually is awaited as well,
        // which lets the sender proceed in the meantime.
        Background<XpcResult<void>> sending(ctx, c->send_file_transfer(1, file));
        // The opening message and one 16,384-byte chunk fit the 20,000-byte window.
        bool first = co_await eventually([&] { return p.device->file_data(5).size() == 16384; });
        EXPECT_TRUE(first);
        // Gives a faulty sender time to overrun. Less than 3,616 bytes of credit remain (20,000 -
        // 16,384, minus the opening message), and the client holds back the next chunk instead of
        // sending part of it.
        co_await sleep_ms(50);
        EXPECT_EQ(p.device->file_data(5).size(), 16384u);
        EXPECT_FALSE(sending.done());
        // The remainder is 50,000 - 16,384 = 33,616 bytes, so 40,000 is enough in one go.
        p.device->grant(5, 40000);
        bool all = co_await eventually([&] { return p.device->file_data(5).size() == 50000; });
        EXPECT_TRUE(all);
        auto r = co_await sending.get();
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(p.device->file_data(5), file);
        EXPECT_FALSE(p.device->failure().has_value()) << *p.device->failure();
    });
}

TEST(RemoteXpc, SettingsChangeFromTheDevice) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto p = pair_with_responder(ctx);
        auto c = co_await connect(std::move(p.ours));
        CO_ASSERT_TRUE(c.has_value());
        // Handshake traffic has used 68 bytes of stream 1's window.
        p.device->send_settings({{4, 2000000}});
        p.device->send_message(3, XPCMessage(XPCFlag::AlwaysSet(), XPCObject("after")));
        auto r = co_await c->recv();
        CO_ASSERT_TRUE(r.has_value());
        // A new initial window also shifts streams that are already open, keeping what they have
        // used. Stream 1 carried 44 bytes (a 24-byte header and a 20-byte empty dictionary) and a
        // bare 24-byte header, leaving 1,999,932; stream 3 carried one bare header.
        EXPECT_EQ(c->http2().stream_send_window(1), 2000000 - 44 - 24);
        EXPECT_EQ(c->http2().stream_send_window(3), 2000000 - 24);
        // The device saw our acknowledgements of both its SETTINGS frames.
        CO_ASSERT_TRUE(p.device->wait_until([&] {
            int acks = 0;
            for (const auto& f : p.device->frames())
                if (f.type == 0x4 && f.flags == 0x1) ++acks;
            // One acknowledgement answers the SETTINGS the device sends on connecting, the other
            // the change made above. Type 0x4 with flag 0x1 is a SETTINGS acknowledgement.
            return acks == 2;
        }));
    });
}

TEST(RemoteXpc, DeviceGoAwayPingAndClose) {
    run([](asio::io_context& ctx) -> Task<void> {
        {
            auto p = pair_with_responder(ctx);
            auto c = co_await connect(std::move(p.ours));
            CO_ASSERT_TRUE(c.has_value());
            p.device->send_goaway("bye");
            auto r = co_await c->recv();
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "go away packet received: bye");
        }
        {
            auto p = pair_with_responder(ctx);
            auto c = co_await connect(std::move(p.ours));
            CO_ASSERT_TRUE(c.has_value());
            p.device->send_ping();
            // One ping is sent but both receives fail: the client treats frame type 6 as an error,
            // and the error persists across calls.
            for (int i = 0; i < 2; ++i) {
                auto r = co_await c->recv();
                CO_ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().message(), "unknown http frame type: 6");
            }
        }
        {
            auto p = pair_with_responder(ctx);
            auto c = co_await connect(std::move(p.ours));
            CO_ASSERT_TRUE(c.has_value());
            // Take in the device's SETTINGS first, so nothing is left to acknowledge
            // into a closed socket.
            while (c->http2().connection().initial_stream_send_window() != 1048576)
                CO_ASSERT_TRUE((co_await c->http2().pump()).has_value());
            p.device->close();
            auto r = co_await c->recv();
            CO_ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "unexpected response from device: HTTP/2 connection closed by peer");
        }
    });
}

TEST(RemoteXpc, ResetOfAnOpenStreamFailsTheReceive) {
    run([](asio::io_context& ctx) -> Task<void> {
        auto p = pair_with_responder(ctx);
        auto c = co_await connect(std::move(p.ours));
        CO_ASSERT_TRUE(c.has_value());
        // Waits for the HEADERS frame that opens stream 3, so the reset refers to a stream the
        // device has already seen. Unlike the resets of finished file streams, this one reaches
        // the caller as an error.
        CO_ASSERT_TRUE(p.device->wait_frame(0x1, 3));
        p.device->send_rst(3, 2);
        auto r = co_await c->recv();
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "stream reset");
    });
}

}  // namespace remote_xpc_test
