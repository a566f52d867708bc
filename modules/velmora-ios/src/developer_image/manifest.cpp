// The readers of a downloaded BuildManifest.plist: pure, bytes or values in and
// values out, apart from the cache and the mirrors.
#include "velmora_ios/developer_image/manifest.hpp"

#include "developer_image/developer_image_internal.hpp"

#include <charconv>
#include <system_error>

namespace velmora_ios::developer_image {

namespace plist = pellix::plist;

// A root that is not a dictionary, a missing key and a value that is not text all fall through to
// the one error at the end; only bytes that fail to parse carry the parser's own message.
std::expected<std::string, std::string> build_from_manifest(std::span<const std::uint8_t> bytes) {
    auto root = plist::from_bytes(bytes);
    if (!root) return std::unexpected("BuildManifest.plist: " + root.error().message());
    if (const auto* dict = root->as_dictionary())
        if (const auto* v = dict->get("ProductBuildVersion"))
            if (const auto* s = v->as_string()) return *s;
    return std::unexpected(std::string("BuildManifest.plist has no ProductBuildVersion"));
}

// Reads an id stored either as an integer or as text. Text is decimal unless it starts with "0x",
// so "12" and "0x0C" both give 12.
std::optional<std::uint64_t> read_id(const plist::Value& value) {
    if (auto i = value.as_integer()) return i->as_unsigned();
    const std::string* text = value.as_string();
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    bool hex = false;
    // Repeated prefixes are all stripped, so "0x0x1F" gives 31. Only the lowercase form counts:
    // "0X1F" stays decimal, parsing stops at the X and the result is nullopt.
    while (rest.starts_with("0x")) {
        rest.remove_prefix(2);
        hex = true;
    }
    if (rest.empty()) return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out, hex ? 16 : 10);
    // Trailing characters and overflow are both refused, so "12a" gives nullopt and not 12.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return out;
}

// Answers false only when a BuildIdentities array was read and no element matched, which includes
// an empty array. A manifest that cannot be parsed or lacks the expected shape gives true, so
// false can be taken as a definite no.
bool manifest_has_identity(std::span<const std::uint8_t> bytes, std::uint64_t board_id, std::uint64_t chip_id) {
    auto root = plist::from_bytes(bytes);
    if (!root) return true;
    const auto* dict = root->as_dictionary();
    if (!dict || dict->empty()) return true;
    const auto* ids = dict->get("BuildIdentities");
    if (!ids || !ids->as_array()) return true;
    for (const auto& element : *ids->as_array()) {
        const auto* identity = element.as_dictionary();
        if (!identity || identity->empty()) continue;
        const auto* board = identity->get("ApBoardID");
        auto b = board ? read_id(*board) : std::nullopt;
        // Board and chip must match within the same identity; a missing or unreadable id makes the
        // element a non-match and the search goes on.
        if (!b || *b != board_id) continue;
        const auto* chip = identity->get("ApChipID");
        auto c = chip ? read_id(*chip) : std::nullopt;
        if (!c || *c != chip_id) continue;
        return true;
    }
    return false;
}

bool is_plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; built from the pointer alone, the view would
    // end before it and only the two slashes would be looked for.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace velmora_ios::developer_image

namespace velmora_ios::cryptex {

namespace plist = pellix::plist;

using developer_image::read_id;

// Walks Manifest, key, Info and Path, testing the type at each level before going down, so any gap
// ends in the same message.
std::expected<std::string, std::string> payload_path(const plist::Dictionary& identity, std::string_view key) {
    auto fail = [&] {
        return std::unexpected("cryptex build manifest has no Manifest[" + std::string(key) + "].Info.Path");
    };
    const auto* manifest = identity.get("Manifest");
    if (!manifest || !manifest->as_dictionary()) return fail();
    const auto* entry = manifest->as_dictionary()->get(key);
    if (!entry || !entry->as_dictionary()) return fail();
    const auto* info = entry->as_dictionary()->get("Info");
    if (!info || !info->as_dictionary()) return fail();
    const auto* path = info->as_dictionary()->get("Path");
    if (!path || !path->as_string()) return fail();
    return *path->as_string();
}

std::expected<std::uint64_t, std::string> manifest_u64(const plist::Dictionary& identity, std::string_view key) {
    const auto* v = identity.get(key);
    // Absent or of another type, then negative, then unreadable text: each has its own error text.
    if (!v || (!v->as_integer() && !v->as_string()))
        return std::unexpected("cryptex identity has no " + std::string(key));
    if (auto i = v->as_integer()) {
        if (auto u = i->as_unsigned()) return *u;
        return std::unexpected("cryptex identity " + std::string(key) + " is not unsigned");
    }
    // Only text gets this far, since the integer branch returns on both of its paths.
    if (auto id = read_id(*v)) return *id;
    return std::unexpected(std::string(key) + " is not a number");
}

std::expected<bool, std::string> manifest_bool(const plist::Dictionary& identity, std::string_view key) {
    const auto* v = identity.get(key);
    // Tests that a boolean is there, not what it holds: a stored false is returned as a value, not
    // as the error.
    if (v)
        if (auto b = v->as_boolean()) return *b;
    return std::unexpected("cryptex identity has no " + std::string(key));
}

std::expected<std::string, std::string> manifest_string(const plist::Dictionary& identity, std::string_view key) {
    const auto* v = identity.get(key);
    if (v && v->as_string()) return *v->as_string();
    return std::unexpected("cryptex identity has no " + std::string(key));
}

}  // namespace velmora_ios::cryptex
