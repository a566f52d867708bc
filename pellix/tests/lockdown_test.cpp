// The lockdown client's requests and replies: key order as the stand-in received
// them, the legacy version rule, and replies scripted over the in-memory pipe.
#include "iphone_fixture.hpp"

#include "pellix/services/lockdown.hpp"

namespace lockdown_test {

using namespace pellix;
using namespace pellix::services::lockdown;
using namespace iphone_test;
using velmora_base::Task;

namespace {

// Sends one framed reply after reading one framed request on the other pipe end.
Task<void> reply_once(ReadWrite& peer, plist::Dictionary reply) {
    // A frame is a four-byte length, most significant byte first, followed by that many bytes of
    // XML.
    std::array<std::uint8_t, 4> len{};
    (void)co_await read_exact(peer, len);
    // Parentheses make this a buffer of that many bytes, where braces would make a one-element
    // list. A prefix of 0, 0, 1, 44 gives 1 * 256 + 44 = 300 bytes.
    std::vector<std::uint8_t> body((len[0] << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
    (void)co_await read_exact(peer, body);
    const std::string xml = *plist::to_xml(plist::Value(reply));
    // The length counts the XML alone, without the four prefix bytes.
    const std::uint32_t n = static_cast<std::uint32_t>(xml.size());
    // Braces here list the four prefix bytes themselves, so 300 goes out as 0, 0, 1, 44. The casts
    // are needed because a braced list refuses narrowing.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), xml.begin(), xml.end());
    (void)co_await write_all(peer, out);
}

// Client and scripted peer share one executor and talk over the two ends of a pipe, so a test
// picks the reply and gets back what get_value makes of it.
Result<plist::Value> get_value_scripted(plist::Dictionary reply) {
    return run([](plist::Dictionary reply) -> Task<Result<plist::Value>> {
        auto [ours, theirs] = duplex_pipe(co_await asio::this_coro::executor);
        LockdownClient client(Pellix(std::move(ours), "velmora"));
        auto ex = co_await asio::this_coro::executor;
        // The detached coroutine takes its own share of this end, which keeps the pipe end alive
        // until the reply is written, even if this frame finishes first.
        auto peer = std::shared_ptr<ReadWrite>(std::move(theirs));
        // The peer has to be spawned, not awaited, before the request goes out: it first waits for
        // that request. Its data comes in as parameters because they live in the coroutine frame,
        // while captures would die with the temporary lambda at the end of this statement.
        asio::co_spawn(ex, [](std::shared_ptr<ReadWrite> p, plist::Dictionary r) -> Task<void> {
            co_await reply_once(*p, std::move(r));
        }(peer, std::move(reply)), asio::detached);
        co_return co_await client.get_value(std::string("DeviceName"), std::nullopt);
    }(std::move(reply)));
}

}  // namespace

TEST(Lockdown, LegacyProductVersions) {
    // The major number decides, by value and not by length: 4 or less is legacy, and a leading
    // plus or zeros do not matter.
    for (const char* v : {"4.3.5", "4", "04.1", "+4.1", "0", "00000000000000000000004.0"})
        EXPECT_TRUE(is_legacy_product_version(v)) << v;
    // 5 is the first major that is not legacy. A major that is negative, missing, malformed or too
    // big for 64 bits also counts as not legacy.
    for (const char* v : {"5.0", "17.2.1", "", "abc", "-4.1", "300.1", "+", "+.1", " 4", "4a.1", "99999999999999999999999"})
        EXPECT_FALSE(is_legacy_product_version(v)) << v;
}

TEST(Lockdown, ReplyValuesAndMissingValue) {
    auto dict = get_value_scripted(plist::Dictionary{{"Value", plist::Value(plist::Dictionary{{"a", plist::Value(1)}})}});
    ASSERT_TRUE(dict.has_value());
    EXPECT_TRUE(dict->as_dictionary());
    auto boolean = get_value_scripted(plist::Dictionary{{"Value", plist::Value(true)}});
    ASSERT_TRUE(boolean.has_value());
    EXPECT_EQ(*boolean, plist::Value(true));
    // A reply with neither Value nor Error is a failure, even though it echoes the key.
    auto missing = get_value_scripted(plist::Dictionary{{"Key", plist::Value("DeviceName")}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), PellixError::unexpected_response("missing Value in GetValue response"));
    auto err = get_value_scripted(plist::Dictionary{{"Error", plist::Value("GetProhibited")}});
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind(), PellixError::Kind::GetProhibited);
}

TEST(Lockdown, RequestKeysInOrder) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto p = provider_for(phone);
    auto client = run(LockdownClient::connect(p));
    ASSERT_TRUE(client.has_value());
    // With both arguments absent, the request must leave out Key and Domain altogether.
    ASSERT_TRUE(run(client->get_value(std::nullopt, std::nullopt)).has_value());
    ASSERT_TRUE(run(client->get_value(std::string("DeviceName"), std::nullopt)).has_value());
    ASSERT_TRUE(run(client->get_value(std::string("DeviceName"), std::string("com.example.domain"))).has_value());
    auto record = run(p.get_pairing_file());
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(run(client->start_session(*record)).has_value());
    ASSERT_TRUE(run(client->start_service("com.velmora.echo")).has_value());
    ASSERT_TRUE(run(client->start_service_with_escrow("com.velmora.echo", record->escrow_bag)).has_value());
    const std::string log = phone.log_text();
    // The closing brace in the search text proves that nothing follows the last key.
    EXPECT_NE(log.find(R"("request":{"Label":"velmora","Request":"GetValue"})"), std::string::npos);
    EXPECT_NE(log.find(R"("request":{"Label":"velmora","Request":"GetValue","Key":"DeviceName"})"),
              std::string::npos);
    EXPECT_NE(log.find(R"({"Label":"velmora","Request":"GetValue","Key":"DeviceName","Domain":"com.example.domain"})"),
              std::string::npos);
    EXPECT_NE(log.find(R"({"Label":"velmora","Request":"StartSession","HostID":"3A0C9E2B-HOST-STANDIN","SystemBUID":)"),
              std::string::npos);
    // StartService is expected without a Label, and the brace right after the service name tells
    // this request from the one with an escrow bag.
    EXPECT_NE(log.find(R"("request":{"Request":"StartService","Service":"com.velmora.echo"})"), std::string::npos);
    EXPECT_NE(log.find(R"("request":{"Request":"StartService","Service":"com.velmora.echo","EscrowBag":{"$data":)"),
              std::string::npos);
}

TEST(Lockdown, SessionGoesOnWhenProductVersionFails) {
    StandIn phone(R"({"value_errors": {"ProductVersion": "GetProhibited"}})");
    ASSERT_TRUE(phone.ok());
    auto p = provider_for(phone);
    auto client = run(LockdownClient::connect(p));
    auto record = run(p.get_pairing_file());
    auto legacy = run(client->start_session(*record));
    ASSERT_TRUE(legacy.has_value()) << legacy.error().debug();
    // A version that cannot be read is taken as not legacy.
    EXPECT_FALSE(*legacy);
    EXPECT_EQ(phone.count("\"StartSession\""), 1u);
}

TEST(Lockdown, StartSessionWithoutStreamSendsNothing) {
    auto [ours, theirs] = duplex_pipe(velmora_base::runtime_executor());
    Pellix conn(std::move(ours), "velmora");
    (void)std::move(conn).get_socket();
    LockdownClient client(Pellix(nullptr, "velmora"));
    auto r = run(client.start_session(record()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PellixError::Kind::NoEstablishedConnection);
}

}  // namespace lockdown_test
