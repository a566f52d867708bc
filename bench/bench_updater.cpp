// The updater's signature check over a 256 MiB archive: it is bound by BLAKE2b over
// the mapped file (the prehashed minisign form), and should run well above 300 MB/s
// on one core.
#include "platform/updater.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {
namespace fs = std::filesystem;
namespace up = app_lib::platform::updater;

struct Signed {
    fs::path file;
    up::PublicKey key;
    up::Signature sig;
};

// Built on the first call and kept for the process, so the 256 MiB write and the signing happen
// before the timed loop and only once.
const Signed& fixture() {
    static const Signed s = [] {
        if (sodium_init() < 0) std::abort();
        Signed out;
        // The process id keeps two runs at once from sharing a file. The exit handler below
        // rebuilds this same name, so the two expressions must stay equal.
        out.file = fs::temp_directory_path() / ("velmora-bench-update-" + std::to_string(::getpid()) + ".tar.gz");
        std::vector<char> block(1 << 20);
        randombytes_buf(block.data(), block.size());
        {
            // The inner scope closes the stream, so all bytes have left its buffer before the file
            // is read back for hashing.
            std::ofstream f(out.file, std::ios::binary);
            for (int i = 0; i < 256; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        std::memcpy(out.key.key.data(), pk, 32);
        out.key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
        out.sig.prehashed = true;
        out.sig.key_id = out.key.key_id;
        out.sig.trusted_comment = "bench";
        // The archive's BLAKE2b-512, signed; then the global signature over it and the comment.
        crypto_generichash_state st;
        // No key and a 64-byte digest; the final call must ask for the same length.
        crypto_generichash_init(&st, nullptr, 0, 64);
        std::ifstream f(out.file, std::ios::binary);
        // A short last read fails the stream but still leaves a count, so the second test hashes
        // that tail. Here the size is a whole number of blocks, so the last read yields 0 and ends
        // the loop.
        while (f.read(block.data(), static_cast<std::streamsize>(block.size())) || f.gcount() > 0)
            crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(block.data()), static_cast<std::size_t>(f.gcount()));
        unsigned char digest[64];
        crypto_generichash_final(&st, digest, 64);
        crypto_sign_detached(out.sig.signature.data(), nullptr, digest, 64, sk);
        // The global signature covers the 64 raw signature bytes followed by the comment, in that
        // order, so the file signature must exist first and the comment must not change
        // afterwards.
        std::string global(reinterpret_cast<const char*>(out.sig.signature.data()), 64);
        global += out.sig.trusted_comment;
        crypto_sign_detached(out.sig.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                             global.size(), sk);
        std::atexit([] { fs::remove(fs::temp_directory_path() / ("velmora-bench-update-" + std::to_string(::getpid()) + ".tar.gz")); });
        return out;
    }();
    return s;
}

void BM_VerifyArchive256MiB(benchmark::State& state) {
    const auto& s = fixture();
    for (auto _ : state) {
        auto r = up::verify_file(s.key, s.sig, s.file);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    // The cast comes first so the product is 64-bit: at 2^28 bytes an iteration, 8 iterations
    // would already overflow a 32-bit int.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * (1 << 20));
}
BENCHMARK(BM_VerifyArchive256MiB)->Unit(benchmark::kMillisecond);

}  // namespace
