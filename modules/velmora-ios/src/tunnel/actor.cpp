// The tunnel actor: after its build it serves requests, turns the display stream
// into frames and keeps it alive, until a stop, the last handle going away or the
// video socket failing; then it stops the stream on the device.

#include "tunnel/actor.hpp"
#include "tunnel/executor.hpp"

#include "velmora_ios/tunnel_stream.hpp"

#include "pellix/services/core_device/hid.hpp"
#include "pellix/services/core_device/pasteboard_service.hpp"
#include "pellix/services/core_device/screencaptureservices.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdio>
#include <random>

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
            auto c = co_await cd::PasteboardServiceClient<BoxedReadWrite>::from_stream(std::move(*stream));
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
        cd::UniversalHidServiceClient<BoxedReadWrite> c;
    };
    struct Keys final : KeyPort {
        explicit Keys(XpcClient x) : c(std::move(x)) {}
        Task<pellix::Result<void>> send_button(std::uint64_t page, std::uint64_t usage, bool release) override {
            return c.send_button(page, usage, release ? cd::Direction::Release : cd::Direction::Press);
        }
        Task<pellix::Result<void>> send_keyboard(std::uint64_t usage, bool release) override {
            return c.send_keyboard(usage, release ? cd::Direction::Release : cd::Direction::Press);
        }
        cd::IndigoHidClient<BoxedReadWrite> c;
    };
    struct Paste final : PastePort {
        explicit Paste(cd::PasteboardServiceClient<BoxedReadWrite> x) : c(std::move(x)) {}
        Task<pellix::Result<void>> set_text(std::string name, std::string text) override {
            return c.set_text_ex(std::move(name), std::move(text));
        }
        cd::PasteboardServiceClient<BoxedReadWrite> c;
    };

    Adapter& adapter_;
    const RsdHandshake& rsd_;
    std::optional<Touch> touch_;
    std::optional<Keys> keys_;
    std::optional<Paste> paste_;
};

// ---- the loop's event sources
//
// Each source has a pump task that waits for one event, parks it in its slot and
// waits until the loop has taken it, so a source never runs ahead of the loop: while
// a request runs, datagrams wait in their socket. All of it runs on the actor's
// strand.

enum Source : std::size_t { kRequests, kStop, kVideo, kAudio, kStale, kKeepalive, kFeedback, kSources };

struct Loop {
    explicit Loop(asio::any_io_executor ex) : wake(ex), done(ex) {
        for (auto& r : rearm) r = std::make_unique<vb::Notify>(ex);
    }
    std::array<bool, kSources> ready{};
    std::optional<TunnelRequest> request;
    bool requests_closed = false;
    std::optional<std::expected<pellix::netstack::Datagram, pellix::netstack::NetError>> video;
    vb::Notify wake;
    std::array<std::unique_ptr<vb::Notify>, kSources> rearm;
    std::array<asio::cancellation_signal, kSources> cancel;
    std::atomic<int> running{0};
    vb::Notify done;
    bool ending = false;
};

Task<void> park(Loop* loop, Source i) {
    loop->ready[i] = true;
    loop->wake.notify_one();
    co_await loop->rearm[i]->notified();
}

Task<void> pump_requests(std::shared_ptr<Loop> loop, std::shared_ptr<vb::Mailbox<TunnelRequest>> requests) {
    while (!loop->ending) {
        auto r = co_await requests->recv();
        if (!r) loop->requests_closed = true;
        else loop->request = std::move(*r);
        co_await park(loop.get(), kRequests);
        if (!r) co_return;
    }
}

Task<void> pump_stop(std::shared_ptr<Loop> loop, vb::CancellationToken stop) {
    co_await stop.cancelled();
    co_await park(loop.get(), kStop);
}

Task<void> pump_video(std::shared_ptr<Loop> loop, pellix::netstack::UdpSocket* socket) {
    while (!loop->ending) {
        loop->video = co_await socket->recv();
        const bool failed = !*loop->video;
        co_await park(loop.get(), kVideo);
        if (failed) co_return;
    }
}

Task<void> pump_audio(std::shared_ptr<Loop> loop, pellix::netstack::UdpSocket* socket) {
    while (!loop->ending) {
        const bool failed = !(co_await socket->recv());
        co_await park(loop.get(), kAudio);
        if (failed) co_return;  // a dead socket is not polled again
    }
}

Task<void> pump_timer(std::shared_ptr<Loop> loop, Source i, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();  // the first tick comes at once
    while (!loop->ending) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        co_await park(loop.get(), i);
        // Ticks missed while the loop was busy are skipped, not replayed.
        const auto now = Clock::now();
        next += period;
        if (next <= now) next += ((now - next) / period + 1) * period;
    }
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
    Task<ImageReply> screenshot(bool jpeg);
    Task<void> stop_sequence();

private:
    Task<ImageReply> capture(bool jpeg);

    ActorArgs& args_;
    BuiltTunnel& t_;
    StreamState stream_;
    ActorInput input_;
    std::optional<cd::ScreenCaptureServiceClient<BoxedReadWrite>> capture_;
};

Task<ImageReply> TunnelActor::capture(bool jpeg) {
    if (!capture_) {
        auto stream = co_await open_rsd_stream(t_.adapter, t_.rsd, cd::kScreenCaptureServiceName);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        auto c = co_await cd::ScreenCaptureServiceClient<BoxedReadWrite>::from_stream(std::move(*stream));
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

Task<void> TunnelActor::run() {
    auto ex = co_await asio::this_coro::executor;
    auto loop = std::make_shared<Loop>(ex);
    auto start = [&](Source i, Task<void> task) {
        ++loop->running;
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(loop->cancel[i].slot(), [loop](std::exception_ptr) {
                           if (--loop->running == 0) loop->done.notify_one();
                       }));
    };
    start(kRequests, pump_requests(loop, args_.requests));
    start(kStop, pump_stop(loop, args_.shared->stop));
    start(kVideo, pump_video(loop, &t_.video));
    start(kAudio, pump_audio(loop, &t_.audio));
    start(kStale, pump_timer(loop, kStale, args_.settings.stale_check_period));
    start(kKeepalive, pump_timer(loop, kKeepalive, args_.settings.keepalive_period));
    start(kFeedback, pump_timer(loop, kFeedback, args_.settings.feedback_period));

    std::minstd_rand rng(std::random_device{}());
    const std::string& udid = args_.shared->udid;
    for (bool stop = false; !stop;) {
        auto any = [&] {
            for (bool r : loop->ready)
                if (r) return true;
            return false;
        };
        while (!any()) co_await loop->wake.notified();
        // Examined from a random place each pass, so that no source has priority.
        std::size_t i = rng() % kSources;
        while (!loop->ready[i]) i = (i + 1) % kSources;
        loop->ready[i] = false;
        const auto now = Clock::now();
        switch (static_cast<Source>(i)) {
            case kRequests:
                if (loop->requests_closed) {
                    stop = true;
                    break;
                }
                if (auto* in = std::get_if<request::Input>(&*loop->request)) {
                    auto done = co_await execute_input(input_, in->input, args_.settings.paste_set_limit);
                    in->reply.send(std::move(done));
                } else {
                    auto& shot = std::get<request::Screenshot>(*loop->request);
                    auto image = co_await screenshot(shot.jpeg);
                    shot.reply.send(std::move(image));
                }
                loop->request.reset();
                break;
            case kStop:
                stop = true;
                break;
            case kVideo:
                if (!*loop->video) {
                    log_line("[tunnel] " + udid + ": video socket closed: " +
                             pellix::netstack::to_string(loop->video->error()));
                    stop = true;
                    break;
                }
                stream_.on_video_datagram((*loop->video)->data, (*loop->video)->src_port, now);
                break;
            case kAudio:
                break;  // the audio stream is kept running but not played
            case kStale:
                stream_.flush_stale_pending(now);
                break;
            case kKeepalive:
                stream_.send_keepalive(now);
                break;
            case kFeedback:
                stream_.send_frame_feedback(now);
                break;
            case kSources:
                break;
        }
        if (!stop) loop->rearm[i]->notify_one();
    }

    // The pumps use the sockets: they end before anything they touch goes away.
    loop->ending = true;
    for (auto& c : loop->cancel) c.emit(asio::cancellation_type::terminal);
    while (loop->running > 0) co_await loop->done.notified();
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
