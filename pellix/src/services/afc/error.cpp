/*
 * Turns numeric AFC status codes into text through one static table. The message, the short name
 * and the known-or-not check share a single lookup, so they agree on which codes exist. A code
 * without a row still yields text that carries its number, so an unexpected status is not lost.
 */
#include "pellix/services/afc.hpp"

#include <fmt/format.h>

namespace pellix::services::afc {

namespace {
struct AfcEntry {
    std::uint32_t code;
    std::string_view name;
    std::string_view message;
};
// The codes are not contiguous: 24 to 29 have no row and count as unknown. Keep each code to one
// row, because the lookup stops at the first match.
constexpr AfcEntry kAfcTable[] = {
    {0, "Success", "Success"},
    {1, "UnknownError", "Unknown error"},
    {2, "OpHeaderInvalid", "Operation header invalid"},
    {3, "NoResources", "No resources available"},
    {4, "ReadError", "Read error"},
    {5, "WriteError", "Write error"},
    {6, "UnknownPacketType", "Unknown packet type"},
    {7, "InvalidArg", "Invalid argument"},
    {8, "ObjectNotFound", "Object not found"},
    {9, "ObjectIsDir", "Object is a directory"},
    {10, "PermDenied", "Permission denied"},
    {11, "ServiceNotConnected", "Service not connected"},
    {12, "OpTimeout", "Operation timed out"},
    {13, "TooMuchData", "Too much data"},
    {14, "EndOfData", "End of data"},
    {15, "OpNotSupported", "Operation not supported"},
    {16, "ObjectExists", "Object already exists"},
    {17, "ObjectBusy", "Object is busy"},
    {18, "NoSpaceLeft", "No space left"},
    {19, "OpWouldBlock", "Operation would block"},
    {20, "IoError", "I/O error"},
    {21, "OpInterrupted", "Operation interrupted"},
    {22, "OpInProgress", "Operation in progress"},
    {23, "InternalError", "Internal error"},
    {30, "MuxError", "Multiplexer error"},
    {31, "NoMem", "Out of memory"},
    {32, "NotEnoughData", "Not enough data"},
    {33, "DirNotEmpty", "Directory not empty"},
    {34, "UnknownOpcode", "Unknown AFC opcode"},
    {35, "InvalidMagic", "Invalid AFC magic"},
    {36, "MissingAttribute", "Missing file attribute"},
};

// Returns a pointer into the static table, valid for the whole run, or null when no row matches.
const AfcEntry* afc_entry(std::uint32_t code) {
    for (const auto& e : kAfcTable)
        if (e.code == code) return &e;
    return nullptr;
}
}  // namespace

// Code 0 has a row, so success counts as known too.
bool AfcError::is_known(std::uint32_t code) { return afc_entry(code) != nullptr; }

std::string AfcError::message() const {
    if (const auto* e = afc_entry(code)) return std::string(e->message);
    return fmt::format("Unknown AFC status {}", code);
}

// Code 8 gives "ObjectNotFound" here and "Object not found" from message(); code 25 gives
// "Unknown(25)".
std::string AfcError::debug() const {
    if (const auto* e = afc_entry(code)) return std::string(e->name);
    return fmt::format("Unknown({})", code);
}

}  // namespace pellix::services::afc
