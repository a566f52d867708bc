#pragma once
// The mirror downloader: files of the mirrors' common layout, fetched over HTTP(S)
// into the cache. Errors are texts ready to show.

#include "velmora_base/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora_ios::developer_image {

using velmora_base::Task;

/// The mirrors when VELMORA_DDI_BASE does not name one.
const std::vector<std::string>& builtin_bases();

/// The limits of one request; the default is the real one.
struct DownloadLimits {
    std::chrono::milliseconds total{600'000};
};

/// Fetches files of the mirrors' common layout, trying each base once per file and
/// starting with the one that delivered the last file. Used by one task at a time.
class Downloader {
public:
    /// Bases from VELMORA_DDI_BASE (trimmed, trailing '/' removed), else the
    /// built-in list.
    static Downloader create(DownloadLimits limits = {});
    /// Explicit bases, for tests of the rotation.
    Downloader(std::vector<std::string> bases, DownloadLimits limits = {});

    /// Downloads `path` (relative to every base) into `dest`. `dest` is only ever
    /// replaced by a complete body. Error: "{}: {}" with the path and every
    /// attempt's message joined by "; ".
    Task<std::expected<void, std::string>> to_file(std::string path, std::filesystem::path dest);
    /// One attempt for a full URL.
    Task<std::expected<void, std::string>> fetch(std::string url, std::filesystem::path dest);

    const std::vector<std::string>& bases() const { return bases_; }
    std::size_t preferred() const { return preferred_; }

private:
    std::vector<std::string> bases_;
    DownloadLimits limits_;
    std::size_t preferred_ = 0;
};

}  // namespace velmora_ios::developer_image
