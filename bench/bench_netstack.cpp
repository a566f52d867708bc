// TCP throughput of the tunnel's TCP/IP stack against the Linux kernel's TCP: the
// kernel side sits behind a TUN device in a private network namespace, bridged to our
// carrier by plain threads (one packet per TUN read or write). Needs root; without
// namespaces the benchmarks report an error and do nothing.
//
//   bench_netstack --benchmark_counters_tabular=true
#include "pellix/netstack.hpp"

#include "velmora_base/process.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace pellix::netstack;
using namespace velmora_base;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::size_t kBytes = 64 << 20;

// Runs `f` on a thread that has joined the network namespace of `pid`.
template <class F>
void in_namespace(pid_t pid, F f) {
    std::thread([&] {
        int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) f();
        if (ns >= 0) ::close(ns);
    }).join();
}

bool run(const std::vector<std::string>& argv) {
    Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .in = Stdio::null};
    auto r = block_on(run_status(c));
    return r && r->success();
}

struct KernelSide {
    std::optional<Child> holder;  // keeps the namespace alive
    int tun = -1;
    int carrier_fd = -1;          // our end of the bridge
    int sink = -1, source = -1;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};

    bool open(int mtu) {
        Command holder_cmd{.program = "unshare", .args = {"-n", "sleep", "3600"}, .in = Stdio::null};
        auto child = spawn(runtime_executor(), holder_cmd);
        if (!child) return false;
        holder.emplace(std::move(*child));
        pid_t pid = holder->pid();
        for (int i = 0; i < 100 && tun < 0; ++i) {
            usleep(10000);
            in_namespace(pid, [&] {
                int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
                ifreq ifr{};
                ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
                std::strncpy(ifr.ifr_name, "vtun0", IFNAMSIZ - 1);
                if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0) tun = fd;
                else if (fd >= 0) ::close(fd);
            });
        }
        std::string p = std::to_string(pid);
        if (tun < 0 || !run({"nsenter", "-t", p, "-n", "ip", "link", "set", "vtun0", "mtu", std::to_string(mtu), "up"}) ||
            !run({"nsenter", "-t", p, "-n", "ip", "addr", "add", "fd00::2/64", "dev", "vtun0", "nodad"}))
            return false;
        in_namespace(pid, [&] {
            sink = listen_on(9);
            source = listen_on(19);
        });
        int pair[2];
        if (sink < 0 || source < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        carrier_fd = pair[0];
        int bridge = pair[1];
        // Stream → TUN: packets back to back, boundaries from the IP header.
        threads.emplace_back([this, bridge] {
            std::vector<std::uint8_t> buf(1 << 20);
            std::size_t have = 0;
            for (;;) {
                ssize_t n = ::read(bridge, buf.data() + have, buf.size() - have);
                if (n <= 0) return;
                have += static_cast<std::size_t>(n);
                std::size_t off = 0;
                while (have - off >= 6) {
                    std::size_t len = 40 + (buf[off + 4] << 8 | buf[off + 5]);
                    if (have - off < len) break;
                    (void)!::write(tun, buf.data() + off, len);
                    off += len;
                }
                std::memmove(buf.data(), buf.data() + off, have - off);
                have -= off;
            }
        });
        // TUN → stream.
        threads.emplace_back([this, bridge] {
            std::vector<std::uint8_t> pkt(70000);
            while (!stop) {
                ssize_t n = ::read(tun, pkt.data(), pkt.size());
                if (n <= 0) return;
                if (::send(bridge, pkt.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
            }
        });
        threads.emplace_back([this] { serve(sink, /*send=*/false); });
        threads.emplace_back([this] { serve(source, /*send=*/true); });
        return true;
    }

    static int listen_on(std::uint16_t port) {
        int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "fd00::2", &a.sin6_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) return -1;
        return s;
    }

    // One connection at a time: discard everything, or send kBytes and close.
    void serve(int listener, bool send) {
        std::vector<std::uint8_t> buf(1 << 20, 0x5A);
        for (;;) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            if (send) {
                std::size_t left = kBytes;
                while (left > 0) {
                    ssize_t n = ::send(c, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    left -= static_cast<std::size_t>(n);
                }
            } else {
                while (::read(c, buf.data(), buf.size()) > 0) {
                }
            }
            ::close(c);
        }
    }

    ~KernelSide() {
        stop = true;
        if (holder) holder->kill();
        for (int fd : {sink, source, tun}) if (fd >= 0) ::shutdown(fd, SHUT_RDWR), ::close(fd);
        if (carrier_fd >= 0) ::close(carrier_fd);
        for (auto& t : threads) t.detach();  // blocked in reads of closed descriptors; the process ends soon
    }
};

void throughput(benchmark::State& state, bool upload) {
    int mtu = static_cast<int>(state.range(0));
    KernelSide k;
    if (geteuid() != 0 || !k.open(mtu)) {
        state.SkipWithError("needs root, TUN and network namespaces");
        return;
    }
    auto ex = runtime_executor();
    Socket s(ex);
    s.assign(asio::local::stream_protocol(), ::dup(k.carrier_fd));
    auto stack = Stack::start(ex, std::make_unique<StreamCarrier<Socket>>(std::move(s)), "fd00::1", "fd00::2",
                              StackOptions{.mss = static_cast<std::uint16_t>(mtu - 60)});
    if (!stack) {
        state.SkipWithError("stack did not start");
        return;
    }
    for (auto _ : state) {
        bool ok = block_on([&]() -> Task<bool> {
            auto c = co_await stack->connect(upload ? 9 : 19);
            if (!c) co_return false;
            std::vector<std::uint8_t> buf(1 << 20, 0xA5);
            if (upload) {
                for (std::size_t sent = 0; sent < kBytes; sent += buf.size())
                    if (!co_await c->write_all(buf)) co_return false;
                c->shutdown_send();
            } else {
                std::size_t got = 0;
                for (;;) {
                    auto n = co_await c->read_some(buf);
                    if (!n) co_return false;
                    if (*n == 0) break;
                    got += *n;
                }
                co_return got == kBytes;
            }
            co_return true;
        }());
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_TunnelUpload(benchmark::State& state) { throughput(state, true); }
void BM_TunnelDownload(benchmark::State& state) { throughput(state, false); }

}  // namespace

BENCHMARK(BM_TunnelUpload)->Arg(1500)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TunnelDownload)->Arg(1500)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();
