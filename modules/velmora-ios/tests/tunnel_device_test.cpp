// The tunnel end to end against the stand-in iOS 17 phone: usbmuxd at its default
// address (inside a private mount namespace), lockdown and TLS, CoreDeviceProxy, the
// kernel's TCP/IP behind a TUN device, RSD, and the CoreDevice stand-in with a real
// RTP sender. Each test runs itself again inside the namespace; needs root.
#include "velmora_ios/device.hpp"
#include "velmora_ios/tunnel/cleanup.hpp"
#include "velmora_ios/tunnel/frames.hpp"
#include "velmora_ios/tunnel/handle.hpp"
#include "velmora_ios/tunnel/services.hpp"
#include "velmora_ios/tunnel/settings.hpp"

#include "tunnel/tunnel_internal.hpp"

#include "mount_namespace.hpp"
#include "rtp_capture.hpp"
#include "tunnel_stand_in.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace tunnel_device_test {

using namespace velmora_ios;
using namespace velmora_ios::tunnel;
using namespace iphone_test;
namespace vb = velmora_base;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A macro rather than a function because GTEST_SKIP returns from the function it stands in: here
// that has to be the test body, or the test would go on outside the namespace. An ordinary run of
// the whole binary also meets the Inside tests, and this turns them into skips there.
#define INSIDE_ONLY() \
    if (!inside_private_run()) GTEST_SKIP() << "runs inside a private mount namespace only"

// Runs the tests matching `filter` in the private run and turns the outcome into that of the
// calling test. A skip or failure recorded here returns from this helper alone, so callers do
// nothing after it. The output of the inner run is added to a failure, since its assertions are
// not otherwise seen in the outer test.
void run_inside(const std::string& filter) {
    TempDir run_dir;
    auto o = run_in_private_run(filter, run_dir.path());
    if (o.skipped) GTEST_SKIP() << o.why;
    EXPECT_TRUE(o.passed) << o.why << "\n" << o.output;
}

// Lets the plain test bodies wait for a coroutine: the calling thread is held until the task has
// its result.
template <class T>
T block(vb::Task<T> t) {
    return vb::block_on(std::move(t));
}

// An empty result has two meanings, a time-out or a closed channel. Where the difference matters,
// `wait_ended` looks at the two layers itself.
std::optional<TunnelFrame> next_frame(FrameReceiver& rx, std::chrono::milliseconds limit = 10s) {
    auto r = block(vb::with_timeout(rx.recv(), limit));
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Waits for the actor to end: its frame channel closes.
bool wait_ended(FrameReceiver& rx, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto r = block(vb::with_timeout(rx.recv(), 1s));
        // The outer value says that `recv` finished in time, the empty inner one that the channel
        // is closed. Frames still queued are read and dropped on the way, so a stream that was
        // flowing at the stop does not hide the end.
        if (r && !*r) return true;
    }
    return false;
}

rtp_capture::Decoded decode(const std::vector<frame::AccessUnit>& units, bool hevc) {
    std::vector<Bytes> bytes;
    for (const auto& u : units) bytes.push_back(u.data);
    return rtp_capture::decode(bytes, hevc);
}

// Collects access units until `count` arrived or `limit` passed.
std::vector<frame::AccessUnit> collect(FrameReceiver& rx, std::size_t count, std::chrono::milliseconds limit = 40s) {
    std::vector<frame::AccessUnit> units;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Sizes are dropped and a pause of two seconds is tolerated, so a slow start of the stream is
    // not a failure yet. When the limit passes the result is shorter than `count`, which is why
    // callers check its length.
    while (units.size() < count && std::chrono::steady_clock::now() < end) {
        auto f = next_frame(rx, 2s);
        if (!f) continue;
        if (auto* u = std::get_if<frame::AccessUnit>(&*f)) units.push_back(std::move(*u));
    }
    return units;
}

// Gives each touch as "x,y flags". One that the phone did not mark as well formed gets a suffix,
// so comparing with the plain expected strings checks the form of the reports as well.
std::vector<std::string> touches(const TunnelPhone& p) {
    std::vector<std::string> out;
    for (const auto& e : p.events("touch"))
        out.push_back(std::to_string(e.value("x", -1)) + "," + std::to_string(e.value("y", -1)) + " " +
                      std::to_string(e.value("flags", -1)) + (e.value("well_formed", false) ? "" : " malformed"));
    return out;
}

// Keys, buttons and pasteboard writes share one list in the order the phone saw them. That lets a
// test check that the text was on the pasteboard before the paste keystroke came.
std::vector<std::string> keys_and_buttons(const TunnelPhone& p) {
    std::vector<std::string> out;
    for (const auto& e : p.events()) {
        const std::string ev = e.value("event", "");
        if (ev == "key") out.push_back("key " + std::to_string(e.value("usage", -1)) + " " + std::to_string(e.value("state", -1)));
        if (ev == "button")
            out.push_back("button " + std::to_string(e.value("page", -1)) + "/" + std::to_string(e.value("usage", -1)) +
                          " " + std::to_string(e.value("state", -1)));
        if (ev == "pasteboard") out.push_back("paste " + e.value("name", "") + " " + e.value("text", ""));
    }
    return out;
}

TunnelSettings settings() {
    TunnelSettings s;
    // Bounds how long a stop may wait for the phone's answer. It has to stay well under the 20 s
    // of `wait_ended`, or the test with the silent stop would give up before the tunnel has ended.
    s.stop_limit = 3s;
    return s;
}

}  // namespace

// ---- the whole road with H.264 from ffmpeg

TEST(TunnelDeviceInside, ListsStartsStreamsTakesInputAndStops) {
    INSIDE_ONLY();
    TunnelPhone phone;
    ASSERT_TRUE(phone.ok());
    TempDir state;
    // Set before the tunnel starts, so the record of pending cleanups lands in this test's own
    // folder, where it is looked up at the end.
    set_state_dir(state.path());

    auto list = block(device::list_devices());
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].udid, phone.udid());
    EXPECT_TRUE((*list)[0].available);
    EXPECT_TRUE((*list)[0].paired);
    EXPECT_EQ((*list)[0].ios_version, "17.2.1");

    auto started = block(TunnelHandle::start(phone.udid(), true, settings()));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto handle = *started;
    EXPECT_EQ(active_tunnel(phone.udid()), handle);
    auto again = block(TunnelHandle::start(phone.udid(), false, settings()));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, handle);  // found by UDID, not built twice
    auto rx = handle->take_frames();
    ASSERT_TRUE(rx.has_value());

    auto first = next_frame(*rx);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<frame::Size>(*first)) << "the size comes first";
    // The same 390 by 844 that the PNG further down reports: the size comes from a screenshot
    // taken as a probe, not from the video.
    EXPECT_EQ(std::get<frame::Size>(*first), (frame::Size{390, 844}));

    auto units = collect(*rx, 60);
    ASSERT_EQ(units.size(), 60u);
    // Timestamps are counted from the first access unit, so it has to be exactly zero, and the
    // later ones must rise strictly.
    EXPECT_EQ(units[0].pts_ns, 0u);
    for (std::size_t i = 1; i < units.size(); ++i) EXPECT_GT(units[i].pts_ns, units[i - 1].pts_ns);
    auto d = decode(units, false);
    EXPECT_TRUE(d.clean);
    EXPECT_EQ(d.frames, 60);
    std::vector<bool> keys;
    for (const auto& u : units) keys.push_back(u.key);
    // The key flags set by the tunnel are held against those the decoder finds for itself, frame
    // by frame. A wrong flag would pass the count and the decoding above.
    EXPECT_EQ(d.keys, keys);
    EXPECT_TRUE(handle->frame_age().has_value());

    // Input readiness is waited for on its own, because video that already flows does not prove
    // that the input side is up.
    ASSERT_TRUE(TunnelPhone::wait_for([&] { return handle->input_ready(); }, 5s));
    namespace i = input;
    const TunnelInput inputs[] = {
        i::Tap{0.5, 0.25},
        i::Touch{TouchPhase::Down, 0.1, 0.2},
        i::Touch{TouchPhase::Move, 0.2, 0.3},
        i::Touch{TouchPhase::Up, 0.2, 0.3},
        i::Swipe{0.0, 0.0, 1.0, 1.0, 100},
        i::Scroll{0, 192},
        i::Key{0x28},
        i::Text{"Ab!"},
        i::Text{"\xC3\xA9"},
        i::Button{"home"},
        i::Button{"back"},
    };
    // Each input is awaited before the next is sent, so the phone's log keeps the order of this
    // table and can be compared by position.
    for (const auto& in : inputs) {
        auto r = block(handle->input(in));
        EXPECT_TRUE(r.has_value()) << r.error();
    }
    ASSERT_TRUE(TunnelPhone::wait_for([&] { return touches(phone).size() >= 34; }))
        << ::testing::PrintToString(touches(phone));
    // Positions are fractions scaled to 65535 and rounded: 0.5 gives 32768, 0.25 gives 16384 and
    // 0.1 gives 6554. Flags 194 mark a finger that is down or moving, 2 its release. The first two
    // entries are the tap, the next three the single touches.
    std::vector<std::string> want = {"32768,16384 194", "32768,16384 2", "6554,13107 194", "13107,19661 194",
                                     "13107,19661 2"};
    // The swipe runs from corner to corner in fifths of 65535, which is 13107: five points from 0
    // to 52428, then the end point with the finger down and once more for the release. That brings
    // `want` to 5 + 7 = 12 entries.
    for (int s = 0; s < 5; ++s) want.push_back(std::to_string(13107 * s) + "," + std::to_string(13107 * s) + " 194");
    want.push_back("65535,65535 194");
    want.push_back("65535,65535 2");
    auto t = touches(phone);
    // Stops the test before the iterator range below could run past the end of a shorter list.
    ASSERT_GE(t.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
    // The scroll (8 steps and two at its end) from the centre downwards, then the
    // back gesture (10 steps and two) from the left edge.
    ASSERT_EQ(t.size(), want.size() + 10 + 12);
    // The scroll fills ten entries, from the centre at 32768 to 39321, which is 0.6 of 65535: a
    // delta of 192 moved the finger by a tenth of the height. The back gesture starts at 1311, or
    // 0.02 of the width, and ends at the centre. With the 12 above, 10 and 12 more make the 34
    // waited for.
    EXPECT_EQ(t[want.size()], "32768,32768 194");
    EXPECT_EQ(t[want.size() + 9], "32768,39321 2");
    EXPECT_EQ(t[want.size() + 10], "1311,32768 194");
    EXPECT_EQ(t.back(), "32768,32768 2");

    ASSERT_TRUE(TunnelPhone::wait_for([&] { return keys_and_buttons(phone).size() >= 19; }))
        << ::testing::PrintToString(keys_and_buttons(phone));
    // State 1 is down and 2 is up. Key 0x28 is 40; in "Ab!" the A and the ! are wrapped in key 225
    // while the b is sent bare. The accented letter has no key of its own, so it is written to the
    // pasteboard and followed by key 25 held under 227. "home" is the one button event, since
    // "back" was the edge gesture among the touches.
    EXPECT_EQ(keys_and_buttons(phone),
              (std::vector<std::string>{"key 40 1",  "key 40 2",  "key 225 1", "key 4 1",   "key 4 2",   "key 225 2",
                                        "key 5 1",   "key 5 2",   "key 225 1", "key 30 1",  "key 30 2",  "key 225 2",
                                        "paste general \xC3\xA9", "key 227 1", "key 25 1", "key 25 2", "key 227 2",
                                        "button 12/64 1", "button 12/64 2"}));
    auto paste = phone.events("pasteboard");
    // One write for the whole table: "Ab!" is ASCII and must not have touched the pasteboard.
    ASSERT_EQ(paste.size(), 1u);
    EXPECT_EQ(paste[0]["types"], (Json{"public.utf8-plain-text", "public.plain-text", "public.text"}));

    auto shot = block(tunnel_screenshot(phone.udid(), false));
    // The result has two layers, and the outer one must hold a value before the inner success or
    // error can be read.
    ASSERT_TRUE(shot.has_value());
    ASSERT_TRUE(shot->has_value()) << shot->error();
    EXPECT_EQ(parse_png_size(**shot), std::make_pair(std::uint32_t{390}, std::uint32_t{844}));
    EXPECT_EQ((Bytes((*shot)->begin(), (*shot)->begin() + 4)), (Bytes{0x89, 'P', 'N', 'G'}));

    // What our side sent back to the device's port 50001, read by tshark.
    // The liveness report (receiver report, then the SDES naming us) goes out on the
    // keepalive tick after the device's first RTP, up to five seconds in: wait for it
    // rather than for a count that frame acknowledgements alone can reach sooner.
    ASSERT_TRUE(TunnelPhone::wait_for(
        [&] {
            auto rtcp = phone.events("rtcp");
            return rtcp.size() >= 5 &&
                   std::any_of(rtcp.begin(), rtcp.end(), [](const Json& e) { return e.value("type", -1) == 201; });
        },
        60s));
    vb::Command tshark{.program = "tshark", .in = vb::Stdio::null};
    // The port is mapped to RTCP by hand, because the dissector cannot tell the protocol from this
    // port number. The empty string after "-r" keeps the place of the capture's path.
    for (const char* a : {"-n", "-r", "", "-d", "udp.port==50001,rtcp", "-T", "fields", "-e", "rtcp.pt", "-e",
                          "rtcp.sdes.text", "-e", "rtcp.app.name", "-e", "_ws.malformed"})
        tshark.arg(a);
    // Index 2 is the empty placeholder after "-n" and "-r". The path is filled in afterwards
    // because the loop takes C strings; adding an argument before it would shift this index.
    tshark.args[2] = (phone.folder() / "rtcp.pcap").string();
    auto dissected = block(vb::run_output(tshark));
    ASSERT_TRUE(dissected.has_value());
    const std::string& text = dissected->out;
    EXPECT_NE(text.find("velmora@tunnel"), std::string::npos) << text;
    EXPECT_NE(text.find("RCTL"), std::string::npos) << text;
    EXPECT_NE(text.find("204"), std::string::npos) << text;  // the frame acknowledgements are APP packets
    EXPECT_EQ(dissected->err.find("malformed"), std::string::npos) << dissected->err;

    handle->stop();
    // The tunnel is out of the registry as soon as `stop` returns, before its actor has ended, so
    // a new start cannot be handed a handle that is closing.
    EXPECT_EQ(active_tunnel(phone.udid()), nullptr);
    // The cleanup checks have to come after the end of the actor, since the stop exchange with the
    // phone is still running until then.
    ASSERT_TRUE(wait_ended(*rx));
    EXPECT_FALSE(needs_cleanup(phone.udid()));
    EXPECT_FALSE(fs::exists(state.path() / "pending-media-cleanup"));
    auto stops = phone.events("media_stop");
    ASSERT_FALSE(stops.empty());
    // The stop reached the phone while its media was still running, so it ended a live stream and
    // not one that had already finished.
    EXPECT_TRUE(stops.back().value("running", false));
    // A handle kept after the stop stays usable as an object: input through it returns an error
    // instead of hanging.
    auto closed = block(handle->input(input::Key{4}));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), "tunnel closed");
}

// The outer half, which an ordinary run executes: it names its inner twin in full, so renaming one
// means changing the string too.
TEST(TunnelDevice, ListsStartsStreamsTakesInputAndStops) {
    run_inside("TunnelDeviceInside.ListsStartsStreamsTakesInputAndStops");
}

// ---- the other senders and codecs

struct SenderCase {
    const char* sender;
    const char* codec;
};

class TunnelSenderInside : public ::testing::TestWithParam<SenderCase> {};

TEST_P(TunnelSenderInside, EveryFrameDecodes) {
    INSIDE_ONLY();
    // Starts from the default phone and changes the sender and codec alone, so a failure points at
    // that pair.
    auto table = default_table();
    table["video"]["sender"] = GetParam().sender;
    table["video"]["codec"] = GetParam().codec;
    TunnelPhone phone(table);
    ASSERT_TRUE(phone.ok());
    auto started = block(TunnelHandle::start(phone.udid(), true, settings()));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto rx = (*started)->take_frames();
    auto units = collect(*rx, 60);
    ASSERT_EQ(units.size(), 60u);
    EXPECT_EQ(units[0].pts_ns, 0u);
    // The decoder is told which codec to expect; it does not work it out from the bytes.
    const bool hevc = std::string(GetParam().codec) == "hevc";
    auto d = decode(units, hevc);
    EXPECT_TRUE(d.clean);
    EXPECT_EQ(d.frames, 60);
    std::vector<bool> keys;
    for (const auto& u : units) keys.push_back(u.key);
    EXPECT_EQ(d.keys, keys);
    (*started)->stop();
    EXPECT_TRUE(wait_ended(*rx));
}

// H.264 from ffmpeg is missing here because the long test above covers it. The name generator
// gives suffixes such as "ffmpeg_hevc", and gtest allows just letters, digits and underscores in
// them.
INSTANTIATE_TEST_SUITE_P(Senders, TunnelSenderInside,
                         ::testing::Values(SenderCase{"ffmpeg", "hevc"}, SenderCase{"gst", "h264"},
                                           SenderCase{"gst", "hevc"}),
                         [](const auto& info) { return std::string(info.param.sender) + "_" + info.param.codec; });

// The filter needs the "Senders/" prefix of the instantiation; the wildcard takes the three pairs
// through one private run.
TEST(TunnelDevice, OtherSendersAndCodecs) { run_inside("Senders/TunnelSenderInside.*"); }

// ---- failures and mended behaviours

TEST(TunnelDeviceInside, AnUnansweredStopStaysRecorded) {
    INSIDE_ONLY();
    auto table = default_table();
    table["knobs"]["stop"] = "silent";
    TunnelPhone phone(table);
    ASSERT_TRUE(phone.ok());
    TempDir state;
    set_state_dir(state.path());
    auto started = block(TunnelHandle::start(phone.udid(), true, settings()));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto rx = (*started)->take_frames();
    // Some video must have arrived first, so that there is a running stream for the stop to end.
    ASSERT_FALSE(collect(*rx, 5).empty());
    (*started)->stop();
    ASSERT_TRUE(wait_ended(*rx));
    EXPECT_TRUE(needs_cleanup(phone.udid()));
    // The record survives the end of the tunnel when the phone never confirms the stop: one UDID
    // with a line feed, in contrast to the first test, where the answered stop leaves no file.
    EXPECT_EQ(read_file(state.path() / "pending-media-cleanup"), phone.udid() + "\n");
}

TEST(TunnelDevice, AnUnansweredStopStaysRecorded) { run_inside("TunnelDeviceInside.AnUnansweredStopStaysRecorded"); }

TEST(TunnelDeviceInside, AMissingDisplayServiceIsNamed) {
    INSIDE_ONLY();
    auto table = default_table();
    // One service is taken out while the others stay, so the error has to name the absent one and
    // still list what the phone does offer. The message counts five services but spells out four.
    table["services"].erase("com.apple.coredevice.displayservice");
    TunnelPhone phone(table);
    ASSERT_TRUE(phone.ok());
    auto started = block(TunnelHandle::start(phone.udid(), true, settings()));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(),
              "device does not offer com.apple.coredevice.displayservice \u2014 RSD listed 5 services, among them "
              "com.apple.coredevice.hid.indigo, com.apple.coredevice.hid.universalhidservice, "
              "com.apple.coredevice.pasteboardservice, com.apple.coredevice.screencaptureservice");
    // The classifier works on the error text, so rewording the message can break it. The check
    // after it shows that a failed start leaves nothing registered for this UDID.
    EXPECT_TRUE(is_missing_service_error(started.error()));
    EXPECT_EQ(active_tunnel(phone.udid()), nullptr);
}

TEST(TunnelDevice, AMissingDisplayServiceIsNamed) { run_inside("TunnelDeviceInside.AMissingDisplayServiceIsNamed"); }

TEST(TunnelDeviceInside, SilentScreenshotAndPasteboardTimeOutWhileVideoFlows) {
    INSIDE_ONLY();
    auto table = default_table();
    table["knobs"]["screenshot"] = "silent";
    table["knobs"]["screenshot_answers"] = 1;  // the size probe is answered, later captures are not
    table["knobs"]["pasteboard"] = "silent";
    // The video must outlast the two requests below, which take ten seconds each to time out; a
    // stream that ended earlier would make the frame counts fail for the wrong reason.
    table["video"]["frames"] = 1500;  // fifty seconds of video
    TunnelPhone phone(table);
    ASSERT_TRUE(phone.ok());
    auto started = block(TunnelHandle::start(phone.udid(), true, settings()));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto handle = *started;
    auto rx = handle->take_frames();
    // Frames are counted as they come, while the requests below hang.
    std::atomic<int> units = 0;
    // Lets the reader thread be told to finish. Its reads are limited to 500 ms, so it notices the
    // change soon even when no frame comes.
    std::atomic<bool> reading = true;
    std::thread reader([&] {
        while (reading) {
            auto f = next_frame(*rx, 500ms);
            if (f && std::holds_alternative<frame::AccessUnit>(*f)) ++units;
        }
    });
    // The requests start once video is known to flow, so `before` is a count from a running
    // stream.
    ASSERT_TRUE(TunnelPhone::wait_for([&] { return units > 0; }));

    const int before = units;
    auto shot = block(tunnel_screenshot(phone.udid(), false));
    ASSERT_TRUE(shot.has_value());
    ASSERT_FALSE(shot->has_value());
    EXPECT_EQ(shot->error(), "tunnel take_screenshot: timed out after 10s");
    auto paste = block(handle->input(input::Text{"\xC3\xA9"}));
    ASSERT_FALSE(paste.has_value());
    EXPECT_EQ(paste.error(), "pasteboard SET: timed out after 10s");
    // Sampled right after the paste has failed, so that a larger count later proves a frame that
    // came after the time-out.
    const int after_paste = units;
    // No paste keystroke followed the unanswered write.
    EXPECT_TRUE(phone.events("key").empty());
    // The loop went on between and after the two requests: frames kept coming. The
    // frames between the two may be enough for the count, so a frame after the paste's
    // time-out is waited for too: the age read before the loop has read the video again
    // would be the time the paste took.
    ASSERT_TRUE(TunnelPhone::wait_for([&] { return units > before + 30 && units > after_paste; }, 10s));
    auto age = handle->frame_age();
    ASSERT_TRUE(age.has_value());
    // Had the loop been held up by the paste, the age would be near its ten seconds; under two
    // shows that video was read meanwhile.
    EXPECT_LT(*age, 2s);
    // A later key still works.
    EXPECT_TRUE(block(handle->input(input::Key{4})).has_value());
    reading = false;
    // The thread is joined before `wait_ended` reads from the same receiver, so there are never
    // two readers at once.
    reader.join();
    handle->stop();
    EXPECT_TRUE(wait_ended(*rx));
}

TEST(TunnelDevice, SilentScreenshotAndPasteboardTimeOutWhileVideoFlows) {
    run_inside("TunnelDeviceInside.SilentScreenshotAndPasteboardTimeOutWhileVideoFlows");
}

TEST(TunnelDeviceInside, ANonPngProbeAnswerMeansNoCrop) {
    INSIDE_ONLY();
    auto table = default_table();
    table["knobs"]["screenshot_format"] = "jpeg";
    TunnelPhone phone(table);
    ASSERT_TRUE(phone.ok());
    auto s = settings();
    // The probe is tried three times with this pause between attempts; the short value keeps the
    // test quick.
    s.probe_pause = 50ms;
    // The capture has to begin before the start, because the probe's lines are written while the
    // tunnel comes up.
    testing::internal::CaptureStderr();
    auto started = block(TunnelHandle::start(phone.udid(), true, s));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto rx = (*started)->take_frames();
    auto first = next_frame(*rx);
    (*started)->stop();
    EXPECT_TRUE(wait_ended(*rx));
    // Taken after the actor has ended, so its closing "stopped after" line is included, and before
    // the next assertion, so the capture is finished even if that one fails.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.has_value());
    // A failed probe does not fail the tunnel: the size is left out and the first frame is already
    // video.
    EXPECT_TRUE(std::holds_alternative<frame::AccessUnit>(*first)) << "no size without a PNG";
    EXPECT_NE(err.find("[tunnel] size probe attempt 1/3 failed: size probe: not a PNG with an IHDR"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[tunnel] size probe attempt 3/3 failed"), std::string::npos) << err;
    EXPECT_NE(err.find(phone.udid() + ": size probe failed (size probe: not a PNG with an IHDR) \u2014 no crop"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": stream up, entering main loop"), std::string::npos) << err;
    EXPECT_NE(err.find("[tunnel] first RTP: pt=123 (H.264)"), std::string::npos) << err;
    EXPECT_NE(err.find(": stopped after "), std::string::npos) << err;
}

TEST(TunnelDevice, ANonPngProbeAnswerMeansNoCrop) { run_inside("TunnelDeviceInside.ANonPngProbeAnswerMeansNoCrop"); }

}  // namespace tunnel_device_test
