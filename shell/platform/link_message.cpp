/*
 * Turns one WebSocket text from a page into a LinkMessage, or into an UnreadableMessage that holds
 * the words for the page and the id its call waits on. Reading narrows step by step: the text must
 * parse, then be an object, then have a known type, and only then are the members of that type
 * taken. No state is kept between calls. Channel arguments stay plain JSON inside args until
 * channel_argument is given one to decode.
 */
#include "link_message.hpp"

#include "velmora_base/text.hpp"
#include "velmora_core/json.hpp"

namespace app_lib::platform {

namespace {

using Json = nlohmann::ordered_json;

// How much of an unknown type the page is told back.
constexpr std::size_t kMaxNamedType = 64;

// A string member, or "" when it is absent or of another kind (a member of the
// wrong kind must not throw out of the page's read loop).
std::string string_member(const Json& msg, const char* key) {
    const auto it = msg.find(key);
    if (it == msg.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string_view kind_words(UnreadableMessage::Kind kind) {
    switch (kind) {
        case UnreadableMessage::Kind::NotJson: return "not JSON";
        case UnreadableMessage::Kind::NotObject: return "not a JSON object";
        case UnreadableMessage::Kind::UnknownType: return "no known type";
        case UnreadableMessage::Kind::NoEvent: return "no event name";
        // read_link_message takes only text and never yields this kind; it is for a caller that
        // gets a binary frame.
        case UnreadableMessage::Kind::Binary: return "a binary frame";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "unreadable";
}

std::expected<LinkMessage, UnreadableMessage> read_link_message(std::string_view text) {
    using Kind = UnreadableMessage::Kind;
    // Nesting is bounded before anything copies or writes the message (both recurse).
    auto parsed = velmora_core::json::parse(text);
    if (!parsed) return std::unexpected(UnreadableMessage{Kind::NotJson, "not JSON: " + parsed.error(), nullptr});
    if (!parsed->is_object()) return std::unexpected(UnreadableMessage{Kind::NotObject, "not a JSON object", nullptr});
    Json& msg = *parsed;
    const auto id = msg.find("id");
    // Taken before the type is looked at, so that every later refusal can carry it. Any JSON kind
    // is kept as it came: an id of "7" goes back as text, not as a number.
    Json id_value = id != msg.end() ? *id : Json(nullptr);
    // Kept beside the text because string_member gives "" both for an absent type and for one of
    // another kind, and the refusal below words the two differently.
    const auto type_member = msg.find("type");
    const std::string type = string_member(msg, "type");
    LinkMessage out;
    if (type == "listen" || type == "unlisten" || type == "emit") {
        out.type = type == "listen" ? LinkMessage::Type::Listen
                   : type == "unlisten" ? LinkMessage::Type::Unlisten
                                        : LinkMessage::Type::Emit;
        const auto event = msg.find("event");
        // An empty text still passes as an event name. On success the id is dropped, so out.id
        // stays null for these three types.
        if (event == msg.end() || !event->is_string())
            return std::unexpected(
                UnreadableMessage{Kind::NoEvent, "\"" + type + "\" needs an \"event\" name", std::move(id_value)});
        out.event = event->get<std::string>();
        if (out.type == LinkMessage::Type::Emit) {
            const auto payload = msg.find("payload");
            out.payload = payload != msg.end() ? std::move(*payload) : Json(nullptr);
        }
        return out;
    }
    if (type != "invoke" && type != "shell") {
        std::string what = type_member == msg.end()       ? "no \"type\""
                           : !type_member->is_string()    ? "\"type\" is not a text"
                                                          : "unknown type " + velmora_base::quoted_literal(
                                                                                  type.substr(0, kMaxNamedType));
        return std::unexpected(UnreadableMessage{Kind::UnknownType, std::move(what), std::move(id_value)});
    }
    out.type = type == "shell" ? LinkMessage::Type::Shell : LinkMessage::Type::Invoke;
    // A missing name is no error here: it stays empty and the message is still returned with its
    // id.
    out.name = string_member(msg, type == "shell" ? "op" : "cmd");
    out.id = std::move(id_value);
    const auto args = msg.find("args");
    // Only an absent args becomes {}; one that is present passes on whatever its JSON kind.
    out.args = args != msg.end() ? std::move(*args) : Json::object();
    return out;
}

std::optional<std::uint32_t> channel_argument(const Json& value) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (!std::string_view(s).starts_with(prefix)) return std::nullopt;
    const std::string_view digits = std::string_view(s).substr(prefix.size());
    // Nine digits give at most 999999999, which fits 32 bits, so the sum below cannot overflow.
    // "__CHANNEL__:42" runs 0, 4, 42.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint32_t id = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    return id;
}

}  // namespace app_lib::platform
