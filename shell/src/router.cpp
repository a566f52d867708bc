/*
 * Keeps the table of named commands and sees that a call is answered through its responder,
 * whether the body returns a result, an error or throws a standard exception. A synchronous body
 * runs and answers before invoke returns; an asynchronous one is handed to the runtime and answers
 * later. Bodies read their arguments through helpers such as channel_arg, which report bad input
 * as text rather than throwing. The table is used without a lock, so registration has to be
 * finished before calls arrive on other threads.
 */
#include "app_lib/router.hpp"

#include <exception>

namespace app_lib {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string s = "invalid args `";
    s += key;
    s += "` for command `";
    s += command;
    s += "`: ";
    s += reason;
    return s;
}

namespace detail {

// The JSON reader's way of naming what it found instead of what it wanted.
std::string describe_json(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // correctly.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

}  // namespace detail

// Exactly one of an entry's two bodies is filled, and invoke chooses by testing the synchronous
// one. Registering a name again replaces its earlier entry.
void Router::add_async(std::string name, AsyncCommand body) { commands_[std::move(name)] = Entry{std::move(body), {}}; }

void Router::add_sync(std::string name, SyncCommand body) { commands_[std::move(name)] = Entry{{}, std::move(body)}; }

bool Router::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::vector<std::string> Router::names() const {
    std::vector<std::string> out;
    for (auto& [name, _] : commands_) out.push_back(name);
    return out;
}

// The returned flag says only whether the name is known; success or failure of the command travels
// through `answer`, which is also called for an unknown name.
bool Router::invoke(std::string_view name, Json args, CommandEnv env, Responder answer) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
        answer(std::unexpected(command_not_found(name)));
        return false;
    }
    const Entry& entry = it->second;
    if (entry.sync_body) {
        CommandResult result;
        try {
            result = entry.sync_body(args, std::move(env));
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        answer(std::move(result));
        return true;
    }
    // The body runs on the runtime; the router returns at once. A body that throws
    // still answers, so the console never waits for a call that died.
    auto task = [](AsyncCommand body, Json args, CommandEnv env, Responder answer) -> velmora_base::Task<void> {
        CommandResult result;
        try {
            result = co_await body(args, std::move(env));
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        }
        // Outside the try block, so an exception from the responder itself cannot lead to a second
        // answer.
        answer(std::move(result));
    };
    // The body is copied and the rest moved into the coroutine's parameters, so the running call
    // needs neither the table entry nor this stack frame.
    velmora_base::spawn_detached(velmora_base::runtime_executor(),
                                 task(entry.async_body, std::move(args), std::move(env), std::move(answer)), "router");
    return true;
}

std::expected<std::shared_ptr<Channel>, std::string> channel_arg(const Json& args, std::string_view key,
                                                                 std::string_view command, const CommandEnv& env) {
    auto v = arg<Json>(args, key, command);
    if (!v) return std::unexpected(v.error());
    // An environment without a channel lookup is treated like a value that names no channel: both
    // end in the error below.
    std::shared_ptr<Channel> ch = env.channel ? env.channel(*v) : nullptr;
    if (!ch) return std::unexpected(invalid_args(key, command, "invalid type: " + detail::describe_json(*v) + ", expected a channel"));
    return ch;
}

}  // namespace app_lib
