// The iPhone branch of the location commands through the router, against the
// stand-in remote server (testing/iphone/dvt/dtx_peer.py) over loopback TCP: the
// kept session, its reuse, a lost one started anew, and a failing start for another
// iPhone that leaves the kept one alone.
#include "app_lib/location.hpp"
#include "app_lib/router.hpp"

#include "fake_app.hpp"
#include "peer_process.hpp"

#include "pellix/read_write.hpp"
#include "velmora_ios/location.hpp"
#include "velmora_ios/screenshot/dvt_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace location_iphone_test {

using namespace app_lib;
namespace location = app_lib::location;
namespace vb = velmora_base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* PHONE_A = "00008110-000A";
// The two differ so that the options in SetUp can refuse B alone.
constexpr const char* PHONE_B = "00008110-000B";

// Stands for the phone's connection: the Instruments link comes from the peer instead.
class NoProvider final : public pellix::provider::PellixProvider {
public:
    std::string debug() const override { return "NoProvider"; }
    // Fails if it is ever used. The session below is built from the peer's socket and ignores the
    // provider, so code that went to the phone itself would show up as an error.
    vb::Task<pellix::Result<pellix::Pellix>> connect(std::uint16_t) const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device in this test"));
    }
    const std::string& label() const override { return label_; }
    vb::Task<pellix::Result<pellix::pairing_file::PairingFile>> get_pairing_file() const override {
        co_return std::unexpected(pellix::PellixError::internal_error("no device in this test"));
    }

private:
    std::string label_ = "velmora";
};

// Each test gets its own router, application state and peer, but the location options are shared
// by the whole process, so they are set before each test and cleared after it.
class IphoneLocation : public ::testing::Test {
protected:
    void SetUp() override {
        register_commands(router);
        // The process id keeps test processes that run at the same time from sharing a log.
        dir = fs::temp_directory_path() / ("velmora-location-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        start_peer();
        auto& s = location::location_options().ios;
        // B fails here, before a session is built, so an attempt for B does not raise `starts`.
        s.provider_for = [](std::string udid) -> vb::Task<std::expected<velmora_ios::screenshot::ProviderPtr, std::string>> {
            if (udid == PHONE_B) co_return std::unexpected(std::string("iPhone B is not reachable"));
            co_return velmora_ios::screenshot::ProviderPtr(std::make_unique<NoProvider>());
        };
        // Counts each attempt before connecting. The port is read from `peer` at the time of the
        // call, so a peer started later in the test is found without setting the options again.
        s.build_dvt = [this](const pellix::provider::PellixProvider&)
            -> vb::Task<std::expected<velmora_ios::screenshot::DvtServer, vb::FailureText>> {
            ++starts;
            boost::asio::ip::tcp::socket sock(co_await boost::asio::this_coro::executor);
            boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(peer->port()));
            co_await sock.async_connect(at, boost::asio::use_awaitable);
            co_return co_await velmora_ios::screenshot::open_remote_server(pellix::make_tcp_stream(std::move(sock)),
                                                                          std::nullopt);
        };
        // Fails when asked, so a set that succeeds in these tests did so without an image being
        // put in place.
        s.ensure = [](std::string) -> vb::Task<std::expected<void, std::string>> {
            co_return std::unexpected(std::string("no image in this test"));
        };
    }
    void TearDown() override {
        // Reset first: the options hold a function that captured this fixture and reads `peer`,
        // which is about to go.
        location::location_options() = {};
        peer.reset();
        std::error_code ec;
        // The error code form, so that a leftover directory does not throw out of the teardown.
        fs::remove_all(dir, ec);
    }

    void start_peer() {
        peer = std::make_unique<PeerProcess>(vb::Command{
            .program = "/usr/bin/python3",
            .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/dvt/dtx_peer.py", "serve", "--log",
                     (dir / "peer.jsonl").string()}});
        ASSERT_TRUE(peer->ok()) << peer->error();
    }
    // Makes this the connected iPhone, in place of the one before. The kept location session is
    // left as it is, so it can belong to another iPhone, which the second test relies on.
    void iphone_live(const char* udid) {
        app->st->ios_session->value = IosSession{.udid = udid, .stop = make_stop_signal()};
    }

    // Turns the router's callback into a plain return value by waiting on a future. The promise is
    // shared because the callback may be copied and a promise cannot be. A command that never
    // answers would block the test here.
    CommandResult call(std::string_view name, Json args = Json::object()) {
        auto answered = std::make_shared<std::promise<CommandResult>>();
        auto future = answered->get_future();
        router.invoke(name, std::move(args), CommandEnv{app, "settings", {}},
                      [answered](CommandResult r) { answered->set_value(std::move(r)); });
        return future.get();
    }
    // Counts log lines, not occurrences: a line that holds the text twice counts once. A log that
    // cannot be opened counts as 0.
    std::size_t peer_count(std::string_view needle) const {
        std::ifstream f(dir / "peer.jsonl");
        std::size_t n = 0;
        for (std::string line; std::getline(f, line);) n += line.find(needle) != std::string::npos;
        return n;
    }
    // A failed status is reported here and gives null, so the caller's comparison fails as well.
    Json status() {
        auto r = call("location_status");
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }

    fs::path dir;
    std::unique_ptr<PeerProcess> peer;
    // Atomic because the commands' coroutines raise it and the test's own thread reads it.
    std::atomic<int> starts{0};
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
};

// Two sets and two clears, but one session: the first clear comes before any session and must not
// start one, and the second stops the position without ending the session.
TEST_F(IphoneLocation, SetClearAndStatusKeepOneSession) {
    iphone_live(PHONE_A);
    const Json first = status();
    EXPECT_EQ(first["platform"], "ios");
    EXPECT_EQ(first["supported"], true);
    EXPECT_EQ(first["active"], false);
    EXPECT_EQ(first["reason"], nullptr);
    // Nothing kept yet: a clear has nothing to do.
    ASSERT_TRUE(call("location_clear"));
    // Checked before the first set, since the total at the end could not tell which command did
    // the starting.
    EXPECT_EQ(starts.load(), 0);

    ASSERT_TRUE(call("location_set", Json{{"lat", 39.90733}, {"lon", 116.39117}}));
    EXPECT_EQ(status()["active"], true);
    ASSERT_TRUE(call("location_clear"));
    // A cleared position is no longer active; the session stays for the next set.
    EXPECT_EQ(status()["active"], false);
    ASSERT_TRUE(call("location_set", Json{{"lat", 1.5}, {"lon", 2.5}}));
    EXPECT_EQ(status()["active"], true);
    EXPECT_EQ(starts.load(), 1);
    // The peer's own record, which shows that the second set reached it over the kept session. One
    // stop for two clears: the first had no peer to talk to.
    EXPECT_EQ(peer_count("simulateLocationWithLatitude:longitude:"), 2u);
    EXPECT_EQ(peer_count("stopLocationSimulation"), 1u);
    ASSERT_TRUE(app->st->ios_location->value);
    EXPECT_EQ(app->st->ios_location->value->udid, PHONE_A);
}

TEST_F(IphoneLocation, ALostSessionIsStartedAnewAndAFailedStartKeepsTheOld) {
    iphone_live(PHONE_A);
    ASSERT_TRUE(call("location_set", Json{{"lat", 10}, {"lon", 20}}));
    // Kept to tell this very session from a later one for the same iPhone, which would have the
    // same udid.
    auto kept = app->st->ios_location->value->session;

    // Another iPhone whose start fails: its text, and A's pair stays.
    iphone_live(PHONE_B);
    // The failure comes from `provider_for`, and its text has to reach the caller unchanged. A's
    // session may only be replaced once a new one has been started.
    auto other = call("location_set", Json{{"lat", 1}, {"lon", 2}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "iPhone B is not reachable");
    EXPECT_EQ(app->st->ios_location->value->session, kept);
    EXPECT_EQ(status()["active"], false);  // B has no session

    // A's connection goes; the next set starts a new session for A.
    iphone_live(PHONE_A);
    peer.reset();
    // The loss is noticed some time after the peer is gone, so this polls for up to 10 s (1000
    // times 10 ms). A set made before that could still find the old session in use.
    for (int i = 0; i < 1000 && !kept->lost(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(kept->lost());
    // Only after the loss was seen, so that the next set has a server to connect to and no reason
    // to go back to the old session.
    start_peer();
    ASSERT_TRUE(call("location_set", Json{{"lat", 3}, {"lon", 4}}));
    EXPECT_NE(app->st->ios_location->value->session, kept);
    // One start for A's first set and one after the loss; the attempt for B never got as far as
    // building a session.
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(status()["active"], true);
}

}  // namespace

}  // namespace location_iphone_test
