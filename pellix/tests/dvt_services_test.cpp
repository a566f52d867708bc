// The Instruments service clients over loopback TCP against the stand-in remote
// server in testing/iphone/dvt (Python, written from the protocol description).
// Reaching the service through the tunnel's RSD table is the tunnel's own test.
#include "pellix/services/dvt/location_simulation.hpp"
#include "pellix/services/dvt/process_control.hpp"
#include "pellix/services/dvt/remote_server.hpp"
#include "pellix/services/dvt/screenshot.hpp"

#include "peer_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>

namespace dvt_services_test {

using namespace pellix;
using namespace pellix::services::dvt;
using velmora_base::Task;

namespace {

std::string peer_script() { return std::string(VELMORA_TESTING_DIR) + "/iphone/dvt/dtx_peer.py"; }

// The socket is tied to the executor of the running coroutine, so this has to be awaited and
// cannot be called as a plain function. With use_awaitable a refused connection is thrown out of
// the co_await instead of being returned as an error value.
Task<BoxedReadWrite> connect_tcp(int port) {
    boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
    // The cast keeps the low 16 bits, so the port has to be within 0 to 65535; 65536 would turn
    // into 0.
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    co_await s.async_connect(at, boost::asio::use_awaitable);
    co_return make_tcp_stream(std::move(s));
}

// Gives each test its own scratch directory, in which the peer writes its call log. A test starts
// a peer, connects a client to the peer's port, and may read the log back afterwards.
class DvtServices : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps simultaneous runs of the test binary apart and the test name keeps
        // the tests of one run apart, so no test reads calls logged by another.
        dir_ = std::filesystem::temp_directory_path() /
               ("dvt_services_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Runs after the locals of the test body are destroyed, so the PeerProcess that was given the
    // log path is gone before its directory is removed.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A nonzero fragment makes the peer split its answers into pieces of that size. The log path
    // handed over here is the one logged() reads.
    std::unique_ptr<PeerProcess> start(int fragment = 0) {
        velmora_base::Command cmd;
        cmd.program = "/usr/bin/python3";
        cmd.args = {peer_script(), "serve", "--log", log_path().string(), "--fragment", std::to_string(fragment)};
        auto p = std::make_unique<PeerProcess>(cmd);
        // EXPECT is used because the ASSERT macros return without a value, which does not compile
        // in a function that returns a pointer.
        EXPECT_TRUE(p->ok()) << p->error();
        return p;
    }

    static RemoteServerClient connect(int port) {
        auto stream = velmora_base::block_on(connect_tcp(port));
        return RemoteServerClient(std::move(stream));
    }

    std::filesystem::path log_path() const { return dir_ / "calls.jsonl"; }

    // The calls the peer handled; its connection and mode events are not calls.
    std::vector<std::string> logged() const {
        // The file is opened afresh on each call, so the result is what the peer has written so
        // far. If there is no file, getline fails at once and the result is empty. Tests call this
        // after the replies have come back.
        std::ifstream f(log_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);)
            if (!line.starts_with("{\"event\"")) lines.push_back(line);
        return lines;
    }

    std::filesystem::path dir_;
};

// Drives one client call to its end on the calling thread, which lets the test bodies use the
// ordinary ASSERT macros; those cannot be used inside a coroutine.
template <class T>
T run(Task<T> t) {
    return velmora_base::block_on(std::move(t));
}

}  // namespace

// The client sends no request before this read: the capabilities message comes from the peer
// unprompted, on channel 0.
TEST_F(DvtServices, CapabilitiesArriveFirst) {
    auto peer = start();
    auto client = connect(peer->port());
    auto first = run(client.read_message(0));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->data, plist::Value("_notifyOfPublishedCapabilities:"));
    // Not awaited: it returns what the client stored while handling the message read above.
    auto caps = client.capabilities();
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->contains("com.apple.instruments.server.services.screenshot"));
}

TEST_F(DvtServices, ScreenshotIsTheDevicesPngByteForByte) {
    // Small fragments, so the answer arrives split over many DTX fragments.
    auto peer = start(100);
    velmora_base::Command png;
    png.program = "/usr/bin/python3";
    // The same script prints the image it serves, so the expected bytes come from the peer's own
    // source and no copy is kept here.
    png.args = {peer_script(), "png"};
    png.in = velmora_base::Stdio::null;
    auto expected = run(velmora_base::run_output(png));
    ASSERT_TRUE(expected);
    // An image no larger than the fragment size would fit in one piece and leave the reassembly
    // untested.
    ASSERT_GT(expected->out.size(), 100u);

    auto client = connect(peer->port());
    // Takes the capabilities message off first. Other tests go straight to create(), so both
    // orders have to work.
    ASSERT_TRUE(run(client.read_message(0)));
    auto shots = run(ScreenshotClient::create(client));
    ASSERT_TRUE(shots) << shots.error().message();
    // The second round shows that the first answer was consumed completely and that the channel
    // can be used again.
    for (int i = 0; i < 2; ++i) {
        auto bytes = run(shots->take_screenshot());
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected->out);
    }
}

TEST_F(DvtServices, LaunchReturnsPid) {
    auto peer = start();
    auto client = connect(peer->port());
    auto pc = run(ProcessControlClient::create(client));
    ASSERT_TRUE(pc) << pc.error().message();
    // Absent environment and arguments reach the peer as an empty dictionary and an empty array.
    // The two flags are, in order, StartSuspendedKey and KillExisting, as the logged calls below
    // show.
    auto pid = run(pc->launch_app("com.example.app", std::nullopt, std::nullopt, false, true));
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(*pid, 4242u);

    // The arguments are given as a dictionary but sent as an array of its values: a=x, b=y goes
    // out as [x, y] and the keys are dropped. The environment keeps its keys.
    plist::Dictionary args;
    args.insert("a", "x");
    args.insert("b", "y");
    plist::Dictionary env;
    env.insert("K", "V");
    ASSERT_TRUE(run(pc->launch_app("com.example.app", env, args, true, false)));

    // The bundle name selects the peer's odd replies. A negative number and a string are told
    // apart by their error texts.
    auto negative = run(pc->launch_app("com.example.negative", std::nullopt, std::nullopt, false, true));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().text(), "launch response PID was not an unsigned integer");
    auto text = run(pc->launch_app("com.example.string", std::nullopt, std::nullopt, false, true));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "expected integer PID in launch app response");

    auto lines = logged();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"selector\": \"_requestChannelWithCode:identifier:\""), std::string::npos);
    EXPECT_NE(lines[0].find("[i:1,s:com.apple.instruments.server.services.processcontrol]"), std::string::npos);
    EXPECT_NE(lines[1].find("[s:,s:com.example.app,{},[],{StartSuspendedKey=false,KillExisting=true}]"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("[s:,s:com.example.app,{K=s:V},[s:x,s:y],{StartSuspendedKey=true,KillExisting=false}]"),
              std::string::npos)
        << lines[2];
}

TEST_F(DvtServices, LocationSetAndClear) {
    auto peer = start();
    auto client = connect(peer->port());
    auto loc = run(LocationSimulationClient::create(client));
    ASSERT_TRUE(loc) << loc.error().message();
    auto set = run(loc->set(48.8566, 2.3522));
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_TRUE(run(loc->clear()));
    // The device refuses this one with an error object.
    auto refused = run(loc->set(999.0, 0.0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "location simulation failed: DTXLocation error 3");
    // The channel is still usable afterwards.
    ASSERT_TRUE(run(loc->clear()));

    auto lines = logged();
    // Channel request, set, clear, refused set, clear: the refused call reached the peer and is
    // logged like the others.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[1].find("\"selector\": \"simulateLocationWithLatitude:longitude:\""), std::string::npos);
    EXPECT_NE(lines[1].find("[r:48.8566,r:2.3522]"), std::string::npos) << lines[1];
    // The call asks for a reply. Without one, the refusal tested above could not get back to the
    // caller.
    EXPECT_NE(lines[1].find("\"expects\": 1"), std::string::npos);
    EXPECT_NE(lines[2].find("\"selector\": \"stopLocationSimulation\""), std::string::npos);
}

TEST_F(DvtServices, ServerGoneMidConnection) {
    auto peer = start();
    auto client = connect(peer->port());
    auto pc = run(ProcessControlClient::create(client));
    ASSERT_TRUE(pc);
    // The channel is already open at this point, so the failure has to come from the launch call
    // and not from create().
    peer.reset();  // the stand-in is killed
    auto r = run(pc->launch_app("com.example.app", std::nullopt, std::nullopt, false, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
}

}  // namespace dvt_services_test
