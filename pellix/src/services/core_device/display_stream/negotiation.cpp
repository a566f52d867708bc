/*
 * Builds the offers for screen video and audio streams. An offer is a binary property list that
 * holds a call ID, a mode, the encoded host description and a zlib-compressed protobuf blob. The
 * video and audio blobs each write their own stream message and then share write_blob_tail. The
 * two offer functions at the end run the whole path: read the clock, build the blob, compress it
 * and wrap it. Compression and property list failures come back as negotiation errors.
 */
#include "pellix/services/core_device/display_stream/negotiation.hpp"

#include "pellix/plist.hpp"
#include "pellix/services/core_device/error.hpp"
#include "pellix/services/rsd.hpp"

#include <zlib.h>
#include <velmora_base/byte_order.hpp>

namespace pellix::services::core_device {

namespace {

constexpr std::string_view kViceroyVersion = "Viceroy 1.7.0";
constexpr std::string_view kH264Parameters = "FLS;SW:1;";
constexpr std::string_view kHevcParameters =
    "FLS;MS:-1;LF:-1;LTR;CABAC;POS:0;EOD:1;HTS:2;RR:3;AR:16/9,5/8;XR:16/9,5/8;";

// An empty third value means that encode_into leaves field 3 out, which is not the same as a zero:
// the check is for presence, not for the number.
constexpr CapabilityEntry kCapabilities[] = {
    {0, 20000000, 98304},  {4074, 0, 16384},    {0, 60000000, 262144}, {0, 40000000, 12288},
    {16, 4100, {}},        {0, 6000000, 131072}, {4, 6500, {}},         {0, 100000000, 1048576},
    {1, 299, {}},          {0, 75000000, 524288},
};

PellixError negotiation_error(std::string text) {
    return PellixError(CoreDeviceError::negotiation(std::move(text)));
}

// zlib sets msg only for some failures, so the text falls back to the general one for the code.
std::string zlib_text(const z_stream& z, int code) {
    if (z.msg) return z.msg;
    const char* t = zError(code);
    return t ? t : "error " + std::to_string(code);
}

Result<std::vector<std::uint8_t>> zlib_compress(std::span<const std::uint8_t> blob) {
    z_stream z{};
    int rc = deflateInit(&z, 6);
    if (rc != Z_OK) return std::unexpected(negotiation_error("zlib compress: " + zlib_text(z, rc)));
    // deflateBound gives the worst case for this input, so the finishing call below has room to
    // end the stream in one go.
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(blob.size())) + 16);
    z.next_in = const_cast<Bytef*>(blob.data());
    z.avail_in = static_cast<uInt>(blob.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible and is not fatal in zlib, so the
    // finishing call still gets its turn.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // The text is taken while the stream is still set up, before deflateEnd releases its
        // state.
        std::string t = zlib_text(z, rc);
        deflateEnd(&z);
        return std::unexpected(negotiation_error("zlib compress: " + t));
    }
    rc = deflate(&z, Z_FINISH);
    // Only Z_STREAM_END means that the whole stream was written; a plain Z_OK here would leave it
    // cut short and counts as a failure.
    if (rc != Z_STREAM_END) {
        std::string t = zlib_text(z, rc);
        deflateEnd(&z);
        return std::unexpected(negotiation_error("zlib finish: " + t));
    }
    // The buffer was sized for the worst case, so it is cut to the bytes really written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::vector<std::uint8_t> CallInfoBlob::encode() const {
    Encoder e;
    e.varint_field(1, first_number);
    e.varint_field(2, second_number);
    e.string_field(3, model_identifier);
    e.string_field(4, version_text);
    e.string_field(5, os_build);
    // The last two texts are tested for presence, so one that is set but empty is still passed to
    // the encoder.
    if (sixth_text) e.string_field(6, *sixth_text);
    if (seventh_text) e.string_field(7, *seventh_text);
    return std::move(e).take();
}

void CapabilityEntry::encode_into(Encoder& e) const {
    e.varint_field(1, a);
    e.varint_field(2, b);
    if (c) e.varint_field(3, *c);
}

void FormatOption::encode_into(Encoder& e) const {
    e.varint_field(1, 1);
    e.varint_field(2, value);
    e.varint_field(3, 50115);
    e.varint_field(4, 0);
}

void PayloadFormat::encode_into(Encoder& e) const {
    // Anything other than the HEVC payload type takes the H.264 branch, so a new payload type
    // needs its own case here.
    bool hevc = payload_type == kHevcPayloadType;
    e.varint_field(1, payload_type);
    if (hevc) {
        for (std::uint64_t v : {1, 2}) e.message_field(2, FormatOption{v});
        e.string_field(3, kHevcParameters);
        e.varint_field(4, 14);
    } else {
        // Field 2 is repeated, one message per value and in this order: four entries here against
        // two for HEVC.
        for (std::uint64_t v : {1, 2, 1, 2}) e.message_field(2, FormatOption{v});
        e.string_field(3, kH264Parameters);
        e.varint_field(4, 1);
    }
}

void VideoStreamMessage::encode_into(Encoder& e) const {
    e.varint_field(1, stream_id);
    e.varint_field(2, 0);
    e.message_field(3, PayloadFormat{kH264PayloadType});
    // H.264 is offered in every case. HEVC joins it only for selector 0; any other value leaves
    // H.264 as the single format.
    if (codec_selector == 0) e.message_field(3, PayloadFormat{kHevcPayloadType});
    e.varint_field(7, 1);
    e.varint_field(8, 63);
    e.varint_field(12, 1);
}

void AudioStreamMessage::encode_into(Encoder& e) const {
    e.varint_field(1, stream_id);
    e.varint_field(2, 0);
    e.varint_field(3, 0);
    e.varint_field(4, 24191);
    e.varint_field(5, 0);
    e.varint_field(6, 0);
}

// Called after the stream message, which uses field 5 for video and 3 for audio, so the fields
// stay in ascending order.
void write_blob_tail(Encoder& e, std::uint64_t ntp_time) {
    e.string_field(6, kViceroyVersion);
    e.varint_field(8, 0);
    for (const CapabilityEntry& c : kCapabilities) e.message_field(9, c);
    e.varint_field(13, ntp_time);
    e.varint_field(14, 2);
    e.varint_field(16, 0);
    e.varint_field(18, 1);
}

std::vector<std::uint8_t> build_screen_media_blob_with_fls(std::uint32_t stream_id, std::uint64_t ntp_time,
                                                           std::uint8_t codec_selector) {
    Encoder e;
    e.varint_field(1, 1);
    e.varint_field(2, 1);
    e.message_field(5, VideoStreamMessage{stream_id, codec_selector});
    write_blob_tail(e, ntp_time);
    return std::move(e).take();
}

std::vector<std::uint8_t> build_screen_audio_media_blob(std::uint32_t stream_id, std::uint64_t ntp_time) {
    Encoder e;
    e.varint_field(1, 1);
    e.varint_field(2, 1);
    e.message_field(3, AudioStreamMessage{stream_id});
    write_blob_tail(e, ntp_time);
    return std::move(e).take();
}

// Converts to 64-bit NTP time: whole seconds since 1900 in the upper half, the fraction in units
// of 1/2^32 second in the lower. 1.5 seconds after the 1970 epoch gives 2208988801 above and
// 0x80000000 below.
std::uint64_t ntp_timestamp(std::chrono::system_clock::time_point t) {
    constexpr std::uint64_t kEpochOffset = 2208988800u;  // 1900-01-01 to 1970-01-01
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Times before 1970 are held at the epoch, since the unsigned casts below would turn a
    // negative count into a huge one.
    if (since < 0) return kEpochOffset << 32;
    std::uint64_t secs = static_cast<std::uint64_t>(since) / 1000000000u;
    std::uint64_t nanos = static_cast<std::uint64_t>(since) % 1000000000u;
    // The mask keeps 32 bits, so the seconds wrap round in 2036 as NTP time does.
    std::uint64_t upper = (secs + kEpochOffset) & 0xFFFFFFFFu;
    // nanos is below 2^30, so the shift by 32 fits in 64 bits.
    std::uint64_t lower = (nanos << 32) / 1000000000u;
    return (upper << 32) | lower;
}

std::uint64_t ntp_timestamp_now() { return ntp_timestamp(std::chrono::system_clock::now()); }

Result<std::vector<std::uint8_t>> build_offer_plist(const std::string& call_id, const CallInfoBlob& host,
                                                    std::span<const std::uint8_t> blob, std::uint64_t mode) {
    auto compressed = zlib_compress(blob);
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    plist::Dictionary d;
    d.insert("avcMediaStreamOptionCallID", plist::Value(call_id));
    d.insert("avcMediaStreamNegotiatorMediaBlob", plist::Value(std::move(*compressed)));
    d.insert("avcMediaStreamNegotiatorMode", plist::Value(mode));
    // Only the media blob is compressed; the host description goes in as plain encoded bytes.
    d.insert("avcMediaStreamOptionRemoteEndpointInfo", plist::Value(host.encode()));
    auto bytes = plist::to_binary(plist::Value(std::move(d)));
    if (!bytes) return std::unexpected(negotiation_error("offer plist encode: " + bytes.error().message()));
    return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> build_screen_video_offer_with_codec(const std::string& call_id,
                                                                      const CallInfoBlob& host,
                                                                      std::uint32_t stream_id,
                                                                      std::uint8_t codec_selector) {
    std::uint64_t ntp = ntp_timestamp_now();
    auto blob = build_screen_media_blob_with_fls(stream_id, ntp, codec_selector);
    return build_offer_plist(call_id, host, blob, kScreenVideoMode);
}

Result<std::vector<std::uint8_t>> build_screen_audio_offer(const std::string& call_id, const CallInfoBlob& host) {
    XpcUuid u = rsd::random_uuid();
    // Audio takes its stream number from the last four of the 16 UUID bytes, clear of the version
    // and variant bits in bytes 6 and 8. Video gets its number from the caller instead.
    std::uint32_t stream_id = velmora_base::load_be32(u.data() + 12);
    std::uint64_t ntp = ntp_timestamp_now();
    auto blob = build_screen_audio_media_blob(stream_id, ntp);
    return build_offer_plist(call_id, host, blob, kScreenAudioMode);
}

}  // namespace pellix::services::core_device
