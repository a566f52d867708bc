/*
 * Turns the bytes of one request body into a classified message or a refusal. The text is parsed
 * first, then its top-level shape and version are checked, and last the method and id tell
 * request, notification and response apart; the first check that fails ends the reading.
 */
#include "envelope.hpp"

#include "velmora_core/json.hpp"

namespace velmora_mcp::envelope {

namespace {

constexpr std::string_view kNotOneMessage = "Invalid Request: expected one JSON-RPC 2.0 message";

}  // namespace

std::expected<Message, Refusal> read_message(std::string_view body) {
    auto parsed = velmora_core::json::parse(body);
    if (!parsed) return std::unexpected(Refusal{Refusal::Kind::Parse, "Parse error"});
    Message m{.json = std::move(*parsed)};
    const auto& json = m.json;
    if (!json.is_object()) return std::unexpected(Refusal{Refusal::Kind::Invalid, kNotOneMessage});
    const auto version = json.find("jsonrpc");
    if (version == json.end() || *version != "2.0")
        return std::unexpected(Refusal{Refusal::Kind::Invalid, kNotOneMessage});

    const auto method = json.find("method");
    const auto id = json.find("id");
    // A method that is not a string counts as absent, so {"method": 5, "id": 1} without a result
    // or error is refused below.
    m.has_method = method != json.end() && method->is_string();
    m.has_id = id != json.end() && (id->is_string() || id->is_number());
    const bool is_response = !m.has_method && m.has_id && (json.contains("result") || json.contains("error"));
    if (!m.has_method && !is_response) return std::unexpected(Refusal{Refusal::Kind::Invalid, kNotOneMessage});
    // A null id is present but not counted, so it is refused here and does not pass as a
    // notification.
    if (m.has_method && id != json.end() && !m.has_id)
        return std::unexpected(Refusal{Refusal::Kind::Invalid, "Invalid Request: the id must be a string or a number"});
    m.initialize = m.is_request() && *method == "initialize";
    return m;
}

}  // namespace velmora_mcp::envelope
