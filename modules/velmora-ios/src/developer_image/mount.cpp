// Mounting a classic or personalized developer image through the image mounter.
#include "velmora_ios/developer_image/mount.hpp"
#include "velmora_ios/developer_image/progress.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/service.hpp"
#include "pellix/services/lockdown.hpp"
#include "pellix/services/mobile_image_mounter.hpp"

#include <cstdio>

namespace velmora_ios::developer_image {

using pellix::provider::PellixProvider;
using pellix::services::lockdown::LockdownClient;
using pellix::services::mobile_image_mounter::ImageMounter;

namespace {

constexpr std::uint64_t kChunk = 65'536;

// Integers only; unlike read_id, a number stored as text gives nullopt.
std::optional<std::uint64_t> as_u64(const pellix::plist::Value& v) {
    if (auto i = v.as_integer()) return i->as_unsigned();
    return std::nullopt;
}

}  // namespace

// Turns indexes that start at 0 into byte counts, in whole chunks. With last_index 3, index 0
// reports 65536 of 262144 and index 3 reports 262144 of 262144.
ImageProgress upload_progress(std::uint64_t index, std::uint64_t last_index) {
    // The mounter counts the last chunk's index, not the chunks.
    return ImageProgress::mounting((index + 1) * kChunk, (last_index + 1) * kChunk);
}

// Asks for the id without a session first and starts one only if that fails. The second question
// goes over the same lockdown connection, because the session belongs to it.
Task<std::expected<std::uint64_t, std::string>> unique_chip_id(const PellixProvider& provider) {
    auto lockdown = co_await LockdownClient::connect(provider);
    if (!lockdown) co_return std::unexpected("lockdown: " + lockdown.error().debug());
    auto value = co_await lockdown->get_value(std::string("UniqueChipID"), std::nullopt);
    if (!value) {
        // Some phones give it only inside a session.
        auto record = co_await provider.get_pairing_file();
        if (!record) co_return std::unexpected("pairing file: " + record.error().debug());
        auto session = co_await lockdown->start_session(*record);
        if (!session) co_return std::unexpected("lockdown session: " + session.error().debug());
        value = co_await lockdown->get_value(std::string("UniqueChipID"), std::nullopt);
        if (!value) co_return std::unexpected("UniqueChipID: " + value.error().debug());
    }
    // Both ways of getting the value meet here, so its type is checked once.
    auto ecid = as_u64(*value);
    if (!ecid) co_return std::unexpected(std::string("UniqueChipID is not a number"));
    co_return *ecid;
}

// Describes the phone for an error text and so never fails: values it cannot get are left out, and
// with none left it returns a fixed phrase.
Task<std::string> identity_of(const PellixProvider& provider) {
    auto lockdown = co_await LockdownClient::connect(provider);
    if (!lockdown) co_return std::string("device ids unavailable");
    std::vector<std::string> parts;
    if (auto v = co_await lockdown->get_value(std::string("ProductType"), std::nullopt); v && v->as_string())
        parts.push_back(*v->as_string());
    const std::pair<const char*, const char*> ids[] = {{"BoardId", "board"}, {"ChipID", "chip"}};
    for (const auto& [key, label] : ids) {
        auto v = co_await lockdown->get_value(std::string(key), std::nullopt);
        if (!v) continue;
        if (auto n = as_u64(*v)) {
            char text[48];
            // Pads to at least four hex digits, so board 12 becomes "board 0x000C". The longest
            // text is "board 0x" plus 16 digits and the NUL, 25 bytes, well inside the buffer.
            std::snprintf(text, sizeof text, "%s 0x%04llX", label, static_cast<unsigned long long>(*n));
            parts.push_back(text);
        }
    }
    if (parts.empty()) co_return std::string("device ids unavailable");
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += ", ";
        text += parts[i];
    }
    co_return text;
}

// Clears the mount point, uploads and mounts, reporting progress on the way. The done report is
// sent only when the mount succeeded; every earlier exit returns an error.
Task<std::expected<void, std::string>> mount(const PellixProvider& provider, const Bundle& bundle) {
    // The route picks the mount point while bundle.kind picks the upload below, so the two must
    // agree on what is classic.
    const bool classic = bundle.route().has_value();
    const std::string mount_point = classic ? "/Developer" : "/System/Developer";

    auto mounter = co_await pellix::connect_service<ImageMounter>(provider);
    if (!mounter) co_return std::unexpected("image mounter: " + mounter.error().debug());
    // Whatever is mounted there goes first; a refusal costs a fresh connection.
    if (auto cleared = co_await mounter->unmount_image(mount_point); !cleared) {
        std::fprintf(stderr, "[ddi] unmount %s: %s; reconnecting the mounter\n", mount_point.c_str(),
                     cleared.error().debug().c_str());
        // The refused unmount is logged and not tried again; the work goes on over the new
        // connection, and only a failed reconnect ends it here.
        mounter = co_await pellix::connect_service<ImageMounter>(provider);
        if (!mounter) co_return std::unexpected("image mounter after a refused unmount: " + mounter.error().debug());
    }
    // Tells the listener that mounting has begun before any chunk has been counted, hence zero of
    // zero.
    report(ImageProgress::mounting(0, 0));

    auto progress = [](std::uint64_t index, std::uint64_t last) -> Task<void> {
        report(upload_progress(index, last));
        co_return;
    };
    if (const auto* c = std::get_if<ClassicImage>(&bundle.kind)) {
        // The signature is needed twice: with the upload, and again in the mount request that
        // follows it.
        auto uploaded = co_await mounter->upload_image_with_progress("Developer", c->image, c->signature, progress);
        if (!uploaded) co_return std::unexpected("upload " + mount_point + ": " + uploaded.error().debug());
        auto mounted = co_await mounter->mount_image("Developer", c->signature, std::nullopt, std::nullopt);
        if (!mounted) co_return std::unexpected("mount " + mount_point + ": " + mounted.error().debug());
    } else {
        const auto& p = std::get<PersonalizedImage>(bundle.kind);
        // Read before the upload starts, so a phone that will not give its id fails before any
        // image bytes are sent.
        auto ecid = co_await unique_chip_id(provider);
        if (!ecid) co_return std::unexpected(std::move(ecid.error()));
        auto mounted = co_await mounter->mount_personalized_with_callback(provider, p.image, p.trust_cache, p.manifest,
                                                                          std::nullopt, *ecid, progress);
        if (!mounted) {
            // This error alone gets the long wording. identity_of opens another lockdown
            // connection, so it is asked only when its text will be used.
            if (mounted.error().kind() == pellix::PellixError::Kind::BadBuildManifest) {
                auto identity = co_await identity_of(provider);
                co_return std::unexpected("mount " + mount_point +
                                          ": the developer image has no build identity for this device (" + identity +
                                          "), so it predates this model - a newer DDI is needed (VELMORA_DDI_BASE can "
                                          "point at one)");
            }
            co_return std::unexpected("mount " + mount_point + ": " + mounted.error().debug());
        }
    }
    // Both branches return early on failure, so reaching this line means the image is mounted.
    report(ImageProgress::done(bundle.label(), bundle.downloaded()));
    co_return std::expected<void, std::string>{};
}

}  // namespace velmora_ios::developer_image
