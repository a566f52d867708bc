/*
 * Checks the RSD handshake in three layers: the request a client builds, the parsing of a reply
 * already converted to a property list, and a full exchange over a socket pair. Parsing tests
 * assemble replies with small dictionary helpers and pass them to from_reply without any
 * connection. They establish that a missing top-level field fails the whole handshake, while a
 * malformed service entry is merely dropped. The last test runs create against a responder and
 * also checks that the connection is closed afterwards.
 */
#include "pellix/services/rsd.hpp"

#include "responder.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace rsd_test {

using namespace pellix;
using namespace pellix::services::rsd;
using velmora_base::block_on;
using velmora_base::Task;
namespace asio = boost::asio;

namespace {

// Built key by key: g++ 12 mishandles initializer lists of objects in coroutines.
inline void fill(XpcDictionary&) {}
// Takes one key and value, then recurses on the rest; the overload above ends the recursion when
// no pairs are left and must stay declared before this template to be found.
template <class V, class... Rest>
void fill(XpcDictionary& d, const char* key, V&& value, Rest&&... rest) {
    d.insert(key, XPCObject(std::forward<V>(value)));
    fill(d, std::forward<Rest>(rest)...);
}
template <class... A>
XpcDictionary xdict(A&&... a) {
    XpcDictionary d;
    fill(d, std::forward<A>(a)...);
    return d;
}

// The port is passed as text because that is the form the parser accepts; an entry with an integer
// port is left out of the result.
XpcDictionary service(const char* port, const char* entitlement = "com.apple.private.x") {
    return xdict("Entitlement", std::string(entitlement), "Port", std::string(port));
}

// A reply that passes every top-level check, so a test built on it varies the services or a single
// field. Inserting an existing key again replaces its value.
XpcDictionary good_reply(XpcDictionary services) {
    return xdict("MessageType", std::string("Handshake"), "MessagingProtocolVersion", std::uint64_t{7},
                 "UUID", std::string("3a1b"), "Properties", xdict("ProductType", std::string("iPhone17,1")),
                 "Services", std::move(services));
}

plist::Value as_plist(XpcDictionary d) { return XPCObject(std::move(d)).to_plist(); }

// Returns an empty string when parsing succeeds, so a reply accepted by mistake shows up as a text
// mismatch instead of an access to an absent error.
std::string error_of(XpcDictionary reply) {
    auto r = RsdHandshake::from_reply(as_plist(std::move(reply)));
    return r ? "" : r.error().message();
}

}  // namespace

TEST(Rsd, HandshakeRequestDiffersOnlyInItsUuid) {
    auto a = handshake_request(random_uuid());
    auto b = handshake_request(random_uuid());
    ASSERT_EQ(a.size(), 5u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : a) keys.push_back(k);
    // Order matters in this comparison: iterating the dictionary yields keys as they were
    // inserted, so the request's field order is pinned too.
    EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "MessagingProtocolVersion", "UUID", "Properties", "Services"}));
    // The debug text names the type as well as the value, so a signed 7 would not pass.
    EXPECT_EQ(a.get("MessagingProtocolVersion")->debug_text(), "UInt64(7)");
    EXPECT_NE(*a.get("UUID"), *b.get("UUID"));
    auto uuid = std::get<XpcUuid>(a.get("UUID")->value());
    // The version sits in the upper four bits of byte 6 of a UUID.
    EXPECT_EQ(uuid[6] >> 4, 4);  // version 4
    // Overwrites b's UUID with a's in place. Equality afterwards proves that the other four fields
    // are the same in both requests.
    b.insert("UUID", *a.get("UUID"));
    EXPECT_EQ(a, b);
    const auto& props = std::get<XpcDictionary>(a.get("Properties")->value());
    EXPECT_EQ(props.entries()[0].first, "RemoteXPCVersionFlags");
    // This value needs exact 64-bit handling. It is 2^56 + 6, and doubles are 16 apart at that
    // size, so a trip through floating point would round the 6 away.
    EXPECT_EQ(props.entries()[0].second.debug_text(), "UInt64(72057594037927942)");
    EXPECT_EQ(props.entries()[1].first, "SensitivePropertiesVisible");
}

// The parser looks for Services, then the protocol version, then UUID, then Properties, and
// reports the first one it misses. Several cases lack more than one field on purpose, so the
// message reveals which check came first.
TEST(Rsd, ReplyShapeErrorsInTheirOrder) {
    EXPECT_EQ(error_of(xdict("UUID", std::string("x"))),
              "unexpected response from device: missing Services dictionary in RSD handshake");
    EXPECT_EQ(error_of(xdict()), "unexpected response from device: missing Services dictionary in RSD handshake");
    EXPECT_EQ(error_of(xdict("Services", XpcDictionary())),
              "unexpected response from device: missing MessagingProtocolVersion in RSD handshake");
    // All four fields are present here, but 2^63 is one more than a signed 64-bit integer can
    // hold, and the version is then reported as missing. The next case shows that a signed 7 is
    // accepted.
    EXPECT_EQ(error_of(xdict("Services", XpcDictionary(), "MessagingProtocolVersion", std::uint64_t{1} << 63,
                             "UUID", std::string("u"), "Properties", XpcDictionary())),
              "unexpected response from device: missing MessagingProtocolVersion in RSD handshake");
    EXPECT_EQ(error_of(xdict("Services", XpcDictionary(), "MessagingProtocolVersion", std::int64_t{7})),
              "unexpected response from device: missing UUID in RSD handshake");
    EXPECT_EQ(error_of(xdict("Services", XpcDictionary(), "MessagingProtocolVersion", std::int64_t{7}, "UUID",
                             std::string("u"))),
              "unexpected response from device: missing Properties dictionary in RSD handshake");
    // A reply that is not a dictionary at all gets the same error as one without Services.
    auto not_dict = RsdHandshake::from_reply(XPCObject(std::string("x")).to_plist());
    EXPECT_EQ(not_dict.error().message(), "unexpected response from device: missing Services dictionary in RSD handshake");

    // Services has to be present but may be empty; the result is a valid handshake with no
    // services.
    auto empty = RsdHandshake::from_reply(as_plist(good_reply(XpcDictionary())));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->services.empty());
    EXPECT_EQ(empty->protocol_version, 7u);
    EXPECT_EQ(empty->uuid, "3a1b");
    EXPECT_EQ(*empty->properties.at("ProductType").as_string(), "iPhone17,1");

    // A device UUID sent as an XPC UUID arrives as lowercase text.
    XpcUuid u{};
    // Only the first byte is set, so the text form must start with its two hex digits, 0xAB
    // becoming "ab".
    u[0] = 0xAB;
    auto with_uuid = good_reply(XpcDictionary());
    with_uuid.insert("UUID", XPCObject(u));
    auto r = RsdHandshake::from_reply(as_plist(std::move(with_uuid)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->uuid.substr(0, 2), "ab");
}

TEST(Rsd, ServiceEntries) {
    XpcDictionary services;
    // Port texts and whether their entry survives parsing. A leading plus and leading zeros are
    // allowed, so "+49152" gives 49152 and "007" gives 7, and 0 is a valid result. Signs without
    // digits, spaces, hex and values above 65,535 cause the entry to be dropped.
    struct PortCase {
        const char* name;
        const char* port;
        bool accepted;
    } ports[] = {
        {"plus", "+49152", true}, {"zero", "0", true},   {"leading-zeros", "007", true},
        {"minus", "-1", false},   {"space", " 1", false}, {"plus-alone", "+", false},
        {"empty", "", false},     {"hex", "0x10", false}, {"too-big", "65536", false},
    };
    for (const auto& p : ports) services.insert(p.name, XPCObject(service(p.port)));
    services.insert("port-as-integer", XPCObject(xdict("Entitlement", std::string("e"), "Port", std::uint64_t{5})));
    services.insert("no-entitlement", XPCObject(xdict("Port", std::string("5"))));
    services.insert("not-a-dict", XPCObject(std::string("x")));
    XpcDictionary features_props;
    XPCObject::Array features;
    features.push_back(XPCObject(std::string("a")));
    // A number among the strings: the parser leaves it out and keeps its neighbours, giving {"a",
    // "b"}, instead of rejecting the list.
    features.push_back(XPCObject(std::uint64_t{1}));
    features.push_back(XPCObject(std::string("b")));
    features_props.insert("Features", XPCObject(std::move(features)));
    features_props.insert("UsesRemoteXPC", XPCObject(true));
    features_props.insert("ServiceVersion", XPCObject(std::int64_t{2}));
    auto full = service("1234");
    full.insert("Properties", XPCObject(std::move(features_props)));
    services.insert("com.apple.coredevice.displayservice", XPCObject(std::move(full)));
    // Each optional property here has an unusable type or range. The service is still kept, with
    // uses_remote_xpc false and the other two unset, in contrast to a bad port, which removes the
    // entry.
    auto odd = service("1235");
    odd.insert("Properties", XPCObject(xdict("Features", std::string("no"), "ServiceVersion", std::uint64_t{1} << 63,
                                             "UsesRemoteXPC", std::string("yes"))));
    services.insert("odd-properties", XPCObject(std::move(odd)));

    auto r = RsdHandshake::from_reply(as_plist(good_reply(std::move(services))));
    ASSERT_TRUE(r.has_value());
    for (const auto& p : ports) EXPECT_EQ(r->services.contains(p.name), p.accepted) << p.name;
    EXPECT_EQ(r->services.at("plus").port, 49152);
    EXPECT_EQ(r->services.at("leading-zeros").port, 7);
    EXPECT_FALSE(r->services.contains("port-as-integer"));
    EXPECT_FALSE(r->services.contains("no-entitlement"));
    EXPECT_FALSE(r->services.contains("not-a-dict"));
    // Compares the whole struct, so the fields not named here must also hold their defaults when
    // an entry has no Properties.
    EXPECT_EQ(r->services.at("zero"), (RsdService{.entitlement = "com.apple.private.x", .port = 0}));
    const auto& d = r->services.at("com.apple.coredevice.displayservice");
    EXPECT_TRUE(d.uses_remote_xpc);
    EXPECT_EQ(d.features, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.service_version, std::optional<std::int64_t>(2));
    const auto& o = r->services.at("odd-properties");
    EXPECT_FALSE(o.uses_remote_xpc);
    EXPECT_FALSE(o.features.has_value());
    EXPECT_FALSE(o.service_version.has_value());
}

TEST(Rsd, WholeHandshakeAgainstTheResponder) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The device answers the Handshake message on the root stream, after an empty
    // message that must be skipped.
    rxpc_testing::Responder device(fds[1], {}, [](rxpc_testing::Responder& r, std::uint32_t stream, const XPCMessage& m) {
        // Filters out the client's opening messages: the first on stream 1 is an empty dictionary
        // without MessageType, the later one has no body, and the one on stream 3 fails the stream
        // test.
        if (stream != 1 || !m.message) return;
        const auto* d = std::get_if<XpcDictionary>(&m.message->value());
        if (!d || !d->get("MessageType")) return;
        r.send_message(1, XPCMessage(XPCFlag::Custom(0x101), XPCObject(XpcDictionary())));
        XpcDictionary services;
        services.insert("com.apple.instruments.dtservicehub", XPCObject(service("50001")));
        r.send_message(1, XPCMessage(XPCFlag::Custom(0x101), XPCObject(good_reply(std::move(services)))));
    });
    // The lambda is called and its task driven to completion within one expression. Its captured
    // references live in the lambda object, so keeping the task for a later statement would leave
    // them dangling.
    auto result = block_on([&]() -> Task<std::expected<RsdHandshake, PellixError>> {
        asio::local::stream_protocol::socket s(co_await asio::this_coro::executor);
        s.assign(asio::local::stream_protocol(), fds[0]);
        co_return co_await RsdHandshake::create(make_unix_stream(std::move(s)));
    }());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->services.at("com.apple.instruments.dtservicehub").port, 50001);
    // Our side closed the connection when the handshake ended.
    EXPECT_TRUE(device.wait_until([&] { return device.peer_closed(); }));
    // The Handshake went out as a message without the wanting-reply flag.
    bool seen = false;
    for (const auto& m : device.messages()) {
        // Bodiless messages must be passed over before the value is read, since the handshake
        // itself puts one on stream 1.
        if (m.stream != 1 || !m.message.message) continue;
        const auto* d = std::get_if<XpcDictionary>(&m.message.message->value());
        if (d && d->get("MessageType")) {
            seen = true;
            EXPECT_EQ(m.message.flags, 0x101u);
        }
    }
    EXPECT_TRUE(seen);
}

}  // namespace rsd_test
