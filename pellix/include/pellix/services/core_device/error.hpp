#pragma once
// The errors of the CoreDevice services: what the device answered with, or what its
// reply lacked (held by `PellixError` as its CoreDevice variant).

#include "pellix/error.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace pellix::services::core_device {

struct CoreDeviceError {
    enum class Kind : std::uint8_t { DeviceError, MissingField, MalformedField, Negotiation };
    Kind kind = Kind::DeviceError;
    std::string text;

    static CoreDeviceError device_error(std::string text) { return {Kind::DeviceError, std::move(text)}; }
    static CoreDeviceError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }
    static CoreDeviceError malformed_field(std::string field) {
        return {Kind::MalformedField, std::move(field)};
    }
    static CoreDeviceError negotiation(std::string text) { return {Kind::Negotiation, std::move(text)}; }

    std::string message() const;
    std::string debug() const;
    bool operator==(const CoreDeviceError&) const = default;
};

}  // namespace pellix::services::core_device
