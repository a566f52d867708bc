// Files this computer receives from a phone: the pull's side file and its move into
// place, both without ever replacing a file that is already there.

#include "velmora_core/local_files.hpp"

#include "velmora_core/files.hpp"

#include "velmora_base/process.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace velmora_core::local_files {

namespace files = velmora_core::files;

namespace {

std::string error_text(int err) { return velmora_base::os_error_text(err); }

}  // namespace

// The side file is made exclusively, so nobody's file of that name is overwritten
// and two pulls never share one.
std::expected<fs::path, std::string> create_part_file(const fs::path& dest) {
    const std::string base = dest.filename().string();
    for (int n = 0; n < 1000; ++n) {
        const fs::path candidate =
            dest.parent_path() / ((n == 0 ? base : files::numbered_name(base, n)) + ".part");
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return std::unexpected(error_text(errno));
    }
    return std::unexpected(error_text(EEXIST));
}

// The free name was chosen before the copy began; whoever took it meanwhile keeps it.
std::expected<fs::path, std::string> place_without_replacing(const fs::path& part, const fs::path& folder,
                                                              const std::string& name, fs::path dest) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the no-replace rename: a hard link fails the same
            // way on a taken name.
            if (::link(part.c_str(), dest.c_str()) == 0) {
                ::unlink(part.c_str());
                return dest;
            }
            err = errno;
        }
        if (err != EEXIST) return std::unexpected(error_text(err));
        auto next = files::unique_local_path(folder, name);
        if (!next) return std::unexpected(next.error());
        dest = std::move(*next);
    }
    return std::unexpected(error_text(EEXIST));
}

}  // namespace velmora_core::local_files
