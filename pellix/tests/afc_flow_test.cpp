// AFC end to end against the stand-in iPhone, whose AFC serves a temporary folder:
// listing, attributes, removal and byte-exact transfers both ways (checked with cmp),
// plain and over TLS, and the stand-in's faults.
#include "iphone_fixture.hpp"

#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/afc.hpp"

#include <random>

namespace afc_flow_test {

using namespace pellix;
using namespace iphone_test;
using namespace pellix::services::afc;

namespace {

// Nothing is escaped, so the path must hold no double quote or backslash; either would break the
// JSON built around it.
std::string json_text(const fs::path& p) { return "\"" + p.string() + "\""; }

// The stand-in with its AFC root in `root` and further knobs.
std::unique_ptr<StandIn> phone_with_root(const fs::path& root, const std::string& more = "") {
    // `more` is raw JSON members without outer braces, joined after `afc_root`. Passing
    // "afc_close_after": 3 gives {"afc_root": "...", "afc_close_after": 3}, while an empty string
    // adds no comma, which keeps the object valid.
    return std::make_unique<StandIn>("{\"afc_root\": " + json_text(root) + (more.empty() ? "" : ", " + more) + "}");
}

AfcClient connect(const StandIn& phone) {
    auto p = provider_for(phone);
    auto c = run(connect_service<AfcClient>(p));
    // gtest's ASSERT macros return without a value, so a helper that returns a client has to use
    // EXPECT.
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().debug());
    return std::move(*c);
}

// The caller's seed fixes the content, so a failing transfer can be repeated with the same bytes.
// Each byte is the low 8 bits of one generator output, and n = 0 leaves an empty file.
void write_random(const fs::path& p, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    write_file(p, data);
}

bool same_files(const fs::path& a, const fs::path& b) {
    velmora_base::Command cmd{.program = "/usr/bin/cmp", .args = {"-s", a.string(), b.string()}};
    auto st = velmora_base::block_on(velmora_base::run_status(cmd));
    // With -s, cmp prints nothing and reports only through its exit status. A cmp that could not
    // be run counts as a mismatch, so a broken setup cannot pass as equal files.
    return st && st->success();
}

// A download as the file session does it: size first, then pieces of at most 1 MiB.
Result<void> download(AfcClient& client, const std::string& from, const fs::path& to) {
    auto info = run(client.get_file_info(from));
    if (!info) return std::unexpected(info.error());
    auto fd = run(client.open(from, AfcOpenMode::ReadOnly));
    if (!fd) return std::unexpected(fd.error());
    std::ofstream out(to, std::ios::binary);
    std::uint64_t left = info->size;
    while (left > 0) {
        auto piece = run(fd->read_n(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPiece, left))));
        if (!piece) {
            (void)run(std::move(*fd).close());
            // The close result is dropped above so that the caller sees the read error, which is
            // the cause.
            return std::unexpected(piece.error());
        }
        // An empty piece means the file ended before the announced size. Without this exit `left`
        // would stop shrinking and the loop would spin. The download can still report success
        // here, so callers compare the files afterwards.
        if (piece->empty()) break;
        // A reply may be longer than what was asked for, as LongerReadRepliesAreKept shows. With 2
        // bytes left and 5 received, only 2 are written and `left` reaches 0; subtracting 5 would
        // wrap the unsigned counter.
        const auto n = std::min<std::uint64_t>(piece->size(), left);
        out.write(reinterpret_cast<const char*>(piece->data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    out.close();
    // Closing consumes the handle, and a failed close makes the whole download fail.
    return run(std::move(*fd).close());
}

Result<void> upload(AfcClient& client, const fs::path& from, const std::string& to) {
    auto fd = run(client.open(to, AfcOpenMode::WriteOnly));
    if (!fd) return std::unexpected(fd.error());
    std::ifstream in(from, std::ios::binary);
    std::vector<std::uint8_t> buf(kMaxPiece);
    // A short read sets the stream's fail state but still delivers its bytes, so the tail is
    // written before the condition is tested again. With 1 MiB pieces, 1048577 bytes arrive as
    // 1048576 and then 1. A file of exactly 1048576 needs a second read that yields 0 and breaks.
    while (in) {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (auto r = run(fd->write_all(std::span(buf.data(), got))); !r) {
            (void)run(std::move(*fd).close());
            return r;
        }
    }
    return run(std::move(*fd).close());
}

// The phone serves `root_`, a subfolder of the temporary folder, and "mine" beside it holds the
// local side of transfers. That leaves a real directory above the served root, where an escaping
// path would show up.
class AfcFlow : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = local_.path() / "phone";
        fs::create_directories(root_ / "DCIM" / "100APPLE");
        write_file(root_ / "DCIM" / "100APPLE" / "IMG_0001.JPG", "jpeg bytes");
        write_file(root_ / "notes.txt", "hello");
        fs::create_symlink("notes.txt", root_ / "link");
        // An absolute target beyond the served root, in contrast to the relative link above, which
        // stays inside it.
        fs::create_symlink("/etc/hostname", root_ / "outside");
        fs::create_directories(local_.path() / "mine");
    }
    // Declared before `local_` and thus constructed first, so it can only be filled in SetUp, not
    // from an initializer that uses `local_`.
    fs::path root_;
    TempDir local_;
};

TEST_F(AfcFlow, ListsAndStats) {
    auto phone = phone_with_root(root_);
    ASSERT_TRUE(phone->ok());
    auto client = connect(*phone);
    auto names = run(client.list_dir("/"));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(names.has_value()) << names.error().debug();
    const std::vector<std::string> want = {".", "..", "DCIM", "link", "notes.txt", "outside"};
    EXPECT_EQ(*names, want);
    auto deep = run(client.list_dir("/DCIM/100APPLE"));
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->back(), "IMG_0001.JPG");

    auto reg = run(client.get_file_info("/notes.txt"));
    ASSERT_TRUE(reg.has_value()) << reg.error().debug();
    EXPECT_EQ(reg->size, 5u);
    EXPECT_EQ(reg->st_ifmt, "S_IFREG");
    EXPECT_EQ(reg->st_nlink, "1");
    EXPECT_FALSE(reg->st_link_target.has_value());
    const auto mtime = fs::last_write_time(root_ / "notes.txt");
    // File times use their own clock, so they are converted to system time first; both sides are
    // then cut to whole seconds before comparing.
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(reg->modified),
              std::chrono::time_point_cast<std::chrono::seconds>(sys));

    auto dir = run(client.get_file_info("/DCIM"));
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->st_ifmt, "S_IFDIR");

    auto link = run(client.get_file_info("/link"));
    ASSERT_TRUE(link.has_value());
    // The entry describes the link itself; following it would have given S_IFREG and no target.
    EXPECT_EQ(link->st_ifmt, "S_IFLNK");
    EXPECT_EQ(link->st_link_target, "notes.txt");

    auto missing = run(client.get_file_info("/nothing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), PellixError(AfcError{AfcError::ObjectNotFound}));
    EXPECT_EQ(missing.error().message(), "afc error: Object not found");
    // The client keeps working after a device error.
    EXPECT_TRUE(run(client.list_dir("/DCIM")).has_value());
}

TEST_F(AfcFlow, PathsStayInsideTheFolder) {
    write_file(local_.path() / "secret.txt", "not for the phone");
    auto phone = phone_with_root(root_);
    ASSERT_TRUE(phone->ok());
    auto client = connect(*phone);
    auto up = run(client.list_dir("/../../.."));
    ASSERT_TRUE(up.has_value());
    EXPECT_NE(std::find(up->begin(), up->end(), "notes.txt"), up->end());
    // The file does exist one level above the root. ObjectNotFound shows that ".." was stopped at
    // the root and the name looked up there.
    auto out = run(client.get_file_info("/../secret.txt"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), PellixError(AfcError{AfcError::ObjectNotFound}));
    // A link that leads out of the folder is not followed.
    auto fd = run(client.open("/outside", AfcOpenMode::ReadOnly));
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), PellixError(AfcError{AfcError::PermDenied}));
    // Writing through ".." succeeds but lands inside the root, which the two exists checks below
    // confirm from the host side.
    auto write = run(client.open("/../escaped.txt", AfcOpenMode::WriteOnly));
    ASSERT_TRUE(write.has_value());
    EXPECT_TRUE(run(std::move(*write).close()).has_value());
    EXPECT_TRUE(fs::exists(root_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(local_.path() / "escaped.txt"));
}

void transfers_both_ways(const fs::path& root, const fs::path& mine, const std::string& more) {
    // The sizes sit around the piece limit: nothing, one byte, exactly one piece, one byte over,
    // and many pieces. 20000000 bytes make 19 full 1 MiB pieces and a last one of 77056.
    const std::size_t sizes[] = {0, 1, 1048576, 1048577, 20000000};
    unsigned seed = 1;
    for (std::size_t n : sizes) {
        // Each file gets its own seed, so data from a different transfer would not compare equal
        // by accident.
        write_random(root / ("down-" + std::to_string(n)), n, seed++);
        write_random(mine / ("up-" + std::to_string(n)), n, seed++);
    }
    auto phone = phone_with_root(root, more);
    ASSERT_TRUE(phone->ok());
    // One client carries all the transfers, so a reply left unread by one would disturb the next.
    auto client = connect(*phone);
    for (std::size_t n : sizes) {
        const std::string name = std::to_string(n);
        auto d = download(client, "/down-" + name, mine / ("got-" + name));
        ASSERT_TRUE(d.has_value()) << n << " " << d.error().debug();
        EXPECT_TRUE(same_files(root / ("down-" + name), mine / ("got-" + name))) << n;
        auto u = upload(client, mine / ("up-" + name), "/DCIM/up-" + name);
        ASSERT_TRUE(u.has_value()) << n << " " << u.error().debug();
        EXPECT_TRUE(same_files(mine / ("up-" + name), root / "DCIM" / ("up-" + name))) << n;
    }
}

TEST_F(AfcFlow, TransfersAreByteExact) { transfers_both_ways(root_, local_.path() / "mine", ""); }

TEST_F(AfcFlow, TransfersOverTls) {
    transfers_both_ways(root_, local_.path() / "mine", R"("lockdown_services": {"com.apple.afc": {"ssl": true}})");
}

TEST_F(AfcFlow, Removal) {
    fs::create_directories(root_ / "empty");
    auto phone = phone_with_root(root_);
    ASSERT_TRUE(phone->ok());
    auto client = connect(*phone);
    auto missing = run(client.remove("/nothing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), PellixError(AfcError{AfcError::ObjectNotFound}));
    auto full = run(client.remove("/DCIM"));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), PellixError(AfcError{AfcError::DirNotEmpty}));
    // The refused removal must not have deleted anything on the way down.
    EXPECT_TRUE(fs::exists(root_ / "DCIM" / "100APPLE" / "IMG_0001.JPG"));
    EXPECT_TRUE(run(client.remove("/notes.txt")).has_value());
    EXPECT_FALSE(fs::exists(root_ / "notes.txt"));
    EXPECT_TRUE(run(client.remove("/empty")).has_value());
    EXPECT_FALSE(fs::exists(root_ / "empty"));
}

TEST_F(AfcFlow, EveryStatusCodeMaps) {
    std::string knob = "\"afc_status\": {";
    // Builds one entry per code, from "/s1": 1 to "/s40": 40, so the listed path selects the
    // status that comes back.
    for (int code = 1; code <= 40; ++code) knob += (code > 1 ? ", " : "") + std::string("\"/s") + std::to_string(code) + "\": " + std::to_string(code);
    knob += "}";
    auto phone = phone_with_root(root_, knob);
    ASSERT_TRUE(phone->ok());
    auto client = connect(*phone);
    for (std::uint32_t code = 1; code <= 40; ++code) {
        auto r = run(client.list_dir("/s" + std::to_string(code)));
        ASSERT_FALSE(r.has_value()) << code;
        // Codes 2 to 23 and 30 to 36 come back unchanged; 1, 24 to 29 and 37 to 40 must all turn
        // into UnknownError.
        const bool member = (code >= 2 && code <= 23) || (code >= 30 && code <= 36);
        EXPECT_EQ(r.error(), PellixError(AfcError{member ? code : std::uint32_t{AfcError::UnknownError}})) << code;
    }
    // Forty failed listings leave the next number at 40, so a request answered with an error uses
    // up a packet number like any other.
    EXPECT_EQ(client.next_packet_num(), 40u);
}

TEST_F(AfcFlow, LongerReadRepliesAreKept) {
    auto phone = phone_with_root(root_, R"("afc_read_extra": 3)");
    ASSERT_TRUE(phone->ok());
    auto client = connect(*phone);
    auto fd = run(client.open("/notes.txt", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(fd.has_value());
    auto data = run(fd->read_n(2));
    ASSERT_TRUE(data.has_value());
    // Two bytes were asked for and the knob adds three, so all five of "hello" arrive. The next
    // read then finds the end and returns empty data, not an error.
    EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
    auto end = run(fd->read_n(10));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->empty());
    EXPECT_TRUE(run(std::move(*fd).close()).has_value());
    EXPECT_EQ(phone->count("\"event\":\"afc_close\""), 1u);
}

TEST_F(AfcFlow, BrokenRepliesFromTheDevice) {
    // Each knob scripts the reply to packet 0, the first request. The length cases isolate one
    // check each: 8 and 8 are equal, so only the 40-byte minimum rejects them, while 48 passes
    // that minimum and fails only because 44 is smaller.
    struct Case {
        const char* knob;
        PellixError want;
    } cases[] = {
        {R"("afc_replies": {"0": {"operation": 2, "magic_hex": "4346413650504141"}})",
         PellixError(AfcError{AfcError::InvalidMagic})},
        {R"("afc_replies": {"0": {"operation": 31}})", PellixError(AfcError{AfcError::UnknownOpcode})},
        {R"("afc_replies": {"0": {"operation": 2, "header_payload_len": 8, "entire_len": 8}})",
         PellixError::unexpected_response("AFC header_payload_len is below the 40-byte header")},
        {R"("afc_replies": {"0": {"operation": 2, "header_payload_len": 48, "entire_len": 44}})",
         PellixError::unexpected_response("AFC entire_len is below header_payload_len")},
        {R"("afc_replies": {"0": {"operation": 2, "entire_len": 18446744073709551615}})",
         PellixError::unexpected_response("AFC packet length is above the 64 MiB limit")},
        {R"("afc_replies": {"0": {"operation": 1, "header_payload_hex": "01020304"}})",
         PellixError::unexpected_response("AFC error status response too short for error code")},
        {R"("afc_replies": {"0": {"operation": 2, "payload_hex": "61006200"}}, "afc_truncate_reply": {"0": 42})",
         PellixError(IoError::unexpected_eof())},
    };
    for (const auto& c : cases) {
        // The script applies to packet 0, so every case needs a new phone and a new connection.
        auto phone = phone_with_root(root_, c.knob);
        ASSERT_TRUE(phone->ok());
        auto client = connect(*phone);
        auto r = run(client.list_dir("/"));
        ASSERT_FALSE(r.has_value()) << c.knob;
        EXPECT_EQ(r.error(), c.want) << c.knob << " " << r.error().debug();
    }
    // A scripted FileOpen reply with a short handle.
    auto phone = phone_with_root(root_, R"("afc_replies": {"0": {"operation": 14, "header_payload_hex": "07000000"}})");
    auto client = connect(*phone);
    auto fd = run(client.open("/notes.txt", AfcOpenMode::ReadOnly));
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), PellixError::unexpected_response("AFC FileOpen response header payload too short for fd"));
}

TEST_F(AfcFlow, ConnectionEndsMidTransfer) {
    // Three pieces long, so the second read cannot be a normal end of file.
    write_random(root_ / "big", 3 * 1048576, 9);
    auto phone = phone_with_root(root_, R"("afc_close_after": 3)");
    ASSERT_TRUE(phone->ok());
    auto client = connect(*phone);
    auto fd = run(client.open("/big", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(fd.has_value());
    auto first = run(fd->read_n(kMaxPiece));
    ASSERT_TRUE(first.has_value());
    auto second = run(fd->read_n(kMaxPiece));
    ASSERT_FALSE(second.has_value());
    // The failure must surface as a transport error, not as an AFC status or an empty piece that
    // would look like the end of the file.
    EXPECT_EQ(second.error().kind(), PellixError::Kind::Socket);
    // Closing the handle needs a reply from the device too, so it fails once the connection is
    // gone.
    EXPECT_FALSE(run(std::move(*fd).close()).has_value());
}

}  // namespace

}  // namespace afc_flow_test
