/*
 * Turns a CoreDeviceError into text for users and for debugging. Both methods look up the row for
 * the error's kind in one table and combine it with the error's own text.
 */
#include "pellix/services/core_device/error.hpp"

#include "error_text.hpp"

namespace pellix::services::core_device {

namespace {

using CoreDeviceErrorRow = error_text::Row<CoreDeviceError::Kind>;
constexpr CoreDeviceErrorRow kCoreDeviceErrorRows[] = {
    {CoreDeviceError::Kind::DeviceError, "DeviceError", error_text::Carries::Text, "device returned an error: {}"},
    {CoreDeviceError::Kind::MissingField, "MissingField", error_text::Carries::Text,
     "device response missing required field `{}`"},
    {CoreDeviceError::Kind::MalformedField, "MalformedField", error_text::Carries::Text,
     "device response field `{}` had an unexpected type or shape"},
    {CoreDeviceError::Kind::Negotiation, "Negotiation", error_text::Carries::Text,
     "media negotiation blob error: {}"},
};
// Counts on Negotiation being the last kind. A kind added after it needs a row in the table and
// its name here, or this check no longer covers it.
static_assert(std::size(kCoreDeviceErrorRows) == static_cast<std::size_t>(CoreDeviceError::Kind::Negotiation) + 1);
static_assert(error_text::in_declared_order(kCoreDeviceErrorRows));
static_assert(error_text::payloads_carried(kCoreDeviceErrorRows));

}  // namespace

std::string CoreDeviceError::message() const {
    return error_text::message(error_text::find(kCoreDeviceErrorRows, kind), text);
}

std::string CoreDeviceError::debug() const {
    return error_text::debug(error_text::find(kCoreDeviceErrorRows, kind), text);
}

}  // namespace pellix::services::core_device
