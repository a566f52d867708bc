// The iPhone connect steps: which bridge the search settles on, and which receiver
// starts with what the caller is told when it does not.

#include "fakes.hpp"

#include "velmora_device/connect.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace connect_test {

using namespace device_fakes;
using velmora_base::block_on;
using velmora_base::FailureKind;
using velmora_device::Receiver;
using Lines = std::vector<std::string>;

// A session that answers "OK" to any line and reports the port it was built with, so a test can
// tell which call produced it.
class NamedBridge final : public velmora_device::HidSession {
public:
    explicit NamedBridge(std::string p) : port_(std::move(p)) {}
    std::expected<std::string, std::string> send(std::string_view) override { return std::string("OK"); }
    std::string port() const override { return port_; }

private:
    std::string port_;
};

// Empty on purpose: start_receiver only moves the pointer along, and the tests check just that it
// is set.
class FakeReceiver final : public velmora_device::AirplayReceiver {};

// A stream that has already ended. start_receiver looks only at whether the pointer is there and
// never calls next().
class NoEvents final : public velmora_device::UxplayEvents {
public:
    std::optional<velmora_device::UxplayEvent> next() override { return std::nullopt; }
};

// Stands for a child process that can be killed and has already exited, so nothing that waits on
// it could hang.
class FakeProcess final : public velmora_device::ReceiverProcess {
public:
    bool start_kill() override { return true; }
    velmora_base::Task<void> wait() override { co_return; }
};

// Logs "connect <port>", "detect", "start <name> <fps>", "spawn <port> <name> <fps>".
class FakeLinks final : public velmora_device::IosLinkServices {
public:
    std::expected<std::unique_ptr<velmora_device::HidSession>, std::string> hid_connect(std::string port) override {
        // Logged before the outcome is chosen, so a refused port still shows up as asked for.
        journal.add("connect " + port);
        if (!port_opens) return std::unexpected(std::string("no bridge answered"));
        return std::make_unique<NamedBridge>(port);
    }
    std::unique_ptr<velmora_device::HidSession> hid_detect_first() override {
        journal.add("detect");
        // The throw comes after the log line and before the null result, giving the search three
        // endings: a job that fails, no bridge, or a session on the detected port.
        if (detect_throws) throw std::runtime_error("serial scan failed");
        if (!detected) return nullptr;
        return std::make_unique<NamedBridge>(*detected);
    }
    bool uxplay_available() override { return library; }
    std::expected<velmora_device::StartedReceiver, velmora_base::Failure> uxplay_start(std::string name,
                                                                                       std::int32_t fps) override {
        journal.add("start " + name + " " + std::to_string(fps));
        if (start_failure) return std::unexpected(*start_failure);
        // Events start out null and are filled in only when with_events is set, which lets a start
        // succeed and still lack its event channel.
        velmora_device::StartedReceiver r{std::make_unique<FakeReceiver>(), nullptr};
        if (with_events) r.events = std::make_unique<NoEvents>();
        return r;
    }
    std::expected<std::unique_ptr<velmora_device::ReceiverProcess>, velmora_base::Failure> uxplay_spawn(
        std::uint16_t port, std::string name, std::int32_t fps) override {
        // Kept in a field instead of the journal line: the system picks the port, so no expected
        // line could name it in advance.
        spawned_port = port;
        journal.add("spawn " + name + " " + std::to_string(fps));
        if (spawn_failure) return std::unexpected(*spawn_failure);
        return std::make_unique<FakeProcess>();
    }
    std::unique_ptr<velmora_device::LectrixClient> new_lectrix_client(std::string, std::uint16_t,
                                                                      std::optional<std::string>) override {
        // The connect steps under test never ask for a keyboard client.
        return nullptr;
    }

    // The bridge calls write here from a pool job, while the tests read it only after block_on has
    // returned.
    Journal journal;
    bool port_opens = true;
    // Unset means the search finds nothing, which is the default.
    std::optional<std::string> detected;
    bool detect_throws = false;
    // Chooses the branch in start_receiver: true starts the receiver in this process, false binds
    // a socket and spawns a child.
    bool library = true;
    bool with_events = true;
    // When set, this is returned before any receiver is built, so with_events no longer matters.
    std::optional<velmora_base::Failure> start_failure;
    std::optional<velmora_base::Failure> spawn_failure;
    std::uint16_t spawned_port = 0;
};

// The rows with a named port also set a detectable one. If detect_bridge fell back to searching
// after a failed connect, both the journal and the found port would differ from the row.
TEST(DetectBridge, NamedPortOrTheFirstFound) {
    struct Case {
        const char* name;
        std::optional<std::string> named;
        bool port_opens;
        std::optional<std::string> detected;
        bool detect_throws;
        Lines asked;
        std::optional<std::string> found_port;  // none: no bridge
    };
    const std::vector<Case> cases = {
        {"named port opens", "/dev/ttyACM3", true, "/dev/ttyACM0", false, {"connect /dev/ttyACM3"}, "/dev/ttyACM3"},
        // A named port that fails is the answer: the others are not searched.
        {"named port fails", "/dev/ttyACM3", false, "/dev/ttyACM0", false, {"connect /dev/ttyACM3"}, std::nullopt},
        {"empty name is tried as it is", "", false, "/dev/ttyACM0", false, {"connect "}, std::nullopt},
        {"first found", std::nullopt, true, "/dev/ttyACM1", false, {"detect"}, "/dev/ttyACM1"},
        {"none found", std::nullopt, true, std::nullopt, false, {"detect"}, std::nullopt},
        {"search job fails", std::nullopt, true, "/dev/ttyACM1", true, {"detect"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared, because detect_bridge copies the pointer into the job it runs on the pool.
        auto links = std::make_shared<FakeLinks>();
        links->port_opens = c.port_opens;
        links->detected = c.detected;
        links->detect_throws = c.detect_throws;
        auto found = block_on(velmora_device::detect_bridge(links, c.named));
        EXPECT_EQ(links->journal.all(), c.asked);
        // Has to be an ASSERT: past this point both optionals agree, so the dereference of
        // found_port below is sound once the rows without a bridge are skipped.
        ASSERT_EQ(found.has_value(), c.found_port.has_value());
        if (!found) continue;
        EXPECT_EQ(found->port, *c.found_port);
        ASSERT_TRUE(found->bridge && found->bridge->session);
        // Shows that the session survived its move into the HidBridge and can still be used. An
        // error would turn into an empty string and fail the comparison.
        EXPECT_EQ(found->bridge->session->send("TAP 1,1").value_or(""), "OK");
    }
}

// The environment belongs to the whole process, so the value found at the start is put back at the
// end. The checks between are EXPECTs, which do not return early, so a failed one still reaches
// the restore.
TEST(DetectBridge, PortNameFromTheEnvironment) {
    const char* before = std::getenv("UART_HID_PORT");
    // Copied into a string at once, since the pointer from getenv may no longer be valid after the
    // setenv and unsetenv calls below.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::unsetenv("UART_HID_PORT");
    EXPECT_EQ(velmora_device::named_bridge_port(), std::nullopt);
    ::setenv("UART_HID_PORT", "/dev/ttyACM7", 1);
    EXPECT_EQ(velmora_device::named_bridge_port(), "/dev/ttyACM7");
    ::setenv("UART_HID_PORT", "", 1);
    // Set but empty counts as a name, in line with the DetectBridge row that tries an empty port.
    EXPECT_EQ(velmora_device::named_bridge_port(), "");
    // Not UTF-8: as if unset, so the ports are searched instead.
    ::setenv("UART_HID_PORT", "/dev/tty\xff", 1);
    EXPECT_EQ(velmora_device::named_bridge_port(), std::nullopt);
    if (saved) ::setenv("UART_HID_PORT", saved->c_str(), 1);
    else ::unsetenv("UART_HID_PORT");
}

TEST(StartReceiver, InProcessWhenTheLibraryIsThere) {
    FakeLinks links;
    auto r = velmora_device::start_receiver(links, velmora_base::runtime_executor());
    ASSERT_TRUE(r.has_value()) << r.error();
    // get_if gives null when the variant holds the other alternative, so this also checks that no
    // child process was chosen.
    auto* started = std::get_if<velmora_device::StartedReceiver>(&*r);
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(started->receiver && started->events);
    // One line in the whole journal: the library was started once, with the fixed name and frame
    // rate, and nothing was spawned.
    EXPECT_EQ(links.journal.all(), Lines{"start Velmora 60"});
}

// Each row fails at one point of start_receiver. Failures from the start and the spawn gain the
// prefix and keep their kind. The missing event channel is reported by start_receiver itself from
// plain text, so it has neither prefix nor kind.
TEST(StartReceiver, FailuresKeepTheirKindBehindOnePrefix) {
    struct Case {
        const char* name;
        bool library;
        bool with_events;
        std::optional<velmora_base::Failure> start_failure;
        std::optional<velmora_base::Failure> spawn_failure;
        // A single entry per row, which proves that a failed library start is not followed by a
        // spawn.
        Lines asked;
        std::string text;
        // nullopt is an expected value here, not a skipped check: it is compared with the error's
        // kind like the others.
        std::optional<FailureKind> kind;
    };
    const std::vector<Case> cases = {
        // Another caller's receiver runs in this process: the kind lets the agent
        // reuse it; no child process is tried.
        {"receiver already running",
         true,
         true,
         velmora_base::Failure{FailureKind::receiver_running, "uxplay_start failed with code -2"},
         std::nullopt,
         {"start Velmora 60"},
         "Failed to start uxplay: uxplay_start failed with code -2",
         FailureKind::receiver_running},
        {"library start fails",
         true,
         true,
         velmora_base::Failure{FailureKind::device_error, "uxplay_start failed with code -1"},
         std::nullopt,
         {"start Velmora 60"},
         "Failed to start uxplay: uxplay_start failed with code -1",
         FailureKind::device_error},
        {"no event channel", true, false, std::nullopt, std::nullopt, {"start Velmora 60"},
         "uxplay event receiver unavailable", std::nullopt},
        {"receiver program missing",
         false,
         true,
         std::nullopt,
         velmora_base::Failure{FailureKind::receiver_missing, "uxplay is not installed"},
         {"spawn Velmora 60"},
         "Failed to start uxplay: uxplay is not installed",
         FailureKind::receiver_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLinks links;
        links.library = c.library;
        links.with_events = c.with_events;
        links.start_failure = c.start_failure;
        links.spawn_failure = c.spawn_failure;
        auto r = velmora_device::start_receiver(links, velmora_base::runtime_executor());
        ASSERT_FALSE(r.has_value());
        // The text and the kind are compared separately, as adding the prefix must change the
        // first and leave the second alone.
        EXPECT_EQ(std::string(r.error()), c.text);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(links.journal.all(), c.asked);
    }
}

// The receiver process is told the port of a socket that really receives there.
TEST(StartReceiver, ProcessSendsToTheBoundSocket) {
    FakeLinks links;
    links.library = false;
    auto r = velmora_device::start_receiver(links, velmora_base::runtime_executor());
    ASSERT_TRUE(r.has_value()) << r.error();
    // With library false the result must be the other alternative, which holds the socket together
    // with the process.
    auto* spawned = std::get_if<velmora_device::SpawnedReceiver>(&*r);
    ASSERT_NE(spawned, nullptr);
    ASSERT_TRUE(spawned->process);
    // The bind asks for port 0, so a 0 here would mean the port really assigned was never read
    // back.
    ASSERT_NE(spawned->rtp.port, 0);
    EXPECT_EQ(links.spawned_port, spawned->rtp.port);

    namespace asio = boost::asio;
    // The context is never run: send_to and receive_from are blocking calls that need no handlers.
    asio::io_context io;
    asio::ip::udp::socket sender(io, asio::ip::udp::v4());
    const std::array<char, 4> packet{'r', 't', 'p', '!'};
    sender.send_to(asio::buffer(packet), {asio::ip::make_address_v4("127.0.0.1"), spawned->rtp.port});
    // Larger than the four bytes sent, so a longer datagram would show in n instead of being cut
    // to a matching length.
    std::array<char, 16> got{};
    asio::ip::udp::endpoint from;
    // Blocks until a datagram arrives. The packet was sent just above, so it waits in the socket's
    // buffer if the port is the right one.
    const auto n = spawned->rtp.socket.receive_from(asio::buffer(got), from);
    EXPECT_EQ(std::string(got.data(), n), "rtp!");
    EXPECT_TRUE(from.address().is_loopback());
}

TEST(ClientHost, AddressAsTheReceiverReportsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[::ffff:192.168.1.20%en0]", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"[fe80::1%en0]", "fe80::1"},
        {"[[::ffff:10.0.0.2]]", "10.0.0.2"},
        {"10.0.0.3", "10.0.0.3"},
        {"", ""},
    };
    for (const auto& [address, host] : cases) EXPECT_EQ(velmora_device::client_host(address), host) << address;
}

}  // namespace connect_test
