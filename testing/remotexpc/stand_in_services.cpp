// The stand-in's CoreDevice services. Written from the protocol descriptions: the
// RSD table answer, the display service starting a real RTP sender, the screen
// capture answering a PNG, the HID services decoding every event into the log, the
// pasteboard keeping the text it is given.

#include "stand_in.hpp"

#include "core_device_peer.hpp"

#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace stand_in {

using pellix::XPCFlag;
using pellix::XPCMessage;
using pellix::XPCObject;
using pellix::XpcDictionary;

// ---- small helpers

EventLog::EventLog(const std::string& path) : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {}
// The file is missing when the path was empty or `fopen` failed, and `fclose` must not be given a
// null pointer.
EventLog::~EventLog() {
    if (file_) std::fclose(file_);
}

// The line is built before the lock is taken, so threads only queue for the write itself. Two
// events logged at nearly the same moment can therefore appear in the file slightly out of the
// order of their "time" values.
void EventLog::event(const std::string& name, Json fields) {
    Json line = Json::object();
    line["time"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    line["event"] = name;
    // Fields keep the order they were given in, because `Json` is an ordered object. A field named
    // "time" or "event" would overwrite the value set above.
    for (auto& [k, v] : fields.items()) line[k] = v;
    // Some fields carry raw bytes from the host, such as pasteboard text. With the replace
    // handler, invalid UTF-8 becomes the replacement character; the default handler would throw
    // out of a message handler.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    // Without an open file the event is dropped silently, so handlers can log without asking
    // first.
    if (!file_) return;
    std::fputs(text.c_str(), file_);
    std::fflush(file_);
}

// The fallback is used when "knobs" is absent or not an object, or lacks the name. A knob
// explicitly set to null comes back as null, not as the fallback. The default fallback is null
// too, so comparing an unset knob with a string such as "silent" is simply false.
Json Context::knob(const std::string& name, Json fallback) const {
    auto k = config.find("knobs");
    if (k == config.end() || !k->is_object()) return fallback;
    auto v = k->find(name);
    return v == k->end() ? fallback : *v;
}

// Each group of three bytes is packed into the top of a 24-bit value and cut into four 6-bit
// indexes. Missing bytes count as zero and their characters become '='. For the single byte 0x4D,
// v is 0x4D0000, the indexes are 19 and 16, and the result is "TQ==".
std::string base64(const Bytes& b) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        std::uint32_t v = std::uint32_t{b[i]} << 16;
        if (i + 1 < b.size()) v |= std::uint32_t{b[i + 1]} << 8;
        if (i + 2 < b.size()) v |= b[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

namespace {

void put32be(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length field counts only the data, while the CRC covers the four type characters and the
// data together. That is why both are joined in `body` first. `type` must have at least four
// characters.
void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32be(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

}  // namespace

Bytes make_png(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32be(ihdr, width);
    put32be(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
    png_chunk(out, "IHDR", ihdr);
    Bytes raw;
    // Each row is one filter byte followed by `width` pixels, so a 390 by 844 image takes 844 *
    // 391 = 330004 bytes before compression.
    raw.reserve(std::size_t(height) * (width + 1));
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        // The pixels form a diagonal ramp that wraps at 256: at x = 200, y = 100 the sum 300 is
        // stored as 44.
        for (std::uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<std::uint8_t>((x + y) & 0xFF));
    }
    // `compressBound` gives the largest size the output can need. `compress` then overwrites
    // `size` with the length really used, and the buffer is cut to it so that no unused tail
    // enters the chunk.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    ::compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    return out;
}

namespace {

// These lookups accept null and pass it on, so a nested path can be written as one chain and gives
// null at the first missing or wrongly typed step. The pointers refer into the message and are
// valid only as long as it is.
const XPCObject* field(const XpcDictionary* d, std::string_view key) { return d ? d->get(key) : nullptr; }
const XpcDictionary* dict(const XPCObject* o) { return o ? o->get_if<XpcDictionary>() : nullptr; }
const std::string* text(const XPCObject* o) { return o ? o->get_if<std::string>() : nullptr; }
// Integers are accepted whether the host encoded them as signed or unsigned. An absent or
// non-integer value becomes JSON null, so the log shows the gap instead of a made-up zero.
Json number(const XPCObject* o) {
    if (!o) return nullptr;
    if (auto* u = o->get_if<std::uint64_t>()) return *u;
    if (auto* i = o->get_if<std::int64_t>()) return *i;
    return nullptr;
}
// Lets through only messages on the root stream whose body is a dictionary with entries. Messages
// without a body, empty dictionaries and anything on other streams give null, so the services
// neither log nor answer them as requests.
const XpcDictionary* root_request(std::uint32_t stream, const XPCMessage& m) {
    if (stream != 1 || !m.message) return nullptr;
    const auto* d = m.message->get_if<XpcDictionary>();
    return d && !d->empty() ? d : nullptr;
}

// A session whose responder serves a CoreDevicePeer; the responder goes first.
class PeerSession final : public Session {
public:
    std::unique_ptr<rxpc_testing::CoreDevicePeer> peer;
    std::unique_ptr<rxpc_testing::Responder> responder;
    // The responder's thread calls the handler obtained from `peer`, so it has to be gone before
    // `peer` is destroyed. The explicit reset keeps that order even if the members are rearranged.
    ~PeerSession() override { responder.reset(); }
};

// Puts an optional observer in front of the peer's own handler. The observer sees only what
// `root_request` accepts, while the peer still gets every message, including those on other
// streams. The handler runs on the responder's thread, so whatever `observe` captures must live as
// long as the session.
std::unique_ptr<Session> serve_peer(int fd, rxpc_testing::CoreDevicePeerOptions options,
                                    std::function<void(const XpcDictionary&)> observe = {}) {
    auto s = std::make_unique<PeerSession>();
    s->peer = std::make_unique<rxpc_testing::CoreDevicePeer>(std::move(options));
    auto inner = s->peer->handler();
    s->responder = std::make_unique<rxpc_testing::Responder>(
        fd, rxpc_testing::ResponderOptions{},
        [inner, observe](rxpc_testing::Responder& r, std::uint32_t stream, const XPCMessage& m) {
            // Observing comes before answering, so an event logged here is already flushed when
            // the peer's handler begins its reply. A test that has received the answer can read
            // the log at once.
            if (const auto* d = root_request(stream, m); d && observe) observe(*d);
            inner(r, stream, m);
        });
    return s;
}

// ---- the media stream: a real sender behind a relay on the device's port 50001

pid_t launch(const std::vector<std::string>& argv) {
    // The parent gets the child's process id back, or -1 when the fork failed. Everything after
    // the next line runs in the child and ends in `execvp` or `_exit`.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard input and output go to /dev/null, but standard error is left alone, so the sender's
    // error messages still reach the terminal or log of this program.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // The child would otherwise hold copies of the served sockets, and a connection closed by this
    // program would stay open for the host as long as the sender ran. This also closes `null`,
    // whose duplicates are already in place.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // The pointers borrow the strings in `argv`, which stay alive until the exec replaces the
    // process. `execvp` needs the list to end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Builds the command line for a test pattern sent as RTP to `port` on loopback. Both senders use
// the same payload types (100 for HEVC, 123 for H.264) and the same 1200-byte packet limit, so the
// receiver sees equivalent streams whichever is chosen. With the defaults, 90 frames at 30 per
// second last three seconds, with a key picture every 15 frames, or twice a second.
std::vector<std::string> sender_argv(const Json& video, std::uint16_t port) {
    const std::string sender = video.value("sender", "ffmpeg");
    const bool hevc = video.value("codec", "h264") == "hevc";
    const std::string size = video.value("size", "320x240");
    const int rate = video.value("rate", 30);
    const int frames = video.value("frames", 90);
    const int gop = video.value("gop", 15);
    const std::string target = std::to_string(port);
    // Only "gst" selects GStreamer; every other value falls through to the ffmpeg command.
    if (sender == "gst") {
        // The size must have the form WIDTHxHEIGHT: "320x240" is split at the 'x' into width=320
        // and height=240. ffmpeg takes the string whole.
        const auto x = size.find('x');
        std::vector<std::string> a = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball",
                                      "num-buffers=" + std::to_string(frames), "!",
                                      "video/x-raw,width=" + size.substr(0, x) + ",height=" + size.substr(x + 1) +
                                          ",framerate=" + std::to_string(rate) + "/1",
                                      "!"};
        for (const std::string& s : hevc ? std::vector<std::string>{"x265enc", "tune=zerolatency", "speed-preset=ultrafast",
                                                                    "key-int-max=" + std::to_string(gop), "!", "rtph265pay",
                                                                    "pt=100", "mtu=1200", "config-interval=-1"}
                                         // One slice per picture, so the parameter sets
                                         // are sent once per key picture.
                                         : std::vector<std::string>{"x264enc", "tune=zerolatency", "sliced-threads=false",
                                                                    "speed-preset=ultrafast",
                                                                    "key-int-max=" + std::to_string(gop), "!", "rtph264pay",
                                                                    "pt=123", "mtu=1200", "config-interval=-1"})
            a.push_back(s);
        for (const std::string& s : {std::string("!"), std::string("udpsink"), std::string("host=127.0.0.1"),
                                     "port=" + target})
            a.push_back(s);
        return a;
    }
    // `-re` makes ffmpeg read the generated pattern at its nominal rate. Without it the frames
    // would be sent as fast as they can be encoded, not at the pace of a live screen.
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
                                  "-i", "testsrc=size=" + size + ":rate=" + std::to_string(rate), "-frames:v",
                                  std::to_string(frames), "-pix_fmt", "yuv420p", "-g", std::to_string(gop)};
    const std::vector<std::string> encoder =
        hevc ? std::vector<std::string>{"-c:v", "libx265", "-tune", "zerolatency", "-preset", "ultrafast",
                                        "-x265-params", "log-level=error", "-payload_type", "100"}
             : std::vector<std::string>{"-c:v", "libx264", "-tune", "zerolatency", "-preset", "ultrafast",
                                        "-payload_type", "123"};
    a.insert(a.end(), encoder.begin(), encoder.end());
    a.push_back("-f");
    a.push_back("rtp");
    a.push_back("rtp://127.0.0.1:" + target + "?pkt_size=1200");
    return a;
}

// Only the low 16 bits are written, so callers must pass values up to 65535.
void put16be(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32le(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// What the host sends to the device's video port, kept as a capture file of raw
// IPv4 UDP packets to port 50001, for tshark.
class RtcpCapture {
public:
    explicit RtcpCapture(std::string path) : path_(std::move(path)) {
        // One capture file across streams: its header is written once.
        if (std::FILE* f = std::fopen(path_.c_str(), "rb")) {
            // An existing but empty file counts as not started and still gets its header. A file
            // with content is only appended to, since a second header in the middle would be read
            // as a packet record.
            started_ = std::fgetc(f) != EOF;
            std::fclose(f);
        }
    }
    void add(const Bytes& payload, std::uint16_t from_port) {
        Bytes rec;
        if (!started_) {
            // The 24-byte pcap file header. It is written little endian, as are the record headers
            // below, because a reader takes the byte order of the whole file from the first four
            // bytes.
            put32le(rec, 0xA1B2C3D4);
            rec.insert(rec.end(), {2, 0, 4, 0});
            put32le(rec, 0);
            put32le(rec, 0);
            put32le(rec, 65535);
            put32le(rec, 101);
            started_ = true;
        }
        Bytes ip = {0x45, 0x00};
        // The total length covers 20 bytes of IP header, 8 of UDP header and the payload. A
        // 100-byte payload gives 128 here and 108 in the UDP length further down.
        put16be(ip, static_cast<std::uint32_t>(28 + payload.size()));
        ip.insert(ip.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
        // The header checksum is the complement of the 16-bit one's complement sum, taken while
        // its own two bytes are still zero. For a 100-byte payload the words add up to 0x1C393,
        // folding the carry gives 0xC394, and 0x3C6B is stored.
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2) sum += (std::uint32_t{ip[i]} << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        put16be(ip, from_port);
        put16be(ip, 50001);
        put16be(ip, static_cast<std::uint32_t>(8 + payload.size()));
        // In UDP over IPv4 a zero checksum means that none was computed, so a dissector does not
        // report it as wrong.
        put16be(ip, 0);
        ip.insert(ip.end(), payload.begin(), payload.end());
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // Both parts of the time stamp come from the same `now`, so the seconds and the
        // microseconds cannot disagree around a second boundary.
        put32le(rec, static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
        put32le(rec, static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000));
        // The captured length and the original length are equal because packets are never
        // truncated.
        put32le(rec, static_cast<std::uint32_t>(ip.size()));
        put32le(rec, static_cast<std::uint32_t>(ip.size()));
        rec.insert(rec.end(), ip.begin(), ip.end());
        // Opening and closing the file for each packet leaves complete records on disk after every
        // call, so the capture can be read while the stream is still running.
        if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
            std::fwrite(rec.data(), 1, rec.size(), f);
            std::fclose(f);
        }
    }

private:
    std::string path_;
    bool started_ = false;
};

// The one media stream of the device: its sender, and the relay that sends what the
// sender makes from port 50001 to the receiver the start named, recording whatever
// comes back to that port.
class MediaStream {
public:
    static MediaStream& get() {
        // The object is never deleted. Destroying it at exit with the relay still running would
        // destroy a joinable `std::thread`, which terminates the program.
        static MediaStream* m = new MediaStream();
        return *m;
    }

    // Returns nothing when the start is accepted, otherwise the text of the refusal. A new video
    // start replaces the running stream, because the device has only one.
    std::optional<std::string> start(Context& ctx, const XpcDictionary& p) {
        const std::string* ip = text(p.get("receiverIP"));
        const Json port = number(p.get("receiverPort"));
        const std::string* type = text(p.get("type"));
        // Logged before any check, so a start that is refused or incomplete still shows up with
        // the parameters it carried.
        Json logged = {{"type", type ? *type : ""},
                       {"receiverIP", ip ? *ip : ""},
                       {"receiverPort", port},
                       {"senderIP", text(p.get("senderIP")) ? *text(p.get("senderIP")) : ""},
                       {"senderPort", number(p.get("senderPort"))},
                       {"clientSupportedFeatures", number(p.get("clientSupportedFeatures"))},
                       {"has_offer", p.get("negotiatorOffer") != nullptr}};
        ctx.log->event("media_start", logged);
        if (auto refused = ctx.knob("start_refused"); refused.is_string()) return refused.get<std::string>();
        if (!ip || !port.is_number() || !type) return "start parameters without a receiver";
        if (*type != "video") return std::nullopt;  // audio is accepted and never sent
        // This must come before the lock is taken, since `stop` locks the same non-recursive
        // mutex. It logs no "media_stop", so the log shows only the stops the host asked for.
        stop(ctx, false);
        std::lock_guard lock(mutex_);
        // The relay has to be open before the sender is launched: opening it chooses
        // `input_port_`, which goes into the sender's command line, and the first packets then
        // find a bound socket.
        if (!open_relay(ctx, *ip, port.get<std::uint16_t>())) return "relay: cannot bind port 50001";
        const Json video = ctx.config.value("video", Json::object());
        sender_ = launch(sender_argv(video, input_port_));
        running_ = true;
        ctx.log->event("sender_started", {{"pid", sender_}, {"sender", video.value("sender", "ffmpeg")},
                                          {"codec", video.value("codec", "h264")}});
        return std::nullopt;
    }

    // True when a stream was running.
    bool stop(Context& ctx, bool log = true) {
        std::unique_lock lock(mutex_);
        // Only `stop` clears `running_`. A stream whose sender has already sent its last frame and
        // exited still counts as running until it is stopped.
        const bool was = running_;
        if (log) ctx.log->event("media_stop", {{"running", was}});
        // SIGKILL ends the sender at once, and `waitpid` then collects it so that no zombie
        // process remains.
        if (sender_ > 0) {
            ::kill(sender_, SIGKILL);
            ::waitpid(sender_, nullptr, 0);
            sender_ = -1;
        }
        running_ = false;
        stop_relay_ = true;
        // The relay takes the mutex on every pass to read `stop_relay_`, so joining it with the
        // lock held would deadlock. The join normally waits no longer than about one 50 ms poll.
        lock.unlock();
        if (relay_.joinable()) relay_.join();
        lock.lock();
        // Cleared for the next stream, whose relay would otherwise leave its loop on the first
        // pass.
        stop_relay_ = false;
        // The sockets are closed only after the relay has ended, so it cannot poll a descriptor
        // that has been closed or reused. Setting them to -1 makes a repeated stop harmless.
        for (int* fd : {&out_, &in_})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
        return was;
    }

private:
    // Called with the mutex held. `out_` faces the host inside the tunnel and `in_` faces the
    // local sender. When it returns false, `out_` is still set and the next `stop` closes it.
    bool open_relay(Context& ctx, const std::string& receiver, std::uint16_t receiver_port) {
        out_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(out_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(50001);
        ::inet_pton(AF_INET6, ctx.address.c_str(), &a.sin6_addr);
        // Binding to port 50001 gives the forwarded packets that source port and lets the same
        // socket receive what the host sends back.
        if (::bind(out_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        in_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in l{};
        l.sin_family = AF_INET;
        l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(in_, reinterpret_cast<sockaddr*>(&l), sizeof l);
        // The port was left at zero in the bind, so the kernel picked a free one; it has to be
        // read back to tell the sender where to send.
        socklen_t len = sizeof l;
        ::getsockname(in_, reinterpret_cast<sockaddr*>(&l), &len);
        input_port_ = ntohs(l.sin_port);
        // Asks for 8 MiB so that a burst of packets from a large key picture can wait in the
        // queue. SO_RCVBUFFORCE can go beyond the system-wide limit but needs network
        // administration rights.
        int buf = 8 << 20;
        ::setsockopt(in_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(receiver_port);
        ::inet_pton(AF_INET6, receiver.c_str(), &to.sin6_addr);
        // The thread starts last, when both sockets are ready. `to` is copied because it is a
        // local variable, while `ctx` is only referenced and must outlive the relay.
        relay_ = std::thread([this, &ctx, to] { relay(ctx, to); });
        return true;
    }

    void relay(Context& ctx, sockaddr_in6 to) {
        RtcpCapture capture(ctx.folder + "/rtcp.pcap");
        // Larger than any UDP payload, so a datagram is never cut.
        Bytes buf(65536);
        std::uint64_t forwarded = 0;
        for (;;) {
            {
                // The lock covers only the flag and is released before polling, so `stop` is not
                // held up while the relay waits for packets.
                std::lock_guard lock(mutex_);
                if (stop_relay_) break;
            }
            pollfd fds[2] = {{in_, POLLIN, 0}, {out_, POLLIN, 0}};
            // The 50 ms limit bounds how long a stop request goes unnoticed on an idle stream. A
            // timeout or an interrupted poll just leads to another look at the flag.
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                ssize_t n = ::recv(in_, buf.data(), buf.size(), 0);
                // Each datagram is passed on whole, which keeps the RTP packet boundaries. Only
                // packets that `sendto` accepted are counted.
                if (n > 0 && ::sendto(out_, buf.data(), std::size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
                    ++forwarded;
            }
            // What the host sends back is recorded and goes no further; the sender never sees it.
            if (fds[1].revents & POLLIN) {
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(out_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    Bytes got(buf.begin(), buf.begin() + n);
                    capture.add(got, ntohs(from.sin6_port));
                    // The second byte of an RTCP packet is its packet type, for example 201 for a
                    // receiver report. A datagram shorter than two bytes is logged with -1.
                    ctx.log->event("rtcp", {{"size", got.size()},
                                            {"type", got.size() > 1 ? int(got[1]) : -1},
                                            {"from_port", ntohs(from.sin6_port)},
                                            {"bytes", base64(got)}});
                }
            }
        }
        ctx.log->event("relay_closed", {{"forwarded", forwarded}});
    }

    std::mutex mutex_;
    pid_t sender_ = -1;
    bool running_ = false;
    bool stop_relay_ = false;
    int out_ = -1;
    int in_ = -1;
    std::uint16_t input_port_ = 0;
    std::thread relay_;
};

}  // namespace

// ---- the services

std::unique_ptr<Session> rsd_service(int fd, Context& ctx, const Json&) {
    // The handler runs on the responder's thread and keeps only a reference to `ctx`, so the
    // context must outlive the session. The same holds for the other services here.
    auto r = std::make_unique<rxpc_testing::Responder>(
        fd, rxpc_testing::ResponderOptions{},
        [&ctx](rxpc_testing::Responder& r, std::uint32_t stream, const XPCMessage& m) {
            const XpcDictionary* d = root_request(stream, m);
            // Only a dictionary with a "MessageType" is answered, whatever its value; other root
            // messages get no service table.
            if (!d || !d->get("MessageType")) return;
            XpcDictionary services;
            // The table is held in a named variable because `items()` only refers to the object it
            // is called on; iterating over a temporary would leave a dangling reference.
            const Json table = ctx.config.value("services", Json::object());
            for (const auto& [name, entry] : table.items()) {
                XpcDictionary properties;
                properties.insert("UsesRemoteXPC", XPCObject(true));
                XpcDictionary s;
                s.insert("Entitlement", XPCObject(std::string("com.apple.mobile.lockdown.remote.trusted")));
                // The port travels as a decimal string, not as an integer, and an entry without a
                // port is announced as "0".
                s.insert("Port", XPCObject(std::to_string(entry.value("port", 0))));
                s.insert("Properties", XPCObject(std::move(properties)));
                services.insert(name, XPCObject(std::move(s)));
            }
            XpcDictionary properties;
            properties.insert("ProductType", XPCObject(std::string("iPhone14,2")));
            XpcDictionary reply;
            reply.insert("MessageType", XPCObject(std::string("Handshake")));
            reply.insert("MessagingProtocolVersion", XPCObject(std::uint64_t{7}));
            reply.insert("UUID", XPCObject(std::string("0B2A7F5E-6C1D-4E3B-9A8F-7D6C5B4A3F2E")));
            reply.insert("Properties", XPCObject(std::move(properties)));
            reply.insert("Services", XPCObject(std::move(services)));
            r.send_message(1, XPCMessage(XPCFlag::Custom(0x101), XPCObject(std::move(reply))));
            ctx.log->event("rsd_handshake", {{"services", table.size()}});
        });
    return std::make_unique<ResponderSession>(std::move(r));
}

std::unique_ptr<Session> display_service(int fd, Context& ctx, const Json&) {
    rxpc_testing::CoreDevicePeerOptions o;
    o.on_start = [&ctx](const XpcDictionary& p) { return MediaStream::get().start(ctx, p); };
    // Shared between the two callbacks, which outlive this function. It holds what the latest stop
    // on this connection found, so `stop_silent` speaks of the right stop only when it is asked
    // after `on_stop` has run.
    auto was_running = std::make_shared<std::atomic<bool>>(false);
    o.on_stop = [&ctx, was_running] { *was_running = MediaStream::get().stop(ctx); };
    // "stop": "silent" leaves a stop unanswered while a stream runs (the stop before
    // a start is still answered).
    o.stop_silent = [&ctx, was_running] { return ctx.knob("stop") == "silent" && was_running->load(); };
    return serve_peer(fd, std::move(o));
}

std::unique_ptr<Session> screen_capture_service(int fd, Context& ctx, const Json&) {
    rxpc_testing::CoreDevicePeerOptions o;
    const Json shot = ctx.config.value("screenshot", Json::object());
    // The JPEG case uses a short fixed byte sequence and ignores the configured width and height.
    if (ctx.knob("screenshot_format") == "jpeg") {
        o.screenshot_image = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0,
                              0,    1,    0,    1,    0, 0,    0,   0,   0,   0,   0xFF, 0xD9};
    } else {
        o.screenshot_image = make_png(shot.value("width", 390u), shot.value("height", 844u));
    }
    // An error is set only when the knob is a string, so an unset knob leaves the option at its
    // default.
    if (auto e = ctx.knob("screenshot_error"); e.is_string()) o.screenshot_error = e.get<std::string>();
    // "screenshot": "silent" leaves the requests of every connection after the
    // first "screenshot_answers" ones unanswered (the size probe's may be answered).
    static std::atomic<int> connections{0};
    const int answered = ctx.knob("screenshot_answers", 0).get<int>();
    // Decided once per connection, and connections are counted only while the knob is "silent",
    // because `&&` skips the increment otherwise. With "screenshot_answers" at 1, the first
    // connection compares 0 >= 1 and is answered; the second compares 1 >= 1 and stays silent.
    o.screenshot_silent = ctx.knob("screenshot") == "silent" && connections++ >= answered;
    return serve_peer(fd, std::move(o), [&ctx](const XpcDictionary& d) {
        // Only requests that name a feature count as screenshots in the log; other root messages
        // pass without an event.
        if (text(d.get("CoreDevice.featureIdentifier"))) ctx.log->event("screenshot");
    });
}

std::unique_ptr<Session> pasteboard_service(int fd, Context& ctx, const Json&) {
    rxpc_testing::CoreDevicePeerOptions o;
    if (auto e = ctx.knob("pasteboard_error"); e.is_string()) o.pasteboard_error = e.get<std::string>();
    o.pasteboard_silent = ctx.knob("pasteboard") == "silent";
    return serve_peer(fd, std::move(o), [&ctx](const XpcDictionary& d) {
        const std::string* command = text(d.get("command"));
        // Other commands are left to the peer and not logged.
        if (!command || *command != "SET") return;
        Json types = Json::array();
        std::string value;
        const auto* items = d.get("items") ? d.get("items")->get_if<XPCObject::Array>() : nullptr;
        // Only the first item is looked at. If it is missing or not a dictionary, the event is
        // still logged, with no types and an empty text.
        if (items && !items->empty()) {
            const XpcDictionary* item = (*items)[0].get_if<XpcDictionary>();
            if (const auto* list = field(item, "types") ? field(item, "types")->get_if<XPCObject::Array>() : nullptr)
                for (const auto& t : *list)
                    if (const auto* s = t.get_if<std::string>()) types.push_back(*s);
            // The text sits two levels down, under the item's "data", then the type name, then a
            // second "data" that must hold raw bytes. A missing step leaves `value` empty.
            const XpcDictionary* by_type = dict(field(item, "data"));
            const XpcDictionary* entry = dict(field(by_type, "public.utf8-plain-text"));
            if (const auto* raw = field(entry, "data") ? field(entry, "data")->get_if<Bytes>() : nullptr)
                value.assign(raw->begin(), raw->end());
        }
        const std::string* board = text(d.get("pasteboardName"));
        ctx.log->event("pasteboard", {{"name", board ? *board : ""}, {"types", types}, {"text", value}});
    });
}

std::unique_ptr<Session> indigo_service(int fd, Context& ctx, const Json&) {
    auto r = std::make_unique<rxpc_testing::Responder>(
        fd, rxpc_testing::ResponderOptions{},
        [&ctx](rxpc_testing::Responder&, std::uint32_t stream, const XPCMessage& m) {
            const XpcDictionary* d = root_request(stream, m);
            if (!d) return;
            const std::string* type = text(d->get("messageType"));
            const XpcDictionary* payload = dict(d->get("payload"));
            const std::string* feature = text(d->get("featureIdentifier"));
            // A request without a type or payload is logged as unknown without details; one with
            // an unrecognised type is logged below with its name. Neither is answered, since this
            // handler only records.
            if (!type || !payload) {
                ctx.log->event("hid_unknown");
                return;
            }
            // Number fields missing from the payload appear as null, so a test can tell them from
            // a real zero.
            Json e = {{"feature", feature ? *feature : ""}, {"state", number(payload->get("state"))}};
            if (*type == "IndigoButtonEvent") {
                e["page"] = number(payload->get("usagePage"));
                e["usage"] = number(payload->get("usageCode"));
                ctx.log->event("button", e);
            } else if (*type == "IndigoKeyboardButtonEvent") {
                e["usage"] = number(payload->get("usageCode"));
                ctx.log->event("key", e);
            } else {
                ctx.log->event("hid_unknown", {{"type", *type}});
            }
        });
    return std::make_unique<ResponderSession>(std::move(r));
}

std::unique_ptr<Session> universal_hid_service(int fd, Context& ctx, const Json&) {
    auto r = std::make_unique<rxpc_testing::Responder>(
        fd, rxpc_testing::ResponderOptions{},
        [&ctx](rxpc_testing::Responder&, std::uint32_t stream, const XPCMessage& m) {
            const XpcDictionary* d = root_request(stream, m);
            if (!d) return;
            // The report is found under "payload", "send", "_0" and must be raw bytes. A missing
            // or wrongly typed step ends in the unknown event below.
            const XpcDictionary* send = dict(field(dict(d->get("payload")), "send"));
            const auto* report = field(send, "_0") ? field(send, "_0")->get_if<Bytes>() : nullptr;
            if (!report) {
                ctx.log->event("hid_unknown");
                return;
            }
            const Bytes& b = *report;
            // The single-contact report: 09 01 05 flags, x and y (16-bit little
            // endian), 2 at 40 (32-bit), a 48-bit time stamp at 44, zero elsewhere.
            bool well_formed = b.size() == 58 && b[0] == 0x09 && b[1] == 0x01 && b[2] == 0x05 && b[40] == 2 &&
                               b[41] == 0 && b[42] == 0 && b[43] == 0;
            // The size is checked again before indexing, so a short report is not read past its
            // end. Bytes 44 to 49 hold the time stamp, which changes with every event, and are
            // deliberately left out of the zero check.
            if (b.size() == 58) {
                for (std::size_t i = 8; i < 40; ++i) well_formed = well_formed && b[i] == 0;
                for (std::size_t i = 50; i < 58; ++i) well_formed = well_formed && b[i] == 0;
            }
            Json e = {{"well_formed", well_formed}, {"kind", number(field(send, "_1"))}};
            // Flags and position are logged even for a malformed report, as long as the bytes
            // exist, which helps to see what went wrong. The bytes 0x34 0x12 give x = 0x1234, or
            // 4660.
            if (b.size() >= 8) {
                e["flags"] = b[3];
                e["x"] = b[4] | (b[5] << 8);
                e["y"] = b[6] | (b[7] << 8);
            }
            ctx.log->event("touch", e);
        });
    return std::make_unique<ResponderSession>(std::move(r));
}

}  // namespace stand_in
