#include "velmora_base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace velmora_base {
namespace {

struct Runtime {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> threads;

    Runtime() {
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); });
    }
    ~Runtime() {
        guard.reset();
        context.stop();
        for (auto& t : threads) t.join();
    }
};

Runtime& the_runtime() {
    static Runtime rt;
    return rt;
}

}  // namespace

asio::io_context& runtime() { return the_runtime().context; }

asio::any_io_executor runtime_executor() { return the_runtime().context.get_executor(); }

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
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
