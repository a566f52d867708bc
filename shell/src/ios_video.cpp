#include "ios_video.hpp"

#include "app_lib/session_commands.hpp"

#include "velmora_base/text.hpp"
#include "velmora_ios/rtp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cstdio>
#include <deque>
#include <random>
#include <system_error>
#include <thread>

namespace app_lib::ios_video {
namespace vb = velmora_base;
namespace asio = boost::asio;
namespace tunnel = velmora_ios::tunnel;
using vb::Task;
using velmora_mcp::UxplayEvent;

namespace {

using velmora_device::kLectrixPort;

// One stream's state: configuration sent, key frame seen, the tunnel's size that
// came before the configuration, and the buffers reused for every unit.
struct Stream {
    explicit Stream(Channel& ch) : channel(ch), gate(VideoLimits{}.channel_queue) {}
    Channel& channel;
    bool config_sent = false;
    bool key_seen = false;
    std::optional<tunnel::frame::Size> pending_size;
    NalList units;
    std::vector<std::uint8_t> converted;
    std::string json;
    FrameGate gate;

    // The parameter sets of the unit give the decoder's configuration once. Only the
    // tunnel may carry H.265; the receivers' video is H.264.
    void detect(Bytes unit, bool tunnel_source) {
        if (config_sent) return;
        split_nals(unit, units);
        std::optional<CodecConfig> cfg;
        if (tunnel_source) {
            bool sps = false, pps = false;
            for (auto n : units) {
                if (n.size() < 2) continue;
                const int type = (n[0] >> 1) & 0x3F;
                sps |= type == 33;
                pps |= type == 34;
            }
            if (sps && pps) cfg = parse_h265_config(units);
        }
        if (!cfg) {
            bool sps = false, pps = false;
            for (auto n : units) {
                if (n.empty()) continue;
                const int type = n[0] & 0x1F;
                sps |= type == 7;
                pps |= type == 8;
            }
            if (sps && pps) cfg = parse_h264_config(units);
        }
        if (!cfg || cfg->record.empty()) return;
        std::optional<std::uint32_t> width, height;
        if (tunnel_source) {
            std::fprintf(stderr, "[tunnel] video config: %s (hvcC/avcC %zu bytes)\n", cfg->codec.c_str(),
                         cfg->record.size());
            if (pending_size) {
                width = pending_size->width;
                height = pending_size->height;
            }
        }
        json.clear();
        write_config_event(json, cfg->codec, cfg->record, width, height);
        (void)channel.send_json(json);
        config_sent = true;
    }

    void forward(Bytes unit, bool key, std::uint64_t timestamp) {
        if (!key_seen) {
            // The first picture the console gets is one it can decode: a key frame
            // after its configuration.
            if (!key || !config_sent) return;
            key_seen = true;
        }
        if (!gate.admit(key, channel.waiting())) return;
        nals_to_avcc(unit, converted);
        if (converted.empty()) return;
        json.clear();
        write_packet_event(json, key, converted, timestamp);
        (void)channel.send_json(json);
    }
};

void send_disconnected(Channel& channel, std::string_view reason) {
    std::string json;
    write_disconnected_event(json, reason);
    (void)channel.send_json(json);
}

// The slot's session when it is still this task's own (by the identity of its stop
// signal); a newer session, or one already taken by a disconnect, stays untouched.
Task<std::optional<IosSession>> take_own(std::shared_ptr<AsyncSlot<IosSession>> slot, StopSignal stop) {
    if (!slot) co_return std::nullopt;
    auto lock = co_await slot->mutex.lock();
    if (!holds_session(*slot, stop)) co_return std::nullopt;
    co_return slot->take();
}

// ---- tunnel

Task<void> tunnel_loop(tunnel::FrameReceiver& frames, Stream& s) {
    for (;;) {
        auto f = co_await frames.recv();
        if (!f) co_return;
        if (auto* size = std::get_if<tunnel::frame::Size>(&*f)) {
            if (!s.config_sent) s.pending_size = *size;
            continue;
        }
        auto& unit = std::get<tunnel::frame::AccessUnit>(*f);
        s.detect(unit.data, true);
        s.forward(unit.data, unit.key, unit.pts_ns);
    }
}

// ---- receiver process

// Pictures keep coming while the console has no configuration to decode them with
// (the parameter sets were lost, or did not read): ask the sender for a key frame at
// once, paced, rather than wait for parameter sets it may send only with its next
// key frame, or never again.
Task<void> ask_for_key_frame(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& sender,
                             velmora_ios::rtp::KeyframeRequests& requests, const velmora_ios::rtp::RtpAccessUnit& unit,
                             bool& warned) {
    auto request = requests.due(unit, std::chrono::steady_clock::now());
    if (!request) co_return;
    if (!std::exchange(warned, true))
        std::fprintf(stderr, "[ios] mirror picture without parameter sets \u2014 requesting keyframe\n");
    // A failed send only costs this request; the next picture asks again.
    (void)co_await socket.async_send_to(asio::buffer(*request), sender, asio::as_tuple(asio::use_awaitable));
}

Task<std::string> rtp_loop(asio::ip::udp::socket& socket, Stream& s) {
    std::vector<std::uint8_t> datagram(65536);  // once per stream
    velmora_ios::rtp::RtpDepacketizer depacketizer(96);
    velmora_ios::rtp::KeyframeRequests keyframes(std::random_device{}());
    bool warned = false;
    asio::ip::udp::endpoint sender;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(datagram), sender,
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec.message();
        if (auto unit = depacketizer.push(std::span<const std::uint8_t>(datagram.data(), n))) {
            s.detect(unit->data, false);
            if (!s.config_sent) co_await ask_for_key_frame(socket, sender, keyframes, *unit, warned);
            s.forward(unit->data, unit->key, unit->pts_us);
        }
    }
}

Task<void> wait_process(velmora_mcp::ReceiverProcess& process) { co_await process.wait(); }

// ---- receiver library

// Between the receiver's event queue (read by a thread of its own, since reading
// blocks) and the task. Bounded like the receiver's own queue: video data that does
// not fit is dropped; flush, connect and disconnect events always go in, so the
// stream's resets are never lost.
struct ForwardQueue {
    std::mutex mutex;
    std::deque<UxplayEvent> items;
    bool closed = false;
    vb::Notify wake;
};

void forward_events(std::unique_ptr<velmora_mcp::UxplayEvents> events, std::shared_ptr<ForwardQueue> q) {
    for (;;) {
        auto e = events->next();
        {
            std::lock_guard lock(q->mutex);
            if (!e) {
                q->closed = true;
            } else if (e->kind == UxplayEvent::Kind::VideoData && q->items.size() >= kReceiverQueue) {
                continue;
            } else {
                q->items.push_back(std::move(*e));
            }
        }
        q->wake.notify_one();
        if (!e) return;
    }
}

bool has_idr(const NalList& units) {
    for (auto n : units)
        if (!n.empty() && (n[0] & 0x1F) == 5) return true;
    return false;
}

// The keyboard link follows the mirroring client only when that client is the
// connected iPhone: any other device on the network would receive what is typed.
Task<void> autodetect_lectrix(ReceiverScreen& t, const std::string& address) {
    const std::string host = client_host(address);
    std::printf("[ios] lectrix auto-detect: parsed host %s from client_ip\n", vb::quoted_literal(host).c_str());
    if (host.empty()) {
        std::printf("[ios] lectrix auto-detect: no client IP reported, skipping\n");
        co_return;
    }
    if (host.find('.') == std::string::npos) {
        std::printf("[ios] lectrix auto-detect: non-IPv4 address, skipping\n");
        co_return;
    }
    if (!t.phone_ip || *t.phone_ip != host) {
        std::printf("[ios] lectrix auto-detect: %s is not the connected iPhone's address, skipping\n", host.c_str());
        co_return;
    }
    auto store = [slot = t.keyboard, links = t.links, host] {
        std::lock_guard lock(slot->mutex);
        if (slot->client) return false;
        slot->client = links ? links->new_lectrix_client(host, kLectrixPort, std::nullopt) : nullptr;
        return slot->client != nullptr;
    };
    if (!co_await vb::spawn_blocking(std::move(store))) {
        std::printf("[ios] lectrix already configured, keeping existing config\n");
        co_return;
    }
    std::printf("[ios] lectrix auto-configured for %s:%u\n", host.c_str(), unsigned{kLectrixPort});
    std::string json;
    write_lectrix_event(json, host);
    (void)t.channel->send_json(json);
}

Task<void> ffi_loop(std::shared_ptr<ForwardQueue> q, ReceiverScreen& t, Stream& s) {
    std::optional<std::uint64_t> time_base;
    std::deque<UxplayEvent> batch;
    for (;;) {
        bool closed = false;
        {
            std::lock_guard lock(q->mutex);
            batch.swap(q->items);
            closed = q->closed;
        }
        if (batch.empty()) {
            if (closed) co_return;
            co_await q->wake.notified();
            continue;
        }
        for (auto& e : batch) {
            switch (e.kind) {
            case UxplayEvent::Kind::VideoData: {
                s.detect(e.data, false);
                split_nals(e.data, s.units);
                const bool key = has_idr(s.units);
                if (!s.key_seen && !key) break;  // dropped: it starts no time base either
                if (!time_base) time_base = e.time;
                const std::uint64_t ts = e.time >= *time_base ? (e.time - *time_base) / 1000 : 0;
                s.forward(e.data, key, ts);
                break;
            }
            case UxplayEvent::Kind::VideoFlush:
                s.key_seen = false;
                time_base.reset();
                break;
            case UxplayEvent::Kind::VideoSize: break;
            case UxplayEvent::Kind::VideoCodec:
                if (e.code != 0) std::fprintf(stderr, "[ios] unexpected mirror codec %d\n", static_cast<int>(e.code));
                break;
            case UxplayEvent::Kind::Connected: {
                const std::string name = e.texts.size() > 0 ? e.texts[0] : std::string();
                const std::string address = e.texts.size() > 1 ? e.texts[1] : std::string();
                std::printf("[ios] mirroring client connected: %s (raw client_ip: %s)\n",
                            vb::quoted_literal(name).c_str(), vb::quoted_literal(address).c_str());
                co_await autodetect_lectrix(t, address);
                break;
            }
            case UxplayEvent::Kind::Disconnected:
                std::printf("[ios] mirroring client disconnected\n");
                s.key_seen = false;
                time_base.reset();
                break;
            case UxplayEvent::Kind::Log:
                std::printf("[uxplay] %s\n", e.texts.empty() ? "" : e.texts[0].c_str());
                break;
            }
        }
        std::fflush(stdout);
        batch.clear();
    }
}

}  // namespace

Task<void> stream_ios_video_tunnel(TunnelScreen t) {
    Stream s(*t.channel);
    auto ex = co_await asio::this_coro::executor;
    (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, tunnel_loop(t.frames, s), asio::deferred),
                                                          asio::co_spawn(ex, t.stop->notified(), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    send_disconnected(*t.channel, "disconnected");
    t.frames = tunnel::FrameReceiver{};
    if (auto mine = co_await take_own(t.slot, t.stop); mine && mine->tunnel_handle) mine->tunnel_handle->stop();
}

Task<void> stream_ios_video(ProcessScreen t) {
    Stream s(*t.channel);
    auto ex = co_await asio::this_coro::executor;
    auto [order, loop_error, failure, wait_error, stop_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, rtp_loop(t.socket, s), asio::deferred),
                                                         asio::co_spawn(ex, wait_process(*t.process), asio::deferred),
                                                         asio::co_spawn(ex, t.stop->notified(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)wait_error;
    (void)stop_error;
    std::string reason = "disconnected";
    if (order[0] == 0) reason = loop_error ? std::string("video task failed") : failure;
    else if (order[0] == 1) reason = "uxplay exited";
    if (t.process->start_kill()) co_await t.process->wait();
    send_disconnected(*t.channel, reason);
    boost::system::error_code ignored;
    t.socket.close(ignored);
    auto mine = co_await take_own(t.slot, t.stop);
}

Task<void> stream_ios_video_ffi(ReceiverScreen t) {
    Stream s(*t.channel);
    auto q = std::make_shared<ForwardQueue>();
    // The thread ends when the receiver's queue closes, which its release does.
    std::string reason = "disconnected";
    bool forwarding = true;
    try {
        std::thread(forward_events, std::move(t.events), q).detach();
    } catch (const std::system_error& e) {
        // Without it no event can arrive: the session ends as if the stream had.
        reason = std::string("cannot start the receiver's event thread: ") + e.what();
        forwarding = false;
    }
    if (forwarding) {
        auto ex = co_await asio::this_coro::executor;
        (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, ffi_loop(q, t, s), asio::deferred),
                                                              asio::co_spawn(ex, t.stop->notified(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    send_disconnected(*t.channel, reason);
    auto mine = co_await take_own(t.slot, t.stop);
    if (mine && mine->receiver) {
        const auto started = std::chrono::steady_clock::now();
        auto release = [receiver = std::move(mine->receiver)]() mutable { receiver.reset(); };
        try {
            co_await vb::spawn_blocking(std::move(release));
        } catch (...) {
        }
        std::fprintf(stderr, "[ios-connect] [%s] stream task cleanup, uxplay.stop: %s\n", log_clock_ts().c_str(),
                     vb::duration_text(std::chrono::steady_clock::now() - started).c_str());
    }
}

}  // namespace app_lib::ios_video
