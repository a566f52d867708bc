// The tunnel's build: CoreDeviceProxy, our stack, the RSD table, the size probe, the
// display service and a started media stream; and opening services through it.

#include "tunnel/actor.hpp"

#include "pellix/service.hpp"
#include "pellix/services/core_device/screencaptureservices.hpp"
#include "pellix/services/core_device_proxy.hpp"

#include "velmora_base/byte_order.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora_ios::tunnel {

namespace vb = velmora_base;
namespace cd = pellix::services::core_device;
namespace proxy = pellix::services::core_device_proxy;
using pellix::services::rsd::RsdHandshake;

// Takes a device from a plain connection to running audio and video streams, and opens named
// services through the tunnel on the way. build_tunnel drives the sequence: open_tunnel yields the
// network stack and the RSD table, a screenshot may give the screen size, then the display service
// is connected and starts audio before video. Service connections go through open_rsd_stream,
// which looks the name up in that table, so the RSD handshake has to come first. The first failing
// step ends the build with its message; the size probe and the stop before the start only log
// their failures.
std::string pellix_err(const pellix::PellixError& e) { return e.debug(); }

// Tests the kind and not the text, so messages can be reworded freely. It works only while the
// error stays a FailureText: once it is turned into a plain string, as in probe_once, the kind is
// gone.
bool is_missing_service_error(const vb::FailureText& error) {
    return error.kind == vb::FailureKind::service_missing;
}

// Builds the tail of the "does not offer" message, with its own leading space and dash so that it
// can be appended directly. The count covers the whole table, while the names are only those with
// the CoreDevice prefix: 60 services of which two match give "listed 60 services, among them" and
// two names.
std::string what_it_does_offer(const RsdHandshake& rsd) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : rsd.services)
        if (name.starts_with("com.apple.coredevice.")) names.push_back(name);
    // Sorting makes the text the same for the same set of services, whatever order the table
    // iterates in.
    std::sort(names.begin(), names.end());
    const std::string count = std::to_string(rsd.services.size());
    if (names.empty()) return " \u2014 RSD listed " + count + " services, none of them com.apple.coredevice.*";
    return " \u2014 RSD listed " + count + " services, among them " + vb::join(names, ", ");
}

vb::Failure service_not_offered(const RsdHandshake& rsd, std::string_view name) {
    return {vb::FailureKind::service_missing, "device does not offer " + std::string(name) + what_it_does_offer(rsd)};
}

// Adapter, table and name are taken by reference or view and used across suspension, so the caller
// has to keep them alive until the task completes.
Task<std::expected<pellix::BoxedReadWrite, vb::FailureText>> open_rsd_stream(Adapter& adapter,
                                                                              const RsdHandshake& rsd,
                                                                              std::string_view name) {
    auto it = rsd.services.find(std::string(name));
    // A missing name fails here, before any connection is tried, and with the service_missing
    // kind; a failed connect below reports the port instead.
    if (it == rsd.services.end()) co_return std::unexpected(service_not_offered(rsd, name));
    const std::uint16_t port = it->second.port;
    auto stream = co_await proxy::connect_port(adapter.stack, port);
    if (!stream)
        co_return std::unexpected(vb::FailureText("connect " + std::string(name) + " (port " + std::to_string(port) +
                                                  "): " + pellix_err(stream.error())));
    co_return std::move(*stream);
}

Task<std::expected<XpcClient, vb::FailureText>> connect_xpc_service(Adapter& adapter, const RsdHandshake& rsd,
                                                                    std::string_view name) {
    auto stream = co_await open_rsd_stream(adapter, rsd, name);
    // The error is passed on whole, which keeps the service_missing kind for callers that test it.
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto client = co_await XpcClient::create(std::move(*stream));
    if (!client)
        co_return std::unexpected(vb::FailureText(std::string(name) + " handshake: " + pellix_err(client.error())));
    // The client is handed out only after this second step succeeds, so callers such as ActorInput
    // can send on it at once.
    if (auto h = co_await client->do_handshake(); !h)
        co_return std::unexpected(vb::FailureText(std::string(name) + " do_handshake: " + pellix_err(h.error())));
    co_return std::move(*client);
}

Task<std::expected<DisplayClient, vb::FailureText>> connect_display_service(Adapter& adapter,
                                                                            const RsdHandshake& rsd) {
    auto stream = co_await open_rsd_stream(adapter, rsd, cd::kDisplayServiceName);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto client = co_await DisplayClient::from_stream(std::move(*stream));
    if (!client) co_return std::unexpected(vb::FailureText("displayservice handshake: " + pellix_err(client.error())));
    co_return std::move(*client);
}

namespace {

// Always a value: the optional only lets the result cross `co_spawn`, which needs a
// default-constructible one.
Task<std::optional<pellix::Result<proxy::CoreDeviceProxy>>> connect_proxy(
    const pellix::provider::PellixProvider& provider) {
    // A failed connect is still an engaged optional holding an error result, which is why
    // connect_tunnel_proxy dereferences the optional without testing it.
    co_return co_await pellix::connect_service<proxy::CoreDeviceProxy>(provider);
}

}  // namespace

Task<pellix::Result<TunnelProxy>> connect_tunnel_proxy(const pellix::provider::PellixProvider& provider) {
    auto ex = vb::single_thread_executor();
    // The service's socket takes the executor its connect runs on.
    auto connected = co_await vb::run_on(ex, connect_proxy(provider));
    // One dereference passes the optional and reaches the result, whose error is tested here; the
    // second one below reaches the proxy itself.
    if (!*connected) co_return std::unexpected(std::move(connected->error()));
    // The executor travels with the proxy because the proxy's socket is tied to it, and
    // open_tunnel builds the software stack on the same one.
    co_return TunnelProxy{std::move(**connected), std::move(ex)};
}

Task<std::expected<OpenTunnel, std::string>> open_tunnel(const pellix::provider::PellixProvider& provider) {
    auto connected = co_await connect_tunnel_proxy(provider);
    if (!connected)
        co_return std::unexpected("CoreDeviceProxy: " + pellix_err(connected.error()) +
                                  " (Developer Mode off? iOS 17+ required)");
    // Has to be read before the next line moves the proxy away; the addresses and the RSD port
    // below come from this copy.
    const proxy::TunnelInfo info = connected->proxy.info();
    auto stack = std::move(connected->proxy).create_software_tunnel(connected->executor);
    if (!stack) co_return std::unexpected("software tunnel: " + pellix_err(stack.error()));
    // The tunnel's client is this host and its server is the device, hence the change of names.
    Adapter adapter{.stack = std::move(*stack),
                    .host_address = info.client_address,
                    .device_address = info.server_address,
                    .rsd_port = info.server_rsd_port};
    // The RSD port comes from the proxy's own information, since the table that maps names to
    // ports is only obtained through this connection.
    auto rsd_stream = co_await proxy::connect_port(adapter.stack, info.server_rsd_port);
    if (!rsd_stream) co_return std::unexpected("RSD connect: " + pellix_err(rsd_stream.error()));
    auto rsd = co_await RsdHandshake::create(std::move(*rsd_stream));
    if (!rsd) co_return std::unexpected("RSD handshake: " + pellix_err(rsd.error()));
    co_return OpenTunnel{std::move(adapter), std::move(*rsd)};
}

cd::CallInfoBlob call_info() {
    return cd::CallInfoBlob{.first_number = 0,
                            .second_number = 1,
                            .model_identifier = "Mac17,7",
                            .version_text = "2205.3.1",
                            .os_build = "25F71"};
}

namespace {

// Device-side ports named in the start parameters. The host-side ports are not fixed: they are
// read from the bound sockets.
constexpr std::uint16_t kDeviceAudioPort = 50000;
constexpr std::uint16_t kDeviceVideoPort = 50001;
constexpr std::uint64_t kClientFeatures = 140;
constexpr std::int64_t kDisplay = 1;

std::string upper_uuid() {
    std::string u = cd::random_uuid_lower();
    // Changes only the letters a to z, so digits and hyphens pass through: "3f-a0" becomes
    // "3F-A0".
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// The low 32 bits of bytes 8 to 15 of a fresh random UUID read big-endian.
std::uint32_t random_ssrc() {
    const auto u = pellix::services::rsd::random_uuid();
    // Bytes 12 to 15, so 01 02 03 04 there gives 0x01020304. The standard UUID layout keeps its
    // version and variant bits in bytes 6 and 8, outside this range.
    return velmora_base::load_be32(u.data() + 12);
}

// Each attempt opens its own stream and client and drops them on return, so a retry does not
// depend on the state a failed attempt left behind.
Task<std::expected<frame::Size, std::string>> probe_once(Adapter& adapter, const RsdHandshake& rsd) {
    auto stream = co_await open_rsd_stream(adapter, rsd, cd::kScreenCaptureServiceName);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto client = co_await cd::ScreenCaptureServiceClient::from_stream(std::move(*stream));
    if (!client) co_return std::unexpected("screencaptureservice handshake: " + pellix_err(client.error()));
    // False asks for PNG instead of JPEG, which the size parser below needs.
    auto png = co_await client->take_screenshot(std::nullopt, false);
    if (!png) co_return std::unexpected("size probe take_screenshot: " + pellix_err(png.error()));
    auto size = parse_png_size(*png);
    if (!size) co_return std::unexpected(std::string("size probe: not a PNG with an IHDR"));
    co_return frame::Size{size->first, size->second};
}

}  // namespace

Task<std::optional<frame::Size>> probe_screen_size(Adapter& adapter, const RsdHandshake& rsd, std::string udid,
                                                   const TunnelSettings& settings) {
    // Taken once before the loop, so the logged duration includes failed attempts and the pauses
    // between them.
    const auto start = std::chrono::steady_clock::now();
    std::string last;
    for (int attempt = 1; attempt <= settings.probe_attempts; ++attempt) {
        auto size = co_await probe_once(adapter, rsd);
        if (size) {
            log_line("[tunnel] " + udid + ": screen " + std::to_string(size->width) + "x" + std::to_string(size->height) +
                     " (probe " + vb::duration_text(std::chrono::steady_clock::now() - start) + ")");
            co_return *size;
        }
        last = std::move(size.error());
        log_line("[tunnel] size probe attempt " + std::to_string(attempt) + "/" + std::to_string(settings.probe_attempts) +
                 " failed: " + last);
        // Pauses only between attempts: three attempts make at most two pauses, and the last
        // failure is reported without delay.
        if (attempt < settings.probe_attempts) co_await vb::sleep_for(settings.probe_pause);
    }
    log_line("[tunnel] " + udid + ": size probe failed (" + last + ") \u2014 no crop");
    // An empty result is not a build failure: the tunnel still comes up, and run_tunnel_actor then
    // sends no size on the frame channel.
    co_return std::nullopt;
}

Task<std::expected<BuiltTunnel, vb::FailureText>> build_tunnel(const pellix::provider::PellixProvider& provider,
                                                                 std::string udid, bool video,
                                                                 const TunnelSettings& settings) {
    auto opened = co_await open_tunnel(provider);
    if (!opened) co_return std::unexpected(vb::FailureText(std::move(opened.error())));
    // These refer into `opened`, which is moved into the result at the end, so they must not be
    // used after that.
    Adapter& adapter = opened->adapter;
    const RsdHandshake& rsd = opened->rsd;

    std::optional<frame::Size> screen;
    // `video` decides only whether the probe runs; both media streams below are started either
    // way.
    if (video) screen = co_await probe_screen_size(adapter, rsd, udid, settings);

    auto display = co_await connect_display_service(adapter, rsd);
    if (!display) co_return std::unexpected(std::move(display.error()));
    // A stream left running by an earlier session would make this start fail.
    if (auto stopped = co_await display->stop_media_stream(); !stopped)
        log_line("[tunnel] pre-start stopMediaStream (best effort): " + pellix_err(stopped.error()));

    // Both sockets are bound before the streams start, because their local ports go into the start
    // parameters.
    auto audio = adapter.stack.bind_udp(0);
    if (!audio) co_return std::unexpected("bind_udp(audio): " + pellix_err(proxy::to_pellix_error(audio.error())));
    auto video_socket = adapter.stack.bind_udp(0);
    if (!video_socket)
        co_return std::unexpected("bind_udp(video): " + pellix_err(proxy::to_pellix_error(video_socket.error())));
    const std::string host = adapter.host_address;
    const std::string device = adapter.device_address;
    // One session value is shared by both starts, while each offer gets an identifier of its own.
    const auto session = pellix::services::rsd::random_uuid();

    const std::string audio_id = upper_uuid();
    auto audio_offer = cd::build_screen_audio_offer(audio_id, call_info());
    if (!audio_offer) co_return std::unexpected("audio offer: " + pellix_err(audio_offer.error()));
    auto audio_params = cd::build_start_audio_parameters(host, audio->local_port(), device, kDeviceAudioPort,
                                                         std::move(*audio_offer), kClientFeatures, session);
    if (auto r = co_await display->start_media_stream(std::move(audio_params)); !r)
        co_return std::unexpected("audio startMediaStream: " + pellix_err(r.error()));

    const std::string video_id = upper_uuid();
    // The same value goes into the video offer and into the result, where the actor uses it as its
    // sender SSRC; the two must stay equal.
    const std::uint32_t ssrc = random_ssrc();
    auto video_offer = cd::build_screen_video_offer_with_codec(video_id, call_info(), ssrc, 1);
    if (!video_offer) co_return std::unexpected("video offer: " + pellix_err(video_offer.error()));
    auto video_params = cd::build_start_video_parameters(host, video_socket->local_port(), device, kDeviceVideoPort,
                                                         std::move(*video_offer), kClientFeatures, session, kDisplay);
    if (auto r = co_await display->start_media_stream(std::move(video_params)); !r)
        co_return std::unexpected("video startMediaStream: " + pellix_err(r.error()) +
                                  " (mediastream daemon wedged? reboot the device)");

    // Stack, sockets and display client move out together: the actor's pumps read from the
    // sockets, and its stop sequence needs this client to end the stream.
    co_return BuiltTunnel{.adapter = std::move(opened->adapter),
                          .rsd = std::move(opened->rsd),
                          .display = std::move(*display),
                          .audio = std::move(*audio),
                          .video = std::move(*video_socket),
                          .sender_ssrc = ssrc,
                          .screen = screen};
}

}  // namespace velmora_ios::tunnel
