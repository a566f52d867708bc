#pragma once
// The agent's device state and the per-session MCP handler.
//
// `Shared` is one per server: the agent's Android and iPhone sessions, the detached
// flag, the saved macros and the recorder, each its own shared object so every MCP
// session's `VelmoraMcp` holds references to the same five. `follow_host` keeps the
// agent on the device the console shows; `current_session` is the lookup every
// device tool starts with (Android first).

#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_mcp/ios_services.hpp"
#include "velmora_mcp/lib.hpp"
#include "velmora_mcp/params.hpp"

#include "velmora_core/macro_engine.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_mcp {

/// A value behind its async mutex. Hold the guard of `mutex` while touching `value`.
template <class T>
struct Locked {
    explicit Locked(velmora_base::asio::any_io_executor ex) : mutex(std::move(ex)) {}
    velmora_base::AsyncMutex mutex;
    T value{};
};

/// The agent's Android session.
struct Session {
    std::string serial;
    SharedControl control;
    /// Raised when the agent ends the session through its tools.
    std::shared_ptr<velmora_base::Notify> stop;
    ScreenSize size;
    /// True when the agent started this scrcpy server itself.
    bool owns_server = false;
};

/// The agent's iPhone session.
struct IosSession {
    std::string udid;
    std::shared_ptr<velmora_base::Notify> stop;
    std::unique_ptr<AirplayReceiver> receiver;
    std::unique_ptr<ReceiverProcess> receiver_process;
    std::shared_ptr<HidBridge> bridge;
    std::shared_ptr<TunnelHandle> tunnel_handle;
};

/// The macros saved this run, by name. Held only for a lookup or a change, never
/// across a wait.
struct SavedMacros {
    std::mutex mutex;
    std::map<std::string, std::vector<velmora_core::macro_engine::TimedEvent>, std::less<>> macros;
};

/// The recording in progress, if any. Input tools append to it after the device took
/// their input; the lock is held only for an append or a swap, never across a wait.
struct MacroRecorderSlot {
    std::mutex mutex;
    std::optional<velmora_core::macro_engine::MacroRecorder> recorder;
};

using AndroidSlot = Locked<std::optional<Session>>;
using IosSlot = Locked<std::optional<IosSession>>;

struct Shared {
    explicit Shared(velmora_base::asio::any_io_executor ex);

    std::shared_ptr<AndroidSlot> android_session;
    std::shared_ptr<IosSlot> ios_session;
    std::shared_ptr<std::atomic<bool>> detached;
    std::shared_ptr<SavedMacros> saved_macros;
    std::shared_ptr<MacroRecorderSlot> recorder;

    /// Follows the console every `tick` (the first tick at once) until `token` is
    /// cancelled. Started by the server only when a current_* hook is present.
    static Task<void> follow_host(std::shared_ptr<Shared> shared, HostHooks hooks,
                                  velmora_base::CancellationToken token,
                                  std::chrono::steady_clock::duration tick = std::chrono::seconds(2));

    /// One tick of `follow_host`: adopt, replace or drop the agent's sessions so they
    /// match what the console shows. A console busy at that moment keeps the current
    /// adoption; a console that reconnected the same device with new objects is
    /// adopted anew.
    Task<void> follow_once(const HostHooks& hooks);
};

struct NoSession {};
struct AndroidBranch {
    velmora_base::AsyncMutex::Guard guard;
    Session* session;
};
struct IosBranch {
    velmora_base::AsyncMutex::Guard guard;
    IosSession* session;
};
/// The session a tool acts on, with its slot's lock held for as long as the tool
/// keeps the value.
using CurrentSession = std::variant<NoSession, AndroidBranch, IosBranch>;

/// Android first, then iPhone; `NoSession` when neither holds a session.
Task<CurrentSession> current_session(AndroidSlot& android, IosSlot& ios);

/// What a tool answers: a text (one text item), a complete result, or a protocol
/// error.
struct ToolOutcome {
    enum class Kind { text, result, error };
    Kind kind = Kind::text;
    std::string text;  // text, or the protocol error's message
    bool is_error = false;
    int code = 0;
    nlohmann::ordered_json result;

    /// A text answer of a step that worked, whatever its wording: a command's output
    /// or text read off the screen may well begin with "Error: ".
    static ToolOutcome answer(std::string text);
    /// A text answer that reports a failure ("Error: ...", "No device connected",
    /// or the failing step's own text); the result carries the error flag.
    static ToolOutcome failure(std::string text);
    static ToolOutcome full(nlohmann::ordered_json result);
    static ToolOutcome protocol_error(int code, std::string message);
};

/// A JSON-RPC error.
struct RpcError {
    int code;
    std::string message;
};

inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kParseError = -32700;

/// A capture of the device's screen: PNG bytes and the label of the source that
/// delivered them ("adb screencap", "the app's USB tunnel", ...).
struct ScreenCapture {
    std::string png;
    std::string source;
};

/// One tool as tools/list announces it.
struct ToolDefinition {
    std::string name;
    std::string description;
    const nlohmann::ordered_json* input_schema;

    nlohmann::ordered_json to_json() const;
};

/// The handler of one MCP session.
class VelmoraMcp : public std::enable_shared_from_this<VelmoraMcp> {
public:
    using Handler = std::function<Task<std::expected<ToolOutcome, RpcError>>(VelmoraMcp&,
                                                                             const nlohmann::ordered_json* arguments)>;
    struct Tool {
        ToolDefinition definition;
        Handler handler;
    };

    /// Builds a session's handler with all 32 tools; never fails.
    static std::shared_ptr<VelmoraMcp> with_shared(std::optional<std::string> scrcpy_server,
                                                   SharedKeyboardSlot keyboard_client, HostHooks hooks,
                                                   std::shared_ptr<Shared> shared,
                                                   IosServices ios = unavailable_ios_services());

    /// The initialize answer.
    static nlohmann::ordered_json get_info();
    /// The instructions text of the initialize answer.
    static std::string_view instructions();

    std::optional<ToolDefinition> get_tool(std::string_view name) const;
    /// Every definition, sorted by name (byte order).
    std::vector<ToolDefinition> list_tools() const;

    /// tools/call with its params object: the call's result, or a protocol error.
    Task<std::expected<nlohmann::ordered_json, RpcError>> call_tool(const nlohmann::ordered_json& params);

    /// One JSON-RPC request (it has a method and an id): the complete response.
    Task<nlohmann::ordered_json> handle_request(const nlohmann::ordered_json& request);

    // Tools. Each answers as its tool's behaviour says; the ones whose device work is
    // not part of this build answer through the normal lookup and then say so.
    Task<ToolOutcome> velmora_list_devices();
    Task<ToolOutcome> velmora_connect_device(ConnectParams p);
    Task<ToolOutcome> velmora_disconnect_device();
    Task<ToolOutcome> velmora_take_screenshot(ScreenshotParams p);
    Task<ToolOutcome> velmora_ocr(OcrParams p);
    Task<ToolOutcome> velmora_press_button(ButtonParams p);
    Task<ToolOutcome> velmora_send_text(TextParams p);
    Task<ToolOutcome> velmora_unicode_text(UnicodeTextParams p);
    Task<ToolOutcome> velmora_tap(TapParams p);
    Task<ToolOutcome> velmora_longtap(LongTapParams p);
    Task<ToolOutcome> velmora_send_touch(TouchParams p);
    Task<ToolOutcome> velmora_send_scroll(ScrollParams p);
    Task<ToolOutcome> velmora_wifi_enable(WifiEnableParams p);
    Task<ToolOutcome> velmora_wifi_connect(AddressParams p);
    Task<ToolOutcome> velmora_wifi_disconnect(AddressParams p);
    Task<ToolOutcome> velmora_get_device_ip(SerialParams p);
    Task<ToolOutcome> velmora_shell(ShellParams p);
    Task<ToolOutcome> velmora_swipe(SwipeParams p);
    Task<ToolOutcome> velmora_open_url(OpenUrlParams p);
    Task<ToolOutcome> velmora_launch_app(LaunchAppParams p);
    Task<ToolOutcome> velmora_list_apps(ListAppsParams p);
    Task<ToolOutcome> velmora_list_files(ListFilesParams p);
    Task<ToolOutcome> velmora_pull_file(PullFileParams p);
    Task<ToolOutcome> velmora_push_file(PushFileParams p);
    Task<ToolOutcome> velmora_get_ui_tree();
    Task<ToolOutcome> velmora_find_on_screen(FindOnScreenParams p);
    Task<ToolOutcome> velmora_macro_record(MacroNameParams p);
    Task<ToolOutcome> velmora_macro_stop();
    Task<ToolOutcome> velmora_macro_play(MacroPlayParams p);
    Task<ToolOutcome> velmora_macro_list();
    Task<ToolOutcome> velmora_rotate_device();
    Task<ToolOutcome> velmora_macro_delete(MacroNameParams p);

    /// The current device's screen: on Android adb's screencap; on an iPhone the
    /// console's frame, else the console's tunnel, else the screenshot pipeline.
    /// Failures are protocol errors with code -32603.
    Task<std::expected<ScreenCapture, RpcError>> capture_screen_png_with_source();

    std::optional<std::string> scrcpy_server;
    std::map<std::string, Tool, std::less<>> tool_router;
    std::shared_ptr<AndroidSlot> android_session;
    std::shared_ptr<IosSlot> ios_session;
    std::shared_ptr<std::atomic<bool>> detached;
    std::shared_ptr<SavedMacros> saved_macros;
    std::shared_ptr<MacroRecorderSlot> recorder;
    SharedKeyboardSlot keyboard_client;
    HostHooks hooks;
    /// Every concern present (a concern not lent answers "not available").
    IosServices ios;

    /// How long `velmora_shell` lets a command run before killing it.
    std::chrono::milliseconds shell_time_limit{std::chrono::seconds(120)};
    /// How long a capture waits for the console's frame, and for a screenshot through
    /// the console's tunnel, before it tries the next source.
    std::chrono::milliseconds console_frame_wait{std::chrono::seconds(3)};
    std::chrono::milliseconds tunnel_screenshot_limit{std::chrono::seconds(6)};
    /// The pause before each of `velmora_wifi_enable`'s connect attempts.
    std::chrono::milliseconds wifi_connect_pause{800};
    /// The local port the agent's own scrcpy server connects back to.
    std::uint16_t scrcpy_port = 27183;
    /// How long a connect through the console waits for the console's session, and
    /// how often it looks.
    std::chrono::milliseconds host_connect_wait{std::chrono::seconds(20)};
    std::chrono::milliseconds host_connect_poll{300};
    /// The pause before the keyboard app's Enter.
    std::chrono::milliseconds lectrix_enter_pause{400};
    /// The pause after waking an iPhone before a macro replays on it.
    std::chrono::milliseconds macro_wake_pause{900};

private:
    /// The answer of a device tool whose work is not in this build: "No device
    /// connected" without a session, otherwise an error naming the tool.
    Task<ToolOutcome> needs_session(std::string_view tool);
};

}  // namespace velmora_mcp
