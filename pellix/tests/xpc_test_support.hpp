#pragma once
// Helpers for the HTTP/2 and RemoteXPC tests: a socket pair on a private io_context,
// a way to run one test coroutine to its end, and background operations to await later.

#include <velmora_base/runtime.hpp>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

// ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                       \
    if (!(cond)) {                                 \
        ADD_FAILURE() << "expected true: " #cond; \
        co_return;                                 \
    }
#define CO_ASSERT_FALSE(cond)                       \
    if ((cond)) {                                   \
        ADD_FAILURE() << "expected false: " #cond; \
        co_return;                                  \
    }

namespace xpc_test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Socket = asio::local::stream_protocol::socket;
using velmora_base::Task;

/// Runs `make()`'s coroutine on a fresh io_context until everything on it is done.
template <class Make>
void run(Make make) {
    asio::io_context ctx;
    std::exception_ptr failure;
    asio::co_spawn(ctx, make(ctx), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
}

inline std::pair<Socket, Socket> socket_pair(asio::io_context& ctx) {
    Socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    return {std::move(a), std::move(b)};
}

inline Task<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

/// An operation started now and awaited later.
template <class T>
class Background {
public:
    Background(asio::io_context& ctx, Task<T> op) : state_(std::make_shared<State>()) {
        asio::co_spawn(ctx, std::move(op), [s = state_](std::exception_ptr e, T v) {
            s->error = e;
            s->value.emplace(std::move(v));
            s->done = true;
        });
    }
    bool done() const { return state_->done; }
    Task<T> get() {
        for (int i = 0; i < 5000 && !state_->done; ++i) co_await sleep_ms(1);
        if (!state_->done) throw std::runtime_error("background operation did not finish");
        if (state_->error) std::rethrow_exception(state_->error);
        co_return std::move(*state_->value);
    }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_;
};

/// Polls `pred` while letting the io_context run, for up to `limit_ms`.
template <class Pred>
Task<bool> eventually(Pred pred, int limit_ms = 5000) {
    for (int i = 0; i < limit_ms; ++i) {
        if (pred()) co_return true;
        co_await sleep_ms(1);
    }
    co_return pred();
}

inline Task<Bytes> read_exactly(Socket& s, std::size_t n) {
    Bytes b(n);
    co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
    co_return b;
}

inline Task<void> write_bytes(Socket& s, const Bytes& b) {
    co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
}

/// Everything the peer can read right now, after letting the other side run a little.
inline Task<Bytes> drain(Socket& s, int settle_ms = 20) {
    co_await sleep_ms(settle_ms);
    Bytes out(s.available());
    if (!out.empty()) co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
    co_return out;
}

template <class... Parts>
Bytes cat(const Parts&... parts) {
    Bytes out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

}  // namespace xpc_test
