// Helpers for tests where the Linux kernel of a private network namespace plays the
// device behind a tunnel (testing/tunnel/tun_peer.py under `unshare -n`).
#pragma once

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kernel_peer {

// Network namespaces need root; the tests that use them skip elsewhere.
inline bool namespaces_available() {
    static const bool ok = [] {
        if (::geteuid() != 0) return false;
        auto r = velmora_base::block_on(
            velmora_base::run_status(velmora_base::Command{.program = "unshare", .args = {"-n", "true"}}));
        return r && r->success();
    }();
    return ok;
}

// A listening IPv6 socket on the device side of the tunnel: a thread of ours joins the
// peer's network namespace just long enough to create it. -1 on failure.
inline int listen_in_namespace_of(pid_t pid, const char* address, std::uint16_t port) {
    int fd = -1;
    std::thread([&] {
        int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0) {
            fd = s;
        } else if (s >= 0) {
            ::close(s);
        }
    }).join();
    return fd;
}

// Accepts one connection if it arrives within `ms` milliseconds; -1 otherwise.
inline int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// What the device side's socket saw when it waited for the connection's end.
enum class PeerEnd { end_of_stream, reset, other_error, data, nothing };

struct PeerEndSeen {
    PeerEnd end = PeerEnd::nothing;
    std::chrono::steady_clock::duration after{};  // from the start of the wait
};

// Waits up to `ms` milliseconds for the end of the stream on `fd` (the device side's
// connected socket): an orderly end, a reset, or bytes that arrived instead.
inline PeerEndSeen wait_for_end(int fd, int ms) {
    const auto start = std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    PeerEndSeen seen;
    if (::poll(&p, 1, ms) != 1) {
        seen.after = std::chrono::steady_clock::now() - start;
        return seen;
    }
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    seen.after = std::chrono::steady_clock::now() - start;
    if (n == 0) seen.end = PeerEnd::end_of_stream;
    else if (n > 0) seen.end = PeerEnd::data;
    else seen.end = errno == ECONNRESET ? PeerEnd::reset : PeerEnd::other_error;
    return seen;
}

// The kernel's TCP states (the hex codes of /proc/net/tcp6) of the connections with
// local port `port` in the network namespace of process `pid`, listeners left out.
inline std::vector<int> tcp6_states(pid_t pid, std::uint16_t port) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp6");
    std::vector<int> states;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        if (!(f >> slot >> local >> remote >> state)) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        const int st = std::stoi(state, nullptr, 16);
        if (st != 0x0A) states.push_back(st);  // 0A: listening
    }
    return states;
}

}  // namespace kernel_peer
