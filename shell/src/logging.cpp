#include "app_lib/lib.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app_lib {

std::filesystem::path log_dir_for(const char* home) {
    if (home) return std::filesystem::path(home) / "Library/Application Support";
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

std::filesystem::path log_dir() { return log_dir_for(std::getenv("HOME")); }

bool start_file_logging(const std::filesystem::path& dir, bool stderr_kept, int target_fd) {
    if (stderr_kept) return false;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / LOG_MARKER, ec)) return false;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    auto log = dir / LOG_FILE;
    // The log is only checked here, once per start; it is never trimmed while running.
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > LOG_SIZE_LIMIT) ::unlink(log.c_str());
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::dup2(fd, target_fd) < 0) {
        ::close(fd);
        return false;
    }
    // The file stays open for the life of the process through `target_fd`.
    if (fd != target_fd) ::close(fd);
    return true;
}

}  // namespace app_lib
