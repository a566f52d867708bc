#include "pellix/keyed_archive.hpp"

#include "plist_binary_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace pellix::keyed_archive {

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Uid;
using plist::Value;

// ---------------------------------------------------------------------------------
// Encoding

class Encoder {
public:
    std::expected<std::uint64_t, Error> add(const Value& v) {
        switch (v.kind()) {
            case plist::Kind::String:
            case plist::Kind::Integer:
            case plist::Kind::Real:
            case plist::Kind::Boolean:
            case plist::Kind::Data: objects_.push_back(v); return objects_.size() - 1;
            case plist::Kind::Uid: return std::unexpected(Error{"a UID cannot be archived"});
            case plist::Kind::Date: {
                const std::uint64_t at = reserve();
                Dictionary d;
                d.insert("NS.time", v.as_date()->seconds_since_2001);
                d.insert("$class", Uid{class_ref("NSDate")});
                objects_[at] = std::move(d);
                return at;
            }
            case plist::Kind::Array: {
                const std::uint64_t at = reserve();
                Array refs;
                refs.reserve(v.as_array()->size());
                for (const Value& member : *v.as_array()) {
                    auto r = add(member);
                    if (!r) return r;
                    refs.emplace_back(Uid{*r});
                }
                Dictionary d;
                d.insert("NS.objects", std::move(refs));
                d.insert("$class", Uid{class_ref("NSArray")});
                objects_[at] = std::move(d);
                return at;
            }
            case plist::Kind::Dictionary: {
                const std::uint64_t at = reserve();
                Array keys;
                Array values;
                for (const auto& [key, member] : *v.as_dictionary()) {
                    auto k = add(Value(key));
                    if (!k) return k;
                    keys.emplace_back(Uid{*k});
                    auto m = add(member);
                    if (!m) return m;
                    values.emplace_back(Uid{*m});
                }
                Dictionary d;
                d.insert("NS.keys", std::move(keys));
                d.insert("NS.objects", std::move(values));
                d.insert("$class", Uid{class_ref("NSDictionary")});
                objects_[at] = std::move(d);
                return at;
            }
        }
        return std::unexpected(Error{"value of unknown kind"});
    }

    Array take_objects() && { return std::move(objects_); }

private:
    // A container takes its slot before its members, as Foundation's archiver does,
    // so the root object is always object 1.
    std::uint64_t reserve() {
        objects_.emplace_back(Dictionary{});
        return objects_.size() - 1;
    }

    std::uint64_t class_ref(const std::string& name) {
        if (auto it = classes_.find(name); it != classes_.end()) return it->second;
        Dictionary d;
        d.insert("$classname", name);
        d.insert("$classes", Array{Value(name), Value("NSObject")});
        objects_.emplace_back(std::move(d));
        classes_.emplace(name, objects_.size() - 1);
        return objects_.size() - 1;
    }

    Array objects_{Value(std::string(kNull))};
    std::map<std::string, std::uint64_t> classes_;
};

// ---------------------------------------------------------------------------------
// Decoding

using Reader = plist::bplist::BinaryReader;

// Reads the archive's objects where they lie in the binary list, without first
// building the list as a value: only the objects reached are read, and each value
// produced is made straight from its bytes. An object reached through several
// references is read again for each, so every place gets its own value.
class Decoder {
public:
    Decoder(Reader& reader, const DecodeLimits& limits) : r_(reader), limits_(limits) {}

    std::expected<Value, Error> run() {
        if (auto r = r_.open(); !r) return plist_fail(r.error());
        auto top = located_refs(r_.top(), 0xD);
        if (!top) return std::unexpected(top.error());
        if (!*top) return fail("archive is not a dictionary");
        auto fields = find<2>(**top, {"$objects", "$top"});
        if (!fields) return std::unexpected(fields.error());
        const auto& [objects_ref, top_ref] = *fields;
        std::optional<Reader::Refs> objects;
        if (objects_ref) {
            auto o = located_refs(*objects_ref, 0xA);
            if (!o) return std::unexpected(o.error());
            objects = *o;
        }
        if (!objects) return fail("archive without an object table");
        auto root = root_index(top_ref);
        if (!root) return std::unexpected(root.error());
        objects_ = *objects;
        active_.assign(objects_.count, false);
        plain_active_.assign(r_.count(), false);
        return object(*root, 1);
    }

private:
    static std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
    static std::unexpected<Error> plist_fail(const plist::Error& e) { return std::unexpected(Error{e.message()}); }

    std::expected<void, Error> count(std::size_t depth) {
        // Every value passes here: the errors are made out of line.
        if (depth <= limits_.max_depth && produced_ < limits_.max_values) [[likely]] {
            ++produced_;
            return {};
        }
        return refuse(depth);
    }

    [[gnu::noinline]] std::expected<void, Error> refuse(std::size_t depth) {
        if (depth > limits_.max_depth) return fail("archive nested too deeply");
        if (++produced_ > limits_.max_values) return fail("archive expands to too many values");
        return {};
    }

    std::expected<std::size_t, Error> locate(std::uint64_t ref) {
        auto pos = r_.locate(ref);
        if (!pos) return plist_fail(pos.error());
        return *pos;
    }

    // The member references of list object `ref` when it is of `kind` (0xA or 0xD);
    // nothing when it is of another kind.
    std::expected<std::optional<Reader::Refs>, Error> located_refs(std::uint64_t ref, std::uint8_t kind) {
        auto pos = locate(ref);
        if (!pos) return std::unexpected(pos.error());
        if (r_.kind_at(*pos) != kind) return std::optional<Reader::Refs>{};
        auto refs = r_.refs_at(*pos);
        if (!refs) return plist_fail(refs.error());
        return std::optional<Reader::Refs>{*refs};
    }

    // The text of string object `ref`, ASCII read in place. `produced`: counted
    // against the value-byte limit. An ASCII name looked up is not; a UTF-16 one,
    // which archivers do not write for names, is decoded and counted.
    std::expected<std::string, Error> text(std::uint64_t ref, bool produced, std::string_view not_text) {
        auto pos = locate(ref);
        if (!pos) return std::unexpected(pos.error());
        return text_at(*pos, ref, produced, not_text);
    }

    // The same for the object already located at `pos`.
    std::expected<std::string, Error> text_at(std::size_t pos, std::uint64_t ref, bool produced,
                                              std::string_view not_text) {
        if (r_.kind_at(pos) == 0x5) {
            auto view = produced ? r_.ascii_at(pos) : r_.ascii_view(pos);
            if (!view) return plist_fail(view.error());
            return std::string(*view);
        }
        if (r_.kind_at(pos) != 0x6) return fail(std::string(not_text));
        auto v = r_.scalar_at(pos, ref);
        if (!v) return plist_fail(v.error());
        return std::move(std::get<std::string>(v->storage()));
    }

    std::expected<std::string, Error> key_text(std::uint64_t ref) { return text(ref, true, "dictionary key is not a string"); }

    // The text of the string object `ref` when it is short enough to be one of the
    // names this decoder looks for; nothing when it is longer. Valid until the next
    // call.
    std::expected<std::optional<std::string_view>, Error> short_name(std::uint64_t ref) {
        constexpr std::uint64_t kLongestName = 16;
        auto pos = locate(ref);
        if (!pos) return std::unexpected(pos.error());
        const std::uint8_t kind = r_.kind_at(*pos);
        if (kind != 0x5 && kind != 0x6) return fail("dictionary key is not a string");
        auto n = r_.count_at(*pos);
        if (!n) return plist_fail(n.error());
        if (*n > kLongestName) return std::optional<std::string_view>{};
        if (kind == 0x5) {
            auto text = r_.ascii_view(*pos);
            if (!text) return plist_fail(text.error());
            return std::optional<std::string_view>{*text};
        }
        auto v = r_.scalar_at(*pos, ref);
        if (!v) return plist_fail(v.error());
        name_ = std::move(std::get<std::string>(v->storage()));
        return std::optional<std::string_view>{name_};
    }

    // Looking names up in a dictionary costs a pass over its keys, and a dictionary
    // can be reached many times: the passes are bounded along with the values.
    std::expected<void, Error> scan(const Reader::Refs& d) {
        constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
        const std::size_t limit = limits_.max_values <= (kMost - 1024) / 16 ? 16 * limits_.max_values + 1024 : kMost;
        scanned_ += d.count;
        if (scanned_ > limit) return fail("archive expands to too many values");
        return {};
    }

    // The value references of `names` in the dictionary `d`, each found or not; the
    // first when a name is there twice.
    template <std::size_t N>
    std::expected<std::array<std::optional<std::uint64_t>, N>, Error> find(const Reader::Refs& d,
                                                                          const std::array<std::string_view, N>& names) {
        if (auto r = scan(d); !r) return std::unexpected(r.error());
        std::array<std::optional<std::uint64_t>, N> found{};
        for (std::uint64_t i = 0; i < d.count; ++i) {
            auto name = short_name(r_.ref(d, i));
            if (!name) return std::unexpected(name.error());
            if (!*name) continue;
            for (std::size_t j = 0; j < N; ++j)
                if (!found[j] && **name == names[j]) found[j] = r_.ref(d, d.count + i);
        }
        return found;
    }

    std::expected<std::optional<std::uint64_t>, Error> find(const Reader::Refs& d, std::string_view name) {
        auto found = find<1>(d, {name});
        if (!found) return std::unexpected(found.error());
        return (*found)[0];
    }

    // The UID list object `ref` holds, if it is one.
    std::expected<std::optional<std::uint64_t>, Error> uid(std::uint64_t ref) {
        auto pos = locate(ref);
        if (!pos) return std::unexpected(pos.error());
        if (r_.kind_at(*pos) != 0x8) return std::optional<std::uint64_t>{};
        auto u = r_.uid_at(*pos);
        if (!u) return plist_fail(u.error());
        return std::optional<std::uint64_t>{u->value};
    }

    std::expected<std::uint64_t, Error> root_index(std::optional<std::uint64_t> top_ref) {
        if (top_ref) {
            auto d = located_refs(*top_ref, 0xD);
            if (!d) return std::unexpected(d.error());
            if (*d) {
                auto root_ref = find(**d, "root");
                if (!root_ref) return std::unexpected(root_ref.error());
                if (*root_ref) {
                    auto u = uid(**root_ref);
                    if (!u) return std::unexpected(u.error());
                    if (*u) return **u;
                }
            }
        }
        return fail("archive without a root object");
    }

    // The list object that archive object `index` is.
    std::expected<std::uint64_t, Error> object_ref(std::uint64_t index) {
        if (index >= objects_.count)
            return fail(fmt::format("reference {} outside the object table of {}", index, objects_.count));
        return r_.ref(objects_, index);
    }

    std::expected<Value, Error> object(std::uint64_t index, std::size_t depth) {
        auto ref = object_ref(index);
        if (!ref) return std::unexpected(ref.error());
        if (auto r = count(depth); !r) return std::unexpected(r.error());
        if (index == 0) return Value(std::string(kNull));
        auto pos = locate(*ref);
        if (!pos) return std::unexpected(pos.error());
        const std::uint8_t kind = r_.kind_at(*pos);
        if (kind == 0x8) return fail(fmt::format("object {} is a bare reference", index));
        if (kind != 0xA && kind != 0xD) return scalar(*pos, *ref);
        if (active_[index]) return fail(fmt::format("object {} refers back to itself", index));
        auto refs = r_.refs_at(*pos);
        if (!refs) return plist_fail(refs.error());
        active_[index] = true;
        auto out = kind == 0xA ? members(*refs, depth) : instance(*refs, depth);
        active_[index] = false;
        return out;
    }

    std::expected<Value, Error> scalar(std::size_t pos, std::uint64_t ref) {
        auto v = r_.scalar_at(pos, ref);
        if (!v) return plist_fail(v.error());
        return std::move(*v);
    }

    // Where the archive object named by list object `ref` lies, when `ref` is a UID
    // naming an object of the table other than nil; its list reference goes to
    // `target`. 0 otherwise, or when any read on the way would fail: the checked path
    // then takes over and says why.
    std::size_t named(std::uint64_t ref, std::uint64_t& target) const {
        const std::size_t at = r_.position(ref);
        if (at == 0 || r_.kind_at(at) != 0x8) return 0;
        const auto index = r_.uid_value(at);
        if (!index || *index == 0 || *index >= objects_.count) return 0;
        target = r_.ref(objects_, *index);
        return r_.position(target);
    }

    static bool plain_kind(std::uint8_t kind) { return kind != 0x8 && kind != 0xA && kind != 0xD; }

    // A member of an object: a reference to another object, or a value written in
    // place (whose own members may again be references).
    std::expected<Value, Error> member(std::uint64_t ref, std::size_t depth) {
        // Most members name a plain value: read it with the checks `object` makes
        // once the reference has been followed.
        std::uint64_t target = 0;
        if (const std::size_t at = named(ref, target); at != 0 && plain_kind(r_.kind_at(at))) {
            if (auto r = count(depth); !r) return std::unexpected(r.error());
            return scalar(at, target);
        }
        auto pos = locate(ref);
        if (!pos) return std::unexpected(pos.error());
        const std::uint8_t kind = r_.kind_at(*pos);
        if (kind == 0x8) {
            auto u = r_.uid_at(*pos);
            if (!u) return plist_fail(u.error());
            return object(u->value, depth);
        }
        if (auto r = count(depth); !r) return std::unexpected(r.error());
        if (kind != 0xA && kind != 0xD) return scalar(*pos, ref);
        if (plain_active_[ref]) return fail("property list refers back to itself");
        auto refs = r_.refs_at(*pos);
        if (!refs) return plist_fail(refs.error());
        plain_active_[ref] = true;
        auto out = kind == 0xA ? members(*refs, depth) : plain_dictionary(*refs, depth);
        plain_active_[ref] = false;
        return out;
    }

    std::expected<Value, Error> members(const Reader::Refs& refs, std::size_t depth) {
        Array out;
        // The count is the archive's word; each member costs a value, so the budget
        // left is all that can ever be filled.
        out.reserve(std::min<std::uint64_t>(refs.count, limits_.max_values - std::min(produced_, limits_.max_values)));
        for (std::uint64_t i = 0; i < refs.count; ++i) {
            auto v = member(r_.ref(refs, i), depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }

    // A dictionary written in place: its keys are strings, named once each.
    std::expected<Value, Error> plain_dictionary(const Reader::Refs& d, std::size_t depth) {
        Dictionary out;
        out.reserve(std::min<std::uint64_t>(d.count, limits_.max_values - std::min(produced_, limits_.max_values)));
        for (std::uint64_t i = 0; i < d.count; ++i) {
            auto key = key_text(r_.ref(d, i));
            if (!key) return std::unexpected(key.error());
            auto m = member(r_.ref(d, d.count + i), depth + 1);
            if (!m) return m;
            if (!out.try_insert(std::move(*key), std::move(*m))) return fail("dictionary key named twice");
        }
        return Value(std::move(out));
    }

    // An NSDictionary's key. Nearly every archive refers to a plain string object,
    // read as it is; anything else is decoded first and must come out as a string
    // (or an integer, written out).
    std::expected<std::string, Error> archived_key(std::uint64_t ref, std::size_t depth) {
        std::uint64_t target = 0;
        if (const std::size_t at = named(ref, target); at != 0 && r_.kind_at(at) == 0x5) {
            if (auto r = count(depth); !r) return std::unexpected(r.error());
            auto view = r_.ascii_at(at);
            if (!view) return plist_fail(view.error());
            return std::expected<std::string, Error>(std::in_place, *view);
        }
        auto u = uid(ref);
        if (!u) return std::unexpected(u.error());
        if (*u && **u != 0 && **u < objects_.count) {
            const std::uint64_t key_ref = r_.ref(objects_, **u);
            auto pos = locate(key_ref);
            if (!pos) return std::unexpected(pos.error());
            if (r_.kind_at(*pos) == 0x5 || r_.kind_at(*pos) == 0x6) {
                if (auto r = count(depth); !r) return std::unexpected(r.error());
                return text_at(*pos, key_ref, true, "dictionary key is not a string");
            }
        }
        auto k = member(ref, depth);
        if (!k) return std::unexpected(k.error());
        if (auto* s = std::get_if<std::string>(&k->storage())) return std::move(*s);
        if (auto n = k->as_integer()) return n->to_string();
        return fail("dictionary key is not a string");
    }

    // The name of the class object `class_ref` refers to. Read for lookups only.
    std::expected<std::string, Error> class_name(std::uint64_t class_ref) {
        auto u = uid(class_ref);
        if (!u) return std::unexpected(u.error());
        if (!*u || **u >= objects_.count) return fail("object with a bad class reference");
        auto cls = located_refs(r_.ref(objects_, **u), 0xD);
        if (!cls) return std::unexpected(cls.error());
        if (!*cls) return fail("class without a name");
        auto name_ref = find(**cls, "$classname");
        if (!name_ref) return std::unexpected(name_ref.error());
        if (!*name_ref) return fail("class without a name");
        return text(**name_ref, false, "class without a name");
    }

    std::expected<Value, Error> instance(const Reader::Refs& obj, std::size_t depth) {
        auto fields = find<6>(obj, {"$class", "NS.objects", "NS.keys", "NS.string", "NS.data", "NS.time"});
        if (!fields) return std::unexpected(fields.error());
        const auto& [class_ref, list, keys, string, data, time] = *fields;
        if (!class_ref) return plain_dictionary(obj, depth);
        auto name = class_name(*class_ref);
        if (!name) return std::unexpected(name.error());
        const std::string& cls = *name;

        if (cls == "NSArray" || cls == "NSMutableArray" || cls == "NSSet" || cls == "NSMutableSet" ||
            cls == "NSOrderedSet" || cls == "NSMutableOrderedSet") {
            if (!list) return Value(Array{});
            auto refs = located_refs(*list, 0xA);
            if (!refs) return std::unexpected(refs.error());
            if (!*refs) return fail(fmt::format("{} without an object list", cls));
            return members(**refs, depth);
        }
        if (cls == "NSDictionary" || cls == "NSMutableDictionary") return archived_dictionary(keys, list, cls, depth);
        const bool is_string = cls == "NSString" || cls == "NSMutableString";
        const bool is_data = cls == "NSData" || cls == "NSMutableData";
        if (const auto& held = is_string ? string : data; (is_string || is_data) && held) {
            auto pos = locate(*held);
            if (!pos) return std::unexpected(pos.error());
            const std::uint8_t kind = r_.kind_at(*pos);
            if (is_string ? kind == 0x5 || kind == 0x6 : kind == 0x4) return scalar(*pos, *held);
        }
        if (cls == "NSDate" && time) {
            auto pos = locate(*time);
            if (!pos) return std::unexpected(pos.error());
            const std::uint8_t kind = r_.kind_at(*pos);
            if (kind != 0xA && kind != 0xD && kind != 0x8) {
                auto t = scalar(*pos, *time);
                if (!t) return t;
                if (auto secs = t->as_real()) return Value(plist::Date{*secs});
                if (auto n = t->as_signed_integer()) return Value(plist::Date{static_cast<double>(*n)});
            }
        }
        if (cls == "NSNull") return Value(std::string(kNull));

        // Anything else keeps its class name and its own members, nil ones left out.
        Dictionary out;
        out.insert("$classname", cls);
        for (std::uint64_t i = 0; i < obj.count; ++i) {
            const std::uint64_t key_ref = r_.ref(obj, i);
            const std::uint64_t value_ref = r_.ref(obj, obj.count + i);
            auto name = short_name(key_ref);
            if (!name) return std::unexpected(name.error());
            if (*name && **name == "$class") continue;
            auto u = uid(value_ref);
            if (!u) return std::unexpected(u.error());
            if (*u && **u == 0) continue;
            auto key = key_text(key_ref);
            if (!key) return std::unexpected(key.error());
            auto m = member(value_ref, depth + 1);
            if (!m) return m;
            out.insert(std::move(*key), std::move(*m));
        }
        return Value(std::move(out));
    }

    std::expected<Value, Error> archived_dictionary(std::optional<std::uint64_t> keys_ref,
                                                    std::optional<std::uint64_t> values_ref, const std::string& cls,
                                                    std::size_t depth) {
        if (!keys_ref && !values_ref) return Value(Dictionary{});
        const auto mismatched = [&] { return fail(fmt::format("{} with mismatched keys and objects", cls)); };
        if (!keys_ref || !values_ref) return mismatched();
        auto keys = located_refs(*keys_ref, 0xA);
        if (!keys) return std::unexpected(keys.error());
        auto values = located_refs(*values_ref, 0xA);
        if (!values) return std::unexpected(values.error());
        if (!*keys || !*values || (*keys)->count != (*values)->count) return mismatched();
        const Reader::Refs& k = **keys;
        const Reader::Refs& v = **values;
        Dictionary out;
        out.reserve(std::min<std::uint64_t>(k.count, limits_.max_values - std::min(produced_, limits_.max_values)));
        for (std::uint64_t i = 0; i < k.count; ++i) {
            auto key = archived_key(r_.ref(k, i), depth + 1);
            if (!key) return std::unexpected(key.error());
            auto m = member(r_.ref(v, i), depth + 1);
            if (!m) return m;
            // A repeated key keeps the last value, as `insert` does; the common case
            // takes the key and value without another move.
            if (!out.try_insert(std::move(*key), std::move(*m))) out.insert(std::move(*key), std::move(*m));
        }
        return Value(std::move(out));
    }

    Reader& r_;
    const DecodeLimits& limits_;
    std::string name_;  // a UTF-16 name short_name decoded
    Reader::Refs objects_;
    std::vector<bool> active_;        // archive objects being decoded
    std::vector<bool> plain_active_;  // list objects written in place being decoded
    std::size_t produced_ = 0;
    std::size_t scanned_ = 0;  // dictionary keys looked through
};

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> encode(const plist::Value& value) {
    Encoder enc;
    auto root = enc.add(value);
    if (!root) return std::unexpected(root.error());
    Dictionary top;
    top.insert("root", Uid{*root});
    Dictionary archive;
    archive.insert("$version", 100000);
    archive.insert("$archiver", "NSKeyedArchiver");
    archive.insert("$top", std::move(top));
    archive.insert("$objects", std::move(enc).take_objects());
    auto bytes = plist::to_binary(Value(std::move(archive)));
    if (!bytes) return std::unexpected(Error{bytes.error().message()});
    return std::move(*bytes);
}

std::expected<plist::Value, Error> decode(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    // Only the binary form can hold an archive: the text forms have no UID.
    plist::ReadOptions options;
    options.limits = limits.plist;
    plist::bplist::BinaryReader reader(bytes, options);
    return Decoder(reader, limits).run();
}

}  // namespace pellix::keyed_archive
