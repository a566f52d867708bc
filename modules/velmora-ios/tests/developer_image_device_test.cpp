// Developer images against the stand-in iPhone: Developer Mode with its restart,
// mounting (classic and through TSS), and whole preparations from the fault mirror.
#include "velmora_ios/developer_image/cache.hpp"
#include "velmora_ios/developer_image/developer_mode.hpp"
#include "velmora_ios/developer_image/ensure.hpp"
#include "velmora_ios/developer_image/mount.hpp"
#include "velmora_ios/developer_image/progress.hpp"
#include "velmora_ios/device.hpp"

#include "developer_image/developer_image_internal.hpp"
#include "developer_image_support.hpp"
#include "iphone_fixture.hpp"
#include "peer_process.hpp"
#include "tss_endpoint.hpp"

#include "pellix/services/mobile_image_mounter.hpp"

#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <regex>

namespace developer_image_device_test {

namespace {

namespace di = velmora_ios::developer_image;
namespace fs = std::filesystem;
namespace vb = velmora_base;
namespace usbmuxd = pellix::usbmuxd;
using iphone_test::read_file;
using iphone_test::run;
using iphone_test::StandIn;
using iphone_test::TempDir;
using iphone_test::write_file;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using developer_image_test::recorder;

// Both strings are taken by value because this is a coroutine: its frame then owns them, and the
// task stays valid after the caller's temporaries are gone. A reference parameter could dangle
// once the task is suspended.
vb::Task<std::expected<di::ProviderPtr, std::string>> provider_at(std::string socket, std::string udid) {
    velmora_ios::device::DiscoveryOptions options;
    options.address = usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{socket});
    co_return co_await velmora_ios::device::provider_for(std::move(udid), options);
}

/// Real clock and timers, the stand-in's daemon, short pauses.
di::DeviceSeams seams_for(const StandIn& phone, fs::path cache = {}) {
    // Starts from the real seams and overrides a few fields, so the tests built on this run
    // against wall-clock time.
    auto s = di::DeviceSeams::real();
    s.provider_for = [socket = phone.socket_path()](std::string udid) { return provider_at(socket, std::move(udid)); };
    // Polling every 100 ms keeps the real-time tests short and still gives several checks within
    // the 1500 ms restart used below.
    s.presence_every = 100ms;
    s.state_every = 100ms;
    s.cache = std::move(cache);
    return s;
}

di::ProviderPtr provider(const StandIn& phone, std::string udid = StandIn::kUdid) {
    auto p = run(provider_at(phone.socket_path(), std::move(udid)));
    EXPECT_TRUE(p.has_value()) << p.error();
    return std::move(*p);
}

// Runs f with the process's stderr redirected and returns what was written. GoogleTest allows one
// stderr capture at a time, so f must not start another. Several tests drop the result and use
// this just to keep expected log lines out of the test output.
std::string stderr_of(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

// Deterministic bytes whose sequence differs from chunk to chunk. i * 31 alone repeats every 256
// bytes; i / 977 adds one more every 977 bytes. For example b[0] is 0, while b[65536] is 67,
// because 65536 * 31 is 0 modulo 256 and 65536 / 977 is 67. A repeated or swapped upload chunk
// therefore changes the digest.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    return b;
}

std::string hex(const Bytes& b) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += h[c >> 4];
        s += h[c & 15];
    }
    return s;
}

// ---------------------------------------------------------------------------------
// Developer Mode

TEST(DeveloperMode, ReadsOnOffOrNothing) {
    {
        StandIn phone(R"({"amfi_developer_mode": true})");
        ASSERT_TRUE(phone.ok());
        EXPECT_EQ(run(di::read_developer_mode(*provider(phone))), std::optional<bool>(true));
    }
    {
        StandIn phone(R"({})");
        ASSERT_TRUE(phone.ok());
        EXPECT_EQ(run(di::read_developer_mode(*provider(phone))), std::optional<bool>(false));
    }
    {
        // The canned reply stored under "3" is the one the status read receives. An unsuccessful
        // reply must give an empty optional, not false.
        StandIn phone(R"({"amfi_replies": {"3": {"success": false}}})");
        ASSERT_TRUE(phone.ok());
        auto p = provider(phone);
        // Starts as true so that an empty result proves the call assigned it.
        std::optional<bool> state = true;
        auto err = stderr_of([&] { state = run(di::read_developer_mode(*p)); });
        EXPECT_FALSE(state);
        EXPECT_NE(err.find("[ddi] developer mode status unavailable: "), std::string::npos) << err;
        EXPECT_NE(err.find("missing or false success key in developer mode status response"), std::string::npos) << err;
    }
    {
        // Here the service itself does not start, an earlier failure than the one above. The
        // caller gets the same empty result, and the log line alone tells the two apart.
        StandIn phone(R"({"start_service_error": "InvalidService"})");
        ASSERT_TRUE(phone.ok());
        auto p = provider(phone);
        std::optional<bool> state = true;
        auto err = stderr_of([&] { state = run(di::read_developer_mode(*p)); });
        EXPECT_FALSE(state);
        EXPECT_NE(err.find("[ddi] amfi unavailable: "), std::string::npos) << err;
    }
}

TEST(DeveloperMode, EnableWaitsOutTheRestartThenRefusesASecondTime) {
    StandIn phone(R"({"amfi_restart_ms": 1500})");
    ASSERT_TRUE(phone.ok());
    std::expected<void, velmora_base::Failure> r;
    auto err = stderr_of([&] { r = run(di::enable_developer_mode(StandIn::kUdid, seams_for(phone))); });
    ASSERT_TRUE(r) << r.error().text << "\n" << err;
    const std::string u = StandIn::kUdid;
    // Each line is looked up separately, so their presence and exact text are checked but not
    // their order.
    for (const std::string& line :
         {"[ddi] " + u + ": turning Developer Mode on at the user's request\n",
          "[ddi] " + u + ": Developer Mode enable accepted; waiting out the restart\n",
          "[ddi] " + u + ": restart confirmed\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    EXPECT_TRUE(di::enabled_already(u));
    EXPECT_EQ(phone.count(R"("request":{"action":2})"), 1u);

    // Already turned on in this run: nothing goes to the phone.
    const auto requests = phone.count("\"event\":\"amfi_request\"");
    // Fresh seams are passed, so the refusal has to come from the process-wide record behind
    // enabled_already and not from anything kept in the first call's seams.
    err = stderr_of([&] { r = run(di::enable_developer_mode(u, seams_for(phone))); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Developer Mode was already turned on for " + u +
                                  " in this run; if it still reads as off, it has to be flipped by hand");
    EXPECT_EQ(r.error().kind, velmora_base::FailureKind::device_error);
    // err was overwritten by the second call, so this shows that the opening line is logged before
    // the refusal is decided.
    EXPECT_NE(err.find("turning Developer Mode on at the user's request"), std::string::npos);
    EXPECT_EQ(phone.count("\"event\":\"amfi_request\""), requests);
}

TEST(DeveloperMode, PasscodeRefusalRevealsTheSwitch) {
    // The reply under "1" answers the enable request, so the phone rejects it before any restart
    // begins.
    StandIn phone(R"({"amfi_replies": {"1": {"Error": "DeviceHasPasscodeSet"}}})", false, {},
                  R"([{"udid": "PASSCODE-1", "device_id": 7}])");
    ASSERT_TRUE(phone.ok());
    std::expected<void, velmora_base::Failure> r;
    stderr_of([&] { r = run(di::enable_developer_mode("PASSCODE-1", seams_for(phone))); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the device has a passcode set, so it refuses the request from the host");
    EXPECT_EQ(r.error().kind, velmora_base::FailureKind::passcode_set);
    // Action 0 is the same request that reveal_developer_mode sends in the next test. After a
    // passcode refusal it must go out once, so that the user can find the switch on the phone.
    EXPECT_EQ(phone.count(R"("request":{"action":0})"), 1u);
    // A refused attempt must not be recorded, or a retry after removing the passcode would be
    // turned away as already enabled.
    EXPECT_FALSE(di::enabled_already("PASSCODE-1"));
}

TEST(DeveloperMode, RevealAnswersOrNamesTheDevice) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto r = run(di::reveal_developer_mode(StandIn::kUdid, seams_for(phone)));
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(phone.count(R"("request":{"action":0})"), 1u);
    // A udid the daemon does not list fails at the provider lookup, and the error must carry that
    // udid as its prefix.
    auto missing = run(di::reveal_developer_mode("NOPE", seams_for(phone)));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("device NOPE: ")) << missing.error();
}

/// Presence from a script on a virtual clock: each check takes the next answer
/// (the last one repeats); sleeping moves the clock.
struct Script {
    // Must hold at least one answer, because the provider lambda reads front() without checking
    // for an empty queue.
    std::deque<bool> present;
    // Starts at the clock's epoch, so time_since_epoch() is directly the virtual time elapsed.
    std::chrono::steady_clock::time_point now{};
    int checks = 0;

    // The lambdas capture this, so the Script must outlive the seams and stay at the same address.
    // Fields not set here, the check interval among them, keep their DeviceSeams defaults, and the
    // expected times in the table depend on those.
    di::DeviceSeams seams() {
        di::DeviceSeams s;
        s.now = [this] { return now; };
        // This lambda is itself a coroutine and reaches this through its closure, so the seams
        // object holding it has to live until the task finishes. The test keeps the seams in a
        // named local for that reason.
        s.sleep = [this](std::chrono::steady_clock::duration d) -> vb::Task<void> {
            now += d;
            co_return;
        };
        s.provider_for = [this](std::string) -> vb::Task<std::expected<di::ProviderPtr, std::string>> {
            ++checks;
            bool here = present.front();
            // The last answer is kept, so {true} means present forever and a trailing false means
            // gone for good.
            if (present.size() > 1) present.pop_front();
            if (!here) co_return std::unexpected(std::string("not found"));
            // An empty provider counts as present. wait_for_restart may therefore look at whether
            // a provider was returned, but must not use it.
            co_return di::ProviderPtr{};
        };
        return s;
    }
};

TEST(DeveloperMode, RestartWaitsOnAVirtualClock) {
    using namespace std::chrono;
    struct Row {
        std::deque<bool> present;
        std::string error;  // empty: success
        // Expected virtual time at the end. The first row's 4 s fit checks at 0 s (present), 2 s
        // and 4 s (missing), with the look for the return following at once without another pause.
        // In the second row the consecutive misses fall at 8 s and 10 s, hence 10 s.
        seconds elapsed;
    };
    const Row rows[] = {
        // Gone after two misses, back at the next check.
        {{true, false, false, true}, "", 4s},
        // A single miss resets: misses must be consecutive.
        {{false, true, false, true, false, false, true}, "", 10s},
        // Never leaves: 60 s of checks every 2 s.
        {{true}, "the device never restarted; Developer Mode was not applied", 62s},
        // Leaves and never returns: 180 s counted from the second miss.
        {{false, false, false}, "the device did not come back after its restart", 182s},
    };
    for (const auto& row : rows) {
        // A new Script per row puts the clock back to zero and the check sequence back to its
        // start.
        Script script{row.present};
        auto seams = script.seams();
        auto r = run(di::wait_for_restart("U", seams));
        if (row.error.empty()) EXPECT_TRUE(r) << r.error();
        else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), row.error);
        }
        EXPECT_EQ(duration_cast<seconds>(script.now.time_since_epoch()), row.elapsed);
    }
}

// ---------------------------------------------------------------------------------
// Mounting

TEST(DeveloperImageMount, ClassicUploadsInChunksAfterARefusedUnmount) {
    TempDir uploads;
    StandIn phone(R"({"mounter_upload_dir": ")" + uploads.path().string() + R"("})");
    ASSERT_TRUE(phone.ok());
    // The recorder is shared between tests, and take() empties it. Discarding earlier values here
    // lets the exact comparison below see this mount alone.
    recorder().take();
    // Larger than one 65,536-byte chunk and smaller than two, so the upload ends on a partial
    // chunk.
    const Bytes image = pattern(100'000);
    // The final true marks the image as downloaded and must come back in the closing done("16.7",
    // true) report.
    di::Bundle bundle{di::ClassicImage{"16.7", image, Bytes{1, 2, 3}, true}};
    std::expected<void, std::string> r;
    auto err = stderr_of([&] { r = run(di::mount(*provider(phone), bundle)); });
    ASSERT_TRUE(r) << r.error();
    // Nothing was mounted: the unmount is refused once and the mounter reconnected.
    EXPECT_NE(err.find("[ddi] unmount /Developer: "), std::string::npos) << err;
    EXPECT_NE(err.find("; reconnecting the mounter\n"), std::string::npos) << err;
    // Progress counts whole chunks: 100,000 bytes need two, so the total is 2 * 65,536 = 131,072.
    // The last chunk carries just 34,464 bytes but still moves the count to the full total. The
    // opening (0, 0) is sent before any size is reported.
    EXPECT_EQ(recorder().take(), (std::vector<di::ImageProgress>{
                                     di::ImageProgress::mounting(0, 0), di::ImageProgress::mounting(65'536, 131'072),
                                     di::ImageProgress::mounting(131'072, 131'072), di::ImageProgress::done("16.7", true)}));
    EXPECT_NE(phone.count(hex(pellix::services::mobile_image_mounter::sha384(image))), 0u);

    // Mounted now: the next mount's unmount goes through, no line.
    err = stderr_of([&] { r = run(di::mount(*provider(phone), bundle)); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(err.find("reconnecting the mounter"), std::string::npos) << err;
}

TEST(DeveloperImageMount, EcidAndIdentity) {
    // The phone reports board and chip as decimal integers: 33040 is 0x8110 and 12 is 0x0C.
    // UniqueChipID is also listed under session_only, and reading it must succeed all the same.
    StandIn phone(
        R"({"values": {"UniqueChipID": 4242, "BoardId": 12, "ChipID": 33040, "ProductType": "iPhone14,2"},)"
        R"( "session_only": ["UniqueDeviceID", "UniqueChipID"]})");
    ASSERT_TRUE(phone.ok());
    auto p = provider(phone);
    auto ecid = run(di::unique_chip_id(*p));
    ASSERT_TRUE(ecid) << ecid.error();
    EXPECT_EQ(*ecid, 4242u);
    // Board and chip are printed as four uppercase hex digits, so 12 is padded to 0x000C. The
    // missing-identity error further down embeds this same text.
    EXPECT_EQ(run(di::identity_of(*p)), "iPhone14,2, board 0x000C, chip 0x8110");

    // A numeric string is rejected and not parsed, so a value of the wrong type gives an error
    // instead of a guessed ECID.
    StandIn text_ecid(R"({"values": {"UniqueChipID": "4242"}})");
    ASSERT_TRUE(text_ecid.ok());
    EXPECT_EQ(run(di::unique_chip_id(*provider(text_ecid))).error(), "UniqueChipID is not a number");

    StandIn refusing("{}", false, {}, std::string(R"([{"udid": ")") + StandIn::kUdid +
                                          R"(", "device_id": 7, "lockdown": "refuse"}])");
    ASSERT_TRUE(refusing.ok());
    // identity_of returns plain text for use in messages, so a refused connection gives a fallback
    // phrase and no error of its own.
    EXPECT_EQ(run(di::identity_of(*provider(refusing))), "device ids unavailable");
}

// A build manifest with one identity for board 12 and chip 0x8110 (the stand-in's).
Bytes build_manifest(std::string board = "0x0C", std::string chip = "0x8110") {
    // The manifest holds board and chip as hex text while the phone reports integers, so they have
    // to be compared by value: "0x0C" matches 12 and "0x8110" matches 33040. The trust cache entry
    // carries a request rule and the disk image entry an empty Info, which covers both shapes in
    // one manifest.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>ProductBuildVersion</key><string>22A3354</string><key>BuildIdentities</key><array><dict>"
        "<key>ApBoardID</key><string>" + board + "</string><key>ApChipID</key><string>" + chip + "</string>"
        "<key>Info</key><dict><key>RestoreBehavior</key><string>Erase</string></dict>"
        "<key>Manifest</key><dict>"
        "<key>LoadableTrustCache</key><dict><key>Digest</key><data>AQI=</data><key>Info</key><dict>"
        "<key>RestoreRequestRules</key><array><dict><key>Conditions</key><dict><key>ApRawProductionMode</key><true/>"
        "</dict><key>Actions</key><dict><key>EPRO</key><true/></dict></dict></array>"
        "</dict><key>Trusted</key><true/></dict>"
        "<key>PersonalizedDMG</key><dict><key>Digest</key><data>AwQ=</data><key>Info</key><dict/>"
        "<key>Trusted</key><true/></dict>"
        "</dict></dict></array></dict></plist>";
    return Bytes(xml.begin(), xml.end());
}

TEST(DeveloperImageMount, PersonalizedThroughTssAndWithoutIdentity) {
    tss_test::Endpoint tss;
    ASSERT_TRUE(tss.ok());
    StandIn phone(R"({"values": {"UniqueChipID": 4242, "BoardId": 12, "ChipID": 33040, "ProductType": "iPhone14,2"}})");
    ASSERT_TRUE(phone.ok());
    recorder().take();
    const Bytes image = pattern(70'000);
    // Bytes{5} is a single byte of value 5, not five bytes. The trailing false says the image was
    // not downloaded, and it reappears in the final done report.
    di::Bundle bundle{di::PersonalizedImage{"22A3354", image, Bytes{5}, build_manifest(), false}};
    std::expected<void, std::string> r;
    stderr_of([&] { r = run(di::mount(*provider(phone), bundle)); });
    ASSERT_TRUE(r) << r.error();
    auto values = recorder().take();
    // Guards front() and back() below. Just the two ends are compared here; the chunk-by-chunk
    // values are pinned down in the classic test.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), di::ImageProgress::mounting(0, 0));
    EXPECT_EQ(values.back(), di::ImageProgress::done("22A3354", false));
    EXPECT_NE(phone.count(hex(pellix::services::mobile_image_mounter::sha384(image))), 0u);

    // Same image, but the single identity is now for board 0x01 and chip 0x8140, while the phone
    // has 0x000C and 0x8110. No identity matches, and the error must quote the phone's ids, not
    // the manifest's.
    di::Bundle other{di::PersonalizedImage{"22A3354", image, Bytes{5}, build_manifest("0x01", "0x8140"), false}};
    stderr_of([&] { r = run(di::mount(*provider(phone), other)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "mount /System/Developer: the developer image has no build identity for this device (iPhone14,2, board "
              "0x000C, chip 0x8110), so it predates this model - a newer DDI is needed (VELMORA_DDI_BASE can point at "
              "one)");
}

// ---------------------------------------------------------------------------------
// Whole preparations

class Mirror {
public:
    Mirror() {
        // The served directory is created before the server process that receives it as --root is
        // started.
        fs::create_directories(root());
        vb::Command cmd{.program = "/usr/bin/python3",
                        .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/mirror.py", "--root", root().string(),
                                 "--log", (dir_.path() / "log.jsonl").string()}};
        peer_ = std::make_unique<PeerProcess>(cmd);
    }
    bool ok() const { return peer_->ok(); }
    fs::path root() const { return dir_.path() / "root"; }
    // The port is read from the running peer, so the base is meaningful only after ok() has
    // returned true.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_->port()) + "/ok"; }
    // Stores a file under the served root, creating parent directories first. rel is the path the
    // code under test is expected to request below base().
    void put(const std::string& rel, std::string_view content) const {
        fs::create_directories((root() / rel).parent_path());
        write_file(root() / rel, content);
    }

private:
    // Order matters: members are destroyed in reverse, so the server process goes before the
    // directory it serves and logs into. dir_ must also be ready before the constructor body calls
    // root().
    TempDir dir_;
    std::unique_ptr<PeerProcess> peer_;
};

// Sets an environment variable for one scope and leaves it unset afterwards. The name is kept as a
// pointer, so it has to outlive the guard; a string literal does. setenv copies the value, so a
// temporary is fine there.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvGuard() { ::unsetenv(name_); }

private:
    const char* name_;
};

TEST(EnsureDeveloperImage, ClassicDownloadedThenCooldownThenCached) {
    Mirror mirror;
    ASSERT_TRUE(mirror.ok());
    // Placed after the mirror, so the variable is cleared before the server it points to is gone.
    EnvGuard env("VELMORA_DDI_BASE", mirror.base());
    mirror.put("DeveloperDiskImages/16.7/DeveloperDiskImage.dmg", std::string(70'000, 'd'));
    mirror.put("DeveloperDiskImages/16.7/DeveloperDiskImage.dmg.signature", "signature");
    TempDir cache;
    const std::string devices = R"([{"udid": "ENSURE-A", "device_id": 7}, {"udid": "ENSURE-B", "device_id": 8}])";
    StandIn phone(R"({"amfi_developer_mode": true})", false, {}, devices);
    ASSERT_TRUE(phone.ok());
    recorder().take();

    std::expected<di::Prepared, di::EnsureError> r;
    stderr_of([&] { r = run(di::ensure(std::string("16.7"), "ENSURE-A", seams_for(phone, cache.path()))); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->label, "16.7");
    EXPECT_TRUE(r->downloaded);
    auto values = recorder().take();
    // A lower bound, because the number of download reports in the middle is not fixed. Only the
    // first and last reports are compared exactly.
    ASSERT_GE(values.size(), 4u);
    EXPECT_EQ(values.front(), di::ImageProgress::checking());
    EXPECT_EQ(values.back(), di::ImageProgress::done("16.7", true));

    // The same phone right after: the cooldown, and nothing reported.
    r = run(di::ensure(std::string("16.7"), "ENSURE-A", seams_for(phone, cache.path())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, di::EnsureError::Kind::Cooldown);
    // The seconds since the first preparation: more than none on a loaded machine.
    EXPECT_TRUE(std::regex_search(r.error().text(),
                                  std::regex("^this device's developer image was prepared [0-9]+s ago; waiting ")))
        << r.error().text();
    // Not even a checking report may appear, so the cooldown has to be decided before progress
    // starts.
    EXPECT_TRUE(recorder().take().empty());

    // Another phone finds the image in the cache.
    stderr_of([&] { r = run(di::ensure(std::string("16.7"), "ENSURE-B", seams_for(phone, cache.path()))); });
    ASSERT_TRUE(r) << r.error().text();
    // The mirror is still running and could serve the image again, so the cache hit is proved by
    // this flag and by the missing downloading stage, not by a failed download.
    EXPECT_FALSE(r->downloaded);
    values = recorder().take();
    for (const auto& v : values) EXPECT_NE(v.stage, di::ImageProgress::Stage::downloading);
    EXPECT_EQ(values.back(), di::ImageProgress::done("16.7", false));
}

TEST(EnsureDeveloperImage, DeveloperModeOffDoesNotMark) {
    StandIn phone("{}", false, {}, R"([{"udid": "ENSURE-OFF", "device_id": 7}])");
    ASSERT_TRUE(phone.ok());
    TempDir cache;
    recorder().take();
    // The second round is the real check. Had the first one marked the device as prepared, this
    // would end in Cooldown with no report instead of DeveloperModeOff after a checking report.
    for (int i = 0; i < 2; ++i) {
        auto r = run(di::ensure(std::nullopt, "ENSURE-OFF", seams_for(phone, cache.path())));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, di::EnsureError::Kind::DeveloperModeOff);
        // Checking is the sole report: with Developer Mode off the run ends before any download or
        // mount.
        EXPECT_EQ(recorder().take(), std::vector<di::ImageProgress>{di::ImageProgress::checking()});
    }
    EXPECT_FALSE(di::prepared_recently("ENSURE-OFF"));
    auto gone = run(di::ensure(std::nullopt, "ENSURE-NONE", seams_for(phone, cache.path())));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text().starts_with("device ENSURE-NONE: ")) << gone.error().text();
}

TEST(EnsureDeveloperImage, PersonalizedFromTheCacheChecksBoardAndChip) {
    TempDir cache;
    // No mirror is set up in this test, so the three files written here must be enough for a
    // personalized preparation. The directory name is the build that later comes back as the
    // label.
    fs::create_directories(cache.path() / "22A3354");
    const Bytes manifest = build_manifest();
    write_file(cache.path() / "22A3354" / "BuildManifest.plist", std::string(manifest.begin(), manifest.end()));
    write_file(cache.path() / "22A3354" / "Image.dmg", "image");
    write_file(cache.path() / "22A3354" / "Image.trustcache", "tc");
    {
        // BoardId is the string "12" here, not the number. It must be refused as a device error
        // instead of being converted.
        StandIn phone(R"({"amfi_developer_mode": true, "values": {"BoardId": "12", "ChipID": 33040}})", false, {},
                      R"([{"udid": "ENSURE-TEXT", "device_id": 7}])");
        ASSERT_TRUE(phone.ok());
        std::expected<di::Prepared, di::EnsureError> r;
        stderr_of([&] { r = run(di::ensure(std::nullopt, "ENSURE-TEXT", seams_for(phone, cache.path()))); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, di::EnsureError::Kind::Device);
        EXPECT_EQ(r.error().text(), "BoardId is not an integer");
    }
    {
        // The endpoint is needed only in this half: the case above fails on the phone's ids
        // without one.
        tss_test::Endpoint tss;
        ASSERT_TRUE(tss.ok());
        // A udid different from the one above keeps this run independent of anything remembered
        // about that device. Board and chip now match the manifest's 0x0C and 0x8110, so its
        // identity can be chosen.
        StandIn phone(R"({"amfi_developer_mode": true, "values": {"BoardId": 12, "ChipID": 33040, "UniqueChipID": 7}})",
                      false, {}, R"([{"udid": "ENSURE-P", "device_id": 7}])");
        ASSERT_TRUE(phone.ok());
        std::expected<di::Prepared, di::EnsureError> r;
        stderr_of([&] { r = run(di::ensure(std::nullopt, "ENSURE-P", seams_for(phone, cache.path()))); });
        ASSERT_TRUE(r) << r.error().text();
        // No version was passed in, so the label has to come from the cached build.
        EXPECT_EQ(r->label, "22A3354");
        EXPECT_FALSE(r->downloaded);
    }
}

}  // namespace

}  // namespace developer_image_device_test
