// Pellix framing over the in-memory pipe and over a socket pair, with messages
// made and read by Python's plistlib on the far end.
#include "pellix/pellix.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellix::connection_test {
namespace {

namespace fs = std::filesystem;
using velmora_base::block_on;
using velmora_base::runtime_executor;
using Bytes = std::vector<std::uint8_t>;

// A stream that records what is written and counts flushes; reads come from a
// scripted byte string and then end.
class ScriptedStream final : public ReadWrite {
public:
    explicit ScriptedStream(Bytes script = {}) : script_(std::move(script)) {}
    Bytes written;
    std::vector<std::size_t> write_sizes;
    int flushes = 0;

    Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
        // pos_ never passes the end of the script, so the subtraction cannot wrap. Once the script
        // is used up n is 0, which callers read as end of stream.
        const std::size_t n = std::min(buf.size(), script_.size() - pos_);
        std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        co_return n;
    }
    // Takes the whole buffer at once, so write_sizes shows how the caller cut its data and not how
    // the stream split it.
    Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) override {
        written.insert(written.end(), buf.begin(), buf.end());
        write_sizes.push_back(buf.size());
        co_return buf.size();
    }
    Task<std::expected<void, IoError>> flush() override {
        ++flushes;
        co_return std::expected<void, IoError>{};
    }
    Task<std::expected<void, IoError>> shutdown() override { co_return std::expected<void, IoError>{}; }

private:
    Bytes script_;
    std::size_t pos_ = 0;
};

// Builds the expected wire form by hand: a four-byte big-endian length, then the body. A body of
// 300 bytes starts with 0, 0, 1, 44. The length counts the body without the prefix.
Bytes frame_text(std::string_view body) {
    Bytes out{static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes frame(const plist::Value& v) { return frame_text(*plist::to_xml(v)); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A connection over a scripted stream; `stream` stays valid while `conn` lives.
struct Scripted {
    explicit Scripted(Bytes script) {
        auto s = std::make_unique<ScriptedStream>(std::move(script));
        // The raw pointer has to be taken before the move on the next line, which hands ownership
        // to conn and leaves s null.
        stream = s.get();
        conn.emplace(std::move(s), "velmora");
    }
    ScriptedStream* stream = nullptr;
    std::optional<Pellix> conn;
};

template <class T>
T run(Task<T> t) {
    return block_on(std::move(t));
}

// Comparing everything written with one hand-built frame also rules out stray bytes before or
// after it. The single flush matters because a buffering stream could otherwise hold the request
// back.
TEST(Pellix, SendPlistWritesLengthThenXml) {
    Scripted s({});
    ASSERT_TRUE(run(s.conn->send_plist(plist::Dictionary{})));
    const std::string doc = *plist::to_xml(plist::Dictionary{});
    EXPECT_EQ(s.stream->written, frame_text(doc));
    EXPECT_NE(doc.find("<dict/>"), std::string::npos);
    EXPECT_EQ(s.stream->flushes, 1);
}

TEST(Pellix, SendBplistWritesBinaryBody) {
    Scripted s({});
    ASSERT_TRUE(run(s.conn->send_bplist(plist::Dictionary{{"a", 1}})));
    // The format marker takes bytes 4 to 11, after the length prefix. This must stop the test on a
    // short write, or the iterators below would run past the end.
    ASSERT_GT(s.stream->written.size(), 12u);
    EXPECT_EQ(std::string(s.stream->written.begin() + 4, s.stream->written.begin() + 12), "bplist00");
}

TEST(Pellix, WithoutStreamEveryOperationFails) {
    Scripted s({});
    auto socket = std::move(*s.conn).get_socket();
    EXPECT_NE(socket, nullptr);
    Pellix none(nullptr, "velmora");
    auto is_none = [](const auto& r) { return !r && r.error().kind() == PellixError::Kind::NoEstablishedConnection; };
    EXPECT_TRUE(is_none(run(none.send_plist(plist::Dictionary{}))));
    EXPECT_TRUE(is_none(run(none.send_bplist(plist::Dictionary{}))));
    EXPECT_TRUE(is_none(run(none.send_raw(Bytes{1}))));
    // Even a read of zero bytes fails here, although it succeeds with an empty result when there
    // is a stream (see ReadRaw). The check for a stream therefore comes before any shortcut for a
    // zero length.
    EXPECT_TRUE(is_none(run(none.read_raw(0))));
    EXPECT_TRUE(is_none(run(none.read_plist_value())));
    EXPECT_TRUE(is_none(run(none.read_plist())));
    EXPECT_EQ(std::move(none).get_socket(), nullptr);
}

// A zero length is a complete frame whose empty body does not parse. The reader must have consumed
// just those four prefix bytes, or the second read would start in the wrong place and miss the
// good dictionary.
TEST(Pellix, EmptyBodyFailsAndStreamStaysInStep) {
    Scripted s(concat({frame_text(""), frame(plist::Dictionary{{"ok", true}})}));
    auto first = run(s.conn->read_plist());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), PellixError::Kind::Plist);
    auto second = run(s.conn->read_plist());
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(*second->get("ok"), plist::Value(true));
}

// The prefix promises 10 bytes and the script holds 6, so the read meets the end of the stream.
// The detail stays in the wrapped IoError, while message() gives a general text.
TEST(Pellix, ShortBodyIsSocketError) {
    Scripted s({0, 0, 0, 10, 1, 2, 3, 4, 5, 6});
    auto r = run(s.conn->read_plist_value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
    EXPECT_EQ(r.error().get<IoError>()->text, "failed to fill whole buffer");
    EXPECT_EQ(r.error().message(), "device socket io failed");
}

// The prefix claims 0x7F000000 bytes, about 2.1 billion, against a limit of 1024. The script ends
// right after it, so a reader that tried to fetch the body would report Socket as in the test
// above. UnexpectedResponse shows that the limit is checked first.
TEST(Pellix, OversizedLengthIsRefusedBeforeReading) {
    Scripted s({0x7F, 0, 0, 0});
    s.conn->set_max_plist_body(1024);
    auto r = run(s.conn->read_plist_value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PellixError::Kind::UnexpectedResponse);
}

TEST(Pellix, ReplyErrors) {
    using K = PellixError::Kind;
    // An empty text means that just the kind is compared. The rows also fix the precedence: an
    // integer Error gives way to ErrorString when there is one, and otherwise its digits become
    // the text. A description that is not a string is ignored.
    struct Case {
        const char* name;
        plist::Value reply;
        K kind;
        std::string text;
    } cases[] = {
        {"invalid host", plist::Dictionary{{"Error", "InvalidHostID"}}, K::InvalidHostID, ""},
        {"unknown with description", plist::Dictionary{{"Error", "Foo"}, {"ErrorDescription", "bar"}},
         K::UnknownErrorType, "Foo (bar)"},
        {"unknown alone", plist::Dictionary{{"Error", "Foo"}}, K::UnknownErrorType, "Foo"},
        {"unknown, description not a string", plist::Dictionary{{"Error", "Foo"}, {"ErrorDescription", 3}},
         K::UnknownErrorType, "Foo"},
        {"integer", plist::Dictionary{{"Error", 5}}, K::UnknownErrorType, "5"},
        {"integer with string", plist::Dictionary{{"Error", 5}, {"ErrorString", "PasswordProtected"}},
         K::PasswordProtected, ""},
        {"boolean", plist::Dictionary{{"Error", true}}, K::UnexpectedResponse, "error value is not a string or integer"},
        {"array top", plist::Array{"Error", "InvalidHostID"}, K::Plist, ""},
    };
    for (const auto& c : cases) {
        Scripted s(frame(c.reply));
        auto r = run(s.conn->read_plist());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug();
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text(), c.text) << c.name;
        }
    }
    Scripted s(frame(plist::Dictionary{{"Error", "Foo"}, {"ErrorDescription", "bar"}}));
    EXPECT_EQ(run(s.conn->read_plist()).error().message(), "unknown error `Foo (bar)` returned from device");
}

// The keys are neither sorted nor reverse sorted, so a dictionary that ordered them itself would
// be noticed.
TEST(Pellix, ReplyWithoutErrorKeepsOrder) {
    plist::Dictionary reply{{"z", 1}, {"a", 2}, {"m", 3}};
    Scripted s(frame(reply));
    auto r = run(s.conn->read_plist());
    ASSERT_TRUE(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *r) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(Pellix, RawChunksAndProgress) {
    // Data goes out in chunks of 65536 bytes. The callback gets the index of the chunk and the
    // index of the last one, so one full chunk gives {0, 0}, and one byte more gives {0, 1} and
    // {1, 1}. Empty data causes no write and no callback.
    struct Case {
        std::size_t size;
        std::vector<std::pair<std::size_t, std::size_t>> calls;
        std::vector<std::size_t> writes;
    } cases[] = {
        {65536, {{0, 0}}, {65536}},
        {65537, {{0, 1}, {1, 1}}, {65536, 1}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        Scripted s({});
        Bytes data(c.size, 0x5A);
        std::vector<std::pair<std::size_t, std::size_t>> calls;
        std::vector<int> states;
        auto r = run(s.conn->send_raw_with_progress(
            data,
            [&](std::pair<std::size_t, std::size_t> at, int state) -> Task<void> {
                calls.push_back(at);
                states.push_back(state);
                co_return;
            },
            7));
        ASSERT_TRUE(r);
        EXPECT_EQ(calls, c.calls) << c.size;
        EXPECT_EQ(s.stream->write_sizes, c.writes) << c.size;
        EXPECT_EQ(s.stream->written, data);
        // One flush for the whole transfer, not one per chunk, and it happens for empty data too.
        EXPECT_EQ(s.stream->flushes, 1);
        for (int st : states) EXPECT_EQ(st, 7);
    }
}

TEST(Pellix, ReadRaw) {
    Scripted s({1, 2, 3, 4, 5});
    EXPECT_TRUE(run(s.conn->read_raw(0))->empty());
    EXPECT_EQ(*run(s.conn->read_raw(3)), (Bytes{1, 2, 3}));
    // Two of the five bytes are left and three are asked for, so this must fail and not return a
    // short result.
    auto short_read = run(s.conn->read_raw(3));
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().get<IoError>()->kind, IoErrorKind::UnexpectedEof);
}

// ---------------------------------------------------------------------------------
// Streams

TEST(ReadWriteStreams, PipeIsFullDuplexWithSmallBuffers) {
    // Each direction carries 300000 bytes through a 1024-byte buffer, so a writer can finish only
    // while the other end is reading. Running the four transfers one after another would stall in
    // the first write.
    auto [a, b] = duplex_pipe(runtime_executor(), 1024);
    Bytes one(300000), two(300000);
    // The two directions carry different patterns (byte 1 is 7 in one and 13 in the other), so
    // data delivered to the wrong end would not compare equal.
    for (std::size_t i = 0; i < one.size(); ++i) {
        one[i] = static_cast<std::uint8_t>(i * 7);
        two[i] = static_cast<std::uint8_t>(i * 13);
    }
    Bytes got_at_a(two.size()), got_at_b(one.size());
    auto task = [&]() -> Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto w = [](ReadWrite& s, const Bytes& d) -> Task<bool> { co_return bool(co_await write_all(s, d)); };
        auto r = [](ReadWrite& s, Bytes& d) -> Task<bool> { co_return bool(co_await read_exact(s, d)); };
        // The && operator runs all four at the same time and waits for them all. A transfer that
        // returns false does not cancel the others, so a stall is left to the timeout below.
        auto [x1, x2, x3, x4] =
            co_await (w(*a, one) && r(*a, got_at_a) && w(*b, two) && r(*b, got_at_b));
        co_return x1 && x2 && x3 && x4;
    };
    // A timeout gives an empty result, which value_or turns into a failed check in place of a hung
    // test.
    EXPECT_TRUE(run(velmora_base::with_timeout(task(), std::chrono::seconds(20))).value_or(false));
    EXPECT_EQ(got_at_a, two);
    EXPECT_EQ(got_at_b, one);
}

TEST(ReadWriteStreams, DroppedPipeEndIsEndOfStreamAndBrokenPipe) {
    auto [a, b] = duplex_pipe(runtime_executor());
    ASSERT_TRUE(run(write_all(*a, Bytes{1, 2})));
    // Drops one end while its two bytes are still unread. They must reach the other end first, and
    // only then does a read return 0.
    a.reset();
    Bytes buf(2);
    ASSERT_TRUE(run(read_exact(*b, buf)));
    EXPECT_EQ(run(b->read_some(buf)).value(), 0u);
    auto w = run(b->write_some(Bytes{1}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
}

// Nothing is written and b stays alive, so the read sees neither data nor end of stream and stays
// pending. Only cancellation by the timeout can end it.
TEST(ReadWriteStreams, PendingPipeReadCanBeCancelledByTimeout) {
    auto [a, b] = duplex_pipe(runtime_executor());
    auto task = [&]() -> Task<std::expected<std::size_t, IoError>> {
        // The buffer lives in the coroutine frame, so it lasts as long as the read that is pending
        // on it.
        Bytes buf(4);
        co_return co_await a->read_some(buf);
    };
    EXPECT_FALSE(run(velmora_base::with_timeout(task(), std::chrono::milliseconds(50))).has_value());
}

TEST(ReadWriteStreams, TcpStreamOnLoopbackWithVectoredWrites) {
    auto ex = runtime_executor();
    // Port 0 lets the system choose a free port, which is why the endpoint is read back before
    // connecting.
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto endpoint = acceptor.local_endpoint();
    asio::ip::tcp::socket client_socket(ex);
    // This blocking connect can finish before accept is called, because the kernel queues the
    // connection on the listening socket.
    client_socket.connect(endpoint);
    auto accepted = acceptor.accept();
    auto client = make_tcp_stream(std::move(client_socket));
    auto server = make_tcp_stream(std::move(accepted));
    EXPECT_TRUE(client->is_write_vectored());
    const Bytes a{1, 2, 3}, b{4, 5};
    // The empty span in the middle must neither end the write early nor add to the count: 3 + 0 +
    // 2 = 5.
    const std::span<const std::uint8_t> parts[] = {a, {}, b};
    auto wrote = run(client->write_vectored(parts));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, 5u);
    // The client object stays alive to the end of the test, so the end of stream the server meets
    // after five bytes comes from this shutdown and not from a closed socket.
    ASSERT_TRUE(run(client->shutdown()));
    Bytes got(5);
    ASSERT_TRUE(run(read_exact(*server, got)));
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5}));
    Bytes more(1);
    auto end = run(read_exact(*server, more));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
}

class FrameOracle : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/pellix-frames-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure without throwing, so cleanup cannot
        // throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Runs the oracle script to its end, with its path put in front of the caller's arguments.
    // Callers must check the exit status themselves, since only a failure to run the command is
    // reported here.
    static velmora_base::Output python(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(VELMORA_TESTING_DIR) + "/plist/oracle.py");
        velmora_base::Command cmd{.program = "/usr/bin/python3", .args = std::move(args), .in = velmora_base::Stdio::null};
        auto out = block_on(velmora_base::run_output(std::move(cmd)));
        EXPECT_TRUE(out) << out.error();
        return out ? std::move(*out) : velmora_base::Output{};
    }
    fs::path dir_;
};

TEST_F(FrameOracle, ReadsPlistlibFramesOverSocketPair) {
    auto file = dir_ / "frames";
    auto made = python({"make-frames", file.string()});
    ASSERT_TRUE(made.status.success()) << made.err;
    std::ifstream f(file, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(f)), {});

    asio::local::stream_protocol::socket x(runtime_executor()), y(runtime_executor());
    asio::local::connect_pair(x, y);
    auto far = make_unix_stream(std::move(x));
    Pellix conn(make_unix_stream(std::move(y)), "velmora");

    auto task = [&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Runs alongside the reader, because a socket buffer need not hold all the frames and a
        // write with nobody reading could block.
        auto writer = [&]() -> Task<void> {
            co_await write_all(*far, bytes);
            co_await far->shutdown();
        };
        auto reader = [&]() -> Task<void> {
            for (int i = 0; i < 9; ++i) {
                auto r = co_await conn.read_plist();
                // A failed frame is noted by its kind and the loop goes on, so the later checks
                // also prove that every bad frame was consumed whole and the next one starts in
                // step.
                seen.push_back(r ? plist::to_debug_string(*r) : std::string(kind_name(r.error().kind())));
            }
        };
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (writer() && reader());
        co_return seen;
    };
    auto seen = run(task());
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_NE(seen[0].find("\"Request\": String(\"QueryType\")"), std::string::npos) << seen[0];
    // Here b comes before a, so the order of the file is kept, not sorted.
    EXPECT_LT(seen[1].find("\"b\""), seen[1].find("\"a\"")) << seen[1];
    EXPECT_NE(seen[1].find("<2 bytes>"), std::string::npos) << seen[1];
    EXPECT_EQ(seen[2], "Plist");
    EXPECT_EQ(seen[3], "InvalidHostID");
    EXPECT_EQ(seen[4], "PasswordProtected");
    EXPECT_EQ(seen[5], "UnknownErrorType");
    EXPECT_EQ(seen[6], "Plist");
    EXPECT_EQ(seen[7], "UnexpectedResponse");
    // The largest unsigned 64-bit value and -1 arrive in the same reply, so neither may be
    // squeezed into the other's type.
    EXPECT_NE(seen[8].find("\"big\": Integer(18446744073709551615)"), std::string::npos) << seen[8];
    EXPECT_NE(seen[8].find("\"n\": Integer(-1)"), std::string::npos) << seen[8];
}

TEST_F(FrameOracle, PlistlibReadsOurFrames) {
    asio::local::stream_protocol::socket x(runtime_executor()), y(runtime_executor());
    asio::local::connect_pair(x, y);
    auto far = make_unix_stream(std::move(x));
    Pellix conn(make_unix_stream(std::move(y)), "velmora");
    // (Built outside the coroutines: g++ 12 cannot keep an initializer list in one.)
    const plist::Dictionary first{{"Label", "velmora"}, {"Request", "GetValue"}};
    // The bits of u are all ones, which is 18446744073709551615 and does not fit a signed 64-bit
    // integer.
    const plist::Dictionary second{{"n", std::int64_t{-1}}, {"u", ~std::uint64_t{0}}};
    auto task = [&]() -> Task<Bytes> {
        Bytes got;
        auto sender = [&]() -> Task<void> {
            co_await conn.send_plist(first);
            co_await conn.send_bplist(second);
            // Ends the stream so that the receiver's read returns 0. Without it the receiver would
            // wait for more data and the joined await below would never finish.
            co_await conn.socket()->shutdown();
        };
        auto receiver = [&]() -> Task<void> {
            Bytes buf(4096);
            for (;;) {
                auto n = co_await far->read_some(buf);
                if (!n || *n == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
        };
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (sender() && receiver());
        co_return got;
    };
    Bytes got = run(task());
    auto file = dir_ / "ours";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
    auto out = python({"read-frames", file.string()});
    ASSERT_TRUE(out.status.success()) << out.err;
    // The oracle prints one line per frame, with keys and strings in hex and integers in decimal:
    // 4c6162656c is Label and 6e is n. The first frame was sent as XML and the second as binary,
    // so plistlib reads both forms.
    EXPECT_EQ(out.out,
              "{4c6162656c=s:76656c6d6f7261,52657175657374=s:47657456616c7565}\n"
              "{6e=i:-1,75=i:18446744073709551615}\n");
}

}  // namespace
}  // namespace pellix::connection_test
