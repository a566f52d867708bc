#pragma once
// Personalisation requests to the TSS signing service. A `TSSRequest` is an ordered
// property-list dictionary (three host entries, then identity tags, nonces, ticket
// requests and the entries of one build identity) that `send` posts as an XML
// property list over plain HTTP; the service's "STATUS=0&MESSAGE=SUCCESS&
// REQUEST_STRING=<plist>" reply comes back as a property-list value.
//
// Two kinds of request are built: the personalised developer image request (common
// tags plus a build identity, see the image mounter) and the Cryptex1 request
// (`add_cryptex1_tags`). Nothing here keeps state between calls; `send` has no time
// limit of its own (bound it with velmora_base::with_timeout).

#include "pellix/error.hpp"
#include "pellix/plist.hpp"
#include "velmora_base/runtime.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::tss {

/// The signing service's host when nothing else is set.
inline constexpr std::string_view kDefaultTssHost = "gs.apple.com";

/// The signing service's host ("name" or "name:port"), a process-wide setting read by
/// every `send`. Tests point it at a stand-in on 127.0.0.1.
std::string tss_host();
void set_tss_host(std::string host);

/// "http://{host}/TSS/controller?action=2".
std::string tss_url(std::string_view host);

class TSSRequest {
public:
    /// A request holding "@HostPlatformInfo" "mac", "@VersionInfo" and a fresh
    /// upper-case random "@UUID", in that order.
    TSSRequest();

    /// Sets `key` (a present key keeps its place, a new one goes last).
    void insert(std::string key, plist::Value value);
    /// "@ApImg4Ticket".
    void set_ap_img4_ticket(bool value);
    /// "@BBTicket".
    void set_bb_ticket(bool value);

    /// "ApBoardID", "ApChipID", "ApECID", "ApProductionMode" true, "ApSecurityDomain" 1,
    /// "ApSecurityMode" true, "UID_MODE" false, then "ApNonce" and "SepNonce" when given.
    void add_common_tags(std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                         std::optional<std::vector<std::uint8_t>> ap_nonce,
                         std::optional<std::vector<std::uint8_t>> sep_nonce);

    /// Copies every entry whose key begins with "Ap," (values of any type).
    void add_ap_personalization_identifiers(const plist::Dictionary& identifiers);

    /// Adds each trusted entry of the identity's "Manifest" without its "Info", adjusted
    /// by the restore request rules, with an empty "Digest" when it has none. `rules`
    /// null: each entry's own "Info"/"RestoreRequestRules"; given (even empty): that
    /// list for every entry. `BadBuildManifest` when "Manifest" is not a dictionary
    /// (the request is then unchanged); bad entries and rules are only logged.
    Result<void> populate_from_manifest(const plist::Dictionary& identity, const plist::Dictionary& parameters,
                                        const plist::Array* rules);

    /// The Cryptex1 tags of a Cryptex build identity, the device's chip description
    /// (its "img4_chip_*" entries) and the Cryptex nonce. Stops at the first fault with
    /// `UnexpectedResponse` naming the field; tags set before it stay.
    Result<void> add_cryptex1_tags(const plist::Dictionary& identity, const plist::Dictionary& chip,
                                   std::span<const std::uint8_t> nonce);

    /// Posts the request to `tss_host()` and parses the reply. HTTP failures pass
    /// through unchanged; the HTTP status is not looked at, the reply text decides.
    velmora_base::Task<Result<plist::Value>> send() const;

    const plist::Dictionary& dictionary() const { return dict_; }

private:
    plist::Dictionary dict_;
};

/// The first identity of "BuildIdentities" whose "ApBoardID" and "ApChipID" (read by
/// `parse_hex_field`) match and, when a restore behaviour is given, whose
/// "Info"/"RestoreBehavior" equals it. `BadBuildManifest` when none does. The result
/// points into `manifest`.
Result<const plist::Dictionary*> select_build_identity(const plist::Dictionary& manifest, std::uint64_t board_id,
                                                       std::uint64_t chip_id,
                                                       std::optional<std::string_view> restore_behavior);

/// An unsigned integer, or a string of hexadecimal digits after any number of "0x"
/// prefixes (a string without the prefix is hexadecimal too). Anything else: none.
std::optional<std::uint64_t> parse_hex_field(const plist::Value* value);

/// Applies the rules whose conditions all hold for `parameters` to `entry`.
void apply_restore_request_rules(plist::Dictionary& entry, const plist::Dictionary& parameters,
                                 const plist::Array& rules);

/// Reads the service's reply (its raw bytes; the request string may be a binary
/// property list): the request string's property list on success,
/// `UnexpectedResponse` for a non-success status or a missing request string, `Plist`
/// when the request string does not parse.
Result<plist::Value> parse_tss_reply(std::string_view text);

/// The reply's "ApImg4Ticket" data.
Result<std::vector<std::uint8_t>> extract_img4_ticket(const plist::Dictionary& reply);

/// The first identity whose "Info"/"Variant" ends with "Developer Disk Image Cryptex";
/// `BadBuildManifest` when none does. The result points into `manifest`.
Result<const plist::Dictionary*> select_cryptex_build_identity(const plist::Dictionary& manifest);

/// An unsigned integer, or a decimal string ("0x"-prefixed strings are hexadecimal).
/// `key` names the value in the error texts.
Result<std::uint64_t> as_number(const plist::Value& value, std::string_view key);

/// "img4_chip_chip" then "img4_chip_ecid" of the chip description, each as 8
/// big-endian bytes.
Result<std::array<std::uint8_t, 16>> cryptex1_udid(const plist::Dictionary& chip);

}  // namespace pellix::tss
