// The remote-server client and its reader against a scripted peer on the other end
// of an in-memory pipe. The peer speaks from the device's side: it reads our calls
// and writes its own messages byte for byte.
#include "pellix/services/dvt/remote_server.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace dvt_remote_server_test {

using namespace pellix;
using namespace pellix::services::dvt;
using namespace std::chrono_literals;
using velmora_base::Task;

namespace {

// Stands for the device and owns its end of the pipe. Scripts close the connection by resetting
// io, and run() looks at io afterwards to see whether that happened.
struct Peer {
    BoxedReadWrite io;

    // The device reads our conversation-0 calls with the sign flipped; give back the
    // code as we sent it.
    Task<Message> read() {
        auto m = co_await Message::from_reader(*io);
        EXPECT_TRUE(m) << m.error().message();
        // An EXPECT does not leave the coroutine, so this return is what stops a failed read from
        // being dereferenced; the script goes on with an empty message.
        if (!m) co_return Message{};
        if (m->message_header.conversation_index % 2 == 0) m->message_header.channel = -m->message_header.channel;
        co_return std::move(*m);
    }
    // Sends a message as the device would. The client negates the channel on an even conversation,
    // so wire_channel 5 with conv 0 arrives as -5 and -9 arrives as 9. Leaving aux out writes no
    // aux block.
    Task<void> send(std::int32_t wire_channel, std::uint32_t id, std::uint32_t conv, std::optional<plist::Value> data,
                    std::optional<std::vector<AuxValue>> aux = std::nullopt, bool expects = false,
                    std::uint8_t type = 2) {
        Message m;
        m.message_header.identifier = id;
        m.message_header.conversation_index = conv;
        m.message_header.channel = wire_channel;
        m.message_header.expects_reply = expects;
        m.payload_header.msg_type = type;
        m.data = std::move(data);
        if (aux) m.aux = Aux{{}, std::move(*aux)};
        auto bytes = m.serialize();
        EXPECT_TRUE(bytes);
        auto w = co_await write_all(*io, *bytes);
        EXPECT_TRUE(w);
    }
    // Acknowledges with an empty reply. For a call on channel 1, read() has given 1, this passes
    // -1, and build_raw_reply negates it again on conversation 0, so the wire carries 1 on
    // conversation 1, which the client takes unchanged.
    Task<void> ack(const Message& call) {
        // Our view of the call's channel is the device's negated, as the device sees it.
        auto r = Message::build_raw_reply(-call.message_header.channel, call.message_header.identifier,
                                          call.message_header.conversation_index, {});
        auto w = co_await write_all(*io, r);
        EXPECT_TRUE(w);
    }
    // Conversation 1 is odd, so the client does not negate the channel and the code from read()
    // goes out as it is. The identifier is what ties the answer to its call.
    Task<void> reply(const Message& call, const plist::Value& value) {
        co_await send(call.message_header.channel, call.message_header.identifier, 1, value, std::nullopt, false, 3);
    }
};

AuxValue archived(const plist::Value& v) { return *AuxValue::archived(v); }

plist::Value caps_of(const char* key, int v) {
    plist::Dictionary d;
    d.insert(key, v);
    return d;
}

// The payload is already an encoded archive, not a plist value; the peer sees it decoded as the
// data of a type 3 reply.
IncomingHandlerOutcome respond_outcome() {
    return IncomingHandlerOutcome{IncomingHandlerOutcome::Kind::Respond, *keyed_archive::encode(plist::Value("ok"))};
}

// Built outside the coroutines: g++ 12 mishandles braced lists inside co_await.
template <class... T>
std::optional<std::vector<AuxValue>> aux(T... v) {
    // Arguments land in the order given, which matters to callers: a channel request carries the
    // code first and the identifier second.
    std::vector<AuxValue> out;
    (out.push_back(std::move(v)), ...);
    return out;
}

Task<void> drain(ReadWrite& io) {
    std::uint8_t buf[4096];
    for (;;) {
        auto n = co_await io.read_some(buf);
        if (!n || *n == 0) co_return;
    }
}

// Takes both arguments by value so the spawned coroutine's frame keeps the peer and the script's
// closure alive, as a lambda coroutine refers back to its closure for its captures.
Task<bool> drive_peer(std::shared_ptr<Peer> peer, std::function<Task<void>(Peer&)> side) {
    co_return co_await velmora_base::with_timeout(side(*peer), 10s);
}

// Runs the client side and the peer script side by side; both must end in time.
void run(std::function<Task<void>(RemoteServerClient&)> client_side, std::function<Task<void>(Peer&)> peer_side,
         RemoteServerOptions options = {}) {
    auto ex = velmora_base::runtime_executor();
    auto [ours, theirs] = duplex_pipe(ex);
    auto peer = std::make_shared<Peer>(Peer{std::move(theirs)});
    // The peer starts before the client exists; what it writes early waits in the pipe. The future
    // lets this thread collect the result later.
    auto peer_done = boost::asio::co_spawn(
        ex, drive_peer(peer, std::move(peer_side)), boost::asio::use_future);
    {
        // The inner scope destroys the client before the peer is waited for, so a peer still
        // reading sees the stream end and does not sit out its ten seconds.
        RemoteServerClient client(std::move(ours), ex, options);
        bool ok = velmora_base::block_on(velmora_base::with_timeout(client_side(client), 10s));
        EXPECT_TRUE(ok) << "client side did not finish";
    }
    // get() rethrows an exception that left the script, and once it returns the coroutine no
    // longer touches peer->io.
    EXPECT_TRUE(peer_done.get()) << "peer side did not finish";
    // The reader lets go of the stream once it has ended; wait for that so no task
    // of this test outlives it.
    if (peer->io) {
        bool ended = velmora_base::block_on(velmora_base::with_timeout(drain(*peer->io), 10s));
        EXPECT_TRUE(ended) << "stream still open after the client was dropped";
    }
}

}  // namespace

TEST(RemoteServer, MakeChannelFirstCallIsIdentifierOneOnChannelZero) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto ch = co_await c.make_channel("com.example.svc");
            EXPECT_TRUE(ch) << ch.error().message();
            if (!ch) co_return;
            EXPECT_EQ(ch->code(), 1);
            // The last field tells who opened the channel: false here, true in
            // DeviceOpensChannelAndUsesIt.
            EXPECT_EQ(c.channel_metadata(1), (ChannelMetadata{"com.example.svc", 1, false}));
            EXPECT_TRUE(c.has_channel_queue(1));
            auto ch2 = co_await c.make_channel("com.example.other");
            EXPECT_TRUE(ch2);
            if (ch2) {
                EXPECT_EQ(ch2->code(), 2);
            }
        },
        [](Peer& p) -> Task<void> {
            auto m = co_await p.read();
            EXPECT_EQ(m.message_header.identifier, 1u);
            EXPECT_EQ(m.message_header.channel, 0);
            EXPECT_EQ(m.message_header.conversation_index, 0u);
            EXPECT_TRUE(m.message_header.expects_reply);
            EXPECT_EQ(m.data, plist::Value("_requestChannelWithCode:identifier:"));
            EXPECT_TRUE(m.aux);
            if (m.aux) {
                EXPECT_EQ(m.aux->values.size(), 2u);
                // Codes are handed out from 1 upwards, and the chosen code travels as a U32 before
                // the archived identifier.
                EXPECT_EQ(m.aux->values[0], AuxValue::u32(1));
                EXPECT_EQ(m.aux->values[1], archived(plist::Value("com.example.svc")));
            }
            // make_channel() waits for this empty reply, so the second request is not written
            // until the first is acknowledged.
            co_await p.ack(m);
            auto m2 = co_await p.read();
            EXPECT_EQ(m2.message_header.identifier, 2u);
            co_await p.ack(m2);
        });
}

TEST(RemoteServer, ChannelRequestAnsweredWithDataFailsAndCodeStaysTaken) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto ch = co_await c.make_channel("a");
            EXPECT_FALSE(ch);
            if (!ch) {
                EXPECT_EQ(ch.error().message(), "unexpected response from device: unexpected response");
            }
            // The code is recorded even though the request failed, and it is not given back, so
            // the next channel gets 2.
            EXPECT_TRUE(c.channel_metadata(1));
            auto ch2 = co_await c.make_channel("b");
            EXPECT_TRUE(ch2);
            if (ch2) {
                EXPECT_EQ(ch2->code(), 2);
            }
        },
        [](Peer& p) -> Task<void> {
            auto m = co_await p.read();
            co_await p.reply(m, plist::Value("nope"));
            auto m2 = co_await p.read();
            co_await p.ack(m2);
        });
}

TEST(RemoteServer, OutOfOrderRepliesReachTheirCallers) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            // Both calls are started before either is awaited, and wait_for_all gives back an
            // exception pointer and a result per call in the order they were listed, whatever
            // order they finished in.
            auto [order, e1, one, e2, second] =
                co_await boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(ex, c.call_method_with_reply(0, plist::Value("one"), std::nullopt),
                                          boost::asio::deferred),
                    boost::asio::co_spawn(ex, c.call_method_with_reply(0, plist::Value("two"), std::nullopt),
                                          boost::asio::deferred))
                    .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
            (void)order;
            EXPECT_FALSE(e1 || e2);
            EXPECT_TRUE(second);
            if (second) {
                EXPECT_EQ(second->data, plist::Value("answer two"));
            }
            EXPECT_TRUE(one);
            if (one) {
                EXPECT_EQ(one->data, plist::Value("answer one"));
            }
        },
        [](Peer& p) -> Task<void> {
            auto a = co_await p.read();
            auto b = co_await p.read();
            // The two calls may reach the wire in either order, so the sum 1 + 2 is checked and
            // the swap below makes a the call named one.
            EXPECT_EQ(a.message_header.identifier + b.message_header.identifier, 3u);
            if (a.data == plist::Value("two")) std::swap(a, b);
            // Answer the later call first.
            co_await p.reply(b, plist::Value("answer two"));
            co_await p.reply(a, plist::Value("answer one"));
        });
}

TEST(RemoteServer, CapabilitiesStoredAndQueuedOnControlChannel) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto m = co_await c.read_message(0);
            EXPECT_TRUE(m);
            if (m) {
                EXPECT_EQ(m->data, plist::Value("_notifyOfPublishedCapabilities:"));
                EXPECT_EQ(m->message_header.identifier, 1u);
            }
            auto second = co_await c.read_message(0);
            EXPECT_TRUE(second);
            if (second) {
                // Identifier 3 right after 1 shows that message 2 was not queued.
                EXPECT_EQ(second->message_header.identifier, 3u);
            }
            // The second dictionary replaced the first; nothing was merged. This runs right after
            // message 3 left the queue, so the reader has to store capabilities before it queues
            // the message.
            auto caps = c.capabilities();
            EXPECT_TRUE(caps);
            if (caps) {
                EXPECT_EQ(plist::Value(*caps), caps_of("other", 2));
            }
        },
        [](Peer& p) -> Task<void> {
            auto first = aux(archived(caps_of("com.example.cap", 1)));
            co_await p.send(0, 1, 0, plist::Value("_notifyOfPublishedCapabilities:"), first);
            // Without aux: dropped, neither stored nor queued.
            co_await p.send(0, 2, 0, plist::Value("_notifyOfPublishedCapabilities:"));
            auto second = aux(archived(caps_of("other", 2)));
            co_await p.send(0, 3, 0, plist::Value("_notifyOfPublishedCapabilities:"), second);
        });
}

TEST(RemoteServer, DeviceOpensChannelAndUsesIt) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto m = co_await c.read_message(-5);
            // The queue may not exist yet when we ask; wait for the request to be handled.
            while (!m && m.error().kind() == PellixError::Kind::Dvt) {
                // Asking for a channel without a queue fails at once with an unknown-channel error
                // and does not wait, so the test polls; an error of another kind ends the loop.
                co_await velmora_base::sleep_for(5ms);
                m = co_await c.read_message(-5);
            }
            EXPECT_TRUE(m);
            if (m) {
                EXPECT_EQ(m->data, plist::Value("hello"));
            }
            // The device asked for code 5, which is kept as -5, so device-opened channels cannot
            // clash with the client's own positive codes.
            EXPECT_EQ(c.channel_metadata(-5), (ChannelMetadata{"com.example.device", -5, true}));
        },
        [](Peer& p) -> Task<void> {
            co_await p.send(0, 77, 0, plist::Value("_requestChannelWithCode:identifier:"),
                            aux(AuxValue::u32(5), archived(plist::Value("com.example.device"))), true);
            auto ack = co_await p.read();
            EXPECT_EQ(ack.message_header.identifier, 77u);
            EXPECT_EQ(ack.message_header.conversation_index, 1u);
            EXPECT_EQ(ack.message_header.channel, 0);
            EXPECT_EQ(ack.payload_header.msg_type, 0);
            EXPECT_FALSE(ack.data);
            // The positive 5 on conversation 0 is negated on arrival and so finds the queue for
            // -5.
            co_await p.send(5, 78, 0, plist::Value("hello"));
        });
}

TEST(RemoteServer, DeviceCancelsChannel) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto ch = co_await c.make_channel("svc");
            EXPECT_TRUE(ch);
            // The cancellation is followed by a marker on channel 0.
            auto marker = co_await c.read_message(0);
            EXPECT_TRUE(marker);
            // The reader handles messages in arrival order, so with the marker read the
            // cancellation has already taken effect. Queue and metadata go together, and the
            // channel then counts as unknown though ch is still held.
            EXPECT_FALSE(c.has_channel_queue(1));
            EXPECT_FALSE(c.channel_metadata(1));
            auto r = co_await c.read_message(1);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().message(), "unknown channel: 1");
            }
        },
        [](Peer& p) -> Task<void> {
            auto m = co_await p.read();
            co_await p.ack(m);
            // The argument is the client's own code with its sign unchanged, unlike the code in a
            // device's channel request.
            co_await p.send(0, 9, 0, plist::Value("_channelCanceled:"), aux(AuxValue::u32(1)));
            co_await p.send(0, 10, 0, plist::Value("marker"));
        });
}

TEST(RemoteServer, UnknownChannelsAndDroppedMessages) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto r = co_await c.read_message(5);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error(), PellixError(DvtError::unknown_channel(5)));
            }
            r = co_await c.read_message(-3);
            EXPECT_FALSE(r);
            if (!r) {
                // The error gives the magnitude, 3 for -3.
                EXPECT_EQ(r.error(), PellixError(DvtError::unknown_channel(3)));
            }
            // The message for channel 9 is dropped; channel 0 still gets its own.
            auto m = co_await c.read_message(0);
            EXPECT_TRUE(m);
            if (m) {
                EXPECT_EQ(m->data, plist::Value("after"));
            }
        },
        [](Peer& p) -> Task<void> {
            // Wire channel -9 becomes 9 on an even conversation, and no queue exists for that.
            co_await p.send(-9, 1, 0, plist::Value("lost"));
            co_await p.send(0, 2, 0, plist::Value("after"));
        });
}

TEST(RemoteServer, QueuedMessagesOutliveTheConnection) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            while (!c.is_closed()) co_await velmora_base::sleep_for(5ms);
            auto a = co_await c.read_message(0);
            auto b = co_await c.read_message(0);
            EXPECT_TRUE(a && b);
            if (a && b) {
                EXPECT_EQ(a->data, plist::Value("first"));
                EXPECT_EQ(b->data, plist::Value("second"));
            }
            // With the queue empty and the connection closed, the read fails instead of waiting
            // for a message that cannot come.
            auto end = co_await c.read_message(0);
            EXPECT_FALSE(end);
            if (!end) {
                EXPECT_EQ(end.error().kind(), PellixError::Kind::Socket);
                EXPECT_EQ(end.error().get<IoError>()->text, "remote server connection closed");
            }
        },
        [](Peer& p) -> Task<void> {
            co_await p.send(0, 1, 0, plist::Value("first"));
            co_await p.send(0, 2, 0, plist::Value("second"));
            // Closing after the writes lets the client read both messages before it meets the end
            // of the stream.
            p.io.reset();
        });
}

TEST(RemoteServer, PendingWaiterSeesClosedConnection) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            auto r = co_await c.call_method_with_reply(0, plist::Value("never answered"), std::nullopt);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
                EXPECT_EQ(r.error().get<IoError>()->text, "remote server connection closed");
            }
            auto after = co_await c.read_message(0);
            EXPECT_FALSE(after);
        },
        [](Peer& p) -> Task<void> {
            // Reading the call first makes sure it went out before the stream closes, so the
            // failure hits the wait for a reply and not the write.
            co_await p.read();
            p.io.reset();
        });
}

// A reader that dies of an exception ends the connection for every waiter, as a
// read error does, instead of leaving them waiting for ever.
TEST(RemoteServer, ReaderExceptionClosesTheConnection) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            c.set_incoming_handler(0, [](Message) -> Task<Result<IncomingHandlerOutcome>> {
                throw std::runtime_error("handler failed");
                // Unreachable, but a co_return makes the lambda a coroutine, so the exception is
                // thrown when the handler is awaited and not when it is called.
                co_return IncomingHandlerOutcome{};
            });
            auto r = co_await c.call_method_with_reply(0, plist::Value("never answered"), std::nullopt);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
                EXPECT_EQ(r.error().get<IoError>()->text, "remote server connection closed");
            }
            EXPECT_TRUE(c.is_closed());
            auto after = co_await c.read_message(0);
            EXPECT_FALSE(after);
        },
        [](Peer& p) -> Task<void> {
            co_await p.read();
            // The message for channel 0 runs the handler inside the reader, and the handler's
            // exception ends the reader.
            co_await p.send(0, 1, 0, plist::Value("boom"));
        });
}

TEST(RemoteServer, AuxBlockPresenceFollowsArgumentList) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            // An engaged but empty list writes the 16-byte aux header alone, while nullopt writes
            // no block and leaves aux_length at 0.
            EXPECT_TRUE(co_await c.call_method(0, plist::Value("a"), std::vector<AuxValue>{}, false));
            EXPECT_TRUE(co_await c.call_method(0, plist::Value("b"), std::nullopt, false));
        },
        [](Peer& p) -> Task<void> {
            auto a = co_await p.read();
            EXPECT_EQ(a.payload_header.aux_length, 16u);
            EXPECT_FALSE(a.message_header.expects_reply);
            auto b = co_await p.read();
            EXPECT_EQ(b.payload_header.aux_length, 0u);
            // A call that expects no reply still uses up an identifier.
            EXPECT_EQ(b.message_header.identifier, 2u);
        });
}

TEST(RemoteServer, HandlersRespondOrConsume) {
    run(
        [](RemoteServerClient& c) -> Task<void> {
            // Four outcomes are covered: Respond writes the given archive back, Handled consumes
            // the message, and both an error and the default outcome leave it to be queued for
            // read_message().
            c.set_incoming_handler(0, [](Message m) -> Task<Result<IncomingHandlerOutcome>> {
                if (m.data == plist::Value("respond"))
                    co_return respond_outcome();
                if (m.data == plist::Value("handled")) co_return IncomingHandlerOutcome{IncomingHandlerOutcome::Kind::Handled, {}};
                if (m.data == plist::Value("fail")) co_return std::unexpected(PellixError(PellixError::Kind::Timeout));
                co_return IncomingHandlerOutcome{};
            });
            // The peer starts once it sees that the handler is in place.
            EXPECT_TRUE(co_await c.call_method(0, plist::Value("ready"), std::nullopt, false));
            auto m = co_await c.read_message(0);
            EXPECT_TRUE(m);
            if (m) {
                // The first queued message is the failed one, so the handled and answered messages
                // before it did not reach the queue.
                EXPECT_EQ(m->data, plist::Value("fail"));
            }
            m = co_await c.read_message(0);
            EXPECT_TRUE(m);
            if (m) {
                EXPECT_EQ(m->data, plist::Value("unhandled"));
            }
        },
        [](Peer& p) -> Task<void> {
            auto ready = co_await p.read();
            EXPECT_EQ(ready.data, plist::Value("ready"));
            co_await p.send(0, 1, 0, plist::Value("handled"));           // no reply expected: nothing written
            co_await p.send(0, 2, 0, plist::Value("respond"));           // answered even without expects_reply
            auto r = co_await p.read();
            // Identifier 2 on the first reply shows that nothing was written for message 1.
            EXPECT_EQ(r.message_header.identifier, 2u);
            EXPECT_EQ(r.message_header.channel, 0);
            EXPECT_EQ(r.payload_header.msg_type, 3);
            EXPECT_EQ(r.data, plist::Value("ok"));
            co_await p.send(0, 3, 0, plist::Value("handled"), std::nullopt, true);  // auto-acknowledged
            auto ack = co_await p.read();
            EXPECT_EQ(ack.message_header.identifier, 3u);
            EXPECT_EQ(ack.payload_header.msg_type, 0);
            co_await p.send(0, 4, 0, plist::Value("fail"));
            co_await p.send(0, 5, 0, plist::Value("unhandled"));
        });
}

TEST(RemoteServer, DroppingTheClientClosesTheStream) {
    auto ex = velmora_base::runtime_executor();
    auto [ours, theirs] = duplex_pipe(ex);
    {
        // Built and dropped at once: the destructor has to get the reader, which may be waiting in
        // a read, to release the stream.
        RemoteServerClient client(std::move(ours), ex);
    }
    std::uint8_t b[1];
    auto r = velmora_base::block_on(velmora_base::with_timeout(theirs->read_some(b), 10s));
    // Three layers: an empty r is a timeout, an error in *r a failed read, and **r the byte count,
    // where 0 means end of stream.
    ASSERT_TRUE(r) << "stream still open";
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, 0u);
}

TEST(RemoteServer, Decoders) {
    EXPECT_EQ(RemoteServerClient::decode_channel_code(AuxValue::i64(-7)), -7);
    EXPECT_EQ(RemoteServerClient::decode_channel_code(AuxValue::u32(7)), 7);
    // 0x80000000 is 2147483648, one more than a signed 32-bit code can hold, so it is refused and
    // not wrapped to a negative channel.
    EXPECT_FALSE(RemoteServerClient::decode_channel_code(AuxValue::u32(0x80000000u)));
    EXPECT_FALSE(RemoteServerClient::decode_channel_code(AuxValue::i64(std::int64_t{1} << 40)));
    EXPECT_FALSE(RemoteServerClient::decode_channel_code(AuxValue::string("1")));
    // Identifiers are accepted as a plain string or as an archived one.
    EXPECT_EQ(RemoteServerClient::decode_identifier(AuxValue::string("x")), "x");
    EXPECT_EQ(RemoteServerClient::decode_identifier(archived(plist::Value("y"))), "y");
    auto bad = RemoteServerClient::decode_identifier(AuxValue::array({1, 2}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "NSKeyedArchive error");
    EXPECT_FALSE(RemoteServerClient::decode_identifier(archived(plist::Value(3))));
    EXPECT_FALSE(RemoteServerClient::decode_capabilities(archived(plist::Value("no dict"))));
    EXPECT_FALSE(RemoteServerClient::decode_capabilities(AuxValue::u32(1)));
}

}  // namespace dvt_remote_server_test
