// The Instruments actor of one phone: it builds its own tunnel and Instruments
// connection, opens the screenshot channel once and serves request after request
// on it. While a capture runs it watches the bytes arriving on the connection and
// gives up with a classified failure (wedged, stalled, failed) instead of waiting
// for ever; after the first failure it closes everything and ends.

#include "screenshot_internal.hpp"
#include "velmora_ios/service_missing.hpp"
#include "velmora_ios/tunnel/services.hpp"

#include "pellix/services/core_device_proxy.hpp"
#include "pellix/services/dvt/screenshot.hpp"
#include "pellix/services/rsd.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmora_ios::screenshot {

namespace vb = velmora_base;
namespace proxy = pellix::services::core_device_proxy;
using pellix::services::dvt::RemoteServerClient;
using pellix::services::dvt::ScreenshotClient;

namespace {

constexpr std::string_view kInstrumentsService = "com.apple.instruments.dtservicehub";

}  // namespace

// ---- the counting stream

Task<std::expected<std::size_t, pellix::IoError>> CountingStream::read_some(std::span<std::uint8_t> buf) {
    auto n = co_await inner_->read_some(buf);
    if (n) rx_bytes_->fetch_add(*n, std::memory_order_relaxed);
    co_return n;
}

Task<std::expected<std::size_t, pellix::IoError>> CountingStream::write_some(std::span<const std::uint8_t> buf) {
    co_return co_await inner_->write_some(buf);
}

Task<std::expected<void, pellix::IoError>> CountingStream::flush() { co_return co_await inner_->flush(); }

Task<std::expected<void, pellix::IoError>> CountingStream::shutdown() { co_return std::expected<void, pellix::IoError>{}; }

Task<std::expected<std::size_t, pellix::IoError>> CountingStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
    co_return co_await inner_->write_vectored(bufs);
}

std::string CountingStream::debug() const {
    return "CountingStream { inner: ReadWrite, rx_bytes: " + std::to_string(rx_bytes_->load()) + " }";
}

// ---- building the connection

Task<std::expected<DvtServer, vb::FailureText>> open_remote_server(pellix::BoxedReadWrite stream,
                                                               std::optional<pellix::netstack::Stack> tunnel) {
    auto rx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    DvtServer server{.tunnel = std::move(tunnel),
                     .rx_bytes = rx_bytes,
                     .client = RemoteServerClient(std::make_unique<CountingStream>(std::move(stream), rx_bytes))};
    // The device speaks first, unasked, on the control channel.
    auto first = co_await server.client.read_message(RemoteServerClient::kControlChannel);
    if (!first)
        co_return std::unexpected(
            service_failure(first.error(), "failed to read initial message: " + first.error().message()));
    co_return server;
}

Task<std::expected<DvtServer, vb::FailureText>> build_dvt_server(const PellixProvider& provider) {
    auto connected = co_await tunnel::connect_tunnel_proxy(provider);
    if (!connected)
        co_return std::unexpected(
            service_failure(connected.error(), "CoreDeviceProxy connect failed: " + connected.error().message()));
    const std::uint16_t rsd_port = connected->proxy.info().server_rsd_port;
    auto stack = std::move(connected->proxy).create_software_tunnel(connected->executor);
    if (!stack)
        co_return std::unexpected(
            service_failure(stack.error(), "failed to create software tunnel: " + stack.error().message()));

    std::optional<std::uint16_t> port;
    {
        auto rsd_stream = co_await stack->connect(rsd_port);
        if (!rsd_stream)
            co_return std::unexpected(
                vb::FailureText("failed to connect to RSD port: " + pellix::netstack::to_string(rsd_stream.error())));
        auto rsd = co_await pellix::services::rsd::RsdHandshake::create(proxy::make_tunnel_stream(std::move(*rsd_stream)));
        if (!rsd) co_return std::unexpected(service_failure(rsd.error(), "RSD handshake failed: " + rsd.error().message()));
        if (auto it = rsd->services.find(std::string(kInstrumentsService)); it != rsd->services.end())
            port = it->second.port;
    }  // the RSD connection is released here
    if (!port)
        co_return std::unexpected(vb::Failure{
            vb::FailureKind::service_missing,
            "Remote Server service not found; enable Developer Mode on the device (Settings > Privacy & Security > "
            "Developer Mode)"});

    auto stream = co_await stack->connect(*port);
    if (!stream)
        co_return std::unexpected(vb::FailureText("failed to connect to Instruments service: " +
                                                  pellix::netstack::to_string(stream.error())));
    co_return co_await open_remote_server(proxy::make_tunnel_stream(std::move(*stream)), std::move(*stack));
}

// ---- the watchdog

std::string progress_detail(std::uint64_t bytes, std::optional<Clock::time_point> last_byte_at,
                            Clock::time_point now) {
    if (!last_byte_at) return " (" + std::to_string(bytes) + " bytes received)";
    return " (" + std::to_string(bytes) + " bytes received, last byte " + vb::duration_text(now - *last_byte_at) +
           " ago)";
}

CaptureWatch start_watch(Clock::time_point taken, std::uint64_t counter, const ScreenshotLimits& limits) {
    return CaptureWatch{.taken = taken,
                        .deadline = taken + limits.capture_budget,
                        .base = counter,
                        .prev = counter,
                        .last_byte_at = std::nullopt};
}

std::optional<CaptureFail> on_tick(CaptureWatch& watch, std::uint64_t counter, Clock::time_point now,
                                   const ScreenshotLimits& limits) {
    if (counter > watch.prev) {
        watch.prev = counter;
        watch.last_byte_at = now;
        return std::nullopt;
    }
    const auto quiet = now - watch.last_byte_at.value_or(watch.taken);
    if (!watch.last_byte_at && quiet >= limits.wedge_quiet)
        return CaptureFail{CaptureFail::Kind::Wedged, "no device traffic for " + vb::duration_text(quiet)};
    if (watch.last_byte_at && quiet >= limits.stall_quiet)
        return CaptureFail{CaptureFail::Kind::Stalled,
                           "screenshot stream went quiet for " + vb::duration_text(quiet) +
                               progress_detail(counter - watch.base, watch.last_byte_at, now)};
    return std::nullopt;
}

CaptureFail on_deadline(const CaptureWatch& watch, std::uint64_t counter, Clock::time_point now,
                        const ScreenshotLimits& limits) {
    const std::string budget = vb::duration_text(limits.capture_budget);
    if (counter == watch.base) return CaptureFail{CaptureFail::Kind::Wedged, "capture wedged for " + budget};
    return CaptureFail{CaptureFail::Kind::Stalled, "capture stalled after " + budget +
                                                       progress_detail(counter - watch.base, watch.last_byte_at, now)};
}

// ---- the actor

namespace {

using ShotResult = pellix::Result<Png>;
using Waiters = std::vector<vb::Oneshot<DvtOutcome>::Sender>;

// Everything reaches the actor through one inbox that it alone reads and never
// stops reading half-way: requests (passed on from the session's channel), the
// end of that channel, the screenshot call's answer and the watch's ticks. Ticks
// and answers carry the number of their capture, so late ones are told apart.
struct RequestsClosed {};
struct ShotDone {
    std::uint64_t capture = 0;
    ShotResult result;
};
struct Tick {
    std::uint64_t capture = 0;
};
using Event = std::variant<DvtRequest, RequestsClosed, ShotDone, Tick>;
using Inbox = vb::Mailbox<Event>;
constexpr std::size_t kInboxRoom = 64;

struct Session {
    DvtServer server;
    ScreenshotClient shot;
};

Task<std::expected<std::unique_ptr<Session>, vb::FailureText>> build_session(const PellixProvider& provider,
                                                                             const Seams& seams) {
    auto server = co_await seams.build_dvt(provider);
    if (!server) co_return std::unexpected(std::move(server.error()));
    auto shot = co_await ScreenshotClient::create(server->client);
    if (!shot)
        co_return std::unexpected(service_failure(shot.error(), "screenshot client init failed: " + shot.error().message()));
    co_return std::make_unique<Session>(Session{std::move(*server), std::move(*shot)});
}

Task<void> forward_requests(std::shared_ptr<vb::Mailbox<DvtRequest>> requests, std::shared_ptr<Inbox> inbox) {
    for (;;) {
        auto request = co_await requests->recv();
        if (!request) {
            co_await inbox->send(RequestsClosed{});
            co_return;
        }
        // A named value, not a temporary inside the co_await: its reply sender must
        // be destroyed exactly once.
        Event event(std::move(*request));
        const bool taken = co_await inbox->send(std::move(event));
        if (!taken) co_return;  // the actor has ended
    }
}

/// The screenshot call, apart from the actor so the actor can watch it; it ends
/// when its answer comes or when the connection is released.
Task<void> take_one(ScreenshotClient shot, std::shared_ptr<Inbox> inbox, std::uint64_t capture) {
    auto png = co_await shot.take_screenshot();
    Event done(ShotDone{capture, std::move(png)});
    co_await inbox->send(std::move(done));  // refused once the actor has ended
}

/// A tick at the take, every `period` after it and one at the deadline, until the
/// timer is cancelled.
Task<void> tick(std::shared_ptr<boost::asio::steady_timer> timer, std::shared_ptr<Inbox> inbox, std::uint64_t capture,
                Clock::time_point taken, Clock::duration period, Clock::time_point deadline) {
    auto next = taken;
    for (;;) {
        const auto wake = std::min(next, deadline);
        timer->expires_at(wake);
        auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;  // the capture ended
        inbox->try_send(Tick{capture});  // a full inbox loses a tick, nothing else
        if (wake >= deadline) co_return;
        while (next <= Clock::now()) next += period;  // ticks missed are skipped
    }
}

/// What became of one capture.
struct CaptureEnd {
    enum class Kind { Png, Fail, Closed } kind = Kind::Closed;
    Png png;
    CaptureFail fail;
};

Task<CaptureEnd> capture(Session& session, Inbox& inbox, std::shared_ptr<Inbox> shared_inbox, std::uint64_t id,
                         Waiters& waiters, const Seams& seams) {
    const auto& limits = seams.limits;
    auto ex = co_await boost::asio::this_coro::executor;
    // The byte count is taken before the request goes out: the reader counts on its own
    // thread, and a reply counted before the watch began would read as no traffic at
    // all, so a capture that stalls after its first fragment was called wedged.
    auto watch = start_watch(seams.now(), session.server.rx_bytes->load(), limits);
    vb::spawn_detached(ex, take_one(session.shot, shared_inbox, id), "ios-screenshot");
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    vb::spawn_detached(ex, tick(timer, shared_inbox, id, watch.taken, limits.tick, watch.deadline), "ios-screenshot");
    struct StopTicks {
        std::shared_ptr<boost::asio::steady_timer> timer;
        ~StopTicks() { timer->cancel(); }
    } stop_ticks{timer};

    for (;;) {
        auto event = co_await inbox.recv();
        if (!event) co_return CaptureEnd{.kind = CaptureEnd::Kind::Closed};
        if (auto* request = std::get_if<DvtRequest>(&*event)) {
            waiters.push_back(std::move(request->reply));  // it shares this capture's outcome
        } else if (std::holds_alternative<RequestsClosed>(*event)) {
            co_return CaptureEnd{.kind = CaptureEnd::Kind::Closed};
        } else if (auto* done = std::get_if<ShotDone>(&*event); done && done->capture == id) {
            if (done->result) co_return CaptureEnd{.kind = CaptureEnd::Kind::Png, .png = std::move(*done->result)};
            co_return CaptureEnd{
                .kind = CaptureEnd::Kind::Fail,
                .fail = {CaptureFail::Kind::Failed,
                         service_failure(done->result.error(), "screenshot failed: " + done->result.error().message())}};
        } else if (auto* t = std::get_if<Tick>(&*event); t && t->capture == id) {
            const auto now = seams.now();
            const std::uint64_t n = session.server.rx_bytes->load();
            if (now >= watch.deadline)
                co_return CaptureEnd{.kind = CaptureEnd::Kind::Fail, .fail = on_deadline(watch, n, now, limits)};
            if (auto fail = on_tick(watch, n, now, limits))
                co_return CaptureEnd{.kind = CaptureEnd::Kind::Fail, .fail = std::move(*fail)};
        }
    }
}

}  // namespace

Task<void> run_dvt_actor(std::string udid, ProviderPtr provider, std::shared_ptr<vb::Mailbox<DvtRequest>> requests,
                         vb::Oneshot<ReadyReport>::Sender ready, Seams seams) {
    // However the actor ends, its channels close: a front never waits on a dead actor.
    auto inbox = std::make_shared<Inbox>(kInboxRoom);
    struct CloseChannels {
        std::shared_ptr<vb::Mailbox<DvtRequest>> requests;
        std::shared_ptr<Inbox> inbox;
        ~CloseChannels() {
            requests->close();
            inbox->close();
        }
    } close_channels{requests, inbox};

    const auto started = seams.now();
    // The build has the ready limit too: an Instruments service that never says its
    // first word must not keep this task and a tunnel alive for good.
    auto built = co_await vb::with_timeout(build_session(*provider, seams), seams.limits.dvt_ready);
    if (!built || !*built) {
        ready.send(std::unexpected(built ? std::move(built->error()) : vb::FailureText("dvt session build timed out")));
        co_return;
    }
    std::unique_ptr<Session> session = std::move(**built);
    ready.send(ReadyReport{});  // whether anyone still listens does not matter
    log_line(seams, "dvt session up in " + vb::duration_text(seams.now() - started) + " (persistent channel)");

    auto ex = co_await boost::asio::this_coro::executor;
    vb::spawn_detached(ex, forward_requests(requests, inbox), "ios-screenshot");
    bool used = false;
    std::uint64_t captures = 0;
    for (;;) {
        auto event = co_await inbox->recv();
        if (!event || std::holds_alternative<RequestsClosed>(*event)) break;  // every session reference is gone
        auto* request = std::get_if<DvtRequest>(&*event);
        if (!request) continue;  // a late tick or answer of an earlier capture
        Waiters waiters;
        waiters.push_back(std::move(request->reply));
        auto end = co_await capture(*session, *inbox, inbox, ++captures, waiters, seams);
        if (end.kind == CaptureEnd::Kind::Png) {
            used = true;
            for (std::size_t i = 0; i + 1 < waiters.size(); ++i) waiters[i].send(end.png);
            waiters.back().send(std::move(end.png));
            continue;
        }
        if (end.kind == CaptureEnd::Kind::Fail)
            for (auto& w : waiters) w.send(std::unexpected(end.fail));
        break;  // a channel that wedged, stalled or failed once is never used again
    }

    if (used) {
        record_channel_close(udid, seams.limits.used_gap, seams.now());
        log_line(seams, "dvt session closed after use");
    }
    // The client first (its reader task ends, and with it a screenshot call still
    // waiting), then the tunnel; the channels close on the way out.
    session.reset();
}

}  // namespace velmora_ios::screenshot
