#pragma once
// Writers of the bridge command language: every iPhone input action as one text line
// ("TAP 960,540", "K ENTER", ...) that the Bluetooth HID bridge performs as it is, or
// that the tunnel performs after `tunnel::parse_bridge_command`. Pure: no device work.
//
// Positions given to the writers are screen fractions; the lines carry them in a
// 0..1920 square on both axes.
//
// Then the link to the bridge dongle: a USB serial port (115,200 baud, 8N1) over
// which each command line and each reply travels as one encrypted frame line
// ("$" + Base64 of AES-128-CBC, CR LF). `HidSession` is one open, authenticated link;
// `detect_first` finds a dongle among the serial ports. Everything of the link
// blocks: run it on the blocking pool. Diagnostic lines are "[hid]" and
// "[hid-detect]"; none shows the key.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_ios::hid {

/// The pointer space of the lines: 0 is the left/top edge, 1920 the right/bottom one.
inline constexpr std::uint32_t kBridgeSpace = 1920;
/// The longest text one "TEXT" line carries.
inline constexpr std::size_t kTextChunk = 58;

/// A fraction as a bridge coordinate: NaN and negatives give 0, 1.0 and above 1920.
std::uint32_t bridge_coord(double fraction);

/// "TAP x,y".
std::string map_tap(double x, double y);
/// "MDOWN x,y", "M x,y" or "MUP x,y" for "down", "move", "up" (exact); any other
/// action fails with "unknown touch action: {}".
std::expected<std::string, std::string> map_touch(std::string_view action, double x, double y);
/// "SWIPE x1,y1,x2,y2,ms" with the duration clamped to 1..10000.
std::string map_swipe(std::uint64_t ms, double x1, double y1, double x2, double y2);
/// "SCROLL dx,dy", each amount clamped to -1..1 and scaled to -500..500.
std::string map_scroll(double dx, double dy);
/// "K {name}" for an Android key code the bridge knows; otherwise
/// "no HID key mapping for Android keycode {}".
std::expected<std::string, std::string> map_key(std::uint32_t android_keycode);
/// "KEY {name}" for "home", "back", "power", "recents", "volume_up", "volume_down"
/// (exact); otherwise "unknown button: {}".
std::expected<std::string, std::string> map_button(std::string_view name);
/// "TEXT {}" lines of at most 58 characters each, from the printable ASCII of `text`
/// (everything else is dropped); empty when nothing printable is left.
std::vector<std::string> map_text(std::string_view text);

/// One line of a gesture and the pause to keep after it (zero for none).
using GestureStep = std::pair<std::string, std::chrono::milliseconds>;
/// The slow drag up from the bottom edge that opens the app switcher: 15 steps.
std::vector<GestureStep> app_switcher_gesture();

/// The message for a bridge error reply, given the reply's text after "ERR".
std::string map_hid_error(std::string_view code);

// ---- the link

/// The link's secrets: the AES-128 key, the fixed IV and the four-byte tag that
/// opens every plaintext. A setting of the program; both ends hold the same values.
struct LinkKeys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
    std::array<std::uint8_t, 4> tag{};

    /// The development values the bridge firmware ships with.
    static LinkKeys builtin();
    bool operator==(const LinkKeys&) const = default;
};

/// `keys` with the key taken from UART_HID_KEY when it holds exactly 32 hex digits
/// (after trimming). Set but invalid: one line "[hid] UART_HID_KEY is not 32 hex
/// chars; using dev key" and `keys` unchanged. The IV and tag always come from `keys`.
LinkKeys load_key(const LinkKeys& keys);

/// The frame line of a command (direction 1) without its CR LF: "$" and the Base64
/// of the encrypted tag, direction, little-endian `seq`, text and PKCS#7 padding.
std::string pack_frame(std::uint32_t seq, std::string_view text, const LinkKeys& keys);

/// A decrypted frame.
struct Frame {
    std::uint32_t seq = 0;
    std::uint8_t direction = 0;  // 1 Mac to dongle, 2 dongle to Mac
    std::string text;
};

/// One frame line from the dongle (its CR LF may be left on) decrypted and checked.
/// Errors: "frame does not start with '$'", "bad base64: {}", "bad ciphertext length
/// {}", "MAGIC mismatch (wrong key or not our device)", "bad PKCS7 padding", "reply is
/// not utf-8: {}". `keys` go through `load_key` first.
std::expected<Frame, std::string> decode_frame(std::string_view line, const LinkKeys& keys);

/// A buffered line reader over a file descriptor it owns (the serial port's second
/// handle), with an 8,192-byte read buffer. Reads wait through `poll`, never longer
/// than the caller's deadline.
class LineReader {
public:
    explicit LineReader(int fd);
    LineReader(LineReader&&) noexcept;
    LineReader& operator=(LineReader&&) noexcept;
    ~LineReader();

    /// The next line with its line feed; nothing when `deadline` passed first (a
    /// partial line stays buffered); an error text for a failed read or a closed port.
    std::expected<std::optional<std::string>, std::string> read_line(std::chrono::steady_clock::time_point deadline);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
};

/// Reads lines until one frame within `limit`: blank lines are skipped; any other
/// line that is not a frame fails. Errors: "serial read failed: {}", "frame does not
/// start with '$'", "bad base64: {}", "bad ciphertext length {}", "MAGIC mismatch
/// (wrong key or not our device)", "bad PKCS7 padding", "reply is not utf-8: {}",
/// "reply timeout". `keys` go through `load_key` first.
std::expected<Frame, std::string> read_frame(LineReader& reader, std::chrono::milliseconds limit,
                                             const LinkKeys& keys);

/// The fields of an AUTH reply "OK DEV MAC=... MODEL=... VER=...".
struct AuthReply {
    std::string mac, model, version;
    bool operator==(const AuthReply&) const = default;
};
/// All three fields, in any order among others; nothing otherwise.
std::optional<AuthReply> parse_auth_reply(std::string_view text);

/// A serial port of the system.
struct SerialPortInfo {
    std::string port_name;  // its path, such as "/dev/ttyACM0"
    bool operator==(const SerialPortInfo&) const = default;
};
/// The serial ports the kernel reports (the tty devices in sysfs that have a device
/// behind them), sorted by name.
std::expected<std::vector<SerialPortInfo>, std::string> list_serial_ports();
using PortLister = std::function<std::expected<std::vector<SerialPortInfo>, std::string>()>;

/// The CDC-ACM ports among `ports`, in order: names containing "usbmodem" (how macOS
/// names them) or "ttyACM" (how Linux does). Writes a "[hid-detect]" line naming the
/// skipped ones, if any.
std::vector<SerialPortInfo> cdc_acm_ports(const std::vector<SerialPortInfo>& ports);

/// The waits of the link; the defaults are the real values.
struct HidLimits {
    std::chrono::milliseconds auth_reply{800};
    int auth_attempts = 4;
    int resync_attempts = 3;
    std::chrono::milliseconds reply{1500};
    std::chrono::milliseconds write{1500};  // a port that takes no bytes
};

/// One open, authenticated link to a dongle. Single owner; dropping it closes the port.
class HidSession {
public:
    /// Opens `port` for exclusive use, raises DTR and RTS, and authenticates (up to 4
    /// AUTH attempts of 800 ms). Errors: "open {port}: {error}", "clone port: {}",
    /// "serial write failed: {}", "AUTH failed on {port}: not our device or wrong key".
    static std::expected<HidSession, std::string> connect(std::string port, const LinkKeys& keys = LinkKeys::builtin(),
                                                          HidLimits limits = {});

    HidSession(HidSession&&) noexcept;
    HidSession& operator=(HidSession&&) noexcept;
    ~HidSession();

    /// Sends one command line and returns the dongle's reply text (an "ERR ..." reply
    /// included). A failed read resyncs before its error is returned. Errors: "serial
    /// write failed: {}", the read errors of `read_frame`, "unexpected frame direction
    /// 0x{} on {port}".
    std::expected<std::string, std::string> send(std::string_view text);
    /// Runs the handshake again on the open port (up to 3 attempts); "resync AUTH
    /// failed on {port}" when the dongle never answers with its MAC.
    std::expected<void, std::string> resync();

    const std::string& port() const { return port_; }
    const std::string& mac() const { return mac_; }
    const std::string& model() const { return model_; }
    const std::string& version() const { return version_; }
    std::uint32_t seq() const { return seq_; }

private:
    HidSession() = default;
    std::expected<void, std::string> write_line(std::uint32_t seq, std::string_view text);

    std::string port_, mac_, model_, version_;
    int fd_ = -1;  // the port; the reader holds a second handle to it
    std::optional<LineReader> reader_;
    LinkKeys keys_;
    HidLimits limits_;
    std::uint32_t seq_ = 0;
};

/// Probes the CDC-ACM ports one after another and returns the first that
/// authenticates; nothing when none does. "[hid-detect]" lines tell how each went.
std::optional<HidSession> detect_first(const LinkKeys& keys = LinkKeys::builtin(),
                                       const PortLister& lister = list_serial_ports, HidLimits limits = {});

}  // namespace velmora_ios::hid
