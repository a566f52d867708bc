#pragma once
// The CoreDevice display service: starts and stops the screen's media streams, and
// builds the start parameters that tell the device where to send them.
//
// A started stream outlives the connection that started it; stopping names no
// particular stream ("stopAll").

#include "pellix/read_write.hpp"
#include "pellix/services/core_device.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::services::core_device {

inline constexpr std::string_view kDisplayServiceName = "com.apple.coredevice.displayservice";
inline constexpr std::string_view kStartMediaStreamFeature = "com.apple.coredevice.feature.startmediastream";
inline constexpr std::string_view kStopMediaStreamFeature = "com.apple.coredevice.feature.stopmediastream";
inline constexpr std::string_view kStopMediaStreamAction = "com.apple.coredevice.action.mediastreamstop";

/// {"int": Int64 value}.
XpcDictionary codable_int(std::int64_t value);

/// The start parameters, keys in wire order, the options dictionary last (its display
/// entries only for video).
XpcDictionary build_start_parameters(std::string type, std::string receiver_address, std::uint16_t receiver_port,
                                     std::string sender_address, std::uint16_t sender_port,
                                     std::vector<std::uint8_t> offer, std::uint64_t client_supported_features,
                                     const XpcUuid& session_id, bool video, std::int64_t display_id);
XpcDictionary build_start_audio_parameters(std::string receiver_address, std::uint16_t receiver_port,
                                           std::string sender_address, std::uint16_t sender_port,
                                           std::vector<std::uint8_t> offer, std::uint64_t client_supported_features,
                                           const XpcUuid& session_id);
XpcDictionary build_start_video_parameters(std::string receiver_address, std::uint16_t receiver_port,
                                           std::string sender_address, std::uint16_t sender_port,
                                           std::vector<std::uint8_t> offer, std::uint64_t client_supported_features,
                                           const XpcUuid& session_id, std::int64_t display_id);

/// {"stopAll": true}.
plist::Dictionary stop_media_stream_input();

/// Starts and stops media streams over one CoreDevice connection, which it owns; one
/// call at a time.
class DisplayServiceClient {
public:
    static constexpr std::string_view service_name() { return kDisplayServiceName; }

    /// RemoteXPC set-up and handshake on a stream connected to the service's port.
    static Task<Result<DisplayServiceClient>> from_stream(BoxedReadWrite stream);

    explicit DisplayServiceClient(CoreDeviceServiceClient inner);
    DisplayServiceClient(DisplayServiceClient&&) noexcept = default;
    DisplayServiceClient& operator=(DisplayServiceClient&&) noexcept = default;

    /// The feature's output, which callers only test for success.
    Task<Result<plist::Value>> start_media_stream(XpcDictionary parameters);

    /// Stops every stream the device sends ("stopAll").
    Task<Result<plist::Value>> stop_media_stream();

private:
    CoreDeviceServiceClient inner_;
};

}  // namespace pellix::services::core_device
