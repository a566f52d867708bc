#pragma once
// The JSON-RPC envelope of one POST body: what the endpoint decides from the bytes
// alone, before any session is looked up. Pure, so it can be exercised without a
// socket.

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

namespace velmora_mcp::envelope {

/// One JSON-RPC message read from a request body.
struct Message {
    nlohmann::ordered_json json;  // the whole message, handed on to the handler
    bool has_method = false;      // a request or a notification
    bool has_id = false;          // a string or number "id"
    bool initialize = false;      // a request whose method is "initialize"

    /// A request that gets an answer: a method and an id.
    bool is_request() const { return has_method && has_id; }
};

/// Why a body is refused; every refusal is answered 400.
struct Refusal {
    enum class Kind { Parse, Invalid };
    Kind kind;
    std::string_view message;
};

/// Reads `body` as one JSON-RPC 2.0 message (a request, a notification or a
/// response). Repeated keys are kept so an argument given twice is refused by name
/// later; a document nested too deeply is a parse error.
std::expected<Message, Refusal> read_message(std::string_view body);

}  // namespace velmora_mcp::envelope
