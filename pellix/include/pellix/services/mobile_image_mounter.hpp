#pragma once
// The client of the device's image mounter ("com.apple.mobile.mobile_image_mounter"):
// uploads a developer disk image with its signature, mounts and unmounts images, and
// for a personalised image obtains the signed manifest, from the device when it has
// one and otherwise through a TSS request.
//
// Every request is one property list whose first key is "Command"; an upload is the
// request, a "ReceiveBytesAck" reply, the raw image bytes and a final reply. A failure
// in the middle leaves client and device out of step: drop the client then. One
// operation at a time; no time limits of its own (callers bound them).

#include "pellix/error.hpp"
#include "pellix/pellix.hpp"
#include "pellix/plist.hpp"
#include "pellix/provider.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::services::mobile_image_mounter {

inline constexpr std::string_view kServiceName = "com.apple.mobile.mobile_image_mounter";

/// Upload progress, awaited after each 65,536-byte chunk is written and before the
/// next one goes out. The values are (zero-based index of the chunk just written,
/// index of the LAST chunk), i.e. the second value is the number of chunks minus
/// one, not the number of chunks: a 65,537-byte image reports (0, 1) and (1, 1), a
/// 65,536-byte image (0, 0). A consumer that shows "n of total" adds one to both.
/// An empty image reports nothing.
using UploadProgress = std::function<Task<void>(std::uint64_t index, std::uint64_t last_index)>;

class ImageMounter {
public:
    explicit ImageMounter(Pellix connection) : connection_(std::move(connection)) {}

    static constexpr std::string_view service_name() { return kServiceName; }
    /// Wraps a started service connection (already TLS when lockdown asked for it).
    /// Started through lockdown with `connect_service<ImageMounter>`.
    static Task<Result<ImageMounter>> from_stream(Pellix connection);

    /// "ReceiveBytes" with type, size and signature; the image goes out straight from
    /// `image` (which must outlive the call) in 65,536-byte chunks, flushed once.
    Task<Result<void>> upload_image_with_progress(std::string image_type, std::span<const std::uint8_t> image,
                                                  std::vector<std::uint8_t> signature, UploadProgress progress);
    /// The same with a caller's state value: `callback(index, last_index, state)` gets
    /// a copy of `state` on every call and returns an awaitable Task<void>.
    template <class F, class State>
    Task<Result<void>> upload_image_with_progress(std::string image_type, std::span<const std::uint8_t> image,
                                                  std::vector<std::uint8_t> signature, F callback, State state) {
        return upload_image_with_progress(std::move(image_type), image, std::move(signature),
                                          bind_state(std::move(callback), std::move(state)));
    }

    /// "MountImage"; the trust cache and info are sent only when given.
    Task<Result<void>> mount_image(std::string image_type, std::vector<std::uint8_t> signature,
                                   std::optional<std::vector<std::uint8_t>> trust_cache, std::optional<plist::Value> info);
    /// "UnmountImage" of whatever is mounted at `mount_path`.
    Task<Result<void>> unmount_image(std::string mount_path);

    /// The device's manifest for an image with this SHA-384 digest (`NotFound` when the
    /// reply holds none).
    Task<Result<std::vector<std::uint8_t>>> query_personalization_manifest(std::string image_type,
                                                                           std::vector<std::uint8_t> signature);
    Task<Result<plist::Dictionary>> query_personalization_identifiers(std::optional<std::string> image_type);
    Task<Result<std::vector<std::uint8_t>>> query_nonce(std::optional<std::string> personalized_image_type);

    /// Builds and sends the personalised image's TSS request for this device (its
    /// identifiers and nonce read over this connection) and returns the signed ticket.
    Task<Result<std::vector<std::uint8_t>>> get_manifest_from_tss(const plist::Dictionary& build_manifest,
                                                                  std::uint64_t unique_chip_id);

    /// Mounts a personalised image: the manifest comes from the device, or, when it has
    /// none, from TSS over a fresh connection opened through `provider` (which replaces
    /// this one); then upload and mount as "Personalized". `build_manifest` (a
    /// serialised property list) is only parsed on the TSS path.
    Task<Result<void>> mount_personalized_with_callback(const provider::PellixProvider& provider,
                                                        std::vector<std::uint8_t> image,
                                                        std::vector<std::uint8_t> trust_cache,
                                                        std::vector<std::uint8_t> build_manifest,
                                                        std::optional<plist::Value> info, std::uint64_t unique_chip_id,
                                                        UploadProgress progress);
    template <class F, class State>
    Task<Result<void>> mount_personalized_with_callback(const provider::PellixProvider& provider,
                                                        std::vector<std::uint8_t> image,
                                                        std::vector<std::uint8_t> trust_cache,
                                                        std::vector<std::uint8_t> build_manifest,
                                                        std::optional<plist::Value> info, std::uint64_t unique_chip_id,
                                                        F callback, State state) {
        return mount_personalized_with_callback(provider, std::move(image), std::move(trust_cache),
                                                std::move(build_manifest), std::move(info), unique_chip_id,
                                                bind_state(std::move(callback), std::move(state)));
    }

    Pellix& connection() { return connection_; }

private:
    template <class F, class State>
    static UploadProgress bind_state(F callback, State state) {
        return [callback = std::move(callback), state = std::move(state)](std::uint64_t index,
                                                                          std::uint64_t last) -> Task<void> {
            co_await callback(index, last, state);
        };
    }

    Pellix connection_;
};

/// SHA-384 of `bytes` in one pass (48 bytes): the image digest the device is asked about.
std::vector<std::uint8_t> sha384(std::span<const std::uint8_t> bytes);

}  // namespace pellix::services::mobile_image_mounter
