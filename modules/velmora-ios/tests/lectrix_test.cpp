// The keyboard-app client: its pure parts with literal bytes, frames over a socket
// pair, raw-socket peers for broken handshakes and frames, and two app stand-ins on
// real WebSocket servers (python3-websockets and the npm ws package).

#include "velmora_ios/lectrix.hpp"

#include "peer_process.hpp"

#include "velmora_base/byte_order.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace lectrix_test {

namespace fs = std::filesystem;
using namespace velmora_ios::lectrix;
using namespace std::chrono_literals;

namespace {

// ---- pure parts

TEST(LectrixFrames, LengthFormsAndMasking) {
    // Four different bytes, so a mask applied in the wrong order or starting at the wrong byte
    // changes the result.
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    // 0x81 is a final text frame and 0x82 the mask bit plus length 2. After the mask come 'H' 0x48
    // ^ 0x11 = 0x59 and 'i' 0x69 ^ 0x22 = 0x4b.
    EXPECT_EQ(encode_frame(Opcode::Text, "Hi", mask), std::string("\x81\x82\x11\x22\x33\x44\x59\x4b", 8));
    // An empty payload still carries the mask bit and the four mask bytes.
    EXPECT_EQ(encode_frame(Opcode::Pong, "", mask), std::string("\x8a\x80\x11\x22\x33\x44", 6));
    // The sizes sit on both sides of each change of form. With the mask bit 0x80 set, 125 is
    // written as 0xfd, 126 announces a 16-bit length as 0xfe, and 127 a 64-bit one as 0xff, both
    // in network byte order.
    struct Form {
        std::size_t size;
        std::string header;  // after the first byte, before the mask
    } forms[] = {
        {125, "\xfd"},
        {126, std::string("\xfe\x00\x7e", 3)},
        {65535, std::string("\xfe\xff\xff", 3)},
        {65536, std::string("\xff\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
    };
    for (const auto& f : forms) {
        const std::string payload(f.size, 'a');
        const auto frame = encode_frame(Opcode::Text, payload, mask);
        // For 126 bytes that is 1 + 3 + 4 + 126 = 134.
        ASSERT_EQ(frame.size(), 1 + f.header.size() + 4 + f.size) << f.size;
        EXPECT_EQ(frame.substr(1, f.header.size()), f.header) << f.size;
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1 + f.header.size() + 4]), 'a' ^ 0x11);
    }
}

TEST(LectrixMessages, CompactJsonInTheirMemberOrder) {
    // The member order is part of the expected bytes: the hello starts with `v`, the input message
    // is alphabetical. Without a PIN the member is still there, as an empty string.
    EXPECT_EQ(hello_message(std::nullopt), R"({"v":1,"t":"hello","pin":""})");
    EXPECT_EQ(hello_message(std::string("12\"34")), R"({"v":1,"t":"hello","pin":"12\"34"})");
    EXPECT_EQ(input_message(1, "hi"), R"({"seq":1,"t":"input","text":"hi","v":1})");
    EXPECT_EQ(input_message(42, "\n"), R"({"seq":42,"t":"input","text":"\n","v":1})");
    EXPECT_EQ(input_message(3, "caf\xC3\xA9 \\ \x01"), "{\"seq\":3,\"t\":\"input\",\"text\":\"caf\xC3\xA9 \\\\ \\u0001\",\"v\":1}");
}

TEST(LectrixMessages, LogRedactionAndClassification) {
    // Each input is checked twice, for its log form and for the message the client makes of it; an
    // empty `{}` stands for a default `Msg`. Sizes are in bytes: "secret é" has eight characters
    // but counts 9. A `before` that is no string is hidden by the length of its JSON text, and
    // input that is no object is logged as its size alone.
    struct Case {
        std::string in, logged;
        Msg msg;
    } cases[] = {
        {R"({"seq":1,"t":"input","text":"hunter2","v":1})", R"({"seq":1,"t":"input","text":"<7 bytes>","v":1})", {}},
        {R"({"v":1,"t":"hello","pin":"1234"})", R"({"v":1,"t":"hello","pin":"<4 bytes>"})", {}},
        {R"({"t":"context","before":"secret é"})", R"({"t":"context","before":"<9 bytes>"})",
         {Msg::Kind::Context, "secret é"}},
        {R"({"t":"context"})", R"({"t":"context"})", {Msg::Kind::Context, ""}},
        {R"({"t":"context","before":7})", R"({"t":"context","before":"<1 bytes>"})", {Msg::Kind::Context, ""}},
        {R"({"t":"deny"})", R"({"t":"deny"})", {Msg::Kind::Deny, ""}},
        {R"({"t":"x","data":{"text":"deep"}})", R"({"t":"x","data":{"text":"<4 bytes>"}})", {}},
        {R"({"t":5})", R"({"t":5})", {}},
        {R"(["text","hunter2"])", "<18 bytes>", {}},
        {"plain hunter2", "<13 bytes>", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_for_log(c.in), c.logged) << c.in;
        EXPECT_EQ(classify(c.in), c.msg) << c.in;
    }
    // A message nested without end is only its size in the log: redacting and writing
    // it level by level would run the reading thread out of stack. It is read with the
    // depth limit of all our JSON, so it is no message the client acts on either.
    const std::string deep = R"({"t":"context","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(redact_for_log(deep), "<" + std::to_string(deep.size()) + " bytes>");
    EXPECT_EQ(classify(deep).kind, Msg::Kind::Other);
    // The object plus 255 arrays makes 256 levels, the deepest nesting this test expects to be
    // accepted.
    const std::string at_limit = R"({"t":"context","data":)" + std::string(255, '[') + std::string(255, ']') + "}";
    EXPECT_EQ(classify(at_limit).kind, Msg::Kind::Context);
    // The text depends only on whether a PIN was configured, not on what it is.
    EXPECT_EQ(LectrixClient::deny_error(std::nullopt), "Lectrix requires a PIN (set one in Settings)");
    EXPECT_EQ(LectrixClient::deny_error(std::string("1")), "Lectrix rejected the PIN");
}

// ---- frames over a socket pair

struct Pair {
    // Both stay -1 when `socketpair` fails, and the destructor then closes nothing.
    int ours = -1, theirs = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) ours = fds[0], theirs = fds[1];
    }
    ~Pair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    // A short write fails the test, so a reader never sees a frame cut off by accident.
    void put(const std::string& bytes) const { ASSERT_EQ(::write(theirs, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Never blocks: it returns what is waiting, up to 256 bytes, or an empty string when nothing
    // is. Frame boundaries aren't kept.
    std::string take() const {
        char b[256];
        ssize_t n = ::recv(theirs, b, sizeof b, MSG_DONTWAIT);
        return n > 0 ? std::string(b, std::size_t(n)) : std::string();
    }
};

// Builds an unmasked final frame, as servers send them. Up to 125 bytes the length is one byte;
// above that it is 0x7e and two bytes, high one first, so 300 gives 0x01 0x2c. There is no 64-bit
// form here, so payloads must stay within 65,535 bytes.
std::string server_frame(std::uint8_t opcode, const std::string& payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (payload.size() <= 125) f.push_back(static_cast<char>(payload.size()));
    else f += std::string("\x7e", 1) + char(payload.size() >> 8) + char(payload.size() & 0xFF);
    return f + payload;
}

// Frames taken from received bytes, whole or arriving a byte at a time: a frame
// comes out only once all of it is in, and what follows it stays buffered.
TEST(LectrixFrames, TakenWholeFromTheBuffer) {
    // 'H' and 'i' are masked with the first two mask bytes, which gives the same bytes that the
    // encoding test expects.
    const std::string masked = std::string("\x81\x82\x11\x22\x33\x44", 6) + char('H' ^ 0x11) + char('i' ^ 0x22);
    struct Case {
        std::string bytes;
        std::uint8_t opcode;
        std::string payload;
    } cases[] = {
        {server_frame(1, "{\"t\":\"deny\"}"), 1, "{\"t\":\"deny\"}"},
        {server_frame(9, ""), 9, ""},
        {server_frame(2, std::string(300, 'z')), 2, std::string(300, 'z')},  // the 16-bit length form
        {masked, 1, "Hi"},
        {std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x00\x03", 10) + "abc", 2, "abc"},  // 64-bit form
    };
    for (const auto& c : cases) {
        // A close frame follows each case, so a length read wrongly would swallow part of it or
        // leave something over.
        const std::string wire = c.bytes + server_frame(8, "");
        std::string buffer;
        std::optional<InFrame> got;
        // Feeds one byte at a time and stops at the first frame. Until then `take_frame` must
        // return success with nothing in it, since an incomplete frame is no error.
        for (std::size_t i = 0; i < wire.size() && !got; ++i) {
            buffer.push_back(wire[i]);
            auto f = take_frame(buffer);
            ASSERT_TRUE(f) << f.error();
            if (*f) {
                // The empty ping, for instance, is two bytes long and must come out at i = 1,
                // neither earlier nor later.
                EXPECT_EQ(i + 1, c.bytes.size()) << "a frame out before all of it was in";
                got = std::move(**f);
            }
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->opcode, c.opcode);
        EXPECT_EQ(got->payload, c.payload);
        // The loop stopped at the frame's last byte, so nothing may be left: header, mask and
        // payload have all been removed.
        EXPECT_TRUE(buffer.empty());
        buffer = wire.substr(c.bytes.size());
        auto close = take_frame(buffer);
        ASSERT_TRUE(close && *close);
        EXPECT_EQ((*close)->opcode, 8);
    }
    // The length is 0x100001, one more than 1 MiB. The ten header bytes are enough to refuse it;
    // no payload ever arrives.
    std::string huge("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10);
    auto refused = take_frame(huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "frame too large");
}

TEST(LectrixReadMsg, FramesPingsAndLimits) {
    Pair p;
    std::string buffer;
    // Nothing within the wait: nothing, and a partial frame stays buffered.
    p.put("\x81\x0c{\"t\":");
    // The header promises 12 bytes, the length of {"t":"deny"}, but only 5 have come. With the 2
    // header bytes that makes the 7 bytes that must still be in the buffer afterwards.
    auto none = read_msg(p.ours, buffer, 50ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(buffer.size(), 7u);
    // A ping in front is answered with a masked pong of the same payload.
    p.put("\"deny\"}" + server_frame(9, "hb"));
    // The rest of the frame completes what the last call left in `buffer`, so the same string has
    // to be passed to every call on a connection.
    auto deny = read_msg(p.ours, buffer, 1s);
    ASSERT_TRUE(deny && *deny);
    EXPECT_EQ((*deny)->kind, Msg::Kind::Deny);
    auto more = read_msg(p.ours, buffer, 1s);  // the ping waiting behind it
    ASSERT_TRUE(more);
    const std::string pong = p.take();
    // Two header bytes, four mask bytes and the two of "hb". The second byte, 0x82, is the mask
    // bit plus that length.
    ASSERT_EQ(pong.size(), 8u);
    EXPECT_EQ(pong.substr(0, 2), "\x8a\x82");
    // The mask stands at bytes 2 to 5 and the payload starts at byte 6, so XOR with the matching
    // mask byte gives the original back whatever mask was chosen.
    EXPECT_EQ(char(pong[6] ^ pong[2]), 'h');
    EXPECT_EQ(char(pong[7] ^ pong[3]), 'b');
    // A masked frame from the peer is unmasked; a binary frame is Other.
    p.put(std::string("\x81\x8f\x01\x02\x03\x04", 6) + [] {
        std::string s = R"({"t":"context"})";
        // `i % 4 + 1` runs through 1, 2, 3, 4, the mask bytes in the header. The text is 15 bytes
        // long, which with the mask bit gives 0x8f.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = char(s[i] ^ (i % 4 + 1));
        return s;
    }() + server_frame(2, "xyz"));
    // Two frames arrived in one write. Each call returns one message and leaves the other in the
    // buffer for the next.
    auto ctx = read_msg(p.ours, buffer, 1s);
    ASSERT_TRUE(ctx && *ctx);
    EXPECT_EQ((*ctx)->kind, Msg::Kind::Context);
    auto bin = read_msg(p.ours, buffer, 1s);
    ASSERT_TRUE(bin && *bin);
    EXPECT_EQ((*bin)->kind, Msg::Kind::Other);
    // Close frames end the link.
    p.put(server_frame(8, ""));
    // A close frame is reported as an error, with a text that differs from the one for a socket
    // that just ends.
    auto closed = read_msg(p.ours, buffer, 1s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "connection closed by phone");
}

TEST(LectrixReadMsg, OversizedHeadersAreRefusedBeforeThePayload) {
    // The two largest lengths would turn negative as signed numbers or wrap around when the header
    // size is added, so the limit has to be checked on the plain value first. The masked header
    // lacks its mask bytes: the refusal may not wait for them.
    const std::string headers[] = {
        std::string("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10),  // 2^20 + 1
        std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),  // 2^63
        std::string("\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10),  // 2^64 - 1, masked
    };
    for (const auto& h : headers) {
        // A new pair and buffer for each header, since a refused frame leaves its stream without a
        // usable next boundary.
        Pair p;
        std::string buffer;
        p.put(h);
        auto r = read_msg(p.ours, buffer, 1s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "frame too large");
    }
    Pair p;
    std::string buffer;
    ::shutdown(p.theirs, SHUT_WR);
    // The other end has shut down its writing side, so the read meets the end of the stream
    // without a close frame, hence no "by phone" in the text.
    auto r = read_msg(p.ours, buffer, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "connection closed");
}

// ---- raw peers

// A one-shot TCP peer on 127.0.0.1 whose script gets each accepted socket.
class RawPeer {
public:
    // The constructor returns with the socket already listening, so a client can connect at once
    // even if the thread hasn't reached `accept` yet.
    explicit RawPeer(std::function<void(int)> script, int rcvbuf = 0, int connections = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before listening, because accepted sockets take their receive buffer from the
        // listening one.
        if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // The port stays 0, so the kernel picks a free one, which `getsockname` then reads back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script = std::move(script), connections] {
            for (int i = 0; i < connections; ++i) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                script(c);
                // The socket is kept open after the script returns. The client therefore sees only
                // what the script did, and no end of connection unless the script caused one.
                accepted_.push_back(c);
            }
        });
    }
    // The shutdown wakes a thread still blocked in `accept`, which then gets an error and returns.
    // The accepted sockets are closed after the join, because until then the thread may still add
    // to the list, which has no lock.
    ~RawPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : accepted_) ::close(c);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> accepted_;
};

// Reads the upgrade request up to its blank line.
std::string read_request(int c) {
    std::string got;
    char b[1024];
    // A request may arrive in several pieces, so it reads until the blank line has been seen, or
    // stops with what it has when the client closes or fails.
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, std::size_t(n));
    }
    return got;
}

// The client may already have hung up after an error. MSG_NOSIGNAL keeps that from ending the test
// process with SIGPIPE, and the result is ignored on purpose.
void send_text(int c, const std::string& bytes) { (void)!::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Ends with the blank line, so whatever a script appends is the start of the first frame.
const std::string kUpgraded =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

TEST(LectrixRawPeers, HandshakeFailures) {
    struct Case {
        const char* name;
        std::function<void(int)> script;
        std::string error;
    } cases[] = {
        {"a 200 answer", [](int c) { read_request(c), send_text(c, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n"); },
         "unexpected handshake response: HTTP/1.1 200 OK"},
        {"a head without its blank line",
         [](int c) { read_request(c), send_text(c, "HTTP/1.1 101 OK\r\n" + std::string(16 * 1024 + 10, 'x')); },
         "handshake response too large"},
        {"closed during the handshake", [](int c) { read_request(c), ::shutdown(c, SHUT_WR); },
         "connection closed during handshake"},
        {"a frame over 1 MiB right after the upgrade",
         [](int c) {
             // The head and the frame header go out in one send, so the client may receive them
             // together. It must keep the bytes after the blank line for the frame reader, or the
             // oversized length would go unnoticed.
             read_request(c);
             send_text(c, kUpgraded + std::string("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10));
         },
         "frame too large"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the client and so destroyed after it; the peer's sockets outlive the
        // connection under test.
        RawPeer peer(c.script);
        LectrixClient client("127.0.0.1", peer.port());
        auto r = client.connect();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Whatever stage failed, the client must not be left holding a half-open connection.
        EXPECT_FALSE(client.connected());
    }
}

TEST(LectrixRawPeers, NothingListening) {
    // A port that was bound but never listened on refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin_port);
    LectrixClient client("127.0.0.1", port);
    // The descriptor stays open until after the attempt, so no other process can take the port in
    // between and start listening on it.
    auto r = client.connect();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "connect 127.0.0.1:" + std::to_string(port) +
                             ": Connection refused (os error 111) - is the Lectrix keyboard active on the phone?");
}

TEST(LectrixRawPeers, APhoneThatStopsReadingFailsTheWriteWithinTheSendLimit) {
    // The app pairs, then never reads again; a small receive buffer fills at once.
    std::atomic<int> opened = 0;
    RawPeer peer(
        [&](int c) {
            read_request(c);
            send_text(c, kUpgraded + server_frame(1, R"({"t":"context"})"));
            // Counted on the peer's thread and read by the test's, hence atomic. The variable is
            // declared before the peer, whose destructor joins that thread.
            ++opened;
        },
        4096, 2);
    // The peer was given a 4096-byte receive buffer and accepts twice: once for `connect` and once
    // for the dial that follows the failed write.
    LectrixClient client("127.0.0.1", peer.port());
    ASSERT_TRUE(client.connect());
    const auto start = std::chrono::steady_clock::now();
    // 8 MiB is meant to be far more than the socket buffers on both sides take, so the write has
    // to block on a peer that doesn't read.
    auto r = client.send_text(std::string(8 << 20, 'a'));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // The write timed out, the client re-dialed once and timed out again.
    EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
    // Exactly two: the first connection and one new dial, not an endless series.
    EXPECT_EQ(opened.load(), 2);
    EXPECT_FALSE(client.connected());
    // A generous bound for both timed-out writes together; it catches a write that would wait
    // without limit.
    EXPECT_LT(took, 60s);
}

// ---- the app stand-ins

struct AppKind {
    const char* name;
    std::vector<std::string> argv;  // before --log
};

// The first element is the program and the rest its arguments. The order counts, because the
// suite's test names at the end go by index.
std::vector<AppKind> app_kinds() {
    const std::string testing = VELMORA_TESTING_DIR;
    return {{"python3-websockets", {"/usr/bin/python3", testing + "/lectrix/app.py"}},
            {"npm ws", {"node", testing + "/lectrix/node/app.mjs"}}};
}

class App {
public:
    App(const AppKind& kind, const std::string& script) {
        std::string t = (fs::temp_directory_path() / "velmora-lectrix-XXXXXX").string();
        // `mkdtemp` writes the directory's final name over the X's in `t`, so `t` is used only
        // after the call.
        if (::mkdtemp(t.data())) dir_ = t;
        velmora_base::Command cmd{.program = kind.argv[0]};
        cmd.args.assign(kind.argv.begin() + 1, kind.argv.end());
        cmd.arg("--log").arg((dir_ / "events.jsonl").string()).arg("--script").arg(script);
        peer_ = std::make_unique<PeerProcess>(cmd);
    }
    // The app is stopped before its directory goes, as it keeps its event log there.
    ~App() {
        peer_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return peer_->ok(); }
    std::uint16_t port() const { return static_cast<std::uint16_t>(peer_->port()); }
    // Parses the log from the start at each call, one JSON object per line; a line that isn't JSON
    // throws.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::ifstream f(dir_ / "events.jsonl");
        for (std::string l; std::getline(f, l);) out.push_back(nlohmann::json::parse(l));
        return out;
    }
    std::vector<nlohmann::json> messages() const {
        std::vector<nlohmann::json> out;
        for (auto& e : events())
            if (e["event"] == "message") out.push_back(e);
        return out;
    }
    // Waits (bounded) until the app has logged `n` events of `kind`.
    bool wait_for(const std::string& kind, std::size_t n = 1) const {
        // Looks every 10 ms for up to 20 seconds. The app logs on its own time, so an event may
        // come after the client's call has returned.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms)) {
            std::size_t got = 0;
            // The comparison adds 0 or 1, and reaching at least `n` is enough. Tests that need an
            // exact number check `messages()` afterwards.
            for (auto& e : events()) got += e["event"] == kind;
            if (got >= n) return true;
        }
        return false;
    }

private:
    fs::path dir_;
    std::unique_ptr<PeerProcess> peer_;
};

class LectrixApp : public ::testing::TestWithParam<AppKind> {};

TEST_P(LectrixApp, PairingOutcomes) {
    // The client listens first and says hello only when the app stays silent. Any first message
    // other than a deny counts as paired, and a deny on opening fails without a hello. The PIN
    // with a quote in it checks that the hello escapes it.
    struct Case {
        const char* name;
        const char* script;
        std::optional<std::string> pin;
        std::optional<std::string> error;  // nothing: paired
        bool hello;                        // a hello was sent
    } cases[] = {
        {"silent app, hello answered", R"({"on_open":"silent","on_hello":"context"})", "pi\"n", std::nullopt, true},
        {"app speaks first", R"({"on_open":"context"})", std::nullopt, std::nullopt, false},
        {"app speaks first with another message", R"({"on_open":"other"})", std::nullopt, std::nullopt, false},
        {"deny without a PIN", R"({"on_open":"silent","on_hello":"deny"})", std::nullopt,
         "Lectrix requires a PIN (set one in Settings)", true},
        {"deny with a PIN", R"({"on_open":"deny"})", "1234", "Lectrix rejected the PIN", false},
        {"silent throughout", R"({"on_open":"silent","on_hello":"silent"})", std::nullopt,
         "Lectrix did not respond to pairing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app(GetParam(), c.script);
        ASSERT_TRUE(app.ok());
        LectrixClient client("127.0.0.1", app.port(), c.pin);
        auto r = client.connect();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_FALSE(client.connected());
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(client.connected());
        }
        auto m = app.messages();
        // No hello may be sent when the app spoke first, so the log must then hold no message at
        // all.
        ASSERT_EQ(m.size(), c.hello ? 1u : 0u);
        if (c.hello) {
            EXPECT_EQ(m[0]["raw"], hello_message(c.pin));
            // The app logs the message as received and as its own JSON writer would put it; equal
            // texts mean the client's format matches byte for byte.
            EXPECT_EQ(m[0]["raw"], m[0]["canonical"]);
        }
    }
}

TEST_P(LectrixApp, TextEnterAndSequenceNumbers) {
    App app(GetParam(), R"({"on_open":"context","on_input":"context"})");
    ASSERT_TRUE(app.ok());
    LectrixClient client("127.0.0.1", app.port());
    // No socket yet: the first send dials.
    const std::string prefix = R"({"seq":1,"t":"input","text":")", suffix = R"(","v":1})";
    // Prefix and suffix take 29 + 8 = 37 bytes, so 88 x's make a payload of 125 bytes and 89 y's
    // one of 126, where the length form changes. The prefix is written with number 1 but fits all
    // five messages, as their numbers are single digits.
    const std::string texts[] = {
        std::string(125 - prefix.size() - suffix.size(), 'x'),  // 125-byte payload
        "\n",
        std::string(126 - prefix.size() - suffix.size(), 'y'),  // 126 bytes
        std::string(65536 - prefix.size() - suffix.size(), 'z'),  // 65,536 bytes
        "caf\xC3\xA9 \"quoted\" \\ tab\t \xF0\x9F\x98\x80",
    };
    ASSERT_TRUE(client.send_text(texts[0]));
    // Must give the same message as sending `texts[1]`, a newline, which the loop below compares
    // it with.
    ASSERT_TRUE(client.enter());
    ASSERT_TRUE(client.send_text(texts[2]));
    ASSERT_TRUE(client.send_text(texts[3]));
    ASSERT_TRUE(client.send_text(texts[4]));
    ASSERT_TRUE(app.wait_for("message", 5));
    auto m = app.messages();
    ASSERT_EQ(m.size(), 5u);
    // Zero means that the size isn't checked; the other entries confirm that the payloads really
    // sit on the limits between the length forms.
    const std::size_t sizes[] = {125, 0, 126, 65536, 0};
    for (std::size_t i = 0; i < m.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string raw = m[i]["raw"];
        EXPECT_EQ(raw, m[i]["canonical"]);  // byte for byte what Python's json writes
        // Numbers start at 1 and rise by one for each message, whether it came from `send_text` or
        // `enter`.
        EXPECT_EQ(raw, input_message(i + 1, texts[i]));
        if (sizes[i]) {
            EXPECT_EQ(raw.size(), sizes[i]);
        }
    }
    EXPECT_EQ(client.seq(), 5u);
}

TEST_P(LectrixApp, RepliesToInput) {
    {
        SCOPED_TRACE("deny closes the socket; the next send dials anew");
        App app(GetParam(), R"({"on_open":"context","on_input":"deny"})");
        ASSERT_TRUE(app.ok());
        LectrixClient client("127.0.0.1", app.port());
        ASSERT_TRUE(client.connect());
        // `send_text` waits for the app's reply, so the deny comes back as the result of this very
        // call.
        auto r = client.send_text("a");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Lectrix rejected input (PIN required or changed)");
        EXPECT_FALSE(client.connected());
        (void)client.send_text("b");
        // The app denies the second text as well, so that result is of no interest. The second
        // `open` event is what proves the new connection.
        EXPECT_TRUE(app.wait_for("open", 2));
    }
    {
        SCOPED_TRACE("a ping while the reply is awaited is answered");
        App app(GetParam(), R"({"on_open":"context","on_input":"ping_then_context"})");
        ASSERT_TRUE(app.ok());
        LectrixClient client("127.0.0.1", app.port());
        ASSERT_TRUE(client.connect());
        auto r = client.send_text("a");
        ASSERT_TRUE(r) << r.error();
        // The app logs the pong when it arrives, which may be after the client's call has
        // returned, hence the wait.
        EXPECT_TRUE(app.wait_for("pong"));
        EXPECT_TRUE(client.connected());
    }
    {
        SCOPED_TRACE("a close instead of a reply");
        App app(GetParam(), R"({"on_open":"context","on_input":"close"})");
        ASSERT_TRUE(app.ok());
        LectrixClient client("127.0.0.1", app.port());
        ASSERT_TRUE(client.connect());
        auto r = client.send_text("a");
        ASSERT_FALSE(r);
        // The prefix shows that the text had gone out and the reply was missing; a write that
        // times out gives the bare system error.
        EXPECT_EQ(r.error(), "Lectrix reply failed: connection closed by phone");
        EXPECT_FALSE(client.connected());
    }
}

TEST_P(LectrixApp, NoTypedTextOrPinInTheLog) {
    // The app stays silent on opening, so the client has to send its PIN in a hello. Together with
    // `before` and the typed text, all three kinds of private text pass through the log.
    App app(GetParam(), R"({"on_open":"silent","on_hello":"context","before":"context-secret","on_input":"context"})");
    ASSERT_TRUE(app.ok());
    // Only the three calls run under the capture. Their results are checked after it has ended, so
    // a failed assertion can't leave the test with stderr still captured.
    testing::internal::CaptureStderr();
    LectrixClient client("127.0.0.1", app.port(), std::string("pin-secret"));
    auto c = client.connect();
    auto t = client.send_text("typed-secret");
    auto e = client.enter();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(e) << e.error();
    for (const char* secret : {"pin-secret", "typed-secret", "context-secret"})
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
    // Twelve is the length of "typed-secret". The log must still show that a message went out and
    // how long it was, so simply logging nothing wouldn't pass.
    EXPECT_NE(err.find(R"([lectrix] -> {"seq":1,"t":"input","text":"<12 bytes>","v":1})"), std::string::npos) << err;
    EXPECT_NE(err.find("[lectrix] no proactive pairing, sending hello"), std::string::npos) << err;
    EXPECT_NE(err.find(R"("before":"<14 bytes>")"), std::string::npos) << err;
    EXPECT_NE(err.find("[lectrix] paired with 127.0.0.1:" + std::to_string(app.port())), std::string::npos) << err;
}

// The display names contain a space and hyphens, which aren't valid in a parameterized test's
// name, so the suffix is chosen by position: index 0 is the Python server.
INSTANTIATE_TEST_SUITE_P(Servers, LectrixApp, ::testing::ValuesIn(app_kinds()),
                         [](const auto& info) { return info.index == 0 ? "python" : "node"; });

}  // namespace

}  // namespace lectrix_test
