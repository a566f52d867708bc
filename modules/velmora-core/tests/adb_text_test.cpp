// Reading adb's texts and building our own: pure functions, table-driven.

#include "adb_detail.hpp"

#include <gtest/gtest.h>

#include <map>

namespace adb_text_test {

using namespace velmora_core::adb;
using velmora_core::adb::detail::candidates_from;
using velmora_core::adb::detail::connect_result;
using velmora_core::adb::detail::ip_from_addr;
using velmora_core::adb::detail::ip_from_route;
using velmora_core::adb::detail::parse_device_list;

namespace {

// One text as adb prints it and the devices expected from it. Each expected entry gives serial,
// state and model, and the model repeats the serial when the line has no `model:` word.
struct DeviceListCase {
    const char* name;
    std::string text;
    std::vector<Device> want;
};

// The rows fix the rules of the parser: the first line is dropped whatever it says, words are
// split at blanks or tabs, a line needs at least two words, and the state is simply the second
// word. So "no permissions (...)" yields the state "no". Order is that of the text.
const std::vector<DeviceListCase> kDeviceLists = {
    {"empty output", "", {}},
    {"only the heading", "List of devices attached\n\n", {}},
    {"usb phone with every property",
     "List of devices attached\n"
     "0123456789ABCDEF       device usb:1-1 product:razor model:Nexus_7 device:flo transport_id:1\n\n",
     {{"0123456789ABCDEF", "device", "Nexus_7"}}},
    {"several states in adb's order",
     "List of devices attached\n"
     "R58M123                device usb:1-1 product:a52qnsxx model:SM_A525F device:a52q transport_id:4\n"
     "192.168.1.23:5555      device product:a52qnsxx model:SM_A525F device:a52q transport_id:5\n"
     "emulator-5554          offline transport_id:2\n"
     "3a41f2b9               unauthorized usb:1-2 transport_id:3\n"
     "\n",
     {{"R58M123", "device", "SM_A525F"},
      {"192.168.1.23:5555", "device", "SM_A525F"},
      {"emulator-5554", "offline", "emulator-5554"},
      {"3a41f2b9", "unauthorized", "3a41f2b9"}}},
    {"serial and state only, tab separated (plain `devices`)",
     "List of devices attached\nemulator-5556\tdevice\n",
     {{"emulator-5556", "device", "emulator-5556"}}},
    {"no permissions: the state is adb's first word",
     "List of devices attached\n"
     "ZY22                   no permissions (user in plugdev group; are your udev rules wrong?); see "
     "[http://developer.android.com/tools/device.html] usb:1-2 transport_id:6\n",
     {{"ZY22", "no", "ZY22"}}},
    {"underscores kept, first model: word wins",
     "List of devices attached\nabc device model:Pixel_7_Pro model:other\n",
     {{"abc", "device", "Pixel_7_Pro"}}},
    {"carriage returns and surrounding blanks",
     "List of devices attached\r\n  abc   device model:X  \r\n\r\n",
     {{"abc", "device", "X"}}},
    {"line with a single word is skipped", "List of devices attached\nlonely\nabc device\n", {{"abc", "device", "abc"}}},
    {"the first line is always the heading", "abc device model:X\ndef device model:Y\n", {{"def", "device", "Y"}}},
};

TEST(AdbText, DeviceList) {
    for (const auto& c : kDeviceLists) {
        // The case name is printed on failure, since the raw text would be hard to tell apart from
        // its neighbours.
        EXPECT_EQ(parse_device_list(c.text), c.want) << c.name;
    }
}

struct IpCase {
    const char* name;
    std::string text;
    std::optional<std::string> want;
};

const std::vector<IpCase> kRoutes = {
    {"wlan0 link route", "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.23 \n", "192.168.1.23"},
    {"default route without src is passed over",
     "default via 192.168.1.1 dev wlan0 table 1021 proto static\n"
     "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.23\n",
     "192.168.1.23"},
    {"only ethernet", "10.0.2.0/24 dev eth0 proto kernel scope link src 10.0.2.15\n", std::nullopt},
    {"src followed only by blanks", "192.168.1.0/24 dev wlan0 proto kernel scope link src    \n", std::nullopt},
    {"blank src line then a good one",
     "192.168.1.0/24 dev wlan0 src \n172.16.0.0/16 dev wlan1 scope link src 172.16.4.2\n", "172.16.4.2"},
    {"carriage returns", "192.168.7.0/24 dev wlan0 scope link src 192.168.7.9\r\n", "192.168.7.9"},
    {"empty", "", std::nullopt},
};

TEST(AdbText, WifiAddressFromRoute) {
    for (const auto& c : kRoutes) EXPECT_EQ(ip_from_route(c.text), c.want) << c.name;
}

const std::vector<IpCase> kAddrs = {
    {"ip addr show wlan0",
     "30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 3000\n"
     "    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0\n"
     "       valid_lft forever preferred_lft forever\n",
     "192.168.1.23"},
    {"address, prefix and more words", "inet 10.1.2.3/16 brd 10.1.255.255 scope global wlan0\n", "10.1.2.3"},
    {"no prefix length: the rest of the line", "    inet 10.0.0.7\n", "10.0.0.7"},
    {"no such interface", "Device \"wlan0\" does not exist.\n", std::nullopt},
    {"only inet6", "    inet6 fe80::1/64 scope link\n", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(AdbText, WifiAddressFromAddr) {
    for (const auto& c : kAddrs) EXPECT_EQ(ip_from_addr(c.text), c.want) << c.name;
}

// `connect_result` is given only the printed text and no exit code, so the wording alone decides
// between success and failure.
TEST(AdbText, ConnectOutput) {
    struct Case {
        std::string output;
        std::optional<std::string> error;
    };
    // On failure the quoted address is lifted out of adb's sentence: a refused connection gets its
    // own wording, and other reasons are kept after the address. If the quotes are empty or
    // absent, the whole trimmed output is used instead. Empty output is a failure too, with
    // nothing after the colon.
    const std::vector<Case> cases = {
        {"connected to 192.168.1.23:5555\n", std::nullopt},
        {"already connected to 192.168.1.23:5555\n", std::nullopt},
        {"failed to connect to '10.0.0.9:5555': Connection refused\n", "Failed to connect: 10.0.0.9:5555 refused the connection"},
        {"failed to connect to '10.0.0.9:5555': No route to host\n", "Failed to connect: 10.0.0.9:5555: No route to host"},
        {"failed to connect to '': odd\n", "Failed to connect: failed to connect to '': odd"},
        {"failed to authenticate to 10.0.0.9:5555\n", "Failed to connect: failed to authenticate to 10.0.0.9:5555"},
        {"", "Failed to connect: "},
    };
    for (const auto& c : cases) {
        auto r = connect_result(c.output);
        if (c.error) {
            // The assertion guards the next line, because `error()` may not be called on a result
            // that holds a value.
            ASSERT_FALSE(r.has_value()) << c.output;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << c.output;
        }
    }
}

TEST(AdbText, FailureText) {
    struct Case {
        std::string out, err, want;
    };
    // Both texts are trimmed before they are judged, so output made only of blanks and line ends
    // counts as silence. With "  out \n" and "\nerr\n" the result is "err (out)": standard error
    // leads and standard output follows in brackets.
    const std::vector<Case> cases = {
        {"", "", "adb said nothing and exited with an error"},
        {" \n", "\t\r\n", "adb said nothing and exited with an error"},
        {"", "  adb: device 'x' not found\n", "adb: device 'x' not found"},
        {"partial output\n", "", "partial output"},
        {"  out \n", "\nerr\n", "err (out)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text(c.out, c.err), c.want) << c.out << "|" << c.err;
}

TEST(AdbText, DaemonTrouble) {
    struct Case {
        std::string text;
        bool want;
    };
    // Phrases are found anywhere in the text and in any letter case. The word "daemon" alone is
    // not enough, as "daemon started successfully" shows; a false match would cost a needless
    // `start-server` and a second run of the command.
    const std::vector<Case> cases = {
        {"* daemon not running; starting now at tcp:5037\n* failed to start daemon\n", true},
        {"adb: cannot connect to daemon", true},
        {"ADB: CANNOT CONNECT TO DAEMON at tcp:5037", true},
        {"error: Cannot Connect To Daemon", true},
        {"adb: could not read OK from ADB Server", true},
        {"adb server version (40) doesn't match this client (41); killing...\nfailed to check server version", true},
        {"adb: device 'x' not found", false},
        {"daemon started successfully", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_daemon_trouble(c.text), c.want) << c.text;
}

// The order is a promise to the user: the first working entry wins, so SDK folders come before
// PATH and the shipped copy comes last.
TEST(AdbText, CandidateOrder) {
    std::map<std::string, std::string> env = {
        {"HOME", "/Users/ana"}, {"LOCALAPPDATA", "/win/ana"}, {"ANDROID_HOME", "/opt/android"}};
    // The map is captured by reference, so the changes made to `env` further down are seen by the
    // same lookup.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    std::filesystem::path res = "/Applications/Velmora.app/Contents/Resources";

    // Each variable contributes a fixed tail below its folder. The resource directory gets
    // `resources/adb` appended, which is why the word appears twice in the last path, once
    // capitalised.
    EXPECT_EQ(candidates_from(lookup, &res),
              (std::vector<std::string>{"/Users/ana/Library/Android/sdk/platform-tools/adb",
                                        "/win/ana/Android/Sdk/platform-tools/adb", "/opt/android/platform-tools/adb",
                                        "adb", "/Applications/Velmora.app/Contents/Resources/resources/adb"}));

    // No resource directory yet: no shipped copy.
    EXPECT_EQ(candidates_from(lookup, nullptr).back(), "adb");

    // Unset, empty and non-UTF-8 variables name no folder.
    env.erase("HOME");
    env["LOCALAPPDATA"] = "";
    // The bytes FF and FE never occur in valid UTF-8, so this value can't be turned into a usable
    // text path and is treated as if the variable were unset.
    env["ANDROID_HOME"] = "/opt/\xff\xfe";
    // With all three variables out of play, only the bare name is left, so the list is never
    // empty.
    EXPECT_EQ(candidates_from(lookup, nullptr), std::vector<std::string>{"adb"});
}

}  // namespace

}  // namespace adb_text_test
