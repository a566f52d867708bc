/*
 * Turns an XpcError into readable or debug text. Both methods look up the row for the error's kind
 * in one table and hand it over with the error's text and number, while compile-time checks tie
 * the table to the enum.
 */
#include "pellix/xpc/errors.hpp"

#include "error_text.hpp"

namespace pellix::xpc {

namespace {

using XpcErrorRow = error_text::Row<XpcError::Kind>;
// Rows marked Number or Text have one {} in their wording for that payload; rows marked Nothing
// have none.
constexpr XpcErrorRow kXpcErrorRows[] = {
    {XpcError::Kind::UnknownFrame, "UnknownFrame", error_text::Carries::Number, "unknown http frame type: {}"},
    {XpcError::Kind::UnknownHttpSetting, "UnknownHttpSetting", error_text::Carries::Number,
     "unknown http setting type: {}"},
    {XpcError::Kind::UninitializedStreamId, "UninitializedStreamId", error_text::Carries::Nothing,
     "uninitialized stream ID"},
    {XpcError::Kind::UnknownXpcType, "UnknownXpcType", error_text::Carries::Number, "unknown XPC type: {}"},
    {XpcError::Kind::MalformedXpc, "MalformedXpc", error_text::Carries::Nothing, "malformed XPC message"},
    {XpcError::Kind::InvalidXpcMagic, "InvalidXpcMagic", error_text::Carries::Nothing, "invalid XPC magic"},
    {XpcError::Kind::UnexpectedXpcVersion, "UnexpectedXpcVersion", error_text::Carries::Nothing,
     "unexpected XPC version"},
    {XpcError::Kind::InvalidCString, "InvalidCString", error_text::Carries::Nothing, "invalid C string"},
    {XpcError::Kind::HttpStreamReset, "HttpStreamReset", error_text::Carries::Nothing, "stream reset"},
    {XpcError::Kind::HttpGoAway, "HttpGoAway", error_text::Carries::Text, "go away packet received: {}"},
};
// A kind placed before HttpGoAway without a row stops the build here. One placed after it needs
// this line to name the new last kind.
static_assert(std::size(kXpcErrorRows) == static_cast<std::size_t>(XpcError::Kind::HttpGoAway) + 1);
static_assert(error_text::in_declared_order(kXpcErrorRows));
static_assert(error_text::payloads_carried(kXpcErrorRows));

}  // namespace

std::string XpcError::message() const { return error_text::message(error_text::find(kXpcErrorRows, kind), text, number); }

std::string XpcError::debug() const { return error_text::debug(error_text::find(kXpcErrorRows, kind), text, number); }

}  // namespace pellix::xpc
