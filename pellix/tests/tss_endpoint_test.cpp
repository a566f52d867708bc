// TSS requests sent over our HTTP client to the stand-in signing service
// (testing/tss/tss_endpoint.py), which checks the request head, the XML body and the
// order of its keys, and answers each of the service's reply forms.
#include "tss_endpoint.hpp"

#include "pellix/tss.hpp"

#include <gtest/gtest.h>

namespace tss_endpoint_test {

using namespace pellix;
using namespace pellix::tss;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;
using tss_test::Endpoint;

namespace {

// Runs a task to its end on the calling thread. The optional is engaged once the coroutine
// returns, so it is dereferenced unchecked. The lambda captures nothing and takes the task as a
// parameter, which keeps the task inside the coroutine frame.
template <class T>
T run(velmora_base::Task<T> task) {
    auto wrapped = [](velmora_base::Task<T> t) -> velmora_base::Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*velmora_base::block_on(wrapped(std::move(task))));
}

// A personalised developer image request as the image mounter builds it.
TSSRequest image_request() {
    TSSRequest r;
    // BoardId is left out of the request because it lacks the "Ap," prefix; the board number comes
    // from add_common_tags below.
    r.add_ap_personalization_identifiers(Dictionary{{"BoardId", Value(12)}, {"Ap,ProductType", Value("iPhone14,2")}});
    r.set_ap_img4_ticket(true);
    r.set_bb_ticket(true);
    r.add_common_tags(12, 0x8110, 4242, Data{1, 2, 3}, Data(20, 0));
    Dictionary identity{{"ApBoardID", Value("0x0C")},
                        {"ApChipID", Value("0x8110")},
                        {"Manifest", Value(Dictionary{{"PersonalizedDMG", Value(Dictionary{{"Digest", Value(Data{9})},
                                                                                            {"Info", Value(Dictionary{})},
                                                                                            {"Trusted", Value(true)}})}})}};
    // Non-fatal, since this function returns a value. The null rules pointer means that rules
    // would be taken from the entry's own Info, which is empty here.
    EXPECT_TRUE(r.populate_from_manifest(identity, Dictionary{{"ApProductionMode", Value(true)}}, nullptr).has_value());
    return r;
}

Result<Value> send(const TSSRequest& r) { return run(r.send()); }

}  // namespace

TEST(TssEndpoint, PersonalisedImageRequestGetsItsTicket) {
    Endpoint tss;
    ASSERT_TRUE(tss.ok());
    const TSSRequest r = image_request();
    auto reply = send(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    ASSERT_TRUE(reply->as_dictionary());
    auto ticket = extract_img4_ticket(*reply->as_dictionary());
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(std::string(ticket->begin(), ticket->end()), "IM4M-4242");
    const std::string log = tss.log();
    EXPECT_NE(log.find("\"problems\":[]"), std::string::npos) << log;
    EXPECT_NE(log.find("\"keys\":[\"@HostPlatformInfo\",\"@VersionInfo\",\"@UUID\",\"Ap,ProductType\",\"@ApImg4Ticket\","
                       "\"@BBTicket\",\"ApBoardID\",\"ApChipID\",\"ApECID\",\"ApProductionMode\",\"ApSecurityDomain\","
                       "\"ApSecurityMode\",\"UID_MODE\",\"ApNonce\",\"SepNonce\",\"PersonalizedDMG\"]"),
              std::string::npos)
        << log;
}

// The ticket comes back under "Cryptex1,Ticket", without the "@" of the request flag. Its text
// ends in the 16-byte UDID in hex: chip 0x8120 as 0000000000008120, then ECID 1 as
// 0000000000000001.
TEST(TssEndpoint, CryptexRequestGetsItsTicket) {
    Endpoint tss;
    ASSERT_TRUE(tss.ok());
    TSSRequest r;
    Dictionary identity{{"Cryptex1,ChipID", Value("0x8120")}, {"Cryptex1,ProductClass", Value(1)},
                        {"Cryptex1,Type", Value(1)}, {"Cryptex1,SubType", Value(2)},
                        {"Cryptex1,UseProductClass", Value(true)}, {"Cryptex1,NonceDomain", Value(1)},
                        {"Cryptex1,Version", Value("1")}, {"Cryptex1,PreauthorizationVersion", Value("1")},
                        {"Manifest", Value(Dictionary{{"Cryptex1,SystemOS",
                                                       Value(Dictionary{{"Digest", Value(Data{5})},
                                                                        {"Info", Value(Dictionary{{"Personalize", Value(true)}})}})}})}};
    Dictionary chip{{"img4_chip_cpro", Value(true)}, {"img4_chip_chip", Value(0x8120)}, {"img4_chip_ecid", Value(1)}};
    // The manifest entry is taken because its name starts with "Cryptex1," and its Info asks for
    // personalisation; unlike the image request, it needs no Trusted flag.
    ASSERT_TRUE(r.add_cryptex1_tags(identity, chip, Data{7}).has_value());
    auto reply = send(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    const Value* ticket = reply->as_dictionary()->get("Cryptex1,Ticket");
    ASSERT_TRUE(ticket && ticket->as_data());
    EXPECT_EQ(std::string(ticket->as_data()->begin(), ticket->as_data()->end()),
              "IM4M-cryptex-00000000000081200000000000000001");
}

TEST(TssEndpoint, TheStandInRefusesAWronglyOrderedRequest) {
    Endpoint tss;
    ASSERT_TRUE(tss.ok());
    TSSRequest r;
    // Adding the common tags first puts ApBoardID and the rest ahead of the two ticket flags, the
    // reverse of image_request(). The refusal arrives as a status in the reply text and surfaces
    // as UnexpectedResponse with that text quoted.
    r.add_common_tags(12, 1, 2, std::nullopt, std::nullopt);
    r.set_ap_img4_ticket(true);
    r.set_bb_ticket(true);
    auto reply = send(r);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), PellixError::Kind::UnexpectedResponse);
    EXPECT_TRUE(reply.error().text().starts_with("TSS server responded with non-success status (STATUS=94&MESSAGE=tags"))
        << reply.error().text();
}

// Each Endpoint lives in its own scope, so its destructor puts the previous signing host back
// before the next one starts. The first three forms must fail in send().
TEST(TssEndpoint, ReplyForms) {
    {
        Endpoint tss("status94");
        ASSERT_TRUE(tss.ok());
        auto reply = send(image_request());
        EXPECT_EQ(reply.error().text(),
                  "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the "
                  "requested build.)");
    }
    {
        Endpoint tss("no-request-string");
        ASSERT_TRUE(tss.ok());
        EXPECT_EQ(send(image_request()).error().text(), "TSS response missing REQUEST_STRING");
    }
    {
        Endpoint tss("bad-plist");
        ASSERT_TRUE(tss.ok());
        EXPECT_EQ(send(image_request()).error().kind(), PellixError::Kind::Plist);
    }
    // These three forms must all end in a usable ticket, so none of them may be turned into an
    // error on the way.
    for (const char* mode : {"success-500", "success-binary", "redirect"}) {
        Endpoint tss(mode);
        ASSERT_TRUE(tss.ok());
        auto reply = send(image_request());
        ASSERT_TRUE(reply.has_value()) << mode << ": " << reply.error().debug();
        EXPECT_TRUE(extract_img4_ticket(*reply->as_dictionary()).has_value()) << mode;
    }
    {
        // The reply itself parses, so send() succeeds and the fault shows only when the ticket is
        // extracted.
        Endpoint tss("no-ticket");
        ASSERT_TRUE(tss.ok());
        auto reply = send(image_request());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(extract_img4_ticket(*reply->as_dictionary()).error().text(), "missing ApImg4Ticket data in TSS response");
    }
}

TEST(TssEndpoint, NoServiceIsASocketError) {
    // The host is shared by the whole process. It is restored before the assertions, because a
    // failing ASSERT returns from the test at once and would leave later tests with the
    // unreachable address.
    const std::string previous = tss_host();
    set_tss_host("127.0.0.1:1");
    auto reply = send(image_request());
    set_tss_host(previous);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), PellixError::Kind::Socket);
}

}  // namespace tss_endpoint_test
