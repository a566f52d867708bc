// usbmuxd, lockdown and the service start, end to end against the stand-in iPhone
// (its own plist codec and Python's TLS on the other side).
#include "iphone_fixture.hpp"

#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/lockdown.hpp"
#include "pellix/usbmuxd.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace iphone_flow_test {

using namespace pellix;
using namespace iphone_test;
using velmora_base::block_on;
using velmora_base::Task;
using services::lockdown::LockdownClient;
using usbmuxd::UsbmuxdAddr;
using usbmuxd::UsbmuxdConnection;
using usbmuxd::UsbmuxdError;

namespace {

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

// A client of the stand-in's echo service; its first exchange happens while it is
// built, as some real services do.
template <const char* Name>
struct Echo {
    Pellix connection;
    static std::string_view service_name() { return Name; }
    // Sends {"Ping": 1} and accepts the connection if the reply's "Echo" holds that whole
    // dictionary. Errors from either transfer are passed on unchanged, so a caller of start() sees
    // the transport's own error kind.
    static Task<Result<Echo>> from_stream(Pellix c) {
        plist::Dictionary ping{{"Ping", plist::Value(1)}};
        if (auto r = co_await c.send_plist(ping); !r) co_return std::unexpected(r.error());
        auto reply = co_await c.read_plist();
        if (!reply) co_return std::unexpected(reply.error());
        const plist::Value* echo = reply->get("Echo");
        // The null test must come first, since a reply without "Echo" yields a null pointer.
        if (!echo || !(*echo == plist::Value(ping)))
            co_return std::unexpected(PellixError::unexpected_response("no echo"));
        co_return Echo{std::move(c)};
    }
};
// These are named arrays because a string literal cannot be a template argument, while an array
// with static storage can. Each name gives a distinct Echo type.
constexpr char kEcho[] = "com.velmora.echo";
constexpr char kEchoTls[] = "com.velmora.echo.tls";
constexpr char kClosing[] = "com.velmora.closing";
constexpr char kMissing[] = "com.velmora.nothing";

// Runs the whole connect_service sequence for one service name. The provider is a local that ends
// with this call, yet tests go on using the returned connection.
template <const char* Name>
Result<Echo<Name>> start(const StandIn& phone) {
    auto p = provider_for(phone);
    return run(connect_service<Echo<Name>>(p));
}

// Opens a fresh muxer connection over the Unix socket for one device list. A failed listing is
// recorded by EXPECT_TRUE and then returned as an empty vector, because a fatal assertion cannot
// be used in a function with a return value.
std::vector<usbmuxd::UsbmuxdDevice> list(const StandIn& phone) {
    auto conn = run(UsbmuxdAddr(usbmuxd::UnixSocket{phone.socket_path()}).connect(0));
    EXPECT_TRUE(conn.has_value());
    auto devices = run(conn->get_devices());
    EXPECT_TRUE(devices.has_value()) << devices.error().debug();
    return devices.value_or(std::vector<usbmuxd::UsbmuxdDevice>{});
}

}  // namespace

TEST(IphoneFlow, ListsDevicesOverUnixAndTcp) {
    StandIn phone("{}", /*tcp=*/true);
    ASSERT_TRUE(phone.ok());
    auto devices = list(phone);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].udid, kUdid);
    EXPECT_EQ(devices[0].device_id, 7u);
    EXPECT_EQ(devices[0].connection_type.kind, usbmuxd::Connection::Kind::Usb);

    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(phone.tcp_port()));
    auto conn = run(UsbmuxdAddr(usbmuxd::TcpSocket{ep}).connect(0));
    ASSERT_TRUE(conn.has_value());
    auto dev = run(conn->get_device(kUdid));
    ASSERT_TRUE(dev.has_value());
    EXPECT_EQ(dev->device_id, 7u);

    auto conn2 = run(UsbmuxdAddr(usbmuxd::TcpSocket{ep}).connect(0));
    // The same UDID with its hex letters in lower case. The lookup compares case, so it finds no
    // device.
    auto missing = run(conn2->get_device("00008101-000a1b2c3d4e5f60"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), PellixError::Kind::DeviceNotFound);
    // One line for each request made here: the list over Unix and the two get_device calls over
    // TCP.
    EXPECT_EQ(phone.count("\"ClientVersionString\":\"velmora-pellix\""), 3u);
}

TEST(IphoneFlow, NetworkAddressVariants) {
    // The entries arrive as a binary plist under a reply header with tag 99 and version 0, which
    // the client must accept. For example, v4b carries c0 00 02 05 at bytes 4 to 7 and becomes
    // 192.0.2.5. In fam2 the family value 02 is the first byte instead of the second, and the
    // address is still read from bytes 4 to 7, giving 0.0.2.5.
    StandIn phone(R"({"reply_format": "binary", "reply_header": {"tag": 99, "version": 0, "message_type": 8}, "device_list": [
        {"DeviceID": 1, "Properties": {"SerialNumber": "v4", "ConnectionType": "Network", "NetworkAddress": {"$hex": "10020000c0000205"}}},
        {"DeviceID": 2, "Properties": {"SerialNumber": "v4b", "ConnectionType": "Network", "NetworkAddress": {"$hex": "10020000c00002050000000000000000"}}},
        {"DeviceID": 3, "Properties": {"SerialNumber": "v6short", "ConnectionType": "Network", "NetworkAddress": {"$hex": "1c1e000000000000fe80000000000000"}}},
        {"DeviceID": 4, "Properties": {"SerialNumber": "v6b", "ConnectionType": "Network", "NetworkAddress": {"$hex": "1c1e000000000000fe80000000000000000000000000000100000000"}}},
        {"DeviceID": 5, "Properties": {"SerialNumber": "fam2", "ConnectionType": "Network", "NetworkAddress": {"$hex": "0200000c00000205ffffffffffffffff"}}},
        {"DeviceID": 6, "Properties": {"SerialNumber": "nonet", "ConnectionType": "Network"}},
        {"DeviceID": 8, "Properties": {"SerialNumber": "lower", "ConnectionType": "usb"}},
        {"DeviceID": 9, "Properties": {"SerialNumber": "odd", "ConnectionType": "Network", "NetworkAddress": {"$hex": "0a000000000000000000000000000000"}}},
        {"DeviceID": 10, "Properties": {"SerialNumber": "v6fam", "ConnectionType": "Network", "NetworkAddress": {"$hex": "1c02000000000000000000000000000000000000000000000000000000"}}},
        {"DeviceID": 11, "Properties": {"SerialNumber": "short", "ConnectionType": "Network", "NetworkAddress": {"$hex": "0200"}}}
    ]})");
    ASSERT_TRUE(phone.ok());
    auto devices = list(phone);
    std::vector<std::string> seen;
    // Joining the UDID and the connection's debug text lets one vector comparison check which
    // devices are kept, their order and how each address was decoded. Type names are
    // case-sensitive, so "usb" ends up as Unknown.
    for (const auto& d : devices) seen.push_back(d.udid + "=" + d.connection_type.debug());
    // v4 (8 bytes), v6short (16 bytes), nonet and short are dropped.
    std::vector<std::string> want = {"v4b=Network(192.0.2.5)", "v6b=Network(fe80::1)", "fam2=Network(0.0.2.5)",
                                     "lower=Unknown(\"usb\")", "odd=Unknown(\"Network 0A\")",
                                     "v6fam=Unknown(\"Network 02\")"};
    EXPECT_EQ(seen, want);
}

TEST(IphoneFlow, MuxerLengthsBelowHeaderOrAboveTheCapAreRefused) {
    {
        // A muxer length counts its own 16-byte header, so a value of 8 would leave a negative
        // payload size.
        StandIn phone(R"({"reply_length": 8})");
        ASSERT_TRUE(phone.ok());
        auto conn = run(UsbmuxdAddr(usbmuxd::UnixSocket{phone.socket_path()}).connect(0));
        auto r = run(conn->get_devices());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PellixError::Kind::UnexpectedResponse);
    }
    {
        // This is 2^32 - 16, close to the top of the 32-bit field. It must be refused for its
        // size, before a payload of that length is waited for.
        StandIn phone(R"({"reply_length": 4294967280})");
        ASSERT_TRUE(phone.ok());
        auto conn = run(UsbmuxdAddr(usbmuxd::UnixSocket{phone.socket_path()}).connect(0));
        auto r = run(conn->get_devices());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PellixError::Kind::UnexpectedResponse);
        // Both cases share an error kind, so the word "limit" shows that the cap was what refused
        // this one.
        EXPECT_NE(r.error().text().find("limit"), std::string::npos);
    }
}

TEST(IphoneFlow, ConnectErrorsMapToTheirVariants) {
    struct Case {
        const char* number;
        PellixError want;
    } cases[] = {
        {"1", PellixError(UsbmuxdError::bad_command())},
        {"2", PellixError(UsbmuxdError::bad_device())},
        {"3", PellixError(UsbmuxdError::connection_refused())},
        {"6", PellixError(UsbmuxdError::usb_bad_version())},
        {"4", PellixError::unexpected_response("unknown usbmuxd connect error code")},
        {"-1", PellixError::unexpected_response("unknown usbmuxd connect error code")},
        {"\"0\"", PellixError::unexpected_response("missing Number field in usbmuxd connect response")},
    };
    for (const auto& c : cases) {
        // Numbers are kept as JSON text so that a case can also supply a quoted string.
        StandIn phone(std::string(R"({"connect_number": )") + c.number + "}");
        ASSERT_TRUE(phone.ok());
        auto p = provider_for(phone);
        auto r = run(p.connect(62078));
        ASSERT_FALSE(r.has_value()) << c.number;
        EXPECT_EQ(r.error(), c.want) << c.number << " " << r.error().debug();
        // The provider keeps working: the next call opens a new daemon socket.
        auto again = run(p.connect(62078));
        EXPECT_FALSE(again.has_value());
        // Two calls leave two Connect lines, so a refused connect is not retried internally.
        EXPECT_EQ(phone.count("\"MessageType\":\"Connect\""), 2u);
    }
}

TEST(IphoneFlow, ProviderTagsAndPortBytes) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto p = provider_for(phone);
    auto conn = run(p.connect(62078));
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(conn->label(), "velmora");
    // A plain provider connection carries the label but no UDID. connect_service fills the UDID
    // in, as ServiceWithoutTlsReadsThePairRecordOnce checks.
    EXPECT_FALSE(conn->udid().has_value());
    auto record = run(p.get_pairing_file());
    ASSERT_TRUE(record.has_value()) << record.error().debug();
    EXPECT_EQ(record->host_id, "3A0C9E2B-HOST-STANDIN");
    // The port travels in network byte order inside an integer: 62078 is 0xF27E, and with its
    // bytes swapped it is 0x7EF2, which is 32498.
    EXPECT_EQ(phone.count("\"PortNumber\":32498"), 1u);
    // Both requests, Connect and ReadPairRecord, carry the provider's tag. The comma in the search
    // text keeps tags such as 70 from matching.
    EXPECT_EQ(phone.count("\"tag\":7,"), 2u);
    // Connect names the device by its id, while the pair record request names it by UDID, so each
    // form appears once.
    EXPECT_EQ(phone.count("\"DeviceID\":7"), 1u);
    EXPECT_EQ(phone.count("\"PairRecordID\":\"" + std::string(kUdid) + "\""), 1u);
}

// A record of the wrong type is reported like a missing one. Data that is present but unreadable
// gets a separate message.
TEST(IphoneFlow, PairRecordFaults) {
    struct Case {
        const char* kind;
        const char* text;
    } cases[] = {
        {"missing", "missing PairRecordData in pair record response"},
        {"string", "missing PairRecordData in pair record response"},
        {"garbage", "failed to parse raw pairing file from bytes"},
    };
    for (const auto& c : cases) {
        StandIn phone(std::string(R"({"pair_record": ")") + c.kind + "\"}");
        ASSERT_TRUE(phone.ok());
        // The temporary provider lives until the end of this full expression, and run() has
        // finished the task by then.
        auto r = run(provider_for(phone).get_pairing_file());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PellixError::unexpected_response(c.text)) << c.kind;
    }
}

TEST(IphoneFlow, LockdownValuesWithoutSession) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto p = provider_for(phone);
    auto client = run(LockdownClient::connect(p));
    ASSERT_TRUE(client.has_value());
    // These keys can be read before a session is started.
    for (const char* key : {"DeviceName", "ProductType", "ProductVersion", "ModelNumber"}) {
        auto v = run(client->get_value(std::string(key), std::nullopt));
        ASSERT_TRUE(v.has_value()) << key;
        EXPECT_TRUE(v->as_string());
    }
    // With neither key nor domain given, the reply is the whole dictionary of values.
    auto all = run(client->get_value(std::nullopt, std::nullopt));
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->as_dictionary());
    // UniqueDeviceID needs a session. SessionThenValuesUnderTls reads the same key successfully
    // after start_session.
    auto inactive = run(client->get_value(std::string("UniqueDeviceID"), std::nullopt));
    ASSERT_FALSE(inactive.has_value());
    EXPECT_EQ(inactive.error().kind(), PellixError::Kind::SessionInactive);
    // Four single keys, the full dictionary and the refused key make six labelled requests, so
    // connecting sends none of its own.
    EXPECT_EQ(phone.count("\"Label\":\"velmora\""), 6u);
}

TEST(IphoneFlow, SessionThenValuesUnderTls) {
    StandIn phone(R"({"values": {"ProductVersion": "4.3.5", "UniqueDeviceID": "U"}})");
    ASSERT_TRUE(phone.ok());
    auto p = provider_for(phone);
    auto client = run(LockdownClient::connect(p));
    // The pair record comes from the muxer through the provider, not from lockdown, and must be at
    // hand before start_session is called.
    auto record = run(p.get_pairing_file());
    ASSERT_TRUE(record.has_value());
    auto legacy = run(client->start_session(*record));
    ASSERT_TRUE(legacy.has_value()) << legacy.error().debug();
    // The returned flag is true for a device that reports ProductVersion 4.3.5.
    EXPECT_TRUE(*legacy);
    EXPECT_EQ(client->session_id(), "SESSION-1");
    auto udid = run(client->get_value(std::string("UniqueDeviceID"), std::nullopt));
    ASSERT_TRUE(udid.has_value()) << udid.error().debug();
    EXPECT_EQ(*udid->as_string(), "U");
    // This value read came after the one TLS start, so it used the upgraded connection and opened
    // no second one.
    EXPECT_EQ(phone.count("\"event\":\"tls_up\""), 1u);
    EXPECT_EQ(phone.count("\"HostID\":\"3A0C9E2B-HOST-STANDIN\""), 1u);
}

// EnableSessionSSL must be a real boolean: the integer 1 is treated as missing, while false has
// its own error.
TEST(IphoneFlow, StartSessionReplies) {
    struct Case {
        const char* reply;
        const char* text;
    } cases[] = {
        {R"({"Request": "StartSession", "EnableSessionSSL": false})", "EnableSessionSSL is false in StartSession response"},
        {R"({"Request": "StartSession", "EnableSessionSSL": 1})", "missing EnableSessionSSL in StartSession response"},
        {R"({"Request": "StartSession"})", "missing EnableSessionSSL in StartSession response"},
    };
    for (const auto& c : cases) {
        StandIn phone(std::string(R"({"session_reply": )") + c.reply + "}");
        ASSERT_TRUE(phone.ok());
        auto p = provider_for(phone);
        auto client = run(LockdownClient::connect(p));
        auto record = run(p.get_pairing_file());
        auto r = run(client->start_session(*record));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PellixError::unexpected_response(c.text));
        // The prefix matches any event whose name starts with tls_, so a refused reply must not
        // lead to a handshake attempt of any outcome.
        EXPECT_EQ(phone.count("\"event\":\"tls_"), 0u);
    }
    // A session without "SessionID" still starts TLS.
    StandIn phone(R"({"session_reply": {"Request": "StartSession", "EnableSessionSSL": true}})");
    auto p = provider_for(phone);
    auto client = run(LockdownClient::connect(p));
    auto record = run(p.get_pairing_file());
    auto r = run(client->start_session(*record));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_FALSE(client->session_id().has_value());
}

// The port is cut to 16 bits: 65559 - 65536 = 23. A negative number and a string fail with
// different messages, because -1 is a number that cannot be unsigned while the string is not a
// number at all.
TEST(IphoneFlow, StartServicePorts) {
    struct Case {
        const char* port;
        std::optional<std::uint16_t> want;
        const char* text;
    } cases[] = {
        {"49152", 49152, nullptr},
        {"65559", 23, nullptr},
        {"-1", std::nullopt, "Port is not an unsigned integer in StartService response"},
        {"\"49152\"", std::nullopt, "missing Port in StartService response"},
    };
    for (const auto& c : cases) {
        // Leaving out the service's SSL field must read as false, which is why the second half of
        // the result is checked below.
        StandIn phone(std::string(R"({"omit_service_ssl": true, "port_value": )") + c.port + "}");
        ASSERT_TRUE(phone.ok());
        auto p = provider_for(phone);
        auto client = run(LockdownClient::connect(p));
        auto record = run(p.get_pairing_file());
        // start_service is called inside a session here, the same order connect_service follows.
        ASSERT_TRUE(run(client->start_session(*record)).has_value());
        auto r = run(client->start_service("com.velmora.echo.tls"));
        // An empty want marks a case that must fail, and only then is text used.
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << c.port;
            EXPECT_EQ(r->first, *c.want);
            EXPECT_FALSE(r->second);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), PellixError::unexpected_response(c.text));
        }
    }
}

TEST(IphoneFlow, ServiceWithoutTlsReadsThePairRecordOnce) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto client = start<kEcho>(phone);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_EQ(client->connection.udid(), kUdid);
    EXPECT_EQ(client->connection.label(), "velmora");
    EXPECT_EQ(phone.count("\"ReadPairRecord\""), 1u);
    // One muxer connection goes to lockdown and a second one to the port that StartService
    // returned.
    EXPECT_EQ(phone.count("\"MessageType\":\"Connect\""), 2u);
    EXPECT_EQ(phone.count("\"event\":\"tls_up\""), 1u);  // lockdown only
    // The connection keeps working after the lockdown client is gone.
    ASSERT_TRUE(run(client->connection.send_plist(plist::Dictionary{{"Again", plist::Value(true)}})).has_value());
    // This reply belongs to the second message, because from_stream already consumed the reply to
    // the ping.
    auto reply = run(client->connection.read_plist());
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->contains("Echo"));
}

TEST(IphoneFlow, ServiceWithTlsReadsThePairRecordTwice) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto client = start<kEchoTls>(phone);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    // The record is read once for the lockdown session and once more for the service's own TLS.
    EXPECT_EQ(phone.count("\"ReadPairRecord\""), 2u);
    EXPECT_EQ(phone.count("\"event\":\"tls_up\""), 2u);
    const auto lines = phone.log_lines();
    // Order of exchanges: connect 62078, record, GetValue, StartSession, TLS,
    // GetValue, StartService, connect service, record, TLS, the client's ping.
    std::vector<std::string> order;
    for (const auto& l : lines) {
        // The quotes are part of each search text, so they match whole JSON strings and not parts
        // of longer words. The first match labels the line, and lines without a match are skipped.
        if (l.find("\"Connect\"") != std::string::npos) order.push_back("connect");
        else if (l.find("\"ReadPairRecord\"") != std::string::npos) order.push_back("record");
        else if (l.find("\"GetValue\"") != std::string::npos) order.push_back("get");
        else if (l.find("\"StartSession\"") != std::string::npos) order.push_back("session");
        else if (l.find("\"event\":\"tls_up\"") != std::string::npos) order.push_back("tls");
        else if (l.find("\"StartService\"") != std::string::npos) order.push_back("service");
        else if (l.find("\"Ping\"") != std::string::npos) order.push_back("ping");
    }
    std::vector<std::string> want = {"connect", "record",  "get",    "session", "tls", "get",
                                     "service", "connect", "record", "tls",     "ping"};
    // Comparing whole vectors catches a repeated or dropped exchange as well as a changed order.
    EXPECT_EQ(order, want);
}

// The UDID is optional extra data. When lockdown refuses it, connect_service carries on and leaves
// the field unset.
TEST(IphoneFlow, UdidReadFailureStillBuildsTheClient) {
    StandIn phone(R"({"value_errors": {"UniqueDeviceID": "GetProhibited"}})");
    ASSERT_TRUE(phone.ok());
    auto client = start<kEcho>(phone);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_FALSE(client->connection.udid().has_value());
}

TEST(IphoneFlow, RefusalsAndFailures) {
    {
        StandIn phone(R"({"start_service_error": "PasswordProtected"})");
        ASSERT_TRUE(phone.ok());
        auto r = start<kEcho>(phone);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PellixError::Kind::PasswordProtected);
        // The single Connect is the one to lockdown. After a refused StartService no service
        // connection may be tried.
        EXPECT_EQ(phone.count("\"MessageType\":\"Connect\""), 1u);
    }
    {
        StandIn phone;
        auto r = start<kMissing>(phone);
        ASSERT_FALSE(r.has_value());
        // A lockdown error name without a kind of its own is kept as text inside the error.
        EXPECT_EQ(r.error(), PellixError::unknown_error_type("InvalidService"));
    }
    {
        StandIn phone;
        auto r = start<kClosing>(phone);
        ASSERT_FALSE(r.has_value());
        // The service does not complete the exchange, and that shows up as a transport error.
        EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
    }
    {
        // The private key in the pair record is swapped for another one. This fails as Tls, unlike
        // a refused device certificate, which DeviceCertificateChecks sees as Socket.
        StandIn phone(R"({"record_host_key": "other.key"})");
        auto r = start<kEcho>(phone);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PellixError::Kind::Tls) << r.error().debug();
    }
}

// The two expired.pem rows differ in one setting: it is accepted when the pair record holds that
// same certificate as the device's, and refused otherwise. The last two rows vary the host's own
// key and certificate, which must load in these other forms too.
TEST(IphoneFlow, DeviceCertificateChecks) {
    struct Case {
        const char* config;
        bool accepted;
    } cases[] = {
        {R"({"server_cert": "chained.pem", "server_key": "chained.key"})", true},
        {R"({"server_cert": "expired.pem", "server_key": "expired.key", "record_device_cert": "expired.pem"})", true},
        {R"({"server_cert": "expired.pem", "server_key": "expired.key"})", false},
        {R"({"server_cert": "rogue.pem", "server_key": "rogue.key"})", false},
        {R"({"record_host_cert": "ec_host.pem", "record_host_key": "ec_host.key"})", true},
        {R"({"record_host_key": "host_pkcs8.key"})", true},
    };
    for (const auto& c : cases) {
        StandIn phone(c.config);
        ASSERT_TRUE(phone.ok());
        auto r = start<kEchoTls>(phone);
        // A non-fatal check lets the remaining rows run and prints the config that went wrong.
        EXPECT_EQ(r.has_value(), c.accepted) << c.config << (r ? "" : " " + r.error().debug());
        if (!c.accepted && !r) {
            EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
        }
    }
}

TEST(IphoneFlow, NoKeyMaterialReachesTheLog) {
    auto stream = std::make_shared<std::ostringstream>();
    // The sink keeps a reference to the stream, so the stream must outlive the logger.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
    // The default logger is global to the process, so it is saved here and put back before the
    // captured text is examined.
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    // Trace level lets the library's most detailed messages through, which are the likeliest to
    // print payloads.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    {
        StandIn phone;
        ASSERT_TRUE(phone.ok());
        auto r = start<kEchoTls>(phone);
        ASSERT_TRUE(r.has_value());
        auto record = run(provider_for(phone).get_pairing_file());
        ASSERT_TRUE(record.has_value());
        // Logging the record's own debug text puts that formatter under the same checks.
        spdlog::debug("record: {}", record->debug());
    }
    spdlog::set_default_logger(previous);
    const std::string text = stream->str();
    // These two matches prove that traffic was captured. Without them the searches for absent text
    // would also pass on an empty log.
    EXPECT_NE(text.find("Read from muxer"), std::string::npos);
    EXPECT_NE(text.find("Sending plist"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find("escrow-bag-secret"), std::string::npos);
    // Every PEM block starts with BEGIN, so this also covers certificates and key types not named
    // above.
    EXPECT_EQ(text.find("BEGIN"), std::string::npos);
}

TEST(IphoneFlow, TlsServiceReadAndWriteAtTheSameTime) {
    // Tunnels read and write one TLS stream from two tasks at once.
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto client = start<kEchoTls>(phone);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    // Takes the raw stream out of the client, which must not be used afterwards. Shared ownership
    // lets the reading and writing coroutines each keep it alive.
    std::shared_ptr<ReadWrite> stream(std::move(client->connection).get_socket());
    constexpr int kMessages = 200;
    std::vector<std::uint8_t> frames;
    for (int i = 0; i < kMessages; ++i) {
        // The padding makes each frame larger than 500 bytes, so 200 of them add up to more than
        // 100,000 bytes in flight.
        plist::Dictionary msg{{"N", plist::Value(i)}, {"Pad", plist::Value(std::string(500, 'p'))}};
        const std::string xml = *plist::to_xml(plist::Value(msg));
        const auto n = static_cast<std::uint32_t>(xml.size());
        // Writes the length as four bytes, highest first. For example, 700 is 0x2BC and becomes 00
        // 00 02 BC.
        for (int k = 3; k >= 0; --k) frames.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
        frames.insert(frames.end(), xml.begin(), xml.end());
    }
    // Everything is passed as parameters, not captured. Parameters are stored in the coroutine
    // frame, while captures live in the lambda object, and the inner lambda is gone while its
    // coroutine still runs.
    auto replies = run([](std::shared_ptr<ReadWrite> s, std::vector<std::uint8_t> frames) -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        // The writer runs detached on the same executor, so its writes interleave with the reads
        // below and do not wait for replies.
        asio::co_spawn(ex, [](std::shared_ptr<ReadWrite> s, std::vector<std::uint8_t> frames) -> Task<void> {
            // Chunks of 1000 bytes ignore frame borders, so a frame can be split over two writes.
            // The minimum trims the last chunk to what is left.
            for (std::size_t at = 0; at < frames.size(); at += 1000) {
                auto chunk = std::span<const std::uint8_t>(frames).subspan(at, std::min<std::size_t>(1000, frames.size() - at));
                if (!co_await write_all(*s, chunk)) co_return;
            }
        }(s, std::move(frames)), asio::detached);
        int got = 0;
        // Any failed read, parse or comparison leaves the loop early, and the count returned then
        // falls short of kMessages.
        for (; got < kMessages; ++got) {
            std::array<std::uint8_t, 4> len{};
            if (!co_await read_exact(*s, len)) break;
            std::vector<std::uint8_t> body((len[0] << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
            if (!co_await read_exact(*s, body)) break;
            auto v = plist::from_bytes(std::span<const std::uint8_t>(body));
            if (!v || !v->as_dictionary() || !v->as_dictionary()->get("Echo")) break;
            const auto* echo = v->as_dictionary()->get("Echo")->as_dictionary();
            // Replies must come back in sending order, so the N of each one equals the number
            // received so far.
            if (!echo || !(*echo->get("N") == plist::Value(got))) break;
        }
        co_return got;
    }(stream, std::move(frames)));
    EXPECT_EQ(replies, kMessages);
}

}  // namespace iphone_flow_test
