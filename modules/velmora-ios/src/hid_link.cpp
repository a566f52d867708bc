// The Bluetooth HID bridge link: frames, the handshake, the serial port (a small
// termios layer) and the search for a dongle among the serial ports.

#include "velmora_ios/hid.hpp"

#include "unique_fd.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/byte_order.hpp"
#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/utf8.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

namespace velmora_ios::hid {

using detail::Clock;
using detail::wait_ready;
using velmora_base::os_error_text;

namespace {

// These are the values of a frame's direction byte. pack_frame writes kToDongle, and the session
// accepts only replies that carry kToHost, so a frame of our own coming back is not taken for an
// answer.
constexpr std::uint8_t kToDongle = 1;
constexpr std::uint8_t kToHost = 2;
constexpr std::size_t kReadBuffer = 8192;
// 4 tag bytes + 1 direction byte + 4 sequence bytes = 9; the text starts at this offset.
constexpr std::size_t kHeader = 9;  // tag, direction, sequence number

void log_line(std::string_view tag, const std::string& text) {
    std::cerr << "[" + std::string(tag) + "] " + text + "\n" << std::flush;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// AES-128-CBC without OpenSSL's padding: the frame's padding is ours to write and
// to check, after the tag.
std::expected<std::string, std::string> aes_cbc(bool encrypt, std::string_view in, const LinkKeys& keys) {
    // Fetched once: looking the cipher up by name on every frame costs more than the
    // frame's AES itself.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    // The smart pointer frees the context on each return path, the failing ones included.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, keys.key.data(), keys.iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        return std::unexpected(std::string("cipher unavailable"));
    // With padding off, OpenSSL accepts only whole 16-byte blocks. pack_frame pads to that size
    // and decode_frame checks it before calling. Decrypted output still carries its padding bytes,
    // which decode_frame removes.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The spare block covers the most OpenSSL may write beyond the input length; the resize below
    // cuts the string to what was really produced.
    std::string out(in.size() + 16, '\0');
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        return std::unexpected(std::string("cipher failed"));
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

std::string duration(Clock::duration d) {
    return velmora_base::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// ---- the serial port: raw 8N1 at 115,200 baud, no flow control

std::expected<detail::UniqueFd, std::string> open_serial(const std::string& path) {
    // O_NONBLOCK is what lets write_all and read_line keep their deadlines: a call that cannot
    // proceed returns EAGAIN and the wait happens in wait_ready. O_NOCTTY stops the port from
    // becoming the process's controlling terminal, and O_CLOEXEC keeps it out of programs started
    // later.
    detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error_text(errno));
    // Exclusive use: another opener of the tty is refused while we hold it.
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(os_error_text(errno));
    termios t{};
    if (::tcgetattr(fd.get(), &t) != 0) return std::unexpected(os_error_text(errno));
    ::cfmakeraw(&t);
    // CSIZE is a mask over the character-size bits, so it has to be cleared before CS8 is set.
    // Stop bits and hardware flow control are cleared here because cfmakeraw leaves them as the
    // port had them.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines, so a missing carrier does not matter, and CREAD turns
    // the receiver on.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // At least one byte per read: with no minimum a tty reads 0 bytes when nothing is
    // waiting, which looks like the end of the port. Waits go through poll instead.
    t.c_cc[VMIN] = 1;
    // No timer between bytes, so timing rests on the poll deadlines alone.
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 || ::tcsetattr(fd.get(), TCSANOW, &t) != 0)
        return std::unexpected(os_error_text(errno));
    return fd;
}

// TIOCMBIS sets the named line and leaves the others as they are. One call per line means a
// refusal of DTR does not keep RTS from being raised.
void raise_control_lines(int fd) {
    // Some adapters (and pseudo-terminals) have no modem lines: failures are fine.
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIS, &dtr);
    (void)::ioctl(fd, TIOCMBIS, &rts);
}

// Writes first and polls only when the port takes nothing. The deadline is a fixed point in time
// covering the whole buffer, so partial writes do not extend the wait.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // EAGAIN, EINTR and a write of 0 bytes all fall through to the wait below; other errors
        // end the write.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(os_error_text(errno));
        const int ready = wait_ready(fd, POLLOUT, deadline);
        if (ready < 0) return std::unexpected(os_error_text(errno));
        // A timeout sets no errno, so ETIMEDOUT is named here to give the caller a system-style
        // text like the other failures.
        if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
    }
    return {};
}

}  // namespace

// ---- keys and frames

LinkKeys LinkKeys::builtin() {
    // Development values of the bridge firmware; a deployment sets its own.
    return LinkKeys{
        .key = {0x3c, 0x91, 0x5e, 0x07, 0xa2, 0x4f, 0xd8, 0x16, 0x6b, 0xe0, 0x29, 0x73, 0xc5, 0x0a, 0x9d, 0x44},
        .iv = {0x81, 0x2d, 0xf6, 0x39, 0x0c, 0x57, 0xba, 0x6e, 0x13, 0xc8, 0x95, 0x4a, 0xe7, 0x20, 0x7f, 0xd1},
        .tag = {'V', 'M', 'H', 'B'},
    };
}

// The environment variable replaces only the AES key; the IV and tag stay those of the argument.
// Applying it again to its own result gives the same keys, so connect and decode_frame can both
// call it. pack_frame does not, and encrypts with exactly the keys it is given.
LinkKeys load_key(const LinkKeys& keys) {
    const char* env = std::getenv("UART_HID_KEY");
    if (!env) return keys;
    const std::string_view hex = velmora_base::trim(env);
    // Digits go into a copy, so a bad character halfway through drops the partly filled key and
    // the argument is returned unchanged.
    LinkKeys out = keys;
    bool ok = hex.size() == 32;
    for (std::size_t i = 0; ok && i < 16; ++i) {
        // Two digits make one byte, high half first: "3c" gives 3 << 4 | 12 = 60. The length test
        // above keeps both indexes inside the string.
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) ok = false;
        else out.key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (ok) return out;
    log_line("hid", "UART_HID_KEY is not 32 hex chars; using dev key");
    return keys;
}

// Builds tag, direction, little-endian sequence number, text and padding, then encrypts and
// encodes them. The line ending is not included; write_line adds it.
std::string pack_frame(std::uint32_t seq, std::string_view text, const LinkKeys& keys) {
    std::string plain(keys.tag.begin(), keys.tag.end());
    plain.push_back(static_cast<char>(kToDongle));
    std::uint8_t le[4];
    velmora_base::store_le32(le, seq);
    plain.append(reinterpret_cast<const char*>(le), 4);
    plain.append(text);
    // "AUTH" makes 9 + 4 = 13 bytes and gets 3 bytes of value 3. A text of 7 characters makes 16
    // and gets 16 more, so the last byte is a pad count in every frame and the reader can rely on
    // it.
    const std::size_t pad = 16 - plain.size() % 16;  // a whole block when already aligned
    plain.append(pad, static_cast<char>(pad));
    auto cipher = aes_cbc(true, plain, keys);
    return "$" + velmora_base::base64_encode(cipher ? *cipher : std::string());
}

// ---- reading lines and frames

LineReader::LineReader(int fd) : fd_(fd) { buffer_.reserve(kReadBuffer); }
// The reader owns its descriptor. Leaving -1 behind keeps the moved-from object's destructor from
// closing a descriptor that now belongs to this one.
LineReader::LineReader(LineReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
LineReader& LineReader::operator=(LineReader&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far is closed first, or it would leak when overwritten.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}
LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns a line with its '\n', an empty optional when the deadline passes, or an error when the
// port fails. Bytes of an unfinished line stay in buffer_ after a timeout, and the next call
// continues from them.
std::expected<std::optional<std::string>, std::string> LineReader::read_line(Clock::time_point deadline) {
    std::size_t scanned = 0;
    for (;;) {
        if (auto lf = buffer_.find('\n', scanned); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf + 1);
            // One read may bring several lines; what follows the first stays buffered and is
            // served by later calls without touching the port.
            buffer_.erase(0, lf + 1);
            return line;
        }
        // Everything up to here is known to hold no '\n', so the next search covers only new
        // bytes.
        scanned = buffer_.size();
        char piece[kReadBuffer];
        const ssize_t n = ::read(fd_, piece, sizeof piece);
        if (n > 0) {
            buffer_.append(piece, static_cast<std::size_t>(n));
            continue;
        }
        // A tty whose other end went away reads as the end: no more bytes will come.
        if (n == 0) return std::unexpected(std::string("serial read failed: the port was closed"));
        // EAGAIN just means nothing is waiting yet, and EINTR that a signal cut the call short;
        // both go on to the wait.
        if (errno != EAGAIN && errno != EINTR) return std::unexpected("serial read failed: " + os_error_text(errno));
        const int ready = wait_ready(fd_, POLLIN, deadline);
        if (ready < 0) return std::unexpected("serial read failed: " + os_error_text(errno));
        if (ready == 0) return std::optional<std::string>();
    }
}

// Undoes pack_frame step by step and checks each layer before using it: line form, base64, block
// length, tag, padding, then UTF-8. The direction is only reported, and callers decide whether to
// accept it.
std::expected<Frame, std::string> decode_frame(std::string_view raw_line, const LinkKeys& settings) {
    std::string line = velmora_base::lossy_utf8(raw_line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.starts_with('$')) return std::unexpected(std::string("frame does not start with '$'"));
    auto cipher = velmora_base::base64_decode(std::string_view(line).substr(1));
    if (!cipher) return std::unexpected("bad base64: " + cipher.error());
    // CBC without padding works on whole blocks only, so 24 bytes are refused. Refusing an empty
    // result also guarantees at least 16 bytes of plaintext for the tag and last-byte reads below.
    if (cipher->empty() || cipher->size() % 16 != 0)
        return std::unexpected("bad ciphertext length " + std::to_string(cipher->size()));
    const LinkKeys keys = load_key(settings);
    auto plain = aes_cbc(false, *cipher, keys);
    if (!plain) return std::unexpected(plain.error());
    const std::string& p = *plain;
    // The tag first: a wrong key shows here, before its garbage padding would.
    if (p.compare(0, 4, reinterpret_cast<const char*>(keys.tag.data()), 4) != 0)
        return std::unexpected(std::string("MAGIC mismatch (wrong key or not our device)"));
    // The cast to an unsigned byte keeps values above 127 from turning into huge sizes on
    // platforms where char is signed.
    const std::size_t pad = static_cast<std::uint8_t>(p.back());
    // The size test keeps the text length below from wrapping around: a 16-byte plaintext has room
    // for at most 7 pad bytes after the 9-byte header, which means an empty text.
    if (pad < 1 || pad > 16 || p.size() < kHeader + pad ||
        !std::all_of(p.end() - static_cast<std::ptrdiff_t>(pad), p.end(),
                     [&](char c) { return static_cast<std::uint8_t>(c) == pad; }))
        return std::unexpected(std::string("bad PKCS7 padding"));
    Frame f;
    f.direction = static_cast<std::uint8_t>(p[4]);
    f.seq = velmora_base::load_le32(reinterpret_cast<const std::uint8_t*>(p.data() + 5));
    // With 16 bytes and a pad of 3 this takes 16 - 9 - 3 = 4 characters from offset 9.
    f.text = p.substr(kHeader, p.size() - kHeader - pad);
    if (const auto at = velmora_base::utf8::find_invalid(f.text))
        return std::unexpected("reply is not utf-8: invalid utf-8 sequence from index " + std::to_string(*at));
    return f;
}

std::expected<Frame, std::string> read_frame(LineReader& reader, std::chrono::milliseconds limit,
                                             const LinkKeys& settings) {
    // One deadline covers all the lines read here, so a stream of blank lines cannot stretch the
    // limit. The first line that is not blank settles the result, even if decoding it fails.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto got = reader.read_line(deadline);
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(std::string("reply timeout"));
        // A line of nothing but white space, Unicode's included, carries no frame.
        if (velmora_base::utf8::trim(velmora_base::lossy_utf8(**got)).empty()) continue;
        return decode_frame(**got, settings);
    }
}

// Expects "OK DEV " (7 characters) followed by fields in free order, for example "OK DEV MAC=AA
// MODEL=m1 VER=2". Unknown fields are ignored, a repeated one takes its last value, and a field
// with nothing after '=' counts as present but empty.
std::optional<AuthReply> parse_auth_reply(std::string_view text) {
    if (text.size() < 7 || !text.starts_with("OK DEV ")) return std::nullopt;
    std::optional<std::string> mac, model, version;
    for (auto field : velmora_base::split_whitespace(text.substr(7))) {
        if (field.size() < 4) continue;
        if (field.starts_with("MAC=")) mac = std::string(field.substr(4));
        else if (field.starts_with("MODEL=")) model = std::string(field.substr(6));
        else if (field.starts_with("VER=")) version = std::string(field.substr(4));
    }
    // All three must have been seen; otherwise the reply does not count as a successful handshake.
    if (!mac || !model || !version) return std::nullopt;
    return AuthReply{*mac, *model, *version};
}

// ---- ports

std::expected<std::vector<SerialPortInfo>, std::string> list_serial_ports() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<SerialPortInfo> out;
    fs::directory_iterator it("/sys/class/tty", ec);
    if (ec) return std::unexpected("/sys/class/tty: " + ec.message());
    for (const auto& entry : it) {
        // Only ttys with a device behind them are ports; the rest are consoles and
        // pseudo-terminals.
        if (!fs::exists(entry.path() / "device", ec)) continue;
        out.push_back({"/dev/" + entry.path().filename().string()});
    }
    // Directory order is unspecified, so sorting makes the result repeatable. It compares text,
    // which puts ttyACM10 before ttyACM2.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port_name < b.port_name; });
    return out;
}

// Selects by name alone and keeps the input order: ttyACM0 stays, ttyUSB0 and ttyS0 are skipped.
// The skipped names are logged so a missing bridge can be explained.
std::vector<SerialPortInfo> cdc_acm_ports(const std::vector<SerialPortInfo>& ports) {
    std::vector<SerialPortInfo> kept;
    std::vector<std::string> skipped;
    for (const auto& p : ports) {
        if (p.port_name.find("usbmodem") != std::string::npos || p.port_name.find("ttyACM") != std::string::npos)
            kept.push_back(p);
        else
            skipped.push_back(p.port_name);
    }
    if (!skipped.empty()) {
        const auto names = velmora_base::join(skipped, ", ");
        log_line("hid-detect", kept.empty() ? "no CDC-ACM port found; skipped [" + names + "]"
                                            : "skipping non-CDC-ACM port(s): [" + names + "]");
    }
    return kept;
}

// ---- the session

HidSession::HidSession(HidSession&& o) noexcept
    : port_(std::move(o.port_)),
      mac_(std::move(o.mac_)),
      model_(std::move(o.model_)),
      version_(std::move(o.version_)),
      fd_(std::exchange(o.fd_, -1)),
      reader_(std::move(o.reader_)),
      keys_(o.keys_),
      limits_(o.limits_),
      seq_(o.seq_) {
    // A moved-from optional still counts as holding a value, so it is reset to leave the old
    // session without a reader.
    o.reader_.reset();
}

HidSession& HidSession::operator=(HidSession&& o) noexcept {
    if (this != &o) {
        // The old port descriptor is closed here; the old reader's duplicate is closed by the
        // reader's own move assignment or by the optional being emptied.
        if (fd_ >= 0) ::close(fd_);
        port_ = std::move(o.port_);
        mac_ = std::move(o.mac_);
        model_ = std::move(o.model_);
        version_ = std::move(o.version_);
        fd_ = std::exchange(o.fd_, -1);
        reader_ = std::move(o.reader_);
        o.reader_.reset();
        keys_ = o.keys_;
        limits_ = o.limits_;
        seq_ = o.seq_;
    }
    return *this;
}

// Closes only the writing descriptor; the reader closes its duplicate itself.
HidSession::~HidSession() {
    if (fd_ >= 0) ::close(fd_);
}

// Every outgoing line passes through here. It uses keys_, which connect has already resolved, and
// a fresh write limit per line. seq_ is left alone: only replies change it.
std::expected<void, std::string> HidSession::write_line(std::uint32_t seq, std::string_view text) {
    // Bytes a line holds are few; a port that takes none of them within the limit
    // is as broken as one that fails.
    auto w = write_all(fd_, pack_frame(seq, text, keys_) + "\r\n", Clock::now() + limits_.write);
    if (!w) return std::unexpected("serial write failed: " + w.error());
    return {};
}

// Opens the port and repeats AUTH until a reply proves both the key and the device. Failures after
// the port is opened close it through the local objects' destructors.
std::expected<HidSession, std::string> HidSession::connect(std::string port, const LinkKeys& keys, HidLimits limits) {
    auto fd = open_serial(port);
    if (!fd) return std::unexpected("open " + port + ": " + fd.error());
    raise_control_lines(fd->get());
    HidSession s;
    s.port_ = std::move(port);
    s.keys_ = load_key(keys);
    s.limits_ = limits;
    // Reader and session each close a descriptor of their own, so one port needs two. A duplicate
    // shares the open file's status flags, so reads through it are non-blocking as well.
    const int clone = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    if (clone < 0) return std::unexpected("clone port: " + os_error_text(errno));
    s.reader_.emplace(clone);
    // Ownership moves only once the duplicate exists; until then the local fd closes the port on
    // an early return.
    s.fd_ = fd->release();
    s.seq_ = 0;
    // A failed write ends the attempts at once, while a missing, undecodable or misdirected reply
    // leads to another try. A silent port therefore costs about auth_attempts times auth_reply.
    for (int attempt = 0; attempt < limits.auth_attempts; ++attempt) {
        if (auto w = s.write_line(s.seq_, "AUTH"); !w) return std::unexpected(w.error());
        auto reply = read_frame(*s.reader_, limits.auth_reply, s.keys_);
        if (!reply || reply->direction != kToHost) continue;
        // The number is adopted before the text is parsed, so a retry after an unsuitable reply
        // already uses the one the device sent.
        s.seq_ = reply->seq;
        if (auto auth = parse_auth_reply(reply->text)) {
            s.mac_ = std::move(auth->mac);
            s.model_ = std::move(auth->model);
            s.version_ = std::move(auth->version);
            return s;
        }
    }
    return std::unexpected("AUTH failed on " + s.port_ + ": not our device or wrong key");
}

// Sends one command and waits for one reply, whose sequence number is kept for the next command.
// The number is never counted up here, so a second send must not start before the first has
// returned.
std::expected<std::string, std::string> HidSession::send(std::string_view text) {
    if (auto w = write_line(seq_, text); !w) return std::unexpected(w.error());
    auto reply = read_frame(*reader_, limits_.reply, keys_);
    // Without a usable reply the session's number may no longer match the device's, so it is
    // renewed for the next command. This command is not sent again, and the caller gets the
    // original error, not the outcome of the resync.
    if (!reply) {
        (void)resync();
        return std::unexpected(reply.error());
    }
    if (reply->direction != kToHost) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", reply->direction);
        return std::unexpected("unexpected frame direction " + std::string(hex) + " on " + port_);
    }
    seq_ = reply->seq;
    return std::move(reply->text);
}

// Repeats the handshake starting from sequence number 0, as connect does. seq_ changes only on
// success, so a failed resync leaves the session as it was.
std::expected<void, std::string> HidSession::resync() {
    for (int attempt = 0; attempt < limits_.resync_attempts; ++attempt) {
        if (auto w = write_line(0, "AUTH"); !w) return std::unexpected(w.error());
        auto reply = read_frame(*reader_, limits_.auth_reply, keys_);
        if (!reply || reply->direction != kToHost) continue;
        auto auth = parse_auth_reply(reply->text);
        // The address must equal the one learned in connect; another bridge answering on the same
        // port is not accepted into this session.
        if (auth && auth->mac == mac_) {
            seq_ = reply->seq;
            return {};
        }
    }
    return std::unexpected("resync AUTH failed on " + port_);
}

// Probes the candidates in the order the lister gave them and stops at the first that completes
// the handshake. A failed listing, no candidates and no answering bridge all return an empty
// optional; the log tells them apart.
std::optional<HidSession> detect_first(const LinkKeys& keys, const PortLister& lister, HidLimits limits) {
    const auto start = Clock::now();
    auto ports = lister();
    if (!ports) {
        log_line("hid-detect", "listing ports failed: " + ports.error());
        return std::nullopt;
    }
    const auto candidates = cdc_acm_ports(*ports);
    std::vector<std::string> names;
    for (const auto& p : candidates) names.push_back(p.port_name);
    log_line("hid-detect", "probing " + std::to_string(candidates.size()) + " port(s): [" +
                               velmora_base::join(names, ", ") + "]");
    for (const auto& p : candidates) {
        const auto probe = Clock::now();
        // A rejected probe has closed its port by the time connect returns, so nothing stays open
        // while the next one is tried.
        auto s = HidSession::connect(p.port_name, keys, limits);
        if (s) {
            log_line("hid-detect", p.port_name + " AUTH ok in " + duration(Clock::now() - probe) + " (MAC " + s->mac() + ")");
            log_line("hid-detect", "bridge found after " + duration(Clock::now() - start));
            // The session can only be moved, not copied, because it declares its own move
            // operations; this hands the open descriptors to the caller.
            return std::move(*s);
        }
        log_line("hid-detect", p.port_name + " rejected in " + duration(Clock::now() - probe) + ": " + s.error());
    }
    log_line("hid-detect", "no bridge on any port after " + duration(Clock::now() - start));
    return std::nullopt;
}

}  // namespace velmora_ios::hid
