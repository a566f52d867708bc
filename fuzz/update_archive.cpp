// An update archive once its signature has checked out: a gzip-compressed tar that
// the updater unpacks into a new folder. Whatever it holds, nothing may land outside
// that folder, a refused archive leaves no folder behind, and an accepted one holds
// the program. The bounds are small here, so a bomb is cut short quickly.
#include "platform/updater.hpp"

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace up = app_lib::platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A folder of the input's own, gone again after it.
    std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-archive-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fs::path scratch = pattern;
    const fs::path archive = scratch / "update.tar.gz";
    const fs::path dest = scratch / "new";
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);

    up::Config limits;
    limits.max_unpacked_bytes = 1u << 20;
    limits.max_entries = 256;
    auto unpacked = up::unpack(archive, dest, limits);
    std::error_code ec;
    if (unpacked) {
        if (!fs::is_regular_file(dest / "velmora", ec)) std::abort();
        std::uintmax_t total = 0;
        for (auto& e : fs::recursive_directory_iterator(dest, ec)) {
            if (e.is_symlink() || (!e.is_regular_file() && !e.is_directory())) std::abort();
            if (e.is_regular_file()) total += e.file_size();
        }
        if (total > limits.max_unpacked_bytes) std::abort();
    } else if (fs::exists(dest, ec)) {
        std::abort();
    }
    // Only the archive and the new folder: nothing beside or above them.
    for (auto& e : fs::directory_iterator(scratch, ec))
        if (e.path() != archive && e.path() != dest) std::abort();
    fs::remove_all(scratch, ec);
    return 0;
}
