#pragma once
// The errors of the Instruments (DTX) client (held by `PellixError` as its Dvt
// variant).

#include "pellix/error.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace pellix::services::dvt {

struct DvtError {
    enum class Kind : std::uint8_t {
        NsKeyedArchiveError,            // text: the keyed-archive coder's error
        UnknownAuxValueType,            // number
        UnknownChannel,                 // number
        DisableMemoryLimitFailed,
        InvalidXCTestRunnerEnvironment, // text
    };
    Kind kind = Kind::NsKeyedArchiveError;
    std::uint32_t number = 0;
    std::string text;

    static DvtError ns_keyed_archive_error(std::string text) { return {Kind::NsKeyedArchiveError, 0, std::move(text)}; }
    static DvtError unknown_aux_value_type(std::uint32_t type) { return {Kind::UnknownAuxValueType, type, {}}; }
    static DvtError unknown_channel(std::uint32_t channel) { return {Kind::UnknownChannel, channel, {}}; }

    std::string message() const;
    std::string debug() const;
    bool operator==(const DvtError&) const = default;
};

}  // namespace pellix::services::dvt
