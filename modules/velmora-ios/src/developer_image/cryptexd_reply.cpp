// cryptexd's answers read into a routine's result, the nonce blob and the Cryptex1
// ticket: pure, apart from the tunnel the client speaks over.
#include "velmora_ios/developer_image/cryptex.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "velmora_base/byte_order.hpp"

#include <limits>

namespace velmora_ios::cryptex {

namespace plist = pellix::plist;

namespace {

// Turns what cryptexd and the ticket server answer into plain results or error text, without any
// input or output of its own. unwrap_reply separates errors from a routine's result and uses
// diagnostic to render unexpected values. The other readers then pick the ticket, the nonce or the
// installed image out of data that has already arrived, checking types and lengths on the way.
std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// Recurses through arrays and dictionaries, writing each value as its kind name with the content
// in brackets. Data shows just its length, which keeps large blobs out of error messages.
std::string diagnostic(const plist::Value& value) {
    std::string name(plist::kind_name(value.kind()));
    std::string content;
    switch (value.kind()) {
    case plist::Kind::Array: {
        const auto& a = *value.as_array();
        for (std::size_t i = 0; i < a.size(); ++i) content += (i ? ", " : "") + diagnostic(a[i]);
        break;
    }
    case plist::Kind::Dictionary: {
        bool first = true;
        for (const auto& [k, v] : *value.as_dictionary()) {
            content += (first ? "" : ", ") + in_quotes(k) + ": " + diagnostic(v);
            first = false;
        }
        break;
    }
    case plist::Kind::Boolean: content = *value.as_boolean() ? "true" : "false"; break;
    case plist::Kind::Data: content = std::to_string(value.as_data()->size()) + " bytes"; break;
    case plist::Kind::Date: content = value.as_date()->to_xml_string().value_or("?"); break;
    case plist::Kind::Real: content = std::to_string(*value.as_real()); break;
    case plist::Kind::Integer: content = value.as_integer()->to_string(); break;
    case plist::Kind::String: content = in_quotes(*value.as_string()); break;
    case plist::Kind::Uid: content = std::to_string(value.as_uid()->value); break;
    }
    return name + "(" + content + ")";
}

// Checks in a fixed order: cferr wins over error, and both win over argv. A reply without a
// dictionary under argv is a success with an empty result, so callers must look for the keys they
// need.
std::expected<plist::Dictionary, std::string> unwrap_reply(std::string_view routine, plist::Value reply) {
    const std::string r(routine);
    auto* dict = reply.as_dictionary();
    if (!dict) return std::unexpected("cryptexd " + r + ": unexpected reply " + diagnostic(reply));
    if (const auto* cferr = dict->get("cferr")) return std::unexpected("cryptexd " + r + ": " + diagnostic(*cferr));
    if (const auto* error = dict->get("error")) {
        // Starting from the maximum makes an error that is not an unsigned integer, such as a
        // string or -1, count as a failure. An explicit 0 means success and falls through to argv.
        std::uint64_t code = std::numeric_limits<std::uint64_t>::max();
        if (auto i = error->as_integer())
            if (auto u = i->as_unsigned()) code = *u;
        if (code != 0) return std::unexpected("cryptexd " + r + ": error " + std::to_string(code));
    }
    if (auto* argv = dict->get("argv"))
        if (auto* d = argv->as_dictionary()) return std::move(*d);
    return plist::Dictionary{};
}

std::expected<Bytes, std::string> tss_ticket(const plist::Value& reply) {
    const auto* dict = reply.as_dictionary();
    if (!dict) return std::unexpected(std::string("Cryptex1 TSS response is not a dictionary"));
    // The first key is preferred; if it is missing or does not hold data, the second is tried.
    for (std::string_view key : {"Cryptex1,Ticket", "ApImg4Ticket"})
        if (const auto* v = dict->get(key))
            if (const auto* data = v->as_data()) return *data;
    return std::unexpected(std::string("Cryptex1 TSS response carries no ticket"));
}

std::expected<Bytes, std::string> nonce_from_blob(std::span<const std::uint8_t> blob) {
    const std::uint64_t size = blob.size();
    if (size <= 5) return std::unexpected("cryptex nonce blob is " + std::to_string(size) + " bytes");
    // The length sits in the last four bytes, little-endian; the size check above keeps this
    // pointer inside the blob. In a 38-byte blob ending in 20 00 00 00, n is 32 and the nonce is
    // bytes 2 to 33.
    const auto* tail = blob.data() + blob.size() - 4;
    const std::uint32_t n = velmora_base::load_le32(tail);
    // In 64 bits: n + 2 must not wrap for lengths near 2^32.
    if (size < static_cast<std::uint64_t>(n) + 2)
        return std::unexpected("cryptex nonce blob says " + std::to_string(n) + " bytes but carries " +
                               std::to_string(size));
    return Bytes(blob.begin() + 2, blob.begin() + 2 + n);
}

// A missing or mistyped list counts as not installed, and malformed elements are skipped so that
// one bad entry does not hide a later match.
bool installed_has_ddi(const plist::Dictionary& result) {
    const auto* list = result.get("remote-cryptex-array");
    if (!list || !list->as_array()) return false;
    for (const auto& element : *list->as_array()) {
        const auto* d = element.as_dictionary();
        if (!d) continue;
        const auto* id = d->get("remote-cryptex-identifier");
        if (id && id->as_string() && *id->as_string() == kDdiAssetName) return true;
    }
    return false;
}

}  // namespace velmora_ios::cryptex
