// Device discovery: the pure steps on tables of odd, real-shaped records, then the
// listing against the stand-in usbmuxd with its lockdown knobs and a driven clock.
#include "velmora_ios/device.hpp"

#include "iphone_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace device_test {

using namespace velmora_ios::device;
using iphone_test::StandIn;
namespace usbmuxd = pellix::usbmuxd;
using namespace std::chrono_literals;

namespace {

// Relies on a default-built connection being the USB kind: ConnectionInfo expects "usb" and no
// address from it.
usbmuxd::Connection usb() { return {}; }
// The text must be a valid IPv4 or IPv6 literal, because make_address throws on anything else and
// would end the test with an exception instead of a failed check.
usbmuxd::Connection network(const char* ip) {
    return {.kind = usbmuxd::Connection::Kind::Network, .address = boost::asio::ip::make_address(ip)};
}
usbmuxd::Connection unknown(const char* text) { return {.kind = usbmuxd::Connection::Kind::Unknown, .text = text}; }

// Only the three fields the discovery tests vary are set; the connection is taken by value so that
// callers can pass a temporary and have it moved in.
usbmuxd::UsbmuxdDevice rec(const char* udid, std::uint32_t id, usbmuxd::Connection c) {
    return {.udid = udid, .device_id = id, .connection_type = std::move(c)};
}

// Blocks the test thread until the task has finished, so each discovery call below reads as a
// plain function returning its result.
template <class T>
T run(velmora_base::Task<T> t) {
    return velmora_base::block_on(std::move(t));
}

}  // namespace

TEST(DeviceDiscovery, ConnectionInfo) {
    EXPECT_EQ(connection_info(usb()), std::make_pair(std::string("usb"), std::optional<std::string>()));
    EXPECT_EQ(connection_info(network("192.168.1.7")).second, "192.168.1.7");
    EXPECT_EQ(connection_info(network("fe80::1c2a:3bff:fe4d:5e6f")).second, "fe80::1c2a:3bff:fe4d:5e6f");
    EXPECT_EQ(connection_info(network("fe80::1c2a:3bff:fe4d:5e6f")).first, "network");
    // The daemon's own kind text is not passed on.
    EXPECT_EQ(connection_info(unknown("Bluetooth")), std::make_pair(std::string("unknown"), std::optional<std::string>()));
}

// The kinds rank usb over network over unknown. A later record replaces an earlier one of the same
// UDID only when its rank is higher, and it takes over the earlier one's position. With A by Wi-Fi
// (1), B by cable (2) and A by cable (3), record 3 moves into slot 0 and the result is 3, 2.
TEST(DeviceDiscovery, DuplicatesReduceToTheBestAttachmentAtTheFirstPosition) {
    struct Case {
        const char* what;
        std::vector<usbmuxd::UsbmuxdDevice> in;
        std::vector<std::pair<std::uint32_t, const char*>> out;  // device id, kind
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"wifi then cable: usb at the wifi record's place",
         {rec("A", 1, network("10.0.0.2")), rec("B", 2, usb()), rec("A", 3, usb())},
         {{3, "usb"}, {2, "usb"}}},
        {"cable then wifi: the wifi record is dropped",
         {rec("A", 1, usb()), rec("A", 2, network("10.0.0.2"))},
         {{1, "usb"}}},
        {"unknown replaced by network, then by usb",
         {rec("A", 1, unknown("x")), rec("A", 2, network("10.0.0.2")), rec("A", 3, usb())},
         {{3, "usb"}}},
        {"an equal rank keeps the first",
         {rec("A", 1, network("10.0.0.2")), rec("A", 2, network("10.0.0.3"))},
         {{1, "network"}}},
        {"UDIDs differing only in case are two devices",
         {rec("abc", 1, usb()), rec("ABC", 2, usb())},
         {{1, "usb"}, {2, "usb"}}},
    };
    for (const auto& c : cases) {
        auto kept = reduce_records(c.in);
        std::vector<std::pair<std::uint32_t, const char*>> got;
        // The kind is mapped onto string literals because connection_info returns its text by
        // value: a pointer into that temporary string would dangle by the time the comparison
        // below runs.
        for (const auto& k : kept)
            got.emplace_back(k.device_id, connection_info(k.connection_type).first == "usb"       ? "usb"
                                          : connection_info(k.connection_type).first == "network" ? "network"
                                                                                                  : "unknown");
        // Stops the test on a length mismatch, since the loop below indexes the expected list with
        // positions of the actual one.
        ASSERT_EQ(got.size(), c.out.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.out[i].first) << c.what;
            // Compares the characters. Both sides are const char*, so a plain equality check would
            // compare addresses.
            EXPECT_STREQ(got[i].second, c.out[i].second) << c.what;
        }
    }
}

// Pins what fills each gap: a missing name becomes "iPhone", a missing model number becomes the
// product type, and other missing text stays empty. The available field follows whether lockdown
// answered and is independent of pairing, so a paired phone can be unavailable and an unpaired one
// available.
TEST(DeviceDiscovery, ReadingsTakeTheirDefaults) {
    const auto record = rec("U1", 1, network("10.1.2.3"));
    struct Case {
        const char* what;
        ProbeReadings r;
        IosDevice want;
    };
    // The expected devices are positional: UDID, name, model, product type, iOS version,
    // connection kind, address, paired, available. Several neighbours are strings, so swapping two
    // of them would still compile.
    const Case cases[] = {
        {"lockdown unreachable, paired",
         {.paired = true},
         {"U1", "iPhone", "", "", "", "network", "10.1.2.3", true, false}},
        {"everything read",
         {.lockdown = true, .device_name = "Ann", .product_type = "iPhone15,2", .product_version = "17.4",
          .model_number = "MQ9T3"},
         {"U1", "Ann", "MQ9T3", "iPhone15,2", "17.4", "network", "10.1.2.3", false, true}},
        {"no model number: the product type stands in",
         {.lockdown = true, .product_type = "iPhone15,2"},
         {"U1", "iPhone", "iPhone15,2", "iPhone15,2", "", "network", "10.1.2.3", false, true}},
        {"nothing readable but lockdown answered",
         {.paired = true, .lockdown = true},
         {"U1", "iPhone", "", "", "", "network", "10.1.2.3", true, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(assemble_device(record, c.r), c.want) << c.what;
}

// The age is cut down to whole seconds before it is compared. At 1999999999 ns it counts as 1
// second and is still fresh; at exactly 2 s it is stale.
TEST(DeviceDiscovery, CacheFreshnessCountsWholeSeconds) {
    const auto t0 = std::chrono::steady_clock::time_point(1000s);
    EXPECT_TRUE(is_fresh(t0, t0));
    EXPECT_TRUE(is_fresh(t0, t0 + 1s));
    EXPECT_TRUE(is_fresh(t0, t0 + 1900ms));
    EXPECT_TRUE(is_fresh(t0, t0 + 1999999999ns));
    EXPECT_FALSE(is_fresh(t0, t0 + 2s));
    EXPECT_FALSE(is_fresh(t0, t0 + 2500ms));
}

// Comparing the dumped text, not the parsed values, fixes the key order as well. A USB device has
// no network_ip key at all, as opposed to a null one.
TEST(DeviceDiscovery, JsonKeysInFieldOrderWithoutAbsentAddress) {
    IosDevice d{"U1", "Ann", "MQ9T3", "iPhone15,2", "17.4", "usb", std::nullopt, true, true};
    EXPECT_EQ(to_json(d).dump(),
              R"({"udid":"U1","name":"Ann","model":"MQ9T3","product_type":"iPhone15,2","ios_version":"17.4",)"
              R"("connection_type":"usb","paired":true,"available":true})");
    d.connection_type = "network";
    d.network_ip = "10.0.0.2";
    d.available = false;
    EXPECT_EQ(to_json(d).dump(),
              R"({"udid":"U1","name":"Ann","model":"MQ9T3","product_type":"iPhone15,2","ios_version":"17.4",)"
              R"("connection_type":"network","network_ip":"10.0.0.2","paired":true,"available":false})");
}

namespace {

// Five phones behind one daemon: "dual" over Wi-Fi (listed first) and by cable,
// "wifi" with a typed-wrong version, "refuser" whose lockdown port is refused, "quiet"
// whose lockdown answers one request and then nothing, and "stranger" without a
// pair record.
constexpr const char* kDevices = R"([
  {"udid": "dual", "device_id": 1, "connection_type": "Network", "network_address": "192.168.1.7"},
  {"udid": "wifi", "device_id": 2, "connection_type": "Network", "network_address": "fe80::1c2a:3bff:fe4d:5e6f",
   "values": {"DeviceName": "Ann's", "ProductVersion": 17, "ModelNumber": "MQ9T3"}},
  {"udid": "dual", "device_id": 3, "connection_type": "USB"},
  {"udid": "refuser", "device_id": 4, "connection_type": "USB", "lockdown": "refuse"},
  {"udid": "quiet", "device_id": 5, "connection_type": "USB", "lockdown": "silent", "lockdown_answers": 1},
  {"udid": "stranger", "device_id": 6, "connection_type": "USB", "paired": false}
])";

// A hand-driven time source starting at 100 s. The counter sits behind a shared pointer so that
// advancing it is seen by every function already handed out, and it is atomic so that such a
// function may run on another thread.
struct Clock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(100'000);
    // Captures the shared pointer by value, not the Clock, so the returned function stays valid
    // even after the Clock is gone.
    std::function<std::chrono::steady_clock::time_point()> fn() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
};

// The result holds a plain pointer to the cache, so the cache must outlive every call made with
// these options. Passing the same cache and clock to several calls is what lets a test watch
// entries age.
DiscoveryOptions options_for(const StandIn& phone, DeviceCache& c, const Clock& clock) {
    DiscoveryOptions o;
    o.address = usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{phone.socket_path()});
    o.step_limit = 1000ms;
    o.now = clock.fn();
    o.device_cache = &c;
    return o;
}

std::size_t lockdown_connects(const StandIn& phone) { return phone.count("\"event\":\"usbmux_connect\""); }

}  // namespace

// Runs the whole listing: six records reduce to five devices, and trouble with one phone costs
// neither the others' readings nor their places in the list.
TEST(DeviceDiscovery, ListsEachPhoneOnceWithItsReadings) {
    StandIn phone("{}", false, {}, kDevices);
    ASSERT_TRUE(phone.ok());
    DeviceCache c;
    Clock clock;
    auto list = run(list_devices(options_for(phone, c, clock)));
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 5u);
    const auto& v = *list;
    EXPECT_EQ(v[0], (IosDevice{"dual", "Stand-in iPhone", "MLPF3", "iPhone14,2", "17.2.1", "usb", std::nullopt, true, true}));
    // ProductVersion is the number 17, not text, so the version stays empty while the name and
    // model number from the same phone are still used.
    EXPECT_EQ(v[1], (IosDevice{"wifi", "Ann's", "MQ9T3", "iPhone14,2", "", "network", "fe80::1c2a:3bff:fe4d:5e6f",
                               true, true}));
    // Pairing is known even though lockdown refused the connection, so paired is true while
    // available is false.
    EXPECT_EQ(v[2], (IosDevice{"refuser", "iPhone", "", "", "", "usb", std::nullopt, true, false}));
    // One answer, then silence: the name came, the rest kept their defaults.
    EXPECT_EQ(v[3], (IosDevice{"quiet", "Stand-in iPhone", "", "", "", "usb", std::nullopt, true, true}));
    EXPECT_EQ(v[4].udid, "stranger");
    EXPECT_FALSE(v[4].paired);
    EXPECT_TRUE(v[4].available);
    EXPECT_EQ(to_json(v[1])["network_ip"], "fe80::1c2a:3bff:fe4d:5e6f");
    EXPECT_FALSE(to_json(v[0]).contains("network_ip"));
}

// The clock reads 100 s, 101.9 s and 102 s for the three listings. The second finds an entry 1.9 s
// old and reuses it; the third finds it 2 s old and probes again. Had the second use renewed the
// entry, the third would have reused it too.
TEST(DeviceDiscovery, ReusesAProbeYoungerThanTwoSeconds) {
    StandIn phone("{}", false, {}, R"([{"udid": "one", "device_id": 1, "connection_type": "USB"}])");
    ASSERT_TRUE(phone.ok());
    DeviceCache c;
    Clock clock;
    ASSERT_TRUE(run(list_devices(options_for(phone, c, clock))).has_value());
    const auto after_first = lockdown_connects(phone);
    EXPECT_EQ(after_first, 1u);
    *clock.ms += 1900;
    auto second = run(list_devices(options_for(phone, c, clock)));
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].name, "Stand-in iPhone");
    EXPECT_EQ(lockdown_connects(phone), after_first);  // no lockdown traffic
    // The entry's age counts from the probe, not from its last use.
    *clock.ms += 100;
    ASSERT_TRUE(run(list_devices(options_for(phone, c, clock))).has_value());
    EXPECT_EQ(lockdown_connects(phone), after_first + 1);
}

TEST(DeviceDiscovery, ACachedDeviceShowsItsCurrentAttachment) {
    StandIn phone("{}", false, {}, R"([{"udid": "mover", "device_id": 1, "connection_type": "USB"}])");
    ASSERT_TRUE(phone.ok());
    DeviceCache c;
    Clock clock;
    c.entries["mover"] = CacheEntry{{"mover", "Cached", "M", "P", "17.0", "network", "10.0.0.9", true, true},
                                    clock.fn()()};
    auto list = run(list_devices(options_for(phone, c, clock)));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0], (IosDevice{"mover", "Cached", "M", "P", "17.0", "usb", std::nullopt, true, true}));
    EXPECT_EQ(lockdown_connects(phone), 0u);
}

// Unlike the listing, the provider lookup does not prefer the cable: "dual" resolves to device id
// 1, where list_devices picks id 3.
TEST(DeviceDiscovery, ProviderForTakesTheFirstRecord) {
    StandIn phone("{}", false, {}, kDevices);
    ASSERT_TRUE(phone.ok());
    DeviceCache c;
    Clock clock;
    auto p = run(provider_for("dual", options_for(phone, c, clock)));
    ASSERT_TRUE(p.has_value()) << p.error();
    // The cast yields null if the provider is of another type, so the assertion after it must come
    // before the fields are read.
    auto* usbmux = dynamic_cast<pellix::provider::UsbmuxdProvider*>(p->get());
    ASSERT_NE(usbmux, nullptr);
    EXPECT_EQ(usbmux->device_id(), 1u);  // the Wi-Fi record came first
    EXPECT_EQ(usbmux->label(), "velmora");
    EXPECT_EQ(usbmux->udid(), "dual");

    auto missing = run(provider_for("nobody", options_for(phone, c, clock)));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "device nobody not found: device not found");
}

// Both entry points report the failed connection under the same prefix, so a daemon that cannot be
// reached is not mistaken for a phone that is not attached.
TEST(DeviceDiscovery, UnreachableDaemon) {
    DeviceCache c;
    Clock clock;
    DiscoveryOptions o;
    o.address = usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{"/nonexistent/velmora/usbmuxd"});
    o.device_cache = &c;
    o.now = clock.fn();
    auto list = run(list_devices(o));
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(list.error().starts_with("usbmuxd connect failed: ")) << list.error();
    auto p = run(provider_for("x", o));
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().starts_with("usbmuxd connect failed: ")) << p.error();
}

// The daemon accepts the connection but drops the ListDevices request. The listing then fails as a
// whole instead of returning an empty list, which would read as no phones attached.
TEST(DeviceDiscovery, ListFailureIsNotAPartialList) {
    StandIn phone(R"({"drop_on": ["ListDevices"]})");
    ASSERT_TRUE(phone.ok());
    DeviceCache c;
    Clock clock;
    auto list = run(list_devices(options_for(phone, c, clock)));
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(list.error().starts_with("usbmuxd list failed: ")) << list.error();
    // The same failure is worded around the requested device here, with the underlying cause after
    // the colon.
    auto p = run(provider_for(StandIn::kUdid, options_for(phone, c, clock)));
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().starts_with(std::string("device ") + StandIn::kUdid + " not found: ")) << p.error();
}

}  // namespace device_test
