/*
 * Starts apps on the device over one channel of a RemoteServerClient. create opens the channel and
 * must succeed first; launch_app then archives its arguments, calls the launch method on that
 * channel and reads the process id from the reply.
 */
#include "pellix/services/dvt/process_control.hpp"

#include <spdlog/spdlog.h>

namespace pellix::services::dvt {

// The Channel inside the result refers to the client's state without owning it, so the
// RemoteServerClient has to outlive this object for its calls to work.
Task<Result<ProcessControlClient>> ProcessControlClient::create(RemoteServerClient& client) {
    auto channel = co_await client.make_channel(std::string(kIdentifier));
    if (!channel) co_return std::unexpected(channel.error());
    co_return ProcessControlClient(std::move(*channel));
}

Task<Result<std::uint64_t>> ProcessControlClient::launch_app(std::string bundle_id,
                                                              std::optional<plist::Dictionary> environment,
                                                              std::optional<plist::Dictionary> arguments,
                                                              bool start_suspended, bool kill_existing) {
    plist::Dictionary options;
    options.insert("StartSuspendedKey", start_suspended);
    options.insert("KillExisting", kill_existing);
    // Only the dictionary's values are sent, in its iteration order, and the keys are dropped:
    // entries a = "-v" and b = "x" give the array "-v", "x".
    plist::Array argv;
    if (arguments)
        for (const auto& [key, value] : *arguments) argv.push_back(value);

    // The order follows the five parts of the selector below. A missing environment becomes an
    // empty dictionary so that the later arguments keep their places.
    const std::vector<plist::Value> values = {plist::Value(""), plist::Value(std::move(bundle_id)),
                                              plist::Value(environment ? std::move(*environment) : plist::Dictionary{}),
                                              plist::Value(std::move(argv)), plist::Value(std::move(options))};
    std::vector<AuxValue> args;
    for (const auto& v : values) {
        auto a = AuxValue::archived(v);
        // A value that cannot be archived ends the call before anything is sent.
        if (!a) co_return std::unexpected(a.error());
        args.push_back(std::move(*a));
    }
    auto reply = co_await channel_.call_method_with_reply(
        plist::Value("launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:"),
        std::move(args));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->data) {
        // A negative integer gives the unsigned error; no data at all, or data of another type,
        // gets past this block to the error at the end.
        if (auto n = reply->data->as_integer()) {
            if (auto pid = n->as_unsigned()) co_return *pid;
            spdlog::warn("pellix::services::dvt::process_control: PID wasn't unsigned");
            co_return std::unexpected(
                PellixError::unexpected_response("launch response PID was not an unsigned integer"));
        }
    }
    spdlog::warn("pellix::services::dvt::process_control: Did not get integer response");
    co_return std::unexpected(PellixError::unexpected_response("expected integer PID in launch app response"));
}

}  // namespace pellix::services::dvt
