#pragma once
// The per-device CoreDevice tunnel of an iOS 17+ iPhone.
//
// One actor task per device owns the tunnel (CoreDeviceProxy, our TCP/IP stack, the
// RSD service table, the display stream and the HID, pasteboard and screen-capture
// clients). `TunnelHandle` is its shared handle: input and screenshot requests go
// through it one at a time in arrival order, frames come out of its frame channel,
// and a process-wide registry finds the live handle of a UDID from any caller.
//
// Errors are texts ready to show; device-library errors inside them are in their
// debug form. Diagnostics are "[tunnel] ..." lines on standard error.

#include "velmora_ios/device.hpp"
#include "velmora_ios/tunnel_input.hpp"

#include "pellix/error.hpp"
#include "pellix/netstack.hpp"
#include "pellix/read_write.hpp"
#include "pellix/services/core_device/display_stream/client.hpp"
#include "pellix/services/core_device_proxy.hpp"
#include "pellix/services/rsd.hpp"
#include "pellix/xpc.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_ios::tunnel {

using velmora_base::Task;

/// Every limit and period of the tunnel in one place; the defaults are the real
/// values, tests shorten them.
struct TunnelSettings {
    /// How long `start` waits for the actor's build.
    std::chrono::milliseconds build_limit{20'000};
    /// Input is announced ready this long after the stream is up.
    std::chrono::milliseconds input_ready_delay{300};
    /// Screen-size probe: attempts and the pause between two of them.
    int probe_attempts = 3;
    std::chrono::milliseconds probe_pause{400};
    /// The loop's timers (each ticks once at once, ticks missed during a request are
    /// skipped).
    std::chrono::milliseconds keepalive_period{5'000};
    std::chrono::milliseconds stale_check_period{100};
    std::chrono::milliseconds feedback_period{50};
    /// A picture still unfinished this long after the last RTP packet is sent as it is
    /// (only before the stream has shown a marker bit).
    std::chrono::milliseconds stale_after{500};
    /// Longer than this without RTP: the "no RTP" line and key-frame requests.
    std::chrono::milliseconds silence_limit{10'000};
    /// Bound on the media-stream stop when the actor ends.
    std::chrono::milliseconds stop_limit{3'000};
    /// Bound on one screenshot request, opening the capture client included.
    std::chrono::milliseconds screenshot_limit{10'000};
    /// Bound on the pasteboard's answer to a SET.
    std::chrono::milliseconds paste_set_limit{10'000};
    /// Largest access unit assembled; a bigger picture is dropped like a lost one.
    std::size_t pending_limit = 32u << 20;
    /// Items the frame channel holds.
    std::size_t frame_queue = 120;
    /// How `start` reaches usbmuxd.
    device::DiscoveryOptions discovery;
};

// ---- frames

namespace frame {
/// The screen's size in pixels: at most once, as the first item.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
/// One access unit in Annex-B form; `pts_ns` is 0 for the stream's first unit.
struct AccessUnit {
    std::vector<std::uint8_t> data;
    std::uint64_t pts_ns = 0;
    bool key = false;  // holds an IDR slice (H.264) or an IRAP picture (HEVC)
};
}  // namespace frame

using TunnelFrame = std::variant<frame::Size, frame::AccessUnit>;

namespace detail {
struct FrameQueue;
}

/// The sending end of a frame channel; dropping it ends the channel once the
/// receiver has taken what is queued.
class FrameSender {
public:
    FrameSender() = default;
    explicit FrameSender(std::shared_ptr<detail::FrameQueue> q) : q_(std::move(q)) {}
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&& o) noexcept;
    ~FrameSender();
    /// Queues `f` without waiting; false when the channel is full or its receiver gone.
    bool try_send(TunnelFrame f);

private:
    void close();
    std::shared_ptr<detail::FrameQueue> q_;
};

/// The receiving end; one consumer. Items queued before the sender went are still
/// delivered.
class FrameReceiver {
public:
    FrameReceiver() = default;
    explicit FrameReceiver(std::shared_ptr<detail::FrameQueue> q) : q_(std::move(q)) {}
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&& o) noexcept;
    ~FrameReceiver();
    /// The next item; nothing once the sender is gone and the queue is empty.
    Task<std::optional<TunnelFrame>> recv();
    /// An item when one waits, nothing otherwise. Never waits.
    std::optional<TunnelFrame> try_recv();
    /// Items waiting.
    std::size_t size() const;

private:
    void close();
    std::shared_ptr<detail::FrameQueue> q_;
};

/// A frame channel holding at most `capacity` items.
std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity);

// ---- requests

using InputReply = std::expected<void, std::string>;
/// The actor's answer to its start: built, or the build's failure.
using StartReply = std::expected<void, velmora_base::FailureText>;
using ImageReply = std::expected<std::vector<std::uint8_t>, std::string>;

namespace request {
struct Input {
    TunnelInput input;
    velmora_base::Oneshot<InputReply>::Sender reply;
};
struct Screenshot {
    bool jpeg = false;  // false asks for PNG
    velmora_base::Oneshot<ImageReply>::Sender reply;
};
}  // namespace request

/// One message to an actor; its reply sender is answered once, or dropped when the
/// actor ends (the caller then reads "tunnel closed").
using TunnelRequest = std::variant<request::Input, request::Screenshot>;

// ---- the handle and the registry

/// What a handle shares with its actor.
struct TunnelShared {
    std::string udid;
    std::chrono::steady_clock::time_point started;  // origin of the frame clock
    velmora_base::CancellationToken stop;           // a stop fired before anyone waits is kept
    std::atomic<bool> input_ready{false};
    std::atomic<std::uint64_t> last_frame_ms{0};   // 0: no access unit yet
};

class TunnelHandle {
public:
    /// The live tunnel of `udid`, or a new one: the provider is looked up, the actor
    /// spawned and its build awaited for at most `build_limit` ("tunnel build timed
    /// out after 20s"). A build error comes back unchanged; an actor that ends without
    /// answering gives "tunnel actor exited during startup". A developer service the
    /// device does not offer fails with the kind `service_missing`. `video` is not
    /// compared with a live tunnel's.
    static Task<std::expected<std::shared_ptr<TunnelHandle>, velmora_base::FailureText>> start(
        std::string udid, bool video, TunnelSettings settings = {});

    TunnelHandle(std::shared_ptr<TunnelShared> shared,
                 std::shared_ptr<velmora_base::Mailbox<TunnelRequest>> requests, FrameReceiver frames);
    /// The last strong reference closes the request channel, which ends the actor.
    ~TunnelHandle();
    TunnelHandle(const TunnelHandle&) = delete;
    TunnelHandle& operator=(const TunnelHandle&) = delete;

    /// Has the actor perform one input; no time limit of its own. "tunnel closed"
    /// when the actor has ended.
    Task<InputReply> input(TunnelInput in);
    /// One screenshot through the actor; no time limit of its own.
    Task<ImageReply> screenshot(bool jpeg);
    /// Removes this handle from the registry and fires the stop signal; returns at
    /// once, the actor stops in its own task.
    void stop();
    /// True while the actor's HID input is usable. Never waits.
    bool input_ready() const;
    /// Time since the actor last produced an access unit; nothing before the first.
    std::optional<std::chrono::nanoseconds> frame_age() const;
    /// The frame receiver, for the one consumer that shows the video; nothing after
    /// the first call.
    std::optional<FrameReceiver> take_frames();

    const std::string& udid() const { return shared_->udid; }
    std::chrono::steady_clock::time_point started() const { return shared_->started; }

private:
    std::shared_ptr<TunnelShared> shared_;
    std::shared_ptr<velmora_base::Mailbox<TunnelRequest>> requests_;
    mutable std::mutex frames_mutex_;
    std::optional<FrameReceiver> frames_;
};

/// UDID to the device's handle; a dead entry counts as absent until replaced.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<TunnelHandle>> tunnels;
};

/// The process-wide registry, created on first use.
Registry& registry();

/// The live handle of `udid`, if any.
std::shared_ptr<TunnelHandle> active_tunnel(std::string_view udid);

/// Removes the entry of `udid` only when it is this very handle and it still lives.
void remove_tunnel(std::string_view udid, const TunnelHandle& handle);

/// A screenshot through the live tunnel of `udid`: nothing at once when there is
/// none, else the image bytes or the tunnel's error. No time limit of its own.
Task<std::optional<ImageReply>> tunnel_screenshot(std::string udid, bool jpeg);

// ---- opening services through the tunnel

/// The user-space TCP/IP stack over the CoreDevice tunnel, with the addresses the
/// tunnel handshake assigned.
struct Adapter {
    pellix::netstack::Stack stack;
    std::string host_address;
    std::string device_address;
    std::uint16_t rsd_port = 0;
};

/// CoreDeviceProxy through `provider`, connected on a `single_thread_executor()` that
/// comes back with it. Make the software tunnel on that executor: the carrier's reads
/// and writes and the stack's work on each packet then stay on one thread.
struct TunnelProxy {
    pellix::services::core_device_proxy::CoreDeviceProxy proxy;
    boost::asio::any_io_executor executor;
};
Task<pellix::Result<TunnelProxy>> connect_tunnel_proxy(const pellix::provider::PellixProvider& provider);

using XpcClient = pellix::RemoteXpcClient;
using DisplayClient = pellix::services::core_device::DisplayServiceClient;

/// A device's tunnel up to its service table: CoreDeviceProxy through `provider`,
/// our stack over it, the RSD handshake. Messages: "CoreDeviceProxy: {} (Developer
/// Mode off? iOS 17+ required)", "software tunnel: {}", "RSD connect: {}",
/// "RSD handshake: {}".
struct OpenTunnel {
    Adapter adapter;
    pellix::services::rsd::RsdHandshake rsd;
};
Task<std::expected<OpenTunnel, std::string>> open_tunnel(const pellix::provider::PellixProvider& provider);

/// A stream to a service of the RSD table: "device does not offer {name}{what it
/// does offer}" (kind `service_missing`) for an absent one, "connect {} (port {}):
/// {}" when connecting fails.
Task<std::expected<pellix::BoxedReadWrite, velmora_base::FailureText>> open_rsd_stream(
    Adapter& adapter, const pellix::services::rsd::RsdHandshake& rsd, std::string_view name);

/// The failure of `open_rsd_stream` for a service the table does not list.
velmora_base::Failure service_not_offered(const pellix::services::rsd::RsdHandshake& rsd, std::string_view name);

/// A RemoteXPC client of a service after its handshake: `open_rsd_stream`'s
/// messages, "{name} handshake: {}", "{name} do_handshake: {}".
Task<std::expected<XpcClient, velmora_base::FailureText>> connect_xpc_service(
    Adapter& adapter, const pellix::services::rsd::RsdHandshake& rsd, std::string_view name);

/// The display service's client: `open_rsd_stream`'s messages or
/// "displayservice handshake: {}".
Task<std::expected<DisplayClient, velmora_base::FailureText>> connect_display_service(
    Adapter& adapter, const pellix::services::rsd::RsdHandshake& rsd);

/// " — RSD listed {n} services, among them {sorted com.apple.coredevice.* names}",
/// or " — RSD listed {n} services, none of them com.apple.coredevice.*".
std::string what_it_does_offer(const pellix::services::rsd::RsdHandshake& rsd);

/// True exactly when the failure has the kind `service_missing`: the one build
/// failure that preparing the developer image may mend.
bool is_missing_service_error(const velmora_base::FailureText& error);
/// A plain text has no kind to test.
bool is_missing_service_error(std::string_view error) = delete;

/// A device-library error as tunnel messages write it: its debug form.
std::string pellix_err(const pellix::PellixError& e);

// ---- pure helpers of the video path and the input executor

/// Normalised screen coordinates to device units 0..65535: values above 1.0 give
/// 65535, negatives and NaN 0, the rest rounded half away from zero.
std::pair<std::uint16_t, std::uint16_t> norm_to_u16(double x, double y);

/// The US-layout key of an ASCII character on the Keyboard/Keypad page: (usage,
/// shift); nothing for characters without a key (carriage return among them).
std::optional<std::pair<std::uint64_t, bool>> ascii_to_usage(char c);

/// The next start code at or after `from`: (its position, the NAL unit's position).
std::optional<std::pair<std::size_t, std::size_t>> next_annexb_nal(std::span<const std::uint8_t> bytes,
                                                                   std::size_t from);

/// True when the Annex-B bytes hold an IDR slice (H.264) or an IRAP picture (HEVC).
bool annexb_contains_key(std::span<const std::uint8_t> bytes, bool hevc);

/// (width, height) from a PNG's IHDR; nothing unless both are non-zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_png_size(std::span<const std::uint8_t> bytes);

// ---- the pending media clean-up record

/// The UDIDs whose media stream may still run on the device, kept in the file
/// "pending-media-cleanup" of a state folder so the duty survives a crash. Every
/// operation may be called from any thread; none reports an error (an unwritable
/// file leaves only the in-memory set).
class CleanupRecord {
public:
    static constexpr std::string_view kFileName = "pending-media-cleanup";

    /// Adds the UDIDs of the folder's file to the set; the first folder given is the
    /// one written to.
    void set_state_dir(const std::filesystem::path& dir);
    void set_dirty(std::string_view udid);
    void clear_dirty(std::string_view udid);
    bool needs_cleanup(std::string_view udid) const;
    /// Rewrites the file from the set (through a temporary file renamed over it), or
    /// deletes it when the set is empty; nothing without a state folder.
    void persist_dirty();
    std::vector<std::string> dirty() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> set_;
    std::optional<std::filesystem::path> dir_;
};

/// The process-wide record the tunnel actors and the console use.
CleanupRecord& cleanup_record();

/// `cleanup_record()`'s operations.
void set_state_dir(const std::filesystem::path& dir);
void set_dirty(std::string_view udid);
void clear_dirty(std::string_view udid);
bool needs_cleanup(std::string_view udid);

}  // namespace velmora_ios::tunnel
