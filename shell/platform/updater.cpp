/*
 * Finds, downloads, verifies and installs a newer build of the running program from an HTTPS
 * update server. Updater::check asks the endpoint, turns the answer into an Offer and keeps it in
 * kept_ only if its version is higher than the running one. Updater::install must come after it:
 * it takes the kept offer, checks the minisign key, signature and signed version, streams the
 * archive into a staging folder, verifies it, unpacks it and exchanges the folders. Signature
 * checks come before unpacking, so unverified bytes do not reach libarchive. The mutex guards
 * kept_ and installing_ but is not held during transfers. Failures come back as text in
 * std::expected.
 */
#include "updater.hpp"

#include "app_lib/identity.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/http.hpp"
#include "velmora_base/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef VELMORA_UPDATE_URL_DEFAULT
// A build can supply its own value by defining the macro; the environment variable read in
// from_environment takes precedence over either.
#define VELMORA_UPDATE_URL_DEFAULT ""
#endif
#ifndef VELMORA_UPDATE_PUBKEY_DEFAULT
#define VELMORA_UPDATE_PUBKEY_DEFAULT ""
#endif

namespace app_lib::platform::updater {
namespace fs = std::filesystem;
namespace vb = velmora_base;

namespace {

constexpr std::string_view NOT_CONFIGURED = "updates are not configured";
// Bytes to gather before a Progress event goes out, 262144, so that small network chunks do not
// each cause an event.
constexpr std::uint64_t PROGRESS_STEP = 256 * 1024;

// A variable that is set but empty still counts as set and replaces the fallback, because only a
// null result from getenv selects it.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

std::string errno_text(int e) { return std::strerror(e); }

// The function-local static makes sodium_init run once, even when several threads arrive together.
// Functions here that use libsodium call this first.
void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

// Lines of a minisign file, without their line ends; a final newline is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Empty lines in the middle
    // are kept, so line positions stay meaningful: "a\r\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool is_https(std::string_view url) {
    constexpr std::string_view prefix = "https://";
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
}

// A dotted decimal version: parts of digits, none empty.
std::optional<std::vector<std::string_view>> version_parts(std::string_view v) {
    // The parts are views into the caller's string, so that string must live as long as they are
    // used.
    if (v.empty() || v.size() > 64) return std::nullopt;
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = v.find('.');
        auto part = v.substr(0, dot);
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        // Leading zeros are gone by now, though one digit stays: "1.05.00" gives "1", "5" and "0".
        // compare_versions relies on this when it takes the longer part as the larger number.
        parts.push_back(part);
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

// One transfer through libcurl: https only, also for redirects, peers verified.
using Transfer = velmora_base::http::Easy;

// Settings shared by the check and the archive download. Callers add their own write callback and,
// for the check, a limit on the total time.
void set_common(Transfer& t, const std::string& url, const Config& config) {
    CURL* e = t.get();
    t.apply(url, {.protocols = "https",
                  .follow_redirects = true,
                  .max_redirects = 5,
                  .redirect_protocols = "https",
                  .ca_file = config.ca_file});
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.connect_limit.count()));
    // Together with the next option this aborts a transfer that stays below one byte per second
    // for stall_limit. A slow but moving download is not cut off by it.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stall_limit.count()));
    // Asks the server not to compress the body in transit, so that the announced length and the
    // counted bytes speak of the same data.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "identity");
    static const std::string agent = std::string(PRODUCT_NAME) + "/" + std::string(VERSION);
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
}

std::string curl_text(CURLcode code, const Transfer& t) {
    std::string text = t.error_text(code);
    // libcurl reports this code when an address, including a redirect's target, uses a scheme
    // outside the allowed list, so the message names the rule.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) return "only https addresses are followed (" + text + ")";
    return text;
}

// The check's answer, bounded.
struct AnswerSink {
    std::string body;
    std::uint64_t limit = 0;
    // Tells an answer over the limit apart from other write errors, since libcurl reports only
    // that the callback stopped the transfer.
    bool too_long = false;
    // Static because libcurl calls it through a plain function pointer; self is the object set as
    // CURLOPT_WRITEDATA. libcurl's size argument is always 1, so n alone is the byte count.
    static std::size_t write(char* data, std::size_t, std::size_t n, void* self) {
        auto* s = static_cast<AnswerSink*>(self);
        if (s->body.size() + n > s->limit) {
            s->too_long = true;
            // Taking fewer bytes than offered makes libcurl abort the transfer.
            return 0;
        }
        s->body.append(data, n);
        return n;
    }
};

// The archive's bytes: into the file, through the hash, counted for the progress.
struct ArchiveSink {
    Transfer* transfer = nullptr;
    int fd = -1;
    // Null when the signature covers the archive's bytes directly and no running digest is needed.
    crypto_generichash_state* hash = nullptr;
    const ProgressSink* progress = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t written = 0;
    // Bytes stored since the last Progress event; report sets it back to zero.
    std::uint64_t unreported = 0;
    bool started = false;
    // The precise reason for a stopped transfer. install reads it before the CURLcode, which would
    // only say that writing failed.
    std::optional<std::string> failure;

    // Sends the Started event once. The first chunk triggers it, because the response headers with
    // the length have arrived by then; install calls it again for a body without any bytes.
    void start() {
        if (started) return;
        started = true;
        const auto length = transfer->content_length();
        Json data = Json::object();
        // An unknown length is sent as null, so the receiver can tell it from a length of zero.
        data["contentLength"] = length ? Json(*length) : Json(nullptr);
        if (*progress) (*progress)(Json{{"event", "Started"}, {"data", std::move(data)}});
    }
    // Sends the gathered count as one event. For 600 KiB arriving in 16 KiB chunks, events carry
    // 256 KiB and 256 KiB, and the closing report(true) carries the remaining 88 KiB. The chunk
    // lengths therefore add up to the bytes written.
    void report(bool all) {
        if (unreported == 0 || (!all && unreported < PROGRESS_STEP)) return;
        if (*progress) (*progress)(Json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
        unreported = 0;
    }
    static std::size_t write(char* data, std::size_t, std::size_t n, void* self) {
        auto* s = static_cast<ArchiveSink*>(self);
        s->start();
        // Tested before writing, so the chunk that would cross the limit is not stored even in
        // part.
        if (s->written + n > s->limit) {
            s->failure = "the update archive is larger than " + std::to_string(s->limit) + " bytes";
            return 0;
        }
        // write may take only part of the chunk or be interrupted by a signal, so the loop goes on
        // from the first byte not yet stored.
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::write(s->fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                s->failure = "cannot write the update archive: " + errno_text(errno);
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
        // The hash is fed only after the whole chunk is stored, in the order of the file, so the
        // final digest stands for the file's content and verify_file need not read it again.
        if (s->hash) crypto_generichash_update(s->hash, reinterpret_cast<const unsigned char*>(data), n);
        s->written += n;
        s->unreported += n;
        s->report(false);
        return n;
    }
};

// A folder that is removed with everything in it when the guard goes.
struct RemoveOnExit {
    // An empty path disarms the guard; unpack clears it on success to keep the folder.
    fs::path path;
    ~RemoveOnExit() {
        if (path.empty()) return;
        // Errors go into ec and are dropped, because a destructor has no way to return them and
        // must not throw.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A relative archive path without "." parts, or none when it leaves the folder.
std::optional<fs::path> safe_relative(std::string_view name) {
    // Absolute and empty names are refused. Of the rest, "a/./b//c" becomes "a/b/c", while
    // "a/../b" is refused although it would stay inside. "./" gives an empty path, which
    // unpack_into takes as the destination folder itself.
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    while (!name.empty()) {
        auto slash = name.find('/');
        auto part = name.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return out;
}

// Reads the archive entry by entry and writes files and folders below dest, which unpack has just
// created. It returns at the first failure and leaves partial output behind for unpack's guard to
// remove. total never exceeds max_unpacked_bytes, which the subtraction below depends on.
std::expected<void, std::string> unpack_into(struct archive* a, const fs::path& dest, const Config& limits) {
    std::uint64_t total = 0, entries = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings from libarchive also count as damage, since anything but a plain success ends
        // the unpacking.
        if (r != ARCHIVE_OK) return std::unexpected("the update archive is damaged: " + std::string(archive_error_string(a) ? archive_error_string(a) : "unreadable"));
        if (++entries > limits.max_entries)
            return std::unexpected("the update archive holds more than " + std::to_string(limits.max_entries) + " entries");
        const char* raw = archive_entry_pathname(entry);
        // A missing pathname becomes an empty one, which safe_relative refuses.
        std::string name = raw ? raw : "";
        auto rel = safe_relative(name);
        if (!rel) return std::unexpected("the update archive holds a path outside its folder: " + vb::lossy_utf8(name));
        auto type = archive_entry_filetype(entry);
        // A hard link can carry the type of a regular file, so it is tested on its own. Symbolic
        // links and devices fail the type test. With no links in the tree, a later entry cannot be
        // led out of dest through an earlier one.
        if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            return std::unexpected("the update archive holds " + vb::lossy_utf8(name) + ", which is neither a file nor a folder");
        // Many tar files begin with an entry for "./"; the folder already exists, so there is
        // nothing to do.
        if (rel->empty()) {
            if (type == AE_IFDIR) continue;
            return std::unexpected("the update archive holds a file without a name");
        }
        fs::path target = dest / *rel;
        std::error_code ec;
        if (type == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected("cannot create " + target.string() + ": " + ec.message());
            continue;
        }
        // The declared size allows refusal before anything is written. With a limit of 100 and a
        // total of 70, a declared 40 exceeds the remaining 30 and is refused. Comparing with the
        // remainder avoids overflow in a sum. An unset size counts as 0 here and is caught by the
        // count of real bytes below.
        auto declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.max_unpacked_bytes - total)
            return std::unexpected("the update archive unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes");
        // An archive may list a file without listing its folder first.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected("cannot create " + target.parent_path().string() + ": " + ec.message());
        // Permissions from the archive, without set-id bits or anything for others to write.
        mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
        // O_EXCL makes a second entry for the same path fail instead of overwriting the first. As
        // for the mode, 04777 becomes 0755 and 0444 becomes 0644, before the umask applies.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected("cannot create " + target.string() + ": " + errno_text(errno));
        std::uint64_t file_bytes = 0;
        std::optional<std::string> failure;
        for (;;) {
            la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) {
                failure = "the update archive is damaged: " + std::string(archive_error_string(a) ? archive_error_string(a) : "unreadable");
                break;
            }
            file_bytes += static_cast<std::uint64_t>(n);
            // Counts the bytes really delivered, whatever the header declared, and stops before
            // the excess is written.
            if (total + file_bytes > limits.max_unpacked_bytes) {
                failure = "the update archive unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes";
                break;
            }
            for (la_ssize_t done = 0; done < n;) {
                ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    failure = "cannot write " + target.string() + ": " + errno_text(errno);
                    break;
                }
                done += w;
            }
            // The break inside the write loop leaves only that loop; this one ends the reading as
            // well.
            if (failure) break;
        }
        // The data must be on disk before swap_in puts the folder in place of the installed one.
        if (!failure && ::fsync(fd) != 0) failure = "cannot write " + target.string() + ": " + errno_text(errno);
        // The descriptor is closed on failure too, and an earlier failure keeps its message.
        if (::close(fd) != 0 && !failure) failure = "cannot write " + target.string() + ": " + errno_text(errno);
        if (failure) return std::unexpected(*failure);
        total += file_bytes;
    }
    struct stat st {};
    // lstat does not follow links, so only a regular file directly in dest counts. An archive that
    // wraps everything in one more top folder is refused here.
    if (::lstat((dest / "velmora").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(std::string("the update archive holds no program velmora"));
    return {};
}

}  // namespace

// Fills the settings from the environment, the build's defaults and the running system. Fields not
// assigned here, such as the limits and target, keep the values Config gives them.
Config from_environment(std::optional<fs::path> executable_dir) {
    Config c;
    c.base_url = env_or("VELMORA_UPDATE_URL", VELMORA_UPDATE_URL_DEFAULT);
    c.public_key = env_or("VELMORA_UPDATE_PUBKEY", VELMORA_UPDATE_PUBKEY_DEFAULT);
    c.ca_file = env_or("VELMORA_UPDATE_CA", "");
    // Without a known folder, install_dir stays as it was; install refuses to run when it is
    // empty.
    if (executable_dir) c.install_dir = *executable_dir;
    c.current_version = std::string(VERSION);
    struct utsname u {};
    // The kernel's machine name, such as "x86_64", which endpoint puts into the request path.
    c.arch = ::uname(&u) == 0 ? u.machine : "unknown";
    return c;
}

// Trailing slashes of the base are dropped first, so a base ending in none, one or several slashes
// gives the same address. The path ends with target, arch and the running version, which tells the
// server what is asking.
std::string endpoint(const Config& config) {
    std::string base = config.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/update/draveno/velmora/" + config.target + "-" + config.arch + "/" + config.current_version;
}

// The text is base64 around a whole minisign file, whose second line is base64 again. That line
// must decode to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. This explains
// the copies from offsets 2 and 10.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
    auto file = vb::base64_decode(vb::trim(base64_text));
    if (!file) return std::unexpected("the update public key is not base64: " + file.error());
    // The lines are views into the decoded file, which has to stay alive until the second line is
    // decoded.
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(std::string("the update public key is not a minisign public-key file"));
    auto raw = vb::base64_decode(lines[1]);
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

// Takes the minisign text after parse_answer has removed the outer base64. It checks only the
// form; nothing is verified until check_signature_frame and verify_file.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(std::string("the update signature is not a minisign signature"));
    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
    auto raw = vb::base64_decode(lines[1]);
    if (!raw || raw->size() != 74) return std::unexpected(std::string("the update signature is not a minisign signature"));
    Signature sig;
    auto alg = raw->substr(0, 2);
    // "ED" means the signature covers a 64-byte BLAKE2b digest of the file, "Ed" that it covers
    // the file's bytes. verify_file branches on this flag.
    if (alg == "ED") sig.prehashed = true;
    else if (alg != "Ed") return std::unexpected("the update signature uses the unknown algorithm " + vb::lossy_utf8(alg));
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    constexpr std::string_view trusted = "trusted comment: ";
    if (!lines[2].starts_with(trusted)) return std::unexpected(std::string("the update signature has no trusted comment"));
    // Kept without its prefix, because the global signature covers just the text after it.
    sig.trusted_comment = std::string(lines[2].substr(trusted.size()));
    auto global = vb::base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return std::unexpected(std::string("the update signature has no valid global signature"));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

// Verifies the parts of the signature that do not need the archive, so install can refuse a bad
// one before it downloads anything. Success says nothing yet about the archive's content.
std::expected<void, std::string> check_signature_frame(const PublicKey& key, const Signature& sig) {
    ensure_sodium();
    if (key.key_id != sig.key_id) return std::unexpected(std::string("the update is signed with another key"));
    // The global signature covers the 64 signature bytes followed by the trusted comment. This
    // ties the comment to this one signature, so a comment from another release cannot be put in
    // its place.
    std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_part += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment does not verify"));
    return {};
}

// Requires the trusted comment to name the offered version and no other. Each word that starts
// with a dotted number, after an optional "v", must equal it, and at least one such word must
// exist. The comment should have passed check_signature_frame first, otherwise its text proves
// nothing.
std::expected<void, std::string> check_signed_version(std::string_view comment, std::string_view version) {
    // Other characters, such as "-", "_", ":" and "/", separate words, so "app-1.5.0.tar.gz"
    // yields "app" and "1.5.0.tar.gz".
    auto word_char = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
    };
    bool named = false;
    for (std::size_t i = 0; i < comment.size();) {
        if (!word_char(comment[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < comment.size() && word_char(comment[end])) ++end;
        std::string_view word = comment.substr(i, end - i);
        i = end;
        if (word.size() > 1 && (word[0] == 'v' || word[0] == 'V') && word[1] >= '0' && word[1] <= '9')
            word.remove_prefix(1);
        if (word.empty() || word[0] < '0' || word[0] > '9') continue;
        // The number in front, up to a dot that starts a suffix (".tar.gz"); letters
        // right after the number ("1.5.0rc1") make the word a version of its own.
        std::size_t n = 0;
        while (n < word.size() && ((word[n] >= '0' && word[n] <= '9') || word[n] == '.')) ++n;
        std::string_view number = word.substr(0, n);
        while (number.ends_with('.')) number.remove_suffix(1);
        std::string_view label = number;
        // In "1.5.0.tar.gz" the digits and dots run to 6 characters but the trimmed number has 5,
        // so the label stays "1.5.0". In "1.5.0rc1" both are 5, so the label becomes "1.5.0rc1",
        // differs from the number and is refused.
        if (n < word.size() && number.size() == n) label = word.substr(0, word.find('.', n));
        // Numbers without a dot, such as a timestamp or the "64" in "x86_64", are not taken for
        // versions.
        if (number.find('.') == std::string_view::npos) continue;
        named = true;
        // A number that does not parse compares as an empty optional, which is unequal to 0 and so
        // refused. "1.5" is accepted for "1.5.0", since missing parts count as zero.
        if (label != number || compare_versions(number, version) != 0)
            return std::unexpected("the update's signature is for version " + vb::lossy_utf8(label) + ", not " +
                                   vb::lossy_utf8(version));
    }
    if (!named)
        return std::unexpected("the update's signature names no version; " + vb::lossy_utf8(version) +
                               " was offered");
    return {};
}

// Checks the archive against the key. A caller that hashed the file while writing it passes the
// digest in blake2b; null makes this function read the file. The digest is used only for prehashed
// signatures.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig, const fs::path& path,
                                             const std::array<std::uint8_t, 64>* blake2b) {
    ensure_sodium();
    // Repeated here although install has already done it, so that this function gives a full
    // verdict on its own.
    if (auto frame = check_signature_frame(key, sig); !frame) return frame;
    constexpr std::string_view mismatch = "the update's signature does not match its archive";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot read " + path.string() + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::unexpected("cannot read " + path.string() + ": " + errno_text(errno));
    }
    auto size = static_cast<std::size_t>(st.st_size);
    // The file is mapped, not read into memory: a large archive costs no heap.
    const unsigned char* bytes = nullptr;
    void* map = MAP_FAILED;
    // The mapping is needed only when the bytes themselves are read. mmap refuses a length of
    // zero, so an empty file is left unmapped.
    if (size > 0 && !(sig.prehashed && blake2b)) {
        map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            ::close(fd);
            return std::unexpected("cannot read " + path.string() + ": " + errno_text(errno));
        }
        ::madvise(map, size, MADV_SEQUENTIAL);
        bytes = static_cast<const unsigned char*>(map);
    }
    ::close(fd);
    // Gives an unmapped file a valid pointer to pass on; with a size of zero its target is not
    // read.
    static const unsigned char empty = 0;
    if (!bytes) bytes = &empty;
    int verdict;
    if (sig.prehashed) {
        std::array<std::uint8_t, 64> digest{};
        if (blake2b) digest = *blake2b;
        else crypto_generichash(digest.data(), digest.size(), bytes, size, nullptr, 0);
        verdict = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        verdict = crypto_sign_verify_detached(sig.signature.data(), bytes, size, key.key.data());
    }
    // Must follow the verification, which reads through the mapping. The mapping itself outlives
    // the closed descriptor.
    if (map != MAP_FAILED) ::munmap(map, size);
    if (verdict != 0) return std::unexpected(std::string(mismatch));
    return {};
}

// Gives -1, 0 or 1, or nothing when either text is not a dotted decimal version. Callers have to
// treat nothing as a refusal and not as equality.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto pa = version_parts(a), pb = version_parts(b);
    if (!pa || !pb) return std::nullopt;
    std::size_t n = std::max(pa->size(), pb->size());
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter version is filled up with zeros, so "1.5" equals "1.5.0".
        std::string_view x = i < pa->size() ? (*pa)[i] : "0";
        std::string_view y = i < pb->size() ? (*pb)[i] : "0";
        // Without leading zeros, more digits mean a larger number, and equal lengths compare
        // correctly as text. For "1.10" and "1.9", "10" is longer than "9" and gives 1. No
        // conversion to an integer takes place, so long parts cannot overflow.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

// Has three outcomes: an offer, an empty optional for status 204, or an error. Whether the offer
// is newer is left to check, and its address is left to install.
std::expected<std::optional<Offer>, std::string> parse_answer(long status, std::string_view body) {
    if (status == 204) return std::optional<Offer>();
    if (status != 200) return std::unexpected("the update server answered status " + std::to_string(status));
    // The last argument turns parse exceptions off; bad JSON yields a discarded value instead.
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("the update server's answer is not a JSON object"));
    // Reads one text field. An optional field may be absent or null, and both give an empty
    // optional; a required field that is null fails as not being a text.
    auto text = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
        if (!j.contains(key) || (!required && j[key].is_null())) {
            if (required) return std::unexpected("the update server's answer has no " + std::string(key));
            return std::optional<std::string>();
        }
        if (!j[key].is_string()) return std::unexpected("the update server's " + std::string(key) + " is not a text");
        return std::optional<std::string>(j[key].get<std::string>());
    };
    Offer offer;
    // Each tuple points at the Offer field to fill. Absent notes leave that field untouched.
    for (auto [key, required, out] : {std::tuple{"version", true, &offer.version}, std::tuple{"url", true, &offer.url},
                                      std::tuple{"signature", true, &offer.signature}, std::tuple{"notes", false, &offer.notes}}) {
        auto v = text(key, required);
        if (!v) return std::unexpected(v.error());
        if (*v) *out = std::move(**v);
    }
    auto date = text("pub_date", false);
    if (!date) return std::unexpected(date.error());
    offer.pub_date = *date;
    // Refusing other forms here means that a later failure to compare can only come from the
    // running version.
    if (!version_parts(offer.version))
        return std::unexpected("the update server's version " + vb::lossy_utf8(offer.version) + " is not a version");
    auto sig = vb::base64_decode(offer.signature);
    if (!sig) return std::unexpected("the update server's signature is not base64: " + sig.error());
    // From here on the field holds the minisign text itself, which is what parse_signature
    // expects.
    offer.signature = std::move(*sig);
    offer.notes = std::string(vb::trim(offer.notes));
    return std::optional<Offer>(std::move(offer));
}

// Creates dest and fills it from a gzip-compressed tar file, or leaves no dest behind. The parent
// folder must exist and dest must not, since mkdir fails on an existing path; files therefore
// never mix with older ones.
std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& dest, const Config& limits) {
    if (::mkdir(dest.c_str(), 0755) != 0) return std::unexpected("cannot create " + dest.string() + ": " + errno_text(errno));
    // Armed only after mkdir has succeeded, so a folder that was there before is not deleted.
    RemoveOnExit guard{dest};
    struct archive* a = archive_read_new();
    // Only gzip and tar are enabled, so libarchive refuses other formats instead of guessing among
    // its readers.
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    std::expected<void, std::string> result;
    if (archive_read_open_filename(a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        result = std::unexpected("the update archive cannot be read: " +
                                 std::string(archive_error_string(a) ? archive_error_string(a) : "unknown format"));
    else
        result = unpack_into(a, dest, limits);
    // Both branches come through here. The error texts were copied into result, because
    // archive_error_string points into the handle freed now.
    archive_read_free(a);
    if (result) guard.path.clear();
    return result;
}

// Puts staged in the place of installed and leaves the old folder at staged, for the caller to
// remove. Both folders must exist and lie on the same file system. The exchange is one atomic
// step, so the installed path always leads to a complete folder.
std::expected<void, std::string> swap_in(const fs::path& installed, const fs::path& staged) {
    if (::renameat2(AT_FDCWD, installed.c_str(), AT_FDCWD, staged.c_str(), RENAME_EXCHANGE) == 0) return {};
    int e = errno;
    // These codes mean that the kernel or file system lacks the exchange; other errors would hit
    // plain renames as well and are returned.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
        return std::unexpected("cannot swap " + installed.string() + " for the update: " + errno_text(e));
    // No exchange on this file system: two renames, the old folder put back when the
    // second fails.
    fs::path old = staged.string() + ".old";
    // The old folder goes beside staged, for install inside the staging folder, so its guard also
    // covers a copy that stays under this name.
    if (::rename(installed.c_str(), old.c_str()) != 0)
        return std::unexpected("cannot move " + installed.string() + " aside: " + errno_text(errno));
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        // Saved first, because the rename that puts the old folder back may overwrite errno.
        int e2 = errno;
        ::rename(old.c_str(), installed.c_str());
        return std::unexpected("cannot move the update into " + installed.string() + ": " + errno_text(e2));
    }
    ::rename(old.c_str(), staged.c_str());
    // The update is already in place, so the outcome of moving the old folder to staged does not
    // change the result.
    return {};
}

// Asks the server once and returns the offer, or an empty optional when nothing newer exists. The
// configuration is tested before any network use.
std::expected<std::optional<Offer>, std::string> Updater::check() {
    if (config_.base_url.empty() || config_.public_key.empty()) return std::unexpected(std::string(NOT_CONFIGURED));
    // The key is parsed only to report a bad one now and not at install time; the value is
    // dropped.
    if (auto key = parse_public_key(config_.public_key); !key) return std::unexpected(key.error());
    std::string url = endpoint(config_);
    if (!is_https(url)) return std::unexpected("the update address is not https: " + vb::lossy_utf8(config_.base_url));
    Transfer t;
    if (!t) return std::unexpected(std::string("cannot start an HTTP transfer"));
    set_common(t, url, config_);
    // Caps the whole request. The archive download has no such cap, since its duration depends on
    // its size.
    curl_easy_setopt(t.get(), CURLOPT_TIMEOUT, static_cast<long>(config_.check_limit.count()));
    AnswerSink sink;
    sink.limit = config_.max_answer_bytes;
    curl_easy_setopt(t.get(), CURLOPT_WRITEFUNCTION, &AnswerSink::write);
    curl_easy_setopt(t.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(t.get());
    // Tested before the code, because an overlong answer also shows up as a write error and would
    // get a less exact message.
    if (sink.too_long) return std::unexpected("the update server's answer is longer than " + std::to_string(sink.limit) + " bytes");
    if (code != CURLE_OK) return std::unexpected("update check failed: " + curl_text(code, t));
    long status = 0;
    curl_easy_getinfo(t.get(), CURLINFO_RESPONSE_CODE, &status);
    auto offer = parse_answer(status, sink.body);
    if (!offer) return std::unexpected(offer.error());
    // Taken only after the transfer, so a slow server does not block an install that needs the
    // mutex.
    std::lock_guard lock(mutex_);
    // An answer without a newer version also forgets an earlier offer. Errors returned above leave
    // the earlier one in place.
    kept_.reset();
    if (!*offer) return std::optional<Offer>();
    auto newer = compare_versions((*offer)->version, config_.current_version);
    // A running version that is not dotted decimal cannot be compared and leads to no offer.
    if (!newer || *newer <= 0) return std::optional<Offer>();
    kept_ = **offer;
    return *offer;
}

// Installs the offer kept by the last check; version must match its text exactly, so "1.5" does
// not select "1.5.0". Cheap tests of version, key, signature and address come first, then the
// download, the full verification, the unpacking and the swap. The installed folder is not touched
// before swap_in.
std::expected<void, std::string> Updater::install(std::string_view version, const ProgressSink& sink) {
    Offer offer;
    {
        std::lock_guard lock(mutex_);
        if (installing_) return std::unexpected(std::string("an update is already being installed"));
        if (!kept_ || kept_->version != version)
            return std::unexpected("no update of version " + vb::lossy_utf8(version) + " was found");
        // Works on a copy, so a check running during the download may replace kept_. The flag, not
        // the mutex, keeps a second install out meanwhile.
        offer = *kept_;
        installing_ = true;
    }
    // Clears the flag on every return path. It is declared before the staging guard and so
    // destroyed after it: a new install can start only once the staging folder has been dealt
    // with.
    struct Done {
        Updater* self;
        ~Done() {
            std::lock_guard lock(self->mutex_);
            self->installing_ = false;
        }
    } done{this};

    // An old signed archive must not come back: only newer versions go in.
    auto newer = compare_versions(offer.version, config_.current_version);
    if (!newer || *newer <= 0)
        return std::unexpected("version " + offer.version + " is not newer than the running " + config_.current_version);
    if (config_.public_key.empty()) return std::unexpected(std::string(NOT_CONFIGURED));
    auto key = parse_public_key(config_.public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(offer.signature);
    if (!sig) return std::unexpected(sig.error());
    if (auto frame = check_signature_frame(*key, *sig); !frame) return frame;
    // The offered version is the server's word; the trusted comment is the key's.
    if (auto named = check_signed_version(sig->trusted_comment, offer.version); !named) return named;
    if (!is_https(offer.url)) return std::unexpected("the update archive's address is not https: " + vb::lossy_utf8(offer.url));
    if (config_.install_dir.empty()) return std::unexpected(std::string("the program's folder is unknown"));

    fs::path installed = config_.install_dir;
    while (installed.has_relative_path() && installed.filename().empty()) installed = installed.parent_path();
    // The staging folder lies beside the installed one so that swap_in can rename within one file
    // system. For "/opt/app" the pattern is "/opt/.app-update-XXXXXX". Trailing slashes were
    // removed above because "/opt/app/" has an empty file name and itself as the place for the
    // folder.
    std::string pattern = (installed.parent_path() / ("." + installed.filename().string() + "-update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::unexpected("cannot create a folder beside " + installed.string() + ": " + errno_text(errno));
    // mkdtemp has replaced the X letters in pattern, so this is the real name. The guard removes
    // archive, unpacked files and, after a swap, the old program.
    RemoveOnExit staging{pattern};
    fs::path archive_path = staging.path / "update.tar.gz";

    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot create " + archive_path.string() + ": " + errno_text(errno));
    ensure_sodium();
    crypto_generichash_state hash;
    // No key and 64 bytes of output, the same parameters verify_file uses when it computes the
    // digest itself.
    crypto_generichash_init(&hash, nullptr, 0, 64);
    Transfer t;
    ArchiveSink out;
    out.transfer = &t;
    out.fd = fd;
    out.hash = sig->prehashed ? &hash : nullptr;
    out.progress = &sink;
    out.limit = config_.max_archive_bytes;
    CURLcode code = CURLE_FAILED_INIT;
    if (t) {
        set_common(t, offer.url, config_);
        // Turns a status of 400 or above into a transfer error, so that an error page is not
        // stored as the archive.
        curl_easy_setopt(t.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(t.get(), CURLOPT_WRITEFUNCTION, &ArchiveSink::write);
        curl_easy_setopt(t.get(), CURLOPT_WRITEDATA, &out);
        code = curl_easy_perform(t.get());
    }
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The sink's own reason comes first, as the CURLcode would only report a failed write.
    if (out.failure) return std::unexpected(*out.failure);
    if (code != CURLE_OK) return std::unexpected("download failed: " + curl_text(code, t));
    if (!synced) return std::unexpected("cannot write the update archive: " + errno_text(errno));
    // An empty body never calls the write callback, so Started is sent here in that case. The next
    // call then flushes the bytes below the progress step.
    out.start();
    out.report(true);

    std::array<std::uint8_t, 64> digest{};
    // Without a prehashed signature the hash was fed nothing, so its digest is meaningless and
    // null is passed below to make verify_file read the archive.
    crypto_generichash_final(&hash, digest.data(), digest.size());
    if (auto ok = verify_file(*key, *sig, archive_path, sig->prehashed ? &digest : nullptr); !ok) return ok;

    // Must not exist yet, because unpack creates it and fails otherwise.
    fs::path fresh = staging.path / "new";
    if (auto ok = unpack(archive_path, fresh, config_); !ok) return ok;
    if (auto ok = swap_in(installed, fresh); !ok) return ok;
    // The old program now lies in the staging folder, which goes with the guard.
    std::lock_guard lock(mutex_);
    // The installed offer is used up; another install needs a new check. The lock above is
    // declared last and so released before the Done guard takes the same mutex.
    kept_.reset();
    return {};
}

// Describes an offer without its address, signature or date. Empty notes are left out, so a
// receiver must expect the key to be missing.
Json offer_json(const Offer& offer, std::string_view current_version) {
    Json j{{"version", offer.version}, {"currentVersion", current_version}};
    if (!offer.notes.empty()) j["notes"] = offer.notes;
    return j;
}

}  // namespace app_lib::platform::updater
