/*
 * Turns the bytes of a pairing record into a `PairingFile` with its three certificates decoded to
 * DER. `from_bytes` drives the two stages: `parse_raw` checks the property list and copies its
 * fields, then `convert` brings each certificate into PEM form and decodes it through OpenSSL.
 * Whatever form a certificate arrives in, it passes through `ensure_pem_headers` first, so one PEM
 * reader serves them all. Both stages report detailed errors, which `from_bytes` logs before it
 * returns a general one. Nothing is shared between calls except OpenSSL's error queue, which the
 * PEM reader empties after each section.
 */
#include "pellix/pairing_file.hpp"

#include "pellix/plist.hpp"
#include "velmora_base/base64.hpp"
#include "velmora_base/utf8.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace pellix::pairing_file {

namespace {

// A fixed ASCII set, independent of the locale. It takes `unsigned char`, so callers cast first
// and bytes from 0x80 up don't turn negative.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The view borrows the bytes and is valid only as long as their owner.
std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Buffers from `PEM_read_bio` come from OpenSSL's allocator and must go back through
// `OPENSSL_free`, not `delete`.
struct FreeOpenssl {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// What went wrong in a section, from the reader's error queue.
std::string pem_fault_text(unsigned long err) {
    // Reason codes are numbered per library, so a code means something only once the library has
    // been matched.
    if (ERR_GET_LIB(err) == ERR_LIB_PEM) {
        switch (ERR_GET_REASON(err)) {
        case PEM_R_BAD_END_LINE:
        case PEM_R_SHORT_HEADER:
            return "a section without its END line";
        case PEM_R_BAD_BASE64_DECODE:
            return "bad base64 in a section";
        default:
            break;
        }
    }
    return "damaged PEM text";
}

}  // namespace

// Decodes every section in order, whatever its label. One damaged section discards those already
// read and fails the call, while text without any section gives an empty list, not an error.
std::expected<std::vector<PemSection>, PemError> read_pem_sections(std::string_view text) {
    std::vector<PemSection> out;
    if (text.empty()) return out;
    // `BIO_new_mem_buf` takes the length as an `int` and treats a negative one as "measure up to
    // the NUL", so a size that doesn't fit must be refused before the cast.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(PemError{"PEM text too large"});
    // The BIO reads `text` in place without copying it, so the caller's text has to outlive the
    // loop.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return std::unexpected(PemError{"out of memory"});
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
        // The error must be taken before the queue is cleared, since the failure branch below
        // depends on it. Clearing on every pass keeps leftovers from showing up in later OpenSSL
        // calls on this thread.
        const unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        // Ownership is taken before the result is checked, so every exit from the loop body frees
        // the buffers. Pointers still null after a failure are skipped by `unique_ptr`.
        std::unique_ptr<char, FreeOpenssl> name_owner(name), header_owner(header);
        std::unique_ptr<unsigned char, FreeOpenssl> data_owner(data);
        if (!ok) {
            // Running out of text after the last section is how the reader stops; any
            // other failure is a damaged section.
            if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
            return std::unexpected(PemError{pem_fault_text(err)});
        }
        PemSection section;
        section.label = name;
        // The reader hands the header lines ("Name: value") over as one text.
        std::string_view headers = header ? std::string_view(header) : std::string_view();
        while (!headers.empty()) {
            // Without a newline `find` gives `npos`, which the `min` turns into "the rest of the
            // text". For "A: b\nC: d" the first pass has nl = 4 and drops 5 characters; the second
            // has nl = 4 again, but only 4 characters remain, hence the second `min` below.
            const std::size_t nl = std::min(headers.find('\n'), headers.size());
            std::string_view line = headers.substr(0, nl);
            while (!line.empty() && is_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
            if (!line.empty()) section.headers.emplace_back(line);
            headers.remove_prefix(std::min(nl + 1, headers.size()));
        }
        // Copied out here because `data_owner` frees the buffer at the end of this pass.
        section.der.assign(data, data + len);
        out.push_back(std::move(section));
    }
    return out;
}

// Returns the first section labelled exactly "CERTIFICATE" and skips other labels, such as keys.
// Since all sections are read first, damage after the certificate fails the call too.
std::expected<Bytes, PemError> read_pem_certificate(std::string_view text) {
    auto sections = read_pem_sections(text);
    if (!sections) return std::unexpected(std::move(sections.error()));
    for (auto& s : *sections)
        if (s.label == "CERTIFICATE") {
            // An empty body holds no certificate; refusing it here names the fault
            // instead of leaving it to the first handshake.
            if (s.der.empty()) return std::unexpected(PemError{"empty CERTIFICATE section"});
            return std::move(s.der);
        }
    return std::unexpected(PemError{"no CERTIFICATE section"});
}

// Handles three kinds of input: text holding both PEM markers is returned unchanged, without
// comparing its label to `label`; bare base64 text is rewrapped between markers; anything else is
// encoded as binary. Empty input gives markers around an empty body, which `read_pem_certificate`
// later rejects.
std::string ensure_pem_headers(std::span<const std::uint8_t> data, std::string_view label) {
    const std::string_view text = as_text(data);
    const bool utf8 = !velmora_base::utf8::find_invalid(text).has_value();
    if (utf8 && text.find("-----BEGIN") != std::string_view::npos && text.find("-----END") != std::string_view::npos)
        return std::string(text);

    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // Bytes that aren't UTF-8 can't be base64 text. A DER certificate typically starts 0x30 0x82,
    // and 0x82 can't follow an ASCII byte in UTF-8, so it goes straight to encoding.
    bool base64_text = utf8;
    if (utf8) {
        for (const auto& scalar : velmora_base::utf8::scalars(text)) {
            const char32_t c = scalar.c;
            // The range test comes first because `std::isalnum` is undefined for values outside
            // `unsigned char`.
            const bool ok = (c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '+' || c == '/' || c == '=' ||
                                          is_space(static_cast<unsigned char>(c)) || (c >= 0x1C && c <= 0x1F))) ||
                            (c >= 0x80 && velmora_base::utf8::is_white_space(c));
            if (!ok) {
                base64_text = false;
                break;
            }
        }
    }
    std::string body;
    if (base64_text) {
        for (char c : text)
            if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
    } else {
        velmora_base::base64_append(body, data);
    }
    // The line break goes before each chunk except the first, so a body of 128 characters gives
    // two lines and no blank one, and 130 gives 64, 64 and 2. `append` clips the last chunk by
    // itself.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        if (i) out += '\n';
        out.append(body, i, 64);
    }
    out += '\n';
    out += "-----END " + std::string(label) + "-----";
    return out;
}

// Stops at the first problem and returns it as text. Unknown keys are ignored.
std::expected<RawPairingFile, std::string> parse_raw(std::span<const std::uint8_t> bytes) {
    plist::ReadOptions options;
    // A repeated key would leave open which value counts, so the reader is asked to reject it.
    options.duplicate_keys = plist::DuplicateKeys::Reject;
    auto value = plist::from_bytes(bytes, options);
    if (!value) return std::unexpected(value.error().debug());
    const auto* dict = value->as_dictionary();
    if (!dict) return std::unexpected(std::string("the record is not a dictionary"));

    // The result has two layers: the outer one carries a missing required field or a wrong type,
    // the inner one is empty only when an optional key is absent.
    auto data = [&](std::string_view key, bool required) -> std::expected<std::optional<Bytes>, std::string> {
        const plist::Value* v = dict->get(key);
        if (!v) {
            if (required) return std::unexpected("missing field `" + std::string(key) + "`");
            return std::optional<Bytes>{};
        }
        if (const auto* d = v->as_data()) return std::optional<Bytes>(*d);
        return std::unexpected("invalid type for `" + std::string(key) + "`: expected data, got " +
                               std::string(plist::kind_name(v->kind())));
    };
    auto text = [&](std::string_view key, bool required) -> std::expected<std::optional<std::string>, std::string> {
        const plist::Value* v = dict->get(key);
        if (!v) {
            if (required) return std::unexpected("missing field `" + std::string(key) + "`");
            return std::optional<std::string>{};
        }
        if (const auto* s = v->as_string()) return std::optional<std::string>(*s);
        // Text fields may also be stored as data, which is accepted if the bytes are valid UTF-8.
        if (const auto* d = v->as_data()) {
            std::string s(d->begin(), d->end());
            if (velmora_base::utf8::find_invalid(s)) return std::unexpected("`" + std::string(key) + "` data is not valid UTF-8");
            return std::optional<std::string>(std::move(s));
        }
        return std::unexpected("invalid type for `" + std::string(key) + "`: expected string, got " +
                               std::string(plist::kind_name(v->kind())));
    };

    RawPairingFile raw;
    // Checked in the order of the record's table, so the first missing key reported
    // is the first in that order.
    auto dc = data("DeviceCertificate", true);
    if (!dc) return std::unexpected(dc.error());
    // The first `*` opens the `expected`, the second the `optional`, which holds a value because
    // `required` turned absence into an error.
    raw.device_certificate = std::move(**dc);
    auto hk = data("HostPrivateKey", true);
    if (!hk) return std::unexpected(hk.error());
    raw.host_private_key = std::move(**hk);
    auto hc = data("HostCertificate", true);
    if (!hc) return std::unexpected(hc.error());
    raw.host_certificate = std::move(**hc);
    auto rk = data("RootPrivateKey", true);
    if (!rk) return std::unexpected(rk.error());
    raw.root_private_key = std::move(**rk);
    auto rc = data("RootCertificate", true);
    if (!rc) return std::unexpected(rc.error());
    raw.root_certificate = std::move(**rc);
    auto sb = text("SystemBUID", true);
    if (!sb) return std::unexpected(sb.error());
    raw.system_buid = std::move(**sb);
    auto hi = text("HostID", true);
    if (!hi) return std::unexpected(hi.error());
    raw.host_id = std::move(**hi);
    auto eb = data("EscrowBag", false);
    if (!eb) return std::unexpected(eb.error());
    // A single `*` here: the `optional` itself is stored, so an absent key stays distinct from
    // empty data.
    raw.escrow_bag = std::move(*eb);
    auto wm = text("WiFiMACAddress", true);
    if (!wm) return std::unexpected(wm.error());
    raw.wifi_mac_address = std::move(**wm);
    auto ud = text("UDID", false);
    if (!ud) return std::unexpected(ud.error());
    raw.udid = std::move(*ud);
    return raw;
}

// Takes the record by value so its fields can be moved out. Certificates are checked in the order
// device, host, root, and the first failure is returned. The private keys are passed on as
// received, without PEM handling or a check.
std::expected<PairingFile, PemError> convert(RawPairingFile raw) {
    const std::string device_pem = ensure_pem_headers(raw.device_certificate, "CERTIFICATE");
    const std::string host_pem = ensure_pem_headers(raw.host_certificate, "CERTIFICATE");
    const std::string root_pem = ensure_pem_headers(raw.root_certificate, "CERTIFICATE");
    PairingFile pf;
    auto device = read_pem_certificate(device_pem);
    if (!device) return std::unexpected(std::move(device.error()));
    auto host = read_pem_certificate(host_pem);
    if (!host) return std::unexpected(std::move(host.error()));
    auto root = read_pem_certificate(root_pem);
    if (!root) return std::unexpected(std::move(root.error()));
    pf.device_certificate = std::move(*device);
    pf.host_certificate = std::move(*host);
    pf.root_certificate = std::move(*root);
    pf.host_private_key = std::move(raw.host_private_key);
    pf.root_private_key = std::move(raw.root_private_key);
    pf.system_buid = std::move(raw.system_buid);
    pf.host_id = std::move(raw.host_id);
    pf.escrow_bag = std::move(raw.escrow_bag);
    pf.wifi_mac_address = std::move(raw.wifi_mac_address);
    pf.udid = std::move(raw.udid);
    return pf;
}

Result<PairingFile> PairingFile::from_bytes(std::span<const std::uint8_t> bytes) {
    auto raw = parse_raw(bytes);
    if (!raw) {
        spdlog::warn("Unable to convert bytes to raw pairing file: {}", raw.error());
        return std::unexpected(PellixError::unexpected_response("failed to parse raw pairing file from bytes"));
    }
    auto pf = convert(std::move(*raw));
    if (!pf) {
        spdlog::warn("Unable to convert raw pairing file into pairing file: PemError(\"{}\")", pf.error().text);
        return std::unexpected(PellixError::unexpected_response("failed to convert raw pairing file into pairing file"));
    }
    return std::move(*pf);
}

// Gives only sizes for certificates and only presence for the escrow bag, and omits both private
// keys, so key material stays out of logs. Fields added to the struct must be added here by hand
// to appear.
std::string PairingFile::debug() const {
    return fmt::format(
        "PairingFile {{ device_certificate: <{} bytes>, host_certificate: <{} bytes>, root_certificate: <{} bytes>, "
        "system_buid: \"{}\", host_id: \"{}\", wifi_mac_address: \"{}\", udid: {}, escrow_bag: {} }}",
        device_certificate.size(), host_certificate.size(), root_certificate.size(), system_buid, host_id,
        wifi_mac_address, udid ? fmt::format("\"{}\"", *udid) : std::string("None"),
        escrow_bag ? "present" : "absent");
}

}  // namespace pellix::pairing_file
