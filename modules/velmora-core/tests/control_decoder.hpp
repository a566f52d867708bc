#pragma once
// A control stream whose far end is the stand-in decoder (control_decoder.py), which
// prints every control message it reads as one JSON line.

#include "velmora_core/control.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora_testing {

using DecodedMessages = std::vector<nlohmann::json>;
using ControlUse = std::function<velmora_base::Task<void>(std::shared_ptr<velmora_core::control::ControlStream>)>;

/// Runs `use` with a stream to a fresh decoder, then closes the stream and returns what
/// the decoder read, in order. `use` must outlive the returned task.
inline velmora_base::Task<DecodedMessages> through_control_decoder(const ControlUse& use) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    velmora_base::Command cmd{"/usr/bin/python3",
                              {std::string(VELMORA_SOURCE_DIR) + "/modules/velmora-core/tests/control_decoder.py",
                               std::to_string(acceptor.local_endpoint().port())}};
    cmd.in = velmora_base::Stdio::null;
    cmd.out = velmora_base::Stdio::pipe;
    auto child = velmora_base::spawn(ex, cmd);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) co_return DecodedMessages{};
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto stream = std::make_shared<velmora_core::control::ControlStream>(std::move(socket));
    co_await use(stream);

    boost::system::error_code ec;
    stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    auto text = co_await velmora_base::read_to_end(*child->stdout_pipe);
    (void)co_await child->wait();
    DecodedMessages out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    co_return out;
}

}  // namespace velmora_testing
