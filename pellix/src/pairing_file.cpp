#include "pellix/pairing_file.hpp"

#include "pellix/plist.hpp"
#include "pellix/utf8.hpp"

#include <spdlog/spdlog.h>

#include <array>

namespace pellix::pairing_file {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Unicode white space beyond ASCII, for deciding whether stored text is base64.
bool is_unicode_space(char32_t c) {
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes UTF-8 that is already known to be valid.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64; ASCII white space is ignored, padding must be complete.
std::expected<Bytes, PemError> base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (!is_space(static_cast<unsigned char>(c))) clean.push_back(c);
    if (clean.size() % 4 != 0) return std::unexpected(PemError{"base64 body length is not a multiple of 4"});
    Bytes out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(clean[i + k]);
            if (c == '=') {
                // Padding only in the last group, only at its end.
                if (i + 4 != clean.size() || k < 2) return std::unexpected(PemError{"misplaced base64 padding"});
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return std::unexpected(PemError{"misplaced base64 padding"});
                v[k] = b64_value(c);
                if (v[k] < 0) return std::unexpected(PemError{"invalid base64 character"});
            }
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (const std::size_t rest = data.size() - i; rest) {
        std::uint32_t n = data[i] << 16;
        if (rest == 2) n |= data[i + 1] << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::vector<PemSection>, PemError> read_pem_sections(std::string_view text) {
    std::vector<PemSection> out;
    std::size_t pos = 0;
    constexpr std::string_view kBegin = "-----BEGIN ";
    for (;;) {
        const std::size_t begin = text.find(kBegin, pos);
        if (begin == std::string_view::npos) break;
        const std::size_t label_start = begin + kBegin.size();
        const std::size_t label_end = text.find("-----", label_start);
        if (label_end == std::string_view::npos) return std::unexpected(PemError{"unterminated BEGIN line"});
        PemSection section;
        section.label = std::string(text.substr(label_start, label_end - label_start));
        if (section.label.find('\n') != std::string::npos) return std::unexpected(PemError{"unterminated BEGIN line"});
        const std::string end_line = "-----END " + section.label + "-----";
        const std::size_t body_start = label_end + 5;
        const std::size_t end = text.find(end_line, body_start);
        if (end == std::string_view::npos)
            return std::unexpected(PemError{"no END line for section " + section.label});
        std::string_view body = text.substr(body_start, end - body_start);
        // Header lines ("Name: value") come first and end with an empty line.
        std::string b64;
        bool in_headers = true;
        std::size_t lp = 0;
        while (lp <= body.size()) {
            std::size_t nl = body.find('\n', lp);
            if (nl == std::string_view::npos) nl = body.size();
            std::string_view line = body.substr(lp, nl - lp);
            while (!line.empty() && is_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
            while (!line.empty() && is_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
            if (in_headers && line.find(':') != std::string_view::npos) {
                section.headers.emplace_back(line);
            } else if (!line.empty()) {
                in_headers = false;
                b64 += line;
            }
            lp = nl + 1;
        }
        auto der = base64_decode(b64);
        if (!der) return std::unexpected(PemError{"bad base64 in section " + section.label + ": " + der.error().text});
        section.der = std::move(*der);
        out.push_back(std::move(section));
        pos = end + end_line.size();
    }
    return out;
}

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

std::string ensure_pem_headers(std::span<const std::uint8_t> data, std::string_view label) {
    const std::string_view text = as_text(data);
    const bool utf8 = !find_invalid_utf8(text).has_value();
    if (utf8 && text.find("-----BEGIN") != std::string_view::npos && text.find("-----END") != std::string_view::npos)
        return std::string(text);

    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    bool base64_text = utf8;
    if (utf8) {
        for (char32_t c : code_points(text)) {
            const bool ok = (c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '+' || c == '/' || c == '=' ||
                                          is_space(static_cast<unsigned char>(c)) || (c >= 0x1C && c <= 0x1F))) ||
                            is_unicode_space(c);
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
        body = base64_encode(data);
    }
    for (std::size_t i = 0; i < body.size(); i += 64) {
        if (i) out += '\n';
        out.append(body, i, 64);
    }
    out += '\n';
    out += "-----END " + std::string(label) + "-----";
    return out;
}

std::expected<RawPairingFile, std::string> parse_raw(std::span<const std::uint8_t> bytes) {
    plist::ReadOptions options;
    options.duplicate_keys = plist::DuplicateKeys::Reject;
    auto value = plist::from_bytes(bytes, options);
    if (!value) return std::unexpected(value.error().debug());
    const auto* dict = value->as_dictionary();
    if (!dict) return std::unexpected(std::string("the record is not a dictionary"));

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
        if (const auto* d = v->as_data()) {
            std::string s(d->begin(), d->end());
            if (find_invalid_utf8(s)) return std::unexpected("`" + std::string(key) + "` data is not valid UTF-8");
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
    raw.escrow_bag = std::move(*eb);
    auto wm = text("WiFiMACAddress", true);
    if (!wm) return std::unexpected(wm.error());
    raw.wifi_mac_address = std::move(**wm);
    auto ud = text("UDID", false);
    if (!ud) return std::unexpected(ud.error());
    raw.udid = std::move(*ud);
    return raw;
}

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

std::string PairingFile::debug() const {
    return fmt::format(
        "PairingFile {{ device_certificate: <{} bytes>, host_certificate: <{} bytes>, root_certificate: <{} bytes>, "
        "system_buid: \"{}\", host_id: \"{}\", wifi_mac_address: \"{}\", udid: {}, escrow_bag: {} }}",
        device_certificate.size(), host_certificate.size(), root_certificate.size(), system_buid, host_id,
        wifi_mac_address, udid ? fmt::format("\"{}\"", *udid) : std::string("None"),
        escrow_bag ? "present" : "absent");
}

}  // namespace pellix::pairing_file
