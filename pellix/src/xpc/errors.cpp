#include "pellix/xpc/errors.hpp"

#include <fmt/format.h>

namespace pellix {

namespace {
class IoCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "pellix.io"; }
    std::string message(int ev) const override {
        switch (static_cast<XpcIoErrc>(ev)) {
            case XpcIoErrc::unexpected_eof: return "failed to fill whole buffer";
            case XpcIoErrc::write_zero: return "failed to write whole buffer";
        }
        return "unknown I/O error";
    }
};
}  // namespace

const std::error_category& xpc_io_category() {
    static const IoCategory category;
    return category;
}

std::string XpcError::message() const {
    switch (kind_) {
        case Kind::UnknownFrame: return fmt::format("unknown http frame type: {}", number_);
        case Kind::UnknownHttpSetting: return fmt::format("unknown http setting type: {}", number_);
        case Kind::UninitializedStreamId: return "uninitialized stream ID";
        case Kind::UnknownXpcType: return fmt::format("unknown XPC type: {}", number_);
        case Kind::MalformedXpc: return "malformed XPC message";
        case Kind::InvalidXpcMagic: return "invalid XPC magic";
        case Kind::UnexpectedXpcVersion: return "unexpected XPC version";
        case Kind::InvalidCString: return "invalid C string";
        case Kind::HttpStreamReset: return "stream reset";
        case Kind::HttpGoAway: return fmt::format("go away packet received: {}", text_);
    }
    return "unknown XPC error";
}

std::string XpcStackError::message() const {
    struct Visitor {
        std::string operator()(const Socket&) const { return "device socket io failed"; }
        std::string operator()(const UnexpectedResponse& u) const {
            return fmt::format("unexpected response from device: {}", u.text);
        }
        std::string operator()(const NotEnoughBytes& n) const {
            return fmt::format("not enough bytes, expected {}, got {}", n.expected, n.got);
        }
        std::string operator()(const SizeMismatch&) const {
            return "proclaimed packet size does not match actual size";
        }
        std::string operator()(const XpcError& e) const { return e.message(); }
    };
    return std::visit(Visitor{}, v_);
}

bool XpcStackError::is_incomplete_message() const {
    // Only a wrapper header shorter than 24 bytes and a body that has not fully
    // arrived mean "wait for more"; a body shorter than its own 8-byte header is a
    // malformed message, not an incomplete one.
    if (is_size_mismatch()) return true;
    const auto* n = as_not_enough_bytes();
    return n && n->expected == 24;
}

}  // namespace pellix
