#pragma once
// A failure a caller must act on: what went wrong, as a kind the caller tests, and
// the text a user or agent reads. No caller recognises a failure by its words; the
// text may change its wording, the kind does not.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_base {

enum class FailureKind {
    /// The iPhone's Developer Mode is off.
    developer_mode_off,
    /// The iPhone has a passcode set, so it refuses to turn Developer Mode on from
    /// the host.
    passcode_set,
    /// The AirPlay receiver program is not installed.
    receiver_missing,
    /// The in-process AirPlay receiver already runs (another caller started it).
    receiver_running,
    /// The scrcpy server file is not where the program looks for it.
    scrcpy_server_missing,
    /// No secret store (keyring) takes a key.
    no_secret_store,
    /// The iPhone does not offer a developer service the step needs (it refused to
    /// start it, its connection broke, or its service table lacks it): preparing the
    /// developer image may bring it.
    service_missing,
    /// No phone session is there for the step to act on.
    not_connected,
    /// The user (or the caller on the user's behalf) stopped the step before it
    /// ended; what it had begun is undone.
    cancelled,
    /// Any other failure of a step that names kinds (the phone's refusal, a program
    /// that does not start): nothing above can mend it, so it is shown as it is.
    device_error,
};

struct Failure {
    FailureKind kind;
    std::string text;  // ready to show, unchanged by the kind
};

/// A failure text that may carry a kind, for paths where most failures are plain
/// text and only some must be told apart. It is the text, so it reads, joins and
/// compares as one; plain text converts to one without a kind, and copied into a
/// plain string the kind is dropped.
class FailureText : public std::string {
public:
    FailureText(std::string text) : std::string(std::move(text)) {}
    FailureText(const char* text) : std::string(text) {}
    FailureText(Failure failure) : std::string(std::move(failure.text)), kind(failure.kind) {}

    /// The same failure behind `prefix`: a step that adds its context keeps the kind.
    FailureText prefixed(std::string_view prefix) && {
        insert(0, prefix);
        return std::move(*this);
    }

    std::optional<FailureKind> kind;
};

/// Every kind, in declaration order.
inline constexpr std::array all_failure_kinds{
    FailureKind::developer_mode_off, FailureKind::passcode_set,          FailureKind::receiver_missing,
    FailureKind::receiver_running,   FailureKind::scrcpy_server_missing, FailureKind::no_secret_store,
    FailureKind::service_missing,    FailureKind::not_connected,         FailureKind::cancelled,
    FailureKind::device_error,
};

/// The kind's name on the console link, in kebab case ("receiver-missing").
constexpr std::string_view wire_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::developer_mode_off: return "developer-mode-off";
        case FailureKind::passcode_set: return "passcode-set";
        case FailureKind::receiver_missing: return "receiver-missing";
        case FailureKind::receiver_running: return "receiver-running";
        case FailureKind::scrcpy_server_missing: return "scrcpy-server-missing";
        case FailureKind::no_secret_store: return "no-secret-store";
        case FailureKind::service_missing: return "service-missing";
        case FailureKind::not_connected: return "not-connected";
        case FailureKind::cancelled: return "cancelled";
        case FailureKind::device_error: return "device-error";
    }
    return "";
}

}  // namespace velmora_base
