// Checking the scrcpy server file before it goes to a phone.
#include "velmora_core/scrcpy_server_file.hpp"

#include "velmora_base/text.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace velmora_core::scrcpy {

namespace {

namespace fs = std::filesystem;

// Size and modification time identify the state of the file the digest belongs to; if either
// differs, the digest no longer counts.
struct Known {
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    std::string digest;
};

// Digests by path, each valid for the size and modification time it was read at.
struct DigestCache {
    // Guards by_path. It is held for the lookup and for the store, not while a file is hashed.
    std::mutex mutex;
    std::map<std::string, Known> by_path;
};

// Made on first use, which C++ guarantees to happen once even with several threads, and shared by
// all checks in the process.
DigestCache& digest_cache() {
    static DigestCache cache;
    return cache;
}

std::string shown(const fs::path& path) { return velmora_base::lossy_utf8(path.string()); }

std::string missing_text(const fs::path& path) {
    return "the scrcpy server 2.7 is not installed: download " + std::string(server_file_name) +
           " from the scrcpy 2.7 release (SHA-256 " + std::string(server_file_sha256) +
           ") and run scripts/setup --scrcpy-server FILE, or place it at " + shown(path);
}

// Whether the environment names `digest` as one more to accept (64 hex digits, in
// either case, white space around them ignored).
bool named_extra(const std::string& digest) {
    const char* v = std::getenv(std::string(server_sha256_env).c_str());
    if (!v) return false;
    // The computed digest is in lower case, so a value pasted in upper case has to be lowered
    // before the comparison.
    const std::string d = velmora_base::ascii_lower(velmora_base::trim(v));
    return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string::npos && d == digest;
}

}  // namespace

// Hashes the file in pieces, so its size does not matter for memory. Both the file and the digest
// context are closed by their owners on every return.
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 is not available"));
    std::array<unsigned char, 16384> buffer;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        // A short read means the end or an error, and only ferror tells which. A file of 40000
        // bytes comes as 16384, 16384 and 7232; one of exactly 32768 needs a third read that gives
        // 0.
        if (n < buffer.size()) {
            if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
            break;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md;
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // Two digits for each byte, the high half first: 0xa7 becomes "a7". The 32 bytes of SHA-256
    // give 64 lower-case digits, the form the comparisons in check_server_file rely on.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Accepts the file if its digest is the built-in one or the one named in the environment. The
// failure kind tells the caller whether the file is missing, cannot be read or has other contents.
std::expected<void, ServerFileFailure> check_server_file(const fs::path& path) {
    using Kind = ServerFileFailure::Kind;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) return std::unexpected(ServerFileFailure{Kind::missing, missing_text(path)});
    if (!fs::is_regular_file(status))
        return std::unexpected(
            ServerFileFailure{Kind::unreadable, "cannot read the scrcpy server at " + shown(path) + ": not a file"});
    const auto size = fs::file_size(path, ec);
    // Asked only if the size was read; a second call that worked would clear ec and hide the first
    // error.
    const auto mtime = ec ? fs::file_time_type{} : fs::last_write_time(path, ec);
    if (ec)
        return std::unexpected(ServerFileFailure{
            Kind::unreadable, "cannot read the scrcpy server at " + shown(path) + ": " + ec.message()});

    // Stays empty when the cache has no entry for this state of the file, and that is the sign to
    // hash it.
    std::string digest;
    auto& cache = digest_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.by_path.find(path.string());
            it != cache.by_path.end() && it->second.size == size && it->second.mtime == mtime)
            digest = it->second.digest;
    }
    if (digest.empty()) {
        // Runs without the lock, so a slow disk does not hold up other checks. Two callers may
        // hash the same file at once; both then store their result, which does no harm.
        auto computed = file_sha256(path);
        if (!computed)
            return std::unexpected(ServerFileFailure{
                Kind::unreadable, "cannot read the scrcpy server at " + shown(path) + ": " + computed.error()});
        digest = *computed;
        std::lock_guard lock(cache.mutex);
        // Replaces an outdated entry for the path. Size and time were taken before the hashing, so
        // a file changed in between no longer matches the entry at the next check and is hashed
        // again.
        cache.by_path.insert_or_assign(path.string(), Known{size, mtime, digest});
    }

    if (digest == server_file_sha256) return {};
    // Only the digest is cached, not the verdict, so the environment is looked at again on each
    // check that gets this far.
    if (named_extra(digest)) return {};
    return std::unexpected(ServerFileFailure{Kind::wrong_digest, "the scrcpy server at " + shown(path) +
                                                                     " is not version 2.7 (SHA-256 " + digest + ")"});
}

}  // namespace velmora_core::scrcpy
