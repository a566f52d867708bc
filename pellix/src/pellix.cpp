/*
 * Sends and receives property lists over a byte stream, each framed by a four-byte big-endian
 * length. The plist senders encode the whole value before they share one framing routine, so an
 * encoding error puts nothing on the wire. Raw transfers carry no length field, so the two ends
 * must already agree on the byte count. Receiving runs the other way: length, size limit, body,
 * parse, and for a dictionary reply a look for an error reported in it. The plist and raw calls
 * return an error when no socket is held.
 */
#include "pellix/pellix.hpp"

#include "velmora_base/utf8.hpp"

#include <spdlog/spdlog.h>
#include <velmora_base/byte_order.hpp>

#include <array>
#include <limits>
#include <new>

namespace pellix {

namespace {

// Guards log calls with costly arguments: these are evaluated even when the level is off, and here
// they render a whole property list.
bool debug_on() { return spdlog::should_log(spdlog::level::debug); }

std::array<std::uint8_t, 4> be32(std::uint32_t n) {
    std::array<std::uint8_t, 4> b;
    velmora_base::store_be32(b.data(), n);
    return b;
}

// Grows `out` to `n` bytes as they arrive, so a length from the wire sizes nothing
// up front.
Task<std::expected<void, IoError>> read_growing(ReadWrite& s, std::vector<std::uint8_t>& out, std::size_t n) {
    // Memory follows the data: a length of 2.5 MiB takes three steps, and the second MiB is
    // allocated only after the first has arrived.
    constexpr std::size_t kStep = 1u << 20;
    out.clear();
    while (out.size() < n) {
        const std::size_t have = out.size();
        const std::size_t want = std::min(kStep, n - have);
        try {
            out.resize(have + want);
        } catch (const std::bad_alloc&) {
            // A length the caller took from the wire must not end the process.
            co_return std::unexpected(IoError{IoErrorKind::OutOfMemory, "out of memory"});
        }
        // The span is built anew on each pass because the resize may have moved the buffer. On
        // failure `out` keeps a partly filled tail, so callers drop it.
        auto r = co_await read_exact(s, std::span(out).subspan(have, want));
        if (!r) co_return r;
    }
    co_return std::expected<void, IoError>{};
}

}  // namespace

Pellix::Pellix(BoxedReadWrite socket, std::string label) : label_(std::move(label)), socket_(std::move(socket)) {}

BoxedReadWrite Pellix::get_socket() && { return std::move(socket_); }

// Expects a socket to be present and the memory behind `body` to live until the task ends. A
// failure after the first write can leave a partial frame on the stream.
Task<Result<void>> Pellix::send_body(std::span<const std::uint8_t> body) {
    // The length field has 32 bits; a larger body cannot be framed.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) co_return std::unexpected(PellixError::Kind::IntegerOverflow);
    const auto len = be32(static_cast<std::uint32_t>(body.size()));
    if (auto r = co_await write_all(*socket_, len); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    if (auto r = co_await write_all(*socket_, body); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    if (auto r = co_await socket_->flush(); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    co_return Result<void>{};
}

Task<Result<void>> Pellix::send_plist(plist::Value value) {
    if (!socket_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    if (debug_on()) spdlog::debug("Sending plist: {}", plist::to_debug_string(value));
    auto xml = plist::to_xml(value);
    if (!xml) co_return std::unexpected(PellixError(std::move(xml.error())));
    if (auto bad = velmora_base::utf8::find_invalid(*xml))
        co_return std::unexpected(PellixError(Utf8ConversionError{std::vector<std::uint8_t>(xml->begin(), xml->end()), *bad}));
    co_return co_await send_body(std::span(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()));
}

Task<Result<void>> Pellix::send_bplist(plist::Value value) {
    if (!socket_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    if (debug_on()) spdlog::debug("Sending plist: {}", plist::to_debug_string(value));
    auto bin = plist::to_binary(value);
    if (!bin) co_return std::unexpected(PellixError(std::move(bin.error())));
    co_return co_await send_body(*bin);
}

// Progress gets the zero-based pair {chunk, last chunk} after each write but before the flush, so
// the final report does not mean that the data was flushed. Empty input reports nothing and only
// flushes.
Task<Result<void>> Pellix::send_raw_with_progress(std::span<const std::uint8_t> bytes, Progress progress) {
    if (!socket_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    if (!bytes.empty()) {
        // Rounds up: one byte more than two full chunks gives three. Empty input must stay outside
        // this block, as zero chunks would make `last` wrap round.
        const std::size_t chunks = (bytes.size() + kRawChunk - 1) / kRawChunk;
        const std::size_t last = chunks - 1;
        for (std::size_t i = 0; i < chunks; ++i) {
            spdlog::trace("Writing {}/{}", i, last);
            auto chunk = bytes.subspan(i * kRawChunk, std::min(kRawChunk, bytes.size() - i * kRawChunk));
            if (auto r = co_await write_all(*socket_, chunk); !r) co_return std::unexpected(PellixError(std::move(r.error())));
            if (progress) co_await progress({i, last});
        }
    }
    if (auto r = co_await socket_->flush(); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    co_return Result<void>{};
}

Task<Result<void>> Pellix::send_raw(std::span<const std::uint8_t> bytes) {
    co_return co_await send_raw_with_progress(bytes, Progress{});
}

Task<Result<std::vector<std::uint8_t>>> Pellix::read_raw(std::size_t n) {
    if (!socket_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    std::vector<std::uint8_t> out;
    if (n == 0) co_return out;
    if (auto r = co_await read_growing(*socket_, out, n); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    co_return out;
}

Task<Result<plist::Value>> Pellix::read_plist_value() {
    if (!socket_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    spdlog::debug("Reading response size");
    std::array<std::uint8_t, 4> len_bytes{};
    if (auto r = co_await read_exact(*socket_, len_bytes); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    const std::uint32_t len = velmora_base::load_be32(len_bytes.data());
    // Checked before any body byte is read. A refusal leaves the body in the stream, so the next
    // read would not start at a length field.
    if (len > max_plist_body_)
        co_return std::unexpected(PellixError::unexpected_response(
            fmt::format("plist message of {} bytes is larger than the {}-byte limit", len, max_plist_body_)));
    std::vector<std::uint8_t> body;
    if (auto r = co_await read_growing(*socket_, body, len); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    if (body.empty()) co_return std::unexpected(PellixError(plist::Error{plist::Error::Kind::Syntax, "empty body"}));
    plist::ReadOptions options;
    // Can only raise the parser's limit, so a body that passed the frame limit is not refused by
    // the parser for its byte count.
    options.limits.max_bytes = std::max(options.limits.max_bytes, max_plist_body_);
    auto value = plist::from_bytes(std::span<const std::uint8_t>(body), options);
    if (!value) co_return std::unexpected(PellixError(std::move(value.error())));
    co_return std::move(*value);
}

// No "Error" key means success. A string error is used as it is; for an integer the text comes
// from "ErrorString" if that is a string, else from the digits, so 5 alone becomes "5".
Result<void> check_device_error(const plist::Dictionary& reply) {
    const plist::Value* error = reply.get("Error");
    if (!error) return {};
    std::string text;
    if (const auto* s = error->as_string()) {
        text = *s;
    } else if (auto i = error->as_integer()) {
        const plist::Value* es = reply.get("ErrorString");
        if (es && es->as_string())
            text = *es->as_string();
        else
            text = i->to_string();
    } else {
        spdlog::error("Error is not a string or integer from read_plist: {}", plist::to_debug_string(*error));
        return std::unexpected(PellixError::unexpected_response("error value is not a string or integer"));
    }
    if (auto mapped = PellixError::from_device_error_type(text, reply)) return std::unexpected(std::move(*mapped));
    const plist::Value* desc = reply.get("ErrorDescription");
    if (desc && desc->as_string())
        return std::unexpected(PellixError::unknown_error_type(fmt::format("{} ({})", text, *desc->as_string())));
    return std::unexpected(PellixError::unknown_error_type(std::move(text)));
}

Task<Result<plist::Dictionary>> Pellix::read_plist() {
    auto value = co_await read_plist_value();
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto* dict = value->as_dictionary();
    if (!dict)
        co_return std::unexpected(PellixError(plist::Error{
            plist::Error::Kind::WrongType, fmt::format("expected a dictionary, got {}", plist::kind_name(value->kind()))}));
    if (debug_on()) spdlog::debug("Received plist: {}", plist::to_debug_string(*value));
    // Runs after the debug log, so a reply that reports an error is still logged.
    if (auto r = check_device_error(*dict); !r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(*dict);
}

}  // namespace pellix
