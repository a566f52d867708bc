#pragma once
// The copilot's API keys in the desktop's secret store (the Secret Service, through
// libsecret): one entry per route under the schema "<identifier>.copilot" with the
// attribute "route", labelled "Velmora copilot {route} key". Keys live only there and
// in memory; nothing here logs a key or the facilities' arguments.
#include "app_lib/router.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::platform {

/// The stored key of `route` ("judge" or "reply"); none when there is none or no
/// reachable store.
std::optional<std::string> copilot_key_get(std::string_view route);
/// Stores the key; "no secret store: {}" with libsecret's text when it cannot.
std::expected<void, std::string> copilot_key_set(std::string_view route, std::string_view key);
/// Removes the key (nothing to remove is no error).
std::expected<void, std::string> copilot_key_delete(std::string_view route);

/// The window-shell facilities "copilot_key_get" {route}, "copilot_key_set" {route,
/// key} and "copilot_key_delete" {route}: checked here, run on the blocking pool,
/// answered with a text or null. A route other than "judge" or "reply" fails with
/// "unknown copilot key {}" (quoted); a store that refuses, with kind `no_secret_store`.
void copilot_key_call(const std::string& op, const Json& args, Responder answer);

/// Whether the secret store answers; "no secret store: {}" with libsecret's text when
/// not. Blocks on D-Bus.
std::expected<void, std::string> secret_store_reachable();
/// The window-shell facility "secret_store_status": {"available", "error"} (the text
/// or null), asked on the blocking pool, so the console can say before a key is typed
/// that it would not be kept.
void secret_store_status(Responder answer);

bool is_copilot_key_op(std::string_view op);

}  // namespace app_lib::platform
