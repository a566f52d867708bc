// The Android input: the control messages each call writes, read off a real
// loopback socket and compared with the bytes the scrcpy server expects.

#include "velmora_device/input.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace android_input_test {

namespace asio = boost::asio;
using velmora_base::block_on;
using velmora_device::AndroidInput;
using Bytes = std::vector<std::uint8_t>;

struct Phone {
    Phone() {
        auto ex = velmora_base::runtime_executor();
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(ex);
        client.connect(acceptor.local_endpoint());
        peer.emplace(acceptor.accept());
        control = std::make_shared<velmora_core::control::ControlStream>(std::move(client));
    }
    Bytes read(std::size_t n) {
        Bytes out(n);
        asio::read(*peer, asio::buffer(out));
        return out;
    }
    // Nothing more was written: the control stream is closed and the peer sees its end.
    bool nothing_more() {
        control->socket().shutdown(asio::ip::tcp::socket::shutdown_send);
        std::uint8_t b;
        boost::system::error_code ec;
        return asio::read(*peer, asio::buffer(&b, 1), ec) == 0;
    }

    velmora_core::control::SharedControl control;
    std::optional<asio::ip::tcp::socket> peer;
};

void be(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A touch message: type 2, action, pointer -1, position, screen size, pressure
// (none on release), primary button as the action button and the buttons held.
Bytes touch(std::uint8_t action, std::uint32_t x, std::uint32_t y, std::uint16_t w, std::uint16_t h) {
    Bytes out{2, action};
    be(out, ~0ull, 8);
    be(out, x, 4);
    be(out, y, 4);
    be(out, w, 2);
    be(out, h, 2);
    be(out, action == 1 ? 0 : 0xFFFF, 2);
    be(out, 1, 4);
    be(out, 1, 4);
    return out;
}

Bytes key(std::uint8_t action, std::uint32_t code) {
    Bytes out{0, action};
    be(out, code, 4);
    be(out, 0, 4);
    be(out, 0, 4);
    return out;
}

Bytes cat(std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AndroidInput, CallsBecomeControlMessages) {
    struct Case {
        const char* name;
        std::function<velmora_base::Task<velmora_device::Outcome>(AndroidInput&)> call;
        Bytes bytes;
    };
    // 1080 x 2400: x = 1 is one past the last column; a width of 70000 would be cut to
    // its low 16 bits, as the message has only 16 for it.
    const std::vector<Case> cases = {
        {"touch", [](AndroidInput& in) { return in.touch("move", 1.0, 0.5); }, touch(2, 1080, 1200, 1080, 2400)},
        {"touch with an odd action is a press", [](AndroidInput& in) { return in.touch("tap", -0.2, 0); },
         touch(0, 0, 0, 1080, 2400)},
        {"tap", [](AndroidInput& in) { return in.tap(0.5, 0.5); },
         cat({touch(0, 540, 1200, 1080, 2400), touch(1, 540, 1200, 1080, 2400)})},
        {"scroll", [](AndroidInput& in) { return in.scroll(0, 0, 0, 300); },
         Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x38, 0x09, 0x60, 0, 0, 0x7F, 0xFF, 0, 0, 0, 0}},
        {"key", [](AndroidInput& in) { return in.key("down", 66); }, key(0, 66)},
        {"button", [](AndroidInput& in) { return in.button("recents"); }, cat({key(0, 187), key(1, 187)})},
        {"rotate", [](AndroidInput& in) { return in.rotate(); }, Bytes{11}},
        {"swipe shorter than a step", [](AndroidInput& in) { return in.swipe({0, 0, 1, 1, 10}); },
         cat({touch(0, 0, 0, 1080, 2400), touch(1, 1080, 2400, 1080, 2400)})},
        {"swipe of two steps", [](AndroidInput& in) { return in.swipe({0, 0, 1, 1, 32}); },
         cat({touch(0, 0, 0, 1080, 2400), touch(2, 540, 1200, 1080, 2400), touch(2, 1080, 2400, 1080, 2400),
              touch(1, 1080, 2400, 1080, 2400)})},
    };
    for (const auto& c : cases) {
        Phone phone;
        AndroidInput in(phone.control, 1080, 2400);
        EXPECT_TRUE(block_on(c.call(in))) << c.name;
        EXPECT_EQ(phone.read(c.bytes.size()), c.bytes) << c.name;
        EXPECT_TRUE(phone.nothing_more()) << c.name;
    }
}

TEST(AndroidInput, TextThenEnterAsAWholeKeyPress) {
    Phone phone;
    AndroidInput in(phone.control, 1080, 2400);
    auto d = block_on(in.text("ab", true, velmora_device::TextInputMethod::Lectrix));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->route);
    EXPECT_EQ(phone.read(7), (Bytes{1, 0, 0, 0, 2, 'a', 'b'}));
    EXPECT_EQ(phone.read(28), cat({key(0, 66), key(1, 66)}));
    // An empty text without Enter writes nothing.
    EXPECT_TRUE(block_on(in.text("", false, velmora_device::TextInputMethod::Clipboard)));
    EXPECT_TRUE(phone.nothing_more());
}

TEST(AndroidInput, UnknownButtonSendsNothing) {
    Phone phone;
    AndroidInput in(phone.control, 1080, 2400);
    EXPECT_EQ(block_on(in.button("Home")).error(), "Unknown button: Home");
    EXPECT_TRUE(phone.nothing_more());
}

TEST(AndroidInput, WriteFailureIsTheAnswer) {
    Phone phone;
    phone.peer.reset();
    phone.control->socket().shutdown(asio::ip::tcp::socket::shutdown_both);
    AndroidInput in(phone.control, 1080, 2400);
    EXPECT_FALSE(block_on(in.tap(0.5, 0.5)));
}

}  // namespace android_input_test
