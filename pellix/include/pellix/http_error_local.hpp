/*
 * Carries a failure as a kind plus one string, so a fallible call can return a Result holding
 * either its value or a PellixError.
 */
#pragma once
// Stand-in for the library's error type until it lands; same names and shape.
#include <boost/system/error_code.hpp>

#include <expected>
#include <string>

namespace pellix {

struct IoError {
    std::string text;
    static IoError write_zero() { return {"failed to write whole buffer"}; }
    // Keeps only the message; the code's number and category are lost here.
    static IoError from(const boost::system::error_code& ec) { return {ec.message()}; }
};

class PellixError {
public:
    enum class Kind { Socket, Http };
    PellixError(IoError e) : kind_(Kind::Socket), text_(std::move(e.text)) {}
    static PellixError http(std::string text) {
        // No constructor takes a kind, so this starts as an empty Socket error and overwrites both
        // fields.
        PellixError e(IoError{});
        e.kind_ = Kind::Http;
        e.text_ = std::move(text);
        return e;
    }
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // A Socket message leaves the text out; text() and debug() still give it.
    std::string message() const { return kind_ == Kind::Http ? "HTTP request failed: " + text_ : "device socket io failed"; }
    std::string debug() const { return message() + " (" + text_ + ")"; }

private:
    Kind kind_;
    std::string text_;
};

template <class T>
using Result = std::expected<T, PellixError>;

}  // namespace pellix
