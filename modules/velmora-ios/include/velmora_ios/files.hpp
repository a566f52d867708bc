#pragma once
// iPhone files over the phone's AFC service.
//
// One file session per phone: an actor that owns one AFC connection and answers
// listings and existence checks one at a time, handed out by a process-wide registry
// keyed by UDID, so the console and the agents share it. Copies in either direction
// open an AFC connection of their own per file and never go through the session, which
// stays free for listings while a long copy runs.
//
// Errors are texts ready to show; `connect_error` and `path_error` word the device
// library's errors. Everything here may be called from any runtime; the actors run on
// the process-wide one.

#include "velmora_ios/device.hpp"

#include "velmora_core/files.hpp"

#include "pellix/error.hpp"
#include "pellix/services/afc.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace velmora_ios::files {

using velmora_base::Task;
using velmora_core::files::FsDirectory;
using velmora_core::files::FsEntry;
using pellix::services::afc::AfcClient;

/// The most items a listing examines; the rest are only counted.
inline constexpr std::size_t kMaxEntries = 2000;
/// Requests that may wait for a session.
inline constexpr std::size_t kQueueCapacity = 8;
/// One copy step in either direction.
inline constexpr std::size_t kChunk = 1u << 20;

/// How the phone is reached and how long its answers are awaited; the defaults are
/// the real values, tests shorten them (the texts keep the real ones).
struct FilesOptions {
    device::DiscoveryOptions discovery;
    /// A session's answer, counted from the moment the request entered the queue.
    std::chrono::steady_clock::duration reply_limit = std::chrono::seconds(30);
    /// Opening an AFC connection (lockdown, pair record, session, service start).
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(30);
};

using ListReply = std::expected<FsDirectory, std::string>;
using ExistsReply = std::expected<bool, std::string>;

/// One request to a file session, with its one-shot reply. The path is used as given.
struct List {
    std::string path;
    velmora_base::Oneshot<ListReply>::Sender reply;
};
struct Exists {
    std::string path;
    velmora_base::Oneshot<ExistsReply>::Sender reply;
};
using Command = std::variant<List, Exists>;
using Requests = velmora_base::Mailbox<Command>;

/// The handle of one phone's file session. Shared: the registry holds one reference
/// while its entry exists, each caller one while it works; when the last goes, the
/// queue closes and the actor ends.
class IosFsSession {
public:
    IosFsSession(std::shared_ptr<Requests> requests, std::chrono::steady_clock::duration reply_limit);
    ~IosFsSession();
    IosFsSession(const IosFsSession&) = delete;
    IosFsSession& operator=(const IosFsSession&) = delete;

    /// The folder's items, sorted, with warnings and the count left out. Waits for
    /// room in the queue without a limit, then at most the reply limit (30 s):
    /// "the file session is no longer running", "the file session ended before it
    /// answered", "the phone did not answer within 30s", or the `path_error` text.
    Task<ListReply> list(std::string path);
    /// Whether something is at the path (false only for "Object not found"); the same
    /// waits and texts as `list`.
    Task<ExistsReply> exists(std::string path);

    /// False once the actor has ended.
    bool is_running() const { return requests_->is_open(); }

private:
    std::shared_ptr<Requests> requests_;
    std::chrono::steady_clock::duration reply_limit_;
};

/// The process-wide sessions by UDID. The lock is held for one lookup, removal or
/// insertion, never across a wait.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<IosFsSession>, std::less<>> sessions;
};
Registry& registry();

/// The phone's running session, or a new one (connect, start the actor, register;
/// an entry whose actor ended is replaced). The error is `connect`'s.
Task<std::expected<std::shared_ptr<IosFsSession>, std::string>> session(std::string udid, FilesOptions options = {});

/// A new AFC connection to the phone, within `connect_limit`: the provider's error
/// chain, or the `connect_error` wording (a time-out as the library's time-out).
Task<std::expected<std::unique_ptr<AfcClient>, std::string>> connect(std::string udid, FilesOptions options = {});

/// The user wording of a failed AFC connection to `udid`.
std::string connect_error(const pellix::PellixError& error, std::string_view udid);
/// The user wording of a failed operation on the phone path `path`.
std::string path_error(const pellix::PellixError& error, std::string_view path);
/// True when the error means the AFC connection is gone.
bool is_connection_lost(const pellix::PellixError& error);

/// The child path `name` of `dir` ("/" between them unless `dir` ends with one; an
/// empty `dir` gives "/name").
std::string join(std::string_view dir, std::string_view name);
/// The listing entry of one item: "ios:" location, kind from st_ifmt, size, and the
/// whole seconds of st_mtime (rounded down) when above 0.
FsEntry entry_of(std::string_view name, std::string_view path, const pellix::services::afc::FileInfo& info);

/// The actor's listing of one folder: one ReadDir, then one GetFileInfo per name up to
/// `max_entries` (the rest counted); "." and ".." skipped; an item whose attributes
/// cannot be read is kind "other" with a warning; a lost connection fails the whole.
Task<pellix::Result<FsDirectory>> list_dir(AfcClient& client, std::string path, std::size_t max_entries = kMaxEntries);
/// `session` then `IosFsSession::list`.
Task<ListReply> list_dir(std::string udid, std::string path, FilesOptions options = {});

/// The actor: serves requests in order until every handle is gone or a request
/// failed with a lost connection; then closes the queue (requests still in it are
/// dropped unanswered) and the connection.
Task<void> run(std::unique_ptr<AfcClient> client, std::shared_ptr<Requests> requests);

/// Called after each chunk written in full: (bytes so far, total).
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
/// Read once per step; set by whoever cancels the copy.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

/// What a download does with a file that is at its destination when it ends.
enum class AtDestination {
    /// The destination was named by the user: it is replaced.
    Replace,
    /// The destination was chosen free by the caller: a file that appeared there
    /// meanwhile is kept and the copy takes the next free name.
    Keep,
};

struct Downloaded {
    std::filesystem::path path;  // where the file was written
    std::uint64_t bytes = 0;
};

/// Copies the phone file `remote` to `dest` over a connection of its own, through an
/// exclusive ".part" side file beside it (never someone's file of that name). A link
/// is followed (at most 8) and copied as its target. Texts: `connect`'s, `path_error`
/// for `remote`, "{} is a folder", "could not use {}: {}", "could not write {}: {}",
/// "could not finish {}: {}", "the phone stopped sending {} after {} of {} bytes",
/// "cancelled". A failed copy leaves no ".part" file and no destination.
Task<std::expected<Downloaded, std::string>> download(std::string udid, std::string remote,
                                                      std::filesystem::path dest, Progress progress,
                                                      CancelFlag cancel, AtDestination at_dest,
                                                      FilesOptions options = {});

/// Copies the local file `local` to the phone path `remote` (created or truncated)
/// over a connection of its own; the bytes written. A copy that fails after the phone
/// file was opened removes it. Texts: "cancelled", "could not read {}: {}",
/// `connect`'s, `path_error` for `remote`. Ends the reservation of `remote` made by
/// `unique_remote_path`.
Task<std::expected<std::uint64_t, std::string>> upload(std::string udid, std::filesystem::path local,
                                                       std::string remote, Progress progress, CancelFlag cancel,
                                                       FilesOptions options = {});

/// A free phone path for `name` in `dir`: the name, then "stem (n).ext" for n = 1 to
/// 1000, each tested through the phone's session; "{} already exists 1000 times over
/// in {}" when all are taken. The chosen path is reserved in this process until the
/// following `upload` to it ends, so two uploads never pick one name.
Task<std::expected<std::string, std::string>> unique_remote_path(std::string udid, std::string dir, std::string name,
                                                                 FilesOptions options = {});

}  // namespace velmora_ios::files
