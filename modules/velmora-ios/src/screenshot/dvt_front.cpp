// The Instruments front: at most two attempts on the phone's persistent session,
// each one request to its actor, and the outcome turned into the PNG, a second
// attempt on a fresh session, or a message that says what the user can do. The
// wedge cooldown, the recycle gap and the session registry are the per-phone state.

#include "screenshot_internal.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/strand.hpp>

namespace velmora_ios::screenshot {

namespace vb = velmora_base;

namespace {

constexpr std::string_view kUseMirroring = "start AirPlay mirroring (live frames do not use the encoder)";

}  // namespace

Task<std::expected<std::shared_ptr<DvtSession>, vb::FailureText>> spawn_dvt_session(std::string udid,
                                                                                     const Seams& seams) {
    if (auto at = recycle_time(udid)) {
        const auto now = seams.now();
        if (*at > now) {
            const auto left = *at - now;
            log_line(seams, "waiting " + vb::duration_text(left) + " before opening a new dvt channel (recycle gap)");
            co_await vb::sleep_for(left);
        }
    }

    auto provider = co_await seams.provider_for(udid);
    if (!provider) co_return std::unexpected(vb::FailureText("device unavailable: " + provider.error()));

    auto requests = std::make_shared<vb::Mailbox<DvtRequest>>(kDvtRequestRoom);
    auto session = std::make_shared<DvtSession>(requests);
    auto [ready_tx, ready_rx] = vb::Oneshot<ReadyReport>::make();
    // The actor outlives this call and the caller's runtime: it runs on the process's
    // runtime, on a strand of its own, with its own copy of the seams.
    auto strand = boost::asio::make_strand(vb::runtime_executor());
    vb::spawn_detached(strand, run_dvt_actor(udid, std::move(*provider), requests, std::move(ready_tx), seams),
                       "ios-screenshot");

    auto report = co_await vb::with_timeout(ready_rx.recv(), seams.limits.dvt_ready);
    // On a time-out the session is dropped here: the actor finds its request
    // channel closed once its (bounded) build is over and ends.
    if (!report) co_return std::unexpected(vb::FailureText("dvt session build timed out"));
    if (!*report) co_return std::unexpected(vb::FailureText("dvt actor exited without reporting"));
    if (!**report) co_return std::unexpected(std::move((**report).error()));
    register_dvt_session(udid, session);
    co_return session;
}

Task<PngResult> screenshot_dvt_persistent(std::string udid, const Seams& seams) {
    vb::FailureText last_error("");
    for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
        if (auto left = wedge_cooldown_left(udid, seams.now()))
            co_return std::unexpected("iOS screenshot unavailable for another " + vb::duration_text(*left) +
                                      ": the device screenshot encoder is wedged on the current screen content. "
                                      "Wait for the screen to change, or " +
                                      std::string(kUseMirroring));

        auto session = current_dvt_session(udid);
        if (!session) {
            auto spawned = co_await spawn_dvt_session(udid, seams);
            if (!spawned) {
                // A build failure is final: nothing is retried and no close recorded.
                log_line(seams, "dvt session build failed: " + spawned.error());
                co_return std::unexpected(std::move(spawned.error()).prefixed("iOS screenshot failed: "));
            }
            session = std::move(*spawned);
        }

        auto [reply_tx, reply_rx] = vb::Oneshot<DvtOutcome>::make();
        std::optional<CaptureFail> fail;
        // A send waits only for the actor to take the request; an ended actor has
        // closed its channel, which refuses it at once.
        DvtRequest request{std::move(reply_tx)};
        const bool sent = co_await session->requests->send(std::move(request));
        if (!sent) {
            fail = CaptureFail{CaptureFail::Kind::Failed, "dvt session is gone"};
        } else {
            auto reply = co_await vb::with_timeout(reply_rx.recv(), seams.limits.dvt_reply);
            if (!reply) {
                // A slow encode, not a broken channel: the session stays and finishes.
                log_line(seams, "dvt capture still in flight after " + vb::duration_text(seams.limits.dvt_reply) +
                                    " (slow encode); keeping the channel");
                co_return std::unexpected(
                    std::string("iOS screenshot timed out (capture still in flight); start AirPlay mirroring for live "
                                "frames"));
            }
            if (!*reply) fail = CaptureFail{CaptureFail::Kind::Failed, "dvt session dropped the request"};
            else if (**reply) co_return std::move(***reply);
            else fail = std::move((**reply).error());
        }

        const auto now = seams.now();
        switch (fail->kind) {
        case CaptureFail::Kind::Wedged:
            log_line(seams, "dvt capture wedged: " + fail->text);
            record_wedge(udid, seams.limits.wedge_cooldown, now);
            record_channel_close(udid, seams.limits.fail_gap, now);
            drop_dvt_session(udid, session);
            co_return std::unexpected(
                "iOS screenshot failed: the device screenshot encoder wedged on the current screen content (" +
                fail->text + "); wait for the screen to change, or " + std::string(kUseMirroring));
        case CaptureFail::Kind::Stalled:
            log_line(seams, "dvt capture attempt " + std::to_string(attempt) + " stalled: " + fail->text);
            record_channel_close(udid, seams.limits.stall_gap, now);
            drop_dvt_session(udid, session);
            break;
        case CaptureFail::Kind::Failed:
            record_channel_close(udid, seams.limits.fail_gap, now);
            drop_dvt_session(udid, session);
            log_line(seams, "dvt capture attempt " + std::to_string(attempt) + " failed: " + fail->text);
            break;
        }
        last_error = std::move(fail->text);
    }
    vb::FailureText unusable = std::move(last_error).prefixed("iOS screenshot failed (dvt channel unusable): ");
    unusable += ". Wait a few seconds and retry, or " + std::string(kUseMirroring);
    co_return std::unexpected(std::move(unusable));
}

}  // namespace velmora_ios::screenshot
