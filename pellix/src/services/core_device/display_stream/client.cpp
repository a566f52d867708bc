/*
 * Builds the dictionaries that start and stop a device's media streams and sends them through a
 * CoreDeviceServiceClient. The audio and video builders both feed build_start_parameters, so the
 * two requests share their layout and differ in the type and the display options. A caller gets a
 * DisplayServiceClient from from_stream, passes a built dictionary to start_media_stream, and ends
 * streaming with stop_media_stream. The stop call takes no session and asks for every stream to
 * stop.
 */
#include "pellix/services/core_device/display_stream/client.hpp"

namespace pellix::services::core_device {

// Wraps a signed number in a one-key dictionary, so 2 becomes {"int": 2}. The numeric entries
// under options use this shape, while the top-level numbers are plain unsigned values.
XpcDictionary codable_int(std::int64_t value) {
    XpcDictionary d;
    d.insert("int", XPCObject(value));
    return d;
}

XpcDictionary build_start_parameters(std::string type, std::string receiver_address, std::uint16_t receiver_port,
                                     std::string sender_address, std::uint16_t sender_port,
                                     std::vector<std::uint8_t> offer, std::uint64_t client_supported_features,
                                     const XpcUuid& session_id, bool video, std::int64_t display_id) {
    XpcDictionary session;
    session.insert("uuid", XPCObject(session_id));
    XpcDictionary options;
    options.insert("AVCMediaStreamNegotiatorTransportProtocolType", XPCObject(codable_int(2)));
    options.insert("AVCMediaStreamNegotiatorAccessNetworkType", XPCObject(codable_int(1)));
    options.insert("avcMediaStreamOptionClientSessionID", XPCObject(std::move(session)));
    // Only video names a display. Audio passes a display_id of 0 that is not read here, so its
    // request carries neither display key.
    if (video) {
        XpcDictionary mode;
        mode.insert("string", XPCObject(std::string("DisplayByID")));
        options.insert("CoreDeviceVideoDisplayMode", XPCObject(std::move(mode)));
        options.insert("VideoStreamForDisplayID", XPCObject(codable_int(display_id)));
    }

    XpcDictionary p;
    p.insert("receiverIP", XPCObject(std::move(receiver_address)));
    // The 16-bit port is widened so that the object is built from a 64-bit unsigned value, as the
    // timeout is.
    p.insert("receiverPort", XPCObject(std::uint64_t{receiver_port}));
    p.insert("senderIP", XPCObject(std::move(sender_address)));
    p.insert("senderPort", XPCObject(std::uint64_t{sender_port}));
    p.insert("timeout", XPCObject(std::uint64_t{3600}));
    p.insert("type", XPCObject(std::move(type)));
    p.insert("direction", XPCObject(std::string("output")));
    p.insert("negotiatorOffer", XPCObject(std::move(offer)));
    p.insert("clientSupportedFeatures", XPCObject(client_supported_features));
    p.insert("options", XPCObject(std::move(options)));
    return p;
}

XpcDictionary build_start_audio_parameters(std::string receiver_address, std::uint16_t receiver_port,
                                           std::string sender_address, std::uint16_t sender_port,
                                           std::vector<std::uint8_t> offer, std::uint64_t client_supported_features,
                                           const XpcUuid& session_id) {
    return build_start_parameters("audio", std::move(receiver_address), receiver_port, std::move(sender_address),
                                  sender_port, std::move(offer), client_supported_features, session_id, false, 0);
}

XpcDictionary build_start_video_parameters(std::string receiver_address, std::uint16_t receiver_port,
                                           std::string sender_address, std::uint16_t sender_port,
                                           std::vector<std::uint8_t> offer, std::uint64_t client_supported_features,
                                           const XpcUuid& session_id, std::int64_t display_id) {
    return build_start_parameters("video", std::move(receiver_address), receiver_port, std::move(sender_address),
                                  sender_port, std::move(offer), client_supported_features, session_id, true,
                                  display_id);
}

plist::Dictionary stop_media_stream_input() {
    plist::Dictionary d;
    d.insert("stopAll", plist::Value(true));
    return d;
}

Task<Result<DisplayServiceClient>> DisplayServiceClient::from_stream(BoxedReadWrite stream) {
    auto inner = co_await CoreDeviceServiceClient::create(std::move(stream));
    // A failed setup ends here with the inner error, so a DisplayServiceClient exists only around
    // a client that was created successfully.
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    co_return DisplayServiceClient(std::move(*inner));
}

DisplayServiceClient::DisplayServiceClient(CoreDeviceServiceClient inner) : inner_(std::move(inner)) {}

// Not a coroutine itself: it hands back the task made by inner_, so results and errors reach the
// caller unchanged.
Task<Result<plist::Value>> DisplayServiceClient::start_media_stream(XpcDictionary parameters) {
    return inner_.invoke(std::string(kStartMediaStreamFeature), std::move(parameters));
}

Task<Result<plist::Value>> DisplayServiceClient::stop_media_stream() {
    // Stopping differs from starting: it names an action besides the feature and sends a property
    // list instead of an XPC dictionary.
    return inner_.invoke_with_plist_action(std::string(kStopMediaStreamFeature), std::string(kStopMediaStreamAction),
                                           plist::Value(stop_media_stream_input()));
}

}  // namespace pellix::services::core_device
