// The bridge link: frames checked against openssl's own AES and Base64, the frame
// reader over a pipe, and whole sessions with a stand-in dongle (testing/bridge,
// python3-serial and python3-cryptography) on a socat pseudo-terminal pair.

#include "velmora_ios/hid.hpp"

#include "peer_process.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/byte_order.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hid_link_test {

namespace fs = std::filesystem;
namespace hid = velmora_ios::hid;
using namespace std::chrono_literals;

namespace {

// Lowercase, high nibble first: byte 0x1F gives "1f". The key tests compare against this text, so
// the case of the digits matters.
std::string hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto c : b) out += {d[c >> 4], d[c & 15]};
    return out;
}

// mkdtemp replaces the six X characters inside `t` itself, which is why the buffer must be mutable
// and why the path is built from `t` after the call. On failure the result is an empty path.
fs::path temp_dir(const char* stem) {
    std::string t = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    return ::mkdtemp(t.data()) ? fs::path(t) : fs::path();
}

// A file that cannot be opened reads as an empty string, so Dongle::frames() can be called before
// the log exists and simply finds no frames.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- frames

// Decrypts a frame line with the openssl command: an AES and Base64 of its own.
std::string openssl_decrypt(const std::string& line, const hid::LinkKeys& keys) {
    // The leading '$' is dropped because it is not part of the Base64. The stream is a temporary,
    // so the file is flushed and closed at the end of the statement, before openssl opens it.
    const fs::path dir = temp_dir("velmora-hid-openssl");
    std::ofstream(dir / "frame") << line.substr(1);
    // -nopad leaves the padding bytes in the output, so the caller can check them one by one; -A
    // makes openssl take the Base64 as one line.
    velmora_base::Command cmd{.program = "openssl",
                              .args = {"enc", "-d", "-aes-128-cbc", "-nopad", "-base64", "-A", "-K", hex(keys.key),
                                       "-iv", hex(keys.iv), "-in", (dir / "frame").string()},
                              .in = velmora_base::Stdio::null};
    auto out = velmora_base::block_on(velmora_base::run_output(cmd));
    fs::remove_all(dir);
    // A failure here does not stop the test. The empty string returned then fails the caller's
    // length check, with openssl's own message already reported.
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    return out ? out->out : std::string();
}

// The plain text is 4 tag bytes, 1 direction byte, the sequence number in 4 bytes and then the
// text, padded to a multiple of 16. "AUTH" gives 9 + 4 = 13 bytes, so 3 bytes of padding and 16 in
// all; the 63-character TEXT line gives 72, so 8 of padding and 80 in all.
TEST(HidFrames, PackedFramesDecryptWithOpenssl) {
    const auto keys = hid::LinkKeys::builtin();
    struct Case {
        std::uint32_t seq;
        std::string text;
        std::size_t cipher_bytes;
    } cases[] = {
        {0, "AUTH", 16},
        {7, std::string(23, 'x'), 48},  // 9 + 23 = 32: a whole block of padding
        {0x01020304, "TEXT " + std::string(58, 'a'), 80},
        {4294967295u, "", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string line = hid::pack_frame(c.seq, c.text, keys);
        ASSERT_EQ(line[0], '$');
        auto cipher = velmora_base::base64_decode(std::string_view(line).substr(1));
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), c.cipher_bytes);
        const std::string plain = openssl_decrypt(line, keys);
        ASSERT_EQ(plain.size(), c.cipher_bytes);
        EXPECT_EQ(plain.substr(0, 4), "VMHB");
        EXPECT_EQ(plain[4], '\x01');
        // The number sits in bytes 5 to 8, low byte first: 0x01020304 is stored as 04 03 02 01, so
        // a swapped order would show in that case.
        EXPECT_EQ(velmora_base::load_le32(reinterpret_cast<const std::uint8_t*>(plain.data() + 5)), c.seq);
        EXPECT_EQ(plain.substr(9, c.text.size()), c.text);
        // Each padding byte holds the padding's length. For the 23-character text that is 48 - 9 -
        // 23 = 16 bytes of value 16; an exact fit still gets a whole block, or the reader could
        // not tell text from padding.
        const std::size_t pad = c.cipher_bytes - 9 - c.text.size();
        EXPECT_EQ(plain.substr(9 + c.text.size()), std::string(pad, static_cast<char>(pad)));
    }
}

// A reply frame made with OpenSSL here, so every field can be wrong on purpose.
std::string reply_line(std::uint32_t seq, std::uint8_t dir, const std::string& text, const hid::LinkKeys& keys,
                       std::optional<char> last_byte = std::nullopt) {
    std::string p(keys.tag.begin(), keys.tag.end());
    p.push_back(static_cast<char>(dir));
    std::uint8_t le[4];
    velmora_base::store_le32(le, seq);
    p.append(reinterpret_cast<char*>(le), 4);
    p += text;
    // The result is 1 to 16, never 0. "OK DEV" makes 9 + 6 = 15 bytes, so the padding is a single
    // byte.
    const std::size_t pad = 16 - p.size() % 16;
    p.append(pad, static_cast<char>(pad));
    // Changed after padding and before encryption, so the frame stays well formed up to its last
    // byte. For "OK DEV" that byte is the whole padding, and the values 0 and 17 used below lie
    // just outside the valid 1 to 16.
    if (last_byte) p.back() = *last_byte;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, keys.key.data(), keys.iv.data());
    // `p` already carries its padding. Left on, OpenSSL would add a second block of its own, and
    // `out`, sized to `p`, would have no room for it.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(p.size(), '\0');
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()));
    // With padding off and a length that is a multiple of 16, the update call has already written
    // everything; this call adds no bytes and `m` ends as 0.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    return "$" + velmora_base::base64_encode(out) + "\r\n";
}

// Each input goes through a real pipe in one write, then one read_frame call must give either the
// good frame or an error that begins with the expected text. Blank lines, Unicode white space
// included, are skipped; any other line that does not begin with '$' is an error at once, even
// when a good frame follows it.
TEST(HidFrames, ReaderTable) {
    const auto keys = hid::LinkKeys::builtin();
    auto other = keys;
    // Only the key differs; the IV and the tag stay the same. The frame is therefore sound under
    // its own key, and its tag comes out wrong when read with the builtin one.
    other.key[0] ^= 0xFF;
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: a frame with text "OK DEV" and seq 5
        // When true, the write end is closed before reading, so the reader meets end of file
        // instead of an empty but open pipe.
        bool close = false;
    } cases[] = {
        {"blank lines before the frame", "\r\n  \r\n\n" + reply_line(5, 2, "OK DEV", keys), ""},
        {"lines of Unicode white space before the frame",
         "\xC2\xA0\r\n\xE2\x80\x83 \xE3\x80\x80\n\t\xC2\x85\xE2\x80\xA8\r\n" + reply_line(5, 2, "OK DEV", keys), ""},
        {"white space before the frame on its line", "\xC2\xA0" + reply_line(5, 2, "OK DEV", keys),
         "frame does not start with '$'"},
        {"a zero-width space is no white space", "\xE2\x80\x8B\r\n" + reply_line(5, 2, "OK DEV", keys),
         "frame does not start with '$'"},
        {"a log line before the frame", "boot: ready\r\n" + reply_line(5, 2, "OK DEV", keys),
         "frame does not start with '$'"},
        {"not base64", "$@@@@\r\n", "bad base64: "},
        {"ciphertext of 15 bytes", "$" + velmora_base::base64_encode(std::string(15, 'a')) + "\r\n",
         "bad ciphertext length 15"},
        {"no ciphertext", "$\r\n", "bad ciphertext length 0"},
        {"another key: the tag fails before the padding", reply_line(5, 2, "OK DEV", other),
         "MAGIC mismatch (wrong key or not our device)"},
        {"padding byte 0", reply_line(5, 2, "OK DEV", keys, '\0'), "bad PKCS7 padding"},
        {"padding byte 17", reply_line(5, 2, "OK DEV", keys, '\x11'), "bad PKCS7 padding"},
        {"text that is not UTF-8", reply_line(5, 2, "OK \xFF", keys), "reply is not utf-8: "},
        {"nothing at all", "", "reply timeout"},
        {"a partial line", "$abc", "reply timeout"},
        {"the port closed", "", "serial read failed: the port was closed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // Non-blocking on both ends: a reader that finds no data gets an error back from the
        // system instead of hanging the test.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
        // The order decides the outcome. With the write end still open, missing data ends in
        // "reply timeout"; with it closed first, the same empty input is a closed port. The other
        // cases close it only after the read.
        if (c.close) ::close(fds[1]);
        hid::LineReader reader(fds[0]);
        auto f = hid::read_frame(reader, 100ms, keys);
        if (!c.close) ::close(fds[1]);
        if (c.error.empty()) {
            ASSERT_TRUE(f) << f.error();
            EXPECT_EQ(f->seq, 5u);
            EXPECT_EQ(f->direction, 2);
            EXPECT_EQ(f->text, "OK DEV");
        } else {
            ASSERT_FALSE(f);
            // Compared as a prefix, because some messages, such as "bad base64: ", go on with a
            // detail that the table leaves out.
            EXPECT_TRUE(f.error().starts_with(c.error)) << f.error();
        }
    }
}

// One line decoded on its own: our own frames read back, with or without CR LF.
TEST(HidFrames, DecodeOneLine) {
    const auto keys = hid::LinkKeys::builtin();
    // The cases cover an empty text, a text spanning several cipher blocks and a two-byte UTF-8
    // character, which must survive as bytes.
    const std::string texts[] = {"", "AUTH", "TEXT " + std::string(58, 'a'), "caf\xC3\xA9"};
    for (const std::string& text : texts) {
        const std::string line = hid::pack_frame(41, text, keys);
        for (const std::string& form : {line, line + "\r\n", line + "\n"}) {
            auto f = hid::decode_frame(form, keys);
            ASSERT_TRUE(f) << f.error();
            EXPECT_EQ(f->seq, 41u);
            // Frames packed on our side carry direction 1 and the dongle's replies carry 2.
            // decode_frame accepts both; it is the session's send that refuses a reply with
            // direction 1.
            EXPECT_EQ(f->direction, 1);
            EXPECT_EQ(f->text, text);
        }
    }
    auto reply = hid::decode_frame(reply_line(5, 2, "OK DEV", keys), keys);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "OK DEV");
    // Unlike read_frame, which skips blank lines while it waits, decode_frame is given exactly one
    // line and reports a blank one as an error.
    auto blank = hid::decode_frame("  \r\n", keys);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "frame does not start with '$'");
}

// The environment belongs to the whole process, so the variable is cleared at the start, to be
// independent of the caller's shell, and again at the end, to leave nothing behind for later
// tests.
TEST(HidFrames, KeyOverride) {
    const auto keys = hid::LinkKeys::builtin();
    ::unsetenv("UART_HID_KEY");
    testing::internal::CaptureStderr();
    EXPECT_EQ(hid::load_key(keys), keys);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ::setenv("UART_HID_KEY", "  00112233445566778899AABBCCddeeff\n", 1);
    testing::internal::CaptureStderr();
    auto custom = hid::load_key(keys);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // White space around the value is ignored and the digits may be of either case. The override
    // replaces the key alone; the IV and the tag stay those of the keys passed in.
    EXPECT_EQ(hex(custom.key), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(custom.iv, keys.iv);
    EXPECT_EQ(custom.tag, keys.tag);

    // Too short, the right length with a last character that is no hex digit, and one byte too
    // long. Each falls back to the given keys as a whole, with no partial use of the value.
    for (const char* bad : {"0011", "00112233445566778899aabbccddeefg", "00112233445566778899aabbccddeeff00"}) {
        ::setenv("UART_HID_KEY", bad, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hid::load_key(keys), keys);
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[hid] UART_HID_KEY is not 32 hex chars; using dev key\n");
        // The warning must not print the key that is used instead.
        EXPECT_EQ(err.find(hex(keys.key)), std::string::npos);
    }
    ::unsetenv("UART_HID_KEY");
}

// MAC, MODEL and VER must all be present, in any order. Unknown fields and extra spaces are passed
// over, the last of two equal fields wins, and an empty value still counts as present. The "OK
// DEV" prefix is case-sensitive and must stand as words of its own, so "OK DEVMAC=a" does not
// match.
TEST(HidFrames, AuthReplies) {
    using A = hid::AuthReply;
    struct Case {
        std::string text;
        std::optional<A> want;
    } cases[] = {
        {"OK DEV MAC=AA:BB MODEL=VB-1 VER=1.4", A{"AA:BB", "VB-1", "1.4"}},
        {"OK DEV VER=2 X=1 MODEL=m  MAC=m1 MAC=m2", A{"m2", "m", "2"}},
        {"OK DEV MAC= MODEL= VER=", A{"", "", ""}},
        {"OK DEV MAC=AA MODEL=VB-1", std::nullopt},
        {"OK DEV", std::nullopt},
        {"OK DEVMAC=a MODEL=b VER=c", std::nullopt},
        {"ok dev MAC=a MODEL=b VER=c", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hid::parse_auth_reply(c.text), c.want) << c.text;
}

// Ports are chosen by file name, whatever their directory, and keep their order. That is what lets
// a pseudo-terminal linked as cu.usbmodem in a temporary directory pass for a real port in the
// session tests.
TEST(HidFrames, CdcAcmPorts) {
    using P = hid::SerialPortInfo;
    testing::internal::CaptureStderr();
    auto kept = hid::cdc_acm_ports({P{"/dev/ttyS0"}, P{"/dev/cu.usbmodem1101"}, P{"/dev/ttyACM0"},
                                    P{"/tmp/x/cu.usbmodemTEST"}, P{"/dev/ttyUSB0"}});
    EXPECT_EQ(kept, (std::vector<P>{P{"/dev/cu.usbmodem1101"}, P{"/dev/ttyACM0"}, P{"/tmp/x/cu.usbmodemTEST"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hid-detect] skipping non-CDC-ACM port(s): [/dev/ttyS0, /dev/ttyUSB0]\n");
    testing::internal::CaptureStderr();
    // When ports were listed but none is kept, a single message of another form replaces the usual
    // one; an empty list, checked next, prints nothing.
    EXPECT_TRUE(hid::cdc_acm_ports({P{"/dev/ttyS1"}}).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[hid-detect] no CDC-ACM port found; skipped [/dev/ttyS1]\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(hid::cdc_acm_ports({}).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The system's own list reads without failing (what it holds depends on the machine).
    EXPECT_TRUE(hid::list_serial_ports().has_value());
}

// ---- sessions with the stand-in dongle

// Waits for a dongle that answers: a reply that came after its attempt's limit would
// be taken as the answer to the next line. Ten times the real limits, for loaded
// machines.
constexpr hid::HidLimits kPatient{.auth_reply = 8s, .reply = 15s};

// A socat pseudo-terminal pair: our end linked as DIR/cu.usbmodem<name>, the other
// end as DIR/<name>.peer.
class PtyPair {
public:
    PtyPair(const fs::path& dir, const std::string& name) {
        ours_ = dir / ("cu.usbmodem" + name);
        theirs_ = dir / (name + ".peer");
        // raw and echo=0 matter on both ends: a terminal in its default mode could change the CR
        // LF line ends and send each frame back to its writer.
        velmora_base::Command cmd{.program = "socat",
                                  .args = {"pty,raw,echo=0,link=" + ours_.string(),
                                           "pty,raw,echo=0,link=" + theirs_.string()}};
        socat_ = std::make_unique<PeerProcess>(cmd, "");
        // socat makes the links some time after it starts, so this polls for up to 20 s and
        // returns as soon as both exist. On a timeout the constructor still completes, and ok()
        // tells the caller.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms))
            if (fs::exists(ours_) && fs::exists(theirs_)) return;
    }
    bool ok() const { return fs::exists(ours_) && fs::exists(theirs_); }
    std::string ours() const { return ours_.string(); }
    std::string theirs() const { return theirs_.string(); }
    // May be called twice, since resetting an empty pointer does nothing. Dongle relies on this:
    // its destructor calls kill() even after kill_socat().
    void kill() { socat_.reset(); }

private:
    fs::path ours_, theirs_;
    std::unique_ptr<PeerProcess> socat_;
};

// A scripted dongle on one end of a PtyPair, with its links and its log in a temporary directory
// of its own. Tests must check ok() first, then open port() as the session's side, and can read
// back through frames() what the dongle received.
class Dongle {
public:
    explicit Dongle(const std::string& script = "{}", const std::string& name = "TEST")
        : dir_(temp_dir("velmora-hid")), pty_(dir_, name) {
        // Without the pair there is no port to serve, so `peer_` stays null and ok() returns
        // false.
        if (!pty_.ok()) return;
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/bridge/dongle.py", "--port",
                                           pty_.theirs(), "--log", (dir_ / "dongle.jsonl").string(), "--script",
                                           script}};
        peer_ = std::make_unique<PeerProcess>(cmd);
    }
    // The dongle goes first, then its terminal, then the directory that holds the links and the
    // log. The error_code form of remove_all reports a failure without throwing, which a
    // destructor must not do.
    ~Dongle() {
        peer_.reset();
        pty_.kill();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return peer_ && peer_->ok(); }
    std::string port() const { return pty_.ours(); }
    const fs::path& dir() const { return dir_; }
    void kill_socat() { pty_.kill(); }
    // The frames logged once there are `n` of them (the dongle logs on its own time).
    std::vector<nlohmann::json> frames_at_least(std::size_t n) const {
        // Polls for up to 10 s. On a timeout it returns the frames there are, so the caller's own
        // count check fails and shows the number.
        auto got = frames();
        for (auto end = std::chrono::steady_clock::now() + 10s; got.size() < n && std::chrono::steady_clock::now() < end;
             got = frames())
            std::this_thread::sleep_for(20ms);
        return got;
    }
    // The log holds one JSON object per line and is read from the start on every call, so the
    // result is a fresh snapshot.
    std::vector<nlohmann::json> frames() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(read_text(dir_ / "dongle.jsonl"));
        for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
        return out;
    }

private:
    // The declaration order is needed: members are initialized in this order, and `pty_` is built
    // from `dir_`.
    fs::path dir_;
    PtyPair pty_;
    std::unique_ptr<PeerProcess> peer_;
};

// A command carries the number of the last reply, and the reply's number is one higher. AUTH goes
// out as 0 and is answered with 1, TAP goes as 1, K ENTER as 2 and TEXT as 3, whose answer leaves
// the session at 4.
TEST(HidSession, ConnectSendAndSequenceNumbers) {
    Dongle dongle(R"({"replies": {"K ENTER": "ERR BUSY"}})");
    ASSERT_TRUE(dongle.ok());
    auto s = hid::HidSession::connect(dongle.port(), hid::LinkKeys::builtin(), kPatient);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->mac(), "AA:BB:CC:00:11:22");
    EXPECT_EQ(s->model(), "VB-1");
    EXPECT_EQ(s->version(), "1.4");
    EXPECT_EQ(s->seq(), 1u);
    auto tap = s->send("TAP 960,540");
    ASSERT_TRUE(tap) << tap.error();
    EXPECT_EQ(*tap, "OK");
    auto key = s->send("K ENTER");
    ASSERT_TRUE(key) << key.error();
    // An ERR reply is still a successful send: the exchange worked, and the dongle's answer is
    // handed to the caller as text.
    EXPECT_EQ(*key, "ERR BUSY");
    auto text = s->send("TEXT " + std::string(58, 'q'));
    ASSERT_TRUE(text);
    EXPECT_EQ(s->seq(), 4u);
    auto frames = dongle.frames();
    ASSERT_EQ(frames.size(), 4u);
    const char* texts[] = {"AUTH", "TAP 960,540", "K ENTER", nullptr};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i]["event"], "frame");
        EXPECT_EQ(frames[i]["dir"], 1);
        EXPECT_EQ(frames[i]["seq"], i);  // each command carries the last reply's number
        if (texts[i]) {
            EXPECT_EQ(frames[i]["text"], texts[i]);
        }
    }
}

// connect repeats AUTH until a usable answer comes and gives up after four tries. A reply that
// lacks a field or is encrypted with another key counts the same as silence, so the three failing
// cases share one error message.
TEST(HidSession, HandshakeOutcomes) {
    auto other_key = hid::LinkKeys::builtin();
    // One flipped bit in the last key byte is enough to make the replies unreadable.
    other_key.key[15] ^= 1;
    struct Case {
        const char* name;
        std::string script;
        std::size_t auth_frames;
        bool ok;
    } cases[] = {
        {"AUTH answered the third time", R"({"auth_answer_on": 3})", 3, true},
        {"fields in another order", R"({"auth_reply": "OK DEV X=1 VER=9 MAC=M MODEL=Z"})", 1, true},
        {"no VER is no answer", R"({"auth_reply": "OK DEV MAC=M MODEL=Z"})", 4, false},
        {"silence", R"({"silent": true})", 4, false},
        {"a dongle with another key", R"({"reply_key": ")" + hex(other_key.key) + R"("})", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dongle dongle(c.script);
        ASSERT_TRUE(dongle.ok());
        // The unanswered attempts of the third-time case wait a shorter limit; a
        // dongle that never answers rightly, the real one.
        auto limits = kPatient;
        // Two unanswered attempts cost 2 x 3 s = 6 s here, against 2 x 8 s = 16 s with the patient
        // limit.
        if (c.ok && c.auth_frames > 1) limits.auth_reply = 3s;
        if (!c.ok) limits.auth_reply = hid::HidLimits{}.auth_reply;
        auto s = hid::HidSession::connect(dongle.port(), hid::LinkKeys::builtin(), limits);
        if (c.ok) {
            ASSERT_TRUE(s) << s.error();
            EXPECT_EQ(s->seq(), 1u);  // the reply's number: the AUTH's (0) plus one
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), "AUTH failed on " + dongle.port() + ": not our device or wrong key");
        }
        // The helper waits for at least this many frames and the test then asks for exactly that
        // many, so an extra AUTH already in the log fails too.
        EXPECT_EQ(dongle.frames_at_least(c.auth_frames).size(), c.auth_frames);
    }
}

// Each script spoils the exchange for "TAP 1,1" in one way, after a handshake that must succeed.
// An empty `error` means that the send itself has to succeed.
TEST(HidSession, SendFailuresResyncAndTheSessionGoesOn) {
    struct Case {
        const char* name;
        std::string script;
        std::string error;
    } cases[] = {
        {"blank lines before the reply", R"({"before_reply": ["", "  "]})", ""},
        {"a log line before the reply", R"({"before_reply": ["dongle: key down"]})", "frame does not start with '$'"},
        {"a wrong direction", R"({"direction": 1})", "unexpected frame direction 0x1 on "},
        {"bad padding", R"({"bad_padding": true})", "bad PKCS7 padding"},
        {"no reply", R"({"ignore": ["TAP 1,1"]})", "reply timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dongle dongle(c.script);
        ASSERT_TRUE(dongle.ok());
        auto limits = kPatient;
        // This case has to sit out the whole reply limit, so it uses the default one rather than
        // the patient 15 s.
        if (c.error == "reply timeout") limits.reply = hid::HidLimits{}.reply;
        auto s = hid::HidSession::connect(dongle.port(), hid::LinkKeys::builtin(), limits);
        ASSERT_TRUE(s) << s.error();
        auto r = s->send("TAP 1,1");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, "OK");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        if (c.error.starts_with("unexpected")) {
            EXPECT_EQ(r.error(), c.error + dongle.port());
        }
        auto frames = dongle.frames();
        // A failed read resyncs: AUTH with sequence number 0 follows the command.
        if (!c.error.starts_with("unexpected")) {
            // Frame 0 is the AUTH from connect, frame 1 the command and frame 2 the resync. More
            // may follow if the resync itself is repeated, hence "at least".
            ASSERT_GE(frames.size(), 3u);
            EXPECT_EQ(frames[2]["text"], "AUTH");
            EXPECT_EQ(frames[2]["seq"], 0);
        }
        // After a lost reply the resync leaves the session usable for the next line.
        if (c.error != "reply timeout") continue;
        auto again = s->send("K ENTER");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, "OK");
    }
}

TEST(HidSession, PortGoneAndMissingPort) {
    {
        Dongle dongle;
        ASSERT_TRUE(dongle.ok());
        auto s = hid::HidSession::connect(dongle.port(), hid::LinkKeys::builtin(), kPatient);
        ASSERT_TRUE(s) << s.error();
        // The terminal goes away under an open session. Whether the loss shows when writing the
        // command or when reading the reply depends on timing, so both errors are accepted.
        dongle.kill_socat();
        auto r = s->send("TAP 1,1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("serial write failed: ") || r.error().starts_with("serial read failed: "))
            << r.error();
    }
    // The system's error is passed on with the path and the error number, here ENOENT, and no AUTH
    // is involved.
    auto missing = hid::HidSession::connect("/nonexistent/cu.usbmodemX");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open /nonexistent/cu.usbmodemX: No such file or directory (os error 2)");
}

TEST(HidSession, DetectFirstPassesASilentPortAndFindsTheDongle) {
    const fs::path dir = temp_dir("velmora-hid-silent");
    // Nothing is attached to the peer end of this pair, so the port opens normally but no AUTH
    // sent to it is ever answered.
    PtyPair silent(dir, "SILENT");
    ASSERT_TRUE(silent.ok());
    Dongle dongle("{}", "TEST");
    ASSERT_TRUE(dongle.ok());
    // /dev/ttyS0 is filtered out by name before any probing, which is why the log below speaks of
    // 2 ports and not 3. The silent port comes before the dongle to show that a rejected port does
    // not end the search.
    const std::vector<hid::SerialPortInfo> ports = {{"/dev/ttyS0"}, {silent.ours()}, {dongle.port()}};
    testing::internal::CaptureStderr();
    auto found = hid::detect_first(hid::LinkKeys::builtin(), [&] { return ports; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(found) << err;
    EXPECT_EQ(found->port(), dongle.port());
    EXPECT_NE(err.find("[hid-detect] skipping non-CDC-ACM port(s): [/dev/ttyS0]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[hid-detect] probing 2 port(s): [" + silent.ours() + ", " + dongle.port() + "]\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("[hid-detect] " + silent.ours() + " rejected in "), std::string::npos) << err;
    EXPECT_NE(err.find(": AUTH failed on " + silent.ours() + ": not our device or wrong key\n"), std::string::npos);
    EXPECT_NE(err.find("[hid-detect] " + dongle.port() + " AUTH ok in "), std::string::npos) << err;
    // The pattern spans the line break, so it also checks that the "bridge found" line directly
    // follows the dongle's "AUTH ok" line.
    EXPECT_NE(err.find(" (MAC AA:BB:CC:00:11:22)\n[hid-detect] bridge found after "), std::string::npos) << err;
    fs::remove_all(dir);
}

// Two ways to end without a bridge. A failed listing prints only its reason and probes nothing; an
// empty list counts as a search of 0 ports and ends with the "no bridge" line.
TEST(HidSession, DetectFirstWithoutABridge) {
    testing::internal::CaptureStderr();
    auto none = hid::detect_first(hid::LinkKeys::builtin(), [] {
        // The return type is spelled out because a lambda returning a bare std::unexpected would
        // not say which value type the result has.
        return std::expected<std::vector<hid::SerialPortInfo>, std::string>(std::unexpected("no sysfs"));
    });
    EXPECT_FALSE(none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[hid-detect] listing ports failed: no sysfs\n");
    testing::internal::CaptureStderr();
    none = hid::detect_first(hid::LinkKeys::builtin(), [] { return std::vector<hid::SerialPortInfo>{}; });
    EXPECT_FALSE(none);
    const auto err = testing::internal::GetCapturedStderr();
    // Only the beginning is compared, as the line goes on with an elapsed time that differs from
    // run to run.
    EXPECT_TRUE(err.starts_with("[hid-detect] probing 0 port(s): []\n[hid-detect] no bridge on any port after ")) << err;
}

}  // namespace

}  // namespace hid_link_test
