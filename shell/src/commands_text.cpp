// The default method for non-ASCII text on an iPhone, and the Lectrix keyboard link
// set up by hand. The keyboard slot's plain lock is held by a running send for its
// whole exchange, so everything that takes it runs on the blocking pool.
#include "app_lib/session_commands.hpp"

#include "velmora_base/text.hpp"
#include "velmora_device/connect.hpp"

namespace app_lib {
namespace vb = velmora_base;
using vb::Task;

namespace {

using velmora_device::kLectrixPort;

// The lock is held until the coroutine ends, which is harmless because there is no co_await after
// it and only a short name is copied out.
Task<CommandResult> get_unicode_text_default(const Json&, CommandEnv env) {
    auto state = env.app->shared_state();
    std::lock_guard lock(state->text_default->mutex);
    co_return Json(std::string(state->text_default->value.display_name()));
}

// The text is parsed before the lock is taken, so a name that does not parse leaves the stored
// method as it was. The reply is the parsed method's display name, not the caller's own text, so
// it matches what get_unicode_text_default returns next.
Task<CommandResult> set_unicode_text_default(const Json& args, CommandEnv env) {
    auto text = arg<std::string>(args, "method", "set_unicode_text_default");
    if (!text) co_return std::unexpected(text.error());
    auto method = TextInputMethod::parse(*text);
    if (!method) co_return std::unexpected(method.error());
    auto state = env.app->shared_state();
    std::lock_guard lock(state->text_default->mutex);
    state->text_default->value = *method;
    co_return Json(std::string(method->display_name()));
}

// Tells whether a client is stored, not whether the phone still answers. The reply can take as
// long as a send that is under way, since that send holds the same lock.
Task<CommandResult> get_lectrix_configured(const Json&, CommandEnv env) {
    auto slot = env.app->shared_state()->keyboard_client;
    auto job = [slot] {
        std::lock_guard lock(slot->mutex);
        return slot->client != nullptr;
    };
    co_return Json(co_await vb::spawn_blocking(std::move(job)));
}

// Replaces the client and the forward together, in the lock order client, forward.
// What is replaced is dropped here, on the pool: closing a client may block.
Task<void> swap_link(std::shared_ptr<AppState> state, std::unique_ptr<velmora_mcp::LectrixClient> client,
                     std::shared_ptr<velmora_ios::UsbForward> forward) {
    // The lambda must be mutable because the swaps write to its captures. Afterwards the captures
    // hold the old client and forward, which are destroyed with the lambda, after both guards in
    // its body have been released.
    auto job = [state, client = std::move(client), forward = std::move(forward)]() mutable {
        // Waiting here lets a running send finish its exchange before its client is taken away.
        std::lock_guard a(state->keyboard_client->mutex);
        std::lock_guard b(state->keyboard_forward->mutex);
        std::swap(state->keyboard_client->client, client);
        std::swap(state->keyboard_forward->value, forward);
    };
    co_await vb::spawn_blocking(std::move(job));
}

// Swapping in two nulls empties both slots; with nothing stored it changes nothing and still
// succeeds.
Task<CommandResult> clear_lectrix(const Json&, CommandEnv env) {
    co_await swap_link(env.app->shared_state(), nullptr, nullptr);
    co_return Json(nullptr);
}

// An empty host means a USB forward to the connected iPhone, any other host is dialled directly.
// The slots are touched only after a successful dial, so every failure on the way leaves the
// earlier link in place.
Task<CommandResult> set_lectrix(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "set_lectrix";
    auto host_arg = opt_arg<std::string>(args, "host", cmd);
    if (!host_arg) co_return std::unexpected(host_arg.error());
    auto port_arg = opt_arg<std::uint16_t>(args, "port", cmd);
    if (!port_arg) co_return std::unexpected(port_arg.error());
    auto pin_arg = opt_arg<std::string>(args, "pin", cmd);
    if (!pin_arg) co_return std::unexpected(pin_arg.error());
    auto state = env.app->shared_state();

    const std::uint16_t port = port_arg->value_or(kLectrixPort);
    std::optional<std::string> pin = *pin_arg;
    // An empty pin counts as no pin at all.
    if (pin && pin->empty()) pin.reset();
    std::string host(vb::trim(host_arg->value_or("")));

    std::shared_ptr<velmora_ios::UsbForward> forward;
    std::uint16_t client_port = port;
    if (host.empty()) {
        // The udid is copied out under the session lock, which is released before the forward is
        // started. It stays empty when there is no session, which the check below turns into the
        // error.
        std::string udid;
        {
            auto lock = co_await state->ios_session->mutex.lock();
            if (state->ios_session->value) udid = state->ios_session->value->udid;
        }
        if (udid.empty()) co_return std::unexpected(std::string("No iPhone connected - plug it in over USB first"));
        auto started = session_options().usb_forward(udid, port);
        if (!started) co_return std::unexpected(started.error());
        forward = std::move(*started);
        host = "127.0.0.1";
        client_port = forward->local_port();
    } else if (client_port == 0) {
        // value_or fills in only a missing port, so an explicit 0 reaches this point and is
        // replaced here.
        client_port = kLectrixPort;
    }

    auto client = session_options().ios.links->new_lectrix_client(host, client_port, pin);
    if (!client) co_return std::unexpected(std::string("the Lectrix keyboard is not available in this build"));
    // The dial blocks (up to its 3 s connect limit and the pairing); no slot is held.
    auto job = [client = std::move(client)]() mutable {
        auto r = client->connect();
        // The client has a single owner, so the job hands it back beside the result for the swap
        // below.
        return std::make_pair(std::move(client), r);
    };
    std::pair<std::unique_ptr<velmora_mcp::LectrixClient>, std::expected<void, std::string>> dialled;
    try {
        dialled = co_await vb::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected("Lectrix task failed: " + std::string(e.what()));
    }
    if (!dialled.second) co_return std::unexpected(dialled.second.error());

    // The text is built before the swap because forward is moved away there and would then test as
    // null.
    std::string answer = forward ? "Lectrix connected via USB (local port " + std::to_string(client_port) +
                                       " -> phone:" + std::to_string(port) + ")"
                                 : "Lectrix connected at " + host + ":" + std::to_string(client_port);
    co_await swap_link(state, std::move(dialled.first), std::move(forward));
    co_return Json(std::move(answer));
}

}  // namespace

// set_lectrix and set_unicode_text_default repeat their own names when reading arguments, so a
// rename has to change both places.
void register_text_commands(Router& router) {
    router.add_async("get_unicode_text_default", get_unicode_text_default);
    router.add_async("set_unicode_text_default", set_unicode_text_default);
    router.add_async("get_lectrix_configured", get_lectrix_configured);
    router.add_async("set_lectrix", set_lectrix);
    router.add_async("clear_lectrix", clear_lectrix);
}

}  // namespace app_lib
