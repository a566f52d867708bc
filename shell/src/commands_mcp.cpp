// The MCP host bridge: the agent server started and stopped by the console, and the
// hooks through which it sees the console's sessions, asks for connects and frames,
// and reads the text-input preference.
#include "app_lib/session_commands.hpp"

#include "velmora_base/runtime.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace app_lib {
namespace vb = velmora_base;
using vb::Task;

velmora_mcp::HostHooks make_host_hooks(std::shared_ptr<AppHandle> app) {
    // Every hook keeps its own application handle and looks the state up at each
    // call. The hooks run on the server's threads: the session ones only try the
    // locks, the event ones only post.
    std::weak_ptr<AppHandle> weak = app;
    velmora_mcp::HostHooks hooks;
    hooks.frames = app->state().mirror_frames;
    hooks.frames.request = [weak](std::uint64_t id) {
        if (auto a = weak.lock()) a->emit_all("mcp-frame-request", Json(id));
    };
    hooks.ask_connect_ios = [weak](const std::string& udid) {
        if (auto a = weak.lock()) a->emit_all("mcp-connect-device", Json{{"platform", "ios"}, {"serial", udid}});
    };
    hooks.text_method = [weak]() -> TextInputMethod {
        auto a = weak.lock();
        if (!a) return TextInputMethod::Clipboard;
        std::lock_guard lock(a->state().text_default->mutex);
        return a->state().text_default->value;
    };
    hooks.current_ios = [weak]() -> velmora_mcp::ConsoleView<velmora_mcp::IosHandle> {
        auto a = weak.lock();
        if (!a) return velmora_mcp::ConsoleView<velmora_mcp::IosHandle>::none();
        auto slot = a->state().ios_session;
        auto lock = slot->mutex.try_lock();
        if (!lock.owns_lock()) return velmora_mcp::ConsoleView<velmora_mcp::IosHandle>::busy_now();
        if (!slot->value) return velmora_mcp::ConsoleView<velmora_mcp::IosHandle>::none();
        return velmora_mcp::ConsoleView<velmora_mcp::IosHandle>::of(
            {slot->value->udid, slot->value->bridge, slot->value->tunnel_handle});
    };
    hooks.ask_connect_android = [weak](const std::string& serial) {
        if (auto a = weak.lock())
            a->emit_all("mcp-connect-device", Json{{"platform", "android"}, {"serial", serial}});
    };
    hooks.current_android = [weak]() -> velmora_mcp::ConsoleView<velmora_mcp::AndroidHandle> {
        auto a = weak.lock();
        if (!a) return velmora_mcp::ConsoleView<velmora_mcp::AndroidHandle>::none();
        auto slot = a->state().scrcpy_session;
        auto lock = slot->mutex.try_lock();
        if (!lock.owns_lock()) return velmora_mcp::ConsoleView<velmora_mcp::AndroidHandle>::busy_now();
        if (!slot->value) return velmora_mcp::ConsoleView<velmora_mcp::AndroidHandle>::none();
        const auto& s = *slot->value;
        return velmora_mcp::ConsoleView<velmora_mcp::AndroidHandle>::of(
            {s.serial, s.control, {s.screen_size.width, s.screen_size.height}});
    };
    hooks.last_connect_failure = [weak]() -> std::optional<velmora_mcp::ConsoleFailure> {
        auto a = weak.lock();
        if (!a) return std::nullopt;
        std::lock_guard lock(a->state().connect_failure->mutex);
        return a->state().connect_failure->value;
    };
    return hooks;
}

namespace {

std::atomic<int> server_threads{0};

// After the server has ended, how long what is left on its runtime (a task that
// ignored the cancel) may run before the runtime is stopped under it.
constexpr auto kRuntimeDrainWait = std::chrono::seconds(5);

// Runs `io` on two threads until it has no work left once `finished` is ready, and
// then at most `kRuntimeDrainWait` longer before stopping it.
template <class Future>
void run_until_done(boost::asio::io_context& io, Future& finished) {
    auto guard = boost::asio::make_work_guard(io);
    std::vector<vb::Thread> threads;
    threads.reserve(2);
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); }, "velmora-mcp");
    finished.wait();
    guard.reset();
    const auto give_up = std::chrono::steady_clock::now() + kRuntimeDrainWait;
    while (!io.stopped() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!io.stopped()) std::fputs("[mcp] stopping the server's runtime with work still on it\n", stderr);
    io.stop();
    for (auto& t : threads) t.join();
}

// The server's own thread and runtime. A bind that fails leaves no server behind,
// so the token that stands for it is cleared again (when it is still this one) and
// a later start can try anew. `ended` is cancelled last, once nothing of the server
// is left running.
// How a start came out: told once, by the first of the bind and the server's end.
struct StartOutcome {
    std::mutex mutex;
    vb::Oneshot<std::expected<void, std::string>>::Sender sender;
    void tell(std::expected<void, std::string> outcome) {
        std::lock_guard lock(mutex);
        sender.send(std::move(outcome));
    }
};

// How long a start waits for the bind before it answers anyway: a bind takes far less,
// even on a loaded machine.
constexpr auto kBindWait = std::chrono::seconds(10);

void run_server_thread(std::uint16_t port, std::optional<std::string> server_path, vb::CancellationToken token,
                       velmora_mcp::SharedKeyboardSlot keyboard, velmora_mcp::HostHooks hooks,
                       velmora_mcp::ServerOptions options, std::shared_ptr<AsyncCell<McpServerState>> mcp,
                       vb::CancellationToken ended, std::shared_ptr<StartOutcome> started) {
    struct Count {
        vb::CancellationToken ended;
        ~Count() {
            --server_threads;
            ended.cancel();
        }
    } count{ended};
    auto listened = std::make_shared<std::atomic<bool>>(false);
    options.on_listening = [listened, started, then = std::move(options.on_listening)](std::uint16_t bound) {
        listened->store(true);
        started->tell({});
        if (then) then(bound);
    };
    boost::asio::io_context io;
    auto outcome = boost::asio::co_spawn(
        io, velmora_mcp::start_sse_server(port, std::move(server_path), token, std::move(keyboard), std::move(hooks),
                                          std::move(options)),
        boost::asio::use_future);
    run_until_done(io, outcome);
    std::expected<void, std::string> result;
    try {
        result = outcome.get();
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
        // A server that never listened could not take its address: the line says which.
        if (!listened->load())
            result = std::unexpected("the MCP server cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                     result.error());
        std::fprintf(stderr, "[mcp] server error: %s\n", result.error().c_str());
        started->tell(result);
    }
    started->tell({});
    // Whoever cancels the token does so under the state's lock; taking that lock
    // here before `io` goes away makes sure no cancel is still touching this
    // runtime's objects when it is destroyed.
    auto settle = [](std::shared_ptr<AsyncCell<McpServerState>> mcp, vb::CancellationToken token,
                     bool failed) -> Task<void> {
        auto lock = co_await mcp->mutex.lock();
        if (failed && mcp->value.cancel && mcp->value.cancel->same_as(token)) mcp->value.cancel.reset();
    };
    try {
        vb::block_on(settle(std::move(mcp), std::move(token), !result));
    } catch (...) {
    }
}

}  // namespace

Task<std::expected<void, std::string>> start_mcp(std::shared_ptr<AppHandle> app, std::uint16_t port) {
    auto& state = app->state();
    auto mcp = state.mcp_server;
    auto lock = co_await mcp->mutex.lock();
    if (mcp->value.cancel) co_return std::expected<void, std::string>{};

    std::optional<std::string> server_path;
    if (auto dir = app->resource_dir())
        server_path = velmora_base::lossy_utf8((*dir / "resources" / "scrcpy-server-v2.7").string());

    vb::CancellationToken token;
    vb::CancellationToken ended;
    mcp->value.cancel = token;
    mcp->value.ended = ended;
    mcp->value.port = port;
    auto hooks = make_host_hooks(app);
    auto options = session_options().mcp_options();
    auto [tx, rx] = vb::Oneshot<std::expected<void, std::string>>::make();
    auto started = std::make_shared<StartOutcome>();
    started->sender = std::move(tx);
    ++server_threads;
    try {
        vb::Thread(
            [port, server_path = std::move(server_path), token, keyboard = state.keyboard_client,
             hooks = std::move(hooks), options = std::move(options), mcp, ended, started]() mutable {
                run_server_thread(port, std::move(server_path), std::move(token), std::move(keyboard),
                                  std::move(hooks), std::move(options), std::move(mcp), std::move(ended),
                                  std::move(started));
            },
            "velmora-mcp-srv")
            .detach();
    } catch (const std::system_error&) {
        // No thread, no server: the token must not claim one runs.
        --server_threads;
        mcp->value.cancel.reset();
        mcp->value.ended.reset();
        co_return std::unexpected(std::string("failed to spawn thread"));
    }
    // The caller learns whether the port could be taken; a server that has not bound
    // in time is left to come up, as before.
    auto outcome = co_await vb::with_timeout(rx.recv(), kBindWait);
    if (outcome && *outcome && !**outcome) {
        if (mcp->value.cancel && mcp->value.cancel->same_as(token)) {
            mcp->value.cancel.reset();
            mcp->value.ended.reset();
        }
        co_return std::unexpected((*outcome)->error());
    }
    co_return std::expected<void, std::string>{};
}

namespace {

Task<CommandResult> start_mcp_server(const Json& args, CommandEnv env) {
    auto port = arg<std::uint16_t>(args, "port", "start_mcp_server");
    if (!port) co_return std::unexpected(port.error());
    auto started = co_await start_mcp(env.app, *port);
    if (!started) co_return std::unexpected(started.error());
    co_return Json(nullptr);
}

// Answers once the server has ended its tool calls, let go of the agent's sessions
// and stopped its runtime: nothing it started drives a phone after the answer.
Task<CommandResult> stop_mcp_server(const Json&, CommandEnv env) {
    auto mcp = env.app->state().mcp_server;
    std::optional<vb::CancellationToken> ended;
    {
        auto lock = co_await mcp->mutex.lock();
        if (auto token = std::exchange(mcp->value.cancel, std::nullopt)) token->cancel();
        ended = std::exchange(mcp->value.ended, std::nullopt);
    }
    // The server's thread takes the lock above on its way out: wait without it.
    if (ended) co_await ended->cancelled();
    co_return Json(nullptr);
}

Task<CommandResult> get_mcp_status(const Json&, CommandEnv env) {
    auto mcp = env.app->state().mcp_server;
    auto lock = co_await mcp->mutex.lock();
    co_return Json(mcp->value.cancel.has_value());
}

Task<CommandResult> mcp_frame_reply(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "mcp_frame_reply";
    auto id = arg<std::uint64_t>(args, "id", cmd);
    if (!id) co_return std::unexpected(id.error());
    auto data = opt_arg<std::string>(args, "data", cmd);
    if (!data) co_return std::unexpected(data.error());
    auto diag = opt_arg<std::string>(args, "diag", cmd);
    if (!diag) co_return std::unexpected(diag.error());
    env.app->state().mirror_frames.deliver(*id, std::move(*data), std::move(*diag));
    co_return Json(nullptr);
}

}  // namespace

int running_mcp_servers() { return server_threads.load(); }

void register_mcp_commands(Router& router) {
    router.add_async("start_mcp_server", start_mcp_server);
    router.add_async("stop_mcp_server", stop_mcp_server);
    router.add_async("get_mcp_status", get_mcp_status);
    router.add_async("mcp_frame_reply", mcp_frame_reply);
}

}  // namespace app_lib
