// Pair records: the stored forms of certificates, required and optional keys,
// and what a record's debug form leaves out.
#include "iphone_fixture.hpp"

#include "pellix/pairing_file.hpp"
#include "pellix/plist.hpp"

#include <velmora_base/base64.hpp>

namespace pairing_file_test {

using namespace pellix;
using namespace pellix::pairing_file;
using namespace iphone_test;

namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

plist::Dictionary full_record() {
    plist::Dictionary d;
    d.insert("DeviceCertificate", plist::Data(b(pki_text("device.pem"))));
    d.insert("HostPrivateKey", plist::Data(b(pki_text("host.key"))));
    d.insert("HostCertificate", plist::Data(b(pki_text("host.pem"))));
    d.insert("RootPrivateKey", plist::Data(b(pki_text("root.key"))));
    d.insert("RootCertificate", plist::Data(b(pki_text("root.pem"))));
    d.insert("SystemBUID", "BUID-1");
    d.insert("HostID", "HOST-1");
    d.insert("EscrowBag", plist::Data(b("bag-secret")));
    d.insert("WiFiMACAddress", "aa:bb:cc:dd:ee:ff");
    d.insert("UDID", "UDID-1");
    return d;
}

Result<PairingFile> parse(const plist::Dictionary& d) {
    auto xml = plist::to_xml(plist::Value(d));
    EXPECT_TRUE(xml.has_value());
    return PairingFile::from_bytes(b(*xml));
}

const PellixError kParseFailed = PellixError::unexpected_response("failed to parse raw pairing file from bytes");
const PellixError kConvertFailed =
    PellixError::unexpected_response("failed to convert raw pairing file into pairing file");

}  // namespace

TEST(EnsurePemHeaders, StoredForms) {
    struct Case {
        Bytes in;
        const char* label;
        const char* want;
    } cases[] = {
        {b("-----BEGIN X-----\nabc\n-----END X-----\n"), "CERTIFICATE", "-----BEGIN X-----\nabc\n-----END X-----\n"},
        {b("QUJD"), "CERTIFICATE", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----"},
        {b("QU\r\nJD \n"), "CERTIFICATE", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----"},
        {b("QU\tJD"), "CERTIFICATE", "-----BEGIN CERTIFICATE-----\nQU\tJD\n-----END CERTIFICATE-----"},
        {Bytes{0x00, 0xFF}, "CERTIFICATE", "-----BEGIN CERTIFICATE-----\nAP8=\n-----END CERTIFICATE-----"},
        {b("a-b"), "K", "-----BEGIN K-----\nYS1i\n-----END K-----"},
        {Bytes{}, "CERTIFICATE", "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
        {b(std::string(65, 'A')), "L", "-----BEGIN L-----\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nA\n-----END L-----"},
    };
    for (const auto& c : cases) EXPECT_EQ(ensure_pem_headers(c.in, c.label), c.want) << c.want;
}

TEST(PairingFile, ReadsTheUsualRecord) {
    auto pf = parse(full_record());
    ASSERT_TRUE(pf.has_value()) << pf.error().debug();
    EXPECT_EQ(pf->device_certificate, pki_der("device.pem"));
    EXPECT_EQ(pf->host_certificate, pki_der("host.pem"));
    EXPECT_EQ(pf->root_certificate, pki_der("root.pem"));
    EXPECT_EQ(pf->host_private_key, b(pki_text("host.key")));
    EXPECT_EQ(pf->host_id, "HOST-1");
    EXPECT_EQ(pf->system_buid, "BUID-1");
    EXPECT_EQ(pf->udid, "UDID-1");
    EXPECT_EQ(pf->escrow_bag, b("bag-secret"));
    // Binary records read the same.
    auto bin = plist::to_binary(plist::Value(full_record()));
    auto pf2 = PairingFile::from_bytes(*bin);
    ASSERT_TRUE(pf2.has_value());
    EXPECT_EQ(*pf2, *pf);
}

TEST(PairingFile, CertificateAsDerOrBareBase64) {
    const Bytes der = pki_der("device.pem");
    auto d = full_record();
    d.insert("DeviceCertificate", plist::Data(der));
    auto pf = parse(d);
    ASSERT_TRUE(pf.has_value());
    EXPECT_EQ(pf->device_certificate, der);

    std::string b64 =
        velmora_base::base64_encode(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    std::string crlf;
    for (std::size_t i = 0; i < b64.size(); i += 60) crlf += b64.substr(i, 60) + "\r\n";
    d.insert("DeviceCertificate", plist::Data(b(crlf)));
    auto pf2 = parse(d);
    ASSERT_TRUE(pf2.has_value());
    EXPECT_EQ(pf2->device_certificate, der);
    d.insert("DeviceCertificate", plist::Data(b(b64)));
    auto pf3 = parse(d);
    ASSERT_TRUE(pf3.has_value());
    EXPECT_EQ(pf3->device_certificate, der);
}

TEST(PairingFile, RefusedRecords) {
    struct Case {
        const char* what;
        std::function<void(plist::Dictionary&)> change;
        std::optional<PellixError> want;
    } cases[] = {
        {"other PEM label", [](auto& d) { d.insert("RootCertificate", plist::Data(b(pki_text("root.key")))); }, kConvertFailed},
        {"empty certificate", [](auto& d) { d.insert("HostCertificate", plist::Data(Bytes{})); }, kConvertFailed},
        {"no UDID, no bag", [](auto& d) { d.remove("UDID"); d.remove("EscrowBag"); }, std::nullopt},
        {"no WiFiMACAddress", [](auto& d) { d.remove("WiFiMACAddress"); }, kParseFailed},
        {"extra key", [](auto& d) { d.insert("Extra", plist::Value(plist::Array{plist::Value(1)})); }, std::nullopt},
        {"certificate as string", [](auto& d) { d.insert("DeviceCertificate", pki_text("device.pem")); }, kParseFailed},
        {"HostID as UTF-8 data", [](auto& d) { d.insert("HostID", plist::Data(b("H"))); }, std::nullopt},
        {"HostID as bad data", [](auto& d) { d.insert("HostID", plist::Data(Bytes{0xFF})); }, kParseFailed},
        {"HostID as number", [](auto& d) { d.insert("HostID", plist::Value(5)); }, kParseFailed},
    };
    for (const auto& c : cases) {
        auto d = full_record();
        c.change(d);
        auto pf = parse(d);
        if (c.want) {
            ASSERT_FALSE(pf.has_value()) << c.what;
            EXPECT_EQ(pf.error(), *c.want) << c.what;
        } else {
            EXPECT_TRUE(pf.has_value()) << c.what << " " << pf.error().debug();
        }
    }
    EXPECT_EQ(PairingFile::from_bytes(b("not a plist")).error(), kParseFailed);
    // A key twice.
    auto xml = *plist::to_xml(plist::Value(full_record()));
    const auto at = xml.find("<key>HostID</key>");
    xml.insert(at, "<key>HostID</key>\n\t<string>again</string>\n\t");
    EXPECT_EQ(PairingFile::from_bytes(b(xml)).error(), kParseFailed);
}

TEST(PairingFile, DebugFormHasNoSecrets) {
    auto pf = parse(full_record());
    ASSERT_TRUE(pf.has_value());
    const std::string text = pf->debug();
    EXPECT_NE(text.find("HOST-1"), std::string::npos);
    EXPECT_EQ(text.find("bag-secret"), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(text.find("MII"), std::string::npos);
}

TEST(PemSections, LabelsAndFaults) {
    EXPECT_FALSE(read_pem_certificate("-----BEGIN CERTIFICATE-----\nQUJD\n").has_value());
    EXPECT_FALSE(read_pem_certificate("-----BEGIN CERTIFICATE-----\nQ$JD\n-----END CERTIFICATE-----").has_value());
    EXPECT_FALSE(read_pem_certificate("no pem here").has_value());
    auto der = read_pem_certificate("-----BEGIN X-----\nAAAA\n-----END X-----\n-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----");
    ASSERT_TRUE(der.has_value());
    EXPECT_EQ(*der, b("ABC"));
}

// The shapes stored certificates come in: the usual 64-column lines, CRLF line ends,
// a trailing newline or none, the whole body on one long line, stray blanks at line
// ends, and a key's header lines ahead of its body.
TEST(PemSections, StoredShapesReadAlike) {
    const Bytes der = pki_der("device.pem");
    const std::string b64 =
        velmora_base::base64_encode(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    auto wrapped = [&](std::string_view eol, std::size_t width, std::string_view pad = "") {
        std::string body;
        for (std::size_t i = 0; i < b64.size(); i += width) body.append(b64, i, width).append(pad).append(eol);
        return body;
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"LF, trailing newline", "-----BEGIN CERTIFICATE-----\n" + wrapped("\n", 64) + "-----END CERTIFICATE-----\n"},
        {"LF, no trailing newline", "-----BEGIN CERTIFICATE-----\n" + wrapped("\n", 64) + "-----END CERTIFICATE-----"},
        {"CRLF", "-----BEGIN CERTIFICATE-----\r\n" + wrapped("\r\n", 64) + "-----END CERTIFICATE-----\r\n"},
        {"one long line", "-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n"},
        {"76 columns, blanks at ends",
         "-----BEGIN CERTIFICATE-----\n" + wrapped("\n", 76, " \t") + "-----END CERTIFICATE-----\n"},
        {"text around", "a note before\n-----BEGIN CERTIFICATE-----\n" + wrapped("\n", 64) +
                            "-----END CERTIFICATE-----\n\ntrailer\n"},
    };
    for (const auto& c : cases) {
        auto got = read_pem_certificate(c.text);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
        EXPECT_EQ(*got, der) << c.name;
    }

    auto sections = read_pem_sections(
        "-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: AES-128-CBC,00\r\n\r\nQUJD\r\n"
        "-----END RSA PRIVATE KEY-----\r\n-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n");
    ASSERT_TRUE(sections.has_value()) << sections.error().text;
    ASSERT_EQ(sections->size(), 2u);
    EXPECT_EQ((*sections)[0].label, "RSA PRIVATE KEY");
    EXPECT_EQ((*sections)[0].headers, (std::vector<std::string>{"Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC,00"}));
    EXPECT_EQ((*sections)[0].der, b("ABC"));
    EXPECT_EQ((*sections)[1].label, "PRIVATE KEY");
    EXPECT_TRUE((*sections)[1].headers.empty());
    EXPECT_EQ((*sections)[1].der, b("ABC"));
}

}  // namespace pairing_file_test
