#pragma once
// The process-wide async runtime and the helpers that start work on it.
//
// Every module runs its asynchronous steps as Asio C++20 coroutines (`Task<T>`).
// The shell and the console's per-device actors run on `runtime()`; the MCP server
// brings its own io_context; blocking calls (serial ports, OCR, big file renames)
// go to `blocking_pool()` through `spawn_blocking`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <pthread.h>

namespace velmora_base {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

/// Stack of every thread we start for the runtime, the blocking pool and servers:
/// recursion bounds then mean the same on every platform (some give secondary
/// threads as little as 512 KiB).
inline constexpr std::size_t kThreadStack = 8u << 20;

/// A joinable thread on a `kThreadStack` stack, named `name` (at most 15 bytes are
/// kept). Throws std::system_error when the system refuses the thread, as std::thread
/// does. Destroying a thread that is still joinable joins it; `detach` lets it end on
/// its own.
class Thread {
public:
    explicit Thread(std::function<void()> fn, const char* name = nullptr);
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&&) = delete;
    ~Thread();
    bool joinable() const { return joinable_; }
    void join();
    void detach();

private:
    pthread_t handle_{};
    bool joinable_ = false;
};

/// The process-wide multi-threaded io_context. Its threads start on first use and
/// are joined when the process exits.
asio::io_context& runtime();

/// Executor of `runtime()`.
asio::any_io_executor runtime_executor();

/// An executor of one of a few single-threaded io_contexts that live until the process
/// exits, handed out in turn. For a connection whose own tasks pass it many small
/// steps in a row (a carrier and the TCP/IP stack on it): on one thread each step
/// follows the last without waking another thread, which on `runtime()` costs tens of
/// microseconds per step. Nothing that blocks or runs long belongs there.
asio::any_io_executor single_thread_executor();

/// The pool for blocking work. Never run a blocking call on a runtime thread.
asio::io_context& blocking_pool();

/// Writes "[tag] task failed: {what}" for an exception that escaped a detached task.
void report_task_failure(std::string_view tag, std::exception_ptr error);

/// Starts `task` on `ex` without waiting for it. An exception escaping the task is
/// reported on standard error with `tag` and otherwise dropped.
template <class Executor>
void spawn_detached(const Executor& ex, Task<void> task, std::string tag) {
    asio::co_spawn(ex, std::move(task), [tag = std::move(tag)](std::exception_ptr e) {
        if (e) report_task_failure(tag, e);
    });
}

/// Runs `f()` on the blocking pool and resumes the caller on its own executor with
/// the result (or the exception `f` threw). The result type must be void or default
/// constructible.
///
/// g++ 12 destroys a temporary that lives inside a `co_await` expression twice, so a
/// lambda with captures must be named before it is awaited:
///     auto job = [state] { ... };
///     co_await spawn_blocking(std::move(job));
/// `f` is moved straight into the job posted to the pool; this is not a coroutine.
template <class F>
auto spawn_blocking(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>>> {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            [](auto handler, Fn fn) {
                asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn)]() mutable {
                    std::exception_ptr error;
                    try {
                        fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                });
            },
            asio::use_awaitable, Fn(std::forward<F>(f)));
    } else {
        static_assert(std::is_default_constructible_v<R>, "spawn_blocking needs a default-constructible result");
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
            [](auto handler, Fn fn) {
                asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn)]() mutable {
                    std::exception_ptr error;
                    R value{};
                    try {
                        value = fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto ex = asio::get_associated_executor(handler);
                    asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                        std::move(handler)(error, std::move(value));
                    });
                });
            },
            asio::use_awaitable, Fn(std::forward<F>(f)));
    }
}

/// Runs `task` on `ex` and blocks the calling thread until it ends, returning its
/// value or rethrowing its exception. For `main` and tests only: calling it from a
/// thread of the same executor deadlocks.
template <class T, class Executor>
T block_on(const Executor& ex, Task<T> task) {
    return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

/// `block_on` on the process-wide runtime.
template <class T>
T block_on(Task<T> task) {
    return block_on(runtime_executor(), std::move(task));
}

}  // namespace velmora_base
