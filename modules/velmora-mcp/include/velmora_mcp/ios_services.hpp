#pragma once
// What the agent server uses of the iPhone side: the console's live tunnel and
// Bluetooth bridge, the keyboard-app client, the text-input preference, and the
// device services (device list, screenshots, developer image, apps, launch).
//
// They are interfaces here so the server builds and is tested on its own; the shell
// lends the real objects, one per concern. Until an implementation is lent,
// `unavailable_ios_services` answers every call with a plain "not available" error,
// never a made-up success.

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/sync.hpp"
#include "velmora_device/connect.hpp"
#include "velmora_device/links.hpp"
#include "velmora_ios/device.hpp"
#include "velmora_ios/hid.hpp"
#include "velmora_ios/text_input.hpp"
#include "velmora_ios/tunnel/handle.hpp"
#include "velmora_ios/tunnel/input.hpp"

#include "velmora_core/files.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_mcp {

using velmora_base::Task;

/// How non-ASCII text reaches an iPhone: the device pasteboard or the keyboard app.
using TextInputMethod = velmora_ios::text_input::TextInputMethod;
using velmora_ios::tunnel::TunnelInput;

/// "clipboard" or "lectrix".
std::string_view display_name(TextInputMethod method);

// The iPhone's input links live in the device layer, under both front ends.
using velmora_device::HidBridge;
using velmora_device::HidSession;
using velmora_device::KeyboardSlot;
using velmora_device::LectrixClient;
using velmora_device::SharedKeyboardSlot;
using velmora_device::TunnelHandle;

/// The live tunnel of the iPhone layer as a `TunnelHandle` (the console's session
/// record and the agent hold it this way).
std::shared_ptr<TunnelHandle> tunnel_adapter(std::shared_ptr<velmora_ios::tunnel::TunnelHandle> tunnel);

/// Dials the slot's client when it has no open connection, on the blocking pool with
/// the slot locked: "Lectrix is not configured" without a client, the dial's error,
/// or "Lectrix task failed: {}".
Task<std::expected<void, std::string>> ensure_lectrix(const SharedKeyboardSlot& slot);

/// Types `text` (when not empty) and then, `enter_pause` later, Enter through the
/// slot's client, holding the slot's lock for the whole exchange so two senders never
/// interleave. Runs on the blocking pool. "Lectrix is not configured", the client's
/// error, or "Lectrix task failed: {}".
Task<std::expected<void, std::string>> lectrix_send(const SharedKeyboardSlot& slot, std::string text, bool enter,
                                                    std::chrono::milliseconds enter_pause);

// The AirPlay receiver the agent or the console starts lives in the device layer too.
using velmora_device::AirplayReceiver;
using velmora_device::ReceiverProcess;
using velmora_device::StartedReceiver;
using velmora_device::UxplayEvent;
using velmora_device::UxplayEvents;

/// One iPhone as usbmuxd lists it.
using IosDevice = velmora_ios::device::IosDevice;

/// One installed app.
struct AppInfo {
    std::string bundle_id;
    std::string display_name;
    std::string version;
};

/// One iPhone's file session: its questions are answered one at a time, in order.
class IosFsSession {
public:
    virtual ~IosFsSession() = default;
    /// Whether something exists at the phone path; the session answers within 30 s
    /// or the question fails.
    virtual Task<std::expected<bool, std::string>> exists(std::string path) = 0;
};

/// A finished copy off the phone.
struct Downloaded {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
};

/// A developer image made ready: its build or cryptex label, and whether it had to
/// be downloaded.
struct PreparedImage {
    std::string label;
    bool downloaded = false;
};

/// Why a developer image could not be made ready: the user's text, and whether the
/// reason is Developer Mode being off (the console then offers to turn it on).
struct ImageFailure {
    std::string message;
    bool developer_mode_off = false;
};

// The iPhone device services, one small interface per concern so each tool and
// command depends only on what it uses. Errors are the texts an agent sees.

/// The phones usbmuxd lists, and whether one can be reached.
class IosDevices {
public:
    virtual ~IosDevices() = default;
    virtual Task<std::vector<IosDevice>> list_devices() = 0;
    /// Succeeds when usbmuxd can reach the phone.
    virtual Task<std::expected<void, std::string>> provider_for(std::string udid) = 0;
};

/// The CoreDevice tunnel: starting it, probing for it, and cleaning up after one that
/// ended abruptly.
class IosTunnels {
public:
    virtual ~IosTunnels() = default;
    /// The device's live tunnel, or a new one carrying the screen too when `video`;
    /// the error text holds its causes joined by ": ", and has the kind
    /// `service_missing` when a developer service the tunnel needs is missing.
    virtual Task<std::expected<std::shared_ptr<TunnelHandle>, velmora_base::FailureText>> start_tunnel(
        std::string udid, bool video) = 0;
    /// Whether the tunnel's five CoreDevice services are listed by the device; the
    /// error says which step of the probe failed. Nothing of the probe outlives it.
    virtual Task<std::expected<bool, std::string>> tunnel_services_ready(std::string udid) = 0;
    /// True when a screen stream of `udid` may have been left running by an abrupt
    /// end of its tunnel.
    virtual bool media_cleanup_pending(std::string udid) = 0;
    /// True while a tunnel to `udid` lives in this process.
    virtual bool tunnel_active(std::string udid) = 0;
    /// Stops the display stream of `udid` over a short-lived tunnel of its own and,
    /// on success, takes `udid` out of the pending set. No time limit of its own.
    virtual Task<std::expected<void, std::string>> stop_abandoned_stream(std::string udid) = 0;
};

/// The other ways into an iPhone that a server without a console opens on its own:
/// the Bluetooth bridge, the AirPlay receiver and the keyboard app.
using IosLinks = velmora_device::IosLinkServices;

/// Pictures of the screen.
class IosScreenshots {
public:
    virtual ~IosScreenshots() = default;
    /// PNG bytes of the screen; a failure because Developer Mode is off has that kind.
    virtual Task<std::expected<std::vector<std::uint8_t>, velmora_base::FailureText>> take_screenshot(
        std::string udid) = 0;
    /// A screenshot through the live tunnel to `udid`, without a time limit of its
    /// own: nothing when no tunnel to it is active, else PNG bytes or the tunnel's
    /// failure text.
    virtual Task<std::optional<std::expected<std::vector<std::uint8_t>, std::string>>> tunnel_screenshot(
        std::string udid) = 0;
    /// Whether the classic screenshot service answers its version exchange; false
    /// when the device says it is missing, an error for any other failure.
    virtual Task<std::expected<bool, std::string>> classic_screenshot_ready(std::string udid) = 0;
};

/// The phone's files.
class IosFiles {
public:
    virtual ~IosFiles() = default;
    /// The device's file session, shared and reused while it runs.
    virtual Task<std::expected<std::shared_ptr<IosFsSession>, std::string>> session(std::string udid) = 0;
    /// The items of a phone folder, sorted, with warnings; answered within 30 s.
    virtual Task<std::expected<velmora_core::files::FsDirectory, std::string>> list_dir(std::string udid,
                                                                                          std::string path) = 0;
    /// Copies a phone file to `dest` (a free local path the caller chose) over a
    /// connection of its own; the final local path and the bytes written.
    virtual Task<std::expected<Downloaded, std::string>> download(std::string udid, std::string phone_path,
                                                                  std::filesystem::path dest) = 0;
    /// Copies a local file to the new phone file `phone_path` over a connection of
    /// its own, removing the partial phone file when it fails; the bytes written.
    virtual Task<std::expected<std::uint64_t, std::string>> upload(std::string udid, std::filesystem::path local,
                                                                   std::string phone_path) = 0;
    /// A free phone path for a new file `name` in `folder`, for the `upload` that
    /// follows. Unless replaced, it asks the device's `session` through
    /// `unique_remote_path`.
    virtual Task<std::expected<std::string, std::string>> free_remote_path(std::string udid, std::string folder,
                                                                           std::string name);
};

/// The installed apps and launching one.
class IosApps {
public:
    virtual ~IosApps() = default;
    virtual Task<std::expected<std::vector<AppInfo>, std::string>> list_apps(std::string udid,
                                                                             std::string kind) = 0;
    /// The new process id; a missing developer service fails with the kind
    /// `service_missing`.
    virtual Task<std::expected<std::uint64_t, velmora_base::FailureText>> launch_app(std::string udid,
                                                                                     std::string bundle_id) = 0;
};

/// The developer disk image and Developer Mode.
class IosDeveloperImage {
public:
    virtual ~IosDeveloperImage() = default;
    /// Prepares the developer disk image; the build label on success.
    virtual Task<std::expected<std::string, std::string>> ensure(std::optional<std::string> route,
                                                                 std::string udid) = 0;
    /// Prepares the developer image the iOS `version` needs (the empty text when
    /// unknown), reporting progress to the process's image-progress sink.
    virtual Task<std::expected<PreparedImage, ImageFailure>> prepare_developer_image(std::string version,
                                                                                      std::string udid) = 0;
    /// Turns Developer Mode on, waits out the restart it causes and confirms it; a
    /// refusal because of a passcode fails as `passcode_set`.
    virtual Task<std::expected<void, velmora_base::Failure>> enable_developer_mode(std::string udid) = 0;
    /// Shows the Developer Mode switch in the phone's settings.
    virtual Task<std::expected<void, std::string>> reveal_developer_mode(std::string udid) = 0;
};

/// The iPhone services as they are lent to the agent server and the console: one
/// implementation per concern (the real one implements them all). A member left
/// empty is a concern this build does not offer; `with_unavailable` fills it.
struct IosServices {
    std::shared_ptr<IosDevices> devices;
    std::shared_ptr<IosTunnels> tunnels;
    std::shared_ptr<IosLinks> links;
    std::shared_ptr<IosScreenshots> screenshots;
    std::shared_ptr<IosFiles> files;
    std::shared_ptr<IosApps> apps;
    std::shared_ptr<IosDeveloperImage> images;
};

/// A free phone path for a new file `name` in `folder`, asked of the device's file
/// session: the name itself, then "name (1).ext" up to 999. Not atomic with the later
/// creation of the file.
Task<std::expected<std::string, std::string>> unique_remote_path(IosFsSession& session, std::string folder,
                                                                 std::string name);

/// Services that answer every call with "{operation} is not available in this build"
/// (and an empty device list, no bridge found, no receiver library, no keyboard-app
/// client, no live tunnel): what a build without the iPhone layer lends.
IosServices unavailable_ios_services();

/// `services` with each empty concern answered as `unavailable_ios_services` does.
IosServices with_unavailable(IosServices services);

/// The services over the real iPhone layer, one object behind every concern: the
/// device list and providers through usbmuxd (a failing list is an empty one),
/// screenshots through the device's live tunnel or the iPhone layer's screenshot
/// pipeline, the Bluetooth bridge (with `link_keys`), the AirPlay receiver and the
/// keyboard-app client. `discovery` says how usbmuxd is reached (tests point it at a
/// stand-in).
IosServices device_ios_services(velmora_ios::device::DiscoveryOptions discovery = {},
                                velmora_ios::hid::LinkKeys link_keys = velmora_ios::hid::LinkKeys::builtin());

/// The installation proxy's application type for an agent's kind text: "User",
/// "System" or "Any".
std::string_view kind_arg(std::string_view kind);

/// `launch_app`, preparing the developer image once when the first launch fails for a
/// missing developer service (`service_missing`), then launching again.
Task<std::expected<std::uint64_t, std::string>> launch_app_ready(IosApps& apps, IosDeveloperImage& images,
                                                                 std::string udid, std::string bundle_id);

}  // namespace velmora_mcp
