#pragma once
// The console's files, compiled into the program Brotli-compressed and handed out
// decompressed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::platform {

struct EmbeddedFile {
    const char* path;  // "/index.html"
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t size;
};

// Defined by the file the build generates from the console's folder.
extern const EmbeddedFile console_files[];
extern const std::size_t console_file_count;

/// The decompressed file at `path` ("/" means "/index.html"), or none.
std::optional<std::string> console_file(std::string_view path);

/// The Content-Type for a file name.
std::string_view mime_type(std::string_view path);

}  // namespace app_lib::platform
