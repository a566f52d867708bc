/*
 * Exercises the CDTunnel handshake and the start of the software tunnel over in-memory pipes, with
 * the test holding the device end. Replies are built by a framing helper and either served to a
 * real handshake by a small device coroutine or written into the pipe beforehand. Cases that
 * concern just the JSON body go straight to the reply parser without a stream. The tunnel tests
 * first complete a handshake, then move the resulting proxy into the stack, so address and MTU
 * errors show up at that second stage.
 */
#include "pellix/services/core_device_proxy.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

namespace core_device_proxy_test {

using namespace pellix;
using namespace pellix::services::core_device_proxy;
using velmora_base::block_on;
using velmora_base::Task;

namespace {
// Builds a packet from the eight magic bytes, the body length as 16 bits with the high byte first,
// and the body. A 45-byte body gets the length bytes 00 2D. Bodies must stay below 65536 bytes,
// since higher length bits are cut off.
std::vector<std::uint8_t> frame(std::string_view body) {
    std::vector<std::uint8_t> out{'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l'};
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A view without a copy: the string behind it has to stay alive while the span is in use.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs the handshake against a device that answers with `reply` (after reading the
// whole request) and returns the result and what the device received.
std::pair<std::expected<TunnelInfo, PellixError>, std::vector<std::uint8_t>> handshake_with(
    std::vector<std::uint8_t> reply) {
    // The lambda can capture by reference because block_on returns after the coroutine has
    // finished, while reply is still in scope.
    return block_on([&]() -> Task<std::pair<std::expected<TunnelInfo, PellixError>, std::vector<std::uint8_t>>> {
        auto [host, device] = duplex_pipe(co_await boost::asio::this_coro::executor);
        // The device waits for exactly this many bytes before it answers; the first test below
        // pins the request to the same size.
        std::vector<std::uint8_t> request(55);
        // Shutting down after the reply gives the host an end of stream. A reply that is cut short
        // therefore ends in an I/O error instead of a read that waits forever.
        auto dev = [&]() -> Task<void> {
            (void)co_await read_exact(*device, request);
            (void)co_await write_all(*device, reply);
            (void)co_await device->shutdown();
        };
        auto ex = co_await boost::asio::this_coro::executor;
        // The device side runs alongside the handshake, since each end waits for bytes from the
        // other.
        auto done = boost::asio::co_spawn(ex, dev(), boost::asio::use_future);
        auto t = co_await CdTunnel::handshake(std::move(host));
        // The device coroutine refers to request and device in this frame, so the frame must not
        // end first. Polling with a short sleep lets the executor go on running it, where a
        // blocking wait on the future could hold the thread it needs.
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            co_await velmora_base::sleep_for(std::chrono::milliseconds(1));
        if (!t) co_return std::pair{std::unexpected(t.error()), request};
        co_return std::pair{std::expected<TunnelInfo, PellixError>(t->info), request};
    }());
}
}  // namespace

TEST(CdTunnel, RequestIsAlwaysTheSame55Bytes) {
    auto r = handshake_request();
    ASSERT_EQ(r.size(), 55u);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 8), "CDTunnel");
    EXPECT_EQ(r[8], 0x00);
    // 0x2D is 45, the length of the JSON text; with the ten header bytes that makes 55.
    EXPECT_EQ(r[9], 0x2D);
    EXPECT_EQ(std::string(r.begin() + 10, r.end()), R"({"mtu":16000,"type":"clientHandshakeRequest"})");

    auto [info, sent] = handshake_with(frame(
        R"({"clientParameters":{"address":"fd00::1","mtu":16000},"serverAddress":"fd00::2","serverRSDPort":58783})"));
    // The bytes seen by the device must equal what handshake_request returns, so the handshake
    // sends that request unchanged.
    EXPECT_EQ(sent, r);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->debug(),
              R"(TunnelInfo { client_address: "fd00::1", netmask: "", server_address: "fd00::2", mtu: 16000, server_rsd_port: 58783 })");
}

// Shows which reply members are required and how the others fall back. A missing, negative or
// fractional mtu gives 1500, and a netmask that isn't a string gives an empty one. Numbers too
// large for 16 bits keep their low bits: 70000 - 65536 = 4464, and port 65537 becomes 1.
TEST(CdTunnel, ReplyMembers) {
    struct Case {
        std::string body;
        std::string error;  // message, or empty for success
        std::uint16_t mtu = 1500;
        std::uint16_t port = 0;
        std::string netmask;
    } cases[] = {
        {R"({"clientParameters":{"address":"a","netmask":"m","mtu":1280},"serverAddress":"b","serverRSDPort":1})", "", 1280, 1, "m"},
        {R"(  {"clientParameters":{"address":"a"},"serverAddress":"b"}
)", "", 1500, 0, ""},
        {R"({"clientParameters":{"address":"a","mtu":-1},"serverAddress":"b"})", "", 1500},
        {R"({"clientParameters":{"address":"a","mtu":1280.5},"serverAddress":"b"})", "", 1500},
        {R"({"clientParameters":{"address":"a","mtu":70000},"serverAddress":"b","serverRSDPort":65537})", "", 4464, 1},
        {R"({"clientParameters":{"address":"a","netmask":7},"serverAddress":"b"})", "", 1500, 0, ""},
        {R"([1,2])", "unexpected response from device: missing clientParameters in CDTunnel handshake response"},
        {R"({"serverAddress":"b"})", "unexpected response from device: missing clientParameters in CDTunnel handshake response"},
        {R"({"clientParameters":"x","serverAddress":"b"})", "unexpected response from device: missing client address in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":"a"}})", "unexpected response from device: missing serverAddress in CDTunnel handshake response"},
        {"", "JSON serialization failed"},
        {"{} x", "JSON serialization failed"},
        {"not json", "JSON serialization failed"},
    };
    for (const auto& c : cases) {
        auto r = parse_handshake_reply(bytes(c.body));
        // An empty error marks a row that must parse; the numeric and netmask expectations are not
        // looked at for the other rows.
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
            EXPECT_EQ(r->mtu, c.mtu) << c.body;
            EXPECT_EQ(r->server_rsd_port, c.port) << c.body;
            EXPECT_EQ(r->netmask, c.netmask) << c.body;
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_EQ(r.error().message(), c.error) << c.body;
        }
    }
}

TEST(CdTunnel, BrokenReplies) {
    auto wrong_magic = handshake_with(frame("{}"));
    (void)wrong_magic;
    // The length and body are well formed and just the last magic byte differs, so the error can
    // come from nothing but the magic.
    std::vector<std::uint8_t> bad{'C', 'D', 'T', 'u', 'n', 'n', 'e', 'X', 0, 2, '{', '}'};
    auto [r1, _1] = handshake_with(bad);
    EXPECT_EQ(r1.error().message(), "unexpected response from device: invalid CDTunnel magic in handshake response");
    // The stream ends after the magic, before the two length bytes.
    auto [r2, _2] = handshake_with({'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l'});
    EXPECT_EQ(r2.error().message(), "device socket io failed");
    auto cut = frame(R"({"clientParameters":{}})");
    // The header still announces 23 bytes while 20 arrive, so the body read meets the end of the
    // stream.
    cut.resize(cut.size() - 3);
    auto [r3, _3] = handshake_with(cut);
    EXPECT_EQ(r3.error().message(), "device socket io failed");
    // A length of zero is a complete packet; it gets past the framing and fails as JSON because an
    // empty text is no value.
    auto [r4, _4] = handshake_with(frame(""));
    EXPECT_EQ(r4.error().message(), "JSON serialization failed");
    // A reply nested 30,000 deep is refused while it is read.
    std::string deep = R"({"clientParameters":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
    // The brackets balance, so the text is valid JSON and it is the depth that gets it refused.
    auto r5 = parse_handshake_reply(bytes(deep));
    ASSERT_FALSE(r5.has_value());
    EXPECT_EQ(r5.error().message(), "JSON serialization failed");
}

// The handshake takes the address strings as they come, and create_software_tunnel is what parses
// and compares them. In the last row an IPv6 header of 40 bytes and a TCP header of 20 use up the
// whole mtu of 60.
TEST(CdTunnel, SoftwareTunnelChecksTheAddresses) {
    struct Case {
        std::string client, server;
        std::uint16_t mtu;
        std::string error;
    } cases[] = {
        {"not-an-ip", "fd00::2", 1500, "cannot parse string as IpAddr"},
        {"fd00::1", "fd00::zz", 1500, "cannot parse string as IpAddr"},
        {"fd00::1", "10.0.0.2", 1500, "unexpected response from device: CDTunnel addresses of different IP families"},
        {"fd00::1", "fd00::2", 60, "unexpected response from device: CDTunnel mtu 60 leaves no room for TCP data"},
    };
    for (const auto& c : cases) {
        auto body = R"({"clientParameters":{"address":")" + c.client + R"(","mtu":)" + std::to_string(c.mtu) +
                    R"(},"serverAddress":")" + c.server + R"("})";
        auto result = block_on([&]() -> Task<std::string> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto [host, device] = duplex_pipe(ex);
            // The reply is written before the host has sent anything, so the pipe has to hold it
            // until from_stream reads it.
            auto reply = frame(body);
            (void)co_await write_all(*device, reply);
            auto proxy = co_await CoreDeviceProxy::from_stream(std::move(host));
            // The prefix keeps a handshake failure from passing as the expected tunnel error.
            if (!proxy) co_return "handshake: " + proxy.error().message();
            auto stack = std::move(*proxy).create_software_tunnel(ex);
            co_return stack ? std::string("ok") : stack.error().message();
        }());
        EXPECT_EQ(result, c.error) << c.client << " " << c.server;
    }
}

// Stopping the tunnel ends its tasks even while the device says nothing: the read
// pending on the stream is cancelled, the stack lets go of the stream, and the device
// end reads its end.
TEST(CdTunnel, StoppingTheTunnelReleasesASilentStream) {
    // Each way to fail returns its own text, so the single comparison at the end tells which step
    // went wrong.
    auto outcome = block_on([]() -> Task<std::string> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [host, device] = duplex_pipe(ex);
        auto reply = frame(R"({"clientParameters":{"address":"fd00::1","mtu":1500},"serverAddress":"fd00::2"})");
        (void)co_await write_all(*device, reply);
        auto proxy = co_await CoreDeviceProxy::from_stream(std::move(host));
        if (!proxy) co_return "handshake: " + proxy.error().message();
        auto stack = std::move(*proxy).create_software_tunnel(ex);
        if (!stack) co_return stack.error().message();
        co_await velmora_base::sleep_for(std::chrono::milliseconds(50));  // the reader waits by now
        // The device end is kept open and silent here, so nothing but the stop can end the pending
        // read.
        stack->stop();
        std::vector<std::uint8_t> buf(4096);
        for (;;) {  // the handshake request, then the end
            // The result has three layers: no value on timeout, an error from the read, or a byte
            // count. Zero bytes means the other end is gone. Without the limit, a stream that is
            // never released would hang the test.
            auto n = co_await velmora_base::with_timeout(device->read_some(buf), std::chrono::seconds(30));
            if (!n) co_return "the stream was still held 30 s after the stop";
            if (!*n) co_return "read failed: " + n->error().text;
            if (**n == 0) co_return "released";
        }
    }());
    EXPECT_EQ(outcome, "released");
}

}  // namespace core_device_proxy_test
