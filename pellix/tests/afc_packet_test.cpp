// The AFC codec and client over scripted in-memory streams: packets compared with
// literal bytes, reply headers decoded and refused, status codes mapped, and the
// file operations' request sequences.
#include "pellix/services/afc.hpp"
#include "services/afc/packet.hpp"

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <unistd.h>
#include <sstream>

namespace pellix::services::afc::afc_packet_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using packet::AfcPacket;
using packet::AfcPacketHeader;

// Runs one coroutine to its end and hands back its result. The result travels through block_on
// inside a std::optional, which is default-constructible even when T is not, so T only has to be
// movable here.
template <class T>
T run(Task<T> task) {
    // The lambda captures nothing and takes the task as a parameter, so the coroutine frame owns
    // the task. A captured task would live in the lambda object instead, which the frame does not
    // keep alive.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*velmora_base::block_on(wrapped(std::move(task))));
}

// Appends eight bytes, lowest first: 0x0102 becomes 02 01 followed by six zeros.
void put64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Inverse of put64. There is no bounds check, so at + 8 must not exceed b.size().
std::uint64_t get64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    // The byte is widened to 64 bits before the shift; as a promoted int, it could not be shifted
    // by 32 or more.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
    return v;
}

// A reply packet as a device sends it.
Bytes reply(std::uint64_t op, const Bytes& hp = {}, const Bytes& payload = {}, std::uint64_t num = 0) {
    Bytes out = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
    // Both lengths count the 40 header bytes. With an 8-byte hp and a 12-byte payload, entire_len
    // is 60 and header_payload_len is 48.
    put64(out, 40 + hp.size() + payload.size());
    put64(out, 40 + hp.size());
    put64(out, num);
    put64(out, op);
    out.insert(out.end(), hp.begin(), hp.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A status reply is opcode 1 with the code as its eight-byte header payload, 48 bytes in all. Code
// 0 stands for success.
Bytes status(std::uint64_t code) {
    Bytes hp;
    put64(hp, code);
    return reply(1, hp);
}

// Takes the length from the view, so NUL bytes inside a view built with an explicit length are
// kept.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Records what is written; reads come from a script and then end.
class ScriptedStream final : public ReadWrite {
public:
    explicit ScriptedStream(Bytes script, Bytes* written) : script_(std::move(script)), written_(written) {}
    Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
        // Hands out at most what is left of the script. Once it is used up, n is 0, which the
        // reader sees as end of stream. pos_ never passes script_.size(), so the subtraction
        // cannot wrap.
        const std::size_t n = std::min(buf.size(), script_.size() - pos_);
        std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        co_return n;
    }
    Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) override {
        // Takes the whole buffer each time, so partial writes are not exercised by this stream.
        written_->insert(written_->end(), buf.begin(), buf.end());
        co_return buf.size();
    }
    Task<std::expected<void, IoError>> shutdown() override { co_return std::expected<void, IoError>{}; }

private:
    Bytes script_;
    std::size_t pos_ = 0;
    // Borrowed from the test, so the buffer has to outlive the stream and the client that owns it.
    Bytes* written_;
};

// A client whose device answers with `script`; the requests land in `written`.
AfcClient client_with(Bytes script, Bytes& written) {
    // The script is one run of bytes read in order, whatever was requested. A test therefore has
    // to list its replies in the order the client will ask for them, including the one for the
    // final close.
    return AfcClient(Pellix(std::make_unique<ScriptedStream>(std::move(script), &written), "velmora"));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The requests in a written byte stream.
std::vector<AfcPacket> requests(const Bytes& written) {
    std::vector<AfcPacket> out;
    std::size_t at = 0;
    // Stops when fewer than 40 bytes remain, so a cut-off header at the end is ignored.
    while (at + 40 <= written.size()) {
        AfcPacket p;
        p.header.magic = get64(written, at);
        p.header.entire_len = get64(written, at + 8);
        p.header.header_payload_len = get64(written, at + 16);
        p.header.packet_num = get64(written, at + 24);
        p.header.operation = static_cast<AfcOpcode>(get64(written, at + 32));
        const auto hp = static_cast<std::ptrdiff_t>(p.header.header_payload_len);
        const auto whole = static_cast<std::ptrdiff_t>(p.header.entire_len);
        const auto base = written.begin() + static_cast<std::ptrdiff_t>(at);
        // Lengths are taken from the packet unchecked, which relies on 40 <= header_payload_len <=
        // entire_len and on the body being complete. For a 50-byte open request of "/a", bytes 40
        // to 50 become the header payload and the payload is empty.
        p.header_payload.assign(base + 40, base + hp);
        p.payload.assign(base + hp, base + whole);
        out.push_back(std::move(p));
        // The next packet starts right after this one, so entire_len must be non-zero for the loop
        // to advance.
        at += p.header.entire_len;
    }
    return out;
}

// Captures spdlog lines for the scope.
class LogCapture {
public:
    // The old default logger is saved before it is replaced, so that the destructor can put it
    // back.
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        // Each line starts with its level name, which is why the expected strings below begin with
        // words such as "warning" or "debug".
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("afc-capture", sink);
        // Lets debug lines through as well; they are part of what the tests count.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // The sink holds a reference to stream_. The destructor body runs before the members are
    // destroyed, so the default logger stops pointing at the stream while it still exists.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }
    // Searching resumes one character after each hit, so overlapping matches count separately.
    // Tests use this to tell "logged once" from "logged twice".
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        const std::string s = text();
        for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// With no header payload and no payload, both lengths equal the bare header size of 40. The five
// fields go out in order as little-endian 64-bit values: magic, entire length, header length,
// packet number, opcode.
TEST(AfcPacket, EmptyRequestIsFortyBytes) {
    AfcPacket p;
    p.header = {AfcPacketHeader::magic_value(), 40, 40, 5, AfcOpcode::ReadDir};
    const Bytes want = {0x43, 0x46, 0x41, 0x36, 0x4C, 0x50, 0x41, 0x41,  //
                        40, 0, 0, 0, 0, 0, 0, 0,                         //
                        40, 0, 0, 0, 0, 0, 0, 0,                         //
                        5, 0, 0, 0, 0, 0, 0, 0,                          //
                        3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(p.serialize(), want);
}

// The size is 40 header bytes, 8 for the open mode and 2 for the path, which is sent without a
// terminating NUL. Mode and path both belong to the header payload, so the two length fields are
// equal.
TEST(AfcPacket, FileOpenOfSlashAIsFiftyBytes) {
    Bytes written;
    auto client = client_with(concat({reply(14, {7, 0, 0, 0, 0, 0, 0, 0}), status(0)}), written);
    auto fd = run(client.open("/a", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(fd.has_value()) << fd.error().debug();
    EXPECT_EQ(fd->fd(), 7u);
    // close() is called on an rvalue and uses up the handle. Without it the handle's destructor
    // would print a line to standard output.
    ASSERT_TRUE(run(std::move(*fd).close()).has_value());
    const Bytes want = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A',  //
                        50, 0, 0, 0, 0, 0, 0, 0,                 //
                        50, 0, 0, 0, 0, 0, 0, 0,                 //
                        0, 0, 0, 0, 0, 0, 0, 0,                  //
                        13, 0, 0, 0, 0, 0, 0, 0,                 //
                        1, 0, 0, 0, 0, 0, 0, 0,                  //
                        '/', 'a'};
    // Guards the iterator arithmetic in the next check. The close request follows in the same
    // buffer, so only the first 50 bytes are compared.
    ASSERT_GE(written.size(), want.size());
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 50), want);
}

TEST(AfcPacket, SerializeWritesFieldsAsSet) {
    // The serialiser does not recompute lengths: the sender owns them.
    AfcPacket p;
    // The lengths 1 and 2 contradict the 43 bytes really produced, and they must come out
    // unchanged. The packet number has eight different bytes, so a wrong byte order would show.
    p.header = {AfcPacketHeader::magic_value(), 1, 2, 0x0102030405060708ull, AfcOpcode::Write};
    p.header_payload = {0xAA};
    p.payload = {0xBB, 0xCC};
    Bytes want = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A', 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                  8,   7,   6,   5,   4,   3,   2,   1,   16, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(p.serialize(), want);
}

// Each row builds a 40-byte header and gives the expected refusal, or nullopt where decoding must
// succeed. Rows with two defects fix the order of the checks: the opcode is judged before the
// magic, and a bad header length before the total length.
TEST(AfcPacket, HeaderDecodeRefusals) {
    struct Case {
        const char* name;
        std::uint64_t op;
        bool good_magic;
        std::uint64_t entire;
        std::uint64_t hlen;
        std::optional<PellixError> want;
    };
    const PellixError unknown(AfcError{AfcError::UnknownOpcode});
    const PellixError magic(AfcError{AfcError::InvalidMagic});
    // The size limit is inclusive: 64 << 20, or 67108864, is accepted and one byte more is
    // refused. Accepted opcodes have gaps in their range and an end: 30 passes, while 0, 31 and 34
    // do not.
    const Case cases[] = {
        {"op 0", 0, true, 40, 40, unknown},
        {"op 31", 31, true, 40, 40, unknown},
        {"op 34", 34, true, 40, 40, unknown},
        {"op 0 and bad magic", 0, false, 40, 40, unknown},
        {"op 2 and bad magic", 2, false, 40, 40, magic},
        {"hlen below 40", 2, true, 40, 39, PellixError::unexpected_response("AFC header_payload_len is below the 40-byte header")},
        {"hlen 0", 2, true, 0, 0, PellixError::unexpected_response("AFC header_payload_len is below the 40-byte header")},
        {"entire below hlen", 2, true, 48, 56, PellixError::unexpected_response("AFC entire_len is below header_payload_len")},
        {"entire above cap", 2, true, (64u << 20) + 1, 40, PellixError::unexpected_response("AFC packet length is above the 64 MiB limit")},
        {"entire huge", 2, true, ~0ull, 40, PellixError::unexpected_response("AFC packet length is above the 64 MiB limit")},
        {"entire at cap", 2, true, 64u << 20, 40, std::nullopt},
        {"op 30", 30, true, 40, 40, std::nullopt},
        {"op 1", 1, true, 48, 48, std::nullopt},
    };
    for (const auto& c : cases) {
        // The wrong magic differs only in its last byte, so a comparison of just the leading bytes
        // would be caught.
        Bytes b = c.good_magic ? Bytes{'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'} : Bytes{'C', 'F', 'A', '6', 'L', 'P', 'A', 'B'};
        put64(b, c.entire);
        put64(b, c.hlen);
        put64(b, 9);
        put64(b, c.op);
        // The span has a fixed extent of 40, which matches the 8 magic bytes plus four 8-byte
        // fields put into b.
        auto h = AfcPacketHeader::decode(std::span<const std::uint8_t, 40>(b.data(), 40));
        if (c.want) {
            ASSERT_FALSE(h.has_value()) << c.name;
            EXPECT_EQ(h.error(), *c.want) << c.name << " " << h.error().debug();
        } else {
            ASSERT_TRUE(h.has_value()) << c.name << " " << h.error().debug();
            EXPECT_EQ(h->entire_len, c.entire);
            EXPECT_EQ(h->packet_num, 9u);
            EXPECT_EQ(static_cast<std::uint64_t>(h->operation), c.op);
        }
    }
}

// Pins the user-visible wording: a common "afc error: " prefix followed by the text of the
// particular code.
TEST(AfcPacket, ErrorTexts) {
    EXPECT_EQ(PellixError(AfcError{AfcError::UnknownOpcode}).message(), "afc error: Unknown AFC opcode");
    EXPECT_EQ(PellixError(AfcError{AfcError::InvalidMagic}).message(), "afc error: Invalid AFC magic");
    EXPECT_EQ(PellixError(AfcError{AfcError::ObjectNotFound}).message(), "afc error: Object not found");
    EXPECT_EQ(PellixError(AfcError{AfcError::MissingAttribute}).message(), "afc error: Missing file attribute");
}

// Sends one operation per status code, each with a new client. Code 0 yields the status packet
// itself as a success; the others must become an AfcError.
TEST(AfcClient, StatusCodesMap) {
    for (std::uint64_t code = 0; code <= 40; ++code) {
        Bytes written;
        auto client = client_with(status(code), written);
        auto r = run(client.send_op(AfcOpcode::RemovePath, text("/x"), {}));
        if (code == 0) {
            ASSERT_TRUE(r.has_value()) << code;
            EXPECT_EQ(r->header.operation, AfcOpcode::Status);
            continue;
        }
        ASSERT_FALSE(r.has_value()) << code;
        // Known codes keep their number. The remaining ones in this range, 1, 24 to 29 and 37 to
        // 40, collapse to UnknownError, and 99 below does the same well past the known values.
        const bool member = (code >= 2 && code <= 23) || (code >= 30 && code <= 36);
        const auto want = member ? static_cast<std::uint32_t>(code) : std::uint32_t{AfcError::UnknownError};
        EXPECT_EQ(r.error(), PellixError(AfcError{want})) << code;
    }
    Bytes written;
    auto client = client_with(status(99), written);
    auto r = run(client.send_op(AfcOpcode::RemovePath, text("/x"), {}));
    EXPECT_EQ(r.error(), PellixError(AfcError{AfcError::UnknownError}));
    EXPECT_EQ(PellixError(AfcError{8}).message(), "afc error: Object not found");
}

TEST(AfcClient, StatusWithoutCode) {
    LogCapture log;
    Bytes written;
    // Four bytes cannot hold the eight-byte code. The client has to report a malformed response
    // and log it once, instead of treating the fragment as a code.
    auto client = client_with(reply(1, {1, 0, 0, 0}), written);
    auto r = run(client.send_op(AfcOpcode::RemovePath, text("/x"), {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PellixError::unexpected_response("AFC error status response too short for error code"));
    EXPECT_EQ(log.count("error AFC returned error opcode, but not a code"), 1u);

    // A header payload longer than eight bytes is fine: the first eight are the code, here 8 for
    // ObjectNotFound, and the rest does not change the result.
    Bytes hp16;
    put64(hp16, 8);
    put64(hp16, 0);
    Bytes written2;
    auto client2 = client_with(reply(1, hp16), written2);
    auto r2 = run(client2.send_op(AfcOpcode::RemovePath, text("/x"), {}));
    EXPECT_EQ(r2.error(), PellixError(AfcError{AfcError::ObjectNotFound}));
}

TEST(AfcClient, PacketNumbersRunOnAfterFailures) {
    Bytes written;
    // Three replies for three calls: a failure, a success, and an empty data reply numbered 77.
    // The failed call still uses up number 0, so the requests carry 0, 1 and 2.
    auto client = client_with(concat({status(8), status(0), reply(2, {}, {}, 77)}), written);
    EXPECT_FALSE(run(client.remove("/missing")).has_value());
    EXPECT_TRUE(run(client.remove("/there")).has_value());
    // A reply numbered differently from its request is accepted.
    EXPECT_TRUE(run(client.list_dir("/")).has_value());
    auto reqs = requests(written);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header.packet_num, 0u);
    EXPECT_EQ(reqs[1].header.packet_num, 1u);
    EXPECT_EQ(reqs[2].header.packet_num, 2u);
    EXPECT_EQ(reqs[2].header.operation, AfcOpcode::ReadDir);
    EXPECT_EQ(client.next_packet_num(), 3u);
}

// The script ends right after the 40 header bytes. Reading must succeed, so the two zero-length
// parts may not be taken for a closed stream.
TEST(AfcClient, EmptyReplyNeedsOnlyTheHeader) {
    Bytes written;
    auto client = client_with(reply(2), written);
    auto r = run(client.read());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->header_payload.empty());
    EXPECT_TRUE(r->payload.empty());
}

TEST(AfcClient, ClosedStreamIsSocketError) {
    Bytes cut = reply(2, {}, {1, 2, 3, 4});
    // The full reply is 44 bytes. Cutting it to 42 ends the stream inside the payload, and the
    // 20-byte variant ends it inside the header; both must give the same error kind.
    cut.resize(cut.size() - 2);
    for (Bytes script : {cut, Bytes(cut.begin(), cut.begin() + 20)}) {
        Bytes written;
        auto client = client_with(script, written);
        auto r = run(client.read());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PellixError::Kind::Socket);
    }
}

TEST(AfcClient, NoStream) {
    // A null stream stands for a client without a connection. Sending and reading must return an
    // error for it, not dereference the pointer.
    Pellix empty(nullptr, "velmora");
    AfcClient client(std::move(empty));
    auto s = run(client.send_op(AfcOpcode::ReadDir, text("/"), {}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), PellixError::Kind::NoEstablishedConnection);
    // The packet number is used up even though nothing could be sent.
    EXPECT_EQ(client.next_packet_num(), 1u);
    auto r = run(client.read());
    EXPECT_EQ(r.error().kind(), PellixError::Kind::NoEstablishedConnection);
}

TEST(AfcClient, DebugLinesShowNoFileBytes) {
    LogCapture log;
    Bytes written;
    // 0x5A is 90 in decimal. The packet's lengths are 220 and 120, so neither puts a "90" into the
    // log; other sizes chosen here must keep that true for the zero count below to mean anything.
    Bytes secret(100, 0x5A);
    auto client = client_with(reply(2, Bytes(80, 1), secret), written);
    ASSERT_TRUE(run(client.read()).has_value());
    EXPECT_EQ(log.count("debug afc header: AfcPacketHeader { magic: "), 1u);
    // Found twice because the header is printed in its own line and again within the line for the
    // whole packet.
    EXPECT_EQ(log.count("operation: Data }"), 2u);
    EXPECT_EQ(log.count("debug Recv afc: AfcPacket {"), 1u);
    EXPECT_EQ(log.count("90"), 0u);  // 0x5A never shows
    EXPECT_EQ(log.count("(100 bytes)"), 1u);
    EXPECT_EQ(log.count("(80 bytes)"), 1u);
}

// Empty pieces are dropped wherever they occur, and the last string needs no NUL after it. The
// views give explicit lengths because a plain literal would end at its first NUL.
TEST(AfcFiles, SplitNulStrings) {
    const std::vector<std::string> abc = {"a", "b", "c"};
    EXPECT_EQ(split_nul_strings(text(std::string_view("a\0b\0c\0", 6))), abc);
    EXPECT_EQ(split_nul_strings(text(std::string_view("a\0b\0c", 5))), abc);
    EXPECT_EQ(split_nul_strings(text(std::string_view("a\0\0b\0\0c\0", 8))), abc);
    EXPECT_EQ(split_nul_strings(text(std::string_view("\0a\0b\0c\0", 7))), abc);
    EXPECT_TRUE(split_nul_strings({}).empty());
    const std::vector<std::string> dots = {".", "..", "x"};
    EXPECT_EQ(split_nul_strings(text(std::string_view(".\0..\0x\0", 7))), dots);
    // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, encoded as EF BF BD. The literal
    // is split before "b" because a hex escape would otherwise take that letter as another digit.
    const std::vector<std::string> bad = {"a\xEF\xBF\xBD" "b"};
    EXPECT_EQ(split_nul_strings(Bytes{'a', 0xFF, 'b', 0}), bad);
}

TEST(AfcFiles, KeyValuePairs) {
    // Five strings make two pairs; the last key has no value and is dropped.
    auto five = AfcClient::parse_kv_payload(text(std::string_view("k1\0v1\0k2\0v2\0k3\0", 15)));
    EXPECT_EQ(five.size(), 2u);
    EXPECT_EQ(five["k1"], "v1");
    // For a repeated key the later value wins.
    auto twice = AfcClient::parse_kv_payload(text(std::string_view("k\0a\0k\0b\0", 8)));
    EXPECT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice["k"], "b");
    // An empty value shifts the pairing.
    auto shifted = AfcClient::parse_kv_payload(text(std::string_view("st_link_target\0\0st_size\0" "5\0", 26)));
    // The empty value vanishes in the split, leaving "st_link_target", "st_size" and "5". The
    // first two become a pair and "5" is left over.
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_EQ(shifted["st_link_target"], "st_size");
}

// A set of attributes that converts without error. It is returned by value, so each case can alter
// its own copy.
std::map<std::string, std::string> full_attrs() {
    return {{"st_size", "12"},     {"st_blocks", "8"},  {"st_birthtime", "1000000000"},
            {"st_mtime", "0"},     {"st_nlink", "1"},   {"st_ifmt", "S_IFREG"}};
}

TEST(AfcFiles, FileInfoConversions) {
    using namespace std::chrono;
    {
        auto m = full_attrs();
        // A leading plus sign is accepted for sizes.
        m["st_size"] = "+12";
        // Times are nanoseconds since 1970, and negative values lie before it: minus one billion
        // is one second earlier, 23:59:59 on 31 December 1969.
        m["st_mtime"] = "-1000000000";
        auto info = file_info_from_map(m);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->size, 12u);
        EXPECT_EQ(info->blocks, 8u);
        EXPECT_EQ(info->creation, sys_days{1970y / 1 / 1} + 1s);
        EXPECT_EQ(info->modified, sys_days{1969y / 12 / 31} + 23h + 59min + 59s);
        EXPECT_EQ(info->st_ifmt, "S_IFREG");
        EXPECT_EQ(info->st_nlink, "1");
        EXPECT_FALSE(info->st_link_target.has_value());
    }
    {
        auto info = file_info_from_map(full_attrs());
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->modified, sys_days{1970y / 1 / 1});
    }
    {
        auto m = full_attrs();
        // One nanosecond before the epoch must land in the last second of 1969 with 999999999 ns,
        // so splitting into seconds has to round down, not towards zero.
        m["st_mtime"] = "-1";
        auto info = file_info_from_map(m);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->modified, sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999999999ns);
        // Both ends of the signed 64-bit range must convert without an error.
        m["st_mtime"] = "-9223372036854775808";
        EXPECT_TRUE(file_info_from_map(m).has_value());
        m["st_mtime"] = "9223372036854775807";
        EXPECT_TRUE(file_info_from_map(m).has_value());
    }
    const PellixError missing(AfcError{AfcError::MissingAttribute});
    // Sizes are whole unsigned decimal numbers: no minus, no spaces, no fraction, no empty text.
    // 18446744073709551616 is 2^64, one more than fits; the largest valid value is tested at the
    // end.
    for (const char* bad : {"-1", "12 ", "+", "", "1.5", "18446744073709551616", "+-1", " 12"}) {
        auto m = full_attrs();
        m["st_size"] = bad;
        auto info = file_info_from_map(m);
        ASSERT_FALSE(info.has_value()) << bad;
        EXPECT_EQ(info.error(), missing);
    }
    // Times are signed 64-bit, so 9223372036854775808, or 2^63, is already too large.
    for (const char* bad : {"9223372036854775808", "-", "--1", "1e9"}) {
        auto m = full_attrs();
        m["st_birthtime"] = bad;
        EXPECT_FALSE(file_info_from_map(m).has_value()) << bad;
    }
    auto m = full_attrs();
    m["st_size"] = "18446744073709551615";
    EXPECT_TRUE(file_info_from_map(m).has_value());
}

TEST(AfcFiles, FileInfoLogsExtraKeysOnly) {
    {
        LogCapture log;
        auto m = full_attrs();
        // Only the unknown key may appear in the warning. st_link_target is optional but
        // recognised, so it is stored and not reported as left over.
        m["st_extra"] = "x";
        m["st_link_target"] = "target";
        auto info = file_info_from_map(m);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->st_link_target, "target");
        EXPECT_EQ(log.count("warning File info kvs not empty: {\"st_extra\": \"x\"}"), 1u);
    }
    {
        LogCapture log;
        auto m = full_attrs();
        m.erase("st_nlink");
        auto info = file_info_from_map(m);
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error(), PellixError(AfcError{AfcError::MissingAttribute}));
        // When an attribute is missing, the conversion fails with nothing logged.
        EXPECT_EQ(log.text(), "");
    }
}

TEST(AfcFiles, GetFileInfoOverTheWire) {
    Bytes written;
    // The empty link target makes the pairing swallow "st_size" as a value, so the size is missing
    // and the call fails. The literal is split before "5" because "\05" would be read as a single
    // octal escape.
    auto client = client_with(reply(2, {}, text(std::string_view("st_link_target\0\0st_size\0" "5\0", 26))), written);
    auto info = run(client.get_file_info("/l"));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), PellixError(AfcError{AfcError::MissingAttribute}));
    auto reqs = requests(written);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header.operation, AfcOpcode::GetFileInfo);
    EXPECT_EQ(reqs[0].header_payload, text("/l"));
}

TEST(AfcFiles, OpenReplies) {
    {
        LogCapture log;
        Bytes written;
        // A handle needs eight bytes. With four, open() fails and no handle object exists, so
        // there is nothing to close.
        auto client = client_with(reply(14, {1, 2, 3, 4}), written);
        auto fd = run(client.open("/f", AfcOpenMode::ReadOnly));
        ASSERT_FALSE(fd.has_value());
        EXPECT_EQ(fd.error(), PellixError::unexpected_response("AFC FileOpen response header payload too short for fd"));
        EXPECT_EQ(log.count("warning Header payload fd is less than 8 bytes"), 1u);
    }
    {
        Bytes written;
        // A status reply with code 0 is accepted as an answer to open. Its header payload is eight
        // zero bytes, which are read as handle 0.
        auto client = client_with(concat({status(0), status(0)}), written);
        auto fd = run(client.open("/f", AfcOpenMode::WriteOnly));
        ASSERT_TRUE(fd.has_value());
        EXPECT_EQ(fd->fd(), 0u);
        EXPECT_TRUE(run(std::move(*fd).close()).has_value());
        auto reqs = requests(written);
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(get64(reqs[0].header_payload, 0), 3u);
        EXPECT_EQ(reqs[1].header.operation, AfcOpcode::FileClose);
    }
    {
        // Only the first eight bytes form the handle, 9 in little-endian order; the two extra
        // bytes are ignored.
        Bytes hp = {9, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        Bytes written;
        auto client = client_with(concat({reply(14, hp), status(0)}), written);
        auto fd = run(client.open("/f", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(fd.has_value());
        EXPECT_EQ(fd->fd(), 9u);
        EXPECT_TRUE(run(std::move(*fd).close()).has_value());
    }
}

// Returns the start offset of each piece, not a count. A length that is an exact multiple gets no
// extra empty piece: 4 in pieces of 4 gives just offset 0, while 5 gives 0 and 4.
TEST(AfcFiles, ChunkNumber) {
    EXPECT_EQ(inner_file::chunk_number(0, 4), std::vector<std::uint64_t>{});
    EXPECT_EQ(inner_file::chunk_number(1, 4), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(inner_file::chunk_number(4, 4), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(inner_file::chunk_number(5, 4), (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ(inner_file::chunk_number(2621440, 1048576), (std::vector<std::uint64_t>{0, 1048576, 2097152}));
    // After offset 2^63, adding another 2^63 wraps to 0 in 64 bits, so the end of the range must
    // be detected without relying on that sum.
    EXPECT_EQ(inner_file::chunk_number(~0ull, 1ull << 63), (std::vector<std::uint64_t>{0, 1ull << 63}));
}

Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(AfcFiles, ReadInPiecesStopsAtEmptyReply) {
    {
        Bytes written;
        // 2621440 bytes are requested as 1048576, 1048576 and 524288. Each reply is filled with
        // its own value, so the checks below can tell that the pieces were joined in order.
        auto client = client_with(concat({reply(14, {4, 0, 0, 0, 0, 0, 0, 0}), reply(2, {}, fill(1048576, 1)),
                                          reply(2, {}, fill(1048576, 2)), reply(2, {}, fill(524288, 3)), status(0)}),
                                  written);
        auto fd = run(client.open("/big", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(fd.has_value());
        auto data = run(fd->read_n(2621440));
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->size(), 2621440u);
        EXPECT_EQ((*data)[1048576], 2);
        EXPECT_EQ(data->back(), 3);
        EXPECT_TRUE(run(std::move(*fd).close()).has_value());
        auto reqs = requests(written);
        ASSERT_EQ(reqs.size(), 5u);
        for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header.packet_num, i);
        EXPECT_EQ(reqs[1].header.operation, AfcOpcode::Read);
        EXPECT_EQ(get64(reqs[1].header_payload, 0), 4u);
        // A read request carries the handle in its first eight bytes and the wanted length in the
        // next eight.
        EXPECT_EQ(get64(reqs[1].header_payload, 8), 1048576u);
        EXPECT_EQ(get64(reqs[2].header_payload, 8), 1048576u);
        EXPECT_EQ(get64(reqs[3].header_payload, 8), 524288u);
        EXPECT_EQ(reqs[4].header.operation, AfcOpcode::FileClose);
    }
    {
        Bytes written;
        // A short reply does not end the read: after 1000 bytes the client asks again, and only
        // the empty reply stops it. The third planned piece is never requested.
        auto client = client_with(concat({reply(14, {4, 0, 0, 0, 0, 0, 0, 0}), reply(2, {}, fill(1000, 1)), reply(2),
                                          status(0)}),
                                  written);
        auto fd = run(client.open("/big", AfcOpenMode::ReadOnly));
        auto data = run(fd->read_n(2621440));
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->size(), 1000u);
        EXPECT_TRUE(run(std::move(*fd).close()).has_value());
        auto reqs = requests(written);
        ASSERT_EQ(reqs.size(), 4u);  // open, two reads, close
        EXPECT_EQ(reqs[3].header.operation, AfcOpcode::FileClose);
    }
}

TEST(AfcFiles, ReadKeepsLongerReplies) {
    Bytes written;
    // The device answers a request for 10 bytes with 20, and all 20 are returned untrimmed.
    // Callers must not assume that the result is at most the requested size.
    auto client = client_with(concat({reply(14, {4, 0, 0, 0, 0, 0, 0, 0}), reply(2, {}, fill(20, 7)), status(0)}), written);
    auto fd = run(client.open("/f", AfcOpenMode::ReadOnly));
    auto data = run(fd->read_n(10));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size(), 20u);
    // Reading zero bytes sends no request, as the total of three below confirms: open, one read,
    // close.
    auto none = run(fd->read_n(0));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(run(std::move(*fd).close()).has_value());
    EXPECT_EQ(requests(written).size(), 3u);
}

TEST(AfcFiles, ReadErrorDiscardsAndKeepsHandleOpen) {
    Bytes written;
    // The first piece arrives, then status 20 fails the second. The caller gets only the error,
    // not the first megabyte, and the handle can still be closed normally.
    auto client = client_with(concat({reply(14, {4, 0, 0, 0, 0, 0, 0, 0}), reply(2, {}, fill(1048576, 1)), status(20),
                                      status(0)}),
                              written);
    auto fd = run(client.open("/f", AfcOpenMode::ReadOnly));
    auto data = run(fd->read_n(2 * 1048576));
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), PellixError(AfcError{AfcError::IoError}));
    EXPECT_TRUE(run(std::move(*fd).close()).has_value());
}

TEST(AfcFiles, WriteInPieces) {
    Bytes written;
    auto client = client_with(concat({reply(14, {5, 0, 0, 0, 0, 0, 0, 0}), status(0), status(0), status(0)}), written);
    auto fd = run(client.open("/up", AfcOpenMode::WriteOnly));
    ASSERT_TRUE(fd.has_value());
    Bytes data(1572864);
    // Neighbouring bytes differ (0, 31, 62 and so on), so lost or swapped bytes would show in the
    // final comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    ASSERT_TRUE(run(fd->write_all(data)).has_value());
    ASSERT_TRUE(run(fd->write_all({})).has_value());  // sends nothing
    EXPECT_TRUE(run(std::move(*fd).close()).has_value());
    auto reqs = requests(written);
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].header.operation, AfcOpcode::Write);
    EXPECT_EQ(reqs[1].payload.size(), 1048576u);
    EXPECT_EQ(reqs[2].payload.size(), 524288u);
    EXPECT_EQ(get64(reqs[1].header_payload, 0), 5u);
    // The header payload is the same for both pieces: it holds the handle and nothing that varies
    // by piece, such as an offset.
    EXPECT_EQ(reqs[2].header_payload, reqs[1].header_payload);
    Bytes joined = reqs[1].payload;
    joined.insert(joined.end(), reqs[2].payload.begin(), reqs[2].payload.end());
    EXPECT_EQ(joined, data);
}

TEST(AfcFiles, WriteStopsAtFirstError) {
    Bytes written;
    // Status 18 rejects the first of two pieces. The second is not sent, so the remaining reply
    // answers the close.
    auto client = client_with(concat({reply(14, {5, 0, 0, 0, 0, 0, 0, 0}), status(18), status(0)}), written);
    auto fd = run(client.open("/up", AfcOpenMode::WriteOnly));
    auto r = run(fd->write_all(Bytes(2 * 1048576, 1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PellixError(AfcError{AfcError::NoSpaceLeft}));
    EXPECT_TRUE(run(std::move(*fd).close()).has_value());
    EXPECT_EQ(requests(written).size(), 3u);  // open, one write, close
}

// Standard output of a block, read back through a temporary file.
class StdoutCapture {
public:
    // Redirects file descriptor 1 itself. Text already buffered is flushed first, or it would end
    // up in the capture; the duplicate in saved_ is what finish() restores.
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    // Must be called once per object, since it restores standard output and closes both the saved
    // descriptor and the file. The flush comes before the restore, so that buffered text still
    // reaches the temporary file.
    std::string finish() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::string out;
        // The duplicated descriptor shares its file position with file_, which now stands at the
        // end of the captured text, so reading has to start over from the beginning.
        std::rewind(file_);
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fclose(file_);
        return out;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

TEST(AfcFiles, DroppedHandlePrintsAndSendsNothing) {
    Bytes written;
    // The replies are used as open, open, close, open. Nothing is left for the last close, which
    // therefore fails on the ended stream.
    auto client = client_with(concat({reply(14, {4, 0, 0, 0, 0, 0, 0, 0}), reply(14, {5, 0, 0, 0, 0, 0, 0, 0}), status(0),
                                      reply(14, {6, 0, 0, 0, 0, 0, 0, 0})}),
                              written);
    StdoutCapture out;
    {
        auto fd = run(client.open("/DCIM/a.jpg", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(fd.has_value());
    }
    // Read only after the inner scope has ended, because the line is printed when the handle is
    // destroyed.
    std::string dropped = out.finish();
    EXPECT_EQ(dropped, "AFC file handle was dropped without being closed (/DCIM/a.jpg)\n");
    // Only the open request went out: dropping a handle does not send a FileClose to the device.
    EXPECT_EQ(requests(written).size(), 1u);

    StdoutCapture out2;
    {
        auto fd = run(client.open("/b", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(run(std::move(*fd).close()).has_value());
    }
    EXPECT_EQ(out2.finish(), "");

    // A close that fails still releases the handle, with the line.
    StdoutCapture out3;
    {
        auto fd = run(client.open("/c", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(fd.has_value());
        EXPECT_FALSE(run(std::move(*fd).close()).has_value());
    }
    EXPECT_EQ(out3.finish(), "AFC file handle was dropped without being closed (/c)\n");
}

}  // namespace
}  // namespace pellix::services::afc::afc_packet_test
