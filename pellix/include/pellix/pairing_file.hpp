#pragma once
// A pair record: what the host needs to talk to an iPhone that trusts it. The
// library's only source of these is usbmuxd's ReadPairRecord reply, whose data is
// a property list; `PairingFile::from_bytes` reads it.
//
// The record holds two private keys and the phone's escrow bag. `debug()` leaves
// all three out, so a record can be named in a log line without leaking them.

#include "pellix/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::pairing_file {

using Bytes = std::vector<std::uint8_t>;

/// The record as stored: every value exactly as read.
struct RawPairingFile {
    Bytes device_certificate;
    Bytes host_private_key;
    Bytes host_certificate;
    Bytes root_private_key;
    Bytes root_certificate;
    std::string system_buid;
    std::string host_id;
    std::optional<Bytes> escrow_bag;
    std::string wifi_mac_address;
    std::optional<std::string> udid;
};

struct PairingFile {
    /// X.509 certificates, DER.
    Bytes device_certificate;
    /// PEM text of the host's private key, as stored.
    Bytes host_private_key;
    Bytes host_certificate;
    /// As stored; never used by the library.
    Bytes root_private_key;
    Bytes root_certificate;
    std::string system_buid;
    std::string host_id;
    std::optional<Bytes> escrow_bag;
    std::string wifi_mac_address;
    std::optional<std::string> udid;

    /// Reads a record (binary or XML property list). Every failure is
    /// UnexpectedResponse; the cause goes to a warning line only.
    static Result<PairingFile> from_bytes(std::span<const std::uint8_t> bytes);

    /// The fields that are no secret (ids and certificate sizes); no key, no bag.
    std::string debug() const;

    bool operator==(const PairingFile&) const = default;
};

/// Reads the property list into the stored form; the error text names the cause.
std::expected<RawPairingFile, std::string> parse_raw(std::span<const std::uint8_t> bytes);
/// Converts the stored form, parsing the three certificates; the PEM reader's error.
std::expected<PairingFile, PemError> convert(RawPairingFile raw);

/// PEM text for a field whatever form it was stored in: PEM as it is, bare base64
/// wrapped, binary DER encoded and wrapped.
std::string ensure_pem_headers(std::span<const std::uint8_t> data, std::string_view label);

/// One section of a PEM text.
struct PemSection {
    std::string label;
    /// Header lines ("Proc-Type: ...") between the BEGIN line and the body.
    std::vector<std::string> headers;
    Bytes der;
};

/// Reads every section of a PEM text in order. A section without its END line or
/// with a body that is not base64 is an error; text between sections is skipped.
std::expected<std::vector<PemSection>, PemError> read_pem_sections(std::string_view text);

/// The DER of the first CERTIFICATE section; other labels are skipped.
std::expected<Bytes, PemError> read_pem_certificate(std::string_view text);

}  // namespace pellix::pairing_file
