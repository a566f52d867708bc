// The agent's device state, the follow-the-console loop, the session lookup and the
// JSON-RPC methods of one MCP session.

#include "velmora_mcp/server.hpp"

#include "velmora_base/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>

namespace velmora_mcp {

using Json = nlohmann::ordered_json;
namespace asio = velmora_base::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The slots live behind shared pointers so that with_shared can hand the very same objects to
// every MCP session built from this Shared. The detached flag starts false, so follow_once works
// from the first tick.
Shared::Shared(asio::any_io_executor ex)
    : android_session(std::make_shared<AndroidSlot>(ex)),
      ios_session(std::make_shared<IosSlot>(ex)),
      detached(std::make_shared<std::atomic<bool>>(false)),
      saved_macros(std::make_shared<SavedMacros>()),
      recorder(std::make_shared<MacroRecorderSlot>()) {}

namespace {

// The udid alone does not prove it is the same connection, because it stays the same when a device
// reconnects. The bridge and the tunnel handle tell the two connections apart.
bool same_objects(const IosSession& s, const IosHandle& h) {
    return s.udid == h.udid && s.bridge == h.bridge && s.tunnel_handle == h.tunnel_handle;
}

// Sessions adopted from the console carry null in both fields, so either one being set means the
// session is more than an adoption.
bool agent_started(const IosSession& s) { return s.receiver || s.receiver_process; }

}  // namespace

// Brings both slots in line with what the console reports. A hook that is not set leaves its slot
// alone. Each guard ends with its own block, so the iOS and Android locks are never held together
// here.
Task<void> Shared::follow_once(const HostHooks& hooks) {
    // Checked once per pass. While detached, both slots keep what they hold instead of being
    // cleared.
    if (detached->load()) co_return;
    auto ex = co_await asio::this_coro::executor;

    if (hooks.current_ios) {
        // The hook runs before the slot lock is requested, so the console's callback is not called
        // under that lock.
        auto view = hooks.current_ios();
        auto guard = co_await ios_session->mutex.lock();
        auto& current = ios_session->value;
        if (view.busy) {
            // The console holds its own lock for a moment (connecting, typing): what
            // we adopted is still its connection, so keep it.
        } else if (!view.handle) {
            current.reset();
        } else if (!current || current->udid != view.handle->udid ||
                   (!agent_started(*current) && !same_objects(*current, *view.handle))) {
            // A new device, or the same one reconnected with a new tunnel or bridge:
            // the old objects are dead, so adopt the console's current ones.
            current.reset();
            // A fresh Notify keeps an earlier session's stop signal from reaching this one. The
            // null receiver fields keep agent_started false, so later ticks go on comparing bridge
            // and tunnel; once a receiver is set, only a different udid causes a new adoption.
            current.emplace(IosSession{
                .udid = view.handle->udid,
                .stop = std::make_shared<velmora_base::Notify>(ex),
                .receiver = nullptr,
                .receiver_process = nullptr,
                .bridge = view.handle->bridge,
                .tunnel_handle = view.handle->tunnel_handle,
            });
        }
    }

    if (hooks.current_android) {
        auto view = hooks.current_android();
        auto guard = co_await android_session->mutex.lock();
        auto& current = android_session->value;
        if (view.busy) {
            // Keep the adoption; see above.
        } else if (!view.handle) {
            current.reset();
        } else if (!current || current->serial != view.handle->serial ||
                   (!current->owns_server && current->control != view.handle->control)) {
            // A new phone, or the same phone reconnected on a new control socket: the
            // old stream is closed, so writing to it would lose every input.
            current.reset();
            // With owns_server false, later ticks keep checking the control socket and the size. A
            // session that owns its server is left alone as long as the console reports the same
            // serial.
            current.emplace(Session{
                .serial = view.handle->serial,
                .control = view.handle->control,
                .stop = std::make_shared<velmora_base::Notify>(ex),
                .size = view.handle->size,
                .owns_server = false,
            });
        } else if (!current->owns_server && current->size != view.handle->size) {
            // Same stream, rotated screen: touches carry the screen size and the
            // phone drops those whose size is stale.
            current->size = view.handle->size;
        }
    }
}

// The arguments are taken by value so the coroutine frame owns them for as long as the loop is
// suspended; references could dangle between ticks.
Task<void> Shared::follow_host(std::shared_ptr<Shared> shared, HostHooks hooks, velmora_base::CancellationToken token,
                               std::chrono::steady_clock::duration tick) {
    auto ex = co_await asio::this_coro::executor;
    auto next = std::chrono::steady_clock::now();
    asio::steady_timer timer(ex);
    while (!token.is_cancelled()) {
        co_await shared->follow_once(hooks);
        // Counted from the previous deadline, not from now, so the time a pass takes does not add
        // up as drift. With a 500 ms tick and a 30 ms pass, the wait is about 470 ms. After a 1200
        // ms pass, the deadline of 500 moves to 1200, the next pass runs at once and the one after
        // is due at 1700.
        next += tick;
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a slow tick does not cause a burst of catch-up ticks
        timer.expires_at(next);
        // Whichever wait ends first cancels the other. Index 0 is the timer, index 1 the token, so
        // a cancellation ends the loop without waiting out the tick.
        auto which = co_await velmora_base::on_own_strand(timer.async_wait(asio::use_awaitable) || token.cancelled());
        if (which.index() == 1) co_return;
    }
}

// Android wins when both slots are filled. The returned branch carries the lock guard together
// with a raw pointer into the slot, so the pointer may be used only while the branch is alive, and
// others wait for the slot until it is dropped.
Task<CurrentSession> current_session(AndroidSlot& android, IosSlot& ios) {
    {
        auto guard = co_await android.mutex.lock();
        if (android.value) co_return AndroidBranch{std::move(guard), &*android.value};
    }
    // The Android guard is already released here, so no caller waits for one slot while holding
    // the other.
    auto guard = co_await ios.mutex.lock();
    if (ios.value) co_return IosBranch{std::move(guard), &*ios.value};
    co_return NoSession{};
}

ToolOutcome ToolOutcome::answer(std::string text) {
    ToolOutcome o;
    o.kind = Kind::text;
    o.text = std::move(text);
    return o;
}

// A failure of the tool itself: call_tool still sends it as a result, with isError true, so the
// agent can read the text.
ToolOutcome ToolOutcome::failure(std::string text) {
    auto o = answer(std::move(text));
    o.is_error = true;
    return o;
}

// For tools that build the whole result themselves; call_tool passes it on without adding content
// or isError.
ToolOutcome ToolOutcome::full(Json result) {
    ToolOutcome o;
    o.kind = Kind::result;
    o.result = std::move(result);
    return o;
}

// Becomes a JSON-RPC error instead of a tool result. The text field doubles as the error message.
ToolOutcome ToolOutcome::protocol_error(int code, std::string message) {
    ToolOutcome o;
    o.kind = Kind::error;
    o.code = code;
    o.text = std::move(message);
    return o;
}

// The schema pointer must not be null. Json is an ordered type, so the fields come out in the
// order they are set.
Json ToolDefinition::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["description"] = description;
    j["inputSchema"] = *input_schema;
    return j;
}

Json VelmoraMcp::get_info() {
    Json info = Json::object();
    info["protocolVersion"] = "2025-06-18";
    info["capabilities"] = Json{{"tools", Json::object()}};
    info["serverInfo"] = Json{{"name", "velmora"}, {"version", "1.1.25"}};
    info["instructions"] = instructions();
    return info;
}

std::optional<ToolDefinition> VelmoraMcp::get_tool(std::string_view name) const {
    auto it = tool_router.find(name);
    if (it == tool_router.end()) return std::nullopt;
    return it->second.definition;
}

std::vector<ToolDefinition> VelmoraMcp::list_tools() const {
    // The table is keyed by name in byte order, which is the listing's order.
    std::vector<ToolDefinition> out;
    out.reserve(tool_router.size());
    for (const auto& [name, tool] : tool_router) out.push_back(tool.definition);
    return out;
}

Task<std::expected<Json, RpcError>> VelmoraMcp::call_tool(const Json& params) {
    // The order of these tests matters: indexing a const object by a missing key is undefined, and
    // get_ref throws on a value that is not a string.
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        co_return std::unexpected(RpcError{kInvalidParams, "missing field `name`"});
    auto it = tool_router.find(params["name"].get_ref<const std::string&>());
    if (it == tool_router.end()) co_return std::unexpected(RpcError{kInvalidParams, "tool not found"});
    if (auto task = params.find("task"); task != params.end() && !task->is_null())
        co_return std::unexpected(RpcError{kInvalidParams, "Tool does not support task-based invocation"});

    // Stays null when the key is absent. Otherwise it points into params, which must therefore
    // outlive the handler's run.
    const Json* arguments = nullptr;
    if (auto a = params.find("arguments"); a != params.end()) arguments = &*a;

    std::expected<ToolOutcome, RpcError> outcome;
    // A throwing tool costs only its own call: the exception becomes an internal error in the
    // reply.
    try {
        outcome = co_await it->second.handler(*this, arguments);
    } catch (const std::exception& e) {
        co_return std::unexpected(RpcError{kInternalError, std::string("tool failed: ") + e.what()});
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    switch (outcome->kind) {
        case ToolOutcome::Kind::result: co_return std::move(outcome->result);
        case ToolOutcome::Kind::error: co_return std::unexpected(RpcError{outcome->code, std::move(outcome->text)});
        case ToolOutcome::Kind::text: break;
    }
    Json result = Json::object();
    result["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(outcome->text)}}});
    result["isError"] = outcome->is_error;
    co_return result;
}

// The request must be an object with a string method, since get_ref throws on another type. A
// missing id is answered as null.
Task<Json> VelmoraMcp::handle_request(const Json& request) {
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = request.contains("id") ? request["id"] : Json(nullptr);
    const auto& method = request["method"].get_ref<const std::string&>();
    // Static, so the params reference below stays valid across the co_await and no copy is needed.
    static const Json no_params = Json::object();
    const Json& params = request.contains("params") ? request["params"] : no_params;

    std::expected<Json, RpcError> result;
    if (method == "initialize") {
        result = get_info();
    } else if (method == "ping") {
        result = Json::object();
    } else if (method == "tools/list") {
        Json tools = Json::array();
        for (const auto& def : list_tools()) tools.push_back(def.to_json());
        result = Json{{"tools", std::move(tools)}};
    } else if (method == "tools/call") {
        result = co_await call_tool(params);
    } else {
        result = std::unexpected(RpcError{kMethodNotFound, "Method not found"});
    }
    // The reply carries either result or error, not both, as JSON-RPC requires.
    if (result) {
        response["result"] = std::move(*result);
    } else {
        response["error"] = Json{{"code", result.error().code}, {"message", std::move(result.error().message)}};
    }
    co_return response;
}

}  // namespace velmora_mcp
