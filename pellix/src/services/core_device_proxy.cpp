/*
 * Opens a CDTunnel over a byte stream and runs a software TCP stack on top of it. The handshake
 * exchanges one framed JSON message each way and yields the addresses, MTU and port;
 * create_software_tunnel checks the addresses and MTU, then gives the stream to the stack wrapped
 * as a carrier. Connections opened on that stack are wrapped again as ordinary read-write streams,
 * with their errors translated on the way. Ownership of the stream moves forward at each stage, so
 * a proxy can start one stack and is used up by it.
 */
#include "pellix/services/core_device_proxy.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <velmora_base/byte_order.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <mutex>
#include <optional>

namespace pellix::services::core_device_proxy {
namespace {

// Opens the request and the reply alike. Its eight characters must match the size of the magic
// buffer in handshake.
constexpr std::string_view kMagic = "CDTunnel";
// Keys in ascending byte order put "mtu" first, as the device expects.
constexpr std::string_view kRequestBody = R"({"mtu":16000,"type":"clientHandshakeRequest"})";

// A view, not a copy: the text has to outlive the span. The constants passed in here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string quoted(const std::string& s) {
    // The debug form quotes texts the way a JSON string would, escapes included.
    return nlohmann::json(s).dump();
}

// Gives null for a missing key and also for a value that is not an object, so lookups can be
// chained without a type check. The pointer refers into the document and lasts no longer than it.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Keeps the low 16 bits, so 70000 becomes 4464. Negative numbers, fractions and texts give
// nothing, which lets the caller's default apply.
std::optional<std::uint16_t> low16(const nlohmann::json* v) {
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint16_t>(v->get<std::uint64_t>() & 0xFFFF);
}

// Each step on the stream runs as a child coroutine bound to a cancellation signal
// that `close` emits: a stream cannot be closed under a pending step, and cancelling
// the step lets the stack's tasks end (the stream goes when the stack does). A step
// costs one coroutine this way; racing it against a cancellation token cost a strand,
// three coroutines and a thrown exception per packet batch.
class ReadWriteCarrier final : public netstack::Carrier {
public:
    explicit ReadWriteCarrier(BoxedReadWrite s) : stream_(std::move(s)), state_(std::make_shared<State>()) {}

    Task<std::size_t> read_some(std::span<std::uint8_t> buf, boost::system::error_code& ec) override {
        auto r = co_await step(stream_->read_some(buf), state_->reading);
        // The outer optional is empty when the carrier was closed, the inner result holds a stream
        // error, and a count of 0 is the end of the stream. The stack sees all three as end of
        // file.
        if (!r || !*r || **r == 0) {
            ec = boost::asio::error::eof;
            co_return 0;
        }
        co_return **r;
    }
    Task<void> write_all(std::span<const std::uint8_t> data, boost::system::error_code& ec) override {
        auto r = co_await step(write_and_flush(data), state_->writing);
        if (!r || !*r) ec = boost::asio::error::broken_pipe;
    }
    void close() override {
        std::lock_guard lock(state_->mutex);
        // Set under the lock, so a step that has not begun yet gives up in its own check.
        state_->closed = true;
        // No executor means no step has passed that check, so there is nothing to cancel. The
        // emission is posted because a cancellation signal may not be used from several threads at
        // once, and the lambda shares the state so that it can still run after the carrier is
        // gone.
        if (state_->ex)
            asio::post(*state_->ex, [s = state_] {
                std::lock_guard lock(s->mutex);
                // Busy is looked at here and not in close, since a step may have ended before this
                // handler got its turn.
                for (Lane* lane : {&s->reading, &s->writing})
                    if (lane->busy) lane->signal.emit(asio::cancellation_type::terminal);
            });
    }

private:
    // One way of the stream: the signal its steps are bound to, and whether one runs.
    // A signal is emitted only under a running step: a finished step's handler stays
    // in the slot, tied to a coroutine that is over, and there is nothing to cancel.
    struct Lane {
        asio::cancellation_signal signal;
        bool busy = false;
    };
    struct State {
        std::mutex mutex;
        bool closed = false;
        // Where the steps run; the signals are emitted there.
        std::optional<asio::any_io_executor> ex;
        // Reading and writing have their own lanes, so one of each can be pending together. Two
        // steps on one lane must not overlap: the second would replace the first one's
        // cancellation handler.
        Lane reading, writing;
    };

    // The step on `lane` has ended, under the lock the emitter takes. Its handler stays
    // in the slot until the next step's replaces it.
    void finished(Lane& lane) {
        std::lock_guard lock(state_->mutex);
        lane.busy = false;
    }

    Task<std::expected<void, IoError>> write_and_flush(std::span<const std::uint8_t> data) {
        auto r = co_await pellix::write_all(*stream_, data);
        if (!r) co_return r;
        co_return co_await stream_->flush();
    }

    // Nothing when the carrier was closed before or during the step.
    template <class T>
    Task<std::optional<T>> step(Task<T> op, Lane& lane) {
        auto ex = co_await asio::this_coro::executor;
        {
            // Testing closed and setting busy under one lock leaves no gap for close: it either
            // comes first and the step never starts, or comes later and finds the lane busy.
            std::lock_guard lock(state_->mutex);
            if (state_->closed) co_return std::nullopt;
            // The first step's executor is kept for both lanes, so later steps are expected to run
            // on the same one.
            if (!state_->ex) state_->ex = ex;
            lane.busy = true;
        }
        try {
            auto done = co_await asio::co_spawn(ex, std::move(op),
                                                asio::bind_cancellation_slot(lane.signal.slot(), asio::use_awaitable));
            finished(lane);
            co_return done;
        } catch (const boost::system::system_error&) {
            // This has to return before the lock below is taken, because it locks the same mutex,
            // which is not recursive.
            finished(lane);
            std::lock_guard lock(state_->mutex);
            // A cancelled step ends in a system_error. After a close that is expected and becomes
            // an empty result; otherwise it is a real failure and goes on to the caller.
            if (!state_->closed) throw;
        }
        co_return std::nullopt;
    }

    BoxedReadWrite stream_;
    std::shared_ptr<State> state_;
};

// Lets a TCP connection inside the tunnel be used wherever a ReadWrite is wanted.
class TunnelStream final : public ReadWrite {
public:
    explicit TunnelStream(netstack::TcpStream s) : s_(std::move(s)) {}
    Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
        auto r = co_await s_.read_some(buf);
        if (!r) co_return std::unexpected(io_error(r.error()));
        co_return *r;
    }
    Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) override {
        auto r = co_await s_.write_all(buf);
        if (!r) co_return std::unexpected(io_error(r.error()));
        // The whole buffer is written before returning, so success never reports a partial count;
        // a failure does not tell how much went out.
        co_return buf.size();
    }
    Task<std::expected<void, IoError>> shutdown() override {
        s_.shutdown_send();
        co_return std::expected<void, IoError>{};
    }

private:
    // Reuses the mapping of to_pellix_error. Some errors, such as bad_address and bad_mss, have no
    // IoError form there and become Other with their text kept.
    static IoError io_error(netstack::NetError e) {
        PellixError p = to_pellix_error(e);
        if (const IoError* io = p.get<IoError>()) return *io;
        return IoError{IoErrorKind::Other, netstack::to_string(e)};
    }
    netstack::TcpStream s_;
};

}  // namespace

BoxedReadWrite make_tunnel_stream(netstack::TcpStream stream) {
    return std::make_unique<TunnelStream>(std::move(stream));
}

Task<std::expected<BoxedReadWrite, PellixError>> connect_port(netstack::Stack& stack, std::uint16_t port) {
    auto c = co_await stack.connect(port);
    if (!c) co_return std::unexpected(to_pellix_error(c.error()));
    co_return make_tunnel_stream(std::move(*c));
}

std::string TunnelInfo::debug() const {
    return "TunnelInfo { client_address: " + quoted(client_address) + ", netmask: " + quoted(netmask) +
           ", server_address: " + quoted(server_address) + ", mtu: " + std::to_string(mtu) +
           ", server_rsd_port: " + std::to_string(server_rsd_port) + " }";
}

std::vector<std::uint8_t> handshake_request() {
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    // The body length follows the magic as two bytes, high byte first. The body has 45 characters,
    // so they are 0x00 0x2D and the whole request is 55 bytes.
    out.push_back(static_cast<std::uint8_t>(kRequestBody.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(kRequestBody.size()));
    out.insert(out.end(), kRequestBody.begin(), kRequestBody.end());
    return out;
}

std::expected<TunnelInfo, PellixError> parse_handshake_reply(std::span<const std::uint8_t> body) {
    // The reply is a flat object; nesting is refused while parsing, before anything
    // that walks the document recursively (the debug dump) could meet it.
    struct TooDeep {};
    constexpr int kMaxDepth = 32;
    const auto bounded = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Throws because returning false would merely discard the value and let parsing go on. The
        // type is not a json exception, so it reaches its own handler below.
        if (depth > kMaxDepth) throw TooDeep{};
        return true;
    };
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(body.begin(), body.end(), bounded);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(PellixError(JsonError{e.what()}));
    } catch (const TooDeep&) {
        return std::unexpected(PellixError(JsonError{"nested too deeply"}));
    }
    // The level is tested first to spare the dump when debug logging is off.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("pellix::tunnel: CDTunnel handshake response: {}", reply.dump(2));

    TunnelInfo info;
    const nlohmann::json* params = member(reply, "clientParameters");
    // The client parameters, the client address and the server address are required; the MTU, port
    // and netmask are not, and a missing one does not fail the handshake.
    if (!params) return std::unexpected(PellixError::unexpected_response("missing clientParameters in CDTunnel handshake response"));
    const nlohmann::json* address = member(*params, "address");
    if (!address || !address->is_string())
        return std::unexpected(PellixError::unexpected_response("missing client address in CDTunnel handshake response"));
    info.client_address = address->get<std::string>();
    // The default covers a missing or unusable value only. An MTU of 0 passes here and is refused
    // later, when the stack is created.
    info.mtu = low16(member(*params, "mtu")).value_or(1500);
    const nlohmann::json* server = member(reply, "serverAddress");
    if (!server || !server->is_string())
        return std::unexpected(PellixError::unexpected_response("missing serverAddress in CDTunnel handshake response"));
    info.server_address = server->get<std::string>();
    // A port of 0 means that the reply gave no usable one.
    info.server_rsd_port = low16(member(reply, "serverRSDPort")).value_or(0);
    const nlohmann::json* netmask = member(*params, "netmask");
    if (netmask && netmask->is_string()) info.netmask = netmask->get<std::string>();
    return info;
}

// Takes the stream over at once: it is handed back inside the tunnel on success and destroyed with
// this coroutine on failure.
Task<std::expected<CdTunnel, PellixError>> CdTunnel::handshake(BoxedReadWrite stream) {
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(kRequestBody.size() >> 8),
                                    static_cast<std::uint8_t>(kRequestBody.size())};
    // Sends the same bytes, in the same order, as handshake_request builds; a change to the
    // framing has to be made in both.
    for (auto part : {bytes(kMagic), std::span<const std::uint8_t>(length), bytes(kRequestBody)}) {
        if (!co_await pellix::write_all(*stream, part)) co_return std::unexpected(PellixError::Kind::Socket);
    }
    // Without the flush a buffering stream could hold the request back while both sides wait to
    // read.
    if (!co_await stream->flush()) co_return std::unexpected(PellixError::Kind::Socket);
    spdlog::debug("pellix::tunnel: Sent CDTunnel handshake request");

    std::uint8_t magic[8];
    if (!co_await read_exact(*stream, magic)) co_return std::unexpected(PellixError::Kind::Socket);
    // Checked before the length is read, since in any other protocol the next two bytes would not
    // be a length.
    if (std::memcmp(magic, kMagic.data(), kMagic.size()) != 0)
        co_return std::unexpected(PellixError::unexpected_response("invalid CDTunnel magic in handshake response"));
    std::uint8_t len[2];
    if (!co_await read_exact(*stream, len)) co_return std::unexpected(PellixError::Kind::Socket);
    // Two bytes, high byte first, so 0x01 0x2C asks for 300. The buffer can never exceed 65535
    // bytes.
    std::vector<std::uint8_t> body(velmora_base::load_be16(len));
    // An empty body skips the read and then fails in the parser, which needs at least one JSON
    // value.
    if (!body.empty() && !co_await read_exact(*stream, body)) co_return std::unexpected(PellixError::Kind::Socket);

    auto info = parse_handshake_reply(body);
    if (!info) co_return std::unexpected(info.error());
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("pellix::tunnel: CDTunnel established: {}", info->debug());
    co_return CdTunnel{std::move(stream), std::move(*info)};
}

Task<Result<CoreDeviceProxy>> CoreDeviceProxy::from_stream(Pellix connection) {
    BoxedReadWrite stream = connection.take_socket();
    // A connection with no socket to give up is refused here, before the handshake dereferences
    // the stream.
    if (!stream) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    co_return co_await from_stream(std::move(stream));
}

Task<Result<CoreDeviceProxy>> CoreDeviceProxy::from_stream(BoxedReadWrite stream) {
    auto t = co_await CdTunnel::handshake(std::move(stream));
    if (!t) co_return std::unexpected(t.error());
    co_return CoreDeviceProxy(std::move(*t));
}

std::expected<netstack::Stack, PellixError> CoreDeviceProxy::create_software_tunnel(asio::any_io_executor ex,
                                                                                    netstack::StackOptions options) && {
    // Moved into a local, so the tunnel is used up even when a check below fails, and the stream
    // closes with it.
    CdTunnel tunnel = std::move(cd_tunnel_);
    boost::system::error_code ec;
    auto client = asio::ip::make_address(tunnel.info.client_address, ec);
    if (ec) return std::unexpected(PellixError(AddrParseError{"invalid IP address syntax"}));
    auto server = asio::ip::make_address(tunnel.info.server_address, ec);
    if (ec) return std::unexpected(PellixError(AddrParseError{"invalid IP address syntax"}));
    // A segment size of 0 would let connections open and then never carry a byte.
    if (tunnel.info.mtu <= 60)
        return std::unexpected(PellixError::unexpected_response("CDTunnel mtu " + std::to_string(tunnel.info.mtu) +
                                                                " leaves no room for TCP data"));
    if (client.is_v4() != server.is_v4())
        return std::unexpected(PellixError::unexpected_response("CDTunnel addresses of different IP families"));
    // Replaces whatever segment size the caller put in the options: an MTU of 1500 gives 1440. The
    // check above also keeps this from wrapping, as an MTU of 40 would turn into 65516.
    options.mss = static_cast<std::uint16_t>(tunnel.info.mtu - 60);
    // The addresses are passed on as printed from their parsed form, not as the reply spelled
    // them.
    auto stack = netstack::Stack::start(std::move(ex), make_carrier(std::move(tunnel.stream)), client.to_string(),
                                        server.to_string(), options);
    if (!stack) return std::unexpected(to_pellix_error(stack.error()));
    return std::move(*stack);
}

std::unique_ptr<netstack::Carrier> make_carrier(BoxedReadWrite stream) {
    return std::make_unique<ReadWriteCarrier>(std::move(stream));
}

// The switch has no default label, so a compiler that checks enum switches can point out a value
// that was added and not mapped.
PellixError to_pellix_error(netstack::NetError e) {
    switch (e) {
        case netstack::NetError::refused:
            return IoError{IoErrorKind::ConnectionRefused, netstack::to_string(e)};
        case netstack::NetError::timed_out:
            return IoError{IoErrorKind::TimedOut, netstack::to_string(e)};
        case netstack::NetError::reset:
            return IoError{IoErrorKind::ConnectionReset, netstack::to_string(e)};
        case netstack::NetError::tunnel_closed:
        case netstack::NetError::closed:
            return IoError{IoErrorKind::BrokenPipe, netstack::to_string(e)};
        case netstack::NetError::address_in_use:
            return IoError{IoErrorKind::AddrInUse, netstack::to_string(e)};
        case netstack::NetError::message_too_large:
            return IoError{IoErrorKind::InvalidInput, netstack::to_string(e)};
        case netstack::NetError::bad_address:
            return AddrParseError{netstack::to_string(e)};
        case netstack::NetError::bad_mss:
            return PellixError::unexpected_response(netstack::to_string(e));
    }
    // Reached only by a value that none of the cases names.
    return PellixError::Kind::Socket;
}

}  // namespace pellix::services::core_device_proxy
