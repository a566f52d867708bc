#pragma once
// The command router: the console's one door into the back end. A call carries a
// command name and one JSON object of camelCase arguments and is answered exactly
// once with a JSON value or an error text that the console shows unchanged, with
// the failure's kind where the console acts on what went wrong.
#include "app_lib/app.hpp"
#include "velmora_base/failure.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace app_lib {

/// A command's failure: the text the console shows and, for a failure the console
/// acts on, its kind. The many commands whose failures ask nothing of the console
/// just return their text.
using CommandError = velmora_base::FailureText;

using CommandResult = std::expected<Json, CommandError>;

/// The answer of a command that needs the console's phone session when there is none.
inline CommandError not_connected() {
    return velmora_base::Failure{velmora_base::FailureKind::not_connected, "Not connected"};
}
using Responder = std::function<void(CommandResult)>;

/// What the window shell hands to a command besides its arguments.
struct CommandEnv {
    std::shared_ptr<AppHandle> app;
    std::string window;  // label of the calling window
    /// Resolves a channel argument value to the console's channel, or null.
    std::function<std::shared_ptr<Channel>(const Json& value)> channel;
};

using AsyncCommand = std::function<velmora_base::Task<CommandResult>(const Json& args, CommandEnv env)>;
using SyncCommand = std::function<CommandResult(const Json& args, CommandEnv env)>;

/// "Command {} not found".
std::string command_not_found(std::string_view name);
/// "invalid args `{}` for command `{}`: {}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

class Router {
public:
    void add_async(std::string name, AsyncCommand body);
    void add_sync(std::string name, SyncCommand body);

    /// Picks the command by its exact name. An async command runs as a task on the
    /// process runtime and this returns at once; a sync one answers before return.
    /// An unknown name is answered with "Command {} not found" and gives false.
    bool invoke(std::string_view name, Json args, CommandEnv env, Responder answer) const;

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    struct Entry {
        AsyncCommand async_body;
        SyncCommand sync_body;
    };
    std::map<std::string, Entry, std::less<>> commands_;
};

/// Registers every command the application has.
void register_commands(Router& router);

// Argument decoding. A missing key or a value of the wrong JSON type gives the
// argument error text; optional arguments take a missing key or null as "none".
namespace detail {
std::string describe_json(const Json& v);
template <class T>
constexpr std::string_view expected_name() {
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else return "a value";
}
template <class T>
std::expected<T, std::string> decode_value(const Json& v) {
    auto wrong = [&] {
        return std::unexpected("invalid type: " + describe_json(v) + ", expected " + std::string(expected_name<T>()));
    };
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return wrong();
        return v.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return wrong();
        return v.template get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (!v.is_number()) return wrong();
        return v.template get<double>();
    } else if constexpr (std::is_integral_v<T>) {
        auto out_of_range = [&] {
            return std::unexpected("invalid value: " + describe_json(v) + ", expected " + std::string(expected_name<T>()));
        };
        if (v.is_number_unsigned()) {
            auto n = v.template get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            auto n = v.template get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (n < 0) return out_of_range();
                if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return out_of_range();
            } else {
                if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return out_of_range();
            }
            return static_cast<T>(n);
        }
        return wrong();
    } else {
        static_assert(sizeof(T) == 0, "unsupported argument kind");
    }
}
}  // namespace detail

/// The required argument `key` of `command`.
template <class T>
std::expected<T, std::string> arg(const Json& args, std::string_view key, std::string_view command) {
    const Json* v = nullptr;
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) v = &*it;
    }
    if (!v) return std::unexpected(invalid_args(key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
    auto r = detail::decode_value<T>(*v);
    if (!r) return std::unexpected(invalid_args(key, command, r.error()));
    return r;
}

/// The optional argument `key` of `command`: none when missing or null.
template <class T>
std::expected<std::optional<T>, std::string> opt_arg(const Json& args, std::string_view key, std::string_view command) {
    if (!args.is_object()) return std::optional<T>{};
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<T>{};
    auto r = detail::decode_value<T>(*it);
    if (!r) return std::unexpected(invalid_args(key, command, r.error()));
    return std::optional<T>(std::move(*r));
}

/// The channel argument `key` of `command`.
std::expected<std::shared_ptr<Channel>, std::string> channel_arg(const Json& args, std::string_view key,
                                                                 std::string_view command, const CommandEnv& env);

}  // namespace app_lib
