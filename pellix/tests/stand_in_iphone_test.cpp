// The stand-in iPhone (testing/iphone) starts, answers usbmuxd requests, hands a
// connected stream to the service on the port, logs JSON lines and stops cleanly.
// The usbmuxd packets here are built by hand: the client proper lives elsewhere.
#include "pellix/pellix.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace pellix::stand_in_iphone_test {
namespace {

namespace fs = std::filesystem;
using velmora_base::block_on;
using Bytes = std::vector<std::uint8_t>;

// Bounds the wait for the READY line, each request and reply, and the echo round trip, so a silent
// peer fails the test instead of hanging it.
constexpr auto kStartLimit = std::chrono::seconds(20);

// Builds a 16-byte header of four little-endian words followed by the XML. The first word counts
// the header too: 300 bytes of XML give 316, sent as 3C 01 00 00. The last word is the tag, which
// exchange() reads back from the same place in the reply.
Bytes usbmux_packet(const plist::Value& v, std::uint32_t tag) {
    const std::string xml = *plist::to_xml(v);
    Bytes out;
    for (std::uint32_t w : {static_cast<std::uint32_t>(16 + xml.size()), 1u, 8u, tag})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    out.insert(out.end(), xml.begin(), xml.end());
    return out;
}

// The raw body is kept beside the parsed dictionary so that a test can also check which plist
// encoding arrived.
struct Reply {
    std::uint32_t tag = 0;
    Bytes body;
    plist::Dictionary dict;
};

// Sends one request and reads exactly one reply. A failed write, a short read and a body that
// isn't a plist dictionary all give nullopt. The tag is handed back without being compared, so a
// reply with a changed tag still reaches the test. Both references must outlive the coroutine.
Task<std::optional<Reply>> exchange(ReadWrite& s, const plist::Value& request, std::uint32_t tag) {
    if (!co_await write_all(s, usbmux_packet(request, tag))) co_return std::nullopt;
    Bytes header(16);
    if (!co_await read_exact(s, header)) co_return std::nullopt;
    auto word = [&](int i) {
        return std::uint32_t{header[4 * i]} | (std::uint32_t{header[4 * i + 1]} << 8) |
               (std::uint32_t{header[4 * i + 2]} << 16) | (std::uint32_t{header[4 * i + 3]} << 24);
    };
    Reply r;
    r.tag = word(3);
    // Word 0 is the length of the whole packet, so the 16 header bytes already read are taken off.
    // Reading exactly this many leaves later bytes in the stream for whoever uses it next, which
    // matters after a Connect.
    r.body.resize(word(0) - 16);
    if (!co_await read_exact(s, r.body)) co_return std::nullopt;
    auto v = plist::from_bytes(std::span<const std::uint8_t>(r.body));
    if (!v || !v->as_dictionary()) co_return std::nullopt;
    r.dict = *v->as_dictionary();
    co_return r;
}

plist::Dictionary connect_request(std::uint64_t device_id, std::uint16_t port) {
    const auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    return plist::Dictionary{{"MessageType", "Connect"}, {"DeviceID", device_id}, {"PortNumber", swapped}};
}

class StandInIphone : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it can't be a string literal pointer.
        // A short path under /tmp also keeps the socket name within the small fixed size of a Unix
        // socket address.
        char tmpl[] = "/tmp/pellix-iphone-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socket_ = (dir_ / "usbmuxd").string();
        log_ = dir_ / "events.jsonl";
    }

    void TearDown() override {
        // Set only if the test ended without stop(), for example after a failed assertion. The
        // process is killed and reaped before its directory goes away.
        if (child_) {
            child_->kill();
            block_on(child_->wait());
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void start(const std::string& config_json) {
        auto config = dir_ / "config.json";
        // The temporary stream is closed at the end of this statement, so the whole configuration
        // is on disk before the process is spawned.
        std::ofstream(config) << config_json;
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/iphone.py", "--socket",
                                           socket_, "--config", config.string(), "--log", log_.string()},
                                  .in = velmora_base::Stdio::null,
                                  .out = velmora_base::Stdio::pipe};
        auto child = velmora_base::spawn(velmora_base::runtime_executor(), cmd);
        ASSERT_TRUE(child) << child.error();
        child_.emplace(std::move(*child));
        // The READY line is the signal that the socket can be dialled; connecting earlier would
        // race with the process setting it up.
        auto line = block_on(velmora_base::with_timeout(read_line(*child_->stdout_pipe), kStartLimit));
        ASSERT_TRUE(line.has_value()) << "no READY line";
        ASSERT_EQ(*line, "READY " + socket_);
    }

    // Reads a byte at a time so that nothing past the newline is consumed. The newline is dropped.
    // End of file or an error returns what was read so far, so a process that dies early fails the
    // comparison in start() without waiting for the time limit.
    static Task<std::string> read_line(asio::readable_pipe& pipe) {
        std::string line;
        char c = 0;
        for (;;) {
            auto [ec, n] = co_await pipe.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0 || c == '\n') break;
            line.push_back(c);
        }
        co_return line;
    }

    BoxedReadWrite dial() {
        asio::local::stream_protocol::socket s(velmora_base::runtime_executor());
        boost::system::error_code ec;
        s.connect(asio::local::stream_protocol::endpoint(socket_), ec);
        // A non-fatal check, because the fatal ASSERT macros can't be used in a function that
        // returns a value.
        EXPECT_FALSE(ec) << ec.message();
        return make_unix_stream(std::move(s));
    }

    std::optional<Reply> ask(ReadWrite& s, const plist::Value& request, std::uint32_t tag = 0) {
        // There are two layers of optional here: the outer is empty on a timeout, the inner when
        // exchange() failed. Both collapse to nullopt. Blocking here also keeps a temporary
        // request alive until the coroutine is done.
        return block_on(velmora_base::with_timeout(exchange(s, request, tag), kStartLimit)).value_or(std::nullopt);
    }

    velmora_base::ExitStatus stop() {
        ::kill(child_->pid(), SIGTERM);
        auto status = block_on(child_->wait());
        // Clearing the child after it was reaped keeps TearDown() from killing and waiting for it
        // a second time.
        child_.reset();
        return status;
    }

    std::string log_text() const {
        std::ifstream f(log_);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    fs::path dir_;
    std::string socket_;
    fs::path log_;
    std::optional<velmora_base::Child> child_;
};

TEST_F(StandInIphone, ListsDevicesConnectsToServicesAndStopsCleanly) {
    start(R"({"devices": [
        {"udid": "00008101-000A1B2C3D4E5F60", "device_id": 3, "ports": {"7777": "echo"}},
        {"udid": "NET-1", "device_id": 4, "connection_type": "Network", "network_address": "192.168.1.7"}]})");

    auto daemon = dial();
    auto list = ask(*daemon,
                    plist::Dictionary{{"MessageType", "ListDevices"}, {"ClientVersionString", "velmora-test"},
                                      {"kLibUSBMuxVersion", 3}},
                    5);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->tag, 5u);
    const auto* entries = list->dict.get("DeviceList")->as_array();
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->size(), 2u);
    const auto& usb = *(*entries)[0].as_dictionary()->get("Properties")->as_dictionary();
    EXPECT_EQ(*usb.get("SerialNumber"), plist::Value("00008101-000A1B2C3D4E5F60"));
    EXPECT_EQ(*usb.get("ConnectionType"), plist::Value("USB"));
    EXPECT_EQ(*(*entries)[0].as_dictionary()->get("DeviceID"), plist::Value(3));
    const auto& net = *(*entries)[1].as_dictionary()->get("Properties")->as_dictionary();
    const auto* addr = net.get("NetworkAddress")->as_data();
    ASSERT_NE(addr, nullptr);
    ASSERT_EQ(addr->size(), 16u);
    // The address is a 16-byte socket address in the BSD layout: its own length, then the family,
    // 2 for IPv4, then two port bytes that aren't checked, then the four address bytes at offset
    // 4.
    EXPECT_EQ((*addr)[0], 16);
    EXPECT_EQ((*addr)[1], 2);
    EXPECT_EQ(Bytes(addr->begin() + 4, addr->begin() + 8), (Bytes{192, 168, 1, 7}));

    // Failures first, each on a fresh daemon connection.
    auto unknown_device = dial();
    EXPECT_EQ(*ask(*unknown_device, connect_request(99, 7777))->dict.get("Number"), plist::Value(2));
    auto closed_port = dial();
    EXPECT_EQ(*ask(*closed_port, connect_request(3, 1234))->dict.get("Number"), plist::Value(3));
    auto bad_command = dial();
    EXPECT_EQ(*ask(*bad_command, plist::Dictionary{{"MessageType", "Nonsense"}})->dict.get("Number"),
              plist::Value(1));

    // A connected stream belongs to the service: the echo service sends our framed
    // message straight back, so Pellix reads what it sent.
    auto link = dial();
    auto ok = ask(*link, connect_request(3, 7777));
    ASSERT_TRUE(ok);
    ASSERT_EQ(*ok->dict.get("Number"), plist::Value(0));
    // The reply to Connect was read to its exact end, so the first byte Pellix sees on this stream
    // belongs to the service.
    Pellix conn(std::move(link), "velmora");
    // A blob of 100000 bytes is unlikely to arrive in one read, so the reader has to put the
    // message together from pieces.
    const plist::Value hello = plist::Dictionary{{"Request", "Hello"}, {"blob", plist::Data(100000, 9)}};
    auto round = block_on(velmora_base::with_timeout(
        [&]() -> Task<Result<plist::Value>> {
            if (auto s = co_await conn.send_bplist(hello); !s) co_return std::unexpected(s.error());
            co_return co_await conn.read_plist_value();
        }(),
        kStartLimit));
    ASSERT_TRUE(round.has_value());
    ASSERT_TRUE(*round) << round->error().debug();
    EXPECT_EQ(**round, hello);

    // The log is read after the exit so that the "stopped" event is in it.
    auto status = stop();
    EXPECT_TRUE(status.success()) << status.to_string();
    EXPECT_FALSE(fs::exists(socket_));
    const std::string log = log_text();
    EXPECT_NE(log.find(R"("event":"ready")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("request":{"MessageType":"ListDevices","ClientVersionString":"velmora-test")"),
              std::string::npos)
        << log;
    // Connection 5 is the fifth dial in this test: the list, the three failures, then this link.
    EXPECT_NE(log.find(R"("event":"usbmux_connect","conn":5,"device_id":3,"port":7777,"service":"echo","number":0)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("event":"stopped")"), std::string::npos) << log;
}

TEST_F(StandInIphone, FaultKnobs) {
    start(R"({"devices": [{"device_id": 1, "ports": {"7777": "echo"}}],
              "faults": {"reply_format": "binary", "connect_number": 6, "reply_header": {"tag": 42}}})");
    auto daemon = dial();
    auto list = ask(*daemon, plist::Dictionary{{"MessageType", "ListDevices"}});
    ASSERT_TRUE(list);
    // The request carried tag 0, so 42 can only come from the configured header fault.
    EXPECT_EQ(list->tag, 42u);
    EXPECT_EQ(std::string(list->body.begin(), list->body.begin() + 8), "bplist00");
    auto link = dial();
    // Device 1 does offer port 7777, so without the fault this would answer 0.
    EXPECT_EQ(*ask(*link, connect_request(1, 7777))->dict.get("Number"), plist::Value(6));
    EXPECT_TRUE(stop().success());
}

}  // namespace
}  // namespace pellix::stand_in_iphone_test
