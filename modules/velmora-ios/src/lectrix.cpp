// The Lectrix keyboard-app client and the WebSocket subset it speaks (RFC 6455:
// masked client frames, the three length forms, ping/pong, close).

#include "velmora_ios/lectrix.hpp"

#include "unique_fd.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/byte_order.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_core/json.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>

namespace velmora_ios::lectrix {

using detail::Clock;
using detail::wait_ready;
using velmora_base::os_error_text;

namespace {

constexpr std::size_t kHandshakePiece = 1024;
// Checked before each read rather than after it, so the response can grow to at most 16384 + 1024
// = 17408 bytes.
constexpr std::size_t kMaxHandshake = 16384;
constexpr std::size_t kReadPiece = 4096;

// The line is joined into one string first, so it reaches the stream as a single insertion, and is
// flushed at once.
void log_line(const std::string& text) { std::cerr << "[lectrix] " + text + "\n" << std::flush; }

// Fresh random bytes for masks and the handshake key.
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
    std::array<std::uint8_t, N> out{};
    if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) {
        // OpenSSL's generator is seeded from the kernel; should it ever refuse, the
        // kernel's own source is the fallback, never a fixed value.
        std::random_device rd;
        for (auto& b : out) b = static_cast<std::uint8_t>(rd());
    }
    return out;
}

// Replaces the value under `text`, `pin` or `before` at any depth with its size, so
// {"text":"hello"} becomes {"text":"<5 bytes>"}. Strings under other keys are logged as they
// stand, so a new message field with private content must be added to this list.
void redact(nlohmann::ordered_json& j) {
    if (j.is_object()) {
        for (auto& [key, value] : j.items()) {
            if (key == "text" || key == "pin" || key == "before") {
                // A value that is not a string is measured by its JSON form, and is replaced as a
                // whole, with everything nested in it.
                const std::size_t n = value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size();
                value = "<" + std::to_string(n) + " bytes>";
            } else {
                redact(value);
            }
        }
    } else if (j.is_array()) {
        for (auto& v : j) redact(v);
    }
}

std::string address_text(const sockaddr* sa) {
    char host[NI_MAXHOST] = {}, serv[NI_MAXSERV] = {};
    const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

// Writes all of `bytes` before `deadline`; a phone that stops reading fails the
// write with a time-out instead of holding the caller (and its lock) for ever.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    // One send may take only part of the bytes, so this goes on until nothing is left. On failure
    // a part may already be on its way, and the stream can no longer be used for frames.
    while (!bytes.empty()) {
        const int ready = wait_ready(fd, POLLOUT, deadline);
        if (ready < 0) return std::unexpected(os_error_text(errno));
        if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // signal that would end the process. MSG_DONTWAIT leaves the waiting to `wait_ready`,
        // which knows the deadline.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // Goes back to waiting. The deadline is a fixed point in time, so retries do not
            // extend it.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A frame header in `b`: its length, or nothing while incomplete.
struct Header {
    std::size_t size = 0;  // header bytes, mask included
    std::uint64_t length = 0;
    bool masked = false;
    std::uint8_t opcode = 0;
};
// Needs 2, 4 or 10 bytes depending on the length form and reports nothing until they are there.
// The bytes 0x81 0x05 give opcode 1, length 5, size 2 and no mask. The mask's four bytes are
// counted in `size` but may not have arrived yet; `take_frame` waits for them along with the
// payload.
std::optional<Header> parse_header(std::string_view b) {
    if (b.size() < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    Header h;
    h.opcode = p[0] & 0x0F;
    h.masked = (p[1] & 0x80) != 0;
    h.length = p[1] & 0x7F;
    h.size = 2;
    // The 7-bit values 126 and 127 are markers for a 16-bit or 64-bit length that follows. The
    // second test has to be an `else`: a 16-bit length that happens to be 127 would otherwise be
    // taken for the other marker.
    if (h.length == 126) {
        if (b.size() < 4) return std::nullopt;
        h.length = velmora_base::load_be16(p + 2);
        h.size = 4;
    } else if (h.length == 127) {
        if (b.size() < 10) return std::nullopt;
        h.length = velmora_base::load_be64(p + 2);
        h.size = 10;
    }
    if (h.masked) h.size += 4;
    return h;
}

}  // namespace

// ---- pure parts

std::string encode_frame(Opcode opcode, std::string_view payload, const std::uint8_t (&mask)[4]) {
    // Builds a complete single-frame message: the 0x80 in the first byte marks it as final, the
    // 0x80 in the second says that a mask follows.
    std::string out;
    // The longest header is 2 + 8 + 4 = 14 bytes.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t n = payload.size();
    // Uses the shortest form that fits, as the protocol demands. A payload of 5 bytes gives the
    // length byte 0x85; one of 200 bytes gives 0xFE followed by 0x00 0xC8.
    if (n <= 125) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        std::uint8_t len[2];
        velmora_base::store_be16(len, static_cast<std::uint16_t>(n));
        out.push_back(static_cast<char>(0x80 | 126));
        out.append(reinterpret_cast<const char*>(len), 2);
    } else {
        std::uint8_t len[8];
        velmora_base::store_be64(len, n);
        out.push_back(static_cast<char>(0x80 | 127));
        out.append(reinterpret_cast<const char*>(len), 8);
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    // XOR with the repeating four-byte mask is its own inverse, so `take_frame` unmasks with the
    // same operation.
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

// The `pin` key is sent even when no PIN is set. The value goes through the JSON writer, so quotes
// or backslashes in a PIN cannot break the message.
std::string hello_message(const std::optional<std::string>& pin) {
    std::string out = R"({"v":1,"t":"hello","pin":)";
    velmora_base::append_json_string(out, pin.value_or(""));
    out += '}';
    return out;
}

// Sequence 3 with the text hi gives {"seq":3,"t":"input","text":"hi","v":1}. The text is escaped,
// which also lets `enter` pass a bare newline.
std::string input_message(std::uint64_t seq, std::string_view text) {
    std::string out = R"({"seq":)" + std::to_string(seq) + R"(,"t":"input","text":)";
    velmora_base::append_json_string(out, text);
    out += R"(,"v":1})";
    return out;
}

// Turns a message into something fit for the log, in either direction. Invalid UTF-8 is replaced
// before parsing, because writing the JSON out again would throw on it.
std::string redact_for_log(std::string_view message) {
    // Redacting and writing recurse once per level: the depth-limited reader keeps a
    // message nested without end from the phone off the stack.
    auto j = velmora_core::json::parse(velmora_base::lossy_utf8(message));
    // What is not a JSON object cannot be redacted by key, so only its size is shown and none of
    // its content.
    if (!j || !j->is_object()) return "<" + std::to_string(message.size()) + " bytes>";
    redact(*j);
    return j->dump();
}

// Only `deny` and `context` are told apart. Broken JSON, a missing or non-string `t` and unknown
// types all give a default `Msg` rather than an error, so an unfamiliar message does not end the
// connection.
Msg classify(std::string_view text) {
    // The phone's messages are read with the depth limit of every JSON we read.
    auto parsed = velmora_core::json::parse(text);
    if (!parsed || !parsed->is_object()) return {};
    const auto& j = *parsed;
    auto t = j.find("t");
    if (t == j.end() || !t->is_string()) return {};
    if (*t == "deny") return {Msg::Kind::Deny, {}};
    if (*t == "context") {
        // A context message without a usable `before` still counts as context, with empty text.
        auto before = j.find("before");
        return {Msg::Kind::Context, before != j.end() && before->is_string() ? before->get<std::string>() : ""};
    }
    return {};
}

// Has three outcomes: an error for an oversized frame, nothing while the frame is incomplete, or
// the frame, unmasked and removed from the buffer. In the first two cases the buffer is left
// untouched, so the caller can append more bytes and ask again.
std::expected<std::optional<InFrame>, std::string> take_frame(std::string& buffer) {
    auto h = parse_header(buffer);
    if (!h) return std::nullopt;
    // Refused on the header alone: nothing is buffered for a frame we will not take.
    if (h->length > kMaxFrame) return std::unexpected(std::string("frame too large"));
    // The length was bounded just above, before it enters this sum. With a 2-byte header and
    // length 5, nothing is taken until 7 bytes are there.
    if (buffer.size() < h->size + h->length) return std::nullopt;
    InFrame frame{.opcode = h->opcode, .payload = buffer.substr(h->size, h->length)};
    if (h->masked) {
        // The mask is the last four bytes of the header. `key` points into `buffer`, so unmasking
        // has to come before the erase.
        const auto* key = reinterpret_cast<const std::uint8_t*>(buffer.data() + h->size - 4);
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    }
    // Bytes past this frame belong to the next one and stay for the next call.
    buffer.erase(0, h->size + h->length);
    return frame;
}

// ---- frames on a socket

std::expected<void, std::string> write_frame(int fd, Opcode opcode, std::string_view payload,
                                             std::chrono::milliseconds limit) {
    // Each frame gets a new mask, which the protocol requires to be unpredictable.
    const auto mask = random_bytes<4>();
    // `encode_frame` takes a reference to a built-in array, which a `std::array` does not convert
    // to.
    const std::uint8_t m[4] = {mask[0], mask[1], mask[2], mask[3]};
    return write_all(fd, encode_frame(opcode, payload, m), Clock::now() + limit);
}

// Returns one message per call: an error when the stream is finished or broken, nothing when
// `wait` runs out, otherwise the message. Frames left over, whole or partial, remain in `buffer`,
// so the same buffer must be passed for as long as the connection lasts.
std::expected<std::optional<Msg>, std::string> read_msg(int fd, std::string& buffer, std::chrono::milliseconds wait,
                                                        std::chrono::milliseconds send_limit) {
    // Set once for the whole call, so a phone that keeps sending pings cannot prolong the wait.
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Uses up buffered frames before touching the socket. A frame may have arrived together
        // with the handshake or an earlier message, and waiting for new bytes would then miss it.
        for (;;) {
            auto frame = take_frame(buffer);
            if (!frame) return std::unexpected(frame.error());
            if (!*frame) break;
            const std::string& payload = (*frame)->payload;
            switch ((*frame)->opcode) {
            case 9:
                // A ping is answered with its own payload, as the protocol asks, and does not
                // count as a message: the `continue` goes on to the next buffered frame.
                if (auto pong = write_frame(fd, Opcode::Pong, payload, send_limit); !pong)
                    return std::unexpected(pong.error());
                continue;
            case 1: {
                log_line("<- " + redact_for_log(payload));
                return classify(velmora_base::lossy_utf8(payload));
            }
            // The descriptor is not closed here; the client's methods do that when they get the
            // error.
            case 8:
                return std::unexpected(std::string("connection closed by phone"));
            default:
                // Frames of other kinds, a pong for example, are returned as a default message, so
                // callers see them as an answer that is not a denial.
                return Msg{};
            }
        }
        const int ready = wait_ready(fd, POLLIN, deadline);
        if (ready < 0) return std::unexpected(os_error_text(errno));
        if (ready == 0) return std::nullopt;
        char piece[kReadPiece];
        const ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
        // Zero bytes after the socket was reported readable means that the other side has closed
        // the stream.
        if (n == 0) return std::unexpected(std::string("connection closed"));
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        buffer.append(piece, static_cast<std::size_t>(n));
    }
}

// ---- the client

LectrixClient::LectrixClient(std::string host, std::uint16_t port, std::optional<std::string> pin,
                             LectrixLimits limits)
    : host_(std::move(host)), port_(port), pin_(std::move(pin)), limits_(limits) {}

LectrixClient::~LectrixClient() { close_socket(); }

// May be called repeatedly: the -1 marks that there is no socket, and `send_payload` takes it as
// the sign to dial. Leftover bytes in `buffer_` are dropped by `connect`, not here.
void LectrixClient::close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The same denial means a wrong PIN if one was sent and a missing PIN if none was.
std::string LectrixClient::deny_error(const std::optional<std::string>& pin) {
    return pin ? "Lectrix rejected the PIN" : "Lectrix requires a PIN (set one in Settings)";
}

// Resolves the host, connects, performs the HTTP upgrade and only then stores the socket in `fd_`.
// Each phase has its own limit except name resolution, which blocks for as long as the resolver
// takes.
std::expected<void, std::string> LectrixClient::dial() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    if (int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected("resolve " + host_ + ": " + (rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc)));
    if (!found) return std::unexpected("host " + host_ + " resolved to no address");
    // Frees the address list on every return below; `found` is used until the connect is done.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    const std::string where = address_text(found->ai_addr);
    auto refused = [&](int err) {
        return std::unexpected("connect " + where + ": " + os_error_text(err) +
                               " - is the Lectrix keyboard active on the phone?");
    };

    // The local owner closes the socket on each early return. Being non-blocking, the connect
    // returns at once and can be waited for with a limit.
    detail::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return refused(errno);
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return refused(errno);
        const int ready = wait_ready(fd.get(), POLLOUT, Clock::now() + limits_.connect);
        if (ready <= 0) return refused(ready == 0 ? ETIMEDOUT : errno);
        // A socket becomes writable when the connect fails as well as when it succeeds; only
        // SO_ERROR tells which.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return refused(err);
    }
    // Sends small frames at once instead of letting the kernel hold them back to merge with later
    // ones. The result is ignored because the connection works without it.
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The handshake key is 16 random bytes, sent as 24 base64 characters.
    const auto key = random_bytes<16>();
    const std::string request = "GET /ws HTTP/1.1\r\nHost: " + host_ + ":" + service +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                                velmora_base::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto sent = write_all(fd.get(), request, Clock::now() + limits_.send); !sent)
        return std::unexpected("send handshake: " + sent.error());

    std::string got;
    std::size_t end = std::string::npos;
    const auto deadline = Clock::now() + limits_.handshake_read;
    // The response may arrive in pieces, so the search for the blank line runs over everything
    // received so far. The deadline covers the whole response, not each read.
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        if (got.size() > kMaxHandshake) return std::unexpected(std::string("handshake response too large"));
        const int ready = wait_ready(fd.get(), POLLIN, deadline);
        if (ready <= 0) return std::unexpected("read handshake: " + os_error_text(ready == 0 ? EAGAIN : errno));
        char piece[kHandshakePiece];
        const ssize_t n = ::recv(fd.get(), piece, sizeof piece, 0);
        if (n == 0) return std::unexpected(std::string("connection closed during handshake"));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::unexpected("read handshake: " + os_error_text(errno));
        }
        got.append(piece, static_cast<std::size_t>(n));
    }
    const std::string_view head(got.data(), end);
    // The prefix "HTTP/1.1 101" is 12 characters long; any other status is reported with its first
    // line only.
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 101")) {
        auto first = head.substr(0, head.find("\r\n"));
        return std::unexpected("unexpected handshake response: " + velmora_base::lossy_utf8(first));
    }
    // Bytes behind the blank line are already WebSocket frames and would be lost if not kept. With
    // the blank line found at 120, they start at 124.
    buffer_ = got.substr(end + 4);
    // The last step, so a failed dial never leaves a half-open socket in `fd_`.
    fd_ = fd.release();
    return {};
}

// Lets the phone speak first and sends the hello only if it stays silent for `first_message`;
// after that a reply is required. Any message other than a denial counts as paired. Each failure
// closes the socket, so an unpaired connection is never used for input.
std::expected<void, std::string> LectrixClient::pair() {
    auto fail = [&](std::string e) -> std::expected<void, std::string> {
        close_socket();
        return std::unexpected(std::move(e));
    };
    auto first = read_msg(fd_, buffer_, limits_.first_message, limits_.send);
    if (!first) return fail(first.error());
    if (!*first) {
        log_line("no proactive pairing, sending hello");
        if (auto sent = write_frame(fd_, Opcode::Text, hello_message(pin_), limits_.send); !sent)
            return fail("send hello: " + sent.error());
        auto reply = read_msg(fd_, buffer_, limits_.pairing_reply, limits_.send);
        if (!reply) return fail(reply.error());
        if (!*reply) return fail("Lectrix did not respond to pairing");
        // The reply takes the place of the missing first message, so one check for a denial serves
        // both paths.
        first = std::move(reply);
    }
    if ((*first)->kind == Msg::Kind::Deny) return fail(deny_error(pin_));
    log_line("paired with " + host_ + ":" + std::to_string(port_));
    return {};
}

// Can be called at any time to start over. The buffer must be emptied, or the rest of the old
// stream would be read as frames of the new one.
std::expected<void, std::string> LectrixClient::connect() {
    log_line("connecting to " + host_ + ":" + std::to_string(port_) + " ...");
    close_socket();
    buffer_.clear();
    // dial() leaves the client without a socket when it fails.
    if (auto dialled = dial(); !dialled) {
        log_line("dial failed: " + dialled.error());
        return dialled;
    }
    log_line("websocket upgrade ok (" + host_ + ":" + std::to_string(port_) + ")");
    return pair();
}

// Dials if there is no socket, writes the payload and, if asked to, waits for a verdict. On return
// `fd_` is either a paired connection or -1.
std::expected<void, std::string> LectrixClient::send_payload(std::string_view payload, bool wait) {
    if (fd_ < 0) {
        log_line("no socket yet, dialing before send");
        if (auto c = connect(); !c) return c;
    }
    log_line("-> " + redact_for_log(payload));
    // A socket that died while idle often shows it only on writing, hence one new connection and a
    // second try. The payload goes out unchanged, with the same sequence number.
    if (auto w = write_frame(fd_, Opcode::Text, payload, limits_.send); !w) {
        log_line("send on live socket failed (" + w.error() + "), re-dialing once");
        close_socket();
        if (auto c = connect(); !c) return c;
        if (auto again = write_frame(fd_, Opcode::Text, payload, limits_.send); !again) {
            // A frame cut short leaves the stream unusable: the next send dials anew.
            close_socket();
            return again;
        }
    }
    if (!wait) return {};
    // Silence is not an error: if nothing arrives within `limits_.reply`, the input counts as
    // accepted. Only a broken stream or a denial fails the call.
    auto reply = read_msg(fd_, buffer_, limits_.reply, limits_.send);
    if (!reply) {
        log_line("reply read failed: " + reply.error());
        close_socket();
        return std::unexpected("Lectrix reply failed: " + reply.error());
    }
    if (*reply && (*reply)->kind == Msg::Kind::Deny) {
        // Closing makes the next send connect and pair again, which presents the PIN anew.
        close_socket();
        return std::unexpected(std::string("Lectrix rejected input (PIN required or changed)"));
    }
    return {};
}

// The number is raised before sending and is not taken back on failure. Reconnecting does not
// reset it, so numbers keep rising for the life of the client.
std::expected<void, std::string> LectrixClient::send_text(std::string_view text) {
    ++seq_;
    return send_payload(input_message(seq_, text), true);
}

// Enter is ordinary input consisting of a newline, sent without waiting for a reply.
std::expected<void, std::string> LectrixClient::enter() {
    ++seq_;
    return send_payload(input_message(seq_, "\n"), false);
}

}  // namespace velmora_ios::lectrix
