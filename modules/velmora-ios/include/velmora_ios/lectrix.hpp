#pragma once
// The client of the Lectrix keyboard app: while the app is the phone's keyboard it
// serves a WebSocket on device port 8787 and types what it receives. The client
// dials it (through the USB forward's local port, or the phone's Wi-Fi address),
// pairs with an optional PIN and sends text and Enter as compact JSON messages.
//
// Everything here blocks: callers run it on the blocking pool, one operation at a
// time (the shared slot's lock). Every wait is bounded (`LectrixLimits`).
// Diagnostics are "[lectrix]" lines on standard error; typed text, the PIN and the
// app's context text never appear in them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_ios::lectrix {

/// Every wait of the client; the defaults are the real values.
struct LectrixLimits {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds handshake_read{2000};
    std::chrono::milliseconds first_message{500};  // the app speaking first after the upgrade
    std::chrono::milliseconds pairing_reply{2000};
    std::chrono::milliseconds reply{2000};  // a refusal after an input message
    std::chrono::milliseconds send{2000};   // a write the phone does not take
};

/// A message from the app. `before` is the text in front of the cursor (Context).
struct Msg {
    enum class Kind { Deny, Context, Other };
    Kind kind = Kind::Other;
    std::string before;
    bool operator==(const Msg&) const = default;
};

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

/// Largest frame payload accepted from the app.
inline constexpr std::uint64_t kMaxFrame = 1u << 20;

/// One client frame: final, masked with `mask`, length in the shortest form.
std::string encode_frame(Opcode opcode, std::string_view payload, const std::uint8_t (&mask)[4]);

/// `{"v":1,"t":"hello","pin":"..."}` (an empty PIN when there is none).
std::string hello_message(const std::optional<std::string>& pin);
/// `{"seq":N,"t":"input","text":"...","v":1}`.
std::string input_message(std::uint64_t seq, std::string_view text);
/// A message as it may be logged: the values of "text", "pin" and "before" (at any
/// depth) become "<N bytes>"; anything but a JSON object is only "<N bytes>".
std::string redact_for_log(std::string_view message);
/// The app's text frame classified.
Msg classify(std::string_view text);

/// A frame from the app, its payload unmasked.
struct InFrame {
    std::uint8_t opcode = 0;
    std::string payload;
};
/// Takes the first whole frame out of `buffer`; nothing while the buffer holds only
/// part of one (it stays there). A frame longer than `kMaxFrame` fails with "frame
/// too large" as soon as its header is in.
std::expected<std::optional<InFrame>, std::string> take_frame(std::string& buffer);

/// Reads the next message from `fd`, taking whole frames out of `buffer` first and
/// keeping partial ones there. Pings are answered; a close frame is an error. Nothing
/// when no message came within `wait`. Errors: "frame too large", "connection closed
/// by phone", "connection closed", a socket error's text.
std::expected<std::optional<Msg>, std::string> read_msg(int fd, std::string& buffer, std::chrono::milliseconds wait,
                                                        std::chrono::milliseconds send_limit = std::chrono::seconds(2));
/// Writes one frame (fresh mask) within `limit`; the error is the socket's text.
std::expected<void, std::string> write_frame(int fd, Opcode opcode, std::string_view payload,
                                             std::chrono::milliseconds limit = std::chrono::seconds(2));

class LectrixClient {
public:
    LectrixClient(std::string host, std::uint16_t port, std::optional<std::string> pin = std::nullopt,
                  LectrixLimits limits = {});
    LectrixClient(const LectrixClient&) = delete;
    LectrixClient& operator=(const LectrixClient&) = delete;
    ~LectrixClient();

    /// Closes any socket, dials, upgrades to a WebSocket on "/ws" and pairs.
    std::expected<void, std::string> connect();
    /// Sends an input message and waits up to 2 s for a refusal.
    std::expected<void, std::string> send_text(std::string_view text);
    /// Sends the Enter message (a line feed) without waiting.
    std::expected<void, std::string> enter();
    /// Sends `payload` (dialing first when there is no socket, re-dialing once when
    /// the live socket fails), then waits for a refusal when `wait`.
    std::expected<void, std::string> send_payload(std::string_view payload, bool wait);

    /// "Lectrix requires a PIN (set one in Settings)" without a PIN, "Lectrix rejected
    /// the PIN" with one.
    static std::string deny_error(const std::optional<std::string>& pin);

    bool connected() const { return fd_ >= 0; }
    std::uint64_t seq() const { return seq_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    std::expected<void, std::string> dial();
    std::expected<void, std::string> pair();
    void close_socket();

    std::string host_;
    std::uint16_t port_;
    std::optional<std::string> pin_;
    LectrixLimits limits_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t seq_ = 0;
};

}  // namespace velmora_ios::lectrix
