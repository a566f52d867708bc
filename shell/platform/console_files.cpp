/*
 * Serves console files from a table in memory: a linear scan matches the path exactly, one Brotli
 * call inflates the match into a new string, and an unknown path and a failed decompression both
 * come back as none.
 */
#include "console_files.hpp"

#include <brotli/decode.h>

namespace app_lib::platform {

std::optional<std::string> console_file(std::string_view path) {
    if (path == "/" || path.empty()) path = "/index.html";
    for (std::size_t i = 0; i < console_file_count; ++i) {
        const EmbeddedFile& f = console_files[i];
        if (path != f.path) continue;
        std::string out(f.size, '\0');
        // Goes in as the room in the buffer and comes back as the bytes written; a stream shorter
        // than `f.size` is thereby refused instead of returned with trailing NULs.
        std::size_t out_size = out.size();
        auto r = BrotliDecoderDecompress(f.compressed_size, f.data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
        if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != f.size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
    // The last dot decides and case counts: "app.min.js" gives "js", while "A.PNG" falls through
    // to the default.
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "json" || ext == "map") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "wasm") return "application/wasm";
    if (ext == "txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace app_lib::platform
