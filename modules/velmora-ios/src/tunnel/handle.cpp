// The tunnel handle, its frame channel and the registry of live tunnels.

#include "tunnel/actor.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/strand.hpp>

#include <limits>

namespace velmora_ios::tunnel {

namespace vb = velmora_base;

// ---- the frame channel

namespace detail {
// Links the callers of a tunnel to the actor that runs it. Frames flow from the actor through a
// bounded queue shared by one sender and one receiver, guarded by its mutex; requests flow the
// other way through a mailbox, each with a one-shot channel for its reply. The registry maps a
// udid to a weak reference to its handle, so it finds live tunnels without keeping them alive.
// start_tunnel enters the handle there before it spawns the actor, then waits for the actor's
// ready answer and takes the entry out again if the start fails.
struct FrameQueue {
    explicit FrameQueue(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<TunnelFrame> items;
    std::size_t capacity;
    bool sender_gone = false;
    bool receiver_gone = false;
    vb::Notify ready;  // one waiter: the receiver
};
}  // namespace detail

// Both ends own the queue, so it lives until the last of them lets go. A capacity of 0 refuses
// every frame.
std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity) {
    auto q = std::make_shared<detail::FrameQueue>(capacity);
    return {FrameSender(q), FrameReceiver(q)};
}

FrameSender& FrameSender::operator=(FrameSender&& o) noexcept {
    if (this != &o) {
        // Closes the old channel first, so that its receiver learns that no more frames will come.
        close();
        q_ = std::move(o.q_);
    }
    return *this;
}

FrameSender::~FrameSender() { close(); }

// The flag is set before the wake, so a waiting recv finds it when it looks again. Frames already
// queued can still be read. Dropping the queue makes a second close do nothing.
void FrameSender::close() {
    if (!q_) return;
    {
        std::lock_guard lock(q_->mutex);
        q_->sender_gone = true;
    }
    q_->ready.notify_one();
    q_.reset();
}

// Never waits. When the queue is full the new frame is refused and the older ones stay: with a
// capacity of 2 and two frames waiting, the third returns false. The same false is given when the
// receiver is gone.
bool FrameSender::try_send(TunnelFrame f) {
    if (!q_) return false;
    {
        std::lock_guard lock(q_->mutex);
        if (q_->receiver_gone || q_->items.size() >= q_->capacity) return false;
        q_->items.push_back(std::move(f));
    }
    q_->ready.notify_one();
    return true;
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
    if (this != &o) {
        close();
        q_ = std::move(o.q_);
    }
    return *this;
}

FrameReceiver::~FrameReceiver() { close(); }

// Keeps q_ set, unlike the sender's close: the lock still holds the queue's mutex, and letting go
// of the last reference here would destroy it while locked. Waiting frames are freed at once.
void FrameReceiver::close() {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    q_->receiver_gone = true;
    q_->items.clear();
}

Task<std::optional<TunnelFrame>> FrameReceiver::recv() {
    // The copy keeps the queue alive while this coroutine is suspended, even if the receiver is
    // moved or destroyed meanwhile.
    auto q = q_;
    if (!q) co_return std::nullopt;
    for (;;) {
        {
            std::lock_guard lock(q->mutex);
            // Items are checked before sender_gone, so the frames left by a closed sender are
            // delivered before the end is reported.
            if (!q->items.empty()) {
                TunnelFrame f = std::move(q->items.front());
                q->items.pop_front();
                co_return f;
            }
            if (q->sender_gone) co_return std::nullopt;
        }
        // Awaited with the mutex released, or the sender could not add a frame. A wake only means
        // to look again, hence the loop.
        co_await q->ready.notified();
    }
}

// nullopt means nothing is queued now; it does not tell an idle channel from an ended one.
std::optional<TunnelFrame> FrameReceiver::try_recv() {
    if (!q_) return std::nullopt;
    std::lock_guard lock(q_->mutex);
    if (q_->items.empty()) return std::nullopt;
    TunnelFrame f = std::move(q_->items.front());
    q_->items.pop_front();
    return f;
}

std::size_t FrameReceiver::size() const {
    if (!q_) return 0;
    std::lock_guard lock(q_->mutex);
    return q_->items.size();
}

// ---- the handle

TunnelHandle::TunnelHandle(std::shared_ptr<TunnelShared> shared,
                           std::shared_ptr<vb::Mailbox<TunnelRequest>> requests, FrameReceiver frames)
    : shared_(std::move(shared)), requests_(std::move(requests)), frames_(std::move(frames)) {}

TunnelHandle::~TunnelHandle() { requests_->close(); }

// "tunnel closed" covers two cases: the mailbox no longer takes requests, or the request was
// dropped without a reply. An error from the input itself arrives inside the reply.
Task<InputReply> TunnelHandle::input(TunnelInput in) {
    auto [tx, rx] = vb::Oneshot<InputReply>::make(co_await vb::asio::this_coro::executor);
    if (!requests_->try_send(request::Input{std::move(in), std::move(tx)}))
        co_return std::unexpected(std::string("tunnel closed"));
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string("tunnel closed"));
    co_return std::move(*reply);
}

Task<ImageReply> TunnelHandle::screenshot(bool jpeg) {
    auto [tx, rx] = vb::Oneshot<ImageReply>::make(co_await vb::asio::this_coro::executor);
    if (!requests_->try_send(request::Screenshot{jpeg, std::move(tx)}))
        co_return std::unexpected(std::string("tunnel closed"));
    auto reply = co_await rx.recv();
    if (!reply) co_return std::unexpected(std::string("tunnel closed"));
    co_return std::move(*reply);
}

void TunnelHandle::stop() {
    // Removed before the cancel, so that a start from now on does not find the tunnel that is
    // ending. The call does not wait for the actor.
    remove_tunnel(shared_->udid, *this);
    shared_->stop.cancel();
}

bool TunnelHandle::input_ready() const { return shared_->input_ready.load(std::memory_order_acquire); }

// last_frame_ms counts from started, and 0 stands for no frame yet. With a value of 1500 and 2100
// ms gone since the start, the age is 600 ms.
std::optional<std::chrono::nanoseconds> TunnelHandle::frame_age() const {
    const std::uint64_t last = shared_->last_frame_ms.load(std::memory_order_acquire);
    if (last == 0) return std::nullopt;
    const auto since_start = std::chrono::steady_clock::now() - shared_->started;
    const auto age = since_start - std::chrono::milliseconds(last);
    return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(age), std::chrono::nanoseconds(0));
}

std::optional<FrameReceiver> TunnelHandle::take_frames() {
    std::lock_guard lock(frames_mutex_);
    // The first caller gets the receiver and later ones get nullopt, since a channel has only one
    // reader.
    return std::exchange(frames_, std::nullopt);
}

// ---- the registry

Registry& registry() {
    static Registry* r = new Registry();  // lives until the process ends: actors may outlast main
    return *r;
}

// Null covers both an unknown udid and an entry whose handle has already been destroyed.
std::shared_ptr<TunnelHandle> active_tunnel(std::string_view udid) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.tunnels.find(std::string(udid));
    return it == r.tunnels.end() ? nullptr : it->second.lock();
}

void remove_tunnel(std::string_view udid, const TunnelHandle& handle) {
    std::shared_ptr<TunnelHandle> held;  // released after the lock
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.tunnels.find(std::string(udid));
    if (it == r.tunnels.end()) return;
    held = it->second.lock();
    // Compared by identity, so a late stop of an old tunnel cannot take out its successor under
    // the same udid.
    if (held.get() == &handle) r.tunnels.erase(it);
}

// The outer nullopt means that no tunnel is live; a failed screenshot is an error inside the
// reply. The handle is held until the answer comes.
Task<std::optional<ImageReply>> tunnel_screenshot(std::string udid, bool jpeg) {
    auto handle = active_tunnel(udid);
    if (!handle) co_return std::nullopt;
    co_return co_await handle->screenshot(jpeg);
}

// ---- start

Task<std::expected<std::shared_ptr<TunnelHandle>, vb::FailureText>> start_tunnel(std::string udid, bool video,
                                                                                  TunnelSettings settings,
                                                                                  ProviderLookup lookup, ActorBody body) {
    // A live tunnel is returned as it is; the video flag and settings of this call then have no
    // effect.
    if (auto live = active_tunnel(udid)) co_return live;
    auto provider = co_await lookup(udid);
    if (!provider) co_return std::unexpected(vb::FailureText(std::move(provider.error())));

    auto shared = std::make_shared<TunnelShared>();
    shared->udid = udid;
    shared->started = std::chrono::steady_clock::now();
    // Unbounded: a caller never waits to hand over a request.
    auto requests = std::make_shared<vb::Mailbox<TunnelRequest>>(std::numeric_limits<std::size_t>::max(),
                                                                  vb::runtime_executor());
    auto [frames_tx, frames_rx] = frame_channel(settings.frame_queue);
    auto [ready_tx, ready_rx] = vb::Oneshot<StartReply>::make(co_await vb::asio::this_coro::executor);
    auto handle = std::make_shared<TunnelHandle>(shared, requests, std::move(frames_rx));
    std::shared_ptr<TunnelHandle> live;
    {
        // Looked up again under the lock: two starts that both found nothing above
        // must still end with one actor.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // A missing key creates an empty weak reference, which locks to null just as a dead one
        // does, so both cases are filled below.
        auto& entry = r.tunnels[udid];
        live = entry.lock();
        if (!live) entry = handle;
    }
    if (live) co_return live;
    // Copied out now because settings is moved into the arguments below.
    const auto limit = settings.build_limit;
    ActorArgs args{.shared = shared,
                   .provider = std::move(*provider),
                   .requests = requests,
                   .frames = std::move(frames_tx),
                   .handle = handle,
                   .ready = std::move(ready_tx),
                   .video = video,
                   .settings = std::move(settings)};
    // Each actor runs on a strand of the shared runtime: its loop and its event
    // sources never run at the same time.
    vb::spawn_detached(vb::asio::make_strand(vb::runtime_executor()), body(std::move(args)), "tunnel");

    // The answer has three layers, peeled in turn: no answer in time, an actor that ended without
    // one, and an answer that carries an error.
    auto answer = co_await vb::with_timeout(ready_rx.recv(), limit);
    if (!answer) {
        remove_tunnel(udid, *handle);
        // Only the timeout needs the cancel: here the actor may still be building.
        shared->stop.cancel();
        co_return std::unexpected(vb::FailureText("tunnel build timed out after " + vb::duration_text(limit)));
    }
    if (!*answer) {
        remove_tunnel(udid, *handle);
        co_return std::unexpected(vb::FailureText("tunnel actor exited during startup"));
    }
    if (!**answer) {
        remove_tunnel(udid, *handle);
        co_return std::unexpected(std::move((**answer).error()));
    }
    co_return handle;
}

Task<std::expected<std::shared_ptr<TunnelHandle>, vb::FailureText>> TunnelHandle::start(std::string udid,
                                                                                         bool video,
                                                                                         TunnelSettings settings) {
    // Copies the discovery setting out before settings is moved into start_tunnel below.
    ProviderLookup lookup = [discovery = settings.discovery](std::string u) {
        return device::provider_for(std::move(u), discovery);
    };
    ActorBody body = [](ActorArgs a) { return run_tunnel_actor(std::move(a)); };
    co_return co_await start_tunnel(std::move(udid), video, std::move(settings), std::move(lookup), std::move(body));
}

}  // namespace velmora_ios::tunnel
