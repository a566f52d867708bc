// The HTTP/1.1 client's reply readers: the header block and a chunked body. The
// input is split at its first blank line, as the reader splits a reply.
#include "http_internal.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellix::http;
    std::span<const std::uint8_t> bytes(data, size);
    static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    auto end = detail::find_subsequence(bytes, kEnd);
    const std::size_t head_len = end ? *end : size;
    if (head_len <= detail::kMaxHeadBytes) {
        if (auto head = detail::parse_head(bytes.first(head_len))) {
            HttpResponse response{.status = head->status, .headers = std::move(head->headers), .body = {}};
            (void)response.header("transfer-encoding");
            (void)response.header("content-length");
        }
    }
    if (end) {
        auto body = detail::decode_chunked(bytes.subspan(*end + 4));
        if (body) {
            HttpResponse response;
            response.body = std::move(*body);
            (void)response.text();
        }
    }
    return 0;
}
