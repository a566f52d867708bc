#include "velmora_ios/service_missing.hpp"

namespace velmora_ios {

bool is_invalid_service(const pellix::PellixError& error) {
    // The device's own error name, kept as the payload of an error kind the device
    // library has no variant for; a description may follow it in parentheses.
    constexpr std::string_view kName = "InvalidService";
    if (error.kind() != pellix::PellixError::Kind::UnknownErrorType) return false;
    const std::string& name = error.text();
    return name == kName || (name.starts_with(kName) && name.substr(kName.size()).starts_with(" ("));
}

bool is_service_missing(const pellix::PellixError& error) {
    return error.kind() == pellix::PellixError::Kind::Socket || is_invalid_service(error);
}

velmora_base::FailureText service_failure(const pellix::PellixError& error, std::string text) {
    if (!is_service_missing(error)) return velmora_base::FailureText(std::move(text));
    return velmora_base::Failure{velmora_base::FailureKind::service_missing, std::move(text)};
}

}  // namespace velmora_ios
