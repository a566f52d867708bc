// The tunnel actor: after its build it serves requests, turns the display stream
// into frames and keeps it alive, until a stop, the last handle going away or the
// video socket failing; then it stops the stream on the device.

#include "tunnel/actor.hpp"
#include "tunnel/executor.hpp"

#include "velmora_ios/tunnel/stream.hpp"

#include "pellix/services/core_device/hid.hpp"
#include "pellix/services/core_device/pasteboard_service.hpp"
#include "pellix/services/core_device/screencaptureservices.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <type_traits>
#include <variant>

namespace velmora_ios::tunnel {

namespace vb = velmora_base;
namespace asio = boost::asio;
namespace cd = pellix::services::core_device;
using pellix::BoxedReadWrite;
using pellix::services::rsd::RsdHandshake;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the device's input clients, opened on first use

class ActorInput final : public InputServices {
public:
    ActorInput(Adapter& adapter, const RsdHandshake& rsd) : adapter_(adapter), rsd_(rsd) {}

    Task<std::expected<TouchPort*, std::string>> touch() override {
        if (!touch_) {
            auto c = co_await connect_xpc_service(adapter_, rsd_, cd::kUniversalHidServiceName);
            if (!c) co_return std::unexpected(std::move(c.error()));
            touch_.emplace(std::move(*c));
        }
        co_return &*touch_;
    }

    Task<std::expected<KeyPort*, std::string>> indigo() override {
        if (!keys_) {
            auto c = co_await connect_xpc_service(adapter_, rsd_, cd::kIndigoHidServiceName);
            if (!c) co_return std::unexpected(std::move(c.error()));
            keys_.emplace(std::move(*c));
        }
        co_return &*keys_;
    }

    Task<std::expected<PastePort*, std::string>> pasteboard() override {
        if (!paste_) {
            auto stream = co_await open_rsd_stream(adapter_, rsd_, cd::kPasteboardServiceName);
            if (!stream) co_return std::unexpected(std::move(stream.error()));
            auto c = co_await cd::PasteboardServiceClient::from_stream(std::move(*stream));
            if (!c) co_return std::unexpected("pasteboardservice handshake: " + pellix_err(c.error()));
            paste_.emplace(std::move(*c));
        }
        co_return &*paste_;
    }

    void drop_pasteboard() override { paste_.reset(); }

    Task<void> pause(std::chrono::milliseconds d) override { co_await vb::sleep_for(d); }

private:
    struct Touch final : TouchPort {
        explicit Touch(XpcClient x) : c(std::move(x)) {}
        Task<pellix::Result<void>> send_touchscreen(std::uint16_t x, std::uint16_t y, std::uint8_t flags) override {
            return c.send_touchscreen(flags, x, y);
        }
        Task<pellix::Result<void>> tap(std::uint16_t x, std::uint16_t y) override { return c.tap(x, y); }
        Task<pellix::Result<void>> drag(Point from, Point to, std::uint32_t steps, std::uint64_t pause_ms) override {
            return c.drag(from, to, steps, pause_ms);
        }
        cd::UniversalHidServiceClient c;
    };
    struct Keys final : KeyPort {
        explicit Keys(XpcClient x) : c(std::move(x)) {}
        Task<pellix::Result<void>> send_button(std::uint64_t page, std::uint64_t usage, bool release) override {
            return c.send_button(page, usage, release ? cd::Direction::Release : cd::Direction::Press);
        }
        Task<pellix::Result<void>> send_keyboard(std::uint64_t usage, bool release) override {
            return c.send_keyboard(usage, release ? cd::Direction::Release : cd::Direction::Press);
        }
        cd::IndigoHidClient c;
    };
    struct Paste final : PastePort {
        explicit Paste(cd::PasteboardServiceClient x) : c(std::move(x)) {}
        Task<pellix::Result<void>> set_text(std::string name, std::string text) override {
            return c.set_text_ex(std::move(name), std::move(text));
        }
        cd::PasteboardServiceClient c;
    };

    Adapter& adapter_;
    const RsdHandshake& rsd_;
    std::optional<Touch> touch_;
    std::optional<Keys> keys_;
    std::optional<Paste> paste_;
};

// ---- the loop's event sources
//
// Each source has a pump task that waits for one event and hands it to the loop
// through one unbuffered channel: the hand-over completes only when the loop takes
// the event, so a source holds at most one event while the loop is busy and the rest
// wait where they came from (datagrams in their socket, requests in the mailbox).
// Waiting senders are served in the order they arrived, so no source has priority.
// All of it runs on the actor's strand.

namespace event {
struct Request {
    TunnelRequest request;
};
struct RequestsClosed {};
struct Stop {};
struct Video {
    std::expected<pellix::netstack::Datagram, pellix::netstack::NetError> datagram;
};
struct Audio {};
struct StaleCheck {};
struct Keepalive {};
struct Feedback {};
}  // namespace event

using Event = std::variant<event::Request, event::RequestsClosed, event::Stop, event::Video, event::Audio,
                           event::StaleCheck, event::Keepalive, event::Feedback>;
using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

/// The index of `T` among the alternatives of `Event`, for switching on an event.
template <class T, std::size_t I = 0>
constexpr std::size_t event_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Event>, T>) return I;
    else return event_index<T, I + 1>();
}

/// False once the loop is gone (the channel closed or the hand-over cancelled). The
/// event is taken by reference and built by the caller in a named local: g++ 12
/// destroys some temporaries of a co_await expression twice.
Task<bool> hand_over(Events& events, Event&& e) {
    auto [ec] =
        co_await events.async_send(boost::system::error_code{}, std::move(e), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

Task<void> pump_requests(Events& events, std::shared_ptr<vb::Mailbox<TunnelRequest>> requests) {
    for (;;) {
        auto r = co_await requests->recv();
        if (!r) {
            Event closed = event::RequestsClosed{};
            co_await hand_over(events, std::move(closed));
            co_return;
        }
        Event e = event::Request{std::move(*r)};
        if (!co_await hand_over(events, std::move(e))) co_return;
    }
}

Task<void> pump_stop(Events& events, vb::CancellationToken stop) {
    co_await stop.cancelled();
    Event e = event::Stop{};
    co_await hand_over(events, std::move(e));
}

Task<void> pump_video(Events& events, pellix::netstack::UdpSocket* socket) {
    for (;;) {
        auto datagram = co_await socket->recv();
        const bool failed = !datagram;
        Event e = event::Video{std::move(datagram)};
        if (!co_await hand_over(events, std::move(e)) || failed) co_return;
    }
}

Task<void> pump_audio(Events& events, pellix::netstack::UdpSocket* socket) {
    for (;;) {
        const bool failed = !(co_await socket->recv());
        Event e = event::Audio{};
        if (!co_await hand_over(events, std::move(e)) || failed) co_return;  // a dead socket is not polled again
    }
}

template <class Tick>
Task<void> pump_timer(Events& events, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();  // the first tick comes at once
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        Event tick = Tick{};
        if (!co_await hand_over(events, std::move(tick))) co_return;
        // Ticks missed while the loop was busy are skipped, not replayed.
        const auto now = Clock::now();
        next += period;
        if (next <= now) next += ((now - next) / period + 1) * period;
    }
}

/// Every pump, until all of them end: on their own or when this is cancelled.
Task<void> run_pumps(Events& events, ActorArgs& args, BuiltTunnel& t) {
    auto ex = co_await asio::this_coro::executor;
    const auto& settings = args.settings;
    auto ended = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, pump_requests(events, args.requests), asio::deferred),
                     asio::co_spawn(ex, pump_stop(events, args.shared->stop), asio::deferred),
                     asio::co_spawn(ex, pump_video(events, &t.video), asio::deferred),
                     asio::co_spawn(ex, pump_audio(events, &t.audio), asio::deferred),
                     asio::co_spawn(ex, pump_timer<event::StaleCheck>(events, settings.stale_check_period),
                                    asio::deferred),
                     asio::co_spawn(ex, pump_timer<event::Keepalive>(events, settings.keepalive_period),
                                    asio::deferred),
                     asio::co_spawn(ex, pump_timer<event::Feedback>(events, settings.feedback_period),
                                    asio::deferred))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)ended;  // a pump cancelled in the middle of a wait may end with an exception: nothing to keep
}

// ---- the actor

class TunnelActor {
public:
    TunnelActor(ActorArgs& args, BuiltTunnel& built, FrameSender frames)
        : args_(args),
          t_(built),
          stream_(StreamConfig{.udid = args.shared->udid,
                               .video = args.video,
                               .sender_ssrc = built.sender_ssrc,
                               .origin = args.shared->started,
                               .last_frame_ms = &args.shared->last_frame_ms,
                               .pending_limit = args.settings.pending_limit,
                               .stale_after = args.settings.stale_after,
                               .silence_limit = args.settings.silence_limit},
                  std::move(frames), [socket = &built.video](std::uint16_t port, std::span<const std::uint8_t> bytes)
                      -> std::expected<void, std::string> {
                      auto sent = socket->send_to(port, bytes);
                      if (!sent) return std::unexpected(pellix::netstack::to_string(sent.error()));
                      return {};
                  }),
          input_(built.adapter, built.rsd) {}

    /// Runs the loop until it is told to stop.
    Task<void> run();
    /// Takes events one at a time until one ends the loop.
    Task<void> serve(Events& events);
    Task<ImageReply> screenshot(bool jpeg);
    Task<void> stop_sequence();

private:
    Task<ImageReply> capture(bool jpeg);

    ActorArgs& args_;
    BuiltTunnel& t_;
    StreamState stream_;
    ActorInput input_;
    std::optional<cd::ScreenCaptureServiceClient> capture_;
};

Task<ImageReply> TunnelActor::capture(bool jpeg) {
    if (!capture_) {
        auto stream = co_await open_rsd_stream(t_.adapter, t_.rsd, cd::kScreenCaptureServiceName);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        auto c = co_await cd::ScreenCaptureServiceClient::from_stream(std::move(*stream));
        if (!c) co_return std::unexpected("screencaptureservice handshake: " + pellix_err(c.error()));
        capture_.emplace(std::move(*c));
    }
    auto image = co_await capture_->take_screenshot(std::nullopt, jpeg);
    if (!image) {
        capture_.reset();  // the next request opens a new one
        co_return std::unexpected("tunnel take_screenshot: " + pellix_err(image.error()));
    }
    co_return std::move(*image);
}

Task<ImageReply> TunnelActor::screenshot(bool jpeg) {
    // A device that never answers one capture must not stop video, keepalives and
    // the stop signal for good.
    const auto limit = args_.settings.screenshot_limit;
    auto r = co_await vb::with_timeout(capture(jpeg), limit);
    if (!r) {
        capture_.reset();
        co_return std::unexpected("tunnel take_screenshot: timed out after " + vb::duration_text(limit));
    }
    co_return std::move(*r);
}

Task<void> TunnelActor::serve(Events& events) {
    const std::string& udid = args_.shared->udid;
    for (;;) {
        auto [ec, e] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const auto now = Clock::now();
        switch (e.index()) {
            case event_index<event::Request>(): {
                auto& request = std::get<event::Request>(e).request;
                if (auto* in = std::get_if<request::Input>(&request)) {
                    auto done = co_await execute_input(input_, in->input, args_.settings.paste_set_limit);
                    in->reply.send(std::move(done));
                } else {
                    auto& shot = std::get<request::Screenshot>(request);
                    auto image = co_await screenshot(shot.jpeg);
                    shot.reply.send(std::move(image));
                }
                break;
            }
            case event_index<event::RequestsClosed>():
            case event_index<event::Stop>():
                co_return;
            case event_index<event::Video>(): {
                const auto& datagram = std::get<event::Video>(e).datagram;
                if (!datagram) {
                    log_line("[tunnel] " + udid + ": video socket closed: " +
                             pellix::netstack::to_string(datagram.error()));
                    co_return;
                }
                stream_.on_video_datagram(datagram->data, datagram->src_port, now);
                break;
            }
            case event_index<event::Audio>():
                break;  // the audio stream is kept running but not played
            case event_index<event::StaleCheck>():
                stream_.flush_stale_pending(now);
                break;
            case event_index<event::Keepalive>():
                stream_.send_keepalive(now);
                break;
            case event_index<event::Feedback>():
                stream_.send_frame_feedback(now);
                break;
        }
    }
}

Task<void> TunnelActor::run() {
    auto ex = co_await asio::this_coro::executor;
    Events events(ex);
    // The loop ending cancels the pumps, and this waits until every pump has ended:
    // they use the sockets, which go away after the actor.
    auto [order, served, pumped] = co_await asio::experimental::make_parallel_group(
                                       asio::co_spawn(ex, serve(events), asio::deferred),
                                       asio::co_spawn(ex, run_pumps(events, args_, t_), asio::deferred))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)pumped;
    if (served) std::rethrow_exception(served);
}

Task<void> TunnelActor::stop_sequence() {
    const std::string& udid = args_.shared->udid;
    args_.shared->input_ready.store(false, std::memory_order_release);
    if (auto handle = args_.handle.lock()) remove_tunnel(udid, *handle);
    set_dirty(udid);
    auto stopped = co_await vb::with_timeout(t_.display.stop_media_stream(), args_.settings.stop_limit);
    // Any answer of the device counts; an error or no answer leaves the record for
    // the console's clean-up.
    if (stopped && *stopped) clear_dirty(udid);
    log_line("[tunnel] " + udid + ": stopped after " + std::to_string(stream_.packets()) + " packets, " +
             std::to_string(stream_.frames()) + " frames (" + std::to_string(stream_.dropped()) + " dropped)");
}

Task<void> raise_input_ready(std::shared_ptr<TunnelShared> shared, std::shared_ptr<std::atomic<bool>> stopping,
                             std::chrono::milliseconds delay) {
    co_await vb::sleep_for(delay);
    if (!stopping->load()) shared->input_ready.store(true, std::memory_order_release);
}

}  // namespace

Task<void> run_tunnel_actor(ActorArgs args) {
    auto built = co_await build_tunnel(*args.provider, args.shared->udid, args.video, args.settings);
    if (!built) {
        args.ready.send(std::unexpected(std::move(built.error())));
        args.requests->close();
        co_return;
    }
    FrameSender frames = std::move(args.frames);
    if (built->screen) (void)frames.try_send(*built->screen);  // the channel is still empty
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    vb::spawn_detached(co_await asio::this_coro::executor,
                       raise_input_ready(args.shared, stopping, args.settings.input_ready_delay), "tunnel");
    TunnelActor actor(args, *built, std::move(frames));
    args.ready.send(InputReply{});
    log_line("[tunnel] " + args.shared->udid + ": stream up, entering main loop");
    co_await actor.run();
    stopping->store(true);
    co_await actor.stop_sequence();
    // Requests still queued lose their reply channels; later ones are refused.
    args.requests->close();
}

}  // namespace velmora_ios::tunnel
