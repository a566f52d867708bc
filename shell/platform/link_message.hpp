#pragma once
// Reading one WebSocket text from a page (the message forms are listed in link.hpp).
// Pure: text in, message out, so every form a page can send is checked in one place.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::platform {

struct LinkMessage {
    enum class Type { Invoke, Shell, Listen, Unlisten, Emit };
    Type type = Type::Invoke;
    /// The command ("cmd") or the window-shell facility ("op"); empty when absent.
    std::string name;
    /// The event of listen, unlisten and emit.
    std::string event;
    /// "payload" of emit (null when absent), "args" of invoke and shell (an empty
    /// object when absent), "id" of invoke and shell (null when absent).
    nlohmann::ordered_json payload;
    nlohmann::ordered_json args;
    nlohmann::ordered_json id;
};

/// Why a page's message could not be read.
struct UnreadableMessage {
    enum class Kind { NotJson, NotObject, UnknownType, NoEvent, Binary };
    Kind kind = Kind::NotJson;
    /// What was wrong, as the page is told ("not a JSON object", "unknown type \"x\"").
    std::string text;
    /// The message's "id" when it was an object with one, so the page's call fails
    /// instead of waiting; null otherwise.
    nlohmann::ordered_json id;
};

/// The kind in a few words, for the log: no byte of the message is in them.
std::string_view kind_words(UnreadableMessage::Kind kind);

/// The message of a page's text, or why it is none: a text that is no JSON object,
/// has no known "type", or lacks the event name its type needs. Members of the wrong
/// kind count as absent.
std::expected<LinkMessage, UnreadableMessage> read_link_message(std::string_view text);

/// The channel number of a "__CHANNEL__:C" argument (C: one to nine digits).
std::optional<std::uint32_t> channel_argument(const nlohmann::ordered_json& value);

}  // namespace app_lib::platform
