// The Instruments front and actor against the stand-in remote server
// (testing/iphone/dvt/dtx_peer.py) over loopback TCP, with shortened limits and the
// stand-in's screenshot modes: normal, wedge, stall, trickle, error, close, and a
// connection that never says its first word. Reaching the service through the
// tunnel's RSD table is the end-to-end test's.
#include "screenshot_support.hpp"

#include "peer_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace screenshot_dvt_test {

using namespace screenshot_test;
namespace fs = std::filesystem;

namespace {

// Connects over loopback. With use_awaitable a refused connection is thrown as an exception, not
// returned as a value.
vb::Task<pellix::BoxedReadWrite> connect_tcp(int port) {
    boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    co_await s.async_connect(at, boost::asio::use_awaitable);
    co_return pellix::make_tcp_stream(std::move(s));
}

// A file that does not exist yet reads as an empty string, so peer events count as zero until the
// peer has written its log.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives every test its own directory, UDID, log lines and shortened limits. A test first adjusts
// the limits, then calls start_peer, which points the build seam at the peer, and then shoot(),
// which runs the front to its result. What happened is read from three places: the front's log
// lines, the build counter and the peer's own event log.
class DvtScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs in parallel processes out of each other's
        // files.
        dir_ = fs::temp_directory_path() / ("velmora-dvt-shot-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // A PNG of our own, so the bytes that arrive can be compared.
        png_ = bytes("\x89PNG\r\n\x1a\nnot really an image, but bytes the stand-in serves as they are");
        std::ofstream(dir_ / "screen.png", std::ios::binary).write(reinterpret_cast<const char*>(png_.data()),
                                                                    static_cast<std::streamsize>(png_.size()));
        // Sessions, recycle times and cooldowns are looked up by UDID for the whole process, so a
        // reused one could bring in state from an earlier test.
        udid_ = fresh_udid("dvt");
        seams_ = quiet_seams(lines_);
        // The work under test answers in milliseconds; every limit leaves it ample room.
        auto& l = seams_.limits;
        // The limits are ordered: the stall and wedge limits (1.5 s and 2 s) fall below the
        // capture budget (6 s), which falls below the reply limit (10 s). The actor therefore
        // judges a capture before the front stops waiting. Tests that want another outcome change
        // this order on purpose.
        l.dvt_ready = 10s;
        l.dvt_reply = 10s;
        l.capture_budget = 6s;
        l.tick = 100ms;
        l.wedge_quiet = 2s;
        l.stall_quiet = 1500ms;
        l.wedge_cooldown = 3s;
        l.stall_gap = 300ms;
        l.fail_gap = 300ms;
        l.used_gap = 300ms;
    }

    void TearDown() override {
        // Ends this test's actor (if one is still registered) before its peer goes.
        if (auto s = current_dvt_session(udid_)) drop_dvt_session(udid_, s);
        // The peer goes before the directory, because its log and its picture live there.
        peer_.reset();
        // The error code keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    /// Starts the stand-in with these extra arguments; the actor's build dials it.
    void start_peer(std::vector<std::string> args) {
        velmora_base::Command cmd{.program = "/usr/bin/python3",
                                  .args = {std::string(VELMORA_TESTING_DIR) + "/iphone/dvt/dtx_peer.py", "serve",
                                           "--log", (dir_ / "peer.jsonl").string(), "--png",
                                           (dir_ / "screen.png").string()}};
        // `--screenshot` takes a list of modes, used one per capture in order, even across
        // connections. "stall,normal" stalls the first capture and answers the second, while a
        // single mode applies to each capture.
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        peer_ = std::make_unique<PeerProcess>(cmd);
        ASSERT_TRUE(peer_->ok()) << peer_->error();
        const int port = peer_->port();
        // A new counter for each peer, so a test that starts several peers counts the builds of
        // each from zero.
        builds_ = std::make_shared<std::atomic<int>>(0);
        // The port and the counter are captured by value, so a build still running does not depend
        // on the fixture's members. The provider goes unused because the peer is dialled directly,
        // without a tunnel.
        seams_.build_dvt = [port, builds = builds_](const pellix::provider::PellixProvider&)
            -> vb::Task<std::expected<DvtServer, vb::FailureText>> {
            // Counted before the dial, so a build that fails or hangs is counted too.
            ++*builds;
            auto stream = co_await connect_tcp(port);
            co_return co_await open_remote_server(std::move(stream), std::nullopt);
        };
    }

    std::size_t peer_events(std::string_view event) const {
        // The peer's log has a space after the colon, and the needle must match it exactly.
        const std::string needle = "\"event\": \"" + std::string(event) + "\"";
        std::size_t n = 0;
        std::istringstream in(read_text(dir_ / "peer.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

    // Passes the limits and seams as they stand at the time of the call, so a test can change them
    // between two shots.
    PngResult shoot() { return vb::block_on(screenshot_dvt_persistent(udid_, seams_)); }

    fs::path dir_;
    Png png_;
    std::string udid_;
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    Seams seams_;
    std::unique_ptr<PeerProcess> peer_;
    std::shared_ptr<std::atomic<int>> builds_;
};

const std::string kMirroring = "start AirPlay mirroring (live frames do not use the encoder)";

}  // namespace

TEST_F(DvtScreenshots, ThreeCapturesOverOneChannelThenOneClosedAfterUseLine) {
    start_peer({});
    // The first pass builds the session and the other two reuse it, hence one build and one
    // connection but three capture requests at the peer.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shoot(), png_) << lines_->text();
    EXPECT_EQ(builds_->load(), 1) << lines_->text();
    EXPECT_EQ(peer_events("connection_open"), 1u);
    EXPECT_EQ(peer_events("screenshot_mode"), 3u);
    EXPECT_EQ(lines_->count("[ios-screenshot] dvt session up in "), 1u);
    EXPECT_EQ(lines_->count("(persistent channel)"), 1u);

    // Releasing the session ends the actor: one closed-after-use line, a recycle
    // time, and the connection closes.
    const auto before = Clock::now();
    drop_dvt_session(udid_, current_dvt_session(udid_));
    // The recycle time is read straight after this line appears, so the actor must have stored it
    // by the time it logs the line.
    ASSERT_TRUE(eventually([&] { return lines_->count("[ios-screenshot] dvt session closed after use") == 1; }));
    ASSERT_TRUE(recycle_time(udid_));
    // The actor ends after `before` was taken and adds used_gap (300 ms), so the stored time
    // cannot be earlier than this sum.
    EXPECT_GE(*recycle_time(udid_), before + 300ms);
    EXPECT_TRUE(eventually([&] { return peer_events("connection_closed") == 1; }));
}

TEST_F(DvtScreenshots, AStallDropsTheChannelAndTheSecondAttemptRebuildsAfterTheGap) {
    // The first capture goes quiet partway, and the second, on a new connection, answers normally.
    start_peer({"--screenshot", "stall,normal"});
    EXPECT_EQ(shoot(), png_) << lines_->text();
    EXPECT_EQ(builds_->load(), 2);
    // The expected order is session up, attempt 1 stalled, the wait for the recycle gap, session
    // up again.
    const auto order = lines_->matching({"stalled", "recycle gap", "session up"});
    ASSERT_EQ(order.size(), 4u) << lines_->text();
    EXPECT_TRUE(order[0].starts_with("[ios-screenshot] dvt session up in "));
    EXPECT_TRUE(std::regex_match(
        order[1], std::regex(R"(\[ios-screenshot\] dvt capture attempt 1 stalled: screenshot stream went quiet for )"
                             R"([0-9.]+(s|ms) \([0-9]+ bytes received, last byte [0-9.]+(s|ms) ago\))")))
        << order[1];
    // The wait is what remains of a 300 ms gap, so the pattern has no unit of whole seconds.
    EXPECT_TRUE(std::regex_match(order[2], std::regex(R"(\[ios-screenshot\] waiting [0-9.]+(ms|µs|ns) before )"
                                                      R"(opening a new dvt channel \(recycle gap\))")))
        << order[2];
    EXPECT_TRUE(order[3].starts_with("[ios-screenshot] dvt session up in "));
    // The stalled connection was closed.
    EXPECT_TRUE(eventually([&] { return peer_events("connection_closed") >= 1; }));
}

TEST_F(DvtScreenshots, TwoStallsMakeTheChannelUnusable) {
    // Both attempts stall, which uses up the retry and turns the second stall into the call's
    // error.
    start_peer({"--screenshot", "stall"});
    auto shot = shoot();
    ASSERT_FALSE(shot);
    const std::regex unusable(R"(iOS screenshot failed \(dvt channel unusable\): screenshot stream went quiet for )"
                              R"([0-9.]+(s|ms) \([0-9]+ bytes received, last byte [0-9.]+(s|ms) ago\)\. Wait a few )"
                              R"(seconds and retry, or start AirPlay mirroring \(live frames do not use the )"
                              R"(encoder\))");
    EXPECT_TRUE(std::regex_match(shot.error(), unusable)) << shot.error();
    EXPECT_EQ(lines_->count("dvt capture attempt 1 stalled"), 1u);
    EXPECT_EQ(lines_->count("dvt capture attempt 2 stalled"), 1u);
    // No session stays registered, so a later call starts with a new build instead of the stalled
    // channel.
    EXPECT_EQ(current_dvt_session(udid_), nullptr);
}

TEST_F(DvtScreenshots, ACaptureStillReceivingAtItsBudgetStalls) {
    seams_.limits.capture_budget = 2s;
    // Forty parts 300 ms apart would take 12 s, far over the 2 s budget. The pauses stay well
    // under stall_quiet (1.5 s) and wedge_quiet (2 s), so only the budget can end this capture.
    start_peer({"--screenshot", "trickle,normal", "--trickle-ms", "300", "--trickle-parts", "40"});
    EXPECT_EQ(shoot(), png_) << lines_->text();
    EXPECT_EQ(lines_->count("[ios-screenshot] dvt capture attempt 1 stalled: capture stalled after 2s ("), 1u)
        << lines_->text();
}

TEST_F(DvtScreenshots, AWedgeEndsTheCallAndTheCooldownRefusesTheNextWithoutTouchingTheRegistry) {
    // Here no traffic arrives at all. That must be reported as a wedge after 2 s, although the
    // shorter stall limit of 1.5 s has passed by then.
    start_peer({"--screenshot", "wedge"});
    auto shot = shoot();
    ASSERT_FALSE(shot);
    const std::regex wedged(R"(iOS screenshot failed: the device screenshot encoder wedged on the current screen )"
                            R"(content \(no device traffic for [0-9.]+s\); wait for the screen to change, or start )"
                            R"(AirPlay mirroring \(live frames do not use the encoder\))");
    EXPECT_TRUE(std::regex_match(shot.error(), wedged)) << shot.error();
    EXPECT_EQ(lines_->count("[ios-screenshot] dvt capture wedged: no device traffic for "), 1u);
    EXPECT_EQ(current_dvt_session(udid_), nullptr);
    // One build shows that a wedge is not retried, unlike a stall or a failure.
    EXPECT_EQ(builds_->load(), 1);

    // Has to follow within the 3 s cooldown. The refusal comes before any build, so the counts of
    // builds and connections stay at one.
    auto refused = shoot();
    ASSERT_FALSE(refused);
    // The remaining time counts down from 3 s and may be under a second, so both units are
    // allowed.
    EXPECT_TRUE(std::regex_match(
        refused.error(),
        std::regex(R"(iOS screenshot unavailable for another [0-9.]+(s|ms): the device screenshot encoder is wedged )"
                   R"(on the current screen content\. Wait for the screen to change, or start AirPlay mirroring )"
                   R"(\(live frames do not use the encoder\))")))
        << refused.error();
    EXPECT_EQ(builds_->load(), 1);
    EXPECT_EQ(peer_events("connection_open"), 1u);
    EXPECT_EQ(current_dvt_session(udid_), nullptr);
}

TEST_F(DvtScreenshots, AFailedCaptureIsRetriedOnAFreshSession) {
    struct Case {
        const char* mode;
        const char* failure;
    };
    const Case cases[] = {
        {"error", "screenshot failed: unexpected response from device: missing screenshot data in DVT response"},
        // A connection that breaks reads as the library's broken-connection text.
        {"close", "screenshot failed: device socket io failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new UDID keeps the first case's session and recycle time away from the second.
        udid_ = fresh_udid("dvt-failed");
        lines_ = std::make_shared<Lines>();
        // The log seam still holds the previous Lines object, so it has to be bound again after
        // lines_ is replaced, or the counts below would look at an empty list.
        seams_.log = [lines = lines_](const std::string& line) { lines->add(line); };
        start_peer({"--screenshot", std::string(c.mode) + ",normal"});
        EXPECT_EQ(shoot(), png_) << lines_->text();
        EXPECT_EQ(lines_->count("[ios-screenshot] dvt capture attempt 1 failed: " + std::string(c.failure)), 1u)
            << lines_->text();
        EXPECT_EQ(lines_->count("recycle gap"), 1u) << lines_->text();
        EXPECT_EQ(builds_->load(), 2);
        // TearDown knows only the last UDID, so each round releases its own session.
        if (auto s = current_dvt_session(udid_)) drop_dvt_session(udid_, s);
    }
}

TEST_F(DvtScreenshots, AFailedBuildOnTheSecondAttemptReturnsTheBuildText) {
    start_peer({"--screenshot", "error"});
    // The dialling seam is kept before it is replaced, so the wrapper can pass the first build on
    // to it.
    const auto dial = seams_.build_dvt;
    seams_.build_dvt = [dial, builds = builds_](const pellix::provider::PellixProvider& p)
        -> vb::Task<std::expected<DvtServer, vb::FailureText>> {
        // The first build finds the counter at 0 and dials, which raises it to 1. The second finds
        // 1 and fails here, and it counts itself because it never reaches the dialling seam.
        if (builds->load() >= 1) {
            ++*builds;
            co_return std::unexpected(vb::Failure{
                vb::FailureKind::service_missing,
                "Remote Server service not found; enable Developer Mode on the device (Settings > Privacy & Security "
                "> Developer Mode)"});
        }
        co_return co_await dial(p);
    };
    const std::string build_text =
        "Remote Server service not found; enable Developer Mode on the device (Settings > Privacy & Security > "
        "Developer Mode)";
    // The error of the last attempt wins: the first capture's failure appears only in the log.
    EXPECT_EQ(shoot(), PngResult(std::unexpected("iOS screenshot failed: " + build_text)));
    EXPECT_EQ(lines_->count("[ios-screenshot] dvt session build failed: " + build_text), 1u) << lines_->text();
    EXPECT_EQ(lines_->count("dvt capture attempt 1 failed"), 1u);
}

TEST_F(DvtScreenshots, AStillInFlightCaptureKeepsTheSessionWhoseEndThenReadsAsGone) {
    // The front now gives up after 500 ms, well before the actor calls the capture wedged at 2 s.
    // The session therefore stays registered with its capture still running.
    seams_.limits.dvt_reply = 500ms;
    start_peer({"--screenshot", "wedge,normal"});
    EXPECT_EQ(shoot(), PngResult(std::unexpected(std::string(
                           "iOS screenshot timed out (capture still in flight); start AirPlay mirroring for live "
                           "frames"))));
    EXPECT_EQ(lines_->count("[ios-screenshot] dvt capture still in flight after 500ms (slow encode); keeping the "
                            "channel"),
              1u)
        << lines_->text();
    auto kept = current_dvt_session(udid_);
    ASSERT_NE(kept, nullptr);
    // The actor's own watch ends the wedged capture, and the actor with it.
    ASSERT_TRUE(eventually([&] { return !kept->requests->is_open(); }));
    kept.reset();

    // Restores the longer limit, so the next shot has time for a dead session, the rebuild and the
    // capture.
    seams_.limits.dvt_reply = 10s;
    // The registered session is the dead one, so attempt 1 fails at once and attempt 2 builds a
    // new one, whose capture takes the "normal" mode. No cooldown refuses this call, although a
    // wedge ended the old actor.
    EXPECT_EQ(shoot(), png_) << lines_->text();
    EXPECT_EQ(lines_->count("[ios-screenshot] dvt capture attempt 1 failed: dvt session is gone"), 1u)
        << lines_->text();
    EXPECT_EQ(builds_->load(), 2);
}

TEST_F(DvtScreenshots, ARequestDuringACaptureSharesItsOutcome) {
    // Six parts 150 ms apart keep the capture running for about 0.9 s, the window in which the
    // second request must arrive.
    start_peer({"--screenshot", "trickle", "--trickle-ms", "150", "--trickle-parts", "6"});
    // Spawned directly, without the front, so that the test can hand two requests to the same
    // actor.
    auto session = vb::block_on(spawn_dvt_session(udid_, seams_));
    ASSERT_TRUE(session) << session.error();
    auto ask = [&] {
        auto [tx, rx] = vb::Oneshot<DvtOutcome>::make();
        EXPECT_TRUE((*session)->requests->try_send(DvtRequest{std::move(tx)}));
        // The receiver is passed as a parameter and so moves into the coroutine's frame. Held as a
        // capture it would vanish with the temporary lambda while the coroutine still waits on it.
        return boost::asio::co_spawn(vb::runtime_executor(), [](auto r) -> vb::Task<std::optional<DvtOutcome>> {
            co_return co_await r.recv();
        }(std::move(rx)), boost::asio::use_future);
    };
    auto first = ask();
    // Waits until the peer has seen the capture start, so the second request falls during it and
    // not before.
    ASSERT_TRUE(eventually([&] { return peer_events("screenshot_mode") == 1; }));
    auto second = ask();
    const auto a = first.get();
    const auto b = second.get();
    // The outer check says that an answer arrived at all, the inner one that it is a picture and
    // not a failure.
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ(**a, png_);
    EXPECT_EQ(**b, png_);
    EXPECT_EQ(peer_events("screenshot_mode"), 1u);
}

TEST_F(DvtScreenshots, AServiceThatNeverSpeaksFirstEndsTheActorAtTheReadyLimit) {
    // The peer accepts the connection but never sends its first message, so the build can end only
    // through this limit.
    seams_.limits.dvt_ready = 1s;
    start_peer({"--silent", "1"});
    EXPECT_EQ(shoot(), PngResult(std::unexpected(std::string("iOS screenshot failed: dvt session build timed out"))));
    EXPECT_EQ(lines_->count("[ios-screenshot] dvt session build failed: dvt session build timed out"), 1u);
    // The actor gave its build up: the stand-in sees the connection close.
    EXPECT_TRUE(eventually([&] { return peer_events("connection_closed") == 1; }));
    EXPECT_EQ(current_dvt_session(udid_), nullptr);
    // A session that never came up leaves no recycle time, so the next build need not wait for a
    // gap.
    EXPECT_FALSE(recycle_time(udid_));
}

TEST_F(DvtScreenshots, APhoneThatIsGoneBeforeTheBuild) {
    // No peer is started here: the provider fails first, so the build seam is never needed.
    seams_.provider_for = [](std::string udid) -> vb::Task<std::expected<ProviderPtr, std::string>> {
        co_return std::unexpected("device " + udid + " not found: device not found");
    };
    // The text grows layer by layer: the provider's message, then "device unavailable: ", then the
    // general prefix.
    EXPECT_EQ(shoot(), PngResult(std::unexpected("iOS screenshot failed: device unavailable: device " + udid_ +
                                                 " not found: device not found")));
}

}  // namespace screenshot_dvt_test
