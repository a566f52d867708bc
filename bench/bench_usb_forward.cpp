// Copy throughput of the USB port forward against socat on the same one-hop path:
// a client on 127.0.0.1 pushes 256 MiB through the forwarder into a sink on a Unix
// socket. For our forward the sink first answers the usbmuxd requests (device list,
// connect) as the daemon would; socat (TCP-LISTEN ... UNIX-CONNECT) reaches the same
// sink without them, copying through a buffer of the forward's size (socat's own
// default of 8 KiB would measure the buffer, not the copier). Target: at least 90 %
// of socat's throughput.
#include "velmora_ios/usb_forward.hpp"

#include "pellix/plist.hpp"
#include "pellix/usbmuxd.hpp"
#include "velmora_base/byte_order.hpp"
#include "velmora_base/process.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace plist = pellix::plist;
constexpr std::size_t kTotal = 256u << 20;
constexpr const char* kUdid = "00008110-000C2D3E4F506172";

// A stream socket may hand over fewer bytes than asked, so this loops until n have arrived. End of
// stream or an error before that gives false; n of 0 succeeds without reading.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r, n -= std::size_t(r);
    }
    return true;
}

void write_packet(int fd, plist::Dictionary d, std::uint32_t tag) {
    auto packet = pellix::usbmuxd::raw_packet::RawPacket::make(std::move(d), 1, 8, tag);
    auto bytes = packet->to_bytes();
    (void)!::write(fd, bytes->data(), bytes->size());
}

// Answers ListDevices and Connect like usbmuxd, with its requests read by their
// header length only.
bool usbmuxd_handshake(int fd) {
    // The order is fixed: the first request is answered with the device list and the second with
    // the connect result, whatever they actually ask.
    for (int i = 0; i < 2; ++i) {
        std::uint8_t header[16];
        if (!read_exact(fd, header, 16)) return false;
        // The length in the header counts the header itself, so a packet of 416 bytes has a body
        // of 400. The body is read only to bring the stream to the next header.
        std::vector<std::uint8_t> body(velmora_base::load_le32(header) - 16);
        if (!read_exact(fd, body.data(), body.size())) return false;
        // The reply repeats the request's tag, which is how a usbmuxd client pairs the two.
        const std::uint32_t tag = velmora_base::load_le32(header + 12);
        plist::Dictionary reply;
        if (i == 0) {
            plist::Dictionary props;
            props.insert("ConnectionType", plist::Value(std::string("USB")));
            props.insert("DeviceID", plist::Value(plist::Integer(7)));
            // Must be the id that the benchmark passes to the forward, since this is the only
            // device listed.
            props.insert("SerialNumber", plist::Value(std::string(kUdid)));
            plist::Dictionary entry;
            entry.insert("DeviceID", plist::Value(plist::Integer(7)));
            entry.insert("MessageType", plist::Value(std::string("Attached")));
            entry.insert("Properties", plist::Value(std::move(props)));
            plist::Array list;
            list.push_back(plist::Value(std::move(entry)));
            reply.insert("DeviceList", plist::Value(std::move(list)));
        } else {
            reply.insert("MessageType", plist::Value(std::string("Result")));
            // Zero is usbmuxd's success code. After this reply the same socket carries the raw
            // stream, which the sink then drains.
            reply.insert("Number", plist::Value(plist::Integer(0)));
        }
        write_packet(fd, std::move(reply), tag);
    }
    return true;
}

// A Unix-socket sink: drains each connection to its end, then answers one byte.
class Sink {
public:
    explicit Sink(bool usbmuxd) : usbmuxd_(usbmuxd) {
        path_ = fs::temp_directory_path() / ("velmora-bench-sink-" + std::to_string(::getpid()) + (usbmuxd ? "-m" : "-s"));
        // Binding to a path that already exists fails, so a leftover socket file has to go first.
        fs::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // One thread per connection keeps the accept loop free for the next one.
                std::thread([this, c] {
                    if (!usbmuxd_ || usbmuxd_handshake(c)) {
                        std::vector<std::uint8_t> buf(1 << 16);
                        // The read returns 0 once the sender's half-close has come through the
                        // forwarder, so the answer byte is sent only after the whole stream has
                        // been taken in.
                        while (::read(c, buf.data(), buf.size()) > 0) {
                        }
                        (void)!::write(c, "k", 1);
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Sink() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The accept thread ends when accept fails, which the shutdown above brings about; closing
        // the descriptor alone need not wake a blocked accept, and this join could then hang.
        thread_.join();
        fs::remove(path_);
    }
    std::string path() const { return path_.string(); }

private:
    bool usbmuxd_;
    fs::path path_;
    int fd_ = -1;
    std::thread thread_;
};

int dial(std::uint16_t port) {
    // Up to 200 tries 20 ms apart, about 4 s, because socat may not be listening yet when the
    // first push begins. Each try uses a new socket, and -1 means that none connected.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Pushes kTotal bytes through 127.0.0.1:port and waits for the sink's answer.
bool push(std::uint16_t port) {
    int fd = dial(port);
    if (fd < 0) return false;
    static const std::vector<char> chunk(1 << 16, 'v');
    for (std::size_t sent = 0; sent < kTotal;) {
        // A write may be partial, so progress follows its result and the last request is cut to
        // what remains. With full writes, 256 MiB takes 4096 chunks of 64 KiB.
        ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), kTotal - sent));
        if (n <= 0) return ::close(fd), false;
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // Waiting for the answer makes the timing cover delivery to the sink; without it the clock
    // would stop while bytes were still in socket buffers. The half-close before it is needed, as
    // the sink answers only at end of stream.
    const bool ok = ::read(fd, &ack, 1) == 1;
    ::close(fd);
    return ok;
}

void BM_UsbForwardCopy(benchmark::State& state) {
    // Declared before the forward, so it is destroyed after it and the socket outlives its user.
    Sink sink(true);
    auto fwd = velmora_ios::UsbForward::start(kUdid, 8787, velmora_base::runtime_executor(),
                                              pellix::usbmuxd::UnixSocket{sink.path()});
    if (!fwd) return state.SkipWithError(fwd.error().c_str());
    // Each iteration opens a new connection, so connecting, and the handshake on the sink's side,
    // are part of the measured time.
    for (auto _ : state)
        if (!push(fwd->local_port())) return state.SkipWithError("the forward did not carry the bytes");
    state.SetBytesProcessed(state.iterations() * std::int64_t(kTotal));
}
// The copying runs outside the benchmark's own thread, whose CPU time would miss it, so wall time
// is used.
BENCHMARK(BM_UsbForwardCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocatCopy(benchmark::State& state) {
    Sink sink(false);
    // Binding to port 0 lets the kernel pick a free port. It is read back and the probe closed so
    // that socat can listen on that number.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    const std::uint16_t port = ntohs(a.sin_port);
    // With fork, socat serves each connection in a child and keeps listening; without it, it would
    // exit after the first push and later iterations would find no listener. The buffer of 262144
    // bytes is 256 KiB.
    velmora_base::Command cmd{.program = "socat",
                              .args = {"-b", "262144", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                       "UNIX-CONNECT:" + sink.path()},
                              .in = velmora_base::Stdio::null};
    auto child = velmora_base::spawn(velmora_base::runtime_executor(), cmd);
    if (!child) return state.SkipWithError("socat did not start");
    for (auto _ : state)
        if (!push(port)) return state.SkipWithError("socat did not carry the bytes");
    // The forking listener does not end by itself, so it must be killed before the wait, which
    // would otherwise block.
    child->kill();
    (void)velmora_base::block_on(child->wait());
    state.SetBytesProcessed(state.iterations() * std::int64_t(kTotal));
}
BENCHMARK(BM_SocatCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
