#pragma once
// Turning plain values into XPC values, for building request dictionaries:
//     dict.insert("path", to_xpc_value(std::string_view(path)));

#include "pellix/xpc/format.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace pellix {

inline XPCObject to_xpc_value(std::string_view text) { return XPCObject(std::string(text)); }
inline XPCObject to_xpc_value(const char* text) { return XPCObject(std::string(text)); }
inline XPCObject to_xpc_value(std::span<const std::uint8_t> bytes) {
    return XPCObject(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}
inline XPCObject to_xpc_value(XPCObject value) { return value; }

/// A list becomes an Array of each element's value, in order.
template <class T>
XPCObject to_xpc_value(std::vector<T> items) {
    XPCObject::Array out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(to_xpc_value(std::move(item)));
    return XPCObject(std::move(out));
}

}  // namespace pellix
