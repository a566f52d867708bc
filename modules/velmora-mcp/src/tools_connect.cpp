// Which phone the agent drives. Under the desktop shell a connect asks the console to
// connect the phone, the way a user would, and adopts the console's connection;
// without a console the agent opens its own: a scrcpy server kept to a trickle of
// video on Android, the Bluetooth bridge and an AirPlay receiver for an iPhone.

#include "velmora_mcp/server.hpp"

#include "device_ops.hpp"

#include "velmora_core/adb.hpp"
#include "velmora_core/control.hpp"
#include "velmora_core/scrcpy.hpp"
#include "velmora_core/scrcpy_server_file.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_device/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace velmora_mcp {

namespace asio = velmora_base::asio;
namespace fs = std::filesystem;
namespace scrcpy = velmora_core::scrcpy;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using velmora_device::kLectrixPort;

// The agent's own session only feeds input; its video is read and thrown away, so it
// asks for as little of it as the server allows.
scrcpy::StreamSettings agent_stream_settings() {
    scrcpy::StreamSettings s;
    s.max_size = 0;
    s.max_fps = 1;
    s.video_bit_rate = 500000;
    s.video_codec = "h264";
    s.audio = false;
    return s;
}

// The configured file, else the one beside the program or in its "resources" folder;
// where none is, the place the program looks in last, for the check to name.
fs::path scrcpy_server_file(const std::optional<std::string>& configured) {
    if (configured) return fs::path(*configured);
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path("resources") / scrcpy::server_file_name;
    const auto beside = exe.parent_path() / scrcpy::server_file_name;
    if (fs::exists(beside, ec)) return beside;
    return exe.parent_path() / "resources" / scrcpy::server_file_name;
}

// Reads and drops the video of the agent's own session with one reused buffer, so
// the server never blocks on a full socket; ends on the stop, end of stream or error.
Task<void> drain_video(asio::ip::tcp::socket video, velmora_base::CancellationToken ended) {
    std::array<std::uint8_t, 8192> buffer;
    for (;;) {
        auto which = co_await velmora_base::on_own_strand(
            ended.cancelled() || video.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 0) break;
        auto [ec, n] = std::get<1>(which);
        if (ec) break;
    }
    boost::system::error_code ignored;
    video.close(ignored);
}

// The stop tasks of the agent's own Android sessions, by their session's stop signal.
// Whoever ends such a session waits for its task: a connect that starts a new server
// on the same phone right away must not have it killed by the old session's late
// clean-up.
struct OwnServerStops {
    std::mutex mutex;
    std::map<const velmora_base::Notify*, velmora_base::CancellationToken> done;
};

OwnServerStops& own_server_stops() {
    static OwnServerStops stops;
    return stops;
}

// How long an ending session's clean-up may take before the caller goes on anyway:
// two adb runs and the reaping of a killed child.
constexpr auto kOwnStopWait = std::chrono::seconds(15);

// Ends the agent's own server on the phone and the adb child that hosts it.
Task<void> stop_own_server(std::shared_ptr<velmora_base::Child> child, std::string serial, std::uint16_t port,
                           velmora_base::CancellationToken ended, const velmora_base::Notify* key,
                           velmora_base::CancellationToken done) {
    co_await ended.cancelled();
    co_await scrcpy::stop_server(serial, port);
    child->kill();
    try {
        (void)co_await child->wait();
    } catch (const std::exception&) {
    }
    {
        auto& stops = own_server_stops();
        std::lock_guard lock(stops.mutex);
        stops.done.erase(key);
    }
    done.cancel();
}

// Raises the stop signal of an ending Android session; for the agent's own session
// also ends the server on the phone and waits for the session's clean-up.
Task<void> end_session(const Session& old, std::uint16_t port) {
    if (old.stop) old.stop->notify_one();
    if (!old.owns_server) co_return;
    co_await scrcpy::stop_server(old.serial, port);
    std::optional<velmora_base::CancellationToken> done;
    {
        auto& stops = own_server_stops();
        std::lock_guard lock(stops.mutex);
        if (auto it = stops.done.find(old.stop.get()); it != stops.done.end()) done = it->second;
    }
    if (done) (void)co_await velmora_base::with_timeout(done->cancelled(), kOwnStopWait);
}

// The session's stop signal wakes one waiter; both background tasks must end, so
// this one waiter passes it on to all of them.
Task<void> broadcast_stop(std::shared_ptr<velmora_base::Notify> stop, velmora_base::CancellationToken ended) {
    co_await stop->notified();
    ended.cancel();
}

// Watches the receiver for the iPhone that mirrors to it and points the keyboard-app
// client at that iPhone. Only the phone being connected is trusted: any device on
// the network can mirror to the receiver, and the keyboard app is where typed text
// goes.
void receiver_events(std::unique_ptr<UxplayEvents> events, SharedKeyboardSlot slot,
                     std::shared_ptr<IosLinks> links, std::optional<std::string> phone_address) {
    while (auto event = events->next()) {
        // The second text of a Connected event is the mirroring client's address.
        if (event->kind != UxplayEvent::Kind::Connected || event->texts.size() < 2) continue;
        const auto host = velmora_device::client_host(event->texts[1]);
        if (host.find('.') == std::string::npos) continue;
        if (!phone_address || *phone_address != host) {
            std::cerr << "[uxplay] mirroring peer " << host << " is not the connected iPhone ("
                      << phone_address.value_or("no network address") << "); keyboard app not set up\n";
            continue;
        }
        std::lock_guard lock(slot->mutex);
        if (!slot->client) slot->client = links->new_lectrix_client(host, kLectrixPort);
    }
}

}  // namespace

Task<void> stop_ios_session(IosSession session) {
    if (session.stop) session.stop->notify_one();
    if (session.receiver) {
        // Stopping the receiver blocks until its threads have ended.
        auto holder = std::make_shared<std::unique_ptr<AirplayReceiver>>(std::move(session.receiver));
        try {
            auto release = [holder] { holder->reset(); };  // named: see spawn_blocking
            co_await velmora_base::spawn_blocking(std::move(release));
        } catch (const std::exception&) {
        }
    }
    if (session.receiver_process && session.receiver_process->start_kill()) {
        try {
            co_await session.receiver_process->wait();
        } catch (const std::exception&) {
        }
    }
}

namespace {

// Ends the agent's Android session, if any. Only a server the agent started is
// stopped: an adopted one is the console's, still mirroring.
Task<void> end_android(VelmoraMcp& m) {
    auto guard = co_await m.android_session->mutex.lock();
    if (!m.android_session->value) co_return;
    Session old = std::move(*m.android_session->value);
    m.android_session->value.reset();
    co_await end_session(old, m.scrcpy_port);
}

}  // namespace

Task<void> release_agent_sessions(Shared& shared, std::uint16_t scrcpy_port) {
    {
        auto guard = co_await shared.android_session->mutex.lock();
        if (shared.android_session->value) {
            Session old = std::move(*shared.android_session->value);
            shared.android_session->value.reset();
            co_await end_session(old, scrcpy_port);
        }
    }
    auto guard = co_await shared.ios_session->mutex.lock();
    if (!shared.ios_session->value) co_return;
    IosSession old = std::move(*shared.ios_session->value);
    shared.ios_session->value.reset();
    co_await stop_ios_session(std::move(old));
}

namespace {

Task<void> end_ios(VelmoraMcp& m) {
    auto guard = co_await m.ios_session->mutex.lock();
    if (!m.ios_session->value) co_return;
    IosSession old = std::move(*m.ios_session->value);
    m.ios_session->value.reset();
    co_await stop_ios_session(std::move(old));
}

Task<ToolOutcome> standalone_android(VelmoraMcp& m, std::string serial, std::string server_file) {
    auto started = co_await scrcpy::start_server(serial, fs::path(server_file), agent_stream_settings(), m.scrcpy_port);
    if (!started) co_return ToolOutcome::failure("Failed to start scrcpy: " + started.error());
    auto ex = co_await asio::this_coro::executor;
    auto control = std::make_shared<velmora_core::control::ControlStream>(std::move(started->control));
    auto stop = std::make_shared<velmora_base::Notify>(ex);
    velmora_base::CancellationToken ended;
    velmora_base::CancellationToken done;
    {
        auto& stops = own_server_stops();
        std::lock_guard lock(stops.mutex);
        stops.done.insert_or_assign(stop.get(), done);
    }
    velmora_base::spawn_detached(ex, broadcast_stop(stop, ended), "mcp");
    velmora_base::spawn_detached(ex, drain_video(std::move(started->video), ended), "mcp");
    velmora_base::spawn_detached(
        ex,
        stop_own_server(std::make_shared<velmora_base::Child>(std::move(started->server)), serial, started->port,
                        ended, stop.get(), done),
        "mcp");
    const ScreenSize size{started->width, started->height};
    {
        auto guard = co_await m.android_session->mutex.lock();
        m.android_session->value.reset();
        m.android_session->value.emplace(Session{serial, control, stop, size, true});
    }
    co_return ToolOutcome::answer("Connected to " + serial + " (" + std::to_string(size.width) + "x" +
                                  std::to_string(size.height) + ")");
}

Task<ToolOutcome> standalone_ios(VelmoraMcp& m, std::string udid, std::shared_ptr<velmora_base::Notify> stop) {
    auto links = m.ios.links;
    // No bridge is no failure: the session is view-only.
    auto found = co_await velmora_device::detect_bridge(links, velmora_device::named_bridge_port());
    std::shared_ptr<HidBridge> bridge = found ? found->bridge : nullptr;

    IosSession session{udid, stop, nullptr, nullptr, bridge, nullptr};
    auto receiver = velmora_device::start_receiver(*links, co_await asio::this_coro::executor);
    if (!receiver && receiver.error().kind == velmora_base::FailureKind::receiver_running) {
        // The console's receiver already runs in this process: the user mirrors to
        // it, and it stays the console's.
        {
            auto guard = co_await m.ios_session->mutex.lock();
            m.ios_session->value.reset();
            m.ios_session->value.emplace(std::move(session));
        }
        co_return ToolOutcome::answer(
            "Connected to iOS device " + udid +
            (bridge ? " (reusing the AirPlay receiver already running in the host app; controllable via the "
                      "BLE-HID bridge)."
                    : " (reusing the AirPlay receiver already running in the host app; view-only)."));
    }
    if (!receiver) co_return ToolOutcome::failure(std::move(receiver.error()));
    std::optional<velmora_device::RtpSocket> rtp;
    if (auto* started = std::get_if<StartedReceiver>(&*receiver)) {
        std::optional<std::string> phone_address;
        for (const auto& d : co_await m.ios.devices->list_devices())
            if (d.udid == udid) phone_address = d.network_ip;
        std::thread(receiver_events, std::move(started->events), m.keyboard_client, links, std::move(phone_address))
            .detach();
        session.receiver = std::move(started->receiver);
    } else {
        auto& spawned = std::get<velmora_device::SpawnedReceiver>(*receiver);
        rtp.emplace(std::move(spawned.rtp));
        session.receiver_process = std::move(spawned.process);
    }
    {
        auto guard = co_await m.ios_session->mutex.lock();
        m.ios_session->value.reset();
        m.ios_session->value.emplace(std::move(session));
    }
    // The port only told the receiver where to send video the agent does not read.
    rtp.reset();
    if (bridge)
        co_return ToolOutcome::answer("Connected to iOS device " + udid +
                                      " (controllable via the BLE-HID bridge). Ask the user to start AirPlay mirroring "
                                      "from the iPhone Control Center to \"Velmora\". Make sure the iPhone is paired "
                                      "with the bridge over Bluetooth.");
    co_return ToolOutcome::answer("Connected to iOS device " + udid +
                                  " (view-only). Ask the user to start AirPlay mirroring from the iPhone Control Center "
                                  "to \"Velmora\". velmora_take_screenshot works; input tools need the BLE-HID bridge "
                                  "(not detected).");
}

template <class H>
bool shows(const ConsoleView<H>& view, const std::string& id) {
    if (!view.handle) return false;
    if constexpr (std::is_same_v<H, AndroidHandle>) return view.handle->serial == id;
    else return view.handle->udid == id;
}

// What came of asking the console: its session, the text of its failed connect, or
// neither in time.
template <class H>
struct ConsoleAnswer {
    std::optional<H> handle;
    std::optional<std::string> failure;
};

// Asks the console to connect `id` unless it already shows it, then waits for its
// session. A failure the console notes for `id` after the ask ends the wait at once.
template <class H>
Task<ConsoleAnswer<H>> through_console(VelmoraMcp& m, const std::function<ConsoleView<H>()>& current,
                                       const std::function<void(const std::string&)>& ask, const std::string& id) {
    auto failure_after = [&m, &id](std::uint64_t before) -> std::optional<std::string> {
        if (!m.hooks.last_connect_failure) return std::nullopt;
        auto f = m.hooks.last_connect_failure();
        if (f && f->number > before && f->id == id) return f->text;
        return std::nullopt;
    };
    std::uint64_t before = 0;
    if (m.hooks.last_connect_failure)
        if (auto f = m.hooks.last_connect_failure()) before = f->number;
    if (!shows(current(), id) && ask) ask(id);
    const auto deadline = std::chrono::steady_clock::now() + m.host_connect_wait;
    for (;;) {
        auto view = current();
        if (shows(view, id)) co_return ConsoleAnswer<H>{std::move(*view.handle), std::nullopt};
        if (auto failed = failure_after(before)) co_return ConsoleAnswer<H>{std::nullopt, std::move(failed)};
        if (std::chrono::steady_clock::now() > deadline) co_return ConsoleAnswer<H>{};
        co_await velmora_base::sleep_for(m.host_connect_poll);
    }
}

// Refuses a serial that adb does not list, so the console is not asked for a phone it
// cannot show. A list adb cannot give refuses nothing: the console's connect says why.
Task<std::optional<std::string>> unlisted_serial(const std::string& serial) {
    auto devices = co_await velmora_core::adb::android_devices();
    if (!devices) co_return std::nullopt;
    std::vector<std::string> listed;
    for (const auto& d : *devices) {
        if (d.serial == serial) co_return std::nullopt;
        listed.push_back(d.state == "device" ? d.serial : d.serial + " (" + d.state + ")");
    }
    co_return "device " + serial + " is not connected (adb devices lists: " +
        (listed.empty() ? std::string("none") : velmora_base::join(listed, ", ")) + ")";
}

Task<ToolOutcome> connect_ios(VelmoraMcp& m, std::string udid) {
    co_await end_android(m);
    co_await end_ios(m);
    auto reachable = co_await m.ios.devices->provider_for(udid);
    if (!reachable) co_return ToolOutcome::failure("iOS device not available: " + reachable.error());
    auto ex = co_await asio::this_coro::executor;
    auto stop = std::make_shared<velmora_base::Notify>(ex);
    if (!m.hooks.current_ios) co_return co_await standalone_ios(m, udid, stop);

    auto answer = co_await through_console<IosHandle>(m, m.hooks.current_ios, m.hooks.ask_connect_ios, udid);
    if (answer.failure)
        co_return ToolOutcome::failure("The host app could not connect to iOS device " + udid + ": " + *answer.failure);
    auto& handle = answer.handle;
    if (!handle)
        co_return ToolOutcome::failure("The host app did not connect to iOS device " + udid +
                                       " in time; is the Velmora window open?");
    const std::string transport = handle->tunnel_handle ? "controllable via the USB tunnel"
                                  : handle->bridge      ? "controllable via the BLE-HID bridge"
                                                        : "view-only - no input transport detected";
    {
        auto guard = co_await m.ios_session->mutex.lock();
        m.ios_session->value.reset();
        m.ios_session->value.emplace(IosSession{udid, stop, nullptr, nullptr, handle->bridge, handle->tunnel_handle});
    }
    co_return ToolOutcome::answer("Connected to iOS device " + udid + " through the host app (its window is mirroring; " +
                                  transport +
                                  "). Ask the user to start AirPlay mirroring from the iPhone Control Center if the "
                                  "window shows no video.");
}

}  // namespace

Task<ToolOutcome> VelmoraMcp::velmora_connect_device(ConnectParams p) {
    // A connect always ends a disconnect's hold first, whatever follows, so the agent
    // goes back to following the console even when the connect itself cannot run.
    detached->store(false);
    if (p.platform == "ios") co_return co_await connect_ios(*this, p.serial);

    // Unless the console already mirrors the phone, a server is about to be pushed:
    // the file is checked first (it runs on the phone with shell rights), and a phone
    // adb does not list is refused before the console is asked to wait for it.
    if (!hooks.current_android || !shows(hooks.current_android(), p.serial)) {
        const auto server_file = scrcpy_server_file(scrcpy_server);
        if (auto checked = scrcpy::check_server_file(server_file); !checked)
            co_return ToolOutcome::failure(checked.error().text);
        if (hooks.current_android) {
            if (auto unlisted = co_await unlisted_serial(p.serial)) co_return ToolOutcome::failure(*unlisted);
        } else {
            co_await end_android(*this);
            co_await end_ios(*this);
            co_return co_await standalone_android(*this, p.serial, velmora_base::lossy_utf8(server_file.string()));
        }
    }
    co_await end_android(*this);
    co_await end_ios(*this);

    auto ex = co_await asio::this_coro::executor;
    auto stop = std::make_shared<velmora_base::Notify>(ex);
    auto answer = co_await through_console<AndroidHandle>(*this, hooks.current_android, hooks.ask_connect_android,
                                                          p.serial);
    if (answer.failure)
        co_return ToolOutcome::failure("The host app could not connect to Android device " + p.serial + ": " +
                                       *answer.failure);
    auto& handle = answer.handle;
    if (!handle)
        co_return ToolOutcome::failure("The host app did not connect to Android device " + p.serial +
                                       " in time; is the Velmora window open?");
    {
        auto guard = co_await android_session->mutex.lock();
        android_session->value.reset();
        android_session->value.emplace(Session{p.serial, handle->control, stop, handle->size, false});
    }
    co_return ToolOutcome::answer("Connected to " + p.serial + " (" + std::to_string(handle->size.width) + "x" +
                                  std::to_string(handle->size.height) +
                                  ") through the host app (its window is mirroring the device)");
}

Task<ToolOutcome> VelmoraMcp::velmora_disconnect_device() {
    // Let go of the device and stop following the console until the next connect.
    detached->store(true);
    auto android_guard = co_await android_session->mutex.lock();
    if (android_session->value) {
        Session session = std::move(*android_session->value);
        android_session->value.reset();
        // The agent's own server ends on the phone; the console's keeps mirroring.
        co_await end_session(session, scrcpy_port);
        co_return ToolOutcome::answer("Disconnected from " + session.serial +
                                      (session.owns_server ? "" : " (host app keeps mirroring)"));
    }
    auto ios_guard = co_await ios_session->mutex.lock();
    if (!ios_session->value) co_return ToolOutcome::failure("No device connected");
    IosSession session = std::move(*ios_session->value);
    ios_session->value.reset();
    std::string udid = session.udid;
    co_await stop_ios_session(std::move(session));
    co_return ToolOutcome::answer("Disconnected from iOS device " + udid);
}

}  // namespace velmora_mcp
