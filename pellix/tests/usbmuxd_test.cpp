// usbmuxd packets and replies over the in-memory pipe, the peer's bytes scripted.
#include "iphone_fixture.hpp"

#include "pellix/usbmuxd.hpp"

namespace usbmuxd_test {

using namespace pellix;
using namespace pellix::usbmuxd;
using namespace iphone_test;
using velmora_base::Task;

namespace {

// The bytes come from shifts, low byte first, so the result does not depend on the host's byte
// order: 100 gives 64 00 00 00 in hex.
std::vector<std::uint8_t> le(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Builds one peer packet: four little-endian words (total length, 0, 8, tag) and then the property
// list as XML or binary. The requests checked below carry 1 in the second word, while these
// replies carry 0 there and are still accepted.
std::vector<std::uint8_t> packet(const plist::Dictionary& d, bool binary = false, std::uint32_t tag = 0) {
    std::vector<std::uint8_t> body;
    if (binary) {
        body = *plist::to_binary(plist::Value(d));
    } else {
        auto x = *plist::to_xml(plist::Value(d));
        body.assign(x.begin(), x.end());
    }
    // The length word counts the 16 header bytes as well as the body, so an 84-byte body is
    // announced as 100.
    std::vector<std::uint8_t> out = le(static_cast<std::uint32_t>(body.size() + 16));
    for (auto w : {0u, 8u, tag}) {
        auto b = le(w);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Runs `op` on a connection whose peer first sends `reply`, and returns what the
// connection wrote, read up to `written` bytes.
template <class T>
std::pair<T, std::vector<std::uint8_t>> scripted(std::vector<std::uint8_t> reply, std::size_t written,
                                                 std::function<Task<T>(UsbmuxdConnection&)> op, std::uint32_t tag = 0) {
    // The coroutine lambda captures nothing and takes its inputs as parameters: parameters live in
    // the coroutine frame and stay valid across each suspension.
    return run([](std::vector<std::uint8_t> reply, std::size_t written, std::function<Task<T>(UsbmuxdConnection&)> op,
                  std::uint32_t tag) -> Task<std::pair<T, std::vector<std::uint8_t>>> {
        // The whole reply is written before `op` runs and the request is read only after it ends,
        // so the pipe has to buffer each direction in full.
        auto [ours, theirs] = duplex_pipe(co_await asio::this_coro::executor, 1 << 20);
        UsbmuxdConnection conn(std::move(ours), tag);
        (void)co_await write_all(*theirs, reply);
        T result = co_await op(conn);
        // With `written` at 0 nothing is read back; a value below the request's size leaves the
        // rest in the pipe, which is enough to look at a header.
        std::vector<std::uint8_t> got(written);
        (void)co_await read_exact(*theirs, got);
        co_return std::pair<T, std::vector<std::uint8_t>>{std::move(result), std::move(got)};
    }(std::move(reply), written, std::move(op), tag));
}

}  // namespace

// An empty DeviceList is a valid reply and gives an empty vector, not an error.
TEST(Usbmuxd, ListDevicesRequestBytes) {
    const std::string xml = *plist::to_xml(plist::Value(list_devices_request()));
    auto [r, sent] = scripted<Result<std::vector<UsbmuxdDevice>>>(
        packet(plist::Dictionary{{"DeviceList", plist::Value(plist::Array{})}}), 16 + xml.size(),
        [](UsbmuxdConnection& c) { return c.get_devices(); });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    std::vector<std::uint8_t> want = le(static_cast<std::uint32_t>(16 + xml.size()));
    // The header words after the length: 1, 8 and the tag, which is 0 because `scripted` was given
    // none.
    for (std::uint8_t x : {1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}) want.push_back(x);
    want.insert(want.end(), xml.begin(), xml.end());
    EXPECT_EQ(sent, want);
    // The expected bytes come from the same request builder, so they would follow a changed key
    // order unnoticed. This literal text is what pins the order.
    EXPECT_NE(xml.find("<key>MessageType</key>\n\t<string>ListDevices</string>\n\t<key>ClientVersionString</key>"),
              std::string::npos);
}

// The port's two bytes are swapped before it goes into the plist: 62078 is 0xF27E and becomes
// 0x7EF2, which is 32498, and 1 becomes 0x0100, which is 256.
TEST(Usbmuxd, ConnectPortIsByteSwapped) {
    EXPECT_EQ(*connect_request(7, 62078).get("PortNumber"), plist::Value(32498));
    EXPECT_EQ(*connect_request(7, 1).get("PortNumber"), plist::Value(256));
    EXPECT_EQ(connect_request(7, 1).at_index(1).first, "DeviceID");
}

// DeviceID has to be an integer that fits 32 unsigned bits: 4294967295 is the last one accepted,
// 4294967296 and -1 are refused rather than wrapped, and the string "1" is not parsed as a number.
TEST(Usbmuxd, DeviceListDecoding) {
    struct Case {
        plist::Value id;
        bool ok;
    } cases[] = {{plist::Value(-1), false}, {plist::Value(std::uint64_t{4294967296}), false},
                 {plist::Value(std::uint64_t{4294967295}), true}, {plist::Value("1"), false}};
    for (const auto& c : cases) {
        plist::Dictionary entry{{"DeviceID", c.id},
                                {"Properties", plist::Value(plist::Dictionary{{"ConnectionType", plist::Value("USB")},
                                                                              {"SerialNumber", plist::Value("S")}})}};
        plist::Dictionary reply{{"DeviceList", plist::Value(plist::Array{plist::Value(entry)})}};
        auto r = des::ListDevicesResponse::decode(reply);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().kind(), PellixError::Kind::Plist);
        }
    }
    // A reply without DeviceList is an error, unlike one whose list is empty.
    EXPECT_FALSE(des::ListDevicesResponse::decode(plist::Dictionary{}).has_value());
    // A string address is refused as a wrong kind.
    plist::Dictionary entry{{"DeviceID", plist::Value(1)},
                            {"Properties", plist::Value(plist::Dictionary{{"ConnectionType", plist::Value("Network")},
                                                                          {"NetworkAddress", plist::Value("1.2.3.4")},
                                                                          {"SerialNumber", plist::Value("S")}})}};
    EXPECT_FALSE(des::ListDevicesResponse::decode(
                     plist::Dictionary{{"DeviceList", plist::Value(plist::Array{plist::Value(entry)})}})
                     .has_value());
}

// The reply's tag 42 differs from the connection's 0 and its body is binary; `read_plist` takes
// both. It sends nothing, so there are no bytes to read back.
TEST(Usbmuxd, BinaryReplyWithOtherTagAndPairRecordKinds) {
    auto [r, sent] = scripted<Result<plist::Dictionary>>(
        packet(plist::Dictionary{{"Number", plist::Value(0)}}, true, 42), 0,
        [](UsbmuxdConnection& c) { return c.read_plist(); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r->get("Number"), plist::Value(0));

    // PairRecordData of the wrong kind, here a string instead of data, gives the same error as a
    // missing key.
    auto [pr, sent2] = scripted<Result<pairing_file::PairingFile>>(
        packet(plist::Dictionary{{"PairRecordData", plist::Value("text")}}), 16,
        [](UsbmuxdConnection& c) { return c.get_pair_record("U"); }, 9);
    ASSERT_FALSE(pr.has_value());
    EXPECT_EQ(pr.error(), PellixError::unexpected_response("missing PairRecordData in pair record response"));
    // Bytes 12 to 15 are the fourth header word, which carries the connection's tag 9.
    EXPECT_EQ(std::vector<std::uint8_t>(sent2.begin() + 12, sent2.begin() + 16), le(9));
}

TEST(Usbmuxd, EarlyEndAndOversizedPackets) {
    auto early = run([]() -> Task<Result<plist::Dictionary>> {
        auto [ours, theirs] = duplex_pipe(co_await asio::this_coro::executor);
        UsbmuxdConnection conn(std::move(ours), 0);
        (void)co_await write_all(*theirs, le(100));
        theirs.reset();  // only 4 of the 16 header bytes, then the end
        co_return co_await conn.read_plist();
    }());
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind(), PellixError::Kind::Socket);
    auto [big, _2] = scripted<Result<plist::Dictionary>>(
        [] {
            // A header announcing 1000 bytes with no body behind it. The error must come from the
            // length word alone, before any wait for the body. The limit of 999 applies to the
            // total: the 984 body bytes by themselves would fit.
            auto v = le(1000);
            for (int i = 0; i < 3; ++i) {
                auto w = le(0);
                v.insert(v.end(), w.begin(), w.end());
            }
            return v;
        }(),
        0, [](UsbmuxdConnection& c) {
            c.set_max_packet(999);
            return c.read_plist();
        });
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind(), PellixError::Kind::UnexpectedResponse);
}

}  // namespace usbmuxd_test
