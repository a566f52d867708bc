// iPhone files: the per-phone AFC session, its listings, and the copies in both
// directions over connections of their own.

#include "velmora_ios/files.hpp"

#include "velmora_core/local_files.hpp"

#include "pellix/service.hpp"
#include "velmora_base/utf8.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora_ios::files {

namespace {

namespace fs = std::filesystem;
namespace afc = pellix::services::afc;
using pellix::PellixError;
using Kind = PellixError::Kind;

std::string os_text(int err) { return velmora_base::os_error_text(err); }

// Gives the AFC status only for errors of that kind, else null, so callers must test the pointer
// before reading the code.
const afc::AfcError* afc_status(const PellixError& e) {
    return e.kind() == Kind::Afc ? e.get<afc::AfcError>() : nullptr;
}

bool is_not_found(const PellixError& e) {
    auto* s = afc_status(e);
    return s && s->code == afc::AfcError::ObjectNotFound;
}

// Phone names handed out by `unique_remote_path` and not yet written, per phone:
// the phone file only appears when its upload opens it, and two uploads picking one
// name would truncate each other's file.
struct Reservations {
    // Guards names, whose pairs are udid first, then path.
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> names;
};

Reservations& reservations() {
    static Reservations r;
    return r;
}

// The answer may be out of date once the lock is released; only reserve settles who gets a name.
bool is_reserved(const std::string& udid, const std::string& path) {
    auto& r = reservations();
    std::lock_guard lock(r.mutex);
    return r.names.contains({udid, path});
}

// Tests and inserts under one lock, so of two callers after the same name exactly one gets true.
bool reserve(const std::string& udid, const std::string& path) {
    auto& r = reservations();
    std::lock_guard lock(r.mutex);
    return r.names.emplace(udid, path).second;
}

// Erasing a name that was never reserved does nothing, so upload can call this for any path.
void release(const std::string& udid, const std::string& path) {
    auto& r = reservations();
    std::lock_guard lock(r.mutex);
    r.names.erase({udid, path});
}

// The reply wait shared by `list` and `exists`.
template <class R>
Task<R> wait(typename velmora_base::Oneshot<R>::Receiver reply, std::chrono::steady_clock::duration limit) {
    // The receiver is handed over as a parameter, so it lives in this coroutine's own frame while
    // the wait is raced against the limit.
    auto recv = [](typename velmora_base::Oneshot<R>::Receiver rx) -> Task<std::optional<R>> {
        co_return co_await rx.recv();
    };
    auto receiving = recv(std::move(reply));
    auto answer = co_await velmora_base::with_timeout(std::move(receiving), limit);
    // The outer optional is empty when the limit passed, the inner one when the sending half went
    // away without a reply.
    if (!answer) co_return std::unexpected(std::string("the phone did not answer within 30s"));
    if (!*answer) co_return std::unexpected(std::string("the file session ended before it answered"));
    co_return std::move(**answer);
}

// Sends one request to the session's actor and waits for its reply. The sending half of a one-shot
// channel travels inside the command, so each caller gets its own answer. The limit covers the
// wait for the reply, not the time spent queueing.
template <class R, class Request>
Task<R> ask(Requests& requests, std::string path, std::chrono::steady_clock::duration limit) {
    auto [tx, rx] = velmora_base::Oneshot<R>::make();
    Command command = Request{std::move(path), std::move(tx)};
    const bool queued = co_await requests.send(std::move(command));
    if (!queued) co_return std::unexpected(std::string("the file session is no longer running"));
    co_return co_await wait<R>(std::move(rx), limit);
}

// Writes all of `bytes` to the descriptor on the blocking pool; the error number, 0
// on success.
Task<int> write_fully(int fd, const std::uint8_t* bytes, std::size_t size) {
    // The job holds only the raw pointer and the descriptor, so the caller must keep both alive
    // until the await returns.
    auto job = [fd, bytes, size]() -> int {
        std::size_t done = 0;
        // One write may take less than it was given: if 40000 of 65536 bytes go out, the next call
        // starts at offset 40000 with 25536 left.
        while (done < size) {
            const ssize_t n = ::write(fd, bytes + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // Without this a write that makes no progress would loop forever.
            if (n == 0) return EIO;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    };
    co_return co_await velmora_base::spawn_blocking(std::move(job));
}

// Owns one descriptor, with -1 for none, and closes it on every way out. It must not be copied, or
// two holders would close the same number.
struct Closer {
    int fd = -1;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
    // The close's own error number, 0 when it went well.
    int close_now() {
        if (fd < 0) return 0;
        // The field is set to -1 before the close, so the destructor will not close the number
        // again, even when this close reports an error.
        const int r = ::close(std::exchange(fd, -1));
        return r == 0 ? 0 : errno;
    }
};

bool is_utf8(std::string_view s) { return !velmora_base::utf8::find_invalid(s).has_value(); }

// "/a/b" gives "/a"; both "/a" and "a" give "", which join turns back into a path under "/".
std::string parent_of(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(path.substr(0, slash));
}

// The attributes to copy by: those of the file itself, or for a link those of what it
// points at (a link's own size is that of its target text, which would otherwise
// pass for the whole copy).
Task<std::expected<afc::FileInfo, std::string>> copy_source_info(AfcClient& client, const std::string& remote) {
    auto info = co_await client.get_file_info(remote);
    if (!info) co_return std::unexpected(path_error(info.error(), remote));
    std::string at = remote;
    // Follows up to eight links in a row. If the eighth still leads to a link, the copy is
    // refused, which also ends links that point in a circle.
    for (int hop = 0; velmora_core::files::kind_of(info->st_ifmt) == "link"; ++hop) {
        if (!info->st_link_target) break;  // nothing to follow: read it as it is
        if (hop == 8) co_return std::unexpected("there is nothing at " + remote);
        const std::string& target = *info->st_link_target;
        // An absolute target is used as it stands; a relative one counts from the folder of the
        // link. A link at "/a/b" with target "c" leads to "/a/c".
        at = !target.empty() && target.front() == '/' ? target : join(parent_of(at), target);
        info = co_await client.get_file_info(at);
        if (!info) {
            // A link whose target is gone is reported under the name the caller asked for, not
            // under the target's.
            if (is_not_found(info.error())) co_return std::unexpected("there is nothing at " + remote);
            co_return std::unexpected(path_error(info.error(), remote));
        }
    }
    co_return std::move(*info);
}

}  // namespace

// ---- wording ----

std::string connect_error(const PellixError& error, std::string_view udid) {
    // Several error kinds share one text when the user has to do the same thing about them; the
    // rest keep the library's message.
    switch (error.kind()) {
        case Kind::InvalidHostID:
        case Kind::UserDeniedPairing:
            return "this computer is not trusted by " + std::string(udid) + " - plug it in, unlock it and tap Trust";
        case Kind::ServiceNotFound:
            return "the phone would not open its file service (is it unlocked?)";
        case Kind::DeviceLocked:
        case Kind::PasswordProtected:
            return "the iPhone is locked - unlock it and try again";
        default:
            return "the phone's file service could not be reached: " + error.message();
    }
}

// AFC statuses with wording of their own name the path; all else falls back to the library's
// message.
std::string path_error(const PellixError& error, std::string_view path) {
    if (auto* s = afc_status(error)) {
        const std::string p(path);
        switch (s->code) {
            case afc::AfcError::ObjectNotFound: return "there is nothing at " + p;
            case afc::AfcError::ObjectIsDir: return p + " is a folder";
            case afc::AfcError::PermDenied: return "the phone refused access to " + p;
            case afc::AfcError::NotEnoughData: return "the phone stopped sending " + p + " before it was complete";
            default: break;
        }
    }
    return error.message();
}

// Decides whether the connection is finished or just one request failed. list_dir gives up its
// listing on true, and run ends the session.
bool is_connection_lost(const PellixError& error) {
    switch (error.kind()) {
        case Kind::Socket:
        case Kind::Timeout:
        case Kind::NotEnoughBytes:
        case Kind::NoEstablishedConnection:
            return true;
        default: {
            auto* s = afc_status(error);
            return s && s->code == afc::AfcError::ServiceNotConnected;
        }
    }
}

// Adds a slash only where none is there: "/" and "a" give "/a", "/a" and "b" give "/a/b", and an
// empty folder gives "/b".
std::string join(std::string_view dir, std::string_view name) {
    if (!dir.empty() && dir.back() == '/') return std::string(dir) + std::string(name);
    return std::string(dir) + "/" + std::string(name);
}

FsEntry entry_of(std::string_view name, std::string_view path, const afc::FileInfo& info) {
    FsEntry e;
    e.name = std::string(name);
    e.location = velmora_core::files::format_location("ios", path);
    e.kind = velmora_core::files::kind_of(info.st_ifmt);
    e.size = info.size;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(info.modified).time_since_epoch().count();
    // A time at or before the epoch, once rounded down to whole seconds, is left unset: 1.9
    // seconds gives 1, while 0.9 gives 0 and so no time.
    if (seconds > 0) e.modified = static_cast<std::int64_t>(seconds);
    return e;
}

// ---- the session ----

IosFsSession::IosFsSession(std::shared_ptr<Requests> requests, std::chrono::steady_clock::duration reply_limit)
    : requests_(std::move(requests)), reply_limit_(reply_limit) {}

// Closing the queue is how the actor learns to stop: its recv comes back empty and run leaves its
// loop. The actor shares ownership of the queue, so it can still use it after this object is gone.
IosFsSession::~IosFsSession() { requests_->close(); }

Task<ListReply> IosFsSession::list(std::string path) {
    co_return co_await ask<ListReply, List>(*requests_, std::move(path), reply_limit_);
}

Task<ExistsReply> IosFsSession::exists(std::string path) {
    co_return co_await ask<ExistsReply, Exists>(*requests_, std::move(path), reply_limit_);
}

// Holds a shared handle per udid, so a session stays open between callers until it is found dead
// or replaced.
Registry& registry() {
    static Registry r;
    return r;
}

// Opens a new connection on each call. Copies use this directly, so a long transfer does not hold
// up the listings in the shared session. The limit covers finding the phone and opening its
// service together.
Task<std::expected<std::unique_ptr<AfcClient>, std::string>> connect(std::string udid, FilesOptions options) {
    using Opened = std::expected<std::unique_ptr<AfcClient>, std::string>;
    auto open = [](std::string udid, device::DiscoveryOptions discovery) -> Task<Opened> {
        auto provider = co_await device::provider_for(udid, std::move(discovery));
        if (!provider) co_return std::unexpected(std::move(provider.error()));
        auto client = co_await pellix::connect_service<AfcClient>(**provider);
        if (!client) co_return std::unexpected(connect_error(client.error(), udid));
        co_return std::make_unique<AfcClient>(std::move(*client));
    };
    auto opening = open(udid, options.discovery);
    auto opened = co_await velmora_base::with_timeout(std::move(opening), options.connect_limit);
    // The timeout is dressed as a library error so that it gets the same wording as other failures
    // to reach the service.
    if (!opened) co_return std::unexpected(connect_error(PellixError(Kind::Timeout), udid));
    co_return std::move(*opened);
}

// Returns the running session for this phone, or opens one. Nothing is locked while connecting, so
// two callers can each open a session; the later one stays in the registry, and the other lasts as
// long as its caller holds it.
Task<std::expected<std::shared_ptr<IosFsSession>, std::string>> session(std::string udid, FilesOptions options) {
    {
        auto& reg = registry();
        // The lock must end with this block: a std::mutex held across a co_await could be unlocked
        // on another thread, or block the thread that is meant to resume the task.
        std::lock_guard lock(reg.mutex);
        if (auto it = reg.sessions.find(udid); it != reg.sessions.end()) {
            if (it->second->is_running()) co_return it->second;
            // A session that has stopped is dropped, and the code below opens a new one.
            reg.sessions.erase(it);
        }
    }
    // The actor outlives the caller's runtime (an agent server's ends when the server
    // stops), so its connection is opened on the process-wide one that runs it.
    auto opening = connect(udid, options);
    auto client = co_await boost::asio::co_spawn(velmora_base::runtime_executor(), std::move(opening),
                                                 boost::asio::use_awaitable);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Shared by the handle, which sends, and the actor, which receives; either side can close it.
    auto requests = std::make_shared<Requests>(kQueueCapacity);
    // The actor takes over the client, so the connection ends when run does.
    auto actor = run(std::move(*client), requests);
    velmora_base::spawn_detached(velmora_base::runtime_executor(), std::move(actor), "ios-files");
    auto handle = std::make_shared<IosFsSession>(requests, options.reply_limit);
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.sessions.insert_or_assign(udid, handle);
    }
    co_return handle;
}

// Lists one folder and asks for each entry's attributes. An entry that cannot be read becomes a
// warning; only a failed folder read or a lost connection fails the whole listing.
Task<pellix::Result<FsDirectory>> list_dir(AfcClient& client, std::string path, std::size_t max_entries) {
    auto names = co_await client.list_dir(path);
    if (!names) co_return std::unexpected(std::move(names.error()));
    FsDirectory dir;
    for (const auto& name : *names) {
        if (name == "." || name == "..") continue;
        // Tested before the attributes are asked for, so names over the limit cost no request to
        // the phone. With a limit of 10 and 12 names, 10 are listed and truncated is 2.
        if (dir.entries.size() >= max_entries) {
            ++dir.truncated;
            continue;
        }
        std::string child = join(path, name);
        auto info = co_await client.get_file_info(child);
        if (info) {
            dir.entries.push_back(entry_of(name, child, *info));
            continue;
        }
        // Without this every remaining name would fail in turn and show up as unreadable.
        if (is_connection_lost(info.error())) co_return std::unexpected(std::move(info.error()));
        dir.warnings.push_back("could not read the properties of " + name);
        // The entry is still shown, with kind "other", so the folder does not seem to lack it.
        FsEntry unreadable;
        unreadable.name = name;
        unreadable.location = velmora_core::files::format_location("ios", child);
        unreadable.kind = "other";
        dir.entries.push_back(std::move(unreadable));
    }
    // Sorting comes after the cut, so a truncated listing holds the first names in the phone's
    // order, not the first in sorted order.
    velmora_core::files::sort_entries(dir.entries);
    co_return dir;
}

// Goes through the shared session: the request is queued there, and run calls the overload above
// on the connection it owns.
Task<ListReply> list_dir(std::string udid, std::string path, FilesOptions options) {
    auto s = co_await session(std::move(udid), std::move(options));
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return co_await (*s)->list(std::move(path));
}

// The one user of the session's client. It takes a command, finishes it and replies before taking
// the next, so requests on the connection never overlap.
Task<void> run(std::unique_ptr<AfcClient> client, std::shared_ptr<Requests> requests) {
    for (;;) {
        auto command = co_await requests->recv();
        // An empty result means the queue is closed, for instance because the session handle was
        // destroyed.
        if (!command) break;
        bool lost = false;
        if (auto* list = std::get_if<List>(&*command)) {
            auto listed = co_await list_dir(*client, list->path);
            if (listed) {
                list->reply.send(std::move(*listed));
            } else {
                // Worked out here but acted on only at the end of the loop, so the caller whose
                // request hit the lost connection gets the actual error.
                lost = is_connection_lost(listed.error());
                list->reply.send(std::unexpected(path_error(listed.error(), list->path)));
            }
        } else {
            auto& ex = std::get<Exists>(*command);
            auto info = co_await client->get_file_info(ex.path);
            if (info) {
                ex.reply.send(true);
            } else if (is_not_found(info.error())) {
                // Not found is a proper answer to this question, so it is sent as false and not as
                // an error.
                ex.reply.send(false);
            } else {
                lost = is_connection_lost(info.error());
                ex.reply.send(std::unexpected(path_error(info.error(), ex.path)));
            }
        }
        if (lost) break;
    }
    // Queued requests are dropped unanswered; their callers read "ended before it
    // answered". The connection closes with the client.
    requests->close();
}

// ---- copies ----

Task<std::expected<Downloaded, std::string>> download(std::string udid, std::string remote, fs::path dest,
                                                      Progress progress, CancelFlag cancel, AtDestination at_dest,
                                                      FilesOptions options) {
    // The source is checked and opened before the side file is made, so a bad remote path leaves
    // no side file behind. The data goes to that file first and reaches its final name only when
    // complete.
    auto client = co_await connect(udid, options);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto info = co_await copy_source_info(**client, remote);
    if (!info) co_return std::unexpected(std::move(info.error()));
    if (velmora_core::files::kind_of(info->st_ifmt) == "dir") co_return std::unexpected(remote + " is a folder");
    // Fixes how much is copied: a file that grows meanwhile is cut at this size. For an empty file
    // the loop ends at once and an empty file is put in place.
    const std::uint64_t total = info->size;

    const fs::path folder = dest.parent_path();
    // A bare file name has an empty parent, which means the current directory, so there is nothing
    // to create.
    if (!folder.empty()) {
        auto make = [folder]() -> int {
            std::error_code ec;
            fs::create_directories(folder, ec);
            // A folder that already exists is no error for create_directories, so it gives 0 here.
            return ec.value();
        };
        const int err = co_await velmora_base::spawn_blocking(std::move(make));
        if (err != 0)
            co_return std::unexpected("could not use " + folder.string() + ": " + os_text(err));
    }
    // A name that cannot be shown (none, or not UTF-8) gives "download.part".
    const std::string dest_name = dest.filename().string();
    const fs::path part_for = dest_name.empty() || !is_utf8(dest_name) ? folder / "download" : dest;

    auto opened = co_await (*client)->open(remote, afc::AfcOpenMode::ReadOnly);
    if (!opened) co_return std::unexpected(path_error(opened.error(), remote));
    afc::file::FileDescriptor phone_file = std::move(*opened);

    // The side file is ours alone: created exclusively, never following a link.
    auto made = velmora_core::local_files::create_part_file(part_for);
    Closer local;
    std::string part_error;
    if (made) {
        // The file was just created under this name; O_NOFOLLOW makes the open fail if a link
        // stands there instead.
        local.fd = ::open(made->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (local.fd < 0) part_error = os_text(errno);
    } else {
        part_error = made.error();
    }
    // Reached both when the side file could not be created and when it could not be opened; only
    // the second case leaves one to remove.
    if (!part_error.empty()) {
        (void)co_await std::move(phone_file).close();
        if (made) {
            std::error_code ignored;
            fs::remove(*made, ignored);
        }
        const fs::path shown = made ? *made : fs::path(part_for.string() + ".part");
        co_return std::unexpected("could not write " + shown.string() + ": " + part_error);
    }
    const fs::path part = *made;

    std::uint64_t transferred = 0;
    std::string failure;
    for (;;) {
        // Looked at before each chunk and before the check for completion, so a cancel that
        // arrives during the last chunk still discards the copy.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            failure = "cancelled";
            break;
        }
        if (transferred >= total) break;
        // The last request shrinks to what is left: for a total of two and a half chunks the loop
        // asks for one, one and a half.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(total - transferred, kChunk));
        auto piece = co_await phone_file.read_n(want);
        if (!piece) {
            failure = path_error(piece.error(), remote);
            break;
        }
        // An empty piece while bytes are still missing means the phone's data ended early; without
        // this test the loop would never finish.
        if (piece->empty()) {
            failure = "the phone stopped sending " + remote + " after " + std::to_string(transferred) + " of " +
                      std::to_string(total) + " bytes";
            break;
        }
        // A phone that sends more than asked does not push the copy past its size.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), total - transferred));
        // Awaited before the next read, so there is never more than one piece in memory and the
        // buffer outlives the write.
        const int err = co_await write_fully(local.fd, piece->data(), take);
        if (err != 0) {
            failure = "could not write " + part.string() + ": " + os_text(err);
            break;
        }
        transferred += take;
        if (progress) progress(transferred, total);
    }
    (void)co_await std::move(phone_file).close();
    // A file system may report a failed write only at close, so this result counts. It does not
    // overwrite an earlier failure, which is the real cause.
    if (int err = local.close_now(); err != 0 && failure.empty())
        failure = "could not write " + part.string() + ": " + os_text(err);
    // Every failure in the loop, a cancel included, ends here, where the incomplete side file is
    // removed.
    if (!failure.empty()) {
        std::error_code ignored;
        fs::remove(part, ignored);
        co_return std::unexpected(std::move(failure));
    }

    // rename replaces an existing file in one step, so a reader sees either the old file or the
    // complete new one.
    if (at_dest == AtDestination::Replace) {
        if (::rename(part.c_str(), dest.c_str()) != 0)
            co_return std::unexpected("could not finish " + dest.string() + ": " + os_text(errno));
        co_return Downloaded{dest, transferred};
    }
    // Here an existing file is kept, and the caller must use the path returned, since it is the
    // placed one and not necessarily dest.
    auto placed = velmora_core::local_files::place_without_replacing(part, folder, dest_name, dest);
    if (!placed) co_return std::unexpected("could not finish " + dest.string() + ": " + placed.error());
    co_return Downloaded{std::move(*placed), transferred};
}

namespace {

// Does the copy itself and leaves the reservation to upload. The local file is checked and opened
// first, so a bad path costs no connection.
Task<std::expected<std::uint64_t, std::string>> upload_reserved(std::string udid, fs::path local, std::string remote,
                                                                Progress progress, CancelFlag cancel,
                                                                FilesOptions options) {
    const std::string local_text = local.string();
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) co_return std::unexpected("could not read " + local_text + ": " + os_text(errno));
    if (S_ISDIR(st.st_mode)) co_return std::unexpected("could not read " + local_text + ": " + os_text(EISDIR));
    // Used for progress only: the loop reads to the end of the file, so one that grows is sent in
    // full and transferred can pass total.
    const std::uint64_t total = static_cast<std::uint64_t>(st.st_size);
    Closer file;
    file.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) co_return std::unexpected("could not read " + local_text + ": " + os_text(errno));

    auto client = co_await connect(udid, options);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // From a successful open on, there is a file on the phone, which is why later failures in the
    // loop remove it.
    auto opened = co_await (*client)->open(remote, afc::AfcOpenMode::WriteOnly);
    if (!opened) co_return std::unexpected(path_error(opened.error(), remote));
    afc::file::FileDescriptor phone_file = std::move(*opened);

    // One buffer serves every round. The read job gets only its address, which works because each
    // read and each write is awaited before the buffer is used again.
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t transferred = 0;
    std::string failure;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            failure = "cancelled";
            break;
        }
        // errno belongs to the thread that made the call, so the job must return it with the
        // count; reading it after the await could give another thread's value.
        auto fill = [fd = file.fd, data = buffer.data()]() -> std::pair<ssize_t, int> {
            for (;;) {
                const ssize_t n = ::read(fd, data, kChunk);
                if (n >= 0 || errno != EINTR) return {n, n < 0 ? errno : 0};
            }
        };
        auto [got, err] = co_await velmora_base::spawn_blocking(std::move(fill));
        if (got < 0) {
            failure = "could not read " + local_text + ": " + os_text(err);
            break;
        }
        // The end of the file. An empty local file stops here on the first round: nothing is
        // written, progress is never called and the result is 0.
        if (got == 0) break;
        std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(got));
        auto written = co_await phone_file.write_all(bytes);
        if (!written) {
            failure = path_error(written.error(), remote);
            break;
        }
        // Counted only after the phone took the whole piece, so progress never runs ahead of what
        // was written.
        transferred += static_cast<std::uint64_t>(got);
        if (progress) progress(transferred, total);
    }
    // The close can fail even when every write went through, so its error fails an otherwise
    // complete upload. After an earlier failure it is ignored.
    auto closed = co_await std::move(phone_file).close();
    if (failure.empty()) {
        if (!closed) co_return std::unexpected(path_error(closed.error(), remote));
        co_return transferred;
    }
    (void)co_await (*client)->remove(remote);
    co_return std::unexpected(std::move(failure));
}

}  // namespace

// Copies one file to the phone and gives up the name's reservation on every way out. By then a
// successful upload has put the file on the phone, so unique_remote_path still sees the name as
// taken.
Task<std::expected<std::uint64_t, std::string>> upload(std::string udid, fs::path local, std::string remote,
                                                       Progress progress, CancelFlag cancel, FilesOptions options) {
    // Refers to the coroutine's parameters, which outlive its local variables, so both strings
    // still exist when the destructor runs.
    struct Release {
        const std::string& udid;
        const std::string& remote;
        ~Release() { release(udid, remote); }
    } release_at_end{udid, remote};
    // Tested after the guard is set up, so an upload cancelled before it began also frees its
    // name.
    if (cancel && cancel->load(std::memory_order_relaxed)) co_return std::unexpected(std::string("cancelled"));
    // udid and remote are copied, not moved like the others: the guard still needs their text to
    // release the right name.
    co_return co_await upload_reserved(udid, std::move(local), remote, std::move(progress), std::move(cancel),
                                       std::move(options));
}

// Finds a free name and returns it already reserved. The reservation lasts until upload ends for
// the same udid and path, so the caller must go on to upload with exactly these.
Task<std::expected<std::string, std::string>> unique_remote_path(std::string udid, std::string dir, std::string name,
                                                                 FilesOptions options) {
    auto s = co_await session(udid, std::move(options));
    if (!s) co_return std::unexpected(std::move(s.error()));
    std::shared_ptr<IosFsSession> handle = std::move(*s);
    // A name another upload in this process is about to write counts as taken; the
    // free one is reserved at once, before anyone else can test it.
    auto probe = [handle, udid](std::string path) -> Task<std::expected<bool, std::string>> {
        // Asked first because it needs no request to the phone. True means taken throughout this
        // probe.
        if (is_reserved(udid, path)) co_return true;
        auto taken = co_await handle->exists(path);
        // An error or a yes from the phone is passed on unchanged, and nothing is reserved.
        if (!taken || *taken) co_return taken;
        // Another upload may have reserved the name while the phone was answering; reserve then
        // returns false, and the name counts as taken.
        co_return !reserve(udid, path);
    };
    // The captured handle and udid live in this function object, not in the coroutine's frame, so
    // the object must outlast each task it returns. The handle also keeps the session alive during
    // the search.
    std::function<Task<std::expected<bool, std::string>>(std::string)> exists = std::move(probe);
    co_return co_await velmora_core::files::first_free_path(std::move(dir), std::move(name), 1000, std::move(exists));
}

}  // namespace velmora_ios::files
