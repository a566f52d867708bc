// iPhone files against the stand-in iPhone's AFC over a temporary folder: the wording
// of failures, the shared file session and its listings, the copies in both
// directions, and free names on the phone.

#include "velmora_ios/files.hpp"

#include "iphone_fixture.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>
#include <random>

namespace velmora_ios::files::files_test {
namespace {

namespace fs = std::filesystem;
namespace afc = pellix::services::afc;
using iphone_test::StandIn;
using iphone_test::TempDir;
using iphone_test::run;
using pellix::PellixError;
using Kind = PellixError::Kind;
using namespace std::chrono_literals;

// The one UDID shared by nearly all tests here, which is why Phone has to clear the session
// registry.
constexpr const char* kUdid = StandIn::kUdid;

std::string read(const fs::path& p) { return iphone_test::read_file(p); }
void put(const fs::path& p, std::string_view content) { iphone_test::write_file(p, content); }

// The fixed seed gives the same bytes on every run, so a failed comparison can be reproduced.
// Using the full byte range, zeros and line ends included, would expose a copy that treats its
// data as text.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// A stand-in phone whose AFC serves `root`, and options that reach it.
struct Phone {
    // The extra faults are bare JSON members without outer braces, for example "afc_close_after":
    // 2, and are joined after afc_root with a comma only when there are some. The root path goes
    // into the JSON as it stands, so it must not need escaping.
    explicit Phone(const fs::path& root, std::string more_faults = {}, std::string devices = {})
        : stand_in("{\"afc_root\": \"" + root.string() + "\"" + (more_faults.empty() ? "" : ", " + more_faults) + "}",
                   false, {}, std::move(devices)) {
        // Each test starts without a session left from another one.
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.sessions.clear();
    }
    FilesOptions options() const {
        FilesOptions o;
        o.discovery.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{stand_in.socket_path()});
        return o;
    }
    // The comma at the end of the search text keeps operation 1 from also matching 10 or 11.
    std::size_t requests(int op) const { return stand_in.count("\"op\":" + std::to_string(op) + ","); }
    StandIn stand_in;
};

// Wraps a raw AFC status code the way the library reports it, so the tables below can list codes
// directly.
PellixError afc_error(std::uint32_t code) { return PellixError(afc::AfcError{code}); }

// ---- wording ----------------------------------------------------------------------

TEST(IosFilesWording, ConnectionFailures) {
    // Two kinds share this text: a host the phone does not know and a refused pairing both leave
    // the user with the same thing to do.
    const std::string trust = std::string("this computer is not trusted by U1 - plug it in, unlock it and tap Trust");
    struct Case {
        PellixError error;
        std::string text;
    } cases[] = {
        {Kind::InvalidHostID, trust},
        {Kind::UserDeniedPairing, trust},
        {Kind::ServiceNotFound, "the phone would not open its file service (is it unlocked?)"},
        {Kind::DeviceLocked, "the iPhone is locked - unlock it and try again"},
        {Kind::PasswordProtected, "the iPhone is locked - unlock it and try again"},
        {Kind::Socket, "the phone's file service could not be reached: " + PellixError(Kind::Socket).message()},
        {Kind::Timeout, "the phone's file service could not be reached: " + PellixError(Kind::Timeout).message()},
    };
    // The error's debug text is attached because several rows expect the same wording, and the
    // wording alone would not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(connect_error(c.error, "U1"), c.text) << c.error.debug();
}

// Wording and loss are judged separately. Statuses about a path, such as 8 or 10, get a sentence
// naming it and leave the connection usable. Status 11 and the transport failures keep the
// library's own message but count as lost, which is what makes a session end.
TEST(IosFilesWording, PathFailuresAndLostConnections) {
    struct Case {
        PellixError error;
        std::string text;
        bool lost;
    } cases[] = {
        {afc_error(8), "there is nothing at /DCIM/a.jpg", false},
        {afc_error(9), "/DCIM/a.jpg is a folder", false},
        {afc_error(10), "the phone refused access to /DCIM/a.jpg", false},
        {afc_error(32), "the phone stopped sending /DCIM/a.jpg before it was complete", false},
        {afc_error(36), afc_error(36).message(), false},
        {afc_error(20), afc_error(20).message(), false},
        {afc_error(11), afc_error(11).message(), true},
        {Kind::Socket, PellixError(Kind::Socket).message(), true},
        {Kind::Timeout, PellixError(Kind::Timeout).message(), true},
        {PellixError::not_enough_bytes(1, 2), PellixError::not_enough_bytes(1, 2).message(), true},
        {Kind::NoEstablishedConnection, PellixError(Kind::NoEstablishedConnection).message(), true},
        {Kind::ServiceNotFound, PellixError(Kind::ServiceNotFound).message(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_error(c.error, "/DCIM/a.jpg"), c.text) << c.error.debug();
        EXPECT_EQ(is_connection_lost(c.error), c.lost) << c.error.debug();
    }
}

// Exactly one slash ends up between folder and name, whether or not the folder already ends in
// one; an empty folder is taken as the root.
TEST(IosFilesWording, ChildPaths) {
    EXPECT_EQ(join("/", "a"), "/a");
    EXPECT_EQ(join("/DCIM", "a"), "/DCIM/a");
    EXPECT_EQ(join("/DCIM/", "a"), "/DCIM/a");
    EXPECT_EQ(join("", "a"), "/a");
}

// Times are cut to whole seconds and only positive results are kept. 1999999999 ns gives 1; zero
// and negative times give no time at all, so a missing date is not shown as 1970. A mode string
// other than file, folder or link becomes "other".
TEST(IosFilesWording, EntryTimesAndKinds) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t mtime_ns;
        std::string ifmt;
        std::optional<std::int64_t> modified;
        std::string kind;
    } cases[] = {
        {0, "S_IFREG", std::nullopt, "file"},
        {1'999'999'999, "S_IFDIR", 1, "dir"},
        {1'700'000'000'000'000'000, "S_IFLNK", 1'700'000'000, "link"},
        {-500'000'000, "S_IFCHR", std::nullopt, "other"},
        {-5'000'000'000, "S_IFREG", std::nullopt, "file"},
    };
    for (const auto& c : cases) {
        afc::FileInfo info;
        info.size = 42;
        info.st_ifmt = c.ifmt;
        // The value is built from nanoseconds, so rows can hold fractions of a second and show how
        // they are cut off.
        info.modified = afc::FileInfo::DateTime(nanoseconds(c.mtime_ns));
        auto e = entry_of("a b", "/x/a b", info);
        EXPECT_EQ(e.name, "a b");
        EXPECT_EQ(e.location, "ios:/x/a b");
        EXPECT_EQ(e.size, 42u);
        EXPECT_EQ(e.modified, c.modified) << c.mtime_ns;
        EXPECT_EQ(e.kind, c.kind);
    }
}

// ---- the session and its listings -------------------------------------------------

TEST(IosFileSession, ListsFoldersFirstWithoutDots) {
    TempDir root;
    // The names are chosen so that plain name order would fail: "zeta" sorts last by name but must
    // come first as a folder. The files have different sizes so that an entry can be tied to its
    // own attributes.
    fs::create_directory(root.path() / "zeta");
    put(root.path() / "b.txt", "bb");
    put(root.path() / "A.txt", "a");
    put(root.path() / "c.txt", "");
    Phone phone(root.path());
    ASSERT_TRUE(phone.stand_in.ok());

    auto listed = run(list_dir(kUdid, "/", phone.options()));
    ASSERT_TRUE(listed) << listed.error();
    // The count also shows that "." and ".." are left out: one folder and three files make four
    // entries.
    ASSERT_EQ(listed->entries.size(), 4u);
    EXPECT_EQ(listed->entries[0].name, "zeta");
    EXPECT_EQ(listed->entries[0].kind, "dir");
    EXPECT_EQ(listed->entries[1].name, "A.txt");
    EXPECT_EQ(listed->entries[2].name, "b.txt");
    EXPECT_EQ(listed->entries[2].size, 2u);
    EXPECT_EQ(listed->entries[2].location, "ios:/b.txt");
    EXPECT_TRUE(listed->entries[2].modified.has_value());
    EXPECT_EQ(listed->truncated, 0u);
    EXPECT_TRUE(listed->warnings.empty());

    // The console and the agent share the one session (and its one connection).
    auto a = run(session(kUdid, phone.options()));
    auto b = run(session(kUdid, phone.options()));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
}

// Of 2500 names the first 2000 are examined and the other 500 are only counted in truncated. The
// number of attribute requests matters most here: it shows the cut is made before the phone is
// asked about each item, not after.
TEST(IosFileSession, ExaminesAtMost2000Items) {
    TempDir root;
    fs::create_directory(root.path() / "many");
    for (int i = 0; i < 2500; ++i) {
        char name[16];
        // Four digits with leading zeros make name order equal number order, so the 2000th name is
        // f1999. Without them f10 would sort before f2 and the check on the last entry would not
        // hold.
        std::snprintf(name, sizeof name, "f%04d", i);
        // The unnamed stream creates an empty file and closes it at the end of the statement, so
        // no more than one is open at a time.
        std::ofstream(root.path() / "many" / name);
    }
    Phone phone(root.path());
    auto listed = run(list_dir(kUdid, "/many", phone.options()));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->entries.size(), 2000u);
    EXPECT_EQ(listed->truncated, 500u);
    // The stand-in lists names in order, so the first 2000 of its reply are kept.
    EXPECT_EQ(listed->entries.back().name, "f1999");
    EXPECT_EQ(phone.requests(10), 2000u);
}

// Maps chosen paths to AFC status codes. The point is how each call reads a status: for exists, 8
// is a plain "no" and every other code here is an error, while for list, 8 is an error too.
TEST(IosFileSession, PhoneStatusesAreWordedWithThePath) {
    TempDir root;
    fs::create_directories(root.path() / "odd");
    put(root.path() / "odd" / "bad", "x");
    put(root.path() / "odd" / "good", "x");
    Phone phone(root.path(),
                R"("afc_status": {"/missing": 8, "/DCIM/a.jpg": 9, "/locked": 10, "/short": 32, "/odd/bad": 36})");
    auto s = run(session(kUdid, phone.options()));
    ASSERT_TRUE(s) << s.error();
    // A reference into the shared pointer held by s, so s has to stay untouched for the rest of
    // the test.
    auto& fs_session = **s;

    EXPECT_EQ(run(fs_session.list("/missing")).error(), "there is nothing at /missing");
    EXPECT_EQ(run(fs_session.list("/locked")).error(), "the phone refused access to /locked");
    EXPECT_EQ(run(fs_session.exists("/DCIM/a.jpg")).error(), "/DCIM/a.jpg is a folder");
    EXPECT_EQ(run(fs_session.exists("/short")).error(), "the phone stopped sending /short before it was complete");
    // The same status 8 that made the listing above fail is a successful false here.
    EXPECT_EQ(run(fs_session.exists("/missing")), false);
    EXPECT_EQ(run(fs_session.exists("/odd")), true);
    EXPECT_EQ(run(fs_session.exists("/odd/good")), true);
    // An item whose attributes cannot be read is listed as "other" with a warning,
    // while asking whether it exists is an error, not a "no".
    EXPECT_EQ(run(fs_session.exists("/odd/bad")).error(), afc_error(36).message());
    auto listed = run(fs_session.list("/odd"));
    ASSERT_TRUE(listed) << listed.error();
    // The unreadable item still takes its place in the listing, with size 0 and no time; one bad
    // entry does not hide its neighbour.
    ASSERT_EQ(listed->entries.size(), 2u);
    EXPECT_EQ(listed->entries[0].name, "bad");
    EXPECT_EQ(listed->entries[0].kind, "other");
    EXPECT_EQ(listed->entries[0].size, 0u);
    EXPECT_FALSE(listed->entries[0].modified.has_value());
    EXPECT_EQ(listed->warnings, std::vector<std::string>{"could not read the properties of bad"});
    // None of these ended the session.
    EXPECT_TRUE(fs_session.is_running());
}

// Each row breaks the way to the file service at some point: the lockdown session, starting the
// service, its port, or lockdown itself. Only a prefix is compared, because the general wording
// ends with the underlying error's own message.
TEST(IosFileSession, ConnectionFailuresAreWorded) {
    TempDir root;
    struct Case {
        std::string faults;
        std::string devices;
        std::string prefix;
    } cases[] = {
        {R"("session_reply": {"Error": "InvalidHostID"})", {},
         std::string("this computer is not trusted by ") + kUdid + " - plug it in, unlock it and tap Trust"},
        {R"("session_reply": {"Error": "UserDeniedPairing"})", {},
         std::string("this computer is not trusted by ") + kUdid + " - plug it in, unlock it and tap Trust"},
        {R"("start_service_error": "DeviceLocked")", {}, "the iPhone is locked - unlock it and try again"},
        {R"("start_service_error": "InvalidService")", {}, "the phone's file service could not be reached: "},
        {R"("port_value": 9)", {}, "the phone's file service could not be reached: "},
        {{}, std::string(R"([{"udid": ")") + kUdid + R"(", "device_id": 7, "lockdown": "refuse"}])",
         "the phone's file service could not be reached: "},
    };
    for (const auto& c : cases) {
        // A new phone for each row also empties the registry, so no row can be answered by a
        // session from the row before.
        Phone phone(root.path(), c.faults, c.devices);
        ASSERT_TRUE(phone.stand_in.ok());
        auto s = run(session(kUdid, phone.options()));
        ASSERT_FALSE(s) << c.faults;
        EXPECT_TRUE(s.error().starts_with(c.prefix)) << s.error();
        // A failed connection leaves nothing in the registry.
        std::lock_guard lock(registry().mutex);
        // The lock is released at the end of each round, before the next Phone takes the same
        // mutex in its constructor.
        EXPECT_FALSE(registry().sessions.contains(kUdid));
    }
    // An unknown UDID already fails in discovery, so the error carries the discovery wording and
    // not that of a file service that cannot be reached.
    Phone phone(root.path());
    auto unknown = run(session("nobody", phone.options()));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("device nobody not found: ")) << unknown.error();
}

// Walks through a loss: the first request is answered, the second meets the closed connection, the
// actor stops, and a new call to session connects again without the caller clearing anything.
TEST(IosFileSession, LostConnectionEndsTheActorAndTheNextSessionConnectsAnew) {
    TempDir root;
    put(root.path() / "a", "x");
    // Every connection closes at its second request, unanswered.
    Phone phone(root.path(), R"("afc_close_after": 2)");
    auto first = run(session(kUdid, phone.options()));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(run((*first)->exists("/a")), true);
    auto lost = run((*first)->exists("/a"));
    ASSERT_FALSE(lost);
    // The request that met the loss reports the cause from the connection. The "no longer running"
    // text is kept for requests made after the actor has ended, so finding it here would mean the
    // real cause was swallowed.
    EXPECT_FALSE(lost.error().empty());
    EXPECT_EQ(lost.error().find("the file session"), std::string::npos) << lost.error();
    // The actor has ended; a request on the old handle is refused at once.
    for (int i = 0; i < 100 && (*first)->is_running(); ++i) std::this_thread::sleep_for(10ms);
    // The wait above is needed because the caller can receive the error slightly before the actor
    // has finished; it is bounded at about one second.
    EXPECT_EQ(run((*first)->exists("/a")).error(), "the file session is no longer running");

    auto second = run(session(kUdid, phone.options()));
    ASSERT_TRUE(second) << second.error();
    // The first handle is still held here, so its memory cannot have been reused and different
    // addresses do mean different sessions.
    EXPECT_NE(first->get(), second->get());
    // The request count starts again with the new connection, so its first request is answered.
    EXPECT_EQ(run((*second)->exists("/a")), true);
}

// A request waits for room in the queue without a limit, and its own limit starts
// only once it is in the queue.
TEST(IosFileSession, ANinthWaitingRequestWaitsForRoom) {
    TempDir root;
    Phone phone(root.path(), R"("afc_stall": ["/stuck"])");
    auto options = phone.options();
    // Short enough to keep the test quick. The error text is fixed and says 30s whatever limit is
    // set here.
    options.reply_limit = 300ms;
    auto s = run(session(kUdid, options));
    ASSERT_TRUE(s) << s.error();
    // One of three owners of the session, beside s and the registry. All three must let go before
    // the session ends.
    std::shared_ptr<IosFsSession> handle = *s;

    std::vector<std::shared_future<ExistsReply>> done;
    // The askers do not hold the session, so the test can drop the last handle while
    // one of them still waits for room.
    IosFsSession* raw = handle.get();
    // The path and promise are parameters so that they are copied into the coroutine's frame. The
    // captured pointer stays in the lambda object itself, which therefore has to outlive every
    // coroutine started from it.
    auto ask = [raw](std::string path, std::shared_ptr<std::promise<ExistsReply>> p) -> velmora_base::Task<void> {
        p->set_value(co_await raw->exists(std::move(path)));
    };
    // The promise is shared with the running coroutine, so it outlives this call. The futures are
    // shared ones because the checks below read a result more than once.
    auto start = [&](std::string path) {
        auto p = std::make_shared<std::promise<ExistsReply>>();
        done.push_back(p->get_future().share());
        velmora_base::spawn_detached(velmora_base::runtime_executor(), ask(std::move(path), p), "test");
    };
    start("/stuck");
    // Wait until the actor holds the stalled request, so eight more fill the queue
    // and a ninth has to wait for room.
    for (int i = 0; i < 1000 && phone.stand_in.count("afc_stalled") == 0; ++i) std::this_thread::sleep_for(10ms);
    // Without this the stalled request might still sit in the queue and take one of its eight
    // places, and the counts below would be off by one.
    ASSERT_EQ(phone.stand_in.count("afc_stalled"), 1u);
    // Ten requests are now under way: one held by the actor, eight in the queue and one waiting
    // outside it. The first nine run into the 300 ms limit; the tenth has no limit running yet.
    for (int i = 0; i < 9; ++i) start("/x" + std::to_string(i));

    // Polls without blocking; a zero wait only asks whether a result is there.
    auto ready = [&] {
        return std::count_if(done.begin(), done.end(),
                             [](const auto& f) { return f.wait_for(0s) == std::future_status::ready; });
    };
    for (int i = 0; i < 3000 && ready() < 9; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ready(), 9);
    // Longer than the 300 ms limit on purpose: if waiting for room counted against the limit, the
    // tenth request would have finished by now as well.
    std::this_thread::sleep_for(500ms);
    // The one left never got into the queue, so its limit never started.
    ASSERT_EQ(ready(), 9);
    // The leftover is searched for instead of assumed to be the last one started, since detached
    // tasks may reach the queue in any order.
    std::shared_future<ExistsReply> waiting;
    for (const auto& f : done) {
        if (f.wait_for(0s) != std::future_status::ready) {
            waiting = f;
            continue;
        }
        ASSERT_FALSE(f.get());
        EXPECT_EQ(f.get().error(), "the phone did not answer within 30s");
    }
    // Dropping every handle ends the session; the waiting sender is refused.
    handle.reset();
    // This empties the shared pointer inside the result, not the result itself.
    s->reset();
    {
        // The inner block releases the mutex before the test blocks on the waiting request, so
        // whatever ends the session is free to take it.
        std::lock_guard lock(registry().mutex);
        registry().sessions.clear();
    }
    // Blocks until the waiting sender is answered. If dropping the session did not wake it, the
    // test would hang here instead of failing.
    EXPECT_EQ(waiting.get().error(), "the file session is no longer running");
}

// The caller's limit ends only its own wait; the actor is not interrupted. A maintainer who makes
// a timeout cancel the work would leave the request count below 20.
TEST(IosFileSession, ACallerThatGaveUpDoesNotStopItsListing) {
    TempDir root;
    for (int i = 0; i < 20; ++i) put(root.path() / ("f" + std::to_string(i)), "x");
    // 21 replies of at least 10 ms each: the listing outlasts the 100 ms wait.
    Phone phone(root.path(), R"("afc_reply_delay": 0.01)");
    // One reply for the names and twenty for the attributes take at least 210 ms together, about
    // twice the limit set below.
    auto options = phone.options();
    options.reply_limit = 100ms;
    auto s = run(session(kUdid, options));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(run((*s)->list("/")).error(), "the phone did not answer within 30s");
    // The actor goes on with the listing: all twenty attribute requests are made,
    // and the next request is served after them.
    for (int i = 0; i < 3000 && phone.requests(10) < 20; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(phone.requests(10), 20u);
    EXPECT_EQ(run((*s)->exists("/f3")), true);
    // The exists call costs one more attribute request, and it is counted after the twenty of the
    // abandoned listing, so requests are served in turn.
    EXPECT_EQ(phone.requests(10), 21u);
}

// ---- copies ----------------------------------------------------------------------

using Step = std::pair<std::uint64_t, std::uint64_t>;

// Records each progress call as bytes done and bytes total. The sink keeps a pointer to this
// object, so it must neither move nor go away while a copy is using the sink.
struct Calls {
    std::vector<Step> seen;
    Progress sink() {
        return [this](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
    }
};

// Without an argument it makes a flag that nobody can raise. With one, the copy and the test share
// the same flag, so a store made during the copy is seen by it.
CancelFlag flag(std::shared_ptr<std::atomic<bool>> f = nullptr) {
    return f ? CancelFlag(f) : CancelFlag(std::make_shared<const std::atomic<bool>>(false));
}

// Sorted because a directory iterator promises no order. It looks at one level only, which is
// enough to spot a side file left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(IosFileCopies, DownloadsByteForByte) {
    TempDir root, local;
    // Three full chunks and a remainder, so the copy needs four reads: 3145728 bytes in whole
    // chunks plus 12345 makes 3158073. A size that is an exact multiple would not test the short
    // last read.
    const std::string big = random_bytes(3 * kChunk + 12345, 1);
    put(root.path() / "big.bin", big);
    put(root.path() / "empty", "");
    fs::create_directory(root.path() / "DCIM");
    // A link reads as what it points at, not as its own few bytes.
    fs::create_symlink("big.bin", root.path() / "link.bin");
    fs::create_directory(root.path() / "sub");
    fs::create_symlink("../DCIM", root.path() / "sub" / "dirlink");
    fs::create_symlink("gone", root.path() / "dangling");
    Phone phone(root.path());

    // Everything printed from here on is collected and must turn out empty at the end: the copies
    // report through results and progress calls, not on standard output.
    testing::internal::CaptureStdout();
    Calls calls;
    auto got = run(download(kUdid, "/big.bin", local.path() / "new" / "deeper" / "big.bin", calls.sink(), flag(),
                            AtDestination::Replace, phone.options()));
    ASSERT_TRUE(got) << got.error();
    // The folders "new" and "deeper" did not exist, so the download makes missing parent folders
    // itself.
    EXPECT_EQ(got->path, local.path() / "new" / "deeper" / "big.bin");
    EXPECT_EQ(got->bytes, big.size());
    EXPECT_EQ(read(got->path), big);
    // One call for each chunk written, with the running sum first and the full size second; the
    // last call has both equal, which is how a caller can tell that the copy is complete.
    ASSERT_EQ(calls.seen.size(), 4u);
    EXPECT_EQ(calls.seen.front(), Step(kChunk, big.size()));
    EXPECT_EQ(calls.seen.back(), Step(big.size(), big.size()));
    // The finished file stands alone in its folder, so the side file used during the copy is gone.
    EXPECT_EQ(names_in(got->path.parent_path()), std::vector<std::string>{"big.bin"});

    Calls none;
    auto empty = run(download(kUdid, "/empty", local.path() / "empty", none.sink(), flag(), AtDestination::Replace,
                              phone.options()));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->bytes, 0u);
    // No bytes means no progress calls, so a caller cannot wait for one to learn that the copy has
    // ended; the file itself is still created.
    EXPECT_TRUE(none.seen.empty());
    EXPECT_TRUE(fs::exists(local.path() / "empty"));

    auto linked = run(download(kUdid, "/link.bin", local.path() / "link.bin", Progress{}, flag(),
                               AtDestination::Replace, phone.options()));
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(read(local.path() / "link.bin"), big);

    // Folders, also behind a link, are refused before anything is made here.
    auto folder = run(download(kUdid, "/DCIM", local.path() / "f" / "DCIM", Progress{}, flag(),
                               AtDestination::Replace, phone.options()));
    EXPECT_EQ(folder.error(), "/DCIM is a folder");
    auto via_link = run(download(kUdid, "/sub/dirlink", local.path() / "f" / "x", Progress{}, flag(),
                                 AtDestination::Replace, phone.options()));
    EXPECT_EQ(via_link.error(), "/sub/dirlink is a folder");
    auto dangling = run(download(kUdid, "/dangling", local.path() / "f" / "x", Progress{}, flag(),
                                 AtDestination::Replace, phone.options()));
    EXPECT_EQ(dangling.error(), "there is nothing at /dangling");
    auto missing = run(download(kUdid, "/nope", local.path() / "f" / "x", Progress{}, flag(),
                                AtDestination::Replace, phone.options()));
    EXPECT_EQ(missing.error(), "there is nothing at /nope");
    // The four refused downloads all aimed into the folder "f". That it does not exist shows the
    // source is checked before any local folder is made.
    EXPECT_FALSE(fs::exists(local.path() / "f"));
    // Every phone file was closed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Equal counts over successes and refusals alike mean no handle stays open on the phone.
    EXPECT_EQ(phone.stand_in.count("\"event\":\"afc_open\""), phone.stand_in.count("\"event\":\"afc_close\""));
}

TEST(IosFileCopies, DownloadTakesOnlyWhatItAskedFor) {
    TempDir root, local;
    const std::string data = random_bytes(kChunk + 7, 2);
    put(root.path() / "d.bin", data);
    Phone phone(root.path(), R"("afc_read_extra": 100)");
    auto got = run(download(kUdid, "/d.bin", local.path() / "d.bin", Progress{}, flag(), AtDestination::Replace,
                            phone.options()));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->bytes, data.size());
    EXPECT_EQ(read(local.path() / "d.bin"), data);
}

TEST(IosFileCopies, AFailedDownloadLeavesNothing) {
    TempDir root, local;
    // Two chunks and 5 bytes, so the second read is due a full chunk and the empty reply comes
    // well before the end of the file.
    put(root.path() / "short.bin", random_bytes(2 * kChunk + 5, 3));
    // Packets of the copy's connection: 0 attributes, 1 open, 2 and 3 reads. The
    // second read comes back empty.
    Phone phone(root.path(), R"("afc_replies": {"3": {"operation": 2, "payload_hex": ""}})");
    auto cut = run(download(kUdid, "/short.bin", local.path() / "short.bin", Progress{}, flag(),
                            AtDestination::Replace, phone.options()));
    ASSERT_FALSE(cut);
    // The count in the message is what had arrived, exactly one chunk of 1048576 bytes, against
    // the 2097157 expected.
    EXPECT_EQ(cut.error(), "the phone stopped sending /short.bin after 1048576 of " +
                               std::to_string(2 * kChunk + 5) + " bytes");
    // Neither the destination nor a side file remains, so a truncated copy cannot be taken for a
    // whole one.
    EXPECT_TRUE(names_in(local.path()).empty());

    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Raising the flag from the progress call cancels after the first chunk every time, with no
    // race against a timer, and while there is still data to copy.
    Progress raise = [stop](std::uint64_t, std::uint64_t) { stop->store(true); };
    auto cancelled = run(download(kUdid, "/short.bin", local.path() / "c.bin", raise, flag(stop),
                                  AtDestination::Replace, phone.options()));
    EXPECT_EQ(cancelled.error(), "cancelled");
    EXPECT_TRUE(names_in(local.path()).empty());
}

TEST(IosFileCopies, DownloadNeverTouchesFilesThatAreNotItsOwn) {
    TempDir root, local;
    // One byte more than a chunk makes two progress calls, so the file that appears during the
    // first is already there well before the copy finishes.
    const std::string data = random_bytes(kChunk + 1, 4);
    put(root.path() / "photo.jpg", data);
    Phone phone(root.path());
    // Someone's own side file keeps its bytes; ours takes the next name.
    put(local.path() / "photo.jpg.part", "mine");
    auto first = run(download(kUdid, "/photo.jpg", local.path() / "photo.jpg", Progress{}, flag(),
                              AtDestination::Replace, phone.options()));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read(local.path() / "photo.jpg.part"), "mine");
    EXPECT_EQ(read(local.path() / "photo.jpg"), data);

    // A file that appears at a destination chosen free is kept...
    const fs::path dest = local.path() / "keep" / "photo.jpg";
    // Plays another program that creates the destination during the copy. The existence check
    // keeps the second progress call from writing it again.
    Progress appear = [dest](std::uint64_t, std::uint64_t) {
        if (!fs::exists(dest)) put(dest, "theirs");
    };
    auto kept = run(download(kUdid, "/photo.jpg", dest, appear, flag(), AtDestination::Keep, phone.options()));
    ASSERT_TRUE(kept) << kept.error();
    // With Keep, the name is settled only when the finished file is put in place, so the path in
    // the result can differ from the one asked for and callers must use the returned one.
    EXPECT_EQ(kept->path, local.path() / "keep" / "photo (1).jpg");
    EXPECT_EQ(read(dest), "theirs");
    EXPECT_EQ(read(kept->path), data);
    // ...and one the user named is replaced.
    auto replaced = run(download(kUdid, "/photo.jpg", dest, Progress{}, flag(), AtDestination::Replace,
                                 phone.options()));
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read(dest), data);
    // Replacing overwrote the one file it was told to and left the numbered copy alone, with no
    // side files around.
    EXPECT_EQ(names_in(local.path() / "keep"), (std::vector<std::string>{"photo (1).jpg", "photo.jpg"}));
}

TEST(IosFileCopies, UploadsByteForByteAndCleansUpAfterFailures) {
    TempDir root, local;
    // Two full chunks and 99 bytes, so three writes and three progress calls.
    const std::string data = random_bytes(2 * kChunk + 99, 5);
    put(local.path() / "up.bin", data);
    put(local.path() / "empty", "");
    Phone phone(root.path());

    testing::internal::CaptureStdout();
    Calls calls;
    auto sent = run(upload(kUdid, local.path() / "up.bin", "/up.bin", calls.sink(), flag(), phone.options()));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, data.size());
    EXPECT_EQ(read(root.path() / "up.bin"), data);
    ASSERT_EQ(calls.seen.size(), 3u);
    EXPECT_EQ(calls.seen.back(), Step(data.size(), data.size()));

    Calls none;
    auto empty = run(upload(kUdid, local.path() / "empty", "/empty", none.sink(), flag(), phone.options()));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, 0u);
    EXPECT_TRUE(none.seen.empty());
    // The empty file must still appear on the phone even though there was nothing to write to it.
    EXPECT_TRUE(fs::exists(root.path() / "empty"));

    auto stop = std::make_shared<std::atomic<bool>>(false);
    Progress raise = [stop](std::uint64_t, std::uint64_t) { stop->store(true); };
    auto cancelled = run(upload(kUdid, local.path() / "up.bin", "/c.bin", raise, flag(stop), phone.options()));
    EXPECT_EQ(cancelled.error(), "cancelled");
    // The cancel came after the first chunk, so a partial file was already on the phone and had to
    // be removed again.
    EXPECT_FALSE(fs::exists(root.path() / "c.bin"));

    auto no_folder = run(upload(kUdid, local.path() / "up.bin", "/nope/x.bin", Progress{}, flag(), phone.options()));
    // The missing thing is the folder "/nope", but the phone gives its status for the path being
    // opened, so the message names the whole target.
    EXPECT_EQ(no_folder.error(), "there is nothing at /nope/x.bin");
    auto no_local = run(upload(kUdid, local.path() / "gone", "/g.bin", Progress{}, flag(), phone.options()));
    // The expected text is built from ENOENT through the same helper as the message, so the test
    // does not depend on the system's wording.
    EXPECT_EQ(no_local.error(), "could not read " + (local.path() / "gone").string() + ": " +
                                    velmora_base::os_error_text(ENOENT));
    auto a_folder = run(upload(kUdid, local.path(), "/g.bin", Progress{}, flag(), phone.options()));
    // A folder is refused as a source with the system's own "is a directory" error.
    EXPECT_EQ(a_folder.error(), "could not read " + local.path().string() + ": " + velmora_base::os_error_text(EISDIR));
    // Both uploads that could not read their source aimed at this name, and neither left an empty
    // file on the phone.
    EXPECT_FALSE(fs::exists(root.path() / "g.bin"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(IosFileCopies, FreeNamesOnThePhone) {
    TempDir root;
    fs::create_directory(root.path() / "Documents");
    put(root.path() / "Documents" / "report.pdf", "x");
    // Covers the awkward splits: a leading dot, no dot, two dots and a trailing dot.
    for (auto name : {".profile", "README", "archive.tar.gz", "notes."}) put(root.path() / name, "x");
    Phone phone(root.path());
    auto free_name = [&](std::string dir, std::string name) {
        return run(unique_remote_path(kUdid, std::move(dir), std::move(name), phone.options()));
    };
    // The number goes before the last dot, and the slash at the end of the folder is not doubled.
    EXPECT_EQ(free_name("/Documents/", "report.pdf"), "/Documents/report (1).pdf");
    EXPECT_EQ(free_name("/", "report.pdf"), "/report.pdf");
    // A dot at the very start belongs to the name, not to an extension, so the number goes to the
    // end.
    EXPECT_EQ(free_name("/", ".profile"), "/.profile (1)");
    EXPECT_EQ(free_name("/", "README"), "/README (1)");
    // Only the last dot counts, so "archive.tar" is the stem and "gz" the extension.
    EXPECT_EQ(free_name("/", "archive.tar.gz"), "/archive.tar (1).gz");
    // A dot at the end still splits the name, with an empty extension, and so stays behind the
    // number.
    EXPECT_EQ(free_name("/", "notes."), "/notes (1).");
    // A name handed out is not handed out again until its upload ends.
    EXPECT_EQ(free_name("/Documents", "report.pdf"), "/Documents/report (2).pdf");
    TempDir local;
    put(local.path() / "r.pdf", "new");
    // Until now "report (1).pdf" was only reserved. The upload releases that reservation but
    // leaves a real file of the same name, so the name stays taken for another reason.
    ASSERT_TRUE(run(upload(kUdid, local.path() / "r.pdf", "/Documents/report (1).pdf", Progress{}, flag(),
                           phone.options())));
    ASSERT_TRUE(run(upload(kUdid, local.path() / "r.pdf", "/Documents/report (2).pdf", Progress{}, flag(),
                           phone.options())));
    // Both numbered names now exist on the phone, so the search moves on to 3.
    EXPECT_EQ(free_name("/Documents", "report.pdf"), "/Documents/report (3).pdf");
    // Nothing can exist in a missing folder, so the name counts as free; the missing folder only
    // shows when an upload is tried.
    EXPECT_EQ(free_name("/nope", "x"), "/nope/x");

    fs::create_directory(root.path() / "full");
    put(root.path() / "full" / "a.txt", "x");
    // Fills the plain name and every number from 1 to 1000, which is as far as the search goes
    // before it gives up with an error.
    for (int n = 1; n <= 1000; ++n) put(root.path() / "full" / ("a (" + std::to_string(n) + ").txt"), "x");
    EXPECT_EQ(free_name("/full/", "a.txt").error(), "a.txt already exists 1000 times over in /full");
}

}  // namespace
}  // namespace velmora_ios::files::files_test
