// App launch and the location session against the stand-in remote server
// (testing/iphone/dvt/dtx_peer.py) over loopback TCP: the process id and the launch
// texts, the location requests as the peer logs them, late and missing answers, the
// actor's end, and the developer-image retry of `start_ready`. The Instruments
// connection's way through the tunnel and RSD is `build_dvt_server`'s, tested with
// the screenshots.

#include "velmora_ios/launch.hpp"
#include "velmora_ios/location.hpp"

#include "screenshot_support.hpp"

#include "iphone_fixture.hpp"

#include "peer_process.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace launch_location_test {

namespace {

using namespace screenshot_test;
namespace fs = std::filesystem;
namespace launch = velmora_ios::launch;
namespace location = velmora_ios::location;
using velmora_ios::LocationSession;

// The socket uses the executor of the awaiting coroutine. A refused connection leaves as an
// exception, since `use_awaitable` throws on error, and not as an `expected`.
vb::Task<pellix::BoxedReadWrite> connect_tcp(int port) {
    boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    co_await s.async_connect(at, boost::asio::use_awaitable);
    co_return pellix::make_tcp_stream(std::move(s));
}

// The peer writes a double as Python's shortest round-trip text, which is this.
std::string shortest(double v) {
    // 64 bytes is ample, as the shortest form of a double needs no more than 24 characters.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

template <class T>
T run(vb::Task<T> task) {
    return iphone_test::run(std::move(task));
}

class DeveloperPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run in parallel processes out of each
        // other's logs.
        dir_ = fs::temp_directory_path() / ("velmora-dev-peer-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // The provider is only a placeholder: the `build_dvt` closures here ignore theirs or hand
        // it on to one that does.
        services_.provider_for = [](std::string) -> vb::Task<std::expected<ProviderPtr, std::string>> {
            co_return ProviderPtr(std::make_unique<NoProvider>());
        };
        // A test that starts no peer gets this plain error until it installs its own `build_dvt`
        // or calls `start_peer`.
        services_.build_dvt = [](const pellix::provider::PellixProvider&)
            -> vb::Task<std::expected<DvtServer, vb::FailureText>> {
            co_return std::unexpected(std::string("no peer in this test"));
        };
        // The closure holds the shared pointers, not their values, so a test can change
        // `*ensure_answer_` later without installing a new closure. While that text is empty the
        // step succeeds; otherwise the text is its error.
        services_.ensure = [ensured = ensured_, answer = ensure_answer_](std::string)
            -> vb::Task<std::expected<void, std::string>> {
            ++*ensured;
            if (answer->empty()) co_return std::expected<void, std::string>{};
            co_return std::unexpected(*answer);
        };
        // Answers come within milliseconds on loopback; the limits leave ample room.
        services_.setup_limit = 10s;
        services_.launch_reply = 10s;
        services_.location_reply = 10s;
    }

    void TearDown() override {
        // The peer is stopped before the directory is removed, because its log lies in there.
        peer_.reset();
        // With an error code `remove_all` reports a failed removal without throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // May be called again within a test: the new peer is started, then the assignment ends the old
    // one and `build_dvt` is pointed at the new port. Settings such as the limits and
    // `provider_for` stay as the test left them.
    void start_peer(std::vector<std::string> args = {}) {
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/dvt/dtx_peer.py", "serve",
                                           "--log", (dir_ / "peer.jsonl").string()}};
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        peer_ = std::make_unique<PeerProcess>(cmd);
        // A failed assertion here returns from `start_peer` only. The test itself goes on, with
        // the `build_dvt` it had before.
        ASSERT_TRUE(peer_->ok()) << peer_->error();
        // The port is copied into the closure, so building a connection never touches `peer_`,
        // which a test may already have reset.
        const int port = peer_->port();
        services_.build_dvt = [port, builds = builds_](const pellix::provider::PellixProvider&)
            -> vb::Task<std::expected<DvtServer, vb::FailureText>> {
            ++*builds;
            // Every build opens a connection of its own, which is why the tests can count the
            // `connection_closed` events to see what was released.
            auto stream = co_await connect_tcp(port);
            co_return co_await open_remote_server(std::move(stream), std::nullopt);
        };
    }

    // Reads the whole log at each call and returns nothing when the file doesn't exist yet, so it
    // can be polled through `eventually`.
    std::vector<std::string> peer_lines(std::string_view needle) const {
        std::ifstream f(dir_ / "peer.jsonl");
        std::vector<std::string> out;
        for (std::string line; std::getline(f, line);)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    fs::path dir_;
    launch::DeveloperServices services_;
    std::unique_ptr<PeerProcess> peer_;
    std::shared_ptr<std::atomic<int>> builds_ = std::make_shared<std::atomic<int>>(0);
    // Raised by the `ensure` closure from SetUp and read by the tests. It keeps counting through a
    // whole test, so later checks expect running totals such as 1, 2, 3.
    std::shared_ptr<std::atomic<int>> ensured_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> ensure_answer_ = std::make_shared<std::string>();
};

// ---- launch -----------------------------------------------------------------------

TEST_F(DeveloperPeer, LaunchReturnsThePeersProcessId) {
    start_peer();
    auto pid = run(launch::launch_app("u", "com.example.app", services_));
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(*pid, 4242u);
    // Zero counts as a valid process id and must not be taken for a failed launch.
    auto zero = run(launch::launch_app("u", "com.example.zero", services_));
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(*zero, 0u);
    // The same five arguments whether the app runs or not: not suspended, any
    // running instance killed first.
    auto sent = peer_lines("launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:");
    // Two launches, two lines: a request sent twice would show up here.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("[s:,s:com.example.app,{},[],{StartSuspendedKey=false,KillExisting=true}]"),
              std::string::npos)
        << sent[0];
    // Each launch releases its connection.
    EXPECT_TRUE(eventually([&] { return peer_lines("\"event\": \"connection_closed\"").size() == 2; }));
}

TEST_F(DeveloperPeer, LaunchAnswersThatAreNoProcessId) {
    // The peer refuses the channel, so the launch ends before a request is sent. The error names
    // the channel and not the bundle, unlike the failures below.
    start_peer({"--refuse", "com.apple.instruments.server.services.processcontrol"});
    EXPECT_EQ(run(launch::launch_app("u", "com.example.app", services_)).error(),
              "process-control channel failed: unexpected response from device: unexpected response");

    start_peer();
    // The peer picks its answer by bundle id. A negative number has a text of its own, while a
    // string and an empty answer share the one for a value that is no integer.
    struct Case {
        std::string bundle, detail;
    } cases[] = {
        {"com.example.negative", "launch response PID was not an unsigned integer"},
        {"com.example.string", "expected integer PID in launch app response"},
        {"com.example.empty", "expected integer PID in launch app response"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(launch::launch_app("u", c.bundle, services_)).error(),
                  "could not launch " + c.bundle + ": unexpected response from device: " + c.detail);

    // The limit is cut to 300 ms to keep the test short, yet the expected text says 30s: the
    // wording is fixed and isn't computed from the limit.
    services_.launch_reply = 300ms;
    EXPECT_EQ(run(launch::launch_app("u", "com.example.silent", services_)).error(),
              "could not launch com.example.silent: the device did not answer within 30s");
}

TEST_F(DeveloperPeer, LaunchSetUpFailuresAreNotWrapped) {
    const std::string missing =
        "Remote Server service not found; enable Developer Mode on the device (Settings > Privacy & Security > "
        "Developer Mode)";
    services_.build_dvt = [missing](const pellix::provider::PellixProvider&)
        -> vb::Task<std::expected<DvtServer, vb::FailureText>> { co_return std::unexpected(missing); };
    // The text comes back as it is, without a "could not launch" prefix, because no launch was
    // attempted yet.
    EXPECT_EQ(run(launch::launch_app("u", "com.example.app", services_)).error(), missing);
    services_.provider_for = [](std::string udid) -> vb::Task<std::expected<ProviderPtr, std::string>> {
        co_return std::unexpected("device " + udid + " not found: gone");
    };
    // `build_dvt` still fails with the missing-service text here, so getting this error shows that
    // the provider is asked for first and that its failure ends the launch.
    EXPECT_EQ(run(launch::launch_app("u", "com.example.app", services_)).error(), "device u not found: gone");

    // A service that never says its first word: the set-up limit, which does not
    // read as a missing service.
    start_peer({"--silent", "1"});
    // Undoes the failing provider from the step above; `start_peer` has replaced only `build_dvt`.
    services_.provider_for = [](std::string) -> vb::Task<std::expected<ProviderPtr, std::string>> {
        co_return ProviderPtr(std::make_unique<NoProvider>());
    };
    services_.setup_limit = 300ms;
    auto slow = run(launch::launch_app("u", "com.example.app", services_));
    EXPECT_EQ(slow.error(), "the device's developer services did not answer within 30s");
    // The kind matters as well as the text: `start_ready` prepares the developer image for
    // `service_missing`, and a slow device must not set that off.
    EXPECT_FALSE(slow.error().kind == vb::FailureKind::service_missing);
}

// ---- location ---------------------------------------------------------------------

TEST_F(DeveloperPeer, LocationRequestsReachThePeerExactly) {
    start_peer();
    auto session = run(location::start("u", services_));
    ASSERT_TRUE(session) << session.error();
    // The digits go well beyond the six decimals of default formatting, which would turn the
    // latitude into 48.858370, so a position rounded on its way to the peer fails the comparison.
    const double lat = 48.858370123456789, lon = -122.41941550000001;
    EXPECT_TRUE(run(session->set(lat, lon)));
    EXPECT_TRUE(run(session->set(lat, lon)));  // sent again, not deduplicated
    EXPECT_TRUE(run(session->clear()));
    EXPECT_TRUE(run(session->clear()));
    const auto sets = peer_lines("simulateLocationWithLatitude:longitude:");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_NE(sets[0].find("[r:" + shortest(lat) + ",r:" + shortest(lon) + "]"), std::string::npos) << sets[0];
    // Clearing twice sends two requests too; the session doesn't remember that nothing is set.
    EXPECT_EQ(peer_lines("stopLocationSimulation").size(), 2u);
    EXPECT_FALSE(session->lost());

    // A position the phone refuses is an error, and the actor serves on.
    auto refused = run(session->set(999, 0));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("could not set the location: ")) << refused.error();
    EXPECT_TRUE(run(session->set(1, 2)));
}

TEST_F(DeveloperPeer, ALateAnswerIsDroppedAndTheNextRequestGetsItsOwn) {
    start_peer({"--late-ms", "1500"});
    // The request gives up after 300 ms while the peer answers after 1500 ms, so the answer
    // arrives when nobody waits for it any more.
    services_.location_reply = 300ms;
    auto session = run(location::start("u", services_));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(run(session->set(998, 0)).error(), "the device did not answer the location request");
    // Wait until the peer has answered the late request; the answer that arrives
    // then belongs to that request and is dropped.
    ASSERT_TRUE(eventually([&] { return !peer_lines("late_reply_sent").empty(); }));
    // Sent before that wait, this request would queue behind the late one and run into its own 300
    // ms limit. Its success also shows that the old answer wasn't taken for its own.
    EXPECT_TRUE(run(session->set(3, 4)));
    // One line per call: the request that timed out isn't sent again.
    EXPECT_EQ(peer_lines("simulateLocationWithLatitude:longitude:").size(), 2u);
}

TEST_F(DeveloperPeer, DroppingTheSessionFinishesWhatWasAsked) {
    start_peer({"--late-ms", "1500"});
    // Three waits of 200 ms add up to about 600 ms, well short of the 1500 ms the peer takes. All
    // three calls have therefore given up, and the session is gone, before the first answer
    // arrives.
    services_.location_reply = 200ms;
    {
        auto session = run(location::start("u", services_));
        ASSERT_TRUE(session) << session.error();
        // The first waits for its late answer; the two behind it time out queued.
        EXPECT_EQ(run(session->set(998, 0)).error(), "the device did not answer the location request");
        // The error tells only that the caller stopped waiting. The request stays in the queue and
        // is still carried out, as the log shows further down.
        EXPECT_EQ(run(session->set(11, 12)).error(), "the device did not answer the location request");
        EXPECT_EQ(run(session->clear()).error(), "the device did not answer the location request");
    }
    // Every handle is gone: the actor still carries out both, then ends.
    ASSERT_TRUE(eventually([&] { return !peer_lines("\"event\": \"connection_closed\"").empty(); }));
    const auto sets = peer_lines("simulateLocationWithLatitude:longitude:");
    ASSERT_EQ(sets.size(), 2u);
    // Whole degrees are written out with `.0`, the form the peer logs; `shortest` would give 11
    // and 12.
    EXPECT_NE(sets[1].find("[r:11.0,r:12.0]"), std::string::npos) << sets[1];
    EXPECT_EQ(peer_lines("stopLocationSimulation").size(), 1u);
}

TEST_F(DeveloperPeer, ALostConnectionShowsAndTheActorStaysUp) {
    start_peer();
    auto session = run(location::start("u", services_));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(run(session->set(1, 1)));
    // Ending the peer process closes the connection from its side. The session learns of it a
    // little later, hence the polling of `lost()`.
    peer_.reset();
    ASSERT_TRUE(eventually([&] { return session->lost(); }));
    // After the loss a call must still come back with an error of its own kind, set or clear, and
    // not hang on an actor that has ended.
    auto after = run(session->set(1, 1));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().starts_with("could not set the location: ")) << after.error();
    auto cleared = run(session->clear());
    ASSERT_FALSE(cleared);
    EXPECT_TRUE(cleared.error().starts_with("could not clear the location: ")) << cleared.error();
}

TEST_F(DeveloperPeer, LocationStartFailures) {
    start_peer({"--refuse", "com.apple.instruments.server.services.LocationSimulation"});
    // The connection itself was built, so the error names the location channel, with the same
    // detail as a refused process-control channel.
    EXPECT_EQ(run(location::start("u", services_)).error(),
              "location channel failed: unexpected response from device: unexpected response");

    start_peer({"--silent", "1"});
    services_.setup_limit = 300ms;
    EXPECT_EQ(run(location::start_ready("u", services_)).error(),
              "the device's developer services did not answer within 30s");
    // Running into the set-up limit says nothing about a missing service, so `start_ready` returns
    // the error without touching the image.
    EXPECT_EQ(ensured_->load(), 0);
}

TEST_F(DeveloperPeer, StartReadyPreparesTheImageOnceForMissingServices) {
    const std::string missing =
        "Remote Server service not found; enable Developer Mode on the device (Settings > Privacy & Security > "
        "Developer Mode)";
    start_peer();
    // The first build finds no Instruments service; after the image, the peer.
    auto real_build = services_.build_dvt;
    // The working closure was copied out first, because calling `services_.build_dvt` from its own
    // replacement would recurse. The call count is shared, so it goes on counting even when the
    // services are copied.
    services_.build_dvt = [real_build, missing, calls = std::make_shared<int>(0)](
                              const pellix::provider::PellixProvider& p) -> vb::Task<std::expected<DvtServer, vb::FailureText>> {
        // The kind is what starts the retry. Call 0 reports the service missing, `ensure` runs
        // once, and call 1 reaches the peer.
        if ((*calls)++ == 0) co_return std::unexpected(vb::Failure{vb::FailureKind::service_missing, missing});
        co_return co_await real_build(p);
    };
    auto ready = run(location::start_ready("u", services_));
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ensured_->load(), 1);
    EXPECT_TRUE(run(ready->set(5, 6)));

    // Missing again after the image: that second text, unchanged.
    services_.build_dvt = [missing](const pellix::provider::PellixProvider&)
        -> vb::Task<std::expected<DvtServer, vb::FailureText>> {
        co_return std::unexpected(vb::Failure{vb::FailureKind::service_missing, missing});
    };
    EXPECT_EQ(run(location::start_ready("u", services_)).error(), missing);
    EXPECT_EQ(ensured_->load(), 2);

    *ensure_answer_ = "Developer Mode is off";
    EXPECT_EQ(run(location::start_ready("u", services_)).error(),
              missing + "; preparing the developer image also failed: Developer Mode is off");
    EXPECT_EQ(ensured_->load(), 3);

    // Any other failure passes straight through: no preparation, so the count stays at 3.
    services_.build_dvt = [](const pellix::provider::PellixProvider&)
        -> vb::Task<std::expected<DvtServer, vb::FailureText>> { co_return std::unexpected(std::string("RSD handshake failed: x")); };
    EXPECT_EQ(run(location::start_ready("u", services_)).error(), "RSD handshake failed: x");
    EXPECT_EQ(ensured_->load(), 3);
}

}  // namespace

}  // namespace launch_location_test
