#pragma once
// Racing a step against a timer. A layer never hides its own time limit: the caller
// decides by wrapping the step here.

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>

namespace velmora_base {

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
    co_return co_await asio::co_spawn(strand, detail::race_timer(std::move(op), limit), asio::use_awaitable);
}

/// `with_timeout` for a step without a value: true when it finished in time.
inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, detail::race_timer(std::move(op), limit), asio::use_awaitable);
}

/// Runs `op` until it finishes or `token` is cancelled; nothing in the second case,
/// after `op` was cancelled and has ended. `T` must be default constructible.
template <class T>
Task<std::optional<T>> until_cancelled(Task<T> op, const CancellationToken& token) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, detail::race_token(std::move(op), token), asio::use_awaitable);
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
    co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

/// Waits for `d` on the caller's executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velmora_base
