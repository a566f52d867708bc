/*
 * Runs TLS to a device over any byte stream, using the certificates and key of a pairing record.
 * create_client_config builds the OpenSSL context and its verifier, connect_tls wraps a transport
 * in a TlsStream and completes the handshake, and Pellix::start_session replaces the connection's
 * plain socket with the result. OpenSSL never touches the transport itself: TlsStream calls it
 * under a mutex, then carries the bytes between its memory buffers and the inner stream. The
 * context holds a raw pointer to the verifier, so each stream shares ownership of the config that
 * owns both.
 */
#include "pellix/sni.hpp"

#include "pellix/pellix.hpp"

#include "velmora_base/sync.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace pellix::sni {

namespace {

// Takes every entry off the calling thread's OpenSSL error queue, oldest first, which leaves it
// empty for the next failure. With nothing queued the result is just `what`.
std::string openssl_errors(std::string_view what) {
    std::string out(what);
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    return out;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null for malformed input and also for trailing bytes. d2i_X509 moves `p` past what it
// parsed, so an 898-byte certificate in a 900-byte buffer stops two bytes short of the end and is
// refused.
X509Ptr parse_der(const pairing_file::Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (x && p != der.data() + der.size()) x.reset();
    return x;
}

// The host key: the first section labelled as a PKCS#1, PKCS#8 or SEC1 key.
// Encrypted sections (their own label, or the old "Proc-Type: 4,ENCRYPTED" header)
// are skipped like any other label, so nothing ever asks for a passphrase.
Result<PkeyPtr> parse_private_key(const pairing_file::Bytes& pem) {
    auto sections =
        pairing_file::read_pem_sections(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
    if (!sections) return std::unexpected(PellixError(std::move(sections.error())));
    for (const auto& s : *sections) {
        if (s.label != "RSA PRIVATE KEY" && s.label != "PRIVATE KEY" && s.label != "EC PRIVATE KEY") continue;
        const bool encrypted = std::any_of(s.headers.begin(), s.headers.end(),
                                           [](const std::string& h) { return h.find("ENCRYPTED") != std::string::npos; });
        if (encrypted) continue;
        const unsigned char* p = s.der.data();
        // The key type is worked out from the DER content; the label only decides whether a
        // section is a candidate.
        PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.der.size())));
        // Trying out key formats can leave errors queued even when one succeeds, and these would
        // otherwise turn up in a later, unrelated message.
        ERR_clear_error();
        // The first usable label settles the outcome: a damaged section is an error, and later
        // sections are not tried.
        if (!key) return std::unexpected(PellixError(PemError{"damaged " + s.label + " section"}));
        return key;
    }
    return std::unexpected(PellixError(PemError{"no private key section"}));
}

}  // namespace

// Accepts a server in one of two ways: its certificate equals the device certificate byte for
// byte, or its chain verifies against the store. It holds its own reference on the store, and
// copying is disabled because a copy would release that reference twice.
class NoServerNameVerification {
public:
    NoServerNameVerification(X509_STORE* inner, pairing_file::Bytes device_certificate)
        : inner_(inner), device_certificate_(std::move(device_certificate)) {
        X509_STORE_up_ref(inner_);
    }
    ~NoServerNameVerification() { X509_STORE_free(inner_); }
    NoServerNameVerification(const NoServerNameVerification&) = delete;
    NoServerNameVerification& operator=(const NoServerNameVerification&) = delete;

    std::string debug() const { return "NoServerNameVerification { inner: WebPkiServerVerifier }"; }

    /// OpenSSL's whole-chain hook: 1 accepts, 0 rejects (the error stays in `ctx`).
    int verify_server_cert(X509_STORE_CTX* ctx) const {
        // A borrowed pointer: the context keeps ownership, so it is not freed here.
        X509* leaf = X509_STORE_CTX_get0_cert(ctx);
        if (leaf) {
            unsigned char* der = nullptr;
            // With `der` null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below,
            // which also accepts null if encoding failed.
            const int n = i2d_X509(leaf, &der);
            // The sign is tested before the cast, since a negative result would become a huge
            // size, and the lengths are compared before memcmp so that it stays inside both
            // buffers.
            const bool pinned = n > 0 && static_cast<std::size_t>(n) == device_certificate_.size() &&
                                std::memcmp(der, device_certificate_.data(), device_certificate_.size()) == 0;
            OPENSSL_free(der);
            if (pinned) {
                // An exact match is final: X509_verify_cert is not run, so validity dates and the
                // root play no part. The stored error is what SSL_get_verify_result later reports,
                // so it has to say OK.
                X509_STORE_CTX_set_error(ctx, X509_V_OK);
                return 1;
            }
        }
        // The chain check against the record's root: validity periods and server
        // use are checked; no host name was set on the connection, so names are not.
        return X509_verify_cert(ctx) == 1 ? 1 : 0;
    }

private:
    X509_STORE* inner_;
    pairing_file::Bytes device_certificate_;
};

// Ties the lifetime of the context to that of the verifier it calls. Streams keep this object
// through a shared_ptr, because an SSL's own reference on the context would not keep the verifier
// alive.
class ClientConfig {
public:
    explicit ClientConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    ~ClientConfig() { SSL_CTX_free(ctx_); }
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;
    SSL_CTX* ctx() const { return ctx_; }
    // Set by create_client_config once the certificates are loaded. The context stores its raw
    // address, so it must not be replaced while connections use the context.
    std::unique_ptr<NoServerNameVerification> verifier;

private:
    SSL_CTX* ctx_;
};

namespace {

// `arg` is the pointer registered in create_client_config, and the cast is valid only while
// exactly that type is registered there.
int verify_trampoline(X509_STORE_CTX* ctx, void* arg) {
    return static_cast<const NoServerNameVerification*>(arg)->verify_server_cert(ctx);
}

// ---------------------------------------------------------------------------------
// A TLS client stream over any boxed stream, with OpenSSL on memory buffers: the
// records it produces are written to the inner stream, and what the inner stream
// delivers is fed to it. One read and one write may be in flight at the same time
// (tunnels read and write concurrently); `ssl_mutex_` guards the OpenSSL state and
// is never held across a suspension, and every write to the inner stream happens
// under `write_lock_`, with the bytes taken out of OpenSSL only after that lock is
// held, so records reach the wire in the order OpenSSL made them.
class TlsStream final : public ReadWrite {
public:
    TlsStream(std::shared_ptr<ClientConfig> config, BoxedReadWrite inner, asio::any_io_executor ex)
        : config_(std::move(config)), inner_(std::move(inner)), write_lock_(std::move(ex)) {
        ssl_ = SSL_new(config_->ctx());
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        if (ssl_ && rbio_ && wbio_) {
            // Ownership of both buffers passes to `ssl_` here. The members remain as plain
            // pointers for feeding and draining them.
            SSL_set_bio(ssl_, rbio_, wbio_);
            SSL_set_connect_state(ssl_);
        }
    }
    ~TlsStream() override {
        if (ssl_) SSL_free(ssl_);  // frees both BIOs
    }

    // Has to be checked before any other use, because the constructor cannot report a failed
    // allocation.
    bool ok() const { return ssl_ && rbio_ && wbio_; }
    SSL* ssl() { return ssl_; }

    // Repeats one pattern until OpenSSL is done: advance the state, send what that produced, and
    // read more if it asks for input.
    Task<std::expected<void, IoError>> handshake() {
        for (;;) {
            int rc, err;
            {
                std::lock_guard lk(ssl_mutex_);
                // SSL_get_error also looks at the error queue, so a stale entry could turn an
                // ordinary "want read" into a fatal error. It is called under the same lock,
                // before another operation can change the state.
                ERR_clear_error();
                rc = SSL_do_handshake(ssl_);
                err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
            }
            // Sent before the result is examined: a successful last step may have produced our
            // final message, and a failed one an alert for the peer.
            if (auto r = co_await flush_out(); !r) co_return r;
            if (rc == 1) co_return std::expected<void, IoError>{};
            if (err == SSL_ERROR_WANT_READ) {
                if (auto r = co_await fill_in(); !r) co_return r;
                continue;
            }
            co_return std::unexpected(ssl_failure("TLS handshake failed"));
        }
    }

    // Returns 0 at the end of the stream, whether by a TLS close message or by the transport
    // ending, and also for an empty buffer.
    Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
        if (buf.empty()) co_return 0;
        for (;;) {
            int rc, err;
            std::size_t n = 0;
            {
                std::lock_guard lk(ssl_mutex_);
                ERR_clear_error();
                // May be served from data already decrypted: with a 1000-byte record and a
                // 100-byte buffer, the first call returns 100 and the other 900 wait inside
                // OpenSSL.
                rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
                err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
            }
            // Reading may have produced records of its own (a key update answer).
            if (auto r = co_await flush_out(); !r) co_return std::unexpected(std::move(r.error()));
            if (rc == 1) co_return n;
            if (err == SSL_ERROR_ZERO_RETURN) co_return 0;
            if (err == SSL_ERROR_WANT_READ) {
                // The flag is tested only after OpenSSL has asked for more, so everything received
                // before the transport closed is delivered first.
                if (inner_eof_) {
                    // The peer closed the transport without a TLS close message;
                    // like the rest of the library we take that as the end.
                    co_return 0;
                }
                if (auto r = co_await fill_in(); !r) co_return std::unexpected(std::move(r.error()));
                continue;
            }
            co_return std::unexpected(ssl_failure("TLS read failed"));
        }
    }

    // May accept less than it is given, so callers must continue from the returned count. Locks
    // are taken in the order `write_lock_`, then `ssl_mutex_`.
    Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> buf) override {
        if (buf.empty()) co_return 0;
        auto guard = co_await write_lock_.lock();
        std::size_t n = 0;
        std::vector<std::uint8_t> out;
        int rc;
        {
            std::lock_guard lk(ssl_mutex_);
            ERR_clear_error();
            // Memory buffers never push back, so a write takes all it is given.
            rc = SSL_write_ex(ssl_, buf.data(), std::min<std::size_t>(buf.size(), 16 * 1024), &n);
            // Also picks up records that a concurrent read left pending; its flush_out then finds
            // nothing to send.
            if (rc == 1) drain(out);
        }
        if (rc != 1) co_return std::unexpected(ssl_failure("TLS write failed"));
        if (auto r = co_await write_all(*inner_, out); !r) co_return std::unexpected(std::move(r.error()));
        co_return n;
    }

    Task<std::expected<void, IoError>> flush() override { co_return co_await inner_->flush(); }

    Task<std::expected<void, IoError>> shutdown() override {
        {
            // The inner scope releases this lock before the transport itself is shut down.
            auto guard = co_await write_lock_.lock();
            std::vector<std::uint8_t> out;
            {
                std::lock_guard lk(ssl_mutex_);
                // Queues our close message without waiting for the peer's, so the return value is
                // not needed.
                SSL_shutdown(ssl_);
                ERR_clear_error();
                drain(out);
            }
            if (auto r = co_await write_all(*inner_, out); !r) co_return r;
        }
        co_return co_await inner_->shutdown();
    }

private:
    // Appends all pending output to `out` and trims it to what was really read. The caller must
    // hold `ssl_mutex_`.
    void drain(std::vector<std::uint8_t>& out) {
        const std::size_t pending = BIO_ctrl_pending(wbio_);
        if (!pending) return;
        const std::size_t at = out.size();
        out.resize(at + pending);
        const int got = BIO_read(wbio_, out.data() + at, static_cast<int>(pending));
        out.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
    }

    Task<std::expected<void, IoError>> flush_out() {
        {
            std::lock_guard lk(ssl_mutex_);
            // A quick exit that spares reads from waiting behind a writer when there is nothing to
            // send. The mutex is released before the wait for `write_lock_`, which may suspend.
            if (BIO_ctrl_pending(wbio_) == 0) co_return std::expected<void, IoError>{};
        }
        auto guard = co_await write_lock_.lock();
        std::vector<std::uint8_t> out;
        {
            std::lock_guard lk(ssl_mutex_);
            drain(out);
        }
        // Another writer may have drained the buffer while this one waited for the lock.
        if (out.empty()) co_return std::expected<void, IoError>{};
        if (auto r = co_await write_all(*inner_, out); !r) co_return r;
        // Without this, an inner stream that buffers could hold back a handshake message while we
        // wait for its answer.
        co_return co_await inner_->flush();
    }

    // Moves one chunk from the transport into OpenSSL's input buffer. `in_buf_` and `inner_eof_`
    // have no lock, which is why only one read may be in flight.
    Task<std::expected<void, IoError>> fill_in() {
        auto n = co_await inner_->read_some(in_buf_);
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) {
            inner_eof_ = true;
            // The transport ending in mid-handshake is an error. Afterwards it is only recorded,
            // and read_some decides what it means.
            if (!handshake_done()) co_return std::unexpected(IoError::unexpected_eof());
            co_return std::expected<void, IoError>{};
        }
        std::lock_guard lk(ssl_mutex_);
        // A memory buffer grows as needed, and the count is at most 16384, so it fits an int.
        BIO_write(rbio_, in_buf_.data(), static_cast<int>(*n));
        co_return std::expected<void, IoError>{};
    }

    bool handshake_done() {
        std::lock_guard lk(ssl_mutex_);
        return SSL_is_init_finished(ssl_);
    }

    // Takes `ssl_mutex_` itself, so it must be called with that mutex released. A certificate
    // problem is appended from the verify result, for example an expired certificate.
    IoError ssl_failure(std::string_view what) {
        std::lock_guard lk(ssl_mutex_);
        std::string text = openssl_errors(what);
        const long vr = SSL_get_verify_result(ssl_);
        if (vr != X509_V_OK) text += fmt::format(" (certificate: {})", X509_verify_cert_error_string(vr));
        return IoError{IoErrorKind::InvalidData, std::move(text)};
    }

    std::shared_ptr<ClientConfig> config_;
    BoxedReadWrite inner_;
    // Suspends the waiting coroutine instead of blocking its thread, so it may be held across the
    // inner writes.
    velmora_base::AsyncMutex write_lock_;
    std::mutex ssl_mutex_;
    SSL* ssl_ = nullptr;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    bool inner_eof_ = false;
    std::array<std::uint8_t, 16 * 1024> in_buf_{};
};

}  // namespace

void ensure_default_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        spdlog::debug("Initialising OpenSSL {} as the TLS crypto backend", OpenSSL_version(OPENSSL_VERSION));
        OPENSSL_init_ssl(0, nullptr);
    });
}

// Until the context takes over the store, each early return has to free it by hand. After that,
// `config` cleans up everything.
Result<std::shared_ptr<ClientConfig>> create_client_config(const pairing_file::PairingFile& pf) {
    ensure_default_crypto_provider();
    // 1. The root store with the record's one root.
    X509Ptr root = parse_der(pf.root_certificate);
    if (!root) return std::unexpected(PellixError(TlsError{openssl_errors("root certificate refused")}));
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference on the certificate, so `root` may go out of scope.
    if (!store || X509_STORE_add_cert(store, root.get()) != 1) {
        X509_STORE_free(store);
        return std::unexpected(PellixError(TlsError{openssl_errors("root certificate refused")}));
    }
    // 2. The host key.
    auto key = parse_private_key(pf.host_private_key);
    if (!key) {
        X509_STORE_free(store);
        return std::unexpected(std::move(key.error()));
    }
    // 3. The context: TLS 1.2 and 1.3 only.
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) {
        X509_STORE_free(store);
        return std::unexpected(PellixError(TlsError{openssl_errors("TLS context")}));
    }
    auto config = std::make_shared<ClientConfig>(raw);
    // Has to come before the host certificate is loaded, since OpenSSL checks a certificate
    // against the current level at that point.
    SSL_CTX_set_security_level(raw, kDeviceSecurityLevel);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    // A passphrase length of zero keeps OpenSSL from falling back to a prompt on the terminal.
    SSL_CTX_set_default_passwd_cb(raw, [](char*, int, int, void*) { return 0; });
    SSL_CTX_set_cert_store(raw, store);  // the context owns the store now
    // 4. Client authentication with the host certificate and key.
    X509Ptr host = parse_der(pf.host_certificate);
    if (!host || SSL_CTX_use_certificate(raw, host.get()) != 1)
        return std::unexpected(PellixError(TlsError{openssl_errors("host certificate refused")}));
    // The certificate is loaded first because the key is checked against the one already in the
    // context.
    if (SSL_CTX_use_PrivateKey(raw, key->get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
        return std::unexpected(PellixError(TlsError{openssl_errors("host key does not fit the host certificate")}));
    // 5 and 6. The verifier over the root store, pinned to the device certificate.
    config->verifier = std::make_unique<NoServerNameVerification>(store, pf.device_certificate);
    // This mode makes a rejection by the verifier end the handshake; without it a client would
    // carry on.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, verify_trampoline, config->verifier.get());
    ERR_clear_error();
    return config;
}

Task<std::expected<BoxedReadWrite, IoError>> connect_tls(std::shared_ptr<ClientConfig> config, BoxedReadWrite stream,
                                                          std::string server_name) {
    auto ex = co_await asio::this_coro::executor;
    auto tls = std::make_unique<TlsStream>(std::move(config), std::move(stream), ex);
    if (!tls->ok()) co_return std::unexpected(IoError{IoErrorKind::Other, openssl_errors("TLS connection")});
    // Only announces the name to the server. It does not turn on name checking, which is a
    // separate OpenSSL setting.
    SSL_set_tlsext_host_name(tls->ssl(), server_name.c_str());
    auto r = co_await tls->handshake();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return BoxedReadWrite(std::move(tls));
}

}  // namespace pellix::sni

namespace pellix {

Task<Result<void>> Pellix::start_session(const pairing_file::PairingFile& pairing_file, bool legacy) {
    // Only a warning: the attempt still goes ahead and reports its own error.
    if (legacy)
        spdlog::warn("The device runs an iOS older than 5, which needs SSL versions our TLS library does not speak; "
                     "the connection will fail");
    sni::ensure_default_crypto_provider();
    // Built before the socket is taken, so an unusable pairing record leaves the plain connection
    // in place.
    auto config = sni::create_client_config(pairing_file);
    if (!config) co_return std::unexpected(std::move(config.error()));
    BoxedReadWrite plain = take_socket();
    if (!plain) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    // The plain stream is given away here, and a failed handshake does not put it back.
    auto tls = co_await sni::connect_tls(std::move(*config), std::move(plain), sni::kServerName);
    if (!tls) co_return std::unexpected(PellixError(std::move(tls.error())));
    set_socket(std::move(*tls));
    co_return Result<void>{};
}

}  // namespace pellix
