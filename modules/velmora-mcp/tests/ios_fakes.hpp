/*
 * Records what the agent's tools do to an iPhone and plays back scripted answers. The fakes of one
 * test write to one shared `Journal`, so a test can check the order of calls across tunnel,
 * bridge, keyboard app and receiver. `FakeIosServices` creates the link objects with its journal,
 * and its public fields choose success or failure before the tools run. A started receiver and its
 * event reader share one `EventChannel`: the test pushes events, the reader blocks for them, and
 * destroying the receiver ends the reading.
 */
#pragma once
// Recording stand-ins for the iPhone objects the agent's tools drive: a tunnel that
// notes every input, a bridge link that notes every line and answers from a script,
// a keyboard-app client, a receiver with a scripted event channel, and device
// services that hand these out. They are only what the tools see of those objects.

#include "ios_default_fakes.hpp"
#include "velmora_mcp/ios_services.hpp"
#include "velmora_mcp/server.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora_mcp_testing {

using namespace velmora_mcp;

// Everything the fakes of one test saw, in order, shared with the fakes.
struct Journal {
    // Guards `entries`, which fakes may write from different threads. Tests should read through
    // `all` instead of touching the vector.
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
    }
    // Returns a copy made under the lock, so the caller can compare it at leisure while fakes go
    // on writing.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// Turns an input into the line that tests compare: a tap at a half and a quarter becomes "tunnel
// tap 0.5000,0.2500". The last branch takes whatever is left for a button, so a new kind of
// `TunnelInput` needs its own branch, or `std::get` throws.
inline std::string describe(const TunnelInput& in) {
    namespace i = velmora_ios::tunnel::input;
    // Enough for the numeric formats. Texts and button names have no length limit and are returned
    // as strings without passing through the buffer, where `snprintf` would cut them.
    char buf[256];
    if (auto* t = std::get_if<i::Tap>(&in)) {
        std::snprintf(buf, sizeof buf, "tunnel tap %.4f,%.4f", t->x, t->y);
    } else if (auto* t = std::get_if<i::Touch>(&in)) {
        std::snprintf(buf, sizeof buf, "tunnel touch %d %.4f,%.4f", static_cast<int>(t->phase), t->x, t->y);
    } else if (auto* s = std::get_if<i::Swipe>(&in)) {
        std::snprintf(buf, sizeof buf, "tunnel swipe %.4f,%.4f,%.4f,%.4f,%llu", s->x1, s->y1, s->x2, s->y2,
                      static_cast<unsigned long long>(s->ms));
    } else if (auto* s = std::get_if<i::Scroll>(&in)) {
        std::snprintf(buf, sizeof buf, "tunnel scroll %g,%g", s->dx, s->dy);
    } else if (auto* k = std::get_if<i::Key>(&in)) {
        std::snprintf(buf, sizeof buf, "tunnel key 0x%llx", static_cast<unsigned long long>(k->usage));
    } else if (auto* t = std::get_if<i::Text>(&in)) {
        return "tunnel text " + t->text;
    } else {
        return "tunnel button " + std::get<i::Button>(in).name;
    }
    return buf;
}

class FakeTunnel : public TunnelHandle {
public:
    explicit FakeTunnel(std::shared_ptr<Journal> j, bool ready = true) : journal(std::move(j)), ready(ready) {}
    bool input_ready() const override { return ready; }
    std::optional<std::chrono::milliseconds> frame_age() const override { return age; }
    velmora_base::Task<std::expected<void, std::string>> input(TunnelInput in) override {
        // Noted before the failure is considered, so a refused input still shows in the journal.
        // That is how a test can prove that an input was tried once and not sent by another road.
        journal->add(describe(in));
        if (fail) co_return std::unexpected(*fail);
        co_return std::expected<void, std::string>{};
    }
    std::shared_ptr<Journal> journal;
    bool ready;
    // Empty until a test sets it, which tells the tools that there is no frame whose age could be
    // given.
    std::optional<std::chrono::milliseconds> age;
    // While set, each input fails with this text; it is not used up by the first failure.
    std::optional<std::string> fail;
};

class FakeHid : public HidSession {
public:
    explicit FakeHid(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    std::expected<std::string, std::string> send(std::string_view line) override {
        // The journal's own lock is released again before `mutex` is taken, so the two are never
        // held together.
        journal->add("bridge " + std::string(line));
        std::lock_guard lock(mutex);
        // Scripted replies are used up in order, one for each line sent. Once they run out, the
        // bridge answers "OK", so a test scripts only the replies it cares about.
        if (replies.empty()) return std::string("OK");
        auto r = replies.front();
        replies.pop_front();
        return r;
    }
    std::shared_ptr<Journal> journal;
    std::mutex mutex;
    // A value is a line from the bridge, which may itself report an error such as "ERR BUSY"; an
    // unexpected entry means that the link failed.
    std::deque<std::expected<std::string, std::string>> replies;
};

class FakeLectrix : public LectrixClient {
public:
    explicit FakeLectrix(std::shared_ptr<Journal> j, std::string host = "") : journal(std::move(j)), host(std::move(host)) {}
    bool connected() const override { return is_connected; }
    // A scripted error leaves `is_connected` false, so a further attempt is journaled and fails
    // again. Sending text does not check the connection; tests see the right order from the
    // journal.
    std::expected<void, std::string> connect() override {
        journal->add("lectrix connect");
        if (connect_error) return std::unexpected(*connect_error);
        is_connected = true;
        return {};
    }
    std::expected<void, std::string> send_text(std::string_view text) override {
        journal->add("lectrix text " + std::string(text));
        return {};
    }
    std::expected<void, std::string> enter() override {
        journal->add("lectrix enter");
        return {};
    }
    void set_port(std::uint16_t port) override { journal->add("lectrix port " + std::to_string(port)); }
    std::shared_ptr<Journal> journal;
    std::string host;
    bool is_connected = false;
    std::optional<std::string> connect_error;
};

// A receiver's event channel fed by the test; closed when the receiver goes.
struct EventChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<UxplayEvent> queue;
    bool closed = false;
    std::size_t calls = 0;  // how often the reader asked for an event

    // The lock is dropped before the notification, so a woken reader does not run straight into a
    // mutex that is still held.
    void push(UxplayEvent e) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(e));
        }
        cv.notify_all();
    }
    // Leaves queued events in place: a reader still receives them before it sees the end.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        cv.notify_all();
    }
};

class FakeEvents : public UxplayEvents {
public:
    explicit FakeEvents(std::shared_ptr<EventChannel> c) : channel(std::move(c)) {}
    // Blocks until there is an event or the channel is closed. With one event queued and the
    // channel closed, the first call returns the event and the second returns `nullopt`.
    std::optional<UxplayEvent> next() override {
        std::unique_lock lock(channel->mutex);
        ++channel->calls;
        // Lets a test wait on the same condition variable until the reader has asked again, which
        // shows that the previous event was dealt with. Reader and test share the variable, so
        // waking just one waiter could wake the wrong one.
        channel->cv.notify_all();
        channel->cv.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
        if (channel->queue.empty()) return std::nullopt;
        auto e = std::move(channel->queue.front());
        channel->queue.pop_front();
        return e;
    }
    std::shared_ptr<EventChannel> channel;
};

class FakeReceiver : public AirplayReceiver {
public:
    FakeReceiver(std::shared_ptr<EventChannel> c, std::shared_ptr<Journal> j) : channel(std::move(c)), journal(std::move(j)) {}
    // Closing the channel frees a reader blocked in `next`, which would otherwise wait forever.
    // The entry is written first, so "receiver stopped" is in the journal before the reader can
    // react.
    ~FakeReceiver() override {
        journal->add("receiver stopped");
        channel->close();
    }
    std::shared_ptr<EventChannel> channel;
    std::shared_ptr<Journal> journal;
};

class FakeProcess : public ReceiverProcess {
public:
    explicit FakeProcess(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    bool start_kill() override {
        journal->add("process killed");
        return true;
    }
    // Finishes at once, whether or not the process was killed, so a test never hangs on it.
    velmora_base::Task<void> wait() override { co_return; }
    std::shared_ptr<Journal> journal;
};

// Scripts only devices and links; `lend` supplies default fakes for the other concerns. The flags
// start false, so a test has to switch on each bridge or library it needs.
class FakeIosServices : public DefaultDevices, public DefaultLinks {
public:
    explicit FakeIosServices(std::shared_ptr<Journal> j) : journal(std::move(j)) {}

    velmora_base::Task<std::vector<IosDevice>> list_devices() override { co_return devices; }
    velmora_base::Task<std::expected<void, std::string>> provider_for(std::string udid) override {
        // Noted before `unreachable` is checked, so failed lookups are journaled too.
        journal->add("provider_for " + udid);
        if (unreachable) co_return std::unexpected(std::string("device not found"));
        co_return std::expected<void, std::string>{};
    }

    std::expected<std::unique_ptr<HidSession>, std::string> hid_connect(std::string port) override {
        journal->add("hid_connect " + port);
        if (!bridge_on_port) return std::unexpected(std::string("no bridge answered"));
        return std::make_unique<FakeHid>(journal);
    }
    std::unique_ptr<HidSession> hid_detect_first() override {
        journal->add("hid_detect_first");
        if (!bridge_detected) return nullptr;
        return std::make_unique<FakeHid>(journal);
    }
    bool uxplay_available() override { return library; }
    std::expected<StartedReceiver, velmora_base::Failure> uxplay_start(std::string name, std::int32_t fps) override {
        journal->add("uxplay_start " + name + " " + std::to_string(fps));
        if (start_error) return std::unexpected(*start_error);
        // Both halves get the same channel, which ties the end of the events to the receiver's
        // lifetime. Nothing reopens a closed channel, so a test that needs a second live receiver
        // must put a new one in `events`.
        return StartedReceiver{std::make_unique<FakeReceiver>(events, journal), std::make_unique<FakeEvents>(events)};
    }
    std::expected<std::unique_ptr<ReceiverProcess>, velmora_base::Failure> uxplay_spawn(std::uint16_t port, std::string name,
                                                                               std::int32_t fps) override {
        // Records only whether a port was given: 0 is written as "no port" and another number as
        // "port", so expectations do not depend on the number chosen.
        journal->add("uxplay_spawn " + name + " " + std::to_string(fps) + (port ? " port" : " no port"));
        if (spawn_error) return std::unexpected(*spawn_error);
        return std::make_unique<FakeProcess>(journal);
    }
    std::unique_ptr<LectrixClient> new_lectrix_client(std::string host, std::uint16_t port,
                                                      std::optional<std::string>) override {
        journal->add("lectrix client " + host + ":" + std::to_string(port));
        return std::make_unique<FakeLectrix>(journal, host);
    }

    std::shared_ptr<Journal> journal;
    std::vector<IosDevice> devices;
    bool unreachable = false;
    bool bridge_on_port = false;
    bool bridge_detected = false;
    bool library = false;
    std::optional<velmora_base::Failure> start_error;
    std::optional<velmora_base::Failure> spawn_error;
    std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
};

}  // namespace velmora_mcp_testing
