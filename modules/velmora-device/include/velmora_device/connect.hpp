#pragma once
// The steps of an iPhone connect that the console's connect and the agent's own
// connect both take: finding the Bluetooth bridge and starting the AirPlay receiver
// (in this process when its library is there, else as a child process sending RTP
// video to a local UDP port). The session records, and what each front end says
// about the outcome, stay with the callers.

#include "velmora_device/links.hpp"

#include "velmora_base/failure.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_device {

/// The name the receiver shows in the iPhone's mirroring list, and its frame rate.
inline constexpr std::string_view kReceiverName = "Velmora";
inline constexpr std::int32_t kReceiverFps = 60;
/// The keyboard app's port on the phone.
inline constexpr std::uint16_t kLectrixPort = 8787;

/// An in-process AirPlay receiver. Dropping it stops the receiver (blocking: drop it
/// on the blocking pool).
class AirplayReceiver {
public:
    virtual ~AirplayReceiver() = default;
};

/// One event of an in-process AirPlay receiver. `texts` holds a Connected event's
/// three texts, the second being the mirroring client's address, or a Log event's
/// text. VideoData carries its Annex-B bytes and frame time; VideoCodec its code.
struct UxplayEvent {
    enum class Kind { VideoData, VideoFlush, VideoSize, VideoCodec, Connected, Disconnected, Log };
    Kind kind = Kind::Log;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> data;
    std::uint64_t time = 0;
    std::int32_t code = 0;
};

/// The event channel of an in-process receiver; it closes when the receiver is gone.
class UxplayEvents {
public:
    virtual ~UxplayEvents() = default;
    /// Blocks for the next event; nothing once the channel is closed.
    virtual std::optional<UxplayEvent> next() = 0;
};

/// A receiver started in this process, with its events.
struct StartedReceiver {
    std::unique_ptr<AirplayReceiver> receiver;
    std::unique_ptr<UxplayEvents> events;
};

/// An AirPlay receiver child process.
class ReceiverProcess {
public:
    virtual ~ReceiverProcess() = default;
    /// Starts killing the process; false when that failed.
    virtual bool start_kill() = 0;
    /// Completes when the process has exited.
    virtual Task<void> wait() = 0;
};

/// The ways into an iPhone besides its tunnel: the Bluetooth bridge, the AirPlay
/// receiver and the keyboard app. The iPhone layer lends the real ones.
class IosLinkServices {
public:
    virtual ~IosLinkServices() = default;
    /// Opens and authenticates the bridge on a serial port. Blocking.
    virtual std::expected<std::unique_ptr<HidSession>, std::string> hid_connect(std::string port) = 0;
    /// The first authenticated bridge among the serial ports, or none. Blocking.
    virtual std::unique_ptr<HidSession> hid_detect_first() = 0;
    /// True when the receiver library is present.
    virtual bool uxplay_available() = 0;
    /// Starts the in-process receiver; "uxplay_start failed with code -2" (kind
    /// `receiver_running`) when one already runs in this process.
    virtual std::expected<StartedReceiver, velmora_base::Failure> uxplay_start(std::string name,
                                                                               std::int32_t fps) = 0;
    /// Starts the receiver executable sending RTP video to 127.0.0.1:`port`; kind
    /// `receiver_missing` when the executable is not installed.
    virtual std::expected<std::unique_ptr<ReceiverProcess>, velmora_base::Failure> uxplay_spawn(
        std::uint16_t port, std::string name, std::int32_t fps) = 0;
    /// A keyboard-app client for `host`:`port` pairing with `pin` (none: the empty
    /// PIN), not yet connected; none when this build has no keyboard-app client.
    virtual std::unique_ptr<LectrixClient> new_lectrix_client(std::string host, std::uint16_t port,
                                                              std::optional<std::string> pin = std::nullopt) = 0;
};

/// The serial port `UART_HID_PORT` names, when it is set as valid UTF-8.
std::optional<std::string> named_bridge_port();

/// A Bluetooth bridge found for a session, shared behind its lock, and the port it
/// was opened on (empty when the detection did not say).
struct FoundBridge {
    std::shared_ptr<HidBridge> bridge;
    std::string port;
};

/// The bridge on `named_port` when one is given (no other port is tried then, and a
/// port that does not open or authenticate means none), else the first one among the
/// serial ports. The serial handshakes run on the blocking pool; a failed job is no
/// bridge. Never fails.
Task<std::optional<FoundBridge>> detect_bridge(std::shared_ptr<IosLinkServices> links,
                                               std::optional<std::string> named_port);

/// The local UDP socket a receiver process sends its RTP video to.
struct RtpSocket {
    boost::asio::ip::udp::socket socket;
    std::uint16_t port = 0;
};

/// A UDP socket bound to "127.0.0.1:0", each address the text resolves to tried in
/// turn: "Failed to bind RTP socket: {}" with the last bind error (or "could not
/// resolve to any address"), "Failed to get RTP port: {}" when its address cannot be
/// read.
std::expected<RtpSocket, std::string> bind_rtp_socket(boost::asio::any_io_executor ex);

/// A receiver running as a child process, with the socket it sends to.
struct SpawnedReceiver {
    RtpSocket rtp;
    std::unique_ptr<ReceiverProcess> process;
};
using Receiver = std::variant<StartedReceiver, SpawnedReceiver>;

/// Starts the receiver as "Velmora" at 60 frames per second: in this process when
/// the library is present (no child process is tried when that start fails), else
/// the receiver process on a new RTP socket. A start that fails answers "Failed to
/// start uxplay: {}" keeping the start's kind (`receiver_running`: another caller's
/// receiver already runs here; `receiver_missing`); an in-process receiver without an
/// event channel answers "uxplay event receiver unavailable"; the socket's own texts
/// come from `bind_rtp_socket`. Blocks while the receiver starts.
std::expected<Receiver, velmora_base::FailureText> start_receiver(IosLinkServices& links,
                                                                  boost::asio::any_io_executor ex);

/// The host of a mirroring client's address as the receiver reports it:
/// "[::ffff:192.168.1.20%en0]" -> "192.168.1.20".
std::string client_host(std::string_view address);

}  // namespace velmora_device
