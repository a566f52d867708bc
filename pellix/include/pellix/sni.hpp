#pragma once
// TLS to the device. The phone authenticates us by the pair record's host
// certificate and key; we accept the phone when it presents exactly the record's
// device certificate, or a certificate that chains to the record's root (names are
// not checked: every phone calls itself "Device").
//
// Security level of device contexts: OpenSSL level 0, set explicitly. Pair records
// are made by phones and pairing hosts, not by a web CA, and older ones carry
// SHA-1 signatures that OpenSSL 3 refuses from level 1 up, both for our own host
// certificate and in the chain check. What protects the session is the pinned
// record, not the strength rating of its signatures; the protocol floor stays at
// TLS 1.2, so no old protocol or export suite is enabled by the lower level.

#include "pellix/error.hpp"
#include "pellix/pairing_file.hpp"
#include "pellix/read_write.hpp"

#include <memory>
#include <string>

namespace pellix::sni {

inline constexpr int kDeviceSecurityLevel = 0;
/// The server name sent to every phone.
inline constexpr const char* kServerName = "Device";

/// Accepts the pinned device certificate as it is (even expired), else runs the
/// standard chain check against the one-certificate root store with the host
/// name check left out.
class NoServerNameVerification;

/// A TLS client configuration made from one pair record; fresh for every handshake.
class ClientConfig;

/// Builds the configuration: root store, host identity, verifier. Errors: Tls (the
/// root refused, key and certificate do not fit), PemParseFailed (no usable key),
/// TlsBuilderFailed.
Result<std::shared_ptr<ClientConfig>> create_client_config(const pairing_file::PairingFile& pairing_file);

/// Makes sure the TLS library is initialised before the first handshake; cheap to
/// call again.
void ensure_default_crypto_provider();

/// Runs the client handshake over `stream` and returns the TLS stream that owns it.
/// A failed handshake drops the stream and gives the handshake's error as an I/O
/// error (InvalidData for a TLS alert or a rejected certificate).
Task<std::expected<BoxedReadWrite, IoError>> connect_tls(std::shared_ptr<ClientConfig> config, BoxedReadWrite stream,
                                                          std::string server_name = kServerName);

}  // namespace pellix::sni
