/*
 * Keeps the copilot's keys through blocking libsecret calls and turns their GError results into
 * optionals or error texts. A facility request enters through copilot_key_call, which checks route
 * and key on the calling thread and then posts the store access to the blocking pool, where the
 * answer is given too. Lookup, store and clear share one schema object and one attribute, so a key
 * is found again only under the route it was stored with.
 */
#include "secret_store.hpp"

#include "app_lib/identity.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/text.hpp"

#include <libsecret/secret.h>

namespace app_lib::platform {
namespace {

// Both objects are function statics: the schema keeps a pointer into `name`, so the name must be
// built first and live as long.
const SecretSchema* schema() {
    static const std::string name = std::string(IDENTIFIER) + ".copilot";
    static const SecretSchema s = {
        name.c_str(), SECRET_SCHEMA_NONE, {{"route", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes ownership of `error`: the message is copied before the free, and the caller must not use
// the pointer afterwards. A null error gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::optional<std::string> copilot_key_get(std::string_view route) {
    std::string r(route);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "route", r.c_str(), nullptr);
    // A failing store and a missing entry look the same to the caller.
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

std::expected<void, std::string> copilot_key_set(std::string_view route, std::string_view key) {
    // libsecret takes null-terminated strings, which a string_view does not promise, hence the
    // copies.
    std::string r(route), k(key);
    std::string label = "Velmora copilot " + r + " key";
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), k.c_str(), nullptr,
                                             &error, "route", r.c_str(), nullptr);
    if (!ok || error) return std::unexpected("no secret store: " + take_error(error));
    return {};
}

std::expected<void, std::string> copilot_key_delete(std::string_view route) {
    std::string r(route);
    GError* error = nullptr;
    // The return value is also false when nothing matched, so only `error` tells a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "route", r.c_str(), nullptr);
    if (error) return std::unexpected("no secret store: " + take_error(error));
    return {};
}

std::expected<void, std::string> secret_store_reachable() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service || error) {
        if (service) g_object_unref(service);
        return std::unexpected("no secret store: " + take_error(error));
    }
    g_object_unref(service);
    return {};
}

void secret_store_status(Responder answer) {
    boost::asio::post(velmora_base::blocking_pool(), [answer = std::move(answer)] {
        auto r = secret_store_reachable();
        // An unreachable store is a successful answer with "available" false, not a failed call.
        answer(Json{{"available", r.has_value()}, {"error", r ? Json(nullptr) : Json(r.error())}});
    });
}

bool is_copilot_key_op(std::string_view op) {
    return op == "copilot_key_get" || op == "copilot_key_set" || op == "copilot_key_delete";
}

void copilot_key_call(const std::string& op, const Json& args, Responder answer) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
        return args[key].get<std::string>();
    };
    std::string route = text("route").value_or("");
    // A missing or non-string route has become "" by now and is refused here as well.
    if (route != "judge" && route != "reply")
        return answer(std::unexpected("unknown copilot key " + velmora_base::quoted_literal(route)));
    std::optional<std::string> key;
    if (op == "copilot_key_set") {
        key = text("key");
        if (!key) return answer(std::unexpected(std::string("a key text is needed")));
    }
    // The store answers over D-Bus and may wait for it: never on the main thread or
    // a runtime thread.
    boost::asio::post(velmora_base::blocking_pool(), [op, route, key = std::move(key), answer = std::move(answer)] {
        if (op == "copilot_key_get") {
            auto v = copilot_key_get(route);
            return answer(v ? Json(*v) : Json(nullptr));
        }
        // `key` is filled only for the set operation, so it may be dereferenced only in that
        // branch.
        auto r = op == "copilot_key_set" ? copilot_key_set(route, *key) : copilot_key_delete(route);
        // Only the store itself refuses here; the console then says how to get one.
        if (!r) return answer(std::unexpected(velmora_base::Failure{velmora_base::FailureKind::no_secret_store, r.error()}));
        answer(Json(nullptr));
    });
}

}  // namespace app_lib::platform
