#pragma once
// A connected pair of loopback TCP sockets on the process runtime: one side plays
// the phone, the other is read by the code under test.
#include "velmora_base/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <string_view>
#include <utility>

namespace app_lib::testing {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socket_pair() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    auto ex = velmora_base::runtime_executor();
    tcp::acceptor acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
    tcp::socket client(ex);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

/// One scrcpy packet: the 12-byte header and the payload.
inline std::string scrcpy_packet(std::uint64_t head, std::string_view payload) {
    std::string out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(head >> (8 * i)));
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
    out.append(payload);
    return out;
}

inline std::string scrcpy_header_only(std::uint64_t head, std::uint32_t size) {
    std::string out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(head >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(size >> (8 * i)));
    return out;
}

}  // namespace app_lib::testing
