/*
 * Runs one connection that many channels share. A single reader task takes each message off the
 * stream and offers it first to a caller waiting for that reply, then to the control selectors,
 * then to the channel's handler, and otherwise puts it in the channel's queue for read_message.
 * Senders may work at the same time; an async mutex keeps their bytes apart. The client and the
 * reader task own the shared state, while a Channel only refers to it. When the connection ends,
 * waiting callers and readers are woken and get an error.
 */
#include "pellix/services/dvt/remote_server.hpp"

#include "velmora_base/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace pellix::services::dvt {

namespace {

constexpr std::string_view kLog = "pellix::services::dvt::remote_server";
constexpr std::string_view kNotifyCapabilities = "_notifyOfPublishedCapabilities:";
// Used in both directions: make_channel sends it, and handle_control_message answers it when the
// device asks.
constexpr std::string_view kRequestChannel = "_requestChannelWithCode:identifier:";
constexpr std::string_view kChannelCanceled = "_channelCanceled:";

// Tested before the dump strings are built, since arguments to spdlog are evaluated even when the
// level is off.
bool debug_on() { return spdlog::should_log(spdlog::level::debug); }

PellixError closed_error() {
    return PellixError(IoError{IoErrorKind::BrokenPipe, "remote server connection closed"});
}

// Widened to 64 bits before negating, because INT32_MIN has no positive int32 counterpart; it
// gives 2147483648, and -5 gives 5.
std::uint32_t magnitude(std::int32_t code) {
    return code < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(code)) : static_cast<std::uint32_t>(code);
}

// A wake-up that reaches every task waiting at the moment it is raised. A task
// subscribes before it looks at its condition, so a raise in between is kept in
// its own one-permit slot and not missed.
class WakeSignal {
public:
    using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Keeps a slot on the waiter list for as long as this object lives. It holds a plain pointer
    // to the signal, so the signal must live longer. One slot may be subscribed to several
    // signals, and then whichever is raised first wakes its task.
    class Subscription {
    public:
        Subscription(WakeSignal& s, std::shared_ptr<Slot> slot) : s_(&s), slot_(std::move(slot)) {
            std::lock_guard lock(s_->mutex_);
            s_->waiters_.push_back(slot_);
        }
        // A copy would take the slot off the list when destroyed, while the first object still
        // relied on it.
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() {
            std::lock_guard lock(s_->mutex_);
            std::erase(s_->waiters_, slot_);
        }

    private:
        WakeSignal* s_;
        std::shared_ptr<Slot> slot_;
    };

    void raise() {
        std::lock_guard lock(mutex_);
        // A full slot refuses the send, and that is fine: one stored wake-up is enough, because
        // the woken task looks at its condition again.
        for (auto& w : waiters_) w->try_send(boost::system::error_code{});
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> waiters_;
};

}  // namespace

// The mutex guards messages; arrived has its own lock. It is held through shared_ptr, so a task
// reading from it can go on after remove_channel has taken it out of the table.
struct ChannelQueue {
    std::mutex mutex;
    std::deque<Message> messages;
    WakeSignal arrived;
};

// Everything the client, its channels and the reader task have in common. Each table has its own
// mutex, and none of these std::mutex locks is held across a co_await, which would block other
// threads or unlock on the wrong one. Only the AsyncMutex writer is kept while a task is
// suspended.
struct RemoteServerShared {
    RemoteServerShared(BoxedReadWrite s, asio::any_io_executor ex, RemoteServerOptions o)
        : options(std::move(o)), stream(std::move(s)), writer(ex) {}

    const std::string label = "remote-server";
    const RemoteServerOptions options;
    // Read only by the reader task; written only under `writer`. A stream allows one
    // read and one write at the same time.
    BoxedReadWrite stream;
    // Held for one whole message and its flush, so that the bytes of two messages never mix on the
    // stream.
    velmora_base::AsyncMutex writer;

    mutable std::mutex queues_mutex;
    std::unordered_map<std::int32_t, std::shared_ptr<ChannelQueue>> channel_queues;
    mutable std::mutex metadata_mutex;
    std::unordered_map<std::int32_t, ChannelMetadata> channel_metadata;
    std::mutex pending_mutex;
    // Keyed by message identifier. An entry leaves when its reply arrives, when its send fails or
    // when the connection ends; dropping the sender wakes the waiter without a message.
    std::unordered_map<std::uint32_t, velmora_base::Oneshot<Message>::Sender> pending_replies;
    std::mutex handlers_mutex;
    // Shared pointers let the reader copy one out and run it without the lock, even if
    // set_incoming_handler replaces it meanwhile.
    std::unordered_map<std::int32_t, std::shared_ptr<MessageHandler>> incoming_handlers;
    std::mutex registrations_mutex;
    std::vector<IncomingChannelRegistration> incoming_registrations;
    mutable std::mutex capability_mutex;
    // Empty until the first capabilities message has been decoded; each later one replaces it.
    std::optional<plist::Dictionary> capability_state;

    WakeSignal channels_changed;
    WakeSignal capabilities_changed;
    WakeSignal closed_signal;
    std::atomic<std::uint32_t> next_identifier{0};
    // Starts at 1 because 0 is the control channel. Codes for channels opened by the device are
    // negative, so the two kinds do not meet.
    std::atomic<std::uint32_t> next_channel_code{1};
    std::atomic<bool> closed{false};

    // ---- table steps (each holds one lock for one lookup or change)

    std::shared_ptr<ChannelQueue> get_channel_queue(std::int32_t code) const {
        std::lock_guard lock(queues_mutex);
        auto it = channel_queues.find(code);
        return it == channel_queues.end() ? nullptr : it->second;
    }

    void ensure_channel_registered(std::int32_t code) {
        std::lock_guard lock(queues_mutex);
        // An existing queue is left alone, so a second registration does not lose messages already
        // waiting in it.
        if (!channel_queues.contains(code)) channel_queues.emplace(code, std::make_shared<ChannelQueue>());
    }

    void register_channel_metadata(std::int32_t code, std::string identifier, bool remote) {
        {
            std::lock_guard lock(metadata_mutex);
            channel_metadata.insert_or_assign(code, ChannelMetadata{std::move(identifier), code, remote});
        }
        // Raised after the lock is released and the entry is in place, so a woken task finds the
        // new state and does not run into the lock.
        channels_changed.raise();
    }

    // Takes the three tables one after the other, never two locks at once. The unread messages go
    // with the queue, and a read_message that starts afterwards reports an unknown channel.
    void remove_channel(std::int32_t code) {
        {
            std::lock_guard lock(handlers_mutex);
            incoming_handlers.erase(code);
        }
        {
            std::lock_guard lock(queues_mutex);
            channel_queues.erase(code);
        }
        {
            std::lock_guard lock(metadata_mutex);
            channel_metadata.erase(code);
        }
        channels_changed.raise();
    }

    void enqueue_message(Message m) {
        if (m.message_header.conversation_index == 0 && debug_on())
            spdlog::debug("{}: Queueing unhandled incoming message on channel {} expects_reply={} data={}", kLog,
                          m.message_header.channel, m.message_header.expects_reply,
                          m.data ? plist::to_debug_string(*m.data) : std::string("None"));
        auto queue = get_channel_queue(m.message_header.channel);
        if (!queue) {
            spdlog::warn("{}: Received message for unknown channel: {}", kLog, m.message_header.channel);
            return;
        }
        {
            std::lock_guard lock(queue->mutex);
            // When the channel is full the new message is dropped and the older ones stay in
            // order, so a channel that nobody reads cannot use up memory without bound.
            if (queue->messages.size() >= options.max_queued_messages) {
                spdlog::warn("{}: channel {} already holds {} unread messages; dropping the new one", kLog,
                             m.message_header.channel, queue->messages.size());
                return;
            }
            queue->messages.push_back(std::move(m));
        }
        // Comes after the push and outside the queue lock, so the woken task finds the message and
        // can take the lock at once.
        queue->arrived.raise();
    }

    // Wakes tasks in read_message but does not touch callers waiting for replies; those are
    // released by end_connection.
    void mark_closed() {
        closed.store(true);
        closed_signal.raise();
    }

    // The connection is over: every waiter, now and later, sees it closed.
    void end_connection() {
        // Set before the signal is raised, so a woken read_message sees the flag and does not go
        // back to sleep.
        closed.store(true);
        fail_pending_replies();
        closed_signal.raise();
    }

    void fail_pending_replies() {
        // Declared outside the locked block, so the senders are destroyed after the unlock. The
        // waiters they wake call remove_pending, which needs the same mutex.
        std::unordered_map<std::uint32_t, velmora_base::Oneshot<Message>::Sender> gone;
        {
            std::lock_guard lock(pending_mutex);
            gone.swap(pending_replies);
        }
        // Dropping the senders here wakes each waiter with "no reply".
    }

    void remove_pending(std::uint32_t identifier) {
        // Erasing an identifier that is already gone does nothing, so callers need not know
        // whether the reader has been there first.
        std::lock_guard lock(pending_mutex);
        pending_replies.erase(identifier);
    }

    // ---- sending

    Task<Result<void>> write_all_bytes(std::span<const std::uint8_t> bytes) {
        // The guard lives until the coroutine returns and so covers both write and flush. The
        // caller has to keep the bytes alive until then, since only a view is passed in.
        auto guard = co_await writer.lock();
        if (auto r = co_await write_all(*stream, bytes); !r) co_return std::unexpected(PellixError(r.error()));
        if (auto r = co_await stream->flush(); !r) co_return std::unexpected(PellixError(r.error()));
        co_return Result<void>{};
    }

    Task<Result<void>> send_raw_reply(std::int32_t channel, std::uint32_t identifier, std::uint32_t conversation_index,
                                      std::span<const std::uint8_t> data) {
        // The vector stays in this coroutine's frame while the write below runs.
        auto bytes = Message::build_raw_reply(channel, identifier, conversation_index, data);
        co_return co_await write_all_bytes(bytes);
    }

    // receiver is set only when send_method was asked for a waiter.
    struct Sent {
        std::uint32_t identifier = 0;
        std::optional<velmora_base::Oneshot<Message>::Receiver> receiver;
    };

    // Numbers, encodes and writes one method call. expects_reply is what the device is told;
    // want_waiter decides whether a caller will wait here. With the first true and the second
    // false, a reply finds no waiter and normally ends up in the channel's queue, to be fetched
    // with read_message.
    Task<Result<Sent>> send_method(std::int32_t channel, plist::Value selector,
                                   std::optional<std::vector<AuxValue>> args, bool expects_reply, bool want_waiter) {
        // fetch_add returns the old value, so the first identifier is 1, and tasks sending at the
        // same time get different numbers.
        const std::uint32_t identifier = next_identifier.fetch_add(1) + 1;
        Message m;
        m.message_header.identifier = identifier;
        m.message_header.channel = channel;
        m.message_header.expects_reply = expects_reply;
        m.payload_header.msg_type = 2;
        m.data = std::move(selector);
        if (args) m.aux = Aux{{}, std::move(*args)};
        if (debug_on()) spdlog::debug("{}: [{}] Sending message: {}", kLog, label, m.debug());

        // Encoded before the waiter is registered, so a failure here leaves nothing to clean up.
        auto bytes = m.serialize();
        if (!bytes) co_return std::unexpected(bytes.error());
        Sent sent{identifier, std::nullopt};
        if (want_waiter) {
            // Registered before the bytes go out, so a fast reply finds its waiter.
            auto [tx, rx] = velmora_base::Oneshot<Message>::make(co_await asio::this_coro::executor);
            sent.receiver = std::move(rx);
            {
                std::lock_guard lock(pending_mutex);
                pending_replies.insert_or_assign(identifier, std::move(tx));
            }
            // A reader that has already ended will never answer or drop this waiter;
            // `closed` is set before the reader empties the table, so one of the two
            // always catches it.
            if (closed.load()) {
                remove_pending(identifier);
                co_return std::unexpected(closed_error());
            }
        }
        if (auto w = co_await write_all_bytes(*bytes); !w) {
            // No reply will come for a message that was not fully sent, so its entry must not stay
            // in the table.
            if (want_waiter) remove_pending(identifier);
            co_return std::unexpected(w.error());
        }
        co_return sent;
    }

    Task<Result<Message>> wait_for_reply(velmora_base::Oneshot<Message>::Receiver rx, std::uint32_t identifier) {
        // An empty result means the sender was dropped without a reply. The closed flag then tells
        // a lost connection from any other cause.
        auto m = co_await rx.recv();
        if (m) co_return std::move(*m);
        remove_pending(identifier);
        if (closed.load()) co_return std::unexpected(closed_error());
        co_return std::unexpected(PellixError::unexpected_response("unexpected response"));
    }

    Task<Result<Message>> call_method_with_reply(std::int32_t channel, plist::Value selector,
                                                 std::optional<std::vector<AuxValue>> args) {
        auto sent = co_await send_method(channel, std::move(selector), std::move(args), true, true);
        if (!sent) co_return std::unexpected(sent.error());
        // The receiver can be used unchecked: send_method sets it on every success when a waiter
        // was asked for.
        co_return co_await wait_for_reply(std::move(*sent->receiver), sent->identifier);
    }

    Task<Result<Message>> read_message(std::int32_t code) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            // Looked up again on each round, so a channel removed while this task slept is
            // reported as unknown once it wakes.
            auto queue = get_channel_queue(code);
            if (!queue) co_return std::unexpected(PellixError(DvtError::unknown_channel(magnitude(code))));
            // Both subscriptions share this slot, so a new message and a closed connection wake
            // the same wait. It holds one wake-up, which covers a raise between the checks below
            // and the receive. Each round makes a new slot and leaves old wake-ups behind.
            auto slot = std::make_shared<WakeSignal::Slot>(ex, 1);
            WakeSignal::Subscription on_arrival(queue->arrived, slot);
            WakeSignal::Subscription on_close(closed_signal, slot);
            {
                std::lock_guard lock(queue->mutex);
                // Looked at before the closed flag, so messages that arrived before the connection
                // ended can still be read afterwards.
                if (!queue->messages.empty()) {
                    Message m = std::move(queue->messages.front());
                    queue->messages.pop_front();
                    co_return m;
                }
            }
            if (closed.load()) co_return std::unexpected(closed_error());
            // Waking up promises nothing: another reader of this channel may have taken the
            // message, so the loop checks again.
            co_await slot->async_receive(asio::use_awaitable);
        }
    }
};

// ---------------------------------------------------------------------------------
// Reader task

namespace {

// Returns true when the message was a reply somebody had registered for. A conversation index of 0
// opens a new exchange, so such a message is no reply even if its identifier, which the device
// chose, equals one of ours.
Task<bool> dispatch_pending_reply(RemoteServerShared& s, const Message& m) {
    if (m.message_header.conversation_index == 0) co_return false;
    std::optional<velmora_base::Oneshot<Message>::Sender> sender;
    {
        std::lock_guard lock(s.pending_mutex);
        auto it = s.pending_replies.find(m.message_header.identifier);
        if (it == s.pending_replies.end()) co_return false;
        // The sender is taken out and its entry erased under the lock, so a reply is delivered
        // once; the send itself happens after the unlock.
        sender.emplace(std::move(it->second));
        s.pending_replies.erase(it);
    }
    if (!sender->send(m)) spdlog::warn("{}: Reply waiter dropped before correlated reply was delivered", kLog);
    // Also true when the waiter has gone: the reply is used up and does not reach the queue.
    co_return true;
}

// Runs the initializer of the first registration that lists the identifier. The reader awaits it,
// so no further message is read until it finishes. An initializer must therefore not wait for a
// reply on this connection, because only the reader could deliver it.
Task<void> run_incoming_channel_initializers(RemoteServerShared& s, std::shared_ptr<RemoteServerShared> self,
                                             std::int32_t code, const std::string& identifier) {
    std::shared_ptr<ChannelInitializer> init;
    {
        std::lock_guard lock(s.registrations_mutex);
        for (const auto& reg : s.incoming_registrations) {
            if (std::find(reg.identifiers.begin(), reg.identifiers.end(), identifier) != reg.identifiers.end()) {
                init = reg.initializer;
                break;
            }
        }
    }
    if (!init || !*init) co_return;
    auto r = co_await (*init)(Channel(self, code), code, identifier);
    // A failure is only logged: the channel stays registered and the request is still
    // acknowledged.
    if (!r) spdlog::warn("{}: Failed to initialize incoming channel {} ('{}'): {}", kLog, code, identifier, r.error().message());
}

// Returns true when the message is dealt with and false to pass it on to the handler and the
// queue. Capabilities and cancellations that cannot be decoded are dropped after a warning,
// whereas a malformed channel request is passed on.
Task<bool> handle_control_message(std::shared_ptr<RemoteServerShared> self, const Message& m) {
    RemoteServerShared& s = *self;
    if (m.message_header.channel != 0 || !m.data || !m.data->as_string()) co_return false;
    const std::string& selector = *m.data->as_string();

    if (selector == kNotifyCapabilities) {
        if (!m.aux) {
            spdlog::warn("{}: Capabilities notification without aux payload", kLog);
            co_return true;
        }
        if (m.aux->values.empty()) {
            spdlog::warn("{}: Capabilities notification missing payload", kLog);
            co_return true;
        }
        auto caps = RemoteServerClient::decode_capabilities(m.aux->values[0]);
        if (!caps) {
            spdlog::warn("{}: Failed to decode remote capabilities: {}", kLog, caps.error().message());
            co_return true;
        }
        if (debug_on())
            spdlog::debug("{}: Received remote capabilities: {}", kLog, plist::to_debug_string(plist::Value(*caps)));
        {
            // Stored before the signal is raised, so a woken task finds the new value.
            std::lock_guard lock(s.capability_mutex);
            s.capability_state = std::move(*caps);
        }
        s.capabilities_changed.raise();
        // Queued as well, so a caller reading channel 0 sees the notification itself.
        s.enqueue_message(m);
        co_return true;
    }

    if (selector == kRequestChannel) {
        if (!m.aux) {
            spdlog::warn("{}: Incoming channel request without aux payload", kLog);
            co_return false;
        }
        if (m.aux->values.size() < 2) {
            spdlog::warn("{}: Incoming channel request missing aux values", kLog);
            co_return false;
        }
        const std::uint32_t* device_code = m.aux->values[0].as_u32();
        if (!device_code) {
            spdlog::warn("{}: Incoming channel request aux[0] is not U32", kLog);
            co_return false;
        }
        // The device's code is stored negated, the same way MessageHeader::parse turns the channel
        // of its even-numbered messages: a request for code 3 is registered as -3, and a message
        // it opens with wire channel 3 is also read as -3. Unsigned arithmetic avoids signed
        // overflow.
        const auto code = static_cast<std::int32_t>(0u - *device_code);
        auto identifier = RemoteServerClient::decode_identifier(m.aux->values[1]);
        if (!identifier) {
            spdlog::warn("{}: Failed to decode incoming channel identifier: {}", kLog, identifier.error().message());
            co_return false;
        }
        spdlog::debug("{}: Remote requested channel {} with identifier '{}'", kLog, code, *identifier);
        // The order matters: name and queue exist before the initializer runs, and the
        // acknowledgement goes out last, so when the device hears that the channel is open, its
        // handler and queue are already in place.
        s.register_channel_metadata(code, *identifier, true);
        s.ensure_channel_registered(code);
        co_await run_incoming_channel_initializers(s, self, code, *identifier);
        auto ack = co_await s.send_raw_reply(0, m.message_header.identifier, m.message_header.conversation_index, {});
        if (!ack) {
            spdlog::warn("{}: Failed to acknowledge incoming channel request: {}", kLog, ack.error().message());
            // If the acknowledgement cannot be written the connection counts as lost, and tasks in
            // read_message are told so.
            s.mark_closed();
        }
        co_return true;
    }

    if (selector == kChannelCanceled) {
        if (!m.aux) {
            spdlog::warn("{}: Incoming channel cancellation without aux payload", kLog);
            co_return true;
        }
        if (m.aux->values.empty()) {
            spdlog::warn("{}: Incoming channel cancellation missing channel code", kLog);
            co_return true;
        }
        auto code = RemoteServerClient::decode_channel_code(m.aux->values[0]);
        if (!code) {
            spdlog::warn("{}: Failed to decode incoming channel cancellation: {}", kLog, code.error().message());
            co_return true;
        }
        spdlog::debug("{}: Remote cancelled channel {}", kLog, *code);
        s.remove_channel(*code);
        co_return true;
    }
    co_return false;
}

// Offers a message that opens a conversation to the handler set for its channel. True means
// finished; false sends it on to the queue, which is also what happens when the handler reports an
// error.
Task<bool> dispatch_to_handler(RemoteServerShared& s, const Message& m) {
    if (m.message_header.conversation_index != 0) co_return false;
    std::shared_ptr<MessageHandler> handler;
    {
        std::lock_guard lock(s.handlers_mutex);
        auto it = s.incoming_handlers.find(m.message_header.channel);
        if (it == s.incoming_handlers.end()) co_return false;
        handler = it->second;
    }
    // Awaited on the reader task, so a slow handler holds up every channel, and one that waits for
    // a reply on this connection would never get it.
    auto outcome = co_await (*handler)(m);
    if (!outcome) {
        spdlog::warn("{}: Incoming message handler failed: {}", kLog, outcome.error().message());
        co_return false;
    }
    const auto& h = m.message_header;
    switch (outcome->kind) {
        case IncomingHandlerOutcome::Kind::Unhandled: co_return false;
        case IncomingHandlerOutcome::Kind::Handled:
            // The handler gave no bytes of its own, so a device that asked for a reply gets an
            // empty one.
            if (h.expects_reply) {
                auto r = co_await s.send_raw_reply(h.channel, h.identifier, h.conversation_index, {});
                if (!r) spdlog::warn("{}: Failed to auto-ack handled incoming message: {}", kLog, r.error().message());
            }
            co_return true;
        case IncomingHandlerOutcome::Kind::Respond: {
            auto r = co_await s.send_raw_reply(h.channel, h.identifier, h.conversation_index, outcome->bytes);
            if (!r) spdlog::warn("{}: Failed to reply from incoming handler: {}", kLog, r.error().message());
            // A reply that could not be sent still counts as handled; queueing the message too
            // would have it processed twice.
            co_return true;
        }
    }
    co_return false;
}

// The only task that reads the stream. It holds the shared state by shared_ptr, so the state and
// its stream stay alive until the loop ends, even when the client is already gone.
Task<void> reader_task(std::shared_ptr<RemoteServerShared> self) {
    RemoteServerShared& s = *self;
    for (;;) {
        auto m = co_await Message::from_reader(*s.stream, s.options.read_limits);
        if (!m) {
            // Aborted by the client's drop: the client has already marked the state
            // closed, and the process may be shutting down, so say nothing.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
            spdlog::warn("{}: [{}] RemoteServer reader exiting: {} ({})", kLog, s.label, m.error().message(),
                         m.error().debug());
            s.end_connection();
            co_return;
        }
        if (debug_on()) spdlog::debug("{}: [{}] Read message: {}", kLog, s.label, m->debug());
        // Replies go first, so that one on channel 0 with string data is not taken for a control
        // selector. Each step sees the message only if the one before declined it.
        if (co_await dispatch_pending_reply(s, *m)) continue;
        if (co_await handle_control_message(self, *m)) continue;
        if (co_await dispatch_to_handler(s, *m)) continue;
        // Only this last step may move the message; the earlier ones take it by const reference
        // because a later step may still need it.
        s.enqueue_message(std::move(*m));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Client

struct RemoteServerClient::Reader {
    explicit Reader(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
    // The reader, its completion handler and the cancellation all run here, so neither the signal
    // nor the ended flag needs a lock.
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal stop;
    // Set on the strand when the reader has ended: its handler stays in the slot, tied
    // to a task that is over, so the signal is not emitted then.
    bool ended = false;
};

RemoteServerClient::RemoteServerClient(BoxedReadWrite stream, asio::any_io_executor ex, RemoteServerOptions options)
    : shared_(std::make_shared<RemoteServerShared>(std::move(stream), ex, std::move(options))),
      reader_(std::make_shared<Reader>(ex)) {
    // Channel 0 is put in place before the reader starts, because the device may send control
    // messages at once. No lock is needed, since nothing else can see the state yet.
    shared_->channel_queues.emplace(0, std::make_shared<ChannelQueue>());
    shared_->channel_metadata.emplace(0, ChannelMetadata{"ctrl", 0, false});
    // The completion handler keeps the cancellation signal alive as long as the task
    // can still look at it. A reader that dies of an exception (an allocation that
    // failed, a handler that threw) ends the connection like a read error would, so
    // no caller waits for a reply that can no longer arrive.
    asio::co_spawn(reader_->strand, reader_task(shared_),
                   asio::bind_cancellation_slot(
                       reader_->stop.slot(), [keep = reader_, shared = shared_](std::exception_ptr e) {
                           keep->ended = true;
                           // A normal return needs nothing more: reader_task has either ended the
                           // connection itself or was cancelled by the destructor, which did.
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               spdlog::warn("{}: [{}] RemoteServer reader failed: {}", kLog, shared->label, ex.what());
                           } catch (...) {
                               spdlog::warn("{}: [{}] RemoteServer reader failed", kLog, shared->label);
                           }
                           shared->end_connection();
                       }));
}

RemoteServerClient::~RemoteServerClient() {
    if (!reader_) return;  // moved from
    // Tasks still holding one of our channels learn at once that the connection is gone.
    shared_->end_connection();
    // The signal belongs to the reader's strand; emit it there.
    asio::post(reader_->strand, [r = reader_] {
        if (!r->ended) r->stop.emit(asio::cancellation_type::terminal);
    });
}

const std::string& RemoteServerClient::label() const { return shared_->label; }

Task<Result<void>> RemoteServerClient::call_method(std::int32_t channel, plist::Value selector,
                                                   std::optional<std::vector<AuxValue>> args, bool expects_reply) {
    // No waiter is registered, so success means the message was written, not that the device has
    // acted on it.
    auto sent = co_await shared_->send_method(channel, std::move(selector), std::move(args), expects_reply, false);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

Task<Result<Message>> RemoteServerClient::call_method_with_reply(std::int32_t channel, plist::Value selector,
                                                                 std::optional<std::vector<AuxValue>> args) {
    co_return co_await shared_->call_method_with_reply(channel, std::move(selector), std::move(args));
}

Task<Result<Message>> RemoteServerClient::read_message(std::int32_t channel) {
    co_return co_await shared_->read_message(channel);
}

Task<Result<Channel>> RemoteServerClient::make_channel(std::string identifier) {
    // The first call gets code 1. Each call takes a new number, and a code is not given out again
    // after a failure.
    const auto code = static_cast<std::int32_t>(shared_->next_channel_code.fetch_add(1));
    shared_->register_channel_metadata(code, identifier, false);
    // The queue exists before the device is asked, so nothing it sends gets lost.
    shared_->ensure_channel_registered(code);
    auto archived = AuxValue::archived(plist::Value(identifier));
    if (!archived) co_return std::unexpected(archived.error());
    // The same two values, in the same order, that handle_control_message expects from the device:
    // a u32 code and then the identifier.
    std::vector<AuxValue> args{AuxValue::u32(static_cast<std::uint32_t>(code)), std::move(*archived)};
    auto reply = co_await shared_->call_method_with_reply(0, plist::Value(std::string(kRequestChannel)), std::move(args));
    if (!reply) co_return std::unexpected(reply.error());
    // An accepted request is answered with an empty reply, so any data here is treated as an
    // error.
    if (reply->data) {
        spdlog::warn("{}: make_channel: unexpected reply payload: {}", kLog, plist::to_debug_string(*reply->data));
        co_return std::unexpected(PellixError::unexpected_response("unexpected response"));
    }
    co_return Channel(shared_, code);
}

// Makes a handle without checking the code; reading from a channel that has no queue reports an
// unknown channel.
Channel RemoteServerClient::channel(std::int32_t code) const { return Channel(shared_, code); }

std::optional<plist::Dictionary> RemoteServerClient::capabilities() const {
    // Returns a copy made under the lock, since the reader may replace the dictionary at any
    // moment.
    std::lock_guard lock(shared_->capability_mutex);
    return shared_->capability_state;
}

std::optional<ChannelMetadata> RemoteServerClient::channel_metadata(std::int32_t code) const {
    std::lock_guard lock(shared_->metadata_mutex);
    auto it = shared_->channel_metadata.find(code);
    if (it == shared_->channel_metadata.end()) return std::nullopt;
    return it->second;
}

bool RemoteServerClient::has_channel_queue(std::int32_t code) const { return shared_->get_channel_queue(code) != nullptr; }

bool RemoteServerClient::is_closed() const { return shared_->closed.load(); }

void RemoteServerClient::set_incoming_handler(std::int32_t code, MessageHandler handler) {
    std::lock_guard lock(shared_->handlers_mutex);
    // Replaces an earlier handler for the code. Messages already in the queue are not offered to
    // the new one, so set it before they can arrive.
    shared_->incoming_handlers.insert_or_assign(code, std::make_shared<MessageHandler>(std::move(handler)));
}

// Accepts the name as a plain string or as a byte array holding an archived string; anything else
// is an unexpected response.
Result<std::string> RemoteServerClient::decode_identifier(const AuxValue& value) {
    if (const std::string* s = value.as_string()) return *s;
    if (const auto* bytes = value.as_array()) {
        auto v = keyed_archive::decode(*bytes);
        if (!v) return std::unexpected(PellixError(DvtError::ns_keyed_archive_error(v.error().text)));
        if (const std::string* s = v->as_string()) return *s;
    }
    return std::unexpected(PellixError::unexpected_response("unexpected response"));
}

Result<plist::Dictionary> RemoteServerClient::decode_capabilities(const AuxValue& value) {
    if (const auto* bytes = value.as_array()) {
        auto v = keyed_archive::decode(*bytes);
        if (!v) return std::unexpected(PellixError(DvtError::ns_keyed_archive_error(v.error().text)));
        // The decoded value is local to this block, so its dictionary can be moved out instead of
        // copied.
        if (auto* d = v->as_dictionary()) return std::move(*d);
    }
    return std::unexpected(PellixError::unexpected_response("unexpected response"));
}

// Takes a code only if it fits in an int32. Negative codes have to come as i64: an i64 of -3 gives
// -3, while the u32 0xFFFFFFFD is refused rather than wrapped to -3.
Result<std::int32_t> RemoteServerClient::decode_channel_code(const AuxValue& value) {
    if (const auto* n = value.as_u32(); n && *n <= 0x7FFFFFFFu) return static_cast<std::int32_t>(*n);
    if (const auto* n = value.as_i64(); n && *n >= INT32_MIN && *n <= INT32_MAX) return static_cast<std::int32_t>(*n);
    return std::unexpected(PellixError::unexpected_response("unexpected response"));
}

// ---------------------------------------------------------------------------------
// Channel

Task<Result<void>> Channel::call_method(plist::Value selector, std::optional<std::vector<AuxValue>> args,
                                        bool expects_reply) const {
    // Holding the state for the length of the call keeps it valid if the client is destroyed
    // meanwhile. The lock fails once both the client and its reader task have let go, and that is
    // reported as a closed connection.
    auto s = shared_.lock();
    if (!s) co_return std::unexpected(closed_error());
    auto sent = co_await s->send_method(code_, std::move(selector), std::move(args), expects_reply, false);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

Task<Result<Message>> Channel::call_method_with_reply(plist::Value selector,
                                                      std::optional<std::vector<AuxValue>> args) const {
    auto s = shared_.lock();
    if (!s) co_return std::unexpected(closed_error());
    co_return co_await s->call_method_with_reply(code_, std::move(selector), std::move(args));
}

Task<Result<Message>> Channel::read_message() const {
    auto s = shared_.lock();
    if (!s) co_return std::unexpected(closed_error());
    // While the state still exists, messages left in the queue are handed out before the closed
    // error, even after the client has gone.
    co_return co_await s->read_message(code_);
}

}  // namespace pellix::services::dvt
