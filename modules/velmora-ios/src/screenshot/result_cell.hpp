#pragma once
// The result cell of one screenshot attempt: one writer, any number of readers. A
// reader looks at the current value, marks it seen and waits for a newer one; the
// wait fails when the writer is gone without writing a newer value. Readers and
// the writer may live on different threads and runtimes.

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_ios::screenshot {

/// Still running, the image, or the attempt's failure text; both results are
/// shared by every reader and copied out by each.
using CellValue = std::variant<std::monostate, std::shared_ptr<const std::vector<std::uint8_t>>,
                               std::shared_ptr<const velmora_base::FailureText>>;

class ResultCell {
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct State {
        std::mutex mutex;
        std::uint64_t version = 0;
        CellValue value;
        bool writer_alive = true;
        std::vector<std::shared_ptr<Signal>> waiters;

        void wake_all() {
            for (auto& w : waiters) w->try_send(boost::system::error_code{});
            waiters.clear();
        }
    };

public:
    class Writer {
    public:
        explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Writer(Writer&&) noexcept = default;
        Writer& operator=(Writer&&) = delete;
        Writer(const Writer&) = delete;
        ~Writer() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            s_->writer_alive = false;
            s_->wake_all();
        }
        void send(CellValue v) {
            std::lock_guard lock(s_->mutex);
            s_->value = std::move(v);
            ++s_->version;
            s_->wake_all();
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Reader {
    public:
        explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {}

        CellValue current() const {
            std::lock_guard lock(s_->mutex);
            return s_->value;
        }
        /// The current value, marked seen under the same lock: a value written between
        /// a separate look and mark would be skipped, and the reader would wait for a
        /// newer one that never comes.
        CellValue take_current() {
            std::lock_guard lock(s_->mutex);
            seen_ = s_->version;
            return s_->value;
        }
        /// True while nothing is written and the writer still lives.
        bool running() const {
            std::lock_guard lock(s_->mutex);
            return std::holds_alternative<std::monostate>(s_->value) && s_->writer_alive;
        }
        /// Waits for a value newer than the one marked seen (and marks it seen);
        /// false when the writer went without writing one.
        velmora_base::Task<bool> changed() {
            for (;;) {
                auto signal = std::make_shared<Signal>(co_await boost::asio::this_coro::executor, 1);
                {
                    std::lock_guard lock(s_->mutex);
                    if (s_->version > seen_) {
                        seen_ = s_->version;
                        co_return true;
                    }
                    if (!s_->writer_alive) co_return false;
                    s_->waiters.push_back(signal);
                }
                struct Unregister {
                    State& s;
                    Signal* sig;
                    ~Unregister() {
                        std::lock_guard lock(s.mutex);
                        std::erase_if(s.waiters, [this](auto& w) { return w.get() == sig; });
                    }
                } unregister{*s_, signal.get()};
                co_await signal->async_receive(boost::asio::use_awaitable);
            }
        }
        Reader another() const { return Reader(s_); }

    private:
        std::shared_ptr<State> s_;
        std::uint64_t seen_ = 0;
    };

    /// A new cell holding "still running".
    static std::pair<Writer, Reader> make() {
        auto s = std::make_shared<State>();
        return {Writer(s), Reader(s)};
    }
};

}  // namespace velmora_ios::screenshot
