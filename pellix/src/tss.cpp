/*
 * Builds a signing request as one plist dictionary, posts it as XML over HTTP and parses the text
 * reply into a plist value. A caller picks a build identity, fills the request with device tags
 * and per-component manifest entries, then sends it; the ticket bytes are read out of the parsed
 * reply afterwards. Restore rules rewrite component entries on their way into the request, driven
 * by a separate parameter dictionary. The server host is process-wide state behind a mutex and is
 * read at the time of sending. Failures travel as Result values, while unusable manifest items are
 * passed over.
 */
#include "pellix/tss.hpp"

#include "pellix/http.hpp"
#include "pellix/services/rsd.hpp"
#include "velmora_base/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cmath>
#include <mutex>
#include <utility>

namespace pellix::tss {

namespace {

// A function-local static is built on first use, so the mutex exists even if a static initialiser
// elsewhere asks for the host.
std::mutex& host_mutex() {
    static std::mutex m;
    return m;
}
// Callers must hold host_mutex() for as long as they use the returned reference, since it refers
// to the shared string itself.
std::string& host_setting() {
    static std::string host(kDefaultTssHost);
    return host;
}

// Digits of `base` with one optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s, unsigned base) {
    // A lone "+" leaves an empty view and is refused on the next line, so it does not read as
    // zero.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Matters for bases below 10, where a decimal digit can be too large; for 10 and 16 the
        // branches above already keep d in range.
        if (d >= base) return std::nullopt;
        // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10
        // with v = 1844674407370955161, a next digit of 5 passes and gives UINT64_MAX, while 6
        // lowers the quotient to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Removes every leading "0x"; returns whether one was there.
bool strip_hex_prefixes(std::string_view& s) {
    // The match is case-sensitive: "0x0x1F" becomes "1F" and reports true, while "0X1F" is left
    // alone and then fails in parse_u64 at the X.
    bool stripped = false;
    while (s.starts_with("0x")) {
        s.remove_prefix(2);
        stripped = true;
    }
    return stripped;
}

// Formats the random bytes as upper-case hex in 8-4-4-4-12 groups. The hyphens go in before bytes
// 4, 6, 8 and 10, so 16 bytes give 32 digits plus 4 hyphens, the 36 characters reserved.
std::string upper_uuid_text() {
    const auto u = services::rsd::random_uuid();
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02X}", u[i]);
    }
    return out;
}

// Rule conditions compare by type and value; unlike `Value ==`, a NaN real (or date)
// never matches, not even another NaN.
bool condition_matches(const plist::Value& a, const plist::Value& b) {
    // Equal kinds are what make the unchecked dereferences of b below valid, so this test has to
    // stay first.
    if (a.kind() != b.kind()) return false;
    if (auto x = a.as_real()) return *x == *b.as_real();
    if (auto x = a.as_date()) return x->seconds_since_2001 == b.as_date()->seconds_since_2001;
    // Containers are walked here instead of being left to the final ==, so that the NaN rule also
    // holds for values nested inside them. Array elements must match in position.
    if (const auto* x = a.as_array()) {
        const auto* y = b.as_array();
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!condition_matches((*x)[i], (*y)[i])) return false;
        return true;
    }
    if (const auto* x = a.as_dictionary()) {
        const auto* y = b.as_dictionary();
        // With equal sizes and unique keys, finding each key of a in b proves that the key sets
        // are the same, whatever their order.
        if (x->size() != y->size()) return false;
        for (const auto& [k, v] : *x) {
            const plist::Value* other = y->get(k);
            if (!other || !condition_matches(v, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Translates a rule's condition name into the key to look up in the parameters. Both
// ApRawProductionMode and ApCurrentProductionMode read ApProductionMode, so one parameter answers
// either. The results view string literals and stay valid after the argument is gone.
std::optional<std::string_view> parameter_key(std::string_view condition) {
    if (condition == "ApInRomDFU") return "ApInRomDFU";
    if (condition == "ApRequiresImage4") return "ApSupportsImg4";
    if (condition == "ApRawSecurityMode") return "ApSecurityMode";
    if (condition == "ApRawProductionMode") return "ApProductionMode";
    if (condition == "ApCurrentProductionMode") return "ApProductionMode";
    if (condition == "ApDemotionPolicyOverride") return "DemotionPolicy";
    return std::nullopt;
}

// Recognises the action value that apply_restore_request_rules takes as "leave this key as it is".
bool is_integer_255(const plist::Value& v) {
    auto i = v.as_integer();
    return i && *i == plist::Integer(255);
}

PellixError unexpected(std::string text) { return PellixError::unexpected_response(std::move(text)); }

}  // namespace

// Returns a copy made under the lock, so the caller can keep using it while another thread
// replaces the host.
std::string tss_host() {
    std::lock_guard lock(host_mutex());
    return host_setting();
}

// Takes effect for requests whose URL is built afterwards; a send() that has already read the host
// keeps the old one.
void set_tss_host(std::string host) {
    std::lock_guard lock(host_mutex());
    host_setting() = std::move(host);
}

// The host goes in unchanged between scheme and path, so it may carry a port, as in
// "localhost:8080", but must not bring its own scheme or a trailing slash.
std::string tss_url(std::string_view host) { return "http://" + std::string(host) + "/TSS/controller?action=2"; }

// ----------------------------------------------------------------------------------
// The request

TSSRequest::TSSRequest() {
    dict_.insert("@HostPlatformInfo", plist::Value("mac"));
    dict_.insert("@VersionInfo", plist::Value("libauthinstall-1033.0.2"));
    // Drawn once per object, so sending the same request twice repeats the same @UUID; a fresh
    // identifier needs a new TSSRequest.
    dict_.insert("@UUID", plist::Value(upper_uuid_text()));
}

void TSSRequest::insert(std::string key, plist::Value value) { dict_.insert(std::move(key), std::move(value)); }

void TSSRequest::set_ap_img4_ticket(bool value) { insert("@ApImg4Ticket", plist::Value(value)); }

void TSSRequest::set_bb_ticket(bool value) { insert("@BBTicket", plist::Value(value)); }

// Only the three identifiers and the nonces come from the caller; the production, security and
// UID_MODE tags are fixed values here, whatever the device reports.
void TSSRequest::add_common_tags(std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                                 std::optional<std::vector<std::uint8_t>> ap_nonce,
                                 std::optional<std::vector<std::uint8_t>> sep_nonce) {
    insert("ApBoardID", plist::Value(board_id));
    insert("ApChipID", plist::Value(chip_id));
    insert("ApECID", plist::Value(ecid));
    insert("ApProductionMode", plist::Value(true));
    insert("ApSecurityDomain", plist::Value(1));
    insert("ApSecurityMode", plist::Value(true));
    insert("UID_MODE", plist::Value(false));
    // An absent nonce leaves its key out of the request altogether, which differs from sending
    // empty data.
    if (ap_nonce) insert("ApNonce", plist::Value(std::move(*ap_nonce)));
    if (sep_nonce) insert("SepNonce", plist::Value(std::move(*sep_nonce)));
}

// The comma is part of the prefix: a key such as "Ap,Example" is copied, but "ApBoardID" is not,
// so this does not touch the tags set by add_common_tags.
void TSSRequest::add_ap_personalization_identifiers(const plist::Dictionary& identifiers) {
    for (const auto& [key, value] : identifiers)
        if (key.starts_with("Ap,")) insert(key, value);
}

// Copies the trusted manifest components into the request after applying restore rules to them. A
// missing Manifest is the one error, returned before anything is inserted; a component that is not
// a dictionary, has no Info or is not trusted is logged and skipped. The identity itself stays
// unchanged.
Result<void> TSSRequest::populate_from_manifest(const plist::Dictionary& identity, const plist::Dictionary& parameters,
                                                const plist::Array* rules) {
    const plist::Value* manifest_value = identity.get("Manifest");
    const plist::Dictionary* manifest = manifest_value ? manifest_value->as_dictionary() : nullptr;
    if (!manifest) return std::unexpected(PellixError::Kind::BadBuildManifest);

    for (const auto& [key, item] : *manifest) {
        const plist::Dictionary* entry = item.as_dictionary();
        if (!entry) {
            spdlog::debug("Manifest item {} wasn't a dictionary", key);
            continue;
        }
        const plist::Value* info_value = entry->get("Info");
        const plist::Dictionary* info = info_value ? info_value->as_dictionary() : nullptr;
        if (!info) {
            spdlog::debug("Manifest item {} didn't contain Info", key);
            continue;
        }
        const plist::Value* trusted = entry->get("Trusted");
        // Demands a boolean true: an absent key, a false or a value of another type yields an
        // optional that differs from true, and the item is skipped.
        if (!trusted || trusted->as_boolean() != std::optional<bool>(true)) {
            spdlog::debug("Manifest item {} isn't trusted", key);
            continue;
        }
        // The rules edit a copy, and Info is dropped so that it is not sent. The info pointer
        // refers to the original entry, so it can still be read after the removal.
        plist::Dictionary copy = *entry;
        copy.remove("Info");
        // Rules passed by the caller replace the component's own RestoreRequestRules rather than
        // adding to them. Even an empty array counts, and then no rule runs. With neither source
        // the entry goes in unmodified.
        if (rules) {
            apply_restore_request_rules(copy, parameters, *rules);
        } else if (const plist::Value* own = info->get("RestoreRequestRules"); own && own->as_array()) {
            apply_restore_request_rules(copy, parameters, *own->as_array());
        }
        // Done after the rules, since an action may itself supply Digest. An entry still without
        // one gets empty data, so the key is present in each component sent.
        if (!copy.contains("Digest")) copy.insert("Digest", plist::Value(plist::Data{}));
        insert(key, plist::Value(std::move(copy)));
    }
    return {};
}

// Adds the Cryptex1 tags from the identity and from the chip description. Tags go in as they are
// checked, so an error return leaves the request partly filled and it should not be sent.
Result<void> TSSRequest::add_cryptex1_tags(const plist::Dictionary& identity, const plist::Dictionary& chip,
                                           std::span<const std::uint8_t> nonce) {
    const auto missing = [](std::string_view key) { return unexpected(fmt::format("cryptex identity is missing {}", key)); };

    insert("@Cryptex1,Ticket", plist::Value(true));
    // These two are normalised to integers by as_number, because they may arrive as text: "0x10"
    // is inserted as 16. The fields in the next loop keep the type they have in the identity.
    for (std::string_view key : {"Cryptex1,ChipID", "Cryptex1,ProductClass"}) {
        const plist::Value* v = identity.get(key);
        if (!v) return std::unexpected(missing(key));
        auto n = as_number(*v, key);
        if (!n) return std::unexpected(std::move(n.error()));
        insert(std::string(key), plist::Value(*n));
    }
    for (std::string_view key : {"Cryptex1,Type", "Cryptex1,SubType", "Cryptex1,UseProductClass", "Cryptex1,NonceDomain",
                                 "Cryptex1,Version", "Cryptex1,PreauthorizationVersion"}) {
        const plist::Value* v = identity.get(key);
        if (!v) return std::unexpected(missing(key));
        insert(std::string(key), *v);
    }
    insert("Cryptex1,Nonce", plist::Value(plist::Data(nonce.begin(), nonce.end())));

    const plist::Value* cpro = chip.get("img4_chip_cpro");
    if (!cpro) return std::unexpected(missing("img4_chip_cpro"));
    bool production;
    // Accepts a boolean or an unsigned integer, where 0 means false and any other number true. A
    // negative integer has no unsigned form and ends in the error branch.
    if (auto b = cpro->as_boolean()) {
        production = *b;
    } else if (auto i = cpro->as_integer(); i && i->as_unsigned()) {
        production = *i->as_unsigned() != 0;
    } else {
        return std::unexpected(unexpected("img4_chip_cpro is not a boolean"));
    }
    insert("Cryptex1,ProductionMode", plist::Value(production));

    auto udid = cryptex1_udid(chip);
    if (!udid) return std::unexpected(std::move(udid.error()));
    insert("Cryptex1,UDID", plist::Value(plist::Data(udid->begin(), udid->end())));
    insert("Cryptex1,UniqueTagList", plist::Value(plist::Data{}));

    const plist::Value* manifest_value = identity.get("Manifest");
    const plist::Dictionary* manifest = manifest_value ? manifest_value->as_dictionary() : nullptr;
    if (!manifest) return std::unexpected(unexpected("cryptex identity is missing Manifest"));
    // Entries outside the "Cryptex1," prefix and non-dictionaries are ignored without a message,
    // as an identity's manifest may hold other components.
    for (const auto& [key, item] : *manifest) {
        const plist::Dictionary* entry = item.as_dictionary();
        if (!key.starts_with("Cryptex1,") || !entry) continue;
        const plist::Value* info_value = entry->get("Info");
        const plist::Dictionary* info = info_value ? info_value->as_dictionary() : nullptr;
        const plist::Value* personalize = info ? info->get("Personalize") : nullptr;
        if (personalize && personalize->as_boolean() == std::optional<bool>(true)) {
            const plist::Value* digest = entry->get("Digest");
            // A personalized component must have a Digest, unlike in populate_from_manifest, where
            // a missing one is filled with empty data.
            if (!digest) return std::unexpected(unexpected(fmt::format("{} has no Digest", key)));
            // Sends the digest alone, leaving out Info and the entry's other keys.
            insert(key, plist::Value(plist::Dictionary{{"Digest", *digest}}));
        } else {
            spdlog::debug("skipping {} as it is not personalized", key);
        }
    }
    return {};
}

// Serialises the dictionary, posts it and hands the body to parse_tss_reply, which judges success
// from the text alone. The coroutine reads dict_ through this, so the request object must outlive
// the task.
velmora_base::Task<Result<plist::Value>> TSSRequest::send() const {
    // The level is tested first because rendering the whole dictionary costs work even when the
    // message would be dropped.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("Sending TSS request: {}", plist::to_debug_string(plist::Value(dict_)));
    auto xml = plist::to_xml(plist::Value(dict_));
    if (!xml) co_return std::unexpected(PellixError(std::move(xml.error())));

    http::HttpRequest request = http::HttpRequest(http::HttpMethod::Post, tss_url(tss_host()))
                                    .header("Cache-Control", "no-cache")
                                    .header("Content-type", "text/xml; charset=\"utf-8\"")
                                    .header("User-Agent", "InetURL/1.0");
    request.body.assign(xml->begin(), xml->end());
    auto response = co_await std::move(request).send();
    if (!response) co_return std::unexpected(std::move(response.error()));
    spdlog::debug("Apple responded with {}", response->text());
    // The markers are ASCII, so the reply is read in its raw bytes: a binary request
    // string would not survive the replacement of invalid UTF-8.
    co_return parse_tss_reply(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
}

Result<plist::Value> parse_tss_reply(std::string_view text) {
    // Prefixes are stripped from this second view, while text stays whole for the error message
    // and the marker search. "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=..." leaves rest at
    // "SUCCESS...".
    std::string_view rest = text;
    while (rest.starts_with("STATUS=0&")) rest.remove_prefix(9);
    while (rest.starts_with("MESSAGE=")) rest.remove_prefix(8);
    if (!rest.starts_with("SUCCESS")) {
        // Keeps the part before the payload, or the whole reply if there is none, since find then
        // gives npos. "STATUS=5&MESSAGE=Denied" is reported in full because only a zero status is
        // stripped. The result needs a named string, as value below is a view into it.
        const std::string status = velmora_base::lossy_utf8(text.substr(0, text.find("&REQUEST_STRING=")));
        const std::string_view value = velmora_base::trim(status);
        spdlog::warn("TSS responded with non-success value: {}", value);
        return std::unexpected(unexpected(fmt::format("TSS server responded with non-success status ({})", value)));
    }
    constexpr std::string_view marker = "REQUEST_STRING=";
    const std::size_t first = text.find(marker);
    if (first == std::string_view::npos) {
        spdlog::warn("Response didn't contain a request string");
        return std::unexpected(unexpected("TSS response missing REQUEST_STRING"));
    }
    std::string_view piece = text.substr(first + marker.size());
    // Cuts the payload at a second marker if there is one; without it, npos keeps everything to
    // the end.
    piece = piece.substr(0, piece.find(marker));
    // The leading "bplist00" is the binary plist signature, so the payload itself decides which
    // parser runs.
    auto value = piece.starts_with("bplist00")
                     ? plist::from_binary(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()))
                     : plist::from_xml(piece);
    if (!value) return std::unexpected(PellixError(std::move(value.error())));
    return std::move(*value);
}

Result<std::vector<std::uint8_t>> extract_img4_ticket(const plist::Dictionary& reply) {
    const plist::Value* ticket = reply.get("ApImg4Ticket");
    // An entry of the wrong type is reported like an absent one. On success the bytes are copied
    // out, so the reply need not be kept.
    if (!ticket || !ticket->as_data()) return std::unexpected(unexpected("missing ApImg4Ticket data in TSS response"));
    return *ticket->as_data();
}

// ----------------------------------------------------------------------------------
// Build identities and rules

std::optional<std::uint64_t> parse_hex_field(const plist::Value* value) {
    // Null is accepted so that the result of a dictionary lookup can be passed in directly.
    if (!value) return std::nullopt;
    if (auto i = value->as_integer()) return i->as_unsigned();
    if (const std::string* s = value->as_string()) {
        std::string_view text = *s;
        // Text is read as hexadecimal with or without the prefix, so both "0x10" and "10" give 16.
        // as_number differs here: it reads "10" as ten.
        strip_hex_prefixes(text);
        return parse_u64(text, 16);
    }
    return std::nullopt;
}

// Returns the first identity whose board and chip match, and whose RestoreBehavior matches if one
// was asked for. The pointer refers into manifest, which must outlive it. Finding no match gives
// the same error as a missing BuildIdentities array.
Result<const plist::Dictionary*> select_build_identity(const plist::Dictionary& manifest, std::uint64_t board_id,
                                                       std::uint64_t chip_id,
                                                       std::optional<std::string_view> restore_behavior) {
    const plist::Value* identities_value = manifest.get("BuildIdentities");
    const plist::Array* identities = identities_value ? identities_value->as_array() : nullptr;
    if (!identities) return std::unexpected(PellixError::Kind::BadBuildManifest);
    for (const plist::Value& item : *identities) {
        const plist::Dictionary* identity = item.as_dictionary();
        if (!identity) {
            spdlog::debug("build identity wasn't a dictionary");
            continue;
        }
        // Compares an optional with a number: a missing or unreadable field is nullopt, which
        // differs from any number, so such an identity is skipped.
        if (parse_hex_field(identity->get("ApBoardID")) != board_id) continue;
        if (parse_hex_field(identity->get("ApChipID")) != chip_id) continue;
        if (restore_behavior) {
            const plist::Value* info_value = identity->get("Info");
            const plist::Dictionary* info = info_value ? info_value->as_dictionary() : nullptr;
            const plist::Value* behavior = info ? info->get("RestoreBehavior") : nullptr;
            if (!behavior || !behavior->as_string() || *behavior->as_string() != *restore_behavior) continue;
        }
        return identity;
    }
    return std::unexpected(PellixError::Kind::BadBuildManifest);
}

// Runs the rules in array order, so a later one overwrites keys set by an earlier one. Conditions
// are read from parameters, not from entry. With ApProductionMode true in parameters, a rule
// wanting ApCurrentProductionMode true with the action {"EPRO": true} sets EPRO in the entry.
void apply_restore_request_rules(plist::Dictionary& entry, const plist::Dictionary& parameters,
                                 const plist::Array& rules) {
    for (const plist::Value& rule_value : rules) {
        const plist::Dictionary* rule = rule_value.as_dictionary();
        if (!rule) {
            spdlog::warn("Rule wasn't a dictionary");
            continue;
        }
        const plist::Value* conditions_value = rule->get("Conditions");
        const plist::Dictionary* conditions = conditions_value ? conditions_value->as_dictionary() : nullptr;
        if (!conditions) {
            spdlog::warn("Conditions doesn't exist or wasn't a dictionary!");
            continue;
        }
        // The conditions must hold together; an empty Conditions dictionary leaves this true and
        // the rule applies.
        bool holds = true;
        for (const auto& [key, wanted] : *conditions) {
            const auto param_key = parameter_key(key);
            // A condition this code cannot evaluate blocks its rule instead of being ignored,
            // which would apply the actions too widely.
            if (!param_key) {
                spdlog::warn("Unhandled key {}", key);
                holds = false;
                break;
            }
            const plist::Value* actual = parameters.get(*param_key);
            // A parameter that is absent does not count as false: a condition wanting false still
            // fails unless the parameter is there.
            if (!actual || !condition_matches(*actual, wanted)) {
                holds = false;
                break;
            }
        }
        if (!holds) continue;
        const plist::Value* actions_value = rule->get("Actions");
        const plist::Dictionary* actions = actions_value ? actions_value->as_dictionary() : nullptr;
        if (!actions) {
            spdlog::warn("Actions doesn't exist or wasn't a dictionary!");
            continue;
        }
        for (const auto& [key, value] : *actions) {
            if (is_integer_255(value)) continue;
            // The old value is removed first, so the insert meets an absent key and the action's
            // value is the one that remains.
            entry.remove(key);
            entry.insert(key, value);
        }
    }
}

// ----------------------------------------------------------------------------------
// Cryptex1

Result<const plist::Dictionary*> select_cryptex_build_identity(const plist::Dictionary& manifest) {
    constexpr std::string_view suffix = "Developer Disk Image Cryptex";
    const plist::Value* identities_value = manifest.get("BuildIdentities");
    const plist::Array* identities = identities_value ? identities_value->as_array() : nullptr;
    if (!identities) return std::unexpected(PellixError::Kind::BadBuildManifest);
    for (const plist::Value& item : *identities) {
        const plist::Dictionary* identity = item.as_dictionary();
        if (!identity) continue;
        const plist::Value* info_value = identity->get("Info");
        const plist::Dictionary* info = info_value ? info_value->as_dictionary() : nullptr;
        const plist::Value* variant = info ? info->get("Variant") : nullptr;
        if (!variant || !variant->as_string()) continue;
        // Matches the end of the variant name, so text in front of it does not matter. The first
        // hit wins, and the pointer stays valid only as long as manifest does.
        if (variant->as_string()->ends_with(suffix)) return identity;
    }
    return std::unexpected(PellixError::Kind::BadBuildManifest);
}

// Reads an unsigned number from an integer or a string; key serves only to name the field in the
// error text. Negative integers are refused.
Result<std::uint64_t> as_number(const plist::Value& value, std::string_view key) {
    if (auto i = value.as_integer()) {
        if (auto u = i->as_unsigned()) return *u;
        return std::unexpected(unexpected(fmt::format("{} is not an unsigned integer", key)));
    }
    if (const std::string* s = value.as_string()) {
        std::string_view text = *s;
        // The prefix chooses the base: "0x10" gives 16, "10" gives 10, and "1F" without a prefix
        // is an error.
        const bool hex = strip_hex_prefixes(text);
        if (auto n = parse_u64(text, hex ? 16 : 10)) return *n;
        return std::unexpected(unexpected(fmt::format("{} is not a number: {}", key, *s)));
    }
    return std::unexpected(unexpected(fmt::format("{} is neither an integer nor a string", key)));
}

// Packs the chip number and then the ECID into 16 bytes, eight each. The order of the keys in the
// loop is the order in the result, so swapping them changes the identifier.
Result<std::array<std::uint8_t, 16>> cryptex1_udid(const plist::Dictionary& chip) {
    std::array<std::uint8_t, 16> out{};
    std::size_t at = 0;
    for (std::string_view key : {"img4_chip_chip", "img4_chip_ecid"}) {
        const plist::Value* v = chip.get(key);
        const auto i = v ? v->as_integer() : std::nullopt;
        const auto n = i ? i->as_unsigned() : std::nullopt;
        if (!n) return std::unexpected(unexpected(fmt::format("chip instance is missing an unsigned {}", key)));
        // Writes the most significant byte first, whatever the host's byte order: 0x1234 becomes
        // six zero bytes, then 12 and 34. The index at runs on across both keys and ends at 16.
        for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(*n >> shift);
    }
    return out;
}

}  // namespace pellix::tss
