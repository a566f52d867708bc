// The TSS request's pure steps: host entries, tags, build-identity selection,
// manifest entries with restore request rules, reply parsing, and the Cryptex1 tags.
#include "pellix/tss.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

namespace tss_test {

using namespace pellix;
using namespace pellix::tss;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

namespace {

// Returns the keys in the dictionary's own order, not sorted. The tests compare whole lists, so a
// key in the wrong place fails just as a missing one does.
std::vector<std::string> keys(const Dictionary& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d) out.push_back(k);
    return out;
}

std::vector<std::string> keys(const TSSRequest& r) { return keys(r.dictionary()); }

// Captures what the library logs while alive.
class LogCapture {
public:
    // The old logger is saved before the default is replaced. Code that logs through the default
    // logger is caught from here on, so the capture must be created before the call under test.
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        // Trace is the lowest level, so no message is filtered out whatever level the library logs
        // at.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // The sink holds a reference to stream_, so the default logger has to be put back before that
    // member is destroyed. The destructor body runs before the members go, which gives this order.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Board and chip are plist values, not numbers, so a test can give them as integers or as hex
// text, the two forms that selection has to accept.
Dictionary identity(Value board, Value chip, std::string behavior = "Erase") {
    return Dictionary{{"ApBoardID", std::move(board)},
                      {"ApChipID", std::move(chip)},
                      {"Info", Value(Dictionary{{"RestoreBehavior", Value(behavior)}})}};
}

Dictionary manifest_of(Array identities) { return Dictionary{{"BuildIdentities", Value(std::move(identities))}}; }

// Wraps conditions and actions in the shape of one restore request rule. Empty conditions make a
// rule that applies without restriction.
Dictionary rule(Dictionary conditions, Dictionary actions) {
    return Dictionary{{"Conditions", Value(std::move(conditions))}, {"Actions", Value(std::move(actions))}};
}

}  // namespace

// A new request already holds three host entries, in this order, before any tags are added; the
// later key lists all start with them. Two requests must not share a UUID.
TEST(TssRequest, HostEntriesAndFreshUpperCaseUuids) {
    TSSRequest a;
    TSSRequest b;
    EXPECT_EQ(keys(a), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID"}));
    EXPECT_EQ(*a.dictionary().get("@HostPlatformInfo"), Value("mac"));
    EXPECT_EQ(*a.dictionary().get("@VersionInfo"), Value("libauthinstall-1033.0.2"));
    const std::string ua = *a.dictionary().get("@UUID")->as_string();
    const std::string ub = *b.dictionary().get("@UUID")->as_string();
    EXPECT_NE(ua, ub);
    for (const std::string& u : {ua, ub}) {
        ASSERT_EQ(u.size(), 36u);
        for (std::size_t i = 0; i < u.size(); ++i) {
            // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23.
            // Index 14 opens the third group and holds the UUID version, 4 for a random one.
            // Lower-case digits fail the check.
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(u[i], '-');
            } else {
                EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'A' && u[i] <= 'F')) << u;
            }
        }
        EXPECT_EQ(u[14], '4');
    }
}

// Without nonces there are seven common tags and no placeholder for the absent two. The numbers
// are stored as plist integers and the modes as booleans, and the comparisons depend on that type.
TEST(TssRequest, CommonTagsWithAndWithoutNonces) {
    TSSRequest r;
    r.add_common_tags(0x0C, 0x8101, 0x1122334455667788ull, std::nullopt, std::nullopt);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "ApBoardID", "ApChipID",
                                                 "ApECID", "ApProductionMode", "ApSecurityDomain", "ApSecurityMode",
                                                 "UID_MODE"}));
    const auto& d = r.dictionary();
    EXPECT_EQ(*d.get("ApBoardID"), Value(12));
    EXPECT_EQ(*d.get("ApChipID"), Value(0x8101));
    EXPECT_EQ(*d.get("ApECID"), Value(std::uint64_t{0x1122334455667788ull}));
    EXPECT_EQ(*d.get("ApProductionMode"), Value(true));
    EXPECT_EQ(*d.get("ApSecurityDomain"), Value(1));
    EXPECT_EQ(*d.get("ApSecurityMode"), Value(true));
    EXPECT_EQ(*d.get("UID_MODE"), Value(false));

    TSSRequest n;
    // The largest 64-bit ECID must survive as an unsigned value and not turn negative. A nonce of
    // 20 zero bytes is still a nonce and is written; only nullopt leaves the key out.
    n.add_common_tags(1, 2, std::numeric_limits<std::uint64_t>::max(), Data{1, 2, 3}, Data(20, 0));
    const auto k = keys(n);
    // Three host entries and nine tags make twelve keys, so the two nonces are the last, at 10 and
    // 11.
    ASSERT_EQ(k.size(), 3u + 9u);
    EXPECT_EQ(k[10], "ApNonce");
    EXPECT_EQ(k[11], "SepNonce");
    EXPECT_EQ(*n.dictionary().get("ApECID"), Value(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(*n.dictionary().get("SepNonce"), Value(Data(20, 0)));
}

TEST(TssRequest, TicketFlagsAndInsertKeepPlaces) {
    TSSRequest r;
    r.set_ap_img4_ticket(true);
    r.set_bb_ticket(false);
    // Inserting an existing key replaces its value where it stands, so the order of the request
    // doesn't change. A flag set to false is written as false and not left out.
    r.insert("@ApImg4Ticket", Value(false));
    EXPECT_EQ(keys(r), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "@ApImg4Ticket", "@BBTicket"}));
    EXPECT_EQ(*r.dictionary().get("@ApImg4Ticket"), Value(false));
    EXPECT_EQ(*r.dictionary().get("@BBTicket"), Value(false));
}

// The prefix that counts is "Ap," with the comma, so "Ap" and "ApX" are passed over along with
// "BoardId". The type of the value plays no part: both the string and the data are copied, in
// their source order.
TEST(TssRequest, OnlyApCommaIdentifiersAreCopied) {
    TSSRequest r;
    r.add_ap_personalization_identifiers(Dictionary{{"BoardId", Value(12)},
                                                    {"Ap,ProductType", Value("iPhone14,2")},
                                                    {"Ap", Value(1)},
                                                    {"ApX", Value(2)},
                                                    {"Ap,Data", Value(Data{9})}});
    EXPECT_EQ(keys(r), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,ProductType", "Ap,Data"}));
    EXPECT_EQ(*r.dictionary().get("Ap,Data"), Value(Data{9}));
}

// Text is read as hex with or without "0x", so "12" is 18, while the integer 12 stays 12. Repeated
// "0x" prefixes are stripped and a leading plus is accepted, but a capital "0X" is not a prefix
// and fails at the X. Empty digits, more than 64 bits, negative integers, booleans and data give
// nullopt.
TEST(TssRequest, HexFields) {
    struct Case {
        Value value;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {Value("0x0C"), 12},
        {Value("12"), 18},
        {Value(12), 12},
        {Value("0X0C"), std::nullopt},
        {Value("0x0x1F"), 31},
        {Value("+1f"), 31},
        {Value("0x"), std::nullopt},
        {Value("+"), std::nullopt},
        {Value("0xg"), std::nullopt},
        {Value("0x10000000000000000"), std::nullopt},
        {Value("ffffffffffffffff"), std::numeric_limits<std::uint64_t>::max()},
        {Value(-1), std::nullopt},
        {Value(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max()},
        {Value(true), std::nullopt},
        {Value(Data{1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_field(&c.value), c.want) << plist::to_debug_string(c.value);
    // A null pointer gives nullopt too, so the result of a dictionary lookup can be passed on
    // without a check for a missing key.
    EXPECT_EQ(parse_hex_field(nullptr), std::nullopt);
}

// The list is searched from the front. Entry 1 matches board 12 through the text "0x0C", entry 2
// through the integer, and entry 3 is board 18 because its text "12" is hex. The entry that isn't
// a dictionary is logged and skipped instead of ending the search.
TEST(TssRequest, SelectsTheFirstMatchingBuildIdentity) {
    auto m = manifest_of(Array{Value("not a dictionary"), Value(identity(Value("0x0C"), Value("0x8101"), "Update")),
                               Value(identity(Value(12), Value(0x8101), "Erase")),
                               Value(identity(Value("12"), Value("8101")))});
    {
        LogCapture log;
        auto r = select_build_identity(m, 12, 0x8101, std::nullopt);
        ASSERT_TRUE(r.has_value());
        // The result is compared as a pointer: it points into the manifest and copies nothing, so
        // the manifest must outlive it.
        EXPECT_EQ(*r, m.get("BuildIdentities")->as_array()->at(1).as_dictionary());
        EXPECT_NE(log.text().find("build identity wasn't a dictionary"), std::string::npos);
    }
    // Asking for a restore behaviour passes over entry 1, which has the same board and chip but
    // says "Update".
    auto erase = select_build_identity(m, 12, 0x8101, "Erase");
    ASSERT_TRUE(erase.has_value());
    EXPECT_EQ(*erase, m.get("BuildIdentities")->as_array()->at(2).as_dictionary());
    auto hex_text = select_build_identity(m, 18, 0x8101, std::nullopt);
    ASSERT_TRUE(hex_text.has_value());
    EXPECT_EQ(*hex_text, m.get("BuildIdentities")->as_array()->at(3).as_dictionary());

    // The behaviour is compared with its case, so "erase" finds nothing. No match, a missing list
    // and a list of the wrong type all give the same error kind.
    EXPECT_EQ(select_build_identity(m, 12, 0x8101, "erase").error().kind(), PellixError::Kind::BadBuildManifest);
    EXPECT_EQ(select_build_identity(m, 13, 0x8101, std::nullopt).error().kind(), PellixError::Kind::BadBuildManifest);
    EXPECT_EQ(select_build_identity(Dictionary{}, 12, 0x8101, std::nullopt).error().kind(),
              PellixError::Kind::BadBuildManifest);
    EXPECT_EQ(select_build_identity(Dictionary{{"BuildIdentities", Value(1)}}, 12, 0x8101, std::nullopt).error().kind(),
              PellixError::Kind::BadBuildManifest);
    // A board number that can't be parsed makes the identity a non-match; it isn't an error of its
    // own and isn't read as zero.
    auto capital = manifest_of(Array{Value(identity(Value("0X0C"), Value(1)))});
    EXPECT_FALSE(select_build_identity(capital, 12, 1, std::nullopt).has_value());
}

// Four of the six entries are dropped with a log message, each for another reason, and the call
// still succeeds. Trusted has to be the boolean true: the integer 1 counts as untrusted. Trust
// alone isn't enough either, since NoInfo is dropped for lacking Info.
TEST(TssRequest, PopulatesTrustedEntriesOnly) {
    Dictionary entries{
        {"Untrusted", Value(Dictionary{{"Info", Value(Dictionary{})}, {"Trusted", Value(false)}, {"Digest", Value(Data{1})}})},
        {"NoInfo", Value(Dictionary{{"Trusted", Value(true)}, {"Digest", Value(Data{2})}})},
        {"NotDict", Value(3)},
        {"TrustedInteger", Value(Dictionary{{"Info", Value(Dictionary{})}, {"Trusted", Value(1)}})},
        {"NoDigest", Value(Dictionary{{"Info", Value(Dictionary{})}, {"Trusted", Value(true)}, {"Name", Value("n")}})},
        {"LoadableTrustCache",
         Value(Dictionary{{"Digest", Value(Data{7, 7})}, {"Info", Value(Dictionary{})}, {"Trusted", Value(true)}})},
    };
    Dictionary id{{"Manifest", Value(entries)}};
    TSSRequest r;
    LogCapture log;
    ASSERT_TRUE(r.populate_from_manifest(id, Dictionary{}, nullptr).has_value());
    EXPECT_EQ(keys(r), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "NoDigest", "LoadableTrustCache"}));
    // "Info" left by swap-remove ("Name" took its place), then the empty "Digest" last.
    const Dictionary& nd = *r.dictionary().get("NoDigest")->as_dictionary();
    EXPECT_EQ(keys(nd), (std::vector<std::string>{"Name", "Trusted", "Digest"}));
    // An entry without a digest is kept and given an empty one, so the key is present in what is
    // sent.
    EXPECT_EQ(*nd.get("Digest"), Value(Data{}));
    const Dictionary& tc = *r.dictionary().get("LoadableTrustCache")->as_dictionary();
    // Info is removed from what goes into the request. Here it sat in the middle, so Trusted, the
    // last key, moved into its place.
    EXPECT_EQ(keys(tc), (std::vector<std::string>{"Digest", "Trusted"}));
    const std::string text = log.text();
    EXPECT_NE(text.find("Manifest item Untrusted isn't trusted"), std::string::npos);
    EXPECT_NE(text.find("Manifest item NoInfo didn't contain Info"), std::string::npos);
    EXPECT_NE(text.find("Manifest item NotDict wasn't a dictionary"), std::string::npos);
    EXPECT_NE(text.find("Manifest item TrustedInteger isn't trusted"), std::string::npos);

    // A manifest of the wrong type fails the call as a whole, unlike a bad entry inside it, and
    // leaves the request with just its three host entries.
    TSSRequest bad;
    EXPECT_EQ(bad.populate_from_manifest(Dictionary{{"Manifest", Value(Array{})}}, Dictionary{}, nullptr).error().kind(),
              PellixError::Kind::BadBuildManifest);
    EXPECT_EQ(keys(bad).size(), 3u);
}

// The one rule sets EPRO to false when ApRawProductionMode is true. That name is looked up as
// ApProductionMode in the parameters, so the four requests differ only in the parameters and in
// who supplies the rules. EPRO starts as true, so false proves that the rule ran.
TEST(TssRequest, RestoreRequestRulesFromTheEntryOrTheCaller) {
    const Array epro_rules{Value(rule(Dictionary{{"ApRawProductionMode", Value(true)}}, Dictionary{{"EPRO", Value(false)}}))};
    const Dictionary entry_info{{"RestoreRequestRules", Value(epro_rules)}};
    Dictionary id{{"Manifest", Value(Dictionary{{"Entry", Value(Dictionary{{"Info", Value(entry_info)},
                                                                          {"Trusted", Value(true)},
                                                                          {"EPRO", Value(true)},
                                                                          {"Digest", Value(Data{1})}})}})}};
    const Dictionary production{{"ApProductionMode", Value(true)}};

    TSSRequest own;
    // A null rules pointer selects the rules in the entry's own Info.
    ASSERT_TRUE(own.populate_from_manifest(id, production, nullptr).has_value());
    EXPECT_EQ(*own.dictionary().get("Entry")->as_dictionary()->get("EPRO"), Value(false));

    TSSRequest none;
    const Array empty;
    // An array from the caller replaces the entry's rules even when it is empty, so null and empty
    // mean different things: here no rule runs and EPRO stays true.
    ASSERT_TRUE(none.populate_from_manifest(id, production, &empty).has_value());
    EXPECT_EQ(*none.dictionary().get("Entry")->as_dictionary()->get("EPRO"), Value(true));

    TSSRequest off;
    ASSERT_TRUE(off.populate_from_manifest(id, Dictionary{{"ApProductionMode", Value(false)}}, nullptr).has_value());
    EXPECT_EQ(*off.dictionary().get("Entry")->as_dictionary()->get("EPRO"), Value(true));

    TSSRequest absent;
    // A parameter that is missing doesn't satisfy the condition; it gives the same outcome as one
    // that is false.
    ASSERT_TRUE(absent.populate_from_manifest(id, Dictionary{}, nullptr).has_value());
    EXPECT_EQ(*absent.dictionary().get("Entry")->as_dictionary()->get("EPRO"), Value(true));
}

// Conditions name their parameters differently from the parameter dictionary: ApRequiresImage4 is
// checked against ApSupportsImg4, and ApCurrentProductionMode against ApProductionMode. The NaN is
// there to be compared with another NaN.
TEST(TssRequest, RuleConditionsAndActions) {
    const Dictionary params{{"ApProductionMode", Value(true)},
                            {"ApSecurityMode", Value(true)},
                            {"ApSupportsImg4", Value(true)},
                            {"DemotionPolicy", Value(std::nan(""))}};
    // An action moves its key to the end; 255 leaves the entry as it was.
    {
        Dictionary entry{{"A", Value(1)}, {"B", Value(2)}, {"C", Value(3)}};
        // The rule has no conditions and so applies. A is removed first and C, the last key, takes
        // its place, giving C, B; then A is appended with 9. B and Z carry 255, so B keeps 2 and
        // its place, and Z isn't created.
        apply_restore_request_rules(entry, params,
                                    Array{Value(rule(Dictionary{}, Dictionary{{"A", Value(9)}, {"B", Value(255)}, {"Z", Value(255)}}))});
        EXPECT_EQ(keys(entry), (std::vector<std::string>{"C", "B", "A"}));
        EXPECT_EQ(*entry.get("A"), Value(9));
        EXPECT_EQ(*entry.get("B"), Value(2));
        EXPECT_FALSE(entry.contains("Z"));
    }
    // Every translated key, type-exact comparisons, NaN never matching.
    struct Case {
        Dictionary conditions;
        bool applies;
    } cases[] = {
        {Dictionary{{"ApRequiresImage4", Value(true)}, {"ApRawSecurityMode", Value(true)}}, true},
        {Dictionary{{"ApCurrentProductionMode", Value(true)}}, true},
        {Dictionary{{"ApCurrentProductionMode", Value(1)}}, false},
        {Dictionary{{"ApInRomDFU", Value(false)}}, false},
        {Dictionary{{"ApDemotionPolicyOverride", Value(std::nan(""))}}, false},
        {Dictionary{{"ApRawProductionMode", Value(true)}, {"Unknown", Value(true)}}, false},
    };
    for (const auto& c : cases) {
        // A fresh entry for each case, so the presence of X shows whether this rule ran and
        // nothing carries over.
        Dictionary entry;
        apply_restore_request_rules(entry, params, Array{Value(rule(c.conditions, Dictionary{{"X", Value(1)}}))});
        EXPECT_EQ(entry.contains("X"), c.applies) << plist::to_debug_string(Value(c.conditions));
    }
    LogCapture log;
    // Four rules that must have no effect: one that isn't a dictionary, one without Conditions,
    // one without Actions and one with an unknown condition name. Each is logged and passed over.
    // All four messages appear, so a bad rule doesn't stop the ones after it.
    Dictionary entry;
    apply_restore_request_rules(entry, params,
                                Array{Value(1), Value(Dictionary{{"Actions", Value(Dictionary{})}}),
                                      Value(Dictionary{{"Conditions", Value(Dictionary{})}}),
                                      Value(rule(Dictionary{{"ApBogus", Value(true)}}, Dictionary{{"X", Value(1)}}))});
    EXPECT_TRUE(entry.empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("Rule wasn't a dictionary"), std::string::npos);
    EXPECT_NE(text.find("Conditions doesn't exist or wasn't a dictionary!"), std::string::npos);
    EXPECT_NE(text.find("Actions doesn't exist or wasn't a dictionary!"), std::string::npos);
    EXPECT_NE(text.find("Unhandled key ApBogus"), std::string::npos);
}

// The reply is text made of a status, a message and a plist, not a plist as a whole. The data in
// the sample is base64 for the four bytes "IM4M".
TEST(TssReply, ReplyForms) {
    const std::string plist_text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ApImg4Ticket</key>"
        "<data>SU00TQ==</data></dict></plist>";
    auto ok = parse_tss_reply("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + plist_text);
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    ASSERT_TRUE(ok->as_dictionary());
    auto ticket = extract_img4_ticket(*ok->as_dictionary());
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(*ticket, (Data{'I', 'M', '4', 'M'}));

    // Repeated prefixes are stripped; a second request string ends the first.
    auto twice = parse_tss_reply("STATUS=0&STATUS=0&MESSAGE=MESSAGE=SUCCESS&REQUEST_STRING=" + plist_text +
                                 "REQUEST_STRING=junk");
    EXPECT_TRUE(twice.has_value());

    // This text has no REQUEST_STRING, yet the error is about the status, so the status is judged
    // before the plist is looked for.
    auto refused = parse_tss_reply("STATUS=94&MESSAGE=This device isn't eligible for the requested build.");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), PellixError::Kind::UnexpectedResponse);
    EXPECT_EQ(refused.error().text(),
              "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the "
              "requested build.)");
    // White space around the status and message is trimmed before they are quoted, and the plist
    // part is left out of the error text.
    auto trimmed = parse_tss_reply("  STATUS=1&MESSAGE=NO \n&REQUEST_STRING=<plist/>");
    EXPECT_EQ(trimmed.error().text(), "TSS server responded with non-success status (STATUS=1&MESSAGE=NO)");

    auto missing = parse_tss_reply("STATUS=0&MESSAGE=SUCCESS");
    EXPECT_EQ(missing.error().text(), "TSS response missing REQUEST_STRING");
    // The plist breaks off inside a key, so the status passes and the failure comes from the plist
    // parser, with its own error kind.
    auto bad = parse_tss_reply("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist><dict><key>x");
    EXPECT_EQ(bad.error().kind(), PellixError::Kind::Plist);

    // A ticket of the wrong type is reported as missing: only plist data is accepted, not a
    // string.
    EXPECT_EQ(extract_img4_ticket(Dictionary{{"ApImg4Ticket", Value("text")}}).error().text(),
              "missing ApImg4Ticket data in TSS response");
    EXPECT_EQ(extract_img4_ticket(Dictionary{}).error().kind(), PellixError::Kind::UnexpectedResponse);
}

// The host goes into the address as it is, so it may carry a port. Endpoint depends on this when
// it points requests at a local port.
TEST(TssReply, UrlOfTheSigningService) {
    EXPECT_EQ(tss_url("gs.apple.com"), "http://gs.apple.com/TSS/controller?action=2");
    EXPECT_EQ(tss_url("127.0.0.1:8080"), "http://127.0.0.1:8080/TSS/controller?action=2");
    EXPECT_EQ(std::string(kDefaultTssHost), "gs.apple.com");
}

// ----------------------------------------------------------------------------------
// Cryptex1

namespace {

// A complete identity that the fault tests spoil one field at a time. Its numbers come in several
// forms on purpose: the chip as hex text, the product class as an integer, the type as text. Of
// the five manifest entries only "Cryptex1,DMG" qualifies; the others have personalisation off, a
// name without the "Cryptex1," prefix, or no dictionary.
Dictionary cryptex_identity() {
    return Dictionary{
        {"Info", Value(Dictionary{{"Variant", Value("iOS 17 Developer Disk Image Cryptex")}})},
        {"Cryptex1,ChipID", Value("0x8120")},
        {"Cryptex1,ProductClass", Value(0x1)},
        {"Cryptex1,Type", Value("0x1")},
        {"Cryptex1,SubType", Value(3)},
        {"Cryptex1,UseProductClass", Value(true)},
        {"Cryptex1,NonceDomain", Value(1)},
        {"Cryptex1,Version", Value("17.0")},
        {"Cryptex1,PreauthorizationVersion", Value("1.0")},
        {"Manifest",
         Value(Dictionary{
             {"Cryptex1,DMG", Value(Dictionary{{"Digest", Value(Data{1, 2})},
                                               {"Info", Value(Dictionary{{"Personalize", Value(true)}})},
                                               {"Trusted", Value(true)}})},
             {"Cryptex1,Off", Value(Dictionary{{"Digest", Value(Data{3})},
                                               {"Info", Value(Dictionary{{"Personalize", Value(false)}})}})},
             {"Cryptex1", Value(Dictionary{{"Digest", Value(Data{4})},
                                           {"Info", Value(Dictionary{{"Personalize", Value(true)}})}})},
             {"Other,DMG", Value(Dictionary{{"Digest", Value(Data{5})},
                                            {"Info", Value(Dictionary{{"Personalize", Value(true)}})}})},
             {"Cryptex1,NotDict", Value(1)},
         })},
    };
}

// The production flag is the integer 1 here, which has to come out as a boolean in the request.
// Chip and ECID together form the UDID.
Dictionary chip() {
    return Dictionary{{"img4_chip_cpro", Value(1)}, {"img4_chip_chip", Value(0x8120)}, {"img4_chip_ecid", Value(1)}};
}

}  // namespace

// The variant must end in "Developer Disk Image Cryptex". Entry 4 contains the words but goes on
// with "(extra)", so entry 5 wins, where the words follow "iOS". The exact match in entry 6 comes
// too late. Entries without a usable Info or a text Variant are passed over.
TEST(Cryptex1, SelectsTheDeveloperDiskImageCryptexIdentity) {
    auto identity_with = [](Value variant) {
        return Value(Dictionary{{"Info", Value(Dictionary{{"Variant", std::move(variant)}})}});
    };
    auto m = manifest_of(Array{Value(1), Value(Dictionary{}), Value(Dictionary{{"Info", Value(1)}}),
                               identity_with(Value(Data{'x'})),
                               identity_with(Value("Developer Disk Image Cryptex (extra)")),
                               identity_with(Value("iOS Developer Disk Image Cryptex")),
                               identity_with(Value("Developer Disk Image Cryptex"))});
    auto r = select_cryptex_build_identity(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, m.get("BuildIdentities")->as_array()->at(5).as_dictionary());
    // A shorter variant that lacks "Developer" isn't enough, and finding nothing gives the same
    // error kind as having no list at all.
    EXPECT_EQ(select_cryptex_build_identity(manifest_of(Array{identity_with(Value("Disk Image Cryptex"))})).error().kind(),
              PellixError::Kind::BadBuildManifest);
    EXPECT_EQ(select_cryptex_build_identity(Dictionary{}).error().kind(), PellixError::Kind::BadBuildManifest);
}

// Text is decimal unless it starts with "0x", unlike parse_hex_field: "8120" is 8120 here, and
// "0x8120" is 33056. Repeated prefixes and a leading plus are accepted. The second argument only
// names the field in error messages.
TEST(Cryptex1, Numbers) {
    EXPECT_EQ(as_number(Value("0x8120"), "k").value(), 33056u);
    EXPECT_EQ(as_number(Value("8120"), "k").value(), 8120u);
    EXPECT_EQ(as_number(Value(33056), "k").value(), 33056u);
    EXPECT_EQ(as_number(Value("0x0x10"), "k").value(), 16u);
    EXPECT_EQ(as_number(Value("+12"), "k").value(), 12u);
    EXPECT_EQ(as_number(Value(std::numeric_limits<std::uint64_t>::max()), "k").value(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(as_number(Value(true), "Cryptex1,ChipID").error().text(),
              "Cryptex1,ChipID is neither an integer nor a string");
    // A negative integer has its own message, apart from that for a wrong type and that for
    // unreadable text.
    EXPECT_EQ(as_number(Value(-1), "Cryptex1,ProductClass").error().text(),
              "Cryptex1,ProductClass is not an unsigned integer");
    // The bad texts include hex digits without a prefix and 18446744073709551616, which is one
    // more than 64 bits can hold; it is refused and doesn't wrap to zero.
    for (const char* bad : {"", "+", "0x", "1f", "18446744073709551616", "0xg"})
        EXPECT_EQ(as_number(Value(bad), "k").error().text(), std::string("k is not a number: ") + bad);
}

TEST(Cryptex1, Udid) {
    auto udid = cryptex1_udid(chip());
    ASSERT_TRUE(udid.has_value());
    // Eight bytes of chip followed by eight bytes of ECID, each with the highest byte first:
    // 0x8120 ends the first half as 81 20 and the ECID 1 is the final byte.
    const std::array<std::uint8_t, 16> want{0, 0, 0, 0, 0, 0, 0x81, 0x20, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(*udid, want);
    EXPECT_EQ(cryptex1_udid(Dictionary{{"img4_chip_ecid", Value(1)}}).error().text(),
              "chip instance is missing an unsigned img4_chip_chip");
    // A negative ECID gets the same kind of message as an absent field, since both leave no
    // unsigned value to use.
    EXPECT_EQ(cryptex1_udid(Dictionary{{"img4_chip_chip", Value(1)}, {"img4_chip_ecid", Value(-2)}}).error().text(),
              "chip instance is missing an unsigned img4_chip_ecid");
}

// The full key list fixes the order: ticket flag, identity fields, nonce, mode, UDID, tag list,
// then the manifest entries. Only one of the five entries gets through.
TEST(Cryptex1, Tags) {
    TSSRequest r;
    const Data nonce{0xAA, 0xBB};
    ASSERT_TRUE(r.add_cryptex1_tags(cryptex_identity(), chip(), nonce).has_value());
    EXPECT_EQ(keys(r), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "@Cryptex1,Ticket",
                                                 "Cryptex1,ChipID", "Cryptex1,ProductClass", "Cryptex1,Type",
                                                 "Cryptex1,SubType", "Cryptex1,UseProductClass", "Cryptex1,NonceDomain",
                                                 "Cryptex1,Version", "Cryptex1,PreauthorizationVersion", "Cryptex1,Nonce",
                                                 "Cryptex1,ProductionMode", "Cryptex1,UDID", "Cryptex1,UniqueTagList",
                                                 "Cryptex1,DMG"}));
    const auto& d = r.dictionary();
    EXPECT_EQ(*d.get("@Cryptex1,Ticket"), Value(true));
    // The chip is converted from the text "0x8120" to a number, while the type below stays the
    // text "0x1", just as the identity had it.
    EXPECT_EQ(*d.get("Cryptex1,ChipID"), Value(33056));
    EXPECT_EQ(*d.get("Cryptex1,ProductClass"), Value(1));
    EXPECT_EQ(*d.get("Cryptex1,Type"), Value("0x1"));
    EXPECT_EQ(*d.get("Cryptex1,UseProductClass"), Value(true));
    EXPECT_EQ(*d.get("Cryptex1,Nonce"), Value(nonce));
    EXPECT_EQ(*d.get("Cryptex1,ProductionMode"), Value(true));
    EXPECT_EQ(*d.get("Cryptex1,UDID"), Value(Data{0, 0, 0, 0, 0, 0, 0x81, 0x20, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(*d.get("Cryptex1,UniqueTagList"), Value(Data{}));
    // Just the digest is sent; Info and Trusted of the manifest entry are left out.
    EXPECT_EQ(*d.get("Cryptex1,DMG"), Value(Dictionary{{"Digest", Value(Data{1, 2})}}));
}

// Integers 0 and 1 and both booleans are accepted and are written as a boolean. Text and negative
// numbers are refused, which the cases mark with nullopt.
TEST(Cryptex1, ProductionModeForms) {
    struct Case {
        Value cpro;
        std::optional<bool> want;
    } cases[] = {{Value(0), false}, {Value(1), true}, {Value(false), false}, {Value(true), true},
                 {Value("1"), std::nullopt}, {Value(-1), std::nullopt}};
    for (const auto& c : cases) {
        Dictionary ch = chip();
        // Replaces the flag that chip() already set, so the rest of the chip data stays valid and
        // can't cause the error.
        ch.insert("img4_chip_cpro", c.cpro);
        TSSRequest r;
        auto result = r.add_cryptex1_tags(cryptex_identity(), ch, {});
        if (c.want) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*r.dictionary().get("Cryptex1,ProductionMode"), Value(*c.want));
        } else {
            EXPECT_EQ(result.error().text(), "img4_chip_cpro is not a boolean");
        }
    }
    // An absent flag has a message of its own, different from that for a flag of the wrong type.
    Dictionary no_cpro{{"img4_chip_chip", Value(1)}, {"img4_chip_ecid", Value(1)}};
    TSSRequest r;
    EXPECT_EQ(r.add_cryptex1_tags(cryptex_identity(), no_cpro, {}).error().text(),
              "cryptex identity is missing img4_chip_cpro");
}

// Each block spoils one field of a valid identity and expects the message that names it. Tags are
// written straight into the request as they are checked, so a failed call leaves it partly filled.
TEST(Cryptex1, FaultsStopTheTags) {
    {
        Dictionary id = cryptex_identity();
        id.remove("Cryptex1,Version");
        TSSRequest r;
        auto result = r.add_cryptex1_tags(id, chip(), {});
        EXPECT_EQ(result.error().text(), "cryptex identity is missing Cryptex1,Version");
        // The tags before the fault stay.
        EXPECT_TRUE(r.dictionary().contains("Cryptex1,NonceDomain"));
        // Nonce follows Version in the order of the tags, so it was never reached.
        EXPECT_FALSE(r.dictionary().contains("Cryptex1,Nonce"));
    }
    {
        Dictionary id = cryptex_identity();
        id.insert("Cryptex1,ChipID", Value(true));
        TSSRequest r;
        EXPECT_EQ(r.add_cryptex1_tags(id, chip(), {}).error().text(), "Cryptex1,ChipID is neither an integer nor a string");
    }
    {
        Dictionary id = cryptex_identity();
        // ProductClass goes through the same number check as ChipID, so a negative integer is
        // refused rather than sent on.
        id.insert("Cryptex1,ProductClass", Value(-5));
        TSSRequest r;
        EXPECT_EQ(r.add_cryptex1_tags(id, chip(), {}).error().text(), "Cryptex1,ProductClass is not an unsigned integer");
    }
    {
        Dictionary id = cryptex_identity();
        id.remove("Cryptex1,ChipID");
        TSSRequest r;
        EXPECT_EQ(r.add_cryptex1_tags(id, chip(), {}).error().text(), "cryptex identity is missing Cryptex1,ChipID");
    }
    {
        Dictionary id = cryptex_identity();
        // A manifest that isn't a dictionary is reported as missing, not as having the wrong type.
        id.insert("Manifest", Value(Array{}));
        TSSRequest r;
        EXPECT_EQ(r.add_cryptex1_tags(id, chip(), {}).error().text(), "cryptex identity is missing Manifest");
    }
    {
        Dictionary id = cryptex_identity();
        // An entry that asks for personalisation must have a digest, or the whole call fails.
        // populate_from_manifest is more lenient and fills in an empty one.
        id.insert("Manifest", Value(Dictionary{{"Cryptex1,X", Value(Dictionary{{"Info", Value(Dictionary{{"Personalize", Value(true)}})}})}}));
        TSSRequest r;
        EXPECT_EQ(r.add_cryptex1_tags(id, chip(), {}).error().text(), "Cryptex1,X has no Digest");
    }
}

}  // namespace tss_test
