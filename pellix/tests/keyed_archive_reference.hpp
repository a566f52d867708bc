#pragma once
// The keyed-archive decoder as it was first written: it reads the whole property list
// into a value and resolves the archive's references in that value. The library's
// decoder reads the objects where they lie instead; tests and the fuzz target hold it
// to the values this one gives.
#include "pellix/keyed_archive.hpp"

#include <fmt/format.h>

#include <vector>

namespace keyed_archive_reference {

using pellix::keyed_archive::DecodeLimits;
using pellix::keyed_archive::Error;
using pellix::keyed_archive::kNull;
namespace plist = pellix::plist;

namespace detail {

using plist::Array;
using plist::Dictionary;
using plist::Uid;
using plist::Value;

// The object table belongs to the decoder: a string or data object that only one
// chain of references reaches is moved into the result instead of copied. What is
// reached more than once (shared keys, objects referred to twice) is copied, so every
// place gets its value.
class Decoder {
public:
    Decoder(Array& objects, const DecodeLimits& limits)
        : objects_(objects), limits_(limits), active_(objects.size(), false), refs_(objects.size(), 0) {
        for (const Value& o : objects_) count_refs(o);
    }

    // The object "$top" names: one more reference to it.
    std::expected<Value, Error> root(std::uint64_t index) {
        if (index < refs_.size()) ++refs_[index];
        return object(index, 1, true);
    }

private:
    static std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

    void count_refs(const Value& v) {
        if (auto uid = v.as_uid()) {
            if (uid->value < refs_.size() && refs_[uid->value] < 2) ++refs_[uid->value];
        } else if (const Array* a = v.as_array()) {
            for (const Value& m : *a) count_refs(m);
        } else if (const Dictionary* d = v.as_dictionary()) {
            for (const auto& [k, m] : *d) count_refs(m);
        }
    }

    // `sole`: the object is reached through this one chain of references only.
    std::expected<Value, Error> object(std::uint64_t index, std::size_t depth, bool sole) {
        if (index >= objects_.size())
            return fail(fmt::format("reference {} outside the object table of {}", index, objects_.size()));
        if (auto r = count(depth); !r) return std::unexpected(r.error());
        if (index == 0) return Value(std::string(kNull));
        Value& obj = objects_[index];
        sole = sole && refs_[index] == 1;
        if (obj.kind() == plist::Kind::Uid) return fail(fmt::format("object {} is a bare reference", index));
        if (obj.kind() != plist::Kind::Dictionary && obj.kind() != plist::Kind::Array) return take(obj, sole);
        if (active_[index]) return fail(fmt::format("object {} refers back to itself", index));
        active_[index] = true;
        auto out = obj.kind() == plist::Kind::Array ? members(*obj.as_array(), depth, sole)
                                                    : instance(*obj.as_dictionary(), depth, sole);
        active_[index] = false;
        return out;
    }

    static Value take(Value& v, bool sole) { return sole ? std::move(v) : v; }

    std::expected<void, Error> count(std::size_t depth) {
        if (depth > limits_.max_depth) return fail("archive nested too deeply");
        if (++produced_ > limits_.max_values) return fail("archive expands to too many values");
        return {};
    }

    // A member of an object: a reference, or a plain value kept in place.
    std::expected<Value, Error> member(Value& v, std::size_t depth, bool sole) {
        if (auto uid = v.as_uid()) return object(uid->value, depth, sole);
        if (Array* a = v.as_array()) {
            if (auto r = count(depth); !r) return std::unexpected(r.error());
            return members(*a, depth, sole);
        }
        if (Dictionary* d = v.as_dictionary()) {
            if (auto r = count(depth); !r) return std::unexpected(r.error());
            return plain_dictionary(*d, depth, sole);
        }
        if (auto r = count(depth); !r) return std::unexpected(r.error());
        return take(v, sole);
    }

    std::expected<Value, Error> members(Array& refs, std::size_t depth, bool sole) {
        Array out;
        out.reserve(refs.size());
        for (Value& r : refs) {
            auto v = member(r, depth + 1, sole);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }

    std::expected<Value, Error> plain_dictionary(Dictionary& d, std::size_t depth, bool sole) {
        Dictionary out;
        out.reserve(d.size());
        for (auto& [key, v] : d) {
            auto m = member(v, depth + 1, sole);
            if (!m) return m;
            out.insert(key, std::move(*m));
        }
        return Value(std::move(out));
    }

    // A dictionary's key. Nearly every archive refers to a plain string object, which is
    // taken as it is; anything else is decoded first and must come out as a string (or
    // an integer, written out).
    std::expected<std::string, Error> key_at(Value& ref, std::size_t depth, bool sole) {
        if (auto uid = ref.as_uid(); uid && uid->value != 0 && uid->value < objects_.size()) {
            if (auto* s = std::get_if<std::string>(&objects_[uid->value].storage())) {
                if (auto r = count(depth); !r) return std::unexpected(r.error());
                if (sole && refs_[uid->value] == 1) return std::move(*s);
                return *s;
            }
        }
        auto k = member(ref, depth, sole);
        if (!k) return std::unexpected(k.error());
        if (auto* s = std::get_if<std::string>(&k->storage())) return std::move(*s);
        if (auto n = k->as_integer()) return n->to_string();
        return fail("dictionary key is not a string");
    }

    // The name stays in the class object, which no decoded value takes from.
    std::expected<const std::string*, Error> class_name(const Value& class_ref) {
        auto uid = class_ref.as_uid();
        if (!uid || uid->value >= objects_.size()) return fail("object with a bad class reference");
        const Dictionary* cls = objects_[uid->value].as_dictionary();
        const Value* name = cls ? cls->get("$classname") : nullptr;
        if (!name || !name->as_string()) return fail("class without a name");
        return name->as_string();
    }

    std::expected<Value, Error> instance(Dictionary& obj, std::size_t depth, bool sole) {
        const Value* class_ref = obj.get("$class");
        if (!class_ref) return plain_dictionary(obj, depth, sole);
        auto name = class_name(*class_ref);
        if (!name) return std::unexpected(name.error());
        const std::string& cls = **name;

        if (cls == "NSArray" || cls == "NSMutableArray" || cls == "NSSet" || cls == "NSMutableSet" ||
            cls == "NSOrderedSet" || cls == "NSMutableOrderedSet") {
            Value* refs = obj.get("NS.objects");
            if (!refs) return Value(Array{});
            if (!refs->as_array()) return fail(fmt::format("{} without an object list", cls));
            return members(*refs->as_array(), depth, sole);
        }
        if (cls == "NSDictionary" || cls == "NSMutableDictionary") {
            Value* keys = obj.get("NS.keys");
            Value* values = obj.get("NS.objects");
            if (!keys && !values) return Value(Dictionary{});
            if (!keys || !values || !keys->as_array() || !values->as_array() ||
                keys->as_array()->size() != values->as_array()->size())
                return fail(fmt::format("{} with mismatched keys and objects", cls));
            Array& key_refs = *keys->as_array();
            Array& value_refs = *values->as_array();
            Dictionary out;
            out.reserve(key_refs.size());
            for (std::size_t i = 0; i < key_refs.size(); ++i) {
                auto key = key_at(key_refs[i], depth + 1, sole);
                if (!key) return std::unexpected(key.error());
                auto v = member(value_refs[i], depth + 1, sole);
                if (!v) return v;
                // A repeated key keeps the last value, as `insert` does; the common
                // case takes the key and value without another move.
                if (!out.try_insert(std::move(*key), std::move(*v))) out.insert(std::move(*key), std::move(*v));
            }
            return Value(std::move(out));
        }
        if (cls == "NSString" || cls == "NSMutableString") {
            if (Value* s = obj.get("NS.string"); s && s->as_string()) return take(*s, sole);
        }
        if (cls == "NSData" || cls == "NSMutableData") {
            if (Value* d = obj.get("NS.data"); d && d->as_data()) return take(*d, sole);
        }
        if (cls == "NSDate") {
            if (const Value* t = obj.get("NS.time")) {
                if (auto secs = t->as_real()) return Value(plist::Date{*secs});
                if (auto n = t->as_signed_integer()) return Value(plist::Date{static_cast<double>(*n)});
            }
        }
        if (cls == "NSNull") return Value(std::string(kNull));

        // Anything else keeps its class name and its own members, nil ones left out.
        Dictionary out;
        out.insert("$classname", cls);
        for (auto& [key, v] : obj) {
            if (key == "$class") continue;
            if (auto uid = v.as_uid(); uid && uid->value == 0) continue;
            auto m = member(v, depth + 1, sole);
            if (!m) return m;
            out.insert(key, std::move(*m));
        }
        return Value(std::move(out));
    }

    Array& objects_;
    const DecodeLimits& limits_;
    std::vector<bool> active_;
    std::vector<std::uint8_t> refs_;  // references to each object, counted up to 2
    std::size_t produced_ = 0;
};

}  // namespace detail

inline std::expected<plist::Value, Error> decode(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {}) {
    plist::ReadOptions options;
    options.limits = limits.plist;
    auto parsed = plist::from_bytes(bytes, options);
    if (!parsed) return std::unexpected(Error{parsed.error().message()});
    plist::Dictionary* archive = parsed->as_dictionary();
    if (!archive) return std::unexpected(Error{"archive is not a dictionary"});
    plist::Value* objects = archive->get("$objects");
    if (!objects || !objects->as_array()) return std::unexpected(Error{"archive without an object table"});
    const plist::Value* top = archive->get("$top");
    const plist::Value* root = top && top->as_dictionary() ? top->as_dictionary()->get("root") : nullptr;
    if (!root || !root->as_uid()) return std::unexpected(Error{"archive without a root object"});
    detail::Decoder dec(*objects->as_array(), limits);
    return dec.root(root->as_uid()->value);
}

}  // namespace keyed_archive_reference
