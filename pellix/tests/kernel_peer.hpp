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

#include <cstdint>
#include <string>
#include <thread>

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

}  // namespace kernel_peer
