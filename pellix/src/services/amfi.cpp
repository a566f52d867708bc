/*
 * Sends numbered action requests over one connection as plist dictionaries and checks the replies.
 * request() does the exchange; simple() adds a key check for actions 0 to 2, while the status
 * query, action 3, inspects the values itself. Exchanges on one client must not overlap, since the
 * next plist read is taken as the answer.
 */
#include "pellix/services/amfi.hpp"

namespace pellix::services::amfi {

Task<Result<AmfiClient>> AmfiClient::from_stream(Pellix connection) { co_return AmfiClient(std::move(connection)); }

Task<Result<plist::Dictionary>> AmfiClient::request(int action) {
    plist::Dictionary req;
    req.insert("action", plist::Value(action));
    if (auto r = co_await connection_.send_plist(std::move(req)); !r) co_return std::unexpected(std::move(r.error()));
    co_return co_await connection_.read_plist();
}

// missing_text is a view held across the await, so its characters must outlive the task; the
// callers below pass string literals.
Task<Result<void>> AmfiClient::simple(int action, std::string_view missing_text) {
    auto reply = co_await request(action);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Only the key's presence counts: the device's value is not looked at.
    if (!reply->contains("success")) co_return std::unexpected(PellixError::unexpected_response(std::string(missing_text)));
    co_return Result<void>{};
}

Task<Result<void>> AmfiClient::reveal_developer_mode_option_in_ui() {
    co_return co_await simple(0, "missing success key in reveal developer mode response");
}

Task<Result<void>> AmfiClient::enable_developer_mode() {
    co_return co_await simple(1, "missing success key in enable developer mode response");
}

Task<Result<void>> AmfiClient::accept_developer_mode() {
    co_return co_await simple(2, "missing success key in accept developer mode response");
}

Task<Result<bool>> AmfiClient::get_developer_mode_status() {
    auto reply = co_await request(3);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const plist::Value* success = reply->get("success");
    // An absent key, a non-boolean value and false are all refused here, which is stricter than
    // simple().
    if (!success || success->as_boolean() != std::optional<bool>(true))
        co_return std::unexpected(
            PellixError::unexpected_response("missing or false success key in developer mode status response"));
    const plist::Value* status = reply->get("status");
    // Tests that a boolean is present, not what it holds: a status of false is a valid answer.
    if (!status || !status->as_boolean())
        co_return std::unexpected(PellixError::unexpected_response("missing status boolean in developer mode status response"));
    co_return *status->as_boolean();
}

}  // namespace pellix::services::amfi
