// The display stream end to end: the kernel of a private network namespace plays the
// device behind a CoreDevice tunnel; a stand-in display service there answers the
// start request by running ffmpeg, which sends RTP to the receiver address and port
// the request named: HEVC when the offer holds it, H.264 otherwise. The datagrams
// cross the tunnel into our stack's UDP, go through the depacketizer the payload type
// calls for, and the result must decode to every picture sent.
#include "pellix/netstack.hpp"
#include "pellix/services/core_device/display_stream/avc.hpp"
#include "pellix/services/core_device/display_stream/hevc.hpp"
#include "pellix/services/core_device/display_stream/client.hpp"
#include "pellix/services/core_device/display_stream/negotiation.hpp"
#include "pellix/services/core_device/display_stream/rtp.hpp"
#include "pellix/services/core_device_proxy.hpp"
#include "pellix/services/rsd.hpp"

#include "core_device_peer.hpp"
#include "kernel_peer.hpp"
#include "responder.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace display_stream_tunnel_test {

using namespace pellix;
using namespace pellix::services::core_device;
using namespace velmora_base;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

using kernel_peer::namespaces_available;
using kernel_peer::listen_in_namespace_of;
using kernel_peer::accept_within;

namespace {

// Serves both as ffmpeg's -frames:v and as the picture count expected after decoding. At 30
// pictures a second, paced by -re, 45 of them take about 1.5 seconds to send.
constexpr int kFrames = 45;
constexpr std::uint16_t kDisplayPort = 50555;

// The kernel peer behind a CDTunnel and our stack on the other side of it.
struct Tunnel {
    // Holds the carrier socket and later the received stream that count_frames writes, so the
    // decoding checks have to run while the Tunnel is still alive.
    std::filesystem::path dir;
    std::optional<Child> peer;
    std::optional<netstack::Stack> stack;
    services::core_device_proxy::TunnelInfo info;

    // The stack goes down first, while the peer process still exists. The peer then has five
    // seconds to exit by itself; after that it is killed, and the second wait collects it. The
    // members stay empty if open() failed early, hence the checks.
    ~Tunnel() {
        stack.reset();
        if (peer) {
            // The lambda object is a temporary that lives until the end of the full expression.
            // Because block_on finishes within that expression, the captures stay valid across the
            // suspensions. Starting the coroutine without blocking here would leave them dangling.
            block_on([this]() -> Task<void> {
                if (!co_await with_timeout(peer->wait(), 5s)) {
                    peer->kill();
                    co_await peer->wait();
                }
            }());
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Brings the tunnel up in a fixed order: start the peer, wait for its READY line, connect to
    // its socket, do the CoreDeviceProxy exchange, then build the stack. After false, peer may
    // already be set, and the destructor still cleans it up.
    bool open() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // rather than a pointer to a literal.
        char tmpl[] = "/tmp/velmora-display-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::string sock = (dir / "carrier.sock").string();
        // Without a fork option unshare replaces itself with python, so the child's pid is that of
        // the process inside the new network namespace. The test relies on this when it passes
        // peer->pid() on to reach that namespace. Output is piped because the READY line arrives
        // there.
        Command cmd{.program = "unshare",
                    .args = {"-n", "/usr/bin/python3", std::string(VELMORA_TESTING_DIR) + "/tunnel/tun_peer.py",
                             "--socket", sock, "--family", "6", "--mtu", "1500", "--cdtunnel"},
                    .in = Stdio::null,
                    .out = Stdio::pipe};
        return block_on([&]() -> Task<bool> {
            auto ex = co_await asio::this_coro::executor;
            auto child = spawn(ex, cmd);
            if (!child) co_return false;
            peer.emplace(std::move(*child));
            std::string line;
            char c;
            // Reads a byte at a time and drops complete lines until READY. End of file, as when
            // the peer exits early, makes open() fail instead of waiting forever.
            for (;;) {
                auto [ec, n] = co_await asio::async_read(*peer->stdout_pipe, asio::buffer(&c, 1),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec || n == 0) co_return false;
                if (c != '\n') {
                    line += c;
                    continue;
                }
                if (line == "READY") break;
                line.clear();
            }
            asio::local::stream_protocol::socket s(ex);
            co_await s.async_connect(asio::local::stream_protocol::endpoint(sock), asio::use_awaitable);
            using services::core_device_proxy::CoreDeviceProxy;
            auto proxy = co_await CoreDeviceProxy::from_stream(make_unix_stream(std::move(s)));
            if (!proxy) co_return false;
            // Copied out before create_software_tunnel consumes the proxy on the next line; the
            // test needs both tunnel addresses afterwards.
            info = proxy->info();
            auto st = std::move(*proxy).create_software_tunnel(ex, {});
            if (!st) co_return false;
            stack.emplace(std::move(*st));
            co_return true;
        }());
    }
};

// Whether the offer of a start request holds the HEVC payload format: the media blob
// inflated and searched for the HEVC parameter string.
bool offer_holds_hevc(const XpcDictionary& p) {
    // A missing entry, a wrong type or a blob that does not parse counts as no HEVC, so the sender
    // then falls back to H.264.
    const XPCObject* o = p.get("negotiatorOffer");
    const auto* offer = o ? o->get_if<Bytes>() : nullptr;
    if (!offer) return false;
    auto list = plist::from_binary(*offer);
    if (!list || !list->as_dictionary()) return false;
    const plist::Value* blob = list->as_dictionary()->get("avcMediaStreamNegotiatorMediaBlob");
    if (!blob || !blob->as_data()) return false;
    Bytes inflated(64 * 1024);
    // size goes in as the capacity of the buffer and comes back as the number of bytes written,
    // which is why the search below covers just that part. A blob that inflates to more than 64
    // KiB makes uncompress fail and is reported as no HEVC.
    uLongf size = inflated.size();
    if (::uncompress(inflated.data(), &size, blob->as_data()->data(), blob->as_data()->size()) != Z_OK) return false;
    std::string_view text(reinterpret_cast<const char*>(inflated.data()), size);
    return text.find("FLS;MS:-1;") != std::string_view::npos;
}

// The stand-in display service's sender: ffmpeg in the device's namespace, sending to
// whatever receiver the start request named.
struct Sender {
    // Guards thread, ok and error, which the starting thread, the ffmpeg thread and join() share.
    // The test reads ok and error without it, but not before join() has returned.
    std::mutex mu;
    std::thread thread;
    std::string error;
    bool ok = false;
    // Atomic because the receive loop polls it without taking the mutex.
    std::atomic<bool> finished = false;
    std::string target;

    // Returns nullopt when the request is accepted and an error text when it is not. It launches
    // ffmpeg on its own thread and returns at once, so the caller is not held up for the length of
    // the stream.
    std::optional<std::string> start(pid_t ns_pid, const XpcDictionary& p) {
        const auto* ip = p.get("receiverIP") ? p.get("receiverIP")->get_if<std::string>() : nullptr;
        const auto* port = p.get("receiverPort") ? p.get("receiverPort")->get_if<std::uint64_t>() : nullptr;
        const auto* type = p.get("type") ? p.get("type")->get_if<std::string>() : nullptr;
        if (!ip || !port || !type) return "start parameters without a receiver";
        if (*type != "video") return std::nullopt;  // no audio is sent here
        const bool hevc = offer_holds_hevc(p);
        std::lock_guard lk(mu);
        // A std::thread stays joinable after its function has ended, so a second video start is
        // refused until join() has taken the thread, even if ffmpeg is already done.
        if (thread.joinable()) return "stream already running";
        // The brackets are URL syntax for an IPv6 address. With 40 bytes of IPv6 and 8 of UDP
        // header, a 1200-byte packet becomes 1248 bytes, which fits the tunnel's MTU of 1500
        // without IP fragmentation.
        target = "rtp://[" + *ip + "]:" + std::to_string(*port) + "?pkt_size=1200";
        // Only the network namespace is entered: ffmpeg sees the usual file system, but its socket
        // belongs to the device side, so its packets have to cross the tunnel.
        Command cmd{.program = "nsenter", .in = Stdio::null};
        cmd.arg("--net=/proc/" + std::to_string(ns_pid) + "/ns/net");
        for (const char* a : {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=30", "-frames:v"})
            cmd.arg(a);
        cmd.arg(std::to_string(kFrames));
        cmd.arg("-pix_fmt").arg("yuv420p");
        // The payload type numbers given to ffmpeg must agree with kHevcPayloadType and
        // kH264PayloadType, since the receive loop discards other types. With -g 15, the 45 HEVC
        // pictures have a keyframe at least every 15 pictures.
        if (hevc) {
            for (const char* a : {"-c:v", "libx265", "-g", "15", "-x265-params", "log-level=error", "-preset",
                                  "veryfast", "-payload_type", "100"})
                cmd.arg(a);
        } else {
            for (const char* a : {"-c:v", "libx264", "-profile:v", "baseline", "-tune", "zerolatency",
                                  "-payload_type", "123"})
                cmd.arg(a);
        }
        cmd.arg("-f").arg("rtp");
        cmd.arg(target);
        // cmd is copied because the local is gone once start() returns. this is captured too, so
        // the Sender must outlive the thread; the test ensures that with join(). The mutex is
        // taken only after ffmpeg has ended, not while it runs.
        thread = std::thread([this, cmd] {
            auto r = block_on(run_output(cmd));
            std::lock_guard lk(mu);
            if (!r) {
                error = r.error();
            } else {
                ok = r->status.success();
                error = r->err;
            }
            // Set last, so whoever sees finished as true also finds ok and error filled in.
            finished = true;
        });
        return std::nullopt;
    }

    // Moves the thread out under the lock but joins without it: the ffmpeg thread needs the same
    // mutex to store its result, and waiting while holding it would deadlock. If no stream was
    // started, this does nothing.
    void join() {
        std::thread t;
        {
            std::lock_guard lk(mu);
            t = std::move(thread);
        }
        if (t.joinable()) t.join();
    }
};

// Returns ffprobe's picture count, or -1 if ffprobe could not run or failed. clean is overwritten
// in either case, and is true only if a full decode exits with success and prints nothing to
// stderr.
int count_frames(const Bytes& annexb, const std::filesystem::path& dir, const std::string& format, bool& clean) {
    auto path = dir / ("received." + format);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(annexb.data()),
                                                static_cast<std::streamsize>(annexb.size()));
    int frames = -1;
    Command count{.program = "ffprobe", .in = Stdio::null};
    for (const char* a : {"-v", "error", "-f", format.c_str(), "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0"})
        count.arg(a);
    count.arg(path.string());
    if (auto r = block_on(run_output(count)); r && r->status.success()) frames = std::atoi(r->out.c_str());
    Command decode{.program = "ffmpeg", .in = Stdio::null};
    for (const char* a : {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-f", format.c_str(), "-i"})
        decode.arg(a);
    decode.arg(path.string()).arg("-f").arg("null").arg("-");
    auto r = block_on(run_output(decode));
    clean = r && r->status.success() && r->err.empty();
    return frames;
}

}  // namespace

// One test case: selector shapes the offer, payload_type is what must then arrive, and format
// serves as ffmpeg's demuxer name, the file extension and the test's name suffix.
struct Codec {
    std::uint8_t selector;
    std::uint8_t payload_type;
    const char* format;
};

class DisplayStreamThroughTheTunnel : public ::testing::TestWithParam<Codec> {};

// Three parties run at once: the server thread accepts the control connection, the Sender's thread
// runs ffmpeg, and this thread drives the client coroutine. The gtest checks on the outcome wait
// until both threads are joined, because returning early past a joinable std::thread would
// terminate the program.
TEST_P(DisplayStreamThroughTheTunnel, StartedStreamArrivesAndDecodes) {
    const Codec codec = GetParam();
    if (!namespaces_available()) GTEST_SKIP() << "needs root and network namespaces";
    Tunnel t;
    ASSERT_TRUE(t.open());
    // Listening starts before the client connects, so the connection does not depend on how soon
    // the server thread reaches its accept.
    int listener = listen_in_namespace_of(t.peer->pid(), t.info.server_address.c_str(), kDisplayPort);
    ASSERT_GE(listener, 0);

    Sender sender;
    int stops = 0;
    std::mutex stops_mu;
    rxpc_testing::CoreDevicePeerOptions options;
    const pid_t ns_pid = t.peer->pid();
    options.on_start = [&](const XpcDictionary& p) { return sender.start(ns_pid, p); };
    // Just counts the request. ffmpeg is not interrupted; it ends by itself after kFrames
    // pictures.
    options.on_stop = [&] {
        std::lock_guard lk(stops_mu);
        ++stops;
    };
    rxpc_testing::CoreDevicePeer peer(std::move(options));
    // Declared after peer, whose handler it uses, so it is also destroyed before it.
    std::unique_ptr<rxpc_testing::Responder> device;
    std::thread server([&] {
        // The ten-second limit lets the thread end, and server.join() return, even if the client
        // never connects; device then stays null.
        int fd = accept_within(listener, 10000);
        if (fd >= 0) device = std::make_unique<rxpc_testing::Responder>(fd, rxpc_testing::ResponderOptions{}, peer.handler());
    });

    struct Received {
        Bytes annexb;
        std::size_t packets = 0;
        std::set<int> payload_types;
        // Carries the first failure out as text, since the fatal gtest assertions expand to a
        // plain return, which a coroutine does not allow.
        std::string failure;
    };
    Received got = block_on([&]() -> Task<Received> {
        Received out;
        auto stream = co_await services::core_device_proxy::connect_port(*t.stack, kDisplayPort);
        if (!stream) {
            out.failure = "connect: " + stream.error().message();
            co_return out;
        }
        auto client = co_await DisplayServiceClient::from_stream(std::move(*stream));
        if (!client) {
            out.failure = "handshake: " + client.error().message();
            co_return out;
        }
        // Port 0 asks for a free port, and the one obtained goes into the start parameters.
        // Binding has to come before the start request so that the first packets already find a
        // receiver.
        auto udp = t.stack->bind_udp(0);
        if (!udp) {
            out.failure = "bind: " + netstack::to_string(udp.error());
            co_return out;
        }
        CallInfoBlob host{.first_number = 0, .second_number = 1, .model_identifier = "Mac17,7",
                          .version_text = "2205.3.1", .os_build = "25F71"};
        auto offer = build_screen_video_offer_with_codec("5B7F1C2E-0D3A-4E6B-9C8D-7A6B5C4D3E2F", host, 0x1234,
                                                         codec.selector);
        if (!offer) {
            out.failure = "offer: " + offer.error().message();
            co_return out;
        }
        auto session = services::rsd::random_uuid();
        auto params = build_start_video_parameters(t.info.client_address, udp->local_port(), t.info.server_address,
                                                   50001, std::move(*offer), 140, session, 1);
        auto started = co_await client->start_media_stream(std::move(params));
        if (!started) {
            out.failure = "start: " + started.error().message();
            co_return out;
        }
        AvcDepacketizer avc;
        HevcDepacketizer hevc;
        // Until the sender has ended and two quiet seconds have passed; a stuck sender
        // ends the wait after a minute.
        int quiet_after_end = 0;
        // Only a one-second timeout advances waited, so a steady flow of packets does not use up
        // the limit. Neither counter is reset when a packet arrives.
        for (int waited = 0; waited < 60;) {
            auto d = co_await with_timeout(udp->recv(), 1s);
            // There are two layers here: an empty outer value means the second ran out, while an
            // error inside it means the receive itself failed.
            if (!d) {
                ++waited;
                if (sender.finished && ++quiet_after_end >= 2) break;
                continue;
            }
            if (!*d) {
                out.failure = "recv: " + netstack::to_string(d->error());
                break;
            }
            const Bytes& bytes = (*d)->data;
            // Checked before parsing because RTCP carries the same version bits as RTP in its
            // first byte.
            if (is_rtcp(bytes)) continue;
            auto p = RtpPacket::parse(bytes);
            if (!p) continue;
            // The payload type picks the depacketizer, as the device may answer with
            // either of the formats offered.
            SequencedDepacketizer* depacketizer = nullptr;
            if (p->payload_type == kHevcPayloadType) depacketizer = &hevc;
            if (p->payload_type == kH264PayloadType) depacketizer = &avc;
            if (!depacketizer) continue;
            ++out.packets;
            out.payload_types.insert(p->payload_type);
            depacketizer->push(p->sequence_number, p->timestamp, p->payload);
            out.annexb.insert(out.annexb.end(), depacketizer->output.begin(), depacketizer->output.end());
            // The output was just appended to annexb; left in place, it would be appended again
            // after the next packet.
            depacketizer->output.clear();
        }
        // Also sent after a receive error, in which case the earlier failure text is kept.
        auto stopped = co_await client->stop_media_stream();
        if (!stopped && out.failure.empty()) out.failure = "stop: " + stopped.error().message();
        co_return out;
    }());
    server.join();
    ::close(listener);
    // Waits for ffmpeg to exit, so that ok and error are final when read below.
    sender.join();
    device.reset();

    ASSERT_TRUE(got.failure.empty()) << got.failure;
    EXPECT_TRUE(sender.ok) << sender.error;
    EXPECT_EQ(stops, 1);
    EXPECT_GT(got.packets, static_cast<std::size_t>(kFrames));
    // Comparing whole sets also fails the test if packets of the other codec were mixed in.
    EXPECT_EQ(got.payload_types, std::set<int>{codec.payload_type});
    bool clean = false;
    EXPECT_EQ(count_frames(got.annexb, t.dir, codec.format, clean), kFrames);
    EXPECT_TRUE(clean);
}

// Selector 1 offers H.264 alone; selector 0 offers HEVC too, which the stand-in prefers.
INSTANTIATE_TEST_SUITE_P(Codecs, DisplayStreamThroughTheTunnel,
                         ::testing::Values(Codec{1, kH264PayloadType, "h264"}, Codec{0, kHevcPayloadType, "hevc"}),
                         [](const auto& info) { return std::string(info.param.format); });

}  // namespace display_stream_tunnel_test
