// Adapters from velmora_ios's bridge, receiver and keyboard-app client to the agent
// server's interfaces.

#include "ios_links.hpp"

#include "velmora_ios/lectrix.hpp"
#include "velmora_ios/uxplay.hpp"
#include "velmora_ios/uxplay_ffi.hpp"

#include "velmora_base/process.hpp"

namespace velmora_mcp::ios_links {

namespace ffi = velmora_ios::uxplay_ffi;

namespace {

// Owns the connected session by value, so the link lives exactly as long as this adapter and the
// server needs only the interface pointer.
class BridgeSession final : public HidSession {
public:
    explicit BridgeSession(velmora_ios::hid::HidSession s) : s_(std::move(s)) {}
    std::expected<std::string, std::string> send(std::string_view line) override { return s_.send(line); }
    std::string port() const override { return s_.port(); }

private:
    velmora_ios::hid::HidSession s_;
};

// Ties the library's run to the object's lifetime: there is no stop method on this adapter, so
// whoever holds the pointer ends the receiver by dropping it.
class LibraryReceiver final : public AirplayReceiver {
public:
    explicit LibraryReceiver(ffi::UxplaySession s) : s_(std::move(s)) {}
    ~LibraryReceiver() override { s_.stop(); }

private:
    ffi::UxplaySession s_;
};

// Visitor for one library event. Each overload takes its event as an rvalue, so texts and video
// data are moved across, not copied. std::visit needs an overload that accepts every alternative
// of the variant, so an event type added on the library side without one here stops the build.
struct ToServerEvent {
    UxplayEvent operator()(ffi::VideoData&& v) const {
        return {.kind = UxplayEvent::Kind::VideoData, .texts = {}, .data = std::move(v.data), .time = v.timestamp};
    }
    UxplayEvent operator()(ffi::Flush&&) const { return {UxplayEvent::Kind::VideoFlush, {}}; }
    UxplayEvent operator()(ffi::Size&&) const { return {UxplayEvent::Kind::VideoSize, {}}; }
    UxplayEvent operator()(ffi::Codec&& c) const {
        return {.kind = UxplayEvent::Kind::VideoCodec, .texts = {}, .data = {}, .time = 0, .code = c.codec};
    }
    // The three texts travel by position, so a reader of texts has to rely on this order: text1,
    // text2, text3.
    UxplayEvent operator()(ffi::Connected&& c) const {
        return {UxplayEvent::Kind::Connected, {std::move(c.text1), std::move(c.text2), std::move(c.text3)}};
    }
    UxplayEvent operator()(ffi::Disconnected&&) const { return {UxplayEvent::Kind::Disconnected, {}}; }
    UxplayEvent operator()(ffi::Log&& l) const { return {UxplayEvent::Kind::Log, {std::move(l.text)}}; }
};

class LibraryEvents final : public UxplayEvents {
public:
    explicit LibraryEvents(ffi::UxplayEvents channel) : channel_(std::move(channel)) {}
    // Hands on one event per call. When recv yields nothing, the caller gets nullopt, which is how
    // it learns that there is no event to map.
    std::optional<UxplayEvent> next() override {
        auto e = channel_->recv();
        if (!e) return std::nullopt;
        return std::visit(ToServerEvent{}, std::move(*e));
    }

private:
    ffi::UxplayEvents channel_;
};

class ExecutableReceiver final : public ReceiverProcess {
public:
    explicit ExecutableReceiver(velmora_ios::uxplay::UxplayProcess p) : p_(std::move(p)) {}
    // Only asks the child to end and reports true whatever state it was in; the exit itself is
    // seen by awaiting wait().
    bool start_kill() override {
        p_.child().kill();
        return true;
    }
    // The exit result is dropped on purpose of the interface: the caller learns that the process
    // has ended, not how.
    Task<void> wait() override { (void)co_await p_.child().wait(); }

private:
    velmora_ios::uxplay::UxplayProcess p_;
};

// Keeps its own copy of the PIN because a change of port builds a whole new inner client, which
// needs the PIN again.
class KeyboardClient final : public LectrixClient {
public:
    // pin_ is declared before c_ and so is initialised first; c_ is built from pin_, not from the
    // moved-from parameter. Swapping the two fields would hand the inner client a PIN that does
    // not exist yet.
    KeyboardClient(std::string host, std::uint16_t port, std::optional<std::string> pin)
        : pin_(std::move(pin)), c_(std::make_unique<velmora_ios::lectrix::LectrixClient>(std::move(host), port, pin_)) {}
    bool connected() const override { return c_->connected(); }
    std::expected<void, std::string> connect() override { return c_->connect(); }
    std::expected<void, std::string> send_text(std::string_view text) override { return c_->send_text(text); }
    std::expected<void, std::string> enter() override { return c_->enter(); }
    // The same port leaves the client and its connection alone. Another port replaces the client,
    // so connect() is needed again before sending. The new client is fully built before the
    // assignment drops the old one, which is why the host can still be read from c_.
    void set_port(std::uint16_t port) override {
        if (port == c_->port()) return;
        c_ = std::make_unique<velmora_ios::lectrix::LectrixClient>(c_->host(), port, pin_);
    }

private:
    std::optional<std::string> pin_;
    std::unique_ptr<velmora_ios::lectrix::LectrixClient> c_;
};

}  // namespace

std::expected<std::unique_ptr<HidSession>, std::string> hid_connect(std::string port,
                                                                    const velmora_ios::hid::LinkKeys& keys) {
    auto s = velmora_ios::hid::HidSession::connect(std::move(port), keys);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::make_unique<BridgeSession>(std::move(*s));
}

// Having found no bridge is not an error here, so the answer is a null pointer without a reason;
// hid_connect is the call that explains a failure.
std::unique_ptr<HidSession> hid_detect_first(const velmora_ios::hid::LinkKeys& keys) {
    auto s = velmora_ios::hid::detect_first(keys);
    if (!s) return nullptr;
    return std::make_unique<BridgeSession>(std::move(*s));
}

bool uxplay_available() { return ffi::available(); }

std::expected<StartedReceiver, velmora_base::Failure> uxplay_start(std::string name, std::int32_t fps) {
    auto s = ffi::UxplaySession::start(name, fps);
    if (!s) return std::unexpected(std::move(s.error()));
    // The event channel has to be taken before the next line moves the session into its adapter;
    // after that move, s no longer holds the running session.
    auto events = std::make_unique<LibraryEvents>(s->events());
    return StartedReceiver{std::make_unique<LibraryReceiver>(std::move(*s)), std::move(events)};
}

// A negative rate is raised to 0 before the cast: -5 becomes 0, where a bare cast to unsigned
// would give 4294967291.
std::expected<std::unique_ptr<ReceiverProcess>, velmora_base::Failure> uxplay_spawn(std::uint16_t port, std::string name,
                                                                          std::int32_t fps) {
    // The executable takes the rate as an unsigned number; the callers pass 60.
    auto p = velmora_ios::uxplay::UxplayProcess::spawn(port, name, static_cast<std::uint32_t>(std::max(fps, 0)));
    if (!p) return std::unexpected(std::move(p.error()));
    return std::make_unique<ExecutableReceiver>(std::move(*p));
}

std::unique_ptr<LectrixClient> new_lectrix_client(std::string host, std::uint16_t port,
                                                  std::optional<std::string> pin) {
    return std::make_unique<KeyboardClient>(std::move(host), port, std::move(pin));
}

}  // namespace velmora_mcp::ios_links
