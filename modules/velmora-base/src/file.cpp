#include "velmora_base/file.hpp"

#include <cerrno>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora_base {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::error_code> failure(int err) { return std::unexpected(std::error_code(err, std::generic_category())); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The file a chain of links ends at; the path itself when it is no link.
std::expected<fs::path, std::error_code> link_target(fs::path path) {
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) return failure(ELOOP);
        std::error_code ec;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
}

std::expected<void, std::error_code> write_into(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    bool ok = write_all(fd, bytes);
    int err = errno;
    if (::close(fd) != 0 && ok) return failure(errno);
    if (!ok) return failure(err);
    return {};
}

}  // namespace

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
    auto target = link_target(path);
    if (!target) return std::unexpected(target.error());
    struct stat old {};
    const bool existing = ::stat(target->c_str(), &old) == 0;
    if (existing && S_ISDIR(old.st_mode)) return failure(EISDIR);
    if (existing && !S_ISREG(old.st_mode)) return write_into(*target, bytes);

    const fs::path dir = target->has_parent_path() ? target->parent_path() : fs::path(".");
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path scratch;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char tag[17];
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
        scratch = dir / ("." + target->filename().string() + "." + tag + ".tmp");
        fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return failure(errno);
    }
    if (fd < 0) return failure(EEXIST);
    auto fail = [&](int err) -> std::expected<void, std::error_code> {
        if (fd >= 0) ::close(fd);
        ::unlink(scratch.c_str());
        return failure(err);
    };
    if (existing) {
        // Whoever could read or run the old file can do so with the new one, and
        // nobody else: the bits are set as they were, whatever the umask.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
        if (::fchmod(fd, old.st_mode & 0777) != 0) return fail(errno);
    }
    if (!write_all(fd, bytes)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(scratch.c_str(), target->c_str()) != 0) return fail(errno);
    // The rename itself survives a crash once the folder is synced; a folder that
    // cannot be synced still holds a whole file, old or new.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace velmora_base
