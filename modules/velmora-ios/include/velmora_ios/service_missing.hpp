#pragma once
// The one failure of a developer service that preparing the developer image may
// mend: the phone does not offer the service. A step that meets it says so with the
// kind `service_missing`; callers test that kind, never the words.

#include "pellix/error.hpp"

#include "velmora_base/failure.hpp"

#include <string>

namespace velmora_ios {

/// True when the phone refused to start a service because it does not offer it
/// (lockdown's error name "InvalidService", alone or with its description).
bool is_invalid_service(const pellix::PellixError& error);

/// True when a device-library error says a developer service may be missing: the
/// phone refused to start it, or the connection to it broke (a phone without the
/// developer image drops the service's connection).
bool is_service_missing(const pellix::PellixError& error);

/// `text` with the kind `service_missing` when `error` says so, else without a kind.
velmora_base::FailureText service_failure(const pellix::PellixError& error, std::string text);

}  // namespace velmora_ios
