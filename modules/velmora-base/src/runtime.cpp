#include "velmora_base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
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

// An io_context run by a fixed set of threads until the process exits.
struct Pool {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<Thread> threads;

    Pool(unsigned n, const char* name) {
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); }, name);
    }
    ~Pool() {
        guard.reset();
        context.stop();
        for (auto& t : threads) t.join();
    }
};

// Work still running on a pool while the process exits may log. Function-local statics
// are destroyed in reverse order of construction, so the logging registry is made before
// a pool: it then outlives the pool's threads, which are joined when the pool goes.
bool logging_made_first() {
    spdlog::default_logger_raw();
    return true;
}

Pool& the_runtime() {
    [[maybe_unused]] static const bool logging = logging_made_first();
    static Pool rt(std::max(2u, std::thread::hardware_concurrency()), "velmora-rt");
    return rt;
}

}  // namespace

asio::io_context& runtime() { return the_runtime().context; }

asio::any_io_executor runtime_executor() { return the_runtime().context.get_executor(); }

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
