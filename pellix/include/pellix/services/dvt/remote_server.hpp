#pragma once
// `RemoteServerClient`: one DTX connection to the device's Instruments remote
// server. Callers send method calls on channels and wait for correlated replies or
// take messages queued on a channel; one reader task per connection (started by
// the constructor, aborted when the client is dropped) reads every incoming
// message, delivers replies, answers the device's control messages on channel 0
// and queues the rest.
//
// All operations are asynchronous and may be used from several tasks at once;
// calls that take "the next message of a channel" must not overlap on one channel.

#include "pellix/error.hpp"
#include "pellix/plist.hpp"
#include "pellix/read_write.hpp"
#include "pellix/services/dvt/message.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellix::services::dvt {

struct RemoteServerShared;
class RemoteServerClient;

/// Which service a channel serves. `remote` is true for channels the device opened.
struct ChannelMetadata {
    std::string identifier;
    std::int32_t code = 0;
    bool remote = false;
    bool operator==(const ChannelMetadata&) const = default;
};

/// A channel of a connection. Holds no ownership: once its client is gone every
/// operation reports the closed connection.
class Channel {
public:
    Channel() = default;
    Channel(std::weak_ptr<RemoteServerShared> shared, std::int32_t code) : shared_(std::move(shared)), code_(code) {}

    std::int32_t code() const { return code_; }
    /// Sends a call without waiting for an answer; an answer lands in this channel's queue.
    Task<Result<void>> call_method(plist::Value selector, std::optional<std::vector<AuxValue>> args,
                                   bool expects_reply) const;
    /// Sends a call expecting a reply and waits for the reply with its identifier.
    Task<Result<Message>> call_method_with_reply(plist::Value selector,
                                                 std::optional<std::vector<AuxValue>> args) const;
    /// The next message queued on this channel.
    Task<Result<Message>> read_message() const;

private:
    std::weak_ptr<RemoteServerShared> shared_;
    std::int32_t code_ = 0;
};

/// What a message handler did with a device-initiated message.
struct IncomingHandlerOutcome {
    enum class Kind : std::uint8_t { Unhandled, Handled, Respond };
    Kind kind = Kind::Unhandled;
    /// The reply data of `Respond` (already archived).
    std::vector<std::uint8_t> bytes;
};

/// Handles messages the device starts on one channel. Run by the reader task,
/// which waits for it before reading on.
using MessageHandler = std::function<Task<Result<IncomingHandlerOutcome>>(Message)>;

/// Sets up a channel the device opened: gets that channel, its code and identifier.
using ChannelInitializer = std::function<Task<Result<void>>(Channel, std::int32_t, std::string)>;

struct IncomingChannelRegistration {
    std::vector<std::string> identifiers;
    std::shared_ptr<ChannelInitializer> initializer;
};

struct RemoteServerOptions {
    ReadLimits read_limits{};
    /// Messages a channel queue keeps unread; further ones are dropped with a warning.
    std::size_t max_queued_messages = 1024;
};

class RemoteServerClient {
public:
    static constexpr std::int32_t kControlChannel = 0;

    /// Takes the stream and starts the reader task on `ex`. Cannot fail.
    explicit RemoteServerClient(BoxedReadWrite stream,
                                asio::any_io_executor ex = velmora_base::runtime_executor(),
                                RemoteServerOptions options = {});
    RemoteServerClient(const RemoteServerClient&) = delete;
    RemoteServerClient& operator=(const RemoteServerClient&) = delete;
    RemoteServerClient(RemoteServerClient&&) noexcept = default;
    RemoteServerClient& operator=(RemoteServerClient&&) noexcept = default;
    /// Aborts the reader task; the connection closes once it has let go of it.
    ~RemoteServerClient();

    const std::string& label() const;

    Task<Result<void>> call_method(std::int32_t channel, plist::Value selector,
                                   std::optional<std::vector<AuxValue>> args, bool expects_reply);
    Task<Result<Message>> call_method_with_reply(std::int32_t channel, plist::Value selector,
                                                 std::optional<std::vector<AuxValue>> args);
    /// The next message queued on `channel`, waiting while there is none.
    /// `UnknownChannel` for a code without a queue; after the connection closed,
    /// queued messages first, then "remote server connection closed".
    Task<Result<Message>> read_message(std::int32_t channel);
    /// Opens a channel to the named service on the control channel.
    Task<Result<Channel>> make_channel(std::string identifier);
    Channel channel(std::int32_t code) const;

    /// The capability dictionary the device published, once it has.
    std::optional<plist::Dictionary> capabilities() const;
    std::optional<ChannelMetadata> channel_metadata(std::int32_t code) const;
    bool has_channel_queue(std::int32_t code) const;
    bool is_closed() const;

    /// Installs a handler for device-initiated messages on `code` (replacing one).
    void set_incoming_handler(std::int32_t code, MessageHandler handler);

    static Result<std::string> decode_identifier(const AuxValue& value);
    static Result<plist::Dictionary> decode_capabilities(const AuxValue& value);
    static Result<std::int32_t> decode_channel_code(const AuxValue& value);

private:
    struct Reader;
    std::shared_ptr<RemoteServerShared> shared_;
    std::shared_ptr<Reader> reader_;
};

}  // namespace pellix::services::dvt
