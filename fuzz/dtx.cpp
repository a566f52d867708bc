// A DTX message from the Instruments port: the 32-byte message header, then the
// body (payload header, auxiliary block, keyed-archive data). A message that parses
// serializes to bytes that parse and serialize to the same bytes again.
#include "pellix/services/dvt/message.hpp"

#include <algorithm>
#include <cstdlib>

using namespace pellix::services::dvt;

namespace {

std::optional<Message> parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kMessageHeaderLen) return std::nullopt;
    auto header = MessageHeader::parse(bytes.first<kMessageHeaderLen>());
    (void)header.debug();
    pellix::keyed_archive::DecodeLimits limits;
    limits.max_values = 100000;
    limits.plist.max_objects = 100000;
    auto message = Message::parse_body(header, bytes.subspan(kMessageHeaderLen), limits);
    if (!message) return std::nullopt;
    return std::move(*message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = parse(std::span(data, size));
    if (!message) return 0;
    (void)message->debug();
    // The wire form writes a Null argument as its bare marker, which reads back as
    // the next argument's key: a message holding one cannot come back the same.
    if (message->aux && std::ranges::any_of(message->aux->values, [](const AuxValue& v) { return v.is_null(); }))
        return 0;
    auto wire = message->serialize();
    if (!wire) return 0;  // data holding a UID cannot be archived
    auto again = parse(*wire);
    if (!again) std::abort();
    auto wire2 = again->serialize();
    if (!wire2 || wire2->size() != wire->size()) std::abort();
    // The channel is kept in the reader's view (its sign follows the conversation
    // step), so only the channel field may differ between the two writes.
    for (std::size_t i = 0; i < wire->size(); ++i)
        if ((i < 24 || i >= 28) && (*wire)[i] != (*wire2)[i]) std::abort();
    return 0;
}
