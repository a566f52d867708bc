// TCP throughput of the tunnel's TCP/IP stack against the Linux kernel's TCP: the
// kernel side sits behind a TUN device in a private network namespace, bridged to our
// carrier by plain threads (one packet per TUN read or write; towards our carrier,
// what the device's queue holds at one moment, up to 64 KiB, goes in one send, several
// packets to a wake-up as a stream carrier delivers them). Needs root; without
// namespaces the benchmarks report an error and do nothing.
//
// The second argument picks the bridge: 0 is the TUN device as the kernel makes it
// (its transmit queue of 500 packets overflows when our side falls behind, a lossy
// link); 1 a queue longer than our receive window (nothing is lost on the way);
// 2 that bridge with the device's segmentation and checksum offloads on (the
// kernel hands over TCP segments of up to 64 KiB, as it does to the veth of the kernel
// rows, and the bridge completes their checksums); 3 that bridge splitting each such
// segment back into packets of the MTU before they go to our carrier, so our stack
// takes every packet of an MTU-sized link without the bridge's reads of one packet
// each setting the pace. A third argument drops that many packets per thousand from
// the kernel to us (seeded).
// Every repetition is one transfer of 64 MiB:
//
//   bench_netstack --benchmark_repetitions=10 --benchmark_counters_tabular=true
// BM_KernelDownload/BM_KernelUpload are the kernel against itself over a veth pair
// between two namespaces of the same set-up: the figure the tunnel is measured by. The
// download runs a second time with the pair's offloads off (second argument 0), the
// figure for the bridges through a TUN device without offloads (0 and 1).
//
// Counters: ours (dupacks: duplicate ACKs sent, ooo: segments kept out of order,
// reasm_drops, zero_win: zero-window announcements, rto: our timeouts) and the
// kernel's in its namespace (k_rto: TCPTimeouts, k_retrans: RetransSegs, k_sack:
// SACK recoveries, tun_drops: packets the TUN queue dropped), per iteration.
#include "pellix/netstack.hpp"

#include "velmora_base/process.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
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

// A network namespace of our own, alive while a `sleep` in it lives.
struct Namespace {
    std::optional<Child> holder;
    pid_t pid = -1;

    bool open() {
        Command holder_cmd{.program = "unshare", .args = {"-n", "sleep", "3600"}, .in = Stdio::null};
        auto child = spawn(runtime_executor(), holder_cmd);
        if (!child) return false;
        holder.emplace(std::move(*child));
        pid = holder->pid();
        // unshare has made the namespace once /proc shows it apart from ours.
        for (int i = 0; i < 200; ++i) {
            char a[64]{}, b[64]{};
            ssize_t na = ::readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), a, sizeof a - 1);
            ssize_t nb = ::readlink("/proc/self/ns/net", b, sizeof b - 1);
            if (na > 0 && nb > 0 && std::strcmp(a, b) != 0) return ip({"link", "set", "lo", "up"});
            usleep(10000);
        }
        return false;
    }
    bool ip(std::vector<std::string> args) {
        std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid), "-n", "ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    // The named counters of a /proc/net table ("TcpExt:" or "Tcp:" lines) in this namespace.
    std::map<std::string, std::int64_t> table(const std::string& file, const std::string& prefix) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
        std::string names, values, line;
        while (std::getline(in, line)) {
            if (line.rfind(prefix, 0) != 0) continue;
            if (names.empty()) names = line;
            else values = line;
        }
        std::map<std::string, std::int64_t> out;
        std::istringstream n(names), v(values);
        std::string name, value;
        n >> name;
        v >> value;
        while (n >> name && v >> value) out[name] = std::stoll(value);
        return out;
    }
    // Packets the device `dev` dropped on transmit.
    std::int64_t tx_dropped(const std::string& dev) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
        std::string line;
        while (std::getline(in, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            if (name != dev) continue;
            std::istringstream f(line.substr(colon + 1));
            std::int64_t x[16]{};
            for (auto& e : x) f >> e;
            return x[11];
        }
        return 0;
    }
    ~Namespace() {
        if (holder) holder->kill();
    }
};

int listen_on(const char* address, std::uint16_t port) {
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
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

// The kernel's counters that tell how a transfer went, before and after.
struct KernelCounters {
    std::int64_t rto = 0, retrans = 0, sack_recoveries = 0, tun_drops = 0;
    static KernelCounters read(const Namespace& ns, const std::string& dev) {
        auto ext = ns.table("netstat", "TcpExt:");
        auto tcp = ns.table("snmp", "Tcp:");
        return {ext["TCPTimeouts"], tcp["RetransSegs"], ext["TCPSackRecovery"], ns.tx_dropped(dev)};
    }
};

// The bridges of the second argument.
enum class Bridge { as_made = 0, long_queue = 1, offload = 2, segmented = 3 };

// The header an offloading TUN device puts before each packet (virtio's, in the host's
// byte order); the kernel's own header cannot be included from C++.
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;

// The ones' complement sum of `n` bytes, four at a time in the host's order: the sum
// does not depend on the order of the bytes within its words, only the folded result
// is swapped.
std::uint64_t ones_sum(const std::uint8_t* data, std::size_t n) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, data + i, 4);
        sum += word;
    }
    for (; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] | data[i + 1] << 8);
    if (i < n) sum += data[i];
    return sum;
}

// Stores the complement of the folded `sum` at `field`, the low byte of the
// little-endian sum first.
void store_checksum(std::uint8_t* field, std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto folded = static_cast<std::uint16_t>(~sum);
    field[0] = static_cast<std::uint8_t>(folded);
    field[1] = static_cast<std::uint8_t>(folded >> 8);
}

// Completes the TCP checksum the kernel left partial in an offloaded packet: the ones'
// complement sum of everything from `csum_start`, stored at `csum_offset` from there.
bool finish_checksum(const std::uint8_t* header, std::span<std::uint8_t> packet) {
    VnetHeader h;
    std::memcpy(&h, header, sizeof h);
    if (!(h.flags & kNeedsChecksum)) return true;
    const std::size_t start = h.csum_start, field = start + h.csum_offset;
    if (start >= packet.size() || field + 2 > packet.size()) return false;
    store_checksum(packet.data() + field, ones_sum(packet.data() + start, packet.size() - start));
    return true;
}

// Splits an offloaded IPv6 TCP segment into the packets a link of the device's MTU
// would carry (the kernel's segment size), each with a checksum of its own, and appends
// them to `out`; any other packet goes as it is, its checksum completed. False for a
// packet it cannot read.
bool split_into(const std::uint8_t* header, std::span<std::uint8_t> packet, std::vector<std::uint8_t>& out) {
    VnetHeader h;
    std::memcpy(&h, header, sizeof h);
    const bool tcp = packet.size() >= 60 && (packet[0] >> 4) == 6 && packet[6] == IPPROTO_TCP;
    const std::size_t tcp_len = tcp ? static_cast<std::size_t>(packet[52] >> 4) * 4 : 0;
    const std::size_t head = 40 + tcp_len;
    if (!tcp || tcp_len < 20 || packet.size() < head) {
        if (!finish_checksum(header, packet)) return false;
        out.insert(out.end(), packet.begin(), packet.end());
        return true;
    }
    const std::size_t payload = packet.size() - head;
    const std::size_t step = h.gso_type != 0 && h.gso_size > 0 ? h.gso_size : std::max<std::size_t>(payload, 1);
    const std::uint32_t seq = std::uint32_t(packet[44]) << 24 | packet[45] << 16 | packet[46] << 8 | packet[47];
    const std::uint8_t flags = packet[53];
    constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
    std::size_t off = 0;
    do {
        const std::size_t n = std::min(step, payload - off);
        const std::size_t at = out.size();
        out.insert(out.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(head));
        out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(head + off),
                   packet.begin() + static_cast<std::ptrdiff_t>(head + off + n));
        std::uint8_t* p = out.data() + at;
        const std::size_t upper = tcp_len + n;
        p[4] = static_cast<std::uint8_t>(upper >> 8);
        p[5] = static_cast<std::uint8_t>(upper);
        const std::uint32_t s = seq + static_cast<std::uint32_t>(off);
        for (int i = 0; i < 4; ++i) p[44 + i] = static_cast<std::uint8_t>(s >> (24 - 8 * i));
        std::uint8_t f = flags;
        if (off + n < payload) f &= static_cast<std::uint8_t>(~(kFin | kPsh));  // they go with the last
        if (off > 0) f &= static_cast<std::uint8_t>(~kCwr);                    // and this with the first
        p[53] = f;
        p[56] = p[57] = 0;
        // Over the pseudo-header (both addresses, the upper-layer length, next header)
        // and the segment.
        const std::uint8_t pseudo_tail[8] = {
            0, 0, static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper), 0, 0, 0, IPPROTO_TCP};
        store_checksum(p + 56, ones_sum(p + 8, 32) + ones_sum(pseudo_tail, 8) + ones_sum(p + 40, upper));
        off += n;
    } while (off < payload);
    return true;
}

struct KernelSide {
    Namespace ns;
    int tun = -1;
    int carrier_fd = -1;          // our end of the bridge
    int sink = -1, source = -1;
    std::vector<std::thread> threads;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    static constexpr std::size_t kGather = 64 * 1024;

    bool open(int mtu, Bridge bridge_kind, int loss_per_mille) {
        const bool offload = bridge_kind == Bridge::offload || bridge_kind == Bridge::segmented;
        const bool segmented = bridge_kind == Bridge::segmented;
        const bool long_queue = bridge_kind != Bridge::as_made;
        if (!ns.open()) return false;
        in_namespace(ns.pid, [&] {
            int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
            std::strncpy(ifr.ifr_name, "vtun0", IFNAMSIZ - 1);
            if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0 &&
                (!offload || ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0))
                tun = fd;
            else if (fd >= 0) ::close(fd);
        });
        if (tun < 0 || !ns.ip({"link", "set", "vtun0", "mtu", std::to_string(mtu), "up"}) ||
            !ns.ip({"addr", "add", "fd00::2/64", "dev", "vtun0", "nodad"}))
            return false;
        // Longer than the 4 MiB receive window in packets of the smallest MTU used.
        if (long_queue && !ns.ip({"link", "set", "vtun0", "txqueuelen", "8192"})) return false;
        in_namespace(ns.pid, [&] {
            sink = listen_on("fd00::2", 9);
            source = listen_on("fd00::2", 19);
        });
        int pair[2];
        if (sink < 0 || source < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        carrier_fd = pair[0];
        // Every thread works on descriptors of its own and closes them when it ends: the
        // threads outlive this object (a read of the TUN device may never return), and a
        // number closed here may come back as the next run's device.
        const int bridge = pair[1];
        const int tun_in = ::dup(tun), tun_out = ::dup(tun), bridge_out = ::dup(bridge);
        if (tun_in < 0 || tun_out < 0 || bridge_out < 0) return false;
        // Stream → TUN: packets back to back, boundaries from the IP header.
        threads.emplace_back([tun = tun_out, bridge, offload] {
            std::vector<std::uint8_t> buf(1 << 20);
            std::size_t have = 0;
            VnetHeader plain{};  // our packets are whole: no offload asked of the kernel
            for (;;) {
                ssize_t n = ::read(bridge, buf.data() + have, buf.size() - have);
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
                std::size_t off = 0;
                while (have - off >= 6) {
                    std::size_t len = 40 + (buf[off + 4] << 8 | buf[off + 5]);
                    if (have - off < len) break;
                    if (offload) {
                        iovec parts[2] = {{&plain, sizeof plain}, {buf.data() + off, len}};
                        (void)!::writev(tun, parts, 2);
                    } else {
                        (void)!::write(tun, buf.data() + off, len);
                    }
                    off += len;
                }
                std::memmove(buf.data(), buf.data() + off, have - off);
                have -= off;
            }
            ::close(tun);
            ::close(bridge);
        });
        // TUN → stream, with the chosen loss, one send per gathering (see the top of the
        // file).
        ::fcntl(tun_in, F_SETFL, ::fcntl(tun_in, F_GETFL) | O_NONBLOCK);
        threads.emplace_back([tun = tun_in, bridge = bridge_out, loss_per_mille, offload, segmented, stop = stop] {
            std::vector<std::uint8_t> pkt(70000);
            std::vector<std::uint8_t> gathered;
            gathered.reserve(kGather + 2 * pkt.size());
            std::mt19937 rng(1);
            std::uniform_int_distribution<int> per_mille(0, 999);
            const std::size_t head = offload ? sizeof(VnetHeader) : 0;
            auto send_gathered = [&] {
                bool ok = gathered.empty() || ::send(bridge, gathered.data(), gathered.size(), MSG_NOSIGNAL) >= 0;
                gathered.clear();
                return ok;
            };
            while (!*stop) {
                ssize_t n = ::read(tun, pkt.data(), pkt.size());
                if (n < 0 && errno == EAGAIN) {
                    if (!send_gathered()) break;
                    pollfd readable{tun, POLLIN, 0};
                    ::poll(&readable, 1, 100);  // looks at `stop` at least this often
                    continue;
                }
                if (n <= 0 || static_cast<std::size_t>(n) < head) break;
                if (per_mille(rng) < loss_per_mille) continue;
                std::span<std::uint8_t> packet(pkt.data() + head, static_cast<std::size_t>(n) - head);
                if (segmented) {
                    if (!split_into(pkt.data(), packet, gathered)) continue;
                    if (gathered.size() >= kGather && !send_gathered()) break;
                    continue;
                }
                if (offload && !finish_checksum(pkt.data(), packet)) continue;
                gathered.insert(gathered.end(), packet.begin(), packet.end());
                if (gathered.size() >= kGather && !send_gathered()) break;
            }
            ::close(tun);
            ::close(bridge);
        });
        // Shutting the listeners down below ends their accepts; each server closes its
        // own descriptor.
        for (auto [listener, send] : {std::pair{::dup(sink), false}, std::pair{::dup(source), true}})
            threads.emplace_back([listener, send] {
                serve(listener, send);
                ::close(listener);
            });
        return true;
    }

    ~KernelSide() {
        *stop = true;
        for (int fd : {sink, source, tun}) if (fd >= 0) ::shutdown(fd, SHUT_RDWR), ::close(fd);
        if (carrier_fd >= 0) ::close(carrier_fd);
        for (auto& t : threads) t.detach();  // each ends on its own; the process may end first
    }
};

void report(benchmark::State& state, const StackCounters& ours, const KernelCounters& before,
            const KernelCounters& after) {
    using C = benchmark::Counter;
    auto per = [](double v) { return C(v, C::kAvgIterations); };
    state.counters["dupacks"] = per(double(ours.duplicate_acks_sent));
    state.counters["ooo"] = per(double(ours.out_of_order_segments));
    state.counters["reasm_drops"] = per(double(ours.reassembly_drops));
    state.counters["zero_win"] = per(double(ours.zero_window_announcements));
    state.counters["rto"] = per(double(ours.retransmission_timeouts));
    state.counters["k_rto"] = per(double(after.rto - before.rto));
    state.counters["k_retrans"] = per(double(after.retrans - before.retrans));
    state.counters["k_sack"] = per(double(after.sack_recoveries - before.sack_recoveries));
    state.counters["tun_drops"] = per(double(after.tun_drops - before.tun_drops));
}

void throughput(benchmark::State& state, bool upload) {
    int mtu = static_cast<int>(state.range(0));
    KernelSide k;
    if (geteuid() != 0 || !k.open(mtu, static_cast<Bridge>(state.range(1)), static_cast<int>(state.range(2)))) {
        state.SkipWithError("needs root, TUN and network namespaces");
        return;
    }
    // Carrier and stack share one thread, as the product's tunnels do.
    auto ex = single_thread_executor();
    Socket s(ex);
    s.assign(asio::local::stream_protocol(), ::dup(k.carrier_fd));
    auto stack = Stack::start(ex, std::make_unique<StreamCarrier>(std::move(s)), "fd00::1", "fd00::2",
                              StackOptions{.mss = static_cast<std::uint16_t>(mtu - 60)});
    if (!stack) {
        state.SkipWithError("stack did not start");
        return;
    }
    const auto before = KernelCounters::read(k.ns, "vtun0");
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
    report(state, stack->counters(), before, KernelCounters::read(k.ns, "vtun0"));
}

// Turns off what a TUN device without offloads lacks (what `ethtool -K dev tso off tx
// off rx off gro off` does): the sending kernel then cuts its segments into packets and
// checksums them in software, as it does for that TUN device, and the receiving one
// takes and checks each packet on its own, as our stack does.
bool plain_link(pid_t pid, const char* dev) {
    bool ok = false;
    in_namespace(pid, [&] {
        int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok = s >= 0;
        for (std::uint32_t cmd : {ETHTOOL_STSO, ETHTOOL_SGRO, ETHTOOL_STXCSUM, ETHTOOL_SRXCSUM}) {
            ethtool_value value{.cmd = cmd, .data = 0};
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
            ifr.ifr_data = reinterpret_cast<char*>(&value);
            ok = ok && ::ioctl(s, SIOCETHTOOL, &ifr) == 0;
        }
        if (s >= 0) ::close(s);
    });
    return ok;
}

// The kernel against itself: device namespace (fd01::2, the same servers) and host
// namespace (fd01::1) joined by a veth pair at the same MTU, with the pair's offloads on
// (the second argument 1) or off (0).
void kernel_throughput(benchmark::State& state, bool upload) {
    int mtu = static_cast<int>(state.range(0));
    const bool offloads = state.range(1) != 0;
    Namespace device, host;
    int sink = -1, source = -1;
    std::vector<std::thread> threads;
    bool ok = geteuid() == 0 && device.open() && host.open() &&
              host.ip({"link", "add", "veth-h", "type", "veth", "peer", "name", "veth-d"}) &&
              host.ip({"link", "set", "veth-d", "netns", std::to_string(device.pid)}) &&
              host.ip({"link", "set", "veth-h", "mtu", std::to_string(mtu), "up"}) &&
              device.ip({"link", "set", "veth-d", "mtu", std::to_string(mtu), "up"}) &&
              host.ip({"addr", "add", "fd01::1/64", "dev", "veth-h", "nodad"}) &&
              device.ip({"addr", "add", "fd01::2/64", "dev", "veth-d", "nodad"}) &&
              (offloads || (plain_link(host.pid, "veth-h") && plain_link(device.pid, "veth-d")));
    if (ok) {
        in_namespace(device.pid, [&] {
            sink = listen_on("fd01::2", 9);
            source = listen_on("fd01::2", 19);
        });
        ok = sink >= 0 && source >= 0;
    }
    if (!ok) {
        state.SkipWithError("needs root, veth and network namespaces");
        return;
    }
    threads.emplace_back([&] { serve(sink, false); });
    threads.emplace_back([&] { serve(source, true); });
    const auto before = KernelCounters::read(device, "veth-d");
    for (auto _ : state) {
        bool done = false;
        in_namespace(host.pid, [&] {
            int c = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(upload ? 9 : 19);
            ::inet_pton(AF_INET6, "fd01::2", &a.sin6_addr);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(c), void();
            std::vector<std::uint8_t> buf(1 << 20, 0xA5);
            std::size_t moved = 0;
            if (upload) {
                while (moved < kBytes) {
                    ssize_t n = ::send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    moved += static_cast<std::size_t>(n);
                }
                ::shutdown(c, SHUT_WR);
                while (::read(c, buf.data(), buf.size()) > 0) {
                }
            } else {
                for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) moved += static_cast<std::size_t>(n);
            }
            ::close(c);
            done = moved == kBytes;
        });
        if (!done) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    report(state, {}, before, KernelCounters::read(device, "veth-d"));
    for (int fd : {sink, source}) ::shutdown(fd, SHUT_RDWR), ::close(fd);
    for (auto& t : threads) t.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_TunnelUpload(benchmark::State& state) { throughput(state, true); }
void BM_TunnelDownload(benchmark::State& state) { throughput(state, false); }
void BM_KernelUpload(benchmark::State& state) { kernel_throughput(state, true); }
void BM_KernelDownload(benchmark::State& state) { kernel_throughput(state, false); }

}  // namespace

// MTU, bridge, loss per thousand.
BENCHMARK(BM_TunnelUpload)->Args({1500, 0, 0})->Args({16000, 0, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TunnelDownload)
    ->Args({1500, 0, 0})
    ->Args({1500, 1, 0})
    ->Args({1500, 1, 10})
    ->Args({1500, 2, 0})
    ->Args({1500, 3, 0})
    ->Args({16000, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// MTU, offloads.
BENCHMARK(BM_KernelUpload)->Args({1500, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KernelDownload)
    ->Args({1500, 1})
    ->Args({1500, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
