#pragma once
// Errors of the XPC codec and of the HTTP/2 layer under RemoteXPC: `XpcError`
// (held by `PellixError` as its Xpc variant) and the few generic device-library
// failures the layer shares with the rest of pellix, all carried as `PellixError`.

#include "pellix/error.hpp"

namespace pellix {

using xpc::XpcError;

template <class T>
using XpcResult = Result<T>;

/// True when a message has not fully arrived yet: a wrapper header shorter than 24
/// bytes, or a body still incomplete. A body shorter than its own 8-byte header is a
/// malformed message, not an incomplete one.
bool is_incomplete_xpc_message(const PellixError& e);

}  // namespace pellix
