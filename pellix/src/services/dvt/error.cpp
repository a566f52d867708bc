/*
 * Turns a DvtError into text from one table with a row for each kind. message and debug both find
 * the row by kind and combine it with the error's text and number.
 */
#include "pellix/services/dvt/error.hpp"

#include "error_text.hpp"

namespace pellix::services::dvt {

namespace {

// The keyed-archive coder's text goes to the log form only.
using DvtErrorRow = error_text::Row<DvtError::Kind>;
// Rows stand in the order the kinds are declared. The Carries column says which payload a kind
// has, and the braces mark its place in the message.
constexpr DvtErrorRow kDvtErrorRows[] = {
    {DvtError::Kind::NsKeyedArchiveError, "NsKeyedArchiveError", error_text::Carries::Text, "NSKeyedArchive error"},
    {DvtError::Kind::UnknownAuxValueType, "UnknownAuxValueType", error_text::Carries::Number,
     "Unknown aux value type: {}"},
    {DvtError::Kind::UnknownChannel, "UnknownChannel", error_text::Carries::Number, "unknown channel: {}"},
    {DvtError::Kind::DisableMemoryLimitFailed, "DisableMemoryLimitFailed", error_text::Carries::Nothing,
     "disable memory limit failed"},
    {DvtError::Kind::InvalidXCTestRunnerEnvironment, "InvalidXCTestRunnerEnvironment", error_text::Carries::Text,
     "invalid XCTest runner environment: {}"},
};
// The last kind has the value 4, so five rows are needed. A kind added at the end must be named
// here as well as given a row.
static_assert(std::size(kDvtErrorRows) ==
              static_cast<std::size_t>(DvtError::Kind::InvalidXCTestRunnerEnvironment) + 1);
static_assert(error_text::in_declared_order(kDvtErrorRows));
static_assert(error_text::payloads_carried(kDvtErrorRows));

}  // namespace

std::string DvtError::message() const { return error_text::message(error_text::find(kDvtErrorRows, kind), text, number); }

std::string DvtError::debug() const { return error_text::debug(error_text::find(kDvtErrorRows, kind), text, number); }

}  // namespace pellix::services::dvt
