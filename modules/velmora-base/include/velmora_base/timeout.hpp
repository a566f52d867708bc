#pragma once
// Racing a step against a timer. A layer never hides its own time limit: the caller
// decides by wrapping the step here.

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace velmora_base {

namespace detail {
// What a step run elsewhere shares with the cancellation forwarded to it; touched on
// the step's executor only.
struct ForwardedStop {
    asio::cancellation_signal signal;
    bool done = false;
};

template <class T>
struct CompletionOf {
    using type = void(std::exception_ptr, T);
};
template <>
struct CompletionOf<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

/// Runs `op` on `ex` (a strand or a one-thread executor) and resumes the caller on
/// its own executor with the result; an exception of `op` is rethrown here. The
/// caller's cancellation reaches `op`.
///
/// Asio's own spawn of an awaited task forwards a cancellation by emitting into the
/// task's slot from the caller's executor, with a bare pointer to a signal that goes
/// when the caller resumes: a step finishing on another thread meanwhile leaves it
/// dangling, and the slot is written from two threads. Here the cancellation is
/// posted to `ex` with the signal it needs, and dropped there once `op` has ended;
/// the result is posted back to the caller, so the caller's slot is only touched
/// from the caller's own executor. `T` must be default constructible.
template <class T>
Task<T> run_on(asio::any_io_executor ex, Task<T> op) {
    auto caller = co_await asio::this_coro::executor;
    auto stop = std::make_shared<detail::ForwardedStop>();
    // Both made outside the co_await expression: g++ 12 destroys a lambda made inside
    // one twice.
    auto initiate = [ex, caller, stop, op = std::move(op)](auto handler) mutable {
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected())
            slot.assign([ex, stop](asio::cancellation_type type) {
                asio::post(ex, [stop, type] {
                    if (!stop->done) stop->signal.emit(type);
                });
            });
        // The caller's executor is kept busy until the result is back there.
        auto finish = [work = asio::make_work_guard(caller), stop,
                       handler = std::move(handler)](std::exception_ptr e, auto&&... value) mutable {
            stop->done = true;
            asio::post(work.get_executor(), [handler = std::move(handler), e, ... value = std::move(value)]() mutable {
                std::move(handler)(e, std::move(value)...);
            });
        };
        asio::co_spawn(ex, std::move(op),
                       asio::bind_executor(ex, asio::bind_cancellation_slot(stop->signal.slot(), std::move(finish))));
    };
    auto done = asio::async_initiate<const asio::use_awaitable_t<>, typename detail::CompletionOf<T>::type>(
        std::move(initiate), asio::use_awaitable);
    co_return co_await std::move(done);
}

namespace detail {

// An Asio parallel group launches, completes and cancels its operations through the
// executor of the coroutine that awaits it. On the multi-threaded runtime that
// coroutine could resume on another thread while the launch still writes to its
// cancellation slot, and a cancellation sent while an operation runs on another
// thread could be lost. So every race below runs in a coroutine of its own on a
// strand, with both operations on that strand.

template <class T>
Task<std::optional<T>> race_timer(Task<T> op, std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, error, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] != 0) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
}

inline Task<bool> race_timer(Task<void> op, std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, error, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] != 0) co_return false;
    if (error) std::rethrow_exception(error);
    co_return true;
}

template <class T>
Task<std::optional<T>> race_token(Task<T> op, CancellationToken token) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, error, value, stop_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, token.cancelled(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    if (order[0] != 0) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
}

}  // namespace detail

/// Runs `op` with a time limit. The value of `op` when it finishes first; nothing
/// when the timer fires first, in which case `op` is cancelled and has ended before
/// this returns. An exception of `op` is rethrown here. `T` must be default
/// constructible. `op` runs on a strand of the caller's executor.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await run_on(strand, detail::race_timer(std::move(op), limit));
}

/// `with_timeout` for a step without a value: true when it finished in time.
inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await run_on(strand, detail::race_timer(std::move(op), limit));
}

/// Runs `op` until it finishes or `token` is cancelled; nothing in the second case,
/// after `op` was cancelled and has ended. `T` must be default constructible.
template <class T>
Task<std::optional<T>> until_cancelled(Task<T> op, const CancellationToken& token) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await run_on(strand, detail::race_token(std::move(op), token));
}

/// Runs `op` in a coroutine of its own on a new strand of the caller's executor. For
/// the awaitable operators' `||` and `&&`, which are parallel groups (see above):
/// written inside `op`, their operations are launched, completed and cancelled on
/// that one strand. A cancellation slot is not safe across threads: without the
/// strand, the operation that wins could cancel the other from its own thread while
/// that one is finishing, after the channel it waited on is gone.
template <class T>
Task<T> on_own_strand(Task<T> op) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await run_on(strand, std::move(op));
}

/// Waits for `d` on the caller's executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora_base
