#pragma once
// The error value the plist readers and writers return.

#include "pellix/plist.hpp"

#include <string>

namespace pellix::plist {

inline Error make_error(Error::Kind kind, std::string detail = {}) { return Error{kind, std::move(detail)}; }

}  // namespace pellix::plist
