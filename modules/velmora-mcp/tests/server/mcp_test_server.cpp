// The MCP endpoint on its own, for the client test suite.
//
//   velmora_mcp_test_server [--console-android SERIAL] [--keep-alive-ms N]
//                           [--scrcpy-server PATH] [--scrcpy-port N]
//                           [--usbmuxd SOCKET] [--console-ios UDID]
//
// Listens on a free port of 127.0.0.1 and prints "READY <port>" on standard output.
// A line "stop" on standard input, or standard input closing, cancels the server's
// token; once the server has ended it prints "STOPPED" and exits with status 0 (1 if
// the server failed). With --console-android it plays a console that shows that
// Android phone, so the agent adopts it; without it the agent connects phones on its
// own, pushing the scrcpy server file given by --scrcpy-server. --usbmuxd points the
// iPhone services at a usbmuxd socket (a stand-in's); with --console-ios the console
// shows that iPhone (without a tunnel), so the agent works on it.

#include "velmora_mcp/ios_services.hpp"
#include "velmora_mcp/lib.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

int main(int argc, char** argv) {
    std::string console_serial;
    std::string console_udid;
    std::optional<std::string> scrcpy_server;
    velmora_mcp::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--console-android" && i + 1 < argc) {
            console_serial = argv[++i];
        } else if (a == "--keep-alive-ms" && i + 1 < argc) {
            options.keep_alive = std::chrono::milliseconds(std::atoll(argv[++i]));
        } else if (a == "--scrcpy-server" && i + 1 < argc) {
            scrcpy_server = argv[++i];
        } else if (a == "--scrcpy-port" && i + 1 < argc) {
            options.scrcpy_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (a == "--usbmuxd" && i + 1 < argc) {
            velmora_ios::device::DiscoveryOptions discovery;
            discovery.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{argv[++i]});
            options.ios = velmora_mcp::device_ios_services(discovery);
        } else if (a == "--console-ios" && i + 1 < argc) {
            console_udid = argv[++i];
        } else {
            std::cerr << "usage: velmora_mcp_test_server [--console-android SERIAL] [--keep-alive-ms N] "
                         "[--scrcpy-server PATH] [--scrcpy-port N] [--usbmuxd SOCKET] [--console-ios UDID]\n";
            return 2;
        }
    }

    velmora_mcp::HostHooks hooks;
    // The console's control stream: a loopback connection whose far end takes the
    // input tools' messages and is never read (the kernel's buffer holds them).
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket phone_end(io);
    phone_end.connect(acceptor.local_endpoint());
    auto control = std::make_shared<velmora_core::control::ControlStream>(acceptor.accept());
    if (!console_serial.empty()) {
        hooks.current_android = [console_serial, control] {
            return velmora_mcp::ConsoleView<velmora_mcp::AndroidHandle>::of({console_serial, control, {1080, 2400}});
        };
        hooks.ask_connect_android = [](const std::string&) {};
    }

    if (!console_udid.empty()) {
        hooks.current_ios = [console_udid] {
            return velmora_mcp::ConsoleView<velmora_mcp::IosHandle>::of({console_udid, nullptr, nullptr});
        };
        hooks.ask_connect_ios = [](const std::string&) {};
    }

    options.on_listening = [](std::uint16_t port) { std::cout << "READY " << port << std::endl; };

    velmora_base::CancellationToken token;
    auto done = asio::co_spawn(io,
                               velmora_mcp::start_sse_server(0, scrcpy_server, token,
                                                             std::make_shared<velmora_mcp::KeyboardSlot>(),
                                                             std::move(hooks), std::move(options)),
                               asio::use_future);

    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    std::thread stdin_watch([token] {
        std::string line;
        while (std::getline(std::cin, line))
            if (line == "stop") break;
        token.cancel();
    });

    auto result = done.get();
    io.stop();
    for (auto& t : threads) t.join();
    if (!result) {
        std::cerr << "[mcp] server error: " << result.error() << "\n";
        std::cout << "STOPPED" << std::endl;
        // The stdin watcher is still blocked in a read; leave without waiting for it.
        std::_Exit(1);
    }
    // The server only ends on the token, which the watcher cancels as it leaves.
    stdin_watch.join();
    std::cout << "STOPPED" << std::endl;
    return 0;
}
