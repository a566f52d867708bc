#include "app_lib/lib.hpp"

#include "velmora_base/timeout.hpp"
#include "velmora_core/adb.hpp"

#include <future>

namespace app_lib {
namespace vb = velmora_base;

ExitSteps ExitSteps::defaults() {
    ExitSteps s;
    // The phone's reverse tunnel goes first, then the server itself; both steps
    // ignore their failures (a phone that is gone fails them quickly).
    s.stop_server = [](std::string serial, std::uint16_t) -> vb::Task<void> {
        std::vector<std::string> args{"-s", serial, "reverse", "--remove", "localabstract:scrcpy"};
        (void)co_await velmora_core::adb::run_adb(std::move(args));
        co_await velmora_core::adb::kill_scrcpy_server(std::move(serial));
    };
    s.release_receiver = [](std::shared_ptr<velmora_mcp::AirplayReceiver> receiver) { receiver.reset(); };
    s.kill_adb_server = []() -> vb::Task<void> { co_await velmora_core::adb::kill_server(); };
    return s;
}

vb::Task<void> exit_cleanup(std::shared_ptr<AsyncSlot<ScrcpySession>> scrcpy, std::shared_ptr<AsyncSlot<IosSession>> ios,
                            std::shared_ptr<AsyncCell<McpServerState>> mcp, ExitSteps steps) {
    // Each step ignores its failure so the next one still runs.
    try {
        auto lock = co_await scrcpy->mutex.lock();
        if (auto session = scrcpy->take()) {
            if (session->stop) session->stop->notify_one();
            if (steps.stop_server) co_await steps.stop_server(session->serial, SCRCPY_PORT);
        }
    } catch (...) {
    }
    try {
        auto lock = co_await ios->mutex.lock();
        if (auto session = ios->take()) {
            if (session->stop) session->stop->notify_one();
            // Stopping the receiver library may block, so it is released on the
            // blocking pool. The tunnel is only released: it ends with the process.
            if (session->receiver && steps.release_receiver) {
                // Named before the await: see spawn_blocking.
                auto job = [receiver = std::move(session->receiver), release = steps.release_receiver]() mutable {
                    release(std::move(receiver));
                };
                co_await vb::spawn_blocking(std::move(job));
            }
        }
    } catch (...) {
    }
    try {
        auto lock = co_await mcp->mutex.lock();
        if (auto token = std::exchange(mcp->value.cancel, std::nullopt)) token->cancel();
    } catch (...) {
    }
    try {
        if (steps.kill_adb_server) co_await steps.kill_adb_server();
    } catch (...) {
    }
}

bool run_exit_cleanup(AppState& state, ExitSteps steps, std::chrono::milliseconds wait) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto task = [](std::shared_ptr<AsyncSlot<ScrcpySession>> scrcpy, std::shared_ptr<AsyncSlot<IosSession>> ios,
                   std::shared_ptr<AsyncCell<McpServerState>> mcp, ExitSteps steps,
                   std::shared_ptr<std::promise<void>> done) -> vb::Task<void> {
        co_await exit_cleanup(std::move(scrcpy), std::move(ios), std::move(mcp), std::move(steps));
        done->set_value();
    };
    vb::spawn_detached(vb::runtime_executor(),
                       task(state.scrcpy_session, state.ios_session, state.mcp_server, std::move(steps), done), "exit");
    done.reset();
    // A finished clean-up, the time-out and a task that died all end the wait alike.
    return finished.wait_for(wait) == std::future_status::ready;
}

}  // namespace app_lib
