/*
 * Uploads, mounts and unmounts disk images on a device, and obtains the manifest that a
 * personalized image is mounted with. Commands are property list requests answered on one shared
 * connection; an upload also sends raw bytes between two replies. Replies are matched to requests
 * by order alone, so commands on one instance must not overlap. The personalized mount ties the
 * parts together: it hashes the image, asks the device for a manifest, falls back to a new
 * connection and a TSS request if that fails, then uploads and mounts with the result.
 */
#include "pellix/services/mobile_image_mounter.hpp"

#include "pellix/service.hpp"
#include "pellix/tss.hpp"
#include "velmora_base/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

namespace pellix::services::mobile_image_mounter {

namespace {

using plist::Dictionary;
using plist::Value;
using Bytes = std::vector<std::uint8_t>;

// The texts a status check reports; `wrong_log` is logged (at error level) before a
// wrong status is returned.
struct StatusTexts {
    // Covers both an absent Status and one that isn't a string. The views own nothing, so the
    // texts must outlive the check; the callers here pass string literals.
    std::string_view missing;
    std::string_view wrong;
    std::string_view wrong_log;
};

// Both failures return the same kind of error and differ only in text. The status the device
// really sent appears in the log alone, not in the returned error.
Result<void> check_status(const Dictionary& reply, std::string_view expected, const StatusTexts& texts) {
    const Value* status = reply.get("Status");
    const std::string* text = status ? status->as_string() : nullptr;
    if (!text) return std::unexpected(PellixError::unexpected_response(std::string(texts.missing)));
    if (*text != expected) {
        spdlog::error("{}{}", texts.wrong_log, velmora_base::quoted_literal(*text));
        return std::unexpected(PellixError::unexpected_response(std::string(texts.wrong)));
    }
    return {};
}

// An identifier that must be an unsigned 64-bit integer.
Result<std::uint64_t> identifier(const Dictionary& identifiers, std::string_view key) {
    const Value* v = identifiers.get(key);
    const auto i = v ? v->as_integer() : std::nullopt;
    // An entry of the wrong type is reported as missing too. The next line handles integers with
    // no unsigned form, such as negative ones.
    if (!i) return std::unexpected(PellixError::unexpected_response(fmt::format("missing {} in personalization identifiers", key)));
    if (!i->as_unsigned()) return std::unexpected(PellixError::unexpected_response(fmt::format("{} is not an unsigned integer", key)));
    return *i->as_unsigned();
}

}  // namespace

Bytes sha384(std::span<const std::uint8_t> bytes) {
    // SHA-384 yields 384 / 8 = 48 bytes. EVP_Digest isn't told the buffer's size, so the buffer
    // must be this large before the call.
    Bytes out(48);
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha384(), nullptr);
    out.resize(len);
    return out;
}

Task<Result<ImageMounter>> ImageMounter::from_stream(Pellix connection) { co_return ImageMounter(std::move(connection)); }

// Runs in a fixed order: announce type, size and signature, wait for the acknowledgement, stream
// the bytes, then wait for the final status. The image is only a view, so the caller must keep its
// bytes alive until the task finishes.
Task<Result<void>> ImageMounter::upload_image_with_progress(std::string image_type, std::span<const std::uint8_t> image,
                                                            Bytes signature, UploadProgress progress) {
    Dictionary request{{"Command", Value("ReceiveBytes")},
                       {"ImageType", Value(std::move(image_type))},
                       {"ImageSize", Value(static_cast<std::uint64_t>(image.size()))},
                       {"ImageSignature", Value(std::move(signature))}};
    if (auto r = co_await connection_.send_plist(Value(std::move(request))); !r) co_return r;
    auto ack = co_await connection_.read_plist();
    if (!ack) co_return std::unexpected(std::move(ack.error()));
    // The raw bytes are held back until this acknowledgement arrives. Any other status ends the
    // upload before image data is sent.
    if (auto r = check_status(*ack, "ReceiveBytesAck",
                              {"missing Status in ReceiveBytes response", "expected ReceiveBytesAck Status in upload response",
                               "Received bad response to SendBytes: "});
        !r)
        co_return r;
    spdlog::debug("Sending image bytes");

    // Named before it is awaited: the raw send awaits it between chunks.
    Pellix::Progress chunk_written = [&progress](std::pair<std::size_t, std::size_t> at) -> Task<void> {
        // An empty callback is allowed and means that progress isn't reported. The captured
        // reference stays valid because the parameter lives in this coroutine's frame until the
        // send is over.
        if (progress) co_await progress(at.first, at.second);
    };
    if (auto r = co_await connection_.send_raw_with_progress(image, chunk_written); !r) co_return r;

    // This second reply is separate from the acknowledgement and must be read here, or the next
    // command would take it for its own answer.
    auto done = co_await connection_.read_plist();
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return check_status(*done, "Complete",
                           {"missing Status after image upload", "expected Complete Status after image upload",
                            "Image send failure: "});
}

// The trust cache and info entries are sent only when given. A personalized mount passes the same
// signature here as it did to the upload before it.
Task<Result<void>> ImageMounter::mount_image(std::string image_type, Bytes signature, std::optional<Bytes> trust_cache,
                                             std::optional<Value> info) {
    Dictionary request{{"Command", Value("MountImage")},
                       {"ImageType", Value(std::move(image_type))},
                       {"ImageSignature", Value(std::move(signature))}};
    if (trust_cache) request.insert("ImageTrustCache", Value(std::move(*trust_cache)));
    if (info) request.insert("ImageInfoPlist", std::move(*info));
    if (auto r = co_await connection_.send_plist(Value(std::move(request))); !r) co_return r;
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return check_status(*reply, "Complete",
                           {"missing Status in MountImage response", "expected Complete Status in MountImage response",
                            "Image send failure: "});
}

Task<Result<void>> ImageMounter::unmount_image(std::string mount_path) {
    Dictionary request{{"Command", Value("UnmountImage")}, {"MountPath", Value(std::move(mount_path))}};
    if (auto r = co_await connection_.send_plist(Value(std::move(request))); !r) co_return r;
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Value* status = reply->get("Status");
    // A missing, mistyped or different status all give one error here, and the received text isn't
    // logged.
    if (!status || !status->as_string() || *status->as_string() != "Complete")
        co_return std::unexpected(PellixError::unexpected_response("expected Complete Status in UnmountImage response"));
    co_return Result<void>{};
}

// The type is sent under two keys. The signature argument identifies the image: the personalized
// mount passes the image's SHA-384 digest. Success returns the device's manifest, which arrives
// under the same ImageSignature key that carried the digest out.
Task<Result<Bytes>> ImageMounter::query_personalization_manifest(std::string image_type, Bytes signature) {
    Dictionary request{{"Command", Value("QueryPersonalizationManifest")},
                       {"PersonalizedImageType", Value(image_type)},
                       {"ImageType", Value(image_type)},
                       {"ImageSignature", Value(std::move(signature))}};
    if (auto r = co_await connection_.send_plist(Value(std::move(request))); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Value* manifest = reply->get("ImageSignature");
    // A reply without manifest data becomes NotFound, which the personalized mount, like any other
    // failure of this query, takes as its cue to use TSS.
    if (!manifest || !manifest->as_data()) co_return std::unexpected(PellixError::Kind::NotFound);
    co_return *manifest->as_data();
}

// Without an image type the key is left out, which is how the TSS path asks. The dictionary is
// copied out, so it outlives the reply.
Task<Result<Dictionary>> ImageMounter::query_personalization_identifiers(std::optional<std::string> image_type) {
    Dictionary request{{"Command", Value("QueryPersonalizationIdentifiers")}};
    if (image_type) request.insert("PersonalizedImageType", Value(std::move(*image_type)));
    if (auto r = co_await connection_.send_plist(Value(std::move(request))); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Value* identifiers = reply->get("PersonalizationIdentifiers");
    if (!identifiers || !identifiers->as_dictionary())
        co_return std::unexpected(PellixError::unexpected_response("missing PersonalizationIdentifiers dictionary in response"));
    co_return *identifiers->as_dictionary();
}

// The nonce is returned as raw bytes; the TSS path puts it into its signing request, so it must be
// fetched before that request is completed.
Task<Result<Bytes>> ImageMounter::query_nonce(std::optional<std::string> personalized_image_type) {
    Dictionary request{{"Command", Value("QueryNonce")}};
    if (personalized_image_type) request.insert("PersonalizedImageType", Value(std::move(*personalized_image_type)));
    if (auto r = co_await connection_.send_plist(Value(std::move(request))); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await connection_.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Value* nonce = reply->get("PersonalizationNonce");
    if (!nonce || !nonce->as_data())
        co_return std::unexpected(PellixError::unexpected_response("missing PersonalizationNonce data in response"));
    co_return *nonce->as_data();
}

// Gathers identifiers and a nonce from the device, adds the matching part of the build manifest,
// sends the request and takes the ticket from the answer. Both device queries use this instance's
// connection, so no earlier reply may still be pending on it.
Task<Result<Bytes>> ImageMounter::get_manifest_from_tss(const Dictionary& build_manifest, std::uint64_t unique_chip_id) {
    tss::TSSRequest request;
    auto identifiers = co_await query_personalization_identifiers(std::nullopt);
    if (!identifiers) co_return std::unexpected(std::move(identifiers.error()));
    request.add_ap_personalization_identifiers(*identifiers);
    // These two IDs are needed twice, as request tags and to select the build identity. If either
    // is missing or not unsigned, the work stops before a nonce is asked for.
    auto board_id = identifier(*identifiers, "BoardId");
    if (!board_id) co_return std::unexpected(std::move(board_id.error()));
    auto chip_id = identifier(*identifiers, "ChipID");
    if (!chip_id) co_return std::unexpected(std::move(chip_id.error()));

    request.set_ap_img4_ticket(true);
    request.set_bb_ticket(true);
    auto nonce = co_await query_nonce(std::string("DeveloperDiskImage"));
    if (!nonce) co_return std::unexpected(std::move(nonce.error()));
    request.add_common_tags(*board_id, *chip_id, unique_chip_id, std::move(*nonce), Bytes(20, 0));

    // A build manifest can describe several devices; the board and chip IDs pick the identity
    // whose entries go into the request.
    auto identity = tss::select_build_identity(build_manifest, *board_id, *chip_id, std::nullopt);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    const Dictionary parameters{{"ApProductionMode", Value(true)},
                                {"ApSecurityMode", Value(true)},
                                {"ApSupportsImg4", Value(true)}};

    // The trust cache's rules stand for every entry; without them there are none.
    plist::Array rules;
    // The loop steps from Manifest to LoadableTrustCache to Info. If a level is absent or isn't a
    // dictionary, v becomes null and stays null for the remaining rounds, so rules ends up empty
    // instead of causing an error.
    const Value* v = (*identity)->get("Manifest");
    for (std::string_view key : {"LoadableTrustCache", "Info"}) {
        const Dictionary* d = v ? v->as_dictionary() : nullptr;
        v = d ? d->get(key) : nullptr;
    }
    if (const Dictionary* info = v ? v->as_dictionary() : nullptr)
        if (const Value* r = info->get("RestoreRequestRules"); r && r->as_array()) rules = *r->as_array();

    // The rules go in by address even when the list is empty. The identity, parameters and rules
    // are all finished with before the request is sent.
    if (auto r = request.populate_from_manifest(**identity, parameters, &rules); !r)
        co_return std::unexpected(std::move(r.error()));
    auto response = co_await request.send();
    if (!response) co_return std::unexpected(std::move(response.error()));
    const Dictionary* reply = response->as_dictionary();
    if (!reply) {
        spdlog::warn("Apple returned a non-dictionary plist");
        co_return std::unexpected(PellixError::unexpected_response("TSS response is not a dictionary"));
    }
    co_return tss::extract_img4_ticket(*reply);
}

// The image and the other byte buffers are taken by value, so they live in the coroutine frame
// while uploads and queries suspend. The provider is a reference and must outlive the task, as the
// fallback connects through it.
Task<Result<void>> ImageMounter::mount_personalized_with_callback(const provider::PellixProvider& provider, Bytes image,
                                                                  Bytes trust_cache, Bytes build_manifest,
                                                                  std::optional<Value> info, std::uint64_t unique_chip_id,
                                                                  UploadProgress progress) {
    const Bytes digest = sha384(image);
    Bytes manifest;
    // The digest stands where other commands carry a signature, because the manifest isn't known
    // yet.
    auto from_device = co_await query_personalization_manifest("DeveloperDiskImage", digest);
    if (from_device) {
        manifest = std::move(*from_device);
    } else {
        spdlog::debug("Device didn't contain a manifest: {}, fetching from TSS", from_device.error().debug());
        // The failed query may have left this connection out of step; start afresh.
        auto fresh = co_await connect_service<ImageMounter>(provider);
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        // This must happen before TSS is tried, since the identifier and nonce queries run on
        // connection_. If connecting fails, the function has already returned and the old
        // connection is still in place.
        connection_ = std::move(fresh->connection_);

        // The build manifest is parsed only on this path, so a malformed one goes unnoticed when
        // the device supplies the manifest itself.
        auto parsed = plist::from_bytes(std::span<const std::uint8_t>(build_manifest));
        if (!parsed) co_return std::unexpected(PellixError(std::move(parsed.error())));
        const Dictionary* build = parsed->as_dictionary();
        if (!build)
            co_return std::unexpected(PellixError(plist::Error{plist::Error::Kind::WrongType, "build manifest is not a dictionary"}));
        auto ticket = co_await get_manifest_from_tss(*build, unique_chip_id);
        if (!ticket) co_return std::unexpected(std::move(ticket.error()));
        manifest = std::move(*ticket);
    }

    spdlog::debug("Uploading image");
    // The manifest is copied here because the mount below needs the same bytes again as its
    // signature; only that last use moves it. Upload and mount both name the type "Personalized",
    // while the manifest and nonce queries use "DeveloperDiskImage".
    if (auto r = co_await upload_image_with_progress("Personalized", image, manifest, std::move(progress)); !r) co_return r;
    spdlog::debug("Mounting image");
    co_return co_await mount_image("Personalized", std::move(manifest), std::move(trust_cache), std::move(info));
}

}  // namespace pellix::services::mobile_image_mounter
