// The HTTP/1.1 client's reply readers: the header block and a chunked body on their
// own (the input split at its first blank line, as the reader splits a reply), and
// the whole reply loop reading the input from a connection that then closes. The
// loop is run twice, once with the bytes arriving in one piece and once in small
// pieces (their size taken from the last byte and the input's length): both must
// read the same reply.
#include "http_internal.hpp"
#include "stream_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using namespace pellix;
using namespace pellix::http;

std::optional<Result<HttpResponse>> read_in_pieces(std::span<const std::uint8_t> bytes, std::size_t piece) {
    std::size_t pos = 0;
    const detail::ReadSome read_some = [&](std::span<std::uint8_t> room) -> velmora_base::Task<Result<std::size_t>> {
        const std::size_t n = std::min({piece, room.size(), bytes.size() - pos});
        if (n != 0) std::memcpy(room.data(), bytes.data() + pos, n);
        pos += n;
        co_return n;
    };
    return fuzz::run(detail::read_response(read_some));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

    auto whole = read_in_pieces(bytes, bytes.size() + 1);
    // Each read costs the reader a fixed amount (it grows its buffer by a whole read's
    // room), so a long input comes in at most about 16 pieces.
    const std::size_t piece = std::max<std::size_t>(size == 0 ? 1 : 1 + data[size - 1] % 61, size / 16);
    auto pieces = read_in_pieces(bytes, piece);
    if (!whole || !pieces) std::abort();  // the reader never ends by an exception
    if (whole->has_value() != pieces->has_value()) std::abort();
    if (whole->has_value()) {
        const HttpResponse& a = **whole;
        const HttpResponse& b = **pieces;
        if (a.status != b.status || a.headers != b.headers || a.body != b.body) std::abort();
        if (b.body.size() > size) std::abort();
    }
    return 0;
}
