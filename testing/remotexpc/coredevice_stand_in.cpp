// The device side of a CoreDevice tunnel for tests (see stand_in.hpp).
//
//   coredevice_stand_in --config TABLE.json --address fd00::2 [--log EVENTS.jsonl]
//
// Listens on the address for the RSD port ("rsd_port", default 58783) and for every
// service of the table that names a handler, prints "READY" once all listen, and
// serves until it is killed. The table:
//
//   {"rsd_port": 58783,
//    "services": {"com.apple.coredevice.displayservice": {"port": 50555, "handler": "display"},
//                 "com.apple.instruments.dtservicehub": {"port": 50600}},   // listed only
//    "screenshot": {"width": 390, "height": 844},
//    "video": {"sender": "ffmpeg" | "gst", "codec": "h264" | "hevc", "frames": 90, "size": "320x240",
//              "rate": 30, "gop": 15},
//    "knobs": {"screenshot": "silent", "screenshot_answers": 1, "screenshot_error": "...",
//              "screenshot_format": "jpeg",
//              "pasteboard": "silent", "pasteboard_error": "...", "stop": "silent", "start_refused": "...",
//              "cryptexd_...": see cryptexd_service.cpp}}
#include "stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

using namespace stand_in;

// The handler kinds a table entry may name. A new service of the stand-in is a
// factory (stand_in.hpp) and one line here.
const std::map<std::string, Factory>& handler_table() {
    static const std::map<std::string, Factory> table = {
        {"display", display_service},
        {"screencapture", screen_capture_service},
        {"indigo", indigo_service},
        {"universalhid", universal_hid_service},
        {"pasteboard", pasteboard_service},
        {"cryptexd", cryptexd_service},
    };
    return table;
}

int listen_on(const std::string& address, std::uint16_t port) {
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        std::cerr << "coredevice_stand_in: cannot listen on [" << address << "]:" << port << ": "
                  << std::strerror(errno) << "\n";
        ::close(s);
        return -1;
    }
    return s;
}

struct Listener {
    int fd;
    std::string name;
    Factory factory;
    Json service;
};

}  // namespace

int main(int argc, char** argv) {
    std::string config_path, address = "fd00::2", log_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--config") config_path = argv[i + 1];
        else if (k == "--address") address = argv[i + 1];
        else if (k == "--log") log_path = argv[i + 1];
    }
    ::signal(SIGPIPE, SIG_IGN);
    Context ctx;
    try {
        std::ifstream f(config_path);
        ctx.config = Json::parse(f);
    } catch (const std::exception& e) {
        std::cerr << "coredevice_stand_in: bad table " << config_path << ": " << e.what() << "\n";
        return 2;
    }
    EventLog log(log_path);
    ctx.log = &log;
    ctx.address = address;
    ctx.folder = log_path.empty() ? "." : std::filesystem::path(log_path).parent_path().string();

    std::vector<Listener> listeners;
    const int rsd = listen_on(address, ctx.config.value("rsd_port", std::uint16_t{58783}));
    if (rsd < 0) return 1;
    listeners.push_back({rsd, "rsd", rsd_service, Json::object()});
    const Json services = ctx.config.value("services", Json::object());
    for (const auto& [name, entry] : services.items()) {
        if (!entry.contains("handler")) continue;  // served by another program, only listed
        auto it = handler_table().find(entry["handler"].get<std::string>());
        if (it == handler_table().end()) {
            std::cerr << "coredevice_stand_in: unknown handler " << entry["handler"] << " for " << name << "\n";
            return 2;
        }
        const int fd = listen_on(address, entry.value("port", std::uint16_t{0}));
        if (fd < 0) return 1;
        listeners.push_back({fd, name, it->second, entry});
    }
    log.event("ready", {{"listeners", listeners.size()}});
    std::cout << "READY" << std::endl;

    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<pollfd> fds;
    for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            log.event("connection", {{"service", listeners[i].name}});
            sessions.push_back(listeners[i].factory(c, ctx, listeners[i].service));
        }
    }
}
