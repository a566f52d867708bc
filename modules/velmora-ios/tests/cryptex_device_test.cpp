// The Cryptex developer image installed through the stand-in phone's tunnel: the
// stand-in iPhone's CoreDeviceProxy, the kernel behind TUN, the CoreDevice stand-in's
// RSD table and cryptexd (testing/remotexpc/cryptexd_service.cpp), and the stand-in
// TSS service. What reached the device is read back from the stand-in's log and from
// the raw bytes it kept of every payload stream. Needs root (the tunnel's TUN device
// in a namespace of its own).
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/ensure.hpp"
#include "velmora_ios/developer_image/progress.hpp"
#include "velmora_ios/device.hpp"

#include "developer_image_support.hpp"
#include "tss_endpoint.hpp"
#include "tunnel_stand_in.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/byte_order.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cryptex_device_test {

namespace {

namespace di = velmora_ios::developer_image;
namespace cx = velmora_ios::cryptex;
namespace vb = velmora_base;
namespace plist = pellix::plist;
using namespace iphone_test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using developer_image_test::recorder;

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body;
// inside a helper the test itself would carry on.
#define ROOT_ONLY() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the tunnel's TUN device"

constexpr const char* kService = "com.apple.security.cryptexd.remote";
constexpr const char* kBuild = "23A5300";

// Lower-case hex, high half of each byte first, always 64 characters. A byte of 0x0a is written
// "0a", so leading zeros are kept.
std::string sha256_hex(std::span<const std::uint8_t> data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), md);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Repeatable test bytes that depend on position. The i / 4099 term shifts the sequence at each
// multiple of 4099, so it does not simply repeat every 256 bytes: with seed 31, byte 4099 is 94
// where the product alone gives 93. Lost or swapped frames therefore change the hash.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * seed + i / 4099);
    return b;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// A property list written by Python's plistlib from its JSON form.
plist::Value plist_of(const Json& json) {
    TempDir dir;
    vb::Command cmd{.program = "/usr/bin/python3",
                    .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/manifest.py",
                             (dir.path() / "p.plist").string(), "xml", json.dump()}};
    cmd.in = vb::Stdio::null;
    // Waits for the script to finish, since its output file is read next.
    auto status = vb::block_on(vb::run_status(cmd));
    EXPECT_TRUE(status && status->success());
    auto value = plist::from_bytes(bytes_of(read_file(dir.path() / "p.plist")));
    EXPECT_TRUE(value.has_value());
    // On failure the test is already marked as failed; the empty dictionary just lets the caller
    // continue.
    return value ? std::move(*value) : plist::Value(plist::Dictionary{});
}

/// The Cryptex build identity of a developer image manifest.
Json identity_json() {
    // Builds one manifest entry; the path is relative to the image's folder on the mirror, as the
    // ensure test lays the files out.
    auto entry = [](const std::string& path, const std::string& digest) {
        return Json{{"Digest", {{"$data", digest}}}, {"Info", {{"Path", path}, {"Personalize", true}}}};
    };
    // Several of these values are expected again in the install request: subtype 2, nonce domain
    // 2, the two versions and the product-class flag. Changing one here means changing the
    // expected text there. 33040 is chip 0x8110.
    return Json{{"Info", {{"Variant", "macOS Customer Developer Disk Image Cryptex"}, {"BuildNumber", kBuild}}},
                {"Cryptex1,ChipID", 33040},
                {"Cryptex1,ProductClass", 1},
                {"Cryptex1,Type", 3},
                {"Cryptex1,SubType", 2},
                {"Cryptex1,UseProductClass", true},
                {"Cryptex1,NonceDomain", 2},
                {"Cryptex1,Version", "23.0.0"},
                {"Cryptex1,PreauthorizationVersion", "1.0"},
                {"Manifest",
                 {{"Cryptex1,GenericDmg", entry("Cryptex/image.dmg", "0a0b")},
                  {"Cryptex1,GenericTrustCache", entry("Cryptex/image.trustcache", "0c0d")},
                  {"Cryptex1,CryptexInfoPlist", entry("Cryptex/Info.plist", "0e0f")},
                  {"Cryptex1,GenericVolume", entry("Cryptex/root_hash", "1011")}}}};
}

/// Assets whose image spans many DATA frames and does not end on a frame boundary;
/// the root hash is empty (an empty payload still gets its stream).
cx::CryptexAssets assets() {
    cx::CryptexAssets a;
    a.build = kBuild;
    a.identity = *plist_of(identity_json()).as_dictionary();
    // 300007 bytes are 18 full frames of 16384 and a last one of 5095. Sizes and content reappear
    // in the install request, so they must stay in step with it.
    a.image = pattern(300'007, 31);
    a.trust_cache = pattern(1'000, 7);
    a.info = bytes_of("<plist><dict/></plist>");
    return a;
}

/// The ticket the stand-in TSS signs for the stand-in cryptexd's default chip
/// (chip 0x8110, ECID 4242): "IM4M-cryptex-" and the hex of the 16-byte UDID.
const std::string kTicket = "IM4M-cryptex-00000000000081100000000000001092";

/// A stand-in iOS 17 phone whose tunnel's RSD table lists cryptexd (unless
/// `with_cryptexd` is false) with these knobs. Its usbmuxd listens in its folder.
class Phone {
public:
    // The knobs shape the CoreDevice side, the faults shape the phone itself, and devices
    // optionally lists several udids. The device's configuration is written to a file first
    // because its command line refers to that file.
    explicit Phone(Json knobs = Json::object(), Json faults = Json::object(), bool with_cryptexd = true,
                   std::string devices = {}) {
        OPENSSL_init_ssl(0, nullptr);
        Json table = {{"rsd_port", 58783}, {"services", Json::object()}, {"knobs", knobs}};
        // Leaving this entry out makes a phone whose tunnel works but which does not offer the
        // service.
        if (with_cryptexd) table["services"][kService] = {{"port", 50610}, {"handler", "cryptexd"}};
        // Listed in either case, so the service table is not empty even without cryptexd.
        table["services"]["com.apple.mobile.lockdown.remote.trusted"] = {{"port", 50560}};
        write_file(dir_.path() / "table.json", table.dump());
        Json device = {{"argv",
                        {VELMORA_COREDEVICE_STAND_IN, "--config", (dir_.path() / "table.json").string(), "--address",
                         "{device}", "--log", (dir_.path() / "device.jsonl").string()}},
                       {"ready", "READY"}};
        // Hands the phone the command line of the device process to be used behind its tunnel.
        // This overwrites any such entry the caller put in faults.
        faults["cdtunnel_peer_config"] = {{"servers", Json::array({device})}};
        phone_ = std::make_unique<StandIn>(faults.dump(), false, (dir_.path() / "usbmuxd").string(), devices);
    }
    bool ok() const { return phone_->ok(); }

    // A failed lookup marks the test as failed and returns null.
    di::ProviderPtr provider(std::string udid = StandIn::kUdid) const {
        auto p = run(provider_for(std::move(udid)));
        EXPECT_TRUE(p.has_value()) << p.error();
        return p ? std::move(*p) : nullptr;
    }
    // A coroutine that reads phone_ through this, so the Phone must outlive the returned task. The
    // udid is taken by value so that the coroutine owns it.
    vb::Task<std::expected<di::ProviderPtr, std::string>> provider_for(std::string udid) const {
        velmora_ios::device::DiscoveryOptions options;
        options.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone_->socket_path()});
        co_return co_await velmora_ios::device::provider_for(std::move(udid), options);
    }

    /// The device's events, each a JSON object, in the order they were logged.
    std::vector<Json> events(std::string_view name = {}) const {
        // Reads the whole log afresh on each call, so repeated calls see events added in between.
        // An empty name selects all events.
        std::vector<Json> out;
        std::istringstream in(read_file(dir_.path() / "device.jsonl"));
        for (std::string line; std::getline(in, line);) {
            // Parsing without exceptions turns a broken line, such as one still being written,
            // into a discarded value that is skipped.
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && (name.empty() || j.value("event", "") == name)) out.push_back(std::move(j));
        }
        return out;
    }

private:
    // Members are destroyed in reverse order, so the phone goes away before the folder that holds
    // its socket, table and log. Keep dir_ first.
    TempDir dir_;
    std::unique_ptr<StandIn> phone_;
};

// Captures what is written to stderr while f runs. GoogleTest allows one such capture at a time,
// so calls must not be nested.
std::string stderr_of(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

/// The 24-byte XPC wrapper at the head of a payload stream, read from the raw bytes:
/// magic and flags (32-bit little endian), body length and message id (64-bit).
struct Wrapper {
    std::uint32_t magic = 0;
    std::uint32_t flags = 0;
    std::uint64_t body_length = 0;
    std::uint64_t message_id = 0;
};

std::uint64_t load_le64(const std::uint8_t* p) {
    // The low word comes first. Each half is widened to 64 bits before the shift, which on 32 bits
    // would be undefined.
    return std::uint64_t{vb::load_le32(p)} | std::uint64_t{vb::load_le32(p + 4)} << 32;
}

Wrapper wrapper_of(const Bytes& raw) {
    // A stream too short for a wrapper gives all zeros, which then fails the magic check instead
    // of reading past the end.
    if (raw.size() < 24) return {};
    return {vb::load_le32(raw.data()), vb::load_le32(raw.data() + 4), load_le64(raw.data() + 8),
            load_le64(raw.data() + 16)};
}

/// Every payload stream of the install as the device saw it, in the order opened.
struct Stream {
    std::uint32_t id = 0;
    Wrapper wrapper;
    Bytes payload;
    // The largest DATA frame seen on the stream and the number of frames; they show how the sender
    // cut the payload, which the joined bytes cannot.
    std::size_t max_data = 0;
    std::size_t data_frames = 0;
    bool ended = false;
};

// Joins two sources: the logged event gives the stream's id and frame figures, and the file it
// names gives the raw bytes, which are split after the 24-byte wrapper.
std::vector<Stream> streams_of(const Phone& phone) {
    std::vector<Stream> out;
    for (const auto& e : phone.events("cryptexd_transfer")) {
        Stream s;
        s.id = e["stream"].get<std::uint32_t>();
        s.max_data = e["max_data"].get<std::size_t>();
        s.data_frames = e["data_frames"].get<std::size_t>();
        s.ended = e["ended"].get<bool>();
        const Bytes raw = bytes_of(read_file(e["file"].get<std::string>()));
        s.wrapper = wrapper_of(raw);
        // For a shorter file the payload stays empty, in line with the zeroed wrapper.
        if (raw.size() >= 24) s.payload.assign(raw.begin() + 24, raw.end());
        out.push_back(std::move(s));
    }
    return out;
}

/// Checks the five payload streams against the assets: streams 5 to 13, each with a
/// file-transfer wrapper carrying its message id and no body, then the payload; DATA
/// frames never above `frame_limit`.
void expect_payloads(const Phone& phone, const cx::CryptexAssets& a, std::size_t frame_limit) {
    const auto streams = streams_of(phone);
    // A failed ASSERT leaves this helper only, not the calling test, but it does keep the loop
    // below from indexing streams that are not there.
    ASSERT_EQ(streams.size(), 5u);
    const Bytes ticket = bytes_of(kTicket);
    // The order is that of the file_transfer numbers 1 to 5 in the install request. The ticket is
    // not part of the assets: it comes from the signing service during the install.
    const Bytes* payloads[] = {&a.image, &a.trust_cache, &ticket, &a.info, &a.root_hash};
    for (std::size_t k = 0; k < 5; ++k) {
        const Stream& s = streams[k];
        SCOPED_TRACE("transfer " + std::to_string(k + 1));
        // HTTP/2 clients open odd-numbered streams, so the five payloads use 5, 7, 9, 11 and 13.
        EXPECT_EQ(s.id, 5 + 2 * k);
        EXPECT_TRUE(s.ended);
        EXPECT_EQ(s.wrapper.magic, 0x29B00B92u);
        EXPECT_EQ(s.wrapper.flags, 0x100001u);
        EXPECT_EQ(s.wrapper.body_length, 0u);
        EXPECT_EQ(s.wrapper.message_id, k + 1);
        EXPECT_EQ(s.payload.size(), payloads[k]->size());
        // Comparing digests keeps a failure message short where the image's 300007 bytes would
        // flood it.
        EXPECT_EQ(sha256_hex(s.payload), sha256_hex(*payloads[k]));
        EXPECT_LE(s.max_data, frame_limit);
    }
    // The wrapper, the payload's frames, and the closing empty frame.
    EXPECT_GE(streams[0].data_frames, 2 + (a.image.size() + frame_limit - 1) / frame_limit);
}

// Pairs each request with the number of the connection it came on, in log order, so a test can
// check both the sequence and the use of separate connections.
std::vector<std::pair<int, std::string>> routines_of(const Phone& phone) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : phone.events("cryptexd_request"))
        out.emplace_back(e["connection"].get<int>(), e["routine"].get<std::string>());
    return out;
}

}  // namespace

TEST(CryptexInstallOnDevice, RoutinesTransfersAndTheCheckInOrder) {
    ROOT_ONLY();
    tss_test::Endpoint tss;
    ASSERT_TRUE(tss.ok());
    // An empty dictionary ahead of every reply: the client passes over it.
    Phone phone(Json::parse(R"({"cryptexd_empty_first": true})"));
    ASSERT_TRUE(phone.ok());
    const auto a = assets();
    // Takes out whatever earlier tests left, so the later take() holds this install's progress
    // alone.
    recorder().take();
    std::expected<void, std::string> r;
    // Only the install runs under the capture; its result is kept outside so that a failure can
    // print both the error and the log.
    const auto err = stderr_of([&] { r = run(cx::install(*phone.provider(), a)); });
    ASSERT_TRUE(r) << r.error() << "\n" << err;
    EXPECT_NE(err.find("[ddi-cryptex] chip instance ok, nonce domain 2, nonce 32B\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ddi-cryptex] installed com.apple.MobileAsset.DDI (build 23A5300)\n"), std::string::npos)
        << err;
    // The installer itself reports a single progress value, and it has no byte counts.
    EXPECT_EQ(recorder().take(), std::vector<di::ImageProgress>{di::ImageProgress::mounting(0, 0)});

    // Four connections, one routine each.
    EXPECT_EQ(routines_of(phone), (std::vector<std::pair<int, std::string>>{{1, "read-personalization-id"},
                                                                          {2, "get-nonce"},
                                                                          {3, "install"},
                                                                          {4, "copy-installed"}}));
    const auto requests = phone.events("cryptexd_request");
    for (const auto& q : requests) {
        EXPECT_EQ(q["keys"], Json::array({"routine", "argv"}));
        // AlwaysSet, DataFlag and WantingReply.
        EXPECT_EQ(q["flags"].get<std::uint32_t>(), 0x10101u);
    }
    EXPECT_EQ(requests[0]["argv"], Json::object());
    // The log tags each integer with its wire type, so a signed value where an unsigned one
    // belongs would fail here.
    EXPECT_EQ(requests[1]["argv"].dump(), R"({"nonce-domain-handle":{"u64":2}})");
    // Compared as text, so key order counts as well as values. The sizes follow from the assets:
    // 300007 and 1000 bytes, a ticket of 13 + 32 = 45 characters, an info text of 22, and 0 for
    // the empty root hash.
    EXPECT_EQ(requests[2]["argv"].dump(),
              R"({"auth":{"u64":0},"client-version":{"u64":3},)"
              R"("cryptex1-properties":{"Cryptex1,UseProductClass":true,"MountedCryptex":false,)"
              R"("Cryptex1,SubType":{"u64":2},"Cryptex1,NonceDomain":{"u64":2},"Cryptex1,Version":"23.0.0",)"
              R"("Cryptex1,PreauthorizationVersion":"1.0"},"image-type-index":{"i64":10},)"
              R"("nonce-persistence":{"u64":1},"persistence":{"u64":2},)"
              R"("image":{"file_transfer":1,"data":{"s":{"u64":300007}}},)"
              R"("trustcache":{"file_transfer":2,"data":{"s":{"u64":1000}}},)"
              R"("im4m":{"file_transfer":3,"data":{"s":{"u64":45}}},)"
              R"("info":{"file_transfer":4,"data":{"s":{"u64":22}}},)"
              R"("volumehash":{"file_transfer":5,"data":{"s":{"u64":0}}}})");
    EXPECT_EQ(requests[3]["argv"], Json::object());

    // The device's default window lets whole frames through.
    expect_payloads(phone, a, 16'384);
    // expect_payloads only sets an upper limit; this shows that frames of the full size were
    // really sent.
    EXPECT_EQ(streams_of(phone)[0].max_data, 16'384u);

    // Connections 1 and 2 end before the next one starts; 3 is open while 4 runs.
    EXPECT_EQ(requests[1]["others_open"], Json::array());
    EXPECT_EQ(requests[2]["others_open"], Json::array());
    // The install connection has to remain open while the check runs on its own connection;
    // closing it early would leave this list empty.
    EXPECT_EQ(requests[3]["others_open"], Json::array({3}));

    // The TSS request carried the nonce from byte 2 of the blob.
    const auto tss_log = Json::parse(tss.log().substr(0, tss.log().find('\n')));
    // Takes the first logged request; the service found nothing to object to in it.
    EXPECT_EQ(tss_log["problems"], Json::array());
    // The 32 bytes 0xA0 to 0xBF that the phone hands out by default.
    std::string nonce;
    for (int i = 0; i < 32; ++i) nonce += static_cast<char>(0xA0 + i);
    EXPECT_EQ(tss_log["request"]["Cryptex1,Nonce"]["$data"], vb::base64_encode(nonce));
}

// A nonce of length zero is not an error: the install runs to its end and sends the same five
// payloads.
TEST(CryptexInstallOnDevice, AnEmptyNonceGoesOn) {
    ROOT_ONLY();
    tss_test::Endpoint tss;
    ASSERT_TRUE(tss.ok());
    // A 6-byte blob whose length is 0.
    Phone phone(Json::parse(R"({"cryptexd_nonce_blob": "abcd00000000"})"));
    ASSERT_TRUE(phone.ok());
    const auto a = assets();
    std::expected<void, std::string> r;
    const auto err = stderr_of([&] { r = run(cx::install(*phone.provider(), a)); });
    ASSERT_TRUE(r) << r.error() << "\n" << err;
    EXPECT_NE(err.find("nonce domain 2, nonce 0B\n"), std::string::npos) << err;
    expect_payloads(phone, a, 16'384);
}

TEST(CryptexInstallOnDevice, FailuresEndTheInstallWithTheirText) {
    ROOT_ONLY();
    tss_test::Endpoint tss;
    ASSERT_TRUE(tss.ok());
    // One failing phone per row. The error is matched as a prefix, so a row may leave out a
    // changing tail.
    struct Row {
        std::string knobs;  // JSON
        std::string error;
        // Shows how far the install got: failures before the install request report nothing, later
        // ones have already reported mounting.
        bool reported;  // the Mounting value went out (the install request was reached)
        bool with_cryptexd = true;
    };
    // The rows follow the routines in order, then silence and absence. A "cferr" text is preferred
    // over the numeric error beside it. A nonce of the wrong type counts as none. An error of -1
    // is printed as an unsigned 64-bit number, 18446744073709551615. Five bytes are too short for
    // a nonce blob, whereas the six of the test above pass.
    const Row rows[] = {
        {R"({"cryptexd_replies": {"read-personalization-id": {"cferr": "no chip", "error": 5}}})",
         "cryptexd read-personalization-id: String(\"no chip\")", false},
        {R"({"cryptexd_replies": {"get-nonce": {"error": 0, "argv": {"nonce": "text"}}}})",
         "cryptexd get-nonce returned no nonce", false},
        {R"({"cryptexd_nonce_blob": "00112233445509000000"})", "cryptex nonce blob says 9 bytes but carries 10", false},
        {R"({"cryptexd_nonce_blob": "0011223344"})", "cryptex nonce blob is 5 bytes", false},
        {R"({"cryptexd_replies": {"install": {"error": 17}}})", "cryptexd install: error 17", true},
        {R"({"cryptexd_replies": {"install": {"error": -1}}})", "cryptexd install: error 18446744073709551615", true},
        {R"({"cryptexd_replies": {"copy-installed": [1, "two"]}})",
         "cryptexd copy-installed: unexpected reply Array(Integer(1), String(\"two\"))", true},
        {R"({"cryptexd_lists_ddi": false})",
         "cryptexd accepted the install but does not list com.apple.MobileAsset.DDI", true},
        {R"({"cryptexd_silent": ["install"]})",
         "cryptexd did not answer the install within 2s - it most likely rejected the request without replying",
         true},
        {R"({"cryptexd_silent": ["get-nonce"]})", "cryptexd get-nonce: no reply within 2s", false},
        {"{}", "device does not offer com.apple.security.cryptexd.remote", false, false},
    };
    const auto a = assets();
    // Only the waits for replies that never come are short; each row's other
    // routines are answered at once.
    const cx::CryptexLimits limits{.reply = 2s, .install_reply = 2s};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        // Each row gets a new phone, so neither the knobs nor the log of one row reach the next.
        Phone phone(Json::parse(row.knobs), Json::object(), row.with_cryptexd);
        ASSERT_TRUE(phone.ok());
        recorder().take();
        std::expected<void, std::string> r;
        const auto err = stderr_of([&] { r = run(cx::install(*phone.provider(), a, limits)); });
        ASSERT_FALSE(r);
        // r.error() may only be read because the ASSERT above established that the install failed.
        EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
        // The success line must not appear, even where the device accepted the install but the
        // check afterwards failed.
        EXPECT_EQ(err.find("[ddi-cryptex] installed"), std::string::npos) << err;
        const auto reported = recorder().take();
        if (row.reported) EXPECT_EQ(reported, std::vector<di::ImageProgress>{di::ImageProgress::mounting(0, 0)});
        else EXPECT_TRUE(reported.empty());
    }
}

namespace {

/// The image mirror (testing/ddi_mirror/mirror.py) over a folder of this test.
class Mirror {
public:
    Mirror() {
        // The folder has to exist before the server is started on it.
        fs::create_directories(root());
        vb::Command cmd{.program = "/usr/bin/python3",
                        .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/mirror.py", "--root", root().string()}};
        // peer_ is declared after dir_, so the server ends before its folder is removed.
        peer_ = std::make_unique<PeerProcess>(cmd);
    }
    bool ok() const { return peer_->ok(); }
    fs::path root() const { return dir_.path() / "root"; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_->port()) + "/ok"; }
    // Creates missing parent folders, so a relative path with several levels can be given
    // directly. Files can be added while the server runs.
    void put(const std::string& rel, std::span<const std::uint8_t> content) const {
        fs::create_directories((root() / rel).parent_path());
        write_file(root() / rel, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    }

private:
    TempDir dir_;
    std::unique_ptr<PeerProcess> peer_;
};

// Sets an environment variable for the length of a scope. The end of the scope unsets it and does
// not bring back an earlier value. The name is kept as a pointer, so it must outlive the guard, as
// a literal does.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvGuard() { ::unsetenv(name_); }

private:
    const char* name_;
};

// As plist_of(), but returns the file's bytes for serving or caching instead of the parsed value.
Bytes plist_bytes(const Json& json) {
    TempDir dir;
    vb::Command cmd{.program = "/usr/bin/python3",
                    .args = {std::string(VELMORA_TESTING_DIR) + "/ddi_mirror/manifest.py",
                             (dir.path() / "p.plist").string(), "xml", json.dump()}};
    cmd.in = vb::Stdio::null;
    auto status = vb::block_on(vb::run_status(cmd));
    EXPECT_TRUE(status && status->success());
    return bytes_of(read_file(dir.path() / "p.plist"));
}

}  // namespace

// Runs the whole decision: the cached personalized manifest does not fit this phone, so ensure()
// fetches the Cryptex image from the mirror and installs it; a second phone then does the same
// without a download.
TEST(CryptexInstallOnDevice, EnsureTakesTheCryptexPathForAPhoneTheManifestLacks) {
    ROOT_ONLY();
    tss_test::Endpoint tss;
    ASSERT_TRUE(tss.ok());
    // The mirror holds the Cryptex image; the cache a personalized image for
    // another board and chip only.
    Mirror mirror;
    ASSERT_TRUE(mirror.ok());
    // Has to be set before ensure() runs, because it directs the download to the local mirror.
    EnvGuard env("VELMORA_DDI_BASE", mirror.base());
    const auto a = assets();
    const std::string remote = "PersonalizedImages/Xcode_iOS_DDI_Cryptex/";
    // An unrelated identity stands first in the list, so simply taking the first one would miss
    // the Cryptex fields.
    mirror.put(remote + "BuildManifest.plist",
               plist_bytes({{"ProductBuildVersion", kBuild},
                            {"BuildIdentities", Json::array({{{"Info", {{"Variant", "Customer Erase Install"}}}},
                                                             identity_json()})}}));
    mirror.put(remote + "Cryptex/image.dmg", a.image);
    mirror.put(remote + "Cryptex/image.trustcache", a.trust_cache);
    mirror.put(remote + "Cryptex/Info.plist", a.info);
    mirror.put(remote + "Cryptex/root_hash", a.root_hash);
    TempDir cache;
    fs::create_directories(cache.path() / "22A3354");
    // The cached image is for board 0x01 and chip 0x8140, while the phone below reports board 12
    // (0xC) and chip 33040 (0x8110), so neither number matches.
    const Bytes other = plist_bytes({{"ProductBuildVersion", "22A3354"},
                                     {"BuildIdentities", Json::array({{{"ApBoardID", "0x01"}, {"ApChipID", "0x8140"}}})}});
    write_file(cache.path() / "22A3354" / "BuildManifest.plist", std::string(other.begin(), other.end()));
    write_file(cache.path() / "22A3354" / "Image.dmg", "image");
    write_file(cache.path() / "22A3354" / "Image.trustcache", "trust cache");

    // One phone process announces two udids, so both installs run against the same device values.
    Phone phone(Json::object(), Json::parse(R"({"amfi_developer_mode": true, "values": {"BoardId": 12, "ChipID": 33040}})"), true,
                R"([{"udid": "CRYPTEX-A", "device_id": 7}, {"udid": "CRYPTEX-B", "device_id": 8}])");
    ASSERT_TRUE(phone.ok());
    auto seams = di::DeviceSeams::real();
    // Only the provider lookup and the cache folder are replaced; the rest is the real set. The
    // lambda holds phone by reference, so phone must outlive seams.
    seams.provider_for = [&phone](std::string udid) { return phone.provider_for(std::move(udid)); };
    seams.cache = cache.path();

    recorder().take();
    std::expected<di::Prepared, di::EnsureError> r;
    auto err = stderr_of([&] { r = run(di::ensure(std::nullopt, "CRYPTEX-A", seams)); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << err;
    EXPECT_EQ(r->label, "cryptex-23A5300");
    EXPECT_TRUE(r->downloaded);
    EXPECT_NE(err.find("[ddi] CRYPTEX-A: no personalized identity for board 0xC chip 0x8110 - installing the Cryptex "
                       "DDI instead\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[ddi-cryptex] installed com.apple.MobileAsset.DDI (build 23A5300)\n"), std::string::npos) << err;
    auto values = recorder().take();
    // At least three values: checking first, one or more for the download, mounting last.
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.front(), di::ImageProgress::checking());
    EXPECT_EQ(values.back(), di::ImageProgress::mounting(0, 0));
    // A download value must reach the image's full size of 300007 bytes. Its place among the
    // others is left open, since the number of steps may vary.
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [&](const di::ImageProgress& p) {
        return p == di::ImageProgress::downloading(a.image.size(), a.image.size());
    }));
    // ensure() does not report done itself, not even after a successful install.
    for (const auto& v : values) EXPECT_NE(v.stage, di::ImageProgress::Stage::done);
    expect_payloads(phone, a, 16'384);

    // Another phone finds the Cryptex image in the cache.
    err = stderr_of([&] { r = run(di::ensure(std::nullopt, "CRYPTEX-B", seams)); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << err;
    EXPECT_EQ(r->label, "cryptex-23A5300");
    EXPECT_FALSE(r->downloaded);
    values = recorder().take();
    // With the image cached, no download value may appear between checking and mounting.
    EXPECT_EQ(values, (std::vector<di::ImageProgress>{di::ImageProgress::checking(), di::ImageProgress::mounting(0, 0)}));
}

}  // namespace cryptex_device_test
