#include "velmora_base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora_base {

Thread::Thread(std::function<void()> fn, const char* name) {
    auto job = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    const int rc = pthread_create(
        &handle_, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
            (*f)();
            return nullptr;
        },
        job.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
    job.release();  // the thread owns it now
    joinable_ = true;
    if (name) {
        char shortened[16] = {};
        std::strncpy(shortened, name, sizeof shortened - 1);
        pthread_setname_np(handle_, shortened);
    }
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
}

Thread::~Thread() {
    if (joinable_) join();
}

void Thread::join() {
    if (!joinable_) return;
    pthread_join(handle_, nullptr);
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(handle_);
    joinable_ = false;
}

namespace {

// An io_context whose shutdown (every pending handler destroyed, services kept) can be
// asked for before it is destroyed.
struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
};

// An io_context run by a fixed set of threads until the process exits.
struct Pool {
    Context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<Thread> threads;

    // With one thread the context is told so: a handler that posts another then runs it
    // next instead of waking a second thread for it.
    Pool(unsigned n, const char* name) : context(n == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); }, name);
    }
    void stop() {
        guard.reset();
        context.stop();
        for (auto& t : threads) t.join();
    }
    ~Pool() { stop(); }
};

// Work still running on a pool while the process exits may log. Function-local statics
// are destroyed in reverse order of construction, so the logging registry is made before
// a pool: it then outlives the pool's threads, which are joined when the pool goes.
bool logging_made_first() {
    spdlog::default_logger_raw();
    return true;
}

// The shared runtime and the single-threaded lanes hold each other's objects (a
// connection made on a lane is closed from the runtime and the other way round), so
// they end together: every thread is joined and every pending handler destroyed while
// all services still exist, and only then is a context destroyed.
struct Runtime {
    Pool shared{std::max(2u, std::thread::hardware_concurrency()), "velmora-rt"};
    std::vector<std::unique_ptr<Pool>> lanes;
    std::atomic<std::size_t> next_lane{0};

    Runtime() {
        const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
        for (unsigned i = 0; i < n; ++i) lanes.push_back(std::make_unique<Pool>(1, "velmora-lane"));
    }
    ~Runtime() {
        shared.stop();
        for (auto& l : lanes) l->stop();
        shared.context.shutdown();
        for (auto& l : lanes) l->context.shutdown();
    }
};

Runtime& the_runtime() {
    [[maybe_unused]] static const bool logging = logging_made_first();
    static Runtime rt;
    return rt;
}

}  // namespace

asio::io_context& runtime() { return the_runtime().shared.context; }

asio::any_io_executor runtime_executor() { return the_runtime().shared.context.get_executor(); }

asio::any_io_executor single_thread_executor() {
    Runtime& rt = the_runtime();
    return rt.lanes[rt.next_lane.fetch_add(1, std::memory_order_relaxed) % rt.lanes.size()]->context.get_executor();
}

asio::io_context& blocking_pool() {
    [[maybe_unused]] static const bool logging = logging_made_first();
    static Pool pool(std::max(4u, std::thread::hardware_concurrency()), "velmora-block");
    return pool.context;
}

void report_task_failure(std::string_view tag, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "[%.*s] task failed: %s\n", static_cast<int>(tag.size()), tag.data(), what.c_str());
}

}  // namespace velmora_base
