#pragma once
// The agent server's front door: `start_sse_server` serves MCP over streamable HTTP
// on 127.0.0.1 at "/mcp", and `HostHooks` is what the desktop shell lends it (the
// console's current devices, connect requests, frame requests and its text-input
// preference). `MirrorFrames` hands the console's current frame to a waiting tool.

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_core/control.hpp"
#include "velmora_mcp/ios_services.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora_mcp {

/// The scrcpy control stream of an Android session: the console's own stream object,
/// shared, so agent and console write whole messages under one lock.
using SharedControl = velmora_core::control::SharedControl;

struct ScreenSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ScreenSize&) const = default;
};

/// The console's current Android connection: its own objects, shared, not copies.
struct AndroidHandle {
    std::string serial;
    SharedControl control;
    ScreenSize size;
};

/// The console's current iPhone connection.
struct IosHandle {
    std::string udid;
    std::shared_ptr<HidBridge> bridge;
    std::shared_ptr<TunnelHandle> tunnel_handle;
};

/// What the console shows at the moment of asking. `busy` means its session was
/// locked by the console itself just then, so nothing can be said about it.
template <class H>
struct ConsoleView {
    bool busy = false;
    std::optional<H> handle;

    static ConsoleView none() { return {}; }
    static ConsoleView busy_now() { return {true, std::nullopt}; }
    static ConsoleView of(H h) { return {false, std::move(h)}; }
};

/// The console's current frame: a base64 PNG and the console's note about its canvas.
struct MirrorFrame {
    std::string data;
    std::string diag;
};

/// Frame requests waiting for the console, keyed by id. Copies share the pending map,
/// so the shell's reply command reaches the server's waiters.
class MirrorFrames {
public:
    using Request = std::function<void(std::uint64_t id)>;

    /// No console to ask: `get` answers nothing at once.
    MirrorFrames();
    explicit MirrorFrames(Request request);

    /// Asks the console for its frame under a fresh id and waits at most `timeout`.
    /// Nothing when there is no console, no answer in time, or the console had none.
    Task<std::optional<MirrorFrame>> get(std::chrono::steady_clock::duration timeout = std::chrono::seconds(3)) const;

    /// The console's answer to request `id`. Called from any thread; an id nobody
    /// waits for (never issued, or given up) is ignored.
    void deliver(std::uint64_t id, std::optional<std::string> data, std::optional<std::string> diag) const;

    /// Requests still waiting (for tests and diagnostics).
    std::size_t pending_count() const;

    Request request;

    struct Pending;
    std::shared_ptr<Pending> pending;
};

/// The console's last failed connect: the device (serial or UDID), the text the
/// console showed, and a number that grows with each failure, so a waiter tells a
/// failure after its own ask from one before it.
struct ConsoleFailure {
    std::uint64_t number = 0;
    std::string id;
    std::string text;
};

/// What the host lends the server. Every callback may be empty (a server without a
/// console); the callbacks are called on the server's threads and must not block.
struct HostHooks {
    MirrorFrames frames;
    std::function<void(const std::string& udid)> ask_connect_ios;
    std::function<ConsoleView<IosHandle>()> current_ios;
    std::function<void(const std::string& serial)> ask_connect_android;
    std::function<ConsoleView<AndroidHandle>()> current_android;
    std::function<TextInputMethod()> text_method;
    /// The console's last failed connect, if any.
    std::function<std::optional<ConsoleFailure>()> last_connect_failure;
};

/// Settings with their real values as defaults; tests shorten the times.
struct ServerOptions {
    /// Comment lines on open event streams, so idle proxies and clients keep them.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
    /// Pace of the follow-the-console loop.
    std::chrono::steady_clock::duration follow_tick = std::chrono::seconds(2);
    /// The iPhone device services the tools call; a concern left empty answers "not
    /// available".
    IosServices ios = unavailable_ios_services();
    /// The local port the agent's own scrcpy server connects back to.
    std::uint16_t scrcpy_port = 27183;
    /// Called once with the bound port after a successful bind (port 0 binds any).
    std::function<void(std::uint16_t port)> on_listening;
    /// How long a connection may wait between requests, and how long one request's
    /// header and body may take from its first byte; past either it is closed.
    std::chrono::steady_clock::duration idle_time = std::chrono::seconds(60);
    std::chrono::steady_clock::duration request_time = std::chrono::seconds(30);
    /// Connections open at once. Past it a new connection takes the place of the one
    /// that has waited longest for a request, or, when every one is being served, is
    /// answered 503 with Retry-After and closed.
    std::size_t max_connections = 256;
    /// Live MCP sessions. Past it the least recently used session is ended; its next
    /// request gets 404, and its client starts a new session.
    std::size_t max_sessions = 1000;
};

/// Serves MCP on 127.0.0.1:`port` at "/mcp" until `token` is cancelled, then shuts
/// down gracefully and completes once every connection has closed and the port is
/// free. Fails at once when the address cannot be bound (the text is the system's),
/// so the host learns that no server runs; fails later only on a serving I/O error.
Task<std::expected<void, std::string>> start_sse_server(std::uint16_t port, std::optional<std::string> scrcpy_server,
                                                        velmora_base::CancellationToken token,
                                                        SharedKeyboardSlot keyboard_client, HostHooks hooks,
                                                        ServerOptions options = {});

}  // namespace velmora_mcp
