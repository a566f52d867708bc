// The image mounter client against the stand-in iPhone's image mounter
// (testing/iphone/image_mounter.py) over lockdown and TLS, and the personalised path
// with the stand-in TSS signing service.
#include "iphone_fixture.hpp"
#include "tss_endpoint.hpp"

#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/mobile_image_mounter.hpp"
#include "pellix/usbmuxd.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

namespace image_mounter_test {

using namespace pellix;
using namespace iphone_test;
using services::mobile_image_mounter::ImageMounter;
using services::mobile_image_mounter::sha384;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;
using tss_test::Endpoint;
using velmora_base::Task;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Uses EXPECT because a function that returns a value cannot use ASSERT. The tests declare their
// phone before the client, so the client is destroyed first.
ImageMounter connect(const StandIn& phone) {
    auto p = provider_for(phone);
    auto m = run(connect_service<ImageMounter>(p));
    EXPECT_TRUE(m.has_value()) << m.error().debug();
    return std::move(*m);
}

// A phone with a folder for the uploaded bytes, plus any further knobs.
struct Phone {
    TempDir uploads;
    StandIn phone;
    // `knobs` is a list of JSON members without the outer braces. It is joined on with a comma,
    // and empty knobs leave an object with just the upload folder.
    explicit Phone(std::string knobs = "")
        : phone("{\"mounter_upload_dir\": \"" + uploads.path().string() + "\"" + (knobs.empty() ? "" : ", " + knobs) + "}") {}
    Bytes upload(int n) const {
        // Files are numbered from 1 in upload order, so `upload(2)` is the second image this phone
        // received.
        const std::string s = read_file(uploads.path() / ("upload-" + std::to_string(n) + ".bin"));
        return Bytes(s.begin(), s.end());
    }
    // The stand-in's request lines for one command.
    std::vector<std::string> requests(std::string_view command) const {
        std::vector<std::string> out;
        // Matches the raw log text, which has no spaces after the colons. The closing quote in the
        // search keeps out a longer command with the same beginning. Results stay in log order, so
        // callers can take index 0 as the first request.
        for (const auto& l : phone.log_lines())
            if (l.find("\"mounter_request\"") != std::string::npos &&
                l.find("\"Command\":\"" + std::string(command) + "\"") != std::string::npos)
                out.push_back(l);
        return out;
    }
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // 65536 is a multiple of 256, so `i * 131` alone would give each 64 KiB chunk the same bytes.
    // Adding `i / 65536` shifts each chunk by one: byte 0 is 0, byte 65536 is 1 and byte 131072 is
    // 2. Chunks that are swapped or sent twice therefore show up in a comparison.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 65536) & 0xFF);
    return b;
}

// Builds the expected log text without help from the client. The bytes `SIG` are joined to
// 0x534947 and give `U0lH`.
std::string b64(std::string_view s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap for inputs shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        // The casts matter for bytes from 0x80 up, such as those in a digest: a signed `char`
        // would spread its sign over the higher bits.
        const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                           static_cast<unsigned char>(s[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte left over fills two characters and needs two padding signs: 0x09 becomes `CQ==`.
    // Two bytes fill three characters: 0x05 0x05 becomes `BQU=`.
    if (s.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (s.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// Counts the bytes that reach the stream, so a callback can see how far the upload is.
class CountingStream final : public ReadWrite {
public:
    // The counter is a reference because the stream is moved into the connection while the test
    // still has to read the number. It must be alive for as long as anything is written.
    CountingStream(BoxedReadWrite inner, std::size_t& written) : inner_(std::move(inner)), written_(written) {}
    Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
        return inner_->read_some(buf);
    }
    Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) override {
        // Adds what the inner stream accepted, after the write has finished. A short write counts
        // for its real size and a failed one for nothing.
        auto n = co_await inner_->write_some(buf);
        if (n) written_ += *n;
        co_return n;
    }
    Task<std::expected<void, IoError>> flush() override { return inner_->flush(); }
    Task<std::expected<void, IoError>> shutdown() override { return inner_->shutdown(); }

private:
    BoxedReadWrite inner_;
    std::size_t& written_;
};

// Each callback gets a copy of the state. With a shared pointer the copies refer to one list, so
// the calls add up.
Task<void> record_call(std::uint64_t i, std::uint64_t last, std::shared_ptr<Calls> calls) {
    calls->emplace_back(i, last);
    co_return;
}

Result<void> upload(ImageMounter& m, const Bytes& image, const Bytes& signature, Calls& calls) {
    auto shared = std::make_shared<Calls>();
    auto r = run(m.upload_image_with_progress("Developer", image, signature, record_call, shared));
    // Copied out whether or not the upload worked, replacing what an earlier upload left, so a
    // test can check that a failed upload made no calls.
    calls = *shared;
    return r;
}

// A rule that sets `EPRO` to true when `ApRawProductionMode` is true. In the manifest below it
// belongs to the trust cache entry alone.
const std::string kTrustRules =
    R"(<key>RestoreRequestRules</key><array><dict><key>Conditions</key><dict><key>ApRawProductionMode</key><true/></dict>)"
    R"(<key>Actions</key><dict><key>EPRO</key><true/></dict></dict></array>)";

// A build manifest with one identity for board 12 and chip 0x8110 (or the given ids).
Bytes build_manifest(std::string board = "0x0C", std::string chip = "0x8110") {
    // The ids are hexadecimal strings: 0x0C is 12 and 0x8110 is 33040, and they have to equal the
    // numbers the phone reports. The digests decode to 01 02 and 03 04. `PersonalizedDMG` has no
    // rules of its own, and `Untrusted` has its `Trusted` flag set to false, so it must not turn
    // up in the signing request.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>BuildIdentities</key><array><dict>"
        "<key>ApBoardID</key><string>" + board + "</string><key>ApChipID</key><string>" + chip + "</string>"
        "<key>Info</key><dict><key>RestoreBehavior</key><string>Erase</string></dict>"
        "<key>Manifest</key><dict>"
        "<key>LoadableTrustCache</key><dict><key>Digest</key><data>AQI=</data><key>Info</key><dict>" + kTrustRules +
        "</dict><key>Trusted</key><true/></dict>"
        "<key>PersonalizedDMG</key><dict><key>Digest</key><data>AwQ=</data><key>Info</key><dict/>"
        "<key>Trusted</key><true/></dict>"
        "<key>Untrusted</key><dict><key>Info</key><dict/><key>Trusted</key><false/></dict>"
        "</dict></dict></array></dict></plist>";
    return Bytes(xml.begin(), xml.end());
}

}  // namespace

TEST(ImageMounter, ClassicUploadMountAndUnmount) {
    Phone p;
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);

    // Nothing is mounted yet: the device's error passes through.
    auto refused = run(m.unmount_image("/Developer"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), PellixError::Kind::ImageNotMounted);

    // One byte over a chunk of 65536, so two chunks go out. The callback gets the chunk's index
    // and the last index, hence {0, 1} and {1, 1}.
    const Bytes image = pattern(65537);
    const Bytes signature{0x53, 0x49, 0x47};
    Calls calls;
    auto up = upload(m, image, signature, calls);
    ASSERT_TRUE(up.has_value()) << up.error().debug();
    EXPECT_EQ(calls, (Calls{{0, 1}, {1, 1}}));
    EXPECT_EQ(p.upload(1), image);

    // With no trust cache and no info dictionary the request has to end right after the signature,
    // which the closing braces in the search below check.
    auto mounted = run(m.mount_image("Developer", signature, std::nullopt, std::nullopt));
    ASSERT_TRUE(mounted.has_value()) << mounted.error().debug();
    auto unmounted = run(m.unmount_image("/Developer"));
    EXPECT_TRUE(unmounted.has_value());

    const auto receive = p.requests("ReceiveBytes");
    ASSERT_EQ(receive.size(), 1u);
    EXPECT_NE(receive[0].find(R"("request":{"Command":"ReceiveBytes","ImageType":"Developer","ImageSize":65537,)"
                              R"("ImageSignature":{"$data":"U0lH"}})"),
              std::string::npos)
        << receive[0];
    const auto mount = p.requests("MountImage");
    ASSERT_EQ(mount.size(), 1u);
    EXPECT_NE(mount[0].find(R"("request":{"Command":"MountImage","ImageType":"Developer","ImageSignature":{"$data":"U0lH"}})"),
              std::string::npos)
        << mount[0];
    const auto unmount = p.requests("UnmountImage");
    // The refused unmount from the start was logged as well, so the successful one is at index 1.
    ASSERT_EQ(unmount.size(), 2u);
    EXPECT_NE(unmount[1].find(R"("request":{"Command":"UnmountImage","MountPath":"/Developer"})"), std::string::npos);
}

TEST(ImageMounter, ChunkEdgesAndTheStateCopy) {
    Phone p;
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);

    Calls calls;
    // Exactly one chunk: no empty chunk follows it, and the last index is 0.
    ASSERT_TRUE(upload(m, pattern(65536), {1}, calls).has_value());
    EXPECT_EQ(calls, (Calls{{0, 0}}));
    // An empty image makes no callback, yet the request with size 0 is sent and the upload
    // completes.
    ASSERT_TRUE(upload(m, {}, {2}, calls).has_value());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(p.upload(1), pattern(65536));
    EXPECT_EQ(p.upload(2), Bytes{});
    EXPECT_NE(p.phone.log_text().find(R"("ImageSize":0,)"), std::string::npos);

    // Each call gets its own copy of the state.
    struct State {
        int seen = 0;
    };
    std::vector<int> seen;
    // `s` is a copy, so the increment starts from 0 on each call. A shared state would give 1, 2,
    // 3.
    auto callback = [&seen](std::uint64_t, std::uint64_t, State s) -> Task<void> {
        seen.push_back(++s.seen);
        co_return;
    };
    auto r = run(m.upload_image_with_progress("Developer", pattern(3 * 65536), {3}, callback, State{}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1}));
}

TEST(ImageMounter, EachCallbackFinishesBeforeTheNextChunk) {
    Phone p;
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);
    std::size_t written = 0;
    // `take_socket` runs first, as part of the argument, and the wrapper then owns the old stream.
    // The swap has to come before the upload, or the request and the first chunk would not be
    // counted.
    m.connection().set_socket(std::make_unique<CountingStream>(m.connection().take_socket(), written));

    // Three full chunks and a rest of 100 bytes, so there are four callbacks and the last total is
    // 196708.
    const Bytes image = pattern(3 * 65536 + 100);
    std::size_t before_image = 0;
    std::vector<std::size_t> seen;
    services::mobile_image_mounter::UploadProgress progress = [&](std::uint64_t i, std::uint64_t) -> Task<void> {
        // The first callback comes after the first chunk was written. Taking 65536 off the total
        // leaves the bytes sent ahead of the image, and the sums are counted from there.
        if (i == 0) before_image = written - 65536;
        seen.push_back(written - before_image);
        // Yield to the runtime a few times: no byte may go out meanwhile.
        for (int k = 0; k < 3; ++k) co_await velmora_base::sleep_for(std::chrono::milliseconds(1));
        // `seen.back()` is the total noted before the sleeps. A client that wrote on while the
        // callback was waiting would make the two differ.
        EXPECT_EQ(written - before_image, seen.back());
    };
    ASSERT_TRUE(run(m.upload_image_with_progress("Developer", image, {1}, progress)).has_value());
    EXPECT_EQ(seen, (std::vector<std::size_t>{65536, 131072, 196608, 196708}));
    EXPECT_EQ(p.upload(1), image);
}

TEST(ImageMounter, StatusFaults) {
    // The receive reply is the ack before the image, and the upload reply follows the image. A
    // `Status` that is not text gives the same error as a missing one, while a wrong text gives
    // another.
    struct Case {
        std::string knobs;
        bool mount;  // the fault is in the mount, after a good upload
        std::string text;
    } cases[] = {
        {R"("mounter_receive_reply": {"Status": "Complete"})", false, "expected ReceiveBytesAck Status in upload response"},
        {R"("mounter_receive_reply": {"Status": 1})", false, "missing Status in ReceiveBytes response"},
        {R"("mounter_upload_reply": {"Status": "Failed"})", false, "expected Complete Status after image upload"},
        {R"("mounter_upload_reply": {})", false, "missing Status after image upload"},
        {R"("mounter_mount_reply": {"Status": 7})", true, "missing Status in MountImage response"},
        {R"("mounter_mount_reply": {"Status": "Busy"})", true, "expected Complete Status in MountImage response"},
    };
    for (const auto& c : cases) {
        Phone p(c.knobs);
        ASSERT_TRUE(p.phone.ok());
        ImageMounter m = connect(p.phone);
        Calls calls;
        auto up = upload(m, pattern(100), {1}, calls);
        // Holds the result that is expected to fail: the upload's, unless the row puts the fault
        // in the mount.
        Result<void> r = up;
        if (c.mount) {
            ASSERT_TRUE(up.has_value()) << c.knobs;
            // Both optional parts are given here, so their place and form in the request are
            // checked too: the byte 9 is logged as `CQ==`. The request is in the log although its
            // reply is faulty.
            r = run(m.mount_image("Developer", {1}, Bytes{9}, Value(Dictionary{{"k", Value("v")}})));
            EXPECT_NE(p.phone.log_text().find(R"("ImageTrustCache":{"$data":"CQ=="},"ImageInfoPlist":{"k":"v"}})"),
                      std::string::npos);
        }
        ASSERT_FALSE(r.has_value()) << c.knobs;
        EXPECT_EQ(r.error().kind(), PellixError::Kind::UnexpectedResponse);
        EXPECT_EQ(r.error().text(), c.text);
        // The client waits for the ack before it sends the image, so a wrong ack has to stop it
        // before the first chunk.
        if (c.text == "expected ReceiveBytesAck Status in upload response") {
            // No image byte went out: the stand-in read no upload.
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(p.phone.count("mounter_upload"), 0u);
        }
    }
}

TEST(ImageMounter, UnmountNeedsCompleteAndQueries) {
    // The mounted path is preset, so the unmount can succeed without an upload first.
    Phone p(R"("mounter_mounted": ["/System/Developer"], "mounter_identifiers": {"BoardId": 12, "Ap,Target": "D63AP"})");
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);
    EXPECT_TRUE(run(m.unmount_image("/System/Developer")).has_value());

    // Without a type the `PersonalizedImageType` key is left out, and with one it is sent. The two
    // logged requests below show both forms.
    auto ids = run(m.query_personalization_identifiers(std::nullopt));
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids->get("BoardId"), Value(12));
    auto typed = run(m.query_personalization_identifiers(std::string("DeveloperDiskImage")));
    ASSERT_TRUE(typed.has_value());
    auto nonce = run(m.query_nonce(std::string("DeveloperDiskImage")));
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(*nonce, Bytes(32, 0x11));
    // 48 bytes is the length of a SHA-384 digest. The phone was given no manifests, so the query
    // fails, but its request is still logged.
    auto manifest = run(m.query_personalization_manifest("DeveloperDiskImage", Bytes(48, 1)));
    EXPECT_FALSE(manifest.has_value());

    const auto id_requests = p.requests("QueryPersonalizationIdentifiers");
    ASSERT_EQ(id_requests.size(), 2u);
    EXPECT_NE(id_requests[0].find(R"("request":{"Command":"QueryPersonalizationIdentifiers"})"), std::string::npos);
    EXPECT_NE(id_requests[1].find(R"("request":{"Command":"QueryPersonalizationIdentifiers","PersonalizedImageType":"DeveloperDiskImage"})"),
              std::string::npos);
    const auto manifest_requests = p.requests("QueryPersonalizationManifest");
    ASSERT_EQ(manifest_requests.size(), 1u);
    // The search stops at the signature's key, so its value is not checked here.
    EXPECT_NE(manifest_requests[0].find(R"("request":{"Command":"QueryPersonalizationManifest","PersonalizedImageType":"DeveloperDiskImage","ImageType":"DeveloperDiskImage","ImageSignature":)"),
              std::string::npos);
}

TEST(ImageMounter, UnmountAndQueryRepliesWithoutTheirValues) {
    // A string where a dictionary belongs is reported as a missing dictionary.
    Phone p(R"("mounter_identifiers": "none")");
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);
    auto ids = run(m.query_personalization_identifiers(std::nullopt));
    EXPECT_EQ(ids.error().text(), "missing PersonalizationIdentifiers dictionary in response");
    Phone q(R"("mounter_nonce_hex": "")");
    ASSERT_TRUE(q.phone.ok());
    ImageMounter n = connect(q.phone);
    // An empty nonce is still data.
    EXPECT_TRUE(run(n.query_nonce(std::nullopt)).has_value());
    // `at` throws when nothing was logged, and the test framework reports that as a failure.
    EXPECT_NE(q.requests("QueryNonce").at(0).find(R"("request":{"Command":"QueryNonce"})"), std::string::npos);
}

TEST(ImageMounter, Sha384MatchesSha384sum) {
    TempDir dir;
    const Bytes image = pattern(200000);
    write_file(dir.path() / "image.dmg", std::string(image.begin(), image.end()));
    // Needs the `sha384sum` program on the machine that runs the tests.
    auto out = velmora_base::block_on(velmora_base::run_output(
        velmora_base::Command{.program = "sha384sum", .args = {(dir.path() / "image.dmg").string()}}));
    ASSERT_TRUE(out.has_value());
    // The program prints the digest first and the file name after it. 48 bytes make 96 hexadecimal
    // digits.
    EXPECT_EQ(out->out.substr(0, 96), hex(sha384(image)));
    // Empty input has a fixed digest too, so this check needs no outside program.
    EXPECT_EQ(hex(sha384({})),
              "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
}

TEST(ImageMounter, PersonalisedWithTheDevicesManifest) {
    const Bytes image = pattern(70000);
    const std::string digest = hex(sha384(image));
    Phone p(R"("mounter_manifests": {")" + digest + R"(": "IM4M-from-device"})");
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);
    auto provider = provider_for(p.phone);
    auto calls = std::make_shared<Calls>();
    // When the phone already has a manifest for the image, the build manifest is not needed. A
    // client that parsed it anyway would fail on these bytes.
    const Bytes junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
    auto r = run(m.mount_personalized_with_callback(provider, image, Bytes{5, 5}, junk, std::nullopt, 4242, record_call, calls));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*calls, (Calls{{0, 1}, {1, 1}}));
    EXPECT_EQ(p.upload(1), image);

    // The phone's manifest serves as the signature of both the upload and the mount.
    const std::string manifest_b64 = b64("IM4M-from-device");
    const auto query = p.requests("QueryPersonalizationManifest");
    ASSERT_EQ(query.size(), 1u);
    // The query carries the 48 raw digest bytes, not their hexadecimal form.
    const Bytes digest_bytes = sha384(image);
    EXPECT_NE(query[0].find(R"("ImageSignature":{"$data":")" + b64(std::string(digest_bytes.begin(), digest_bytes.end())) + "\"}"),
              std::string::npos);
    EXPECT_NE(p.requests("ReceiveBytes").at(0).find(R"("ImageType":"Personalized","ImageSize":70000,"ImageSignature":{"$data":")" +
                                                    manifest_b64 + "\"}"),
              std::string::npos);
    EXPECT_NE(p.requests("MountImage").at(0).find(R"("request":{"Command":"MountImage","ImageType":"Personalized","ImageSignature":{"$data":")" +
                                                  manifest_b64 + R"("},"ImageTrustCache":{"$data":"BQU="}})"),
              std::string::npos);
    // Nothing had to be signed, so neither identifiers nor a nonce were asked for, and the first
    // service connection stayed the sole one.
    EXPECT_TRUE(p.requests("QueryPersonalizationIdentifiers").empty());
    EXPECT_TRUE(p.requests("QueryNonce").empty());
    EXPECT_EQ(p.phone.count(R"("Service":"com.apple.mobile.mobile_image_mounter")"), 1u);
}

TEST(ImageMounter, PersonalisedThroughTss) {
    Endpoint tss;
    ASSERT_TRUE(tss.ok());
    Phone p;
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);
    auto provider = provider_for(p.phone);
    const Bytes image = pattern(1000);
    // 4242 comes back as `ApECID` in the signing request and in the ticket text. The empty
    // callback means that no progress is reported.
    auto r = run(m.mount_personalized_with_callback(provider, image, Bytes{5}, build_manifest(), std::nullopt, 4242,
                                                    services::mobile_image_mounter::UploadProgress{}));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(p.upload(1), image);

    const std::string ticket_b64 = b64("IM4M-4242");
    EXPECT_NE(p.requests("ReceiveBytes").at(0).find(R"("ImageType":"Personalized","ImageSize":1000,"ImageSignature":{"$data":")" +
                                                    ticket_b64 + "\"}"),
              std::string::npos);
    EXPECT_NE(p.requests("MountImage").at(0).find(R"("ImageType":"Personalized","ImageSignature":{"$data":")" + ticket_b64),
              std::string::npos);
    // One more connection, opened after the failed manifest query and used from then on.
    EXPECT_EQ(p.phone.count(R"("Service":"com.apple.mobile.mobile_image_mounter")"), 2u);
    // Cuts out the `conn` key with its value, up to the next comma. Equal texts mean the same
    // connection.
    auto conn_of = [](const std::string& line) { return line.substr(line.find("\"conn\":"), line.find(',', line.find("\"conn\":")) - line.find("\"conn\":")); };
    const auto query = p.requests("QueryPersonalizationManifest").at(0);
    const auto ids = p.requests("QueryPersonalizationIdentifiers");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(conn_of(query), conn_of(ids[0]));
    EXPECT_EQ(conn_of(ids[0]), conn_of(p.requests("MountImage").at(0)));
    EXPECT_NE(ids[0].find(R"("request":{"Command":"QueryPersonalizationIdentifiers"})"), std::string::npos);
    // The nonce query names the image type, unlike the identifier query before it.
    EXPECT_NE(p.requests("QueryNonce").at(0).find(R"("request":{"Command":"QueryNonce","PersonalizedImageType":"DeveloperDiskImage"})"),
              std::string::npos);

    // The request the signing service saw: identifiers, flags, tags, nonces, trusted entries.
    const std::string log = tss.log();
    EXPECT_NE(log.find(R"("problems":[])"), std::string::npos) << log;
    // The keys are compared in order. `Untrusted` is absent, since its entry is not marked as
    // trusted.
    EXPECT_NE(log.find(R"("keys":["@HostPlatformInfo","@VersionInfo","@UUID","Ap,ProductType","Ap,SDKPlatform","Ap,Target",)"
                       R"("@ApImg4Ticket","@BBTicket","ApBoardID","ApChipID","ApECID","ApProductionMode","ApSecurityDomain",)"
                       R"("ApSecurityMode","UID_MODE","ApNonce","SepNonce","LoadableTrustCache","PersonalizedDMG"])"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("ApECID":4242)"), std::string::npos);
    // The `SepNonce` is 20 zero bytes, while the `ApNonce` below is the nonce the phone returned,
    // 32 bytes of 0x11.
    EXPECT_NE(log.find(R"("SepNonce":{"$data":")" + b64(std::string(20, '\0')) + "\"}"), std::string::npos);
    EXPECT_NE(log.find(R"("ApNonce":{"$data":")" + b64(std::string(32, '\x11')) + "\"}"), std::string::npos);
    // The trust cache's rule (production mode) applies to every entry.
    EXPECT_NE(log.find(R"("PersonalizedDMG":{"Digest":{"$data":"AwQ="},"Trusted":true,"EPRO":true})"), std::string::npos) << log;
}

TEST(ImageMounter, TssPathFaults) {
    // The first four rows spoil the identifiers: a negative number gets its own text, while a
    // missing key and a string both count as missing. With board 13 the manifest, made for board
    // 12, has no matching identity. The last two rows are not usable as build manifests.
    struct Case {
        std::string knobs;
        Bytes manifest;
        PellixError::Kind kind;
        std::string text;
    } cases[] = {
        {R"("mounter_identifiers": {"BoardId": -1, "ChipID": 1})", build_manifest(), PellixError::Kind::UnexpectedResponse,
         "BoardId is not an unsigned integer"},
        {R"("mounter_identifiers": {"ChipID": 1})", build_manifest(), PellixError::Kind::UnexpectedResponse,
         "missing BoardId in personalization identifiers"},
        {R"("mounter_identifiers": {"BoardId": 12, "ChipID": "1"})", build_manifest(), PellixError::Kind::UnexpectedResponse,
         "missing ChipID in personalization identifiers"},
        {R"("mounter_identifiers": {"BoardId": 12, "ChipID": -3})", build_manifest(), PellixError::Kind::UnexpectedResponse,
         "ChipID is not an unsigned integer"},
        {R"("mounter_identifiers": {"BoardId": 13, "ChipID": 33040})", build_manifest(), PellixError::Kind::BadBuildManifest, ""},
        {"", Bytes{'x'}, PellixError::Kind::Plist, ""},
        {"", Bytes{'(', ')'}, PellixError::Kind::Plist, ""},
    };
    Endpoint tss;
    ASSERT_TRUE(tss.ok());
    for (const auto& c : cases) {
        Phone p(c.knobs);
        ASSERT_TRUE(p.phone.ok());
        ImageMounter m = connect(p.phone);
        auto provider = provider_for(p.phone);
        auto r = run(m.mount_personalized_with_callback(provider, pattern(10), {}, c.manifest, std::nullopt, 1,
                                                        services::mobile_image_mounter::UploadProgress{}));
        ASSERT_FALSE(r.has_value()) << c.knobs;
        EXPECT_EQ(r.error().kind(), c.kind) << c.knobs << " " << r.error().debug();
        // An empty text means that just the error kind is checked for this row.
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text(), c.text);
        }
        // The faults are found while the ticket is being obtained, and the upload needs that
        // ticket as its signature.
        EXPECT_TRUE(p.requests("ReceiveBytes").empty());
    }
    // The largest board id is still a board id.
    Phone p(R"("mounter_identifiers": {"BoardId": 18446744073709551615, "ChipID": 33040})");
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);
    auto provider = provider_for(p.phone);
    // 18446744073709551615 is 0xffffffffffffffff, beyond a signed 64-bit number, so the id has to
    // stay unsigned from the phone's reply to the match in the manifest.
    auto r = run(m.mount_personalized_with_callback(provider, pattern(10), {}, build_manifest("0xffffffffffffffff"),
                                                    std::nullopt, 1, services::mobile_image_mounter::UploadProgress{}));
    EXPECT_TRUE(r.has_value()) << r.error().debug();
}

TEST(ImageMounter, NoFreshConnectionMeansNoUpload) {
    Phone p;
    ASSERT_TRUE(p.phone.ok());
    ImageMounter m = connect(p.phone);
    TempDir nowhere;
    // Points at a socket path that does not exist. `m` is connected already and can still ask for
    // the manifest, so what fails is the fresh connection opened after that query.
    provider::UsbmuxdProvider gone(usbmuxd::UsbmuxdAddr(usbmuxd::UnixSocket{(nowhere.path() / "none").string()}), 7,
                                   StandIn::kUdid, 7, "velmora");
    auto r = run(m.mount_personalized_with_callback(gone, pattern(10), {}, build_manifest(), std::nullopt, 1,
                                                    services::mobile_image_mounter::UploadProgress{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket) << r.error().debug();
    // The client must not fall back to the old connection: neither the image nor the identifier
    // query may be sent there.
    EXPECT_TRUE(p.requests("ReceiveBytes").empty());
    EXPECT_TRUE(p.requests("QueryPersonalizationIdentifiers").empty());
}

}  // namespace image_mounter_test
