#include "link_message.hpp"

#include "velmora_core/json.hpp"

namespace app_lib::platform {

namespace {

using Json = nlohmann::ordered_json;

// A string member, or "" when it is absent or of another kind (a member of the
// wrong kind must not throw out of the page's read loop).
std::string string_member(const Json& msg, const char* key) {
    const auto it = msg.find(key);
    if (it == msg.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::optional<LinkMessage> read_link_message(std::string_view text) {
    // Nesting is bounded before anything copies or writes the message (both recurse).
    auto parsed = velmora_core::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Json& msg = *parsed;
    const std::string type = string_member(msg, "type");
    LinkMessage out;
    if (type == "listen" || type == "unlisten" || type == "emit") {
        out.type = type == "listen" ? LinkMessage::Type::Listen
                   : type == "unlisten" ? LinkMessage::Type::Unlisten
                                        : LinkMessage::Type::Emit;
        const auto event = msg.find("event");
        if (event == msg.end() || !event->is_string()) return std::nullopt;
        out.event = event->get<std::string>();
        if (out.type == LinkMessage::Type::Emit) {
            const auto payload = msg.find("payload");
            out.payload = payload != msg.end() ? std::move(*payload) : Json(nullptr);
        }
        return out;
    }
    if (type != "invoke" && type != "shell") return std::nullopt;
    out.type = type == "shell" ? LinkMessage::Type::Shell : LinkMessage::Type::Invoke;
    out.name = string_member(msg, type == "shell" ? "op" : "cmd");
    const auto id = msg.find("id");
    out.id = id != msg.end() ? std::move(*id) : Json(nullptr);
    const auto args = msg.find("args");
    out.args = args != msg.end() ? std::move(*args) : Json::object();
    return out;
}

std::optional<std::uint32_t> channel_argument(const Json& value) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (!std::string_view(s).starts_with(prefix)) return std::nullopt;
    const std::string_view digits = std::string_view(s).substr(prefix.size());
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint32_t id = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    return id;
}

}  // namespace app_lib::platform
