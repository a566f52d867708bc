// The receiver library: loading, the C records, the callbacks and their channel.

#include "velmora_ios/uxplay_ffi.hpp"

#include "velmora_ios/uxplay.hpp"

#include "velmora_base/text.hpp"

#include <dlfcn.h>

namespace velmora_ios::uxplay_ffi {

namespace fs = std::filesystem;

// ---- the channel

bool EventChannel::try_send(UxplayEvent event) {
    {
        std::lock_guard lock(mutex_);
        // A full or closed channel refuses the event at once, so this path never blocks on room;
        // the caller learns of the loss only from the false result.
        if (closed_ || queue_.size() >= kCapacity) return false;
        queue_.push_back(std::move(event));
    }
    ready_.notify_one();
    return true;
}

// Blocks the calling thread until the queue has room or the channel is closed. False means closed,
// and the event is then dropped.
bool EventChannel::send(UxplayEvent event) {
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || queue_.size() < kCapacity; });
        if (closed_) return false;
        queue_.push_back(std::move(event));
    }
    // The lock's scope has already ended, so the woken receiver need not wait for this thread to
    // release the mutex.
    ready_.notify_one();
    return true;
}

std::optional<UxplayEvent> EventChannel::recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Closed is tested before the queue, so a receiver gets nothing more after close(), whatever
    // was still waiting.
    if (closed_) return std::nullopt;
    UxplayEvent e = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    room_.notify_one();
    return e;
}

// Like recv() but with a time limit. An empty result means either a timeout or a closed channel;
// is_closed() tells the two apart.
std::optional<UxplayEvent> EventChannel::recv_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); }) || closed_) return std::nullopt;
    UxplayEvent e = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    room_.notify_one();
    return e;
}

// Final: nothing sets closed_ back to false. Queued events are thrown away, and blocked senders
// and receivers all wake and return empty-handed.
void EventChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    room_.notify_all();
    ready_.notify_all();
}

bool EventChannel::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t EventChannel::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// ---- paths

namespace detail {

// Falls back to the bare file name when the bundled file is absent, which leaves the search to
// dlopen's own rules. The error_code overload makes an unreadable path count as absent instead of
// throwing.
fs::path dll_path_in(const std::optional<fs::path>& resource_dir) {
    if (resource_dir) {
        auto candidate = *resource_dir / "resources" / "uxplay.dylib";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return "uxplay.dylib";
}

}  // namespace detail

fs::path uxplay_dll_path() { return detail::dll_path_in(uxplay::resource_dir()); }

// The bare-name fallback is a relative path, so it counts as unavailable here even though start()
// would still hand it to dlopen.
bool available() {
    const auto path = uxplay_dll_path();
    std::error_code ec;
    return path.is_absolute() && fs::is_regular_file(path, ec);
}

// ---- callbacks: they run on the library's threads and only push into the channel

namespace {

// ctx points at a heap-held shared_ptr, not at the channel itself, hence the extra step through
// get(). A null ctx yields null, and the callbacks then ignore the event.
EventChannel* channel_of(void* ctx) {
    return ctx ? static_cast<std::shared_ptr<EventChannel>*>(ctx)->get() : nullptr;
}

std::string text_of(const char* p) { return p ? velmora_base::lossy_utf8(p) : std::string(); }

// The bytes are copied into a vector before queuing, so the event does not depend on the library's
// buffer after the call returns. Null data and lengths of zero or less are ignored.
void on_video_data(void* ctx, const std::uint8_t* data, std::int32_t len, std::int32_t value, std::uint64_t ts) {
    auto* ch = channel_of(ctx);
    if (!ch || !data || len <= 0) return;
    // Video never waits: a frame that finds no room is lost and the stream resumes
    // with the next one.
    ch->try_send(VideoData{std::vector<std::uint8_t>(data, data + len), value, ts});
}
// This and the remaining callbacks use the waiting send(): the library's thread is held until the
// receiver makes room or the channel closes, so a full queue does not cost a state change.
void on_video_flush(void* ctx) {
    if (auto* ch = channel_of(ctx)) ch->send(Flush{});
}
void on_video_size(void* ctx, float width, float height) {
    if (auto* ch = channel_of(ctx)) ch->send(Size{width, height});
}
void on_video_codec(void* ctx, std::int32_t codec) {
    if (auto* ch = channel_of(ctx)) ch->send(Codec{codec});
}
void on_connected(void* ctx, const char* a, const char* b, const char* c) {
    if (auto* ch = channel_of(ctx)) ch->send(Connected{text_of(a), text_of(b), text_of(c)});
}
void on_disconnected(void* ctx) {
    if (auto* ch = channel_of(ctx)) ch->send(Disconnected{});
}
void on_log(void* ctx, std::int32_t level, const char* text) {
    if (auto* ch = channel_of(ctx)) ch->send(Log{level, text_of(text)});
}

// The loader's error as it appears in messages.
std::string loader_error(std::string_view kind) {
    // dlerror() clears its message when read, so it is called once and the pointer kept; null
    // means no error was recorded.
    const char* e = ::dlerror();
    return std::string(kind) + "(" + velmora_base::quoted_literal(e ? e : "unknown error") + ")";
}

}  // namespace

namespace detail {

// The initialisers are positional and must follow the field order of UxplayCallbacks, with ctx
// first.
UxplayCallbacks callbacks_for(void* ctx) {
    return UxplayCallbacks{ctx,           on_video_data,   on_video_flush, on_video_size,
                           on_video_codec, on_connected, on_disconnected, on_log};
}

}  // namespace detail

// ---- the session

struct UxplaySession::Loaded {
    void* handle = nullptr;
    UxplayStopFn stop = nullptr;
    // The boxed sending end the library holds as `ctx`; kept until uxplay_stop returned.
    std::unique_ptr<std::shared_ptr<EventChannel>> ctx;

    // A destructor's body runs before the members are destroyed, so dlclose happens while ctx
    // still exists. By then uxplay_stop must have returned, or uxplay_start must have failed or
    // never run.
    ~Loaded() {
        if (handle) ::dlclose(handle);
    }
};

// Clearing running_ in the source keeps its destructor from stopping the receiver that now belongs
// to this object.
UxplaySession::UxplaySession(UxplaySession&& o) noexcept
    : lib_(std::move(o.lib_)), channel_(std::move(o.channel_)), running_(std::exchange(o.running_, false)) {}
UxplaySession& UxplaySession::operator=(UxplaySession&& o) noexcept {
    if (this != &o) {
        // The current receiver has to be stopped before lib_ is replaced, since replacing it
        // unloads the library.
        stop();
        lib_ = std::move(o.lib_);
        channel_ = std::move(o.channel_);
        running_ = std::exchange(o.running_, false);
    }
    return *this;
}
UxplaySession::~UxplaySession() { stop(); }

namespace {
velmora_base::Failure library_error(std::string text) {
    return {velmora_base::FailureKind::device_error, std::move(text)};
}
}  // namespace

// Loads the library, resolves both entry points, then starts the receiver. Until success the
// handle belongs to the local lib, so each early return unloads it; running_ stays false, so
// uxplay_stop is not called either.
std::expected<UxplaySession, velmora_base::Failure> UxplaySession::start(std::string_view name, std::int32_t fps) {
    const fs::path path = uxplay_dll_path();
    auto lib = std::make_unique<Loaded>();
    ::dlerror();
    lib->handle = ::dlopen(path.c_str(), RTLD_LOCAL | RTLD_LAZY);
    if (!lib->handle)
        return std::unexpected(library_error("failed to load " + path.string() + ": " + loader_error("DlOpen")));
    ::dlerror();
    auto start_fn = reinterpret_cast<UxplayStartFn>(::dlsym(lib->handle, "uxplay_start"));
    if (!start_fn)
        return std::unexpected(library_error("uxplay_start not found in " + path.string() + ": " + loader_error("DlSym")));
    // Resolved before starting, so a receiver is never started that could not be stopped.
    lib->stop = reinterpret_cast<UxplayStopFn>(::dlsym(lib->handle, "uxplay_stop"));
    if (!lib->stop)
        return std::unexpected(library_error("uxplay_stop not found in " + path.string() + ": " + loader_error("DlSym")));

    UxplaySession session;
    session.channel_ = std::make_shared<EventChannel>();
    // The box is a second owner of the channel. Its heap address stays the same when lib or the
    // session is moved, which the pointer kept by the library relies on.
    lib->ctx = std::make_unique<std::shared_ptr<EventChannel>>(session.channel_);
    const UxplayCallbacks callbacks = detail::callbacks_for(lib->ctx.get());

    // A C string ends at its first NUL, so such a name would be cut short. A NUL as the third
    // character is reported at position 2.
    if (auto nul = name.find('\0'); nul != std::string_view::npos)
        return std::unexpected(library_error("invalid server name: NUL byte at position " + std::to_string(nul)));
    const std::string c_name(name);  // freed once uxplay_start has returned
    const UxplayConfig config{c_name.c_str(), fps, 1, nullptr};

    const std::int32_t rc = start_fn(&config, &callbacks);
    if (rc != 0) {
        session.channel_->close();
        // -2: the library refuses a second receiver in one process.
        const auto kind =
            rc == -2 ? velmora_base::FailureKind::receiver_running : velmora_base::FailureKind::device_error;
        return std::unexpected(velmora_base::Failure{kind, "uxplay_start failed with code " + std::to_string(rc)});
    }
    session.lib_ = std::move(lib);
    session.running_ = true;
    return session;
}

// Safe to repeat: running_ is cleared first, so a later call or the destructor returns at once.
// channel_ itself is kept, closed.
void UxplaySession::stop() {
    if (!running_) return;
    running_ = false;
    // Closing first wakes a callback that waits for room, so the library's threads
    // can end and uxplay_stop can return.
    channel_->close();
    lib_->stop();
    lib_.reset();  // ctx is released, then the library unloaded
}

}  // namespace velmora_ios::uxplay_ffi
