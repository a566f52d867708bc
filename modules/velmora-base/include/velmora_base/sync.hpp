#pragma once
// Coroutine synchronisation: async mutex, one-permit notify, broadcast cancellation,
// one-shot replies, bounded actor mailboxes and set-once cells.
//
// All of them are safe to use from any thread and from coroutines on different
// executors. Waits are cancellable (per-operation cancellation), so they can be raced
// against timers with `with_timeout`.

#include "velmora_base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora_base {

namespace detail {
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace detail

/// A mutex whose `lock` suspends the coroutine instead of blocking the thread.
/// Waiters are served in arrival order.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    explicit AsyncMutex(asio::any_io_executor ex = runtime_executor()) : slot_(std::move(ex), 1) {}

    /// Waits for the lock; the guard releases it.
    Task<Guard> lock() {
        // A free lock is taken at once: waiting in the channel would resume the caller
        // through a post, often on another thread. A newcomer cannot overtake a waiter
        // this way, as a release hands the slot straight to the first one queued.
        if (auto free = try_lock(); free.owns_lock()) co_return std::move(free);
        co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
        co_return Guard(this);
    }

    /// Takes the lock when it is free; an empty guard otherwise.
    Guard try_lock() { return slot_.try_send(boost::system::error_code{}) ? Guard(this) : Guard(); }

private:
    void unlock() { slot_.try_receive([](boost::system::error_code) {}); }
    detail::Signal slot_;
};

/// A wake-up signal holding at most one permit: `notify_one` with nobody waiting
/// stores the permit for the next `notified`.
class Notify {
public:
    explicit Notify(asio::any_io_executor ex = runtime_executor()) : permit_(std::move(ex), 1) {}
    void notify_one() {
        if (permit_.try_send(boost::system::error_code{})) return;
        // Asio (1.81) refuses `try_send` on a buffered channel once a wait on it was
        // cancelled (a wait that timed out, or lost a race). With no permit stored,
        // the permit then waits as a pending send for the next `notified`.
        if (!permit_.ready()) permit_.async_send(boost::system::error_code{}, [](boost::system::error_code) {});
    }
    Task<void> notified() { co_await permit_.async_receive(asio::use_awaitable); }

private:
    detail::Signal permit_;
};

/// A stop signal: `cancel` wakes every current and future waiter. Copies share state.
class CancellationToken {
public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    void cancel() const {
        std::vector<std::shared_ptr<detail::Signal>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled) return;
            state_->cancelled = true;
            waiters.swap(state_->waiters);
        }
        for (auto& w : waiters) w->try_send(boost::system::error_code{});
    }

    bool is_cancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }

    /// True when both are copies of one token.
    bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

    /// Completes once the token is cancelled (at once if it already is).
    Task<void> cancelled() const {
        auto ex = co_await asio::this_coro::executor;
        auto signal = std::make_shared<detail::Signal>(ex, 1);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled) co_return;
            state_->waiters.push_back(signal);
        }
        struct Unregister {
            State& s;
            detail::Signal* sig;
            ~Unregister() {
                std::lock_guard lock(s.mutex);
                std::erase_if(s.waiters, [this](auto& w) { return w.get() == sig; });
            }
        } unregister{*state_, signal.get()};
        co_await signal->async_receive(asio::use_awaitable);
    }

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        std::vector<std::shared_ptr<detail::Signal>> waiters;
    };
    std::shared_ptr<State> state_;
};

/// One-shot reply channel. The sender side sends at most one value; dropping an
/// unsent sender closes the channel so the receiver sees `std::nullopt`.
template <class T>
class Oneshot {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            close();
            ch_ = std::move(o.ch_);
            return *this;
        }
        ~Sender() { close(); }
        /// False when a value was already sent.
        bool send(T value) {
            if (!ch_) return false;
            auto ch = std::exchange(ch_, nullptr);
            std::optional<T> message(std::move(value));
            if (ch->try_send(boost::system::error_code{}, std::move(message))) return true;
            // The one place is free, yet Asio (1.81) refuses `try_send` on a buffered
            // channel once a receive on it was cancelled, as one that loses a race
            // against a timer is. The value then waits as a pending send for the next
            // receive; a channel dropped unreceived cancels it.
            ch->async_send(boost::system::error_code{}, std::move(message), [](boost::system::error_code) {});
            return true;
        }

    private:
        void close() {
            if (ch_) std::exchange(ch_, nullptr)->close();
        }
        std::shared_ptr<Channel> ch_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
        /// The sent value, or nothing when the sender was dropped unsent.
        Task<std::optional<T>> recv() {
            auto [ec, v] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::nullopt;
            co_return std::move(v);
        }

        /// `recv` for a wait that races others: the outcome is kept in `got` as soon
        /// as it is taken off the channel, so a race that this wait loses at the same
        /// moment (and whose result is then dropped) loses no value. A wait cancelled
        /// before anything came leaves `got` empty; a later wait gets the value.
        Task<void> recv_into(std::optional<std::optional<T>>& got) {
            auto [ec, v] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) co_return;
            got.emplace(ec ? std::nullopt : std::move(v));
        }

    private:
        std::shared_ptr<Channel> ch_;
    };

    static std::pair<Sender, Receiver> make(asio::any_io_executor ex = runtime_executor()) {
        auto ch = std::make_shared<Channel>(std::move(ex), 1);
        return {Sender(ch), Receiver(ch)};
    }
};

/// A bounded mailbox for an actor. `send` waits while the mailbox is full. `close`
/// ends it: later sends fail, queued values are dropped (so their one-shot replies
/// close) and `recv` returns nothing. `finish` says no sender is left: `recv` still
/// hands out what is queued and returns nothing once the mailbox is empty, for an
/// actor that must carry out what was asked before its last handle went.
template <class T>
class Mailbox {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

public:
    Mailbox(std::size_t capacity, asio::any_io_executor ex = runtime_executor()) : ch_(std::move(ex), capacity) {}

    /// False when the mailbox is closed.
    Task<bool> send(T value) {
        // Sends and receives start under `close_mutex_`, so each lands either
        // before `close` (and is cancelled by it) or after it (and is refused).
        // The channel posts every completion, so no handler runs under the lock.
        auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                                  void(boost::system::error_code)>(
            [this, &value](auto handler) {
                std::lock_guard lock(close_mutex_);
                ch_.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)), std::move(handler));
            },
            asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    /// False when the mailbox is full or closed.
    bool try_send(T value) { return ch_.try_send(boost::system::error_code{}, std::optional<T>(std::move(value))); }

    Task<std::optional<T>> recv() {
        // After `finish`, an empty mailbox is the end. The wake-up `finish` leaves
        // (an empty value) covers a receiver that was already waiting.
        if (finished_.load(std::memory_order_acquire)) co_return try_recv();
        auto [ec, v] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                                     void(boost::system::error_code, std::optional<T>)>(
            [this](auto handler) {
                std::lock_guard lock(close_mutex_);
                ch_.async_receive(std::move(handler));
            },
            asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::move(v);
    }
    /// A value when one is waiting, nothing otherwise.
    std::optional<T> try_recv() {
        std::optional<T> out;
        std::lock_guard lock(close_mutex_);
        ch_.try_receive([&](boost::system::error_code ec, std::optional<T> v) {
            if (!ec) out = std::move(v);
        });
        return out;
    }

    void close() {
        // Closing completes only waiting receivers; a sender waiting for room would
        // wait forever, so it is cancelled first (its send returns false). Cancel
        // must come first: once closed, the channel no longer tells waiting senders
        // from receivers. Between the two, the channel takes any new send as a
        // waiting sender (even with room) that closing would never complete, and
        // still hands out what is queued; so no send or receive may start until
        // both are done.
        std::lock_guard lock(close_mutex_);
        ch_.cancel();
        ch_.close();
    }
    bool is_open() const { return ch_.is_open(); }

    /// No value will be sent any more; what is queued is still received. Call it
    /// once the last sender is gone (later sends would still be accepted).
    void finish() {
        finished_.store(true, std::memory_order_release);
        // Wakes a receiver waiting on an empty mailbox. When the mailbox is full the
        // receiver is not waiting, and sees the flag once it has emptied it.
        ch_.try_send(boost::system::error_code{}, std::optional<T>());
    }

private:
    Channel ch_;
    std::mutex close_mutex_;
    std::atomic<bool> finished_{false};
};

/// A value written at most once and read without locking afterwards.
template <class T>
class SetOnce {
public:
    /// Stores `value` unless a value is already stored; true when this call stored it.
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return true;
    }
    /// The stored value, or null. Never blocks.
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace velmora_base
