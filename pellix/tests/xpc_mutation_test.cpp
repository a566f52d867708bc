// Mutated inputs through the decoders: valid messages and frames with bytes flipped,
// cut, repeated and length fields set to extremes must give a value or an error, never
// a crash, a sanitizer report or a runaway allocation. A fixed seed keeps it repeatable.

#include "pellix/xpc.hpp"

#include <gtest/gtest.h>

#include <random>

namespace xpc_mutation_test {

using namespace pellix;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Nests a dictionary, an array, a file transfer and scalars of several types in one message, so a
// flipped byte can land in many kinds of value.
Bytes sample_message() {
    XpcDictionary inner;
    inner.insert("name", "value");
    inner.insert("n", std::int64_t(-7));
    inner.insert("u", std::uint64_t(7));
    inner.insert("when", XpcDate{std::chrono::sys_seconds(std::chrono::seconds(1700000000)), 5});
    inner.insert("id", XpcUuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    XpcDictionary d;
    d.insert("Request", "Hello");
    d.insert("List", XPCObject::Array{true, 1.5, XPCObject(), Bytes{1, 2, 3, 4, 5}});
    d.insert("Inner", XPCObject(inner));
    d.insert("File", XPCObject::FileTransfer(3, XPCObject("x")));
    return *XPCMessage(XPCFlag::Custom(0x10101), XPCObject(d)).encode(1);
}

// Joins the serialized frames end to end, as a receiver would see them on one stream of bytes.
Bytes sample_frames() {
    Bytes out;
    auto add = [&](Bytes b) { out.insert(out.end(), b.begin(), b.end()); };
    add(http2::SettingsFrame{{http2::Setting::MaxConcurrentStreams(100), http2::Setting::InitialWindowSize(70000)}, 0, 0}
            .serialize());
    add(http2::WindowUpdateFrame{1000, 0}.serialize());
    add(http2::HeadersFrame{3}.serialize());
    add(http2::DataFrame{Bytes(40, 0x33), 3, 0}.serialize());
    add(http2::DataFrame{{}, 3, 1}.serialize());
    return out;
}

// Takes its input by value, so the caller's base stays intact and damage never builds up from one
// iteration to the next.
Bytes mutate(Bytes in, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 5);
    int rounds = 1 + int(rng() % 4);
    // A cut at position 0 empties the buffer; the check then ends the loop before the modulo by a
    // zero size.
    for (int r = 0; r < rounds && !in.empty(); ++r) {
        std::size_t at = rng() % in.size();
        switch (op(rng)) {
            case 0: in[at] ^= std::uint8_t(1u << (rng() % 8)); break;
            case 1: in[at] = std::uint8_t(rng()); break;
            case 2: in.resize(at); break;
            case 3: in.insert(in.begin() + std::ptrdiff_t(at), in.begin(), in.begin() + std::ptrdiff_t(at)); break;
            case 4: {
                // A length-sized field at an arbitrary place set to an extreme.
                std::uint32_t v = (rng() & 1) ? 0xFFFFFFFFu : 0x7FFFFFF0u;
                // Writes low byte first, so 0x7FFFFFF0 lands as F0 FF FF 7F; near the end of the
                // buffer only the bytes that fit are written.
                for (std::size_t i = 0; i < 4 && at + i < in.size(); ++i) in[at + i] = std::uint8_t(v >> (8 * i));
                break;
            }
            case 5: in.push_back(std::uint8_t(rng())); break;
        }
    }
    return in;
}

}  // namespace

// One generator runs through all iterations, so reproducing the input of a late one means
// replaying those before it.
TEST(XpcMutation, MessageDecoderSurvives) {
    std::mt19937 rng(12345);
    Bytes base = sample_message();
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes m = mutate(base, rng);
        auto r = XPCMessage::decode(m);
        if (r) {
            ++decoded;
            // A decoded message may have no body. The texts are discarded: building them walks the
            // decoded values.
            if (r->message) (void)r->message->to_plist();
            (void)r->debug_text();
        } else {
            (void)r.error().message();
        }
    }
    // Fails if every mutant was rejected, since the success branch would then never have run.
    EXPECT_GT(decoded, 0);
}

TEST(XpcMutation, FrameParserAndConnectionSurvive) {
    std::mt19937 rng(54321);
    Bytes base = sample_frames();
    for (int i = 0; i < 20000; ++i) {
        Bytes m = mutate(base, rng);
        // A new connection per input keeps state left by one mutant from affecting the next.
        Http2Connection conn;
        conn.append_received(m);
        Bytes out;
        // Bounds the work per input; the unmutated sample holds five frames.
        for (int k = 0; k < 16; ++k) {
            auto r = conn.handle_next_frame(out);
            if (!r || !*r) break;
        }
        // Walks the same bytes through the parser alone, without connection state. Progress rests
        // on consumed being nonzero; a zero would show up as a hang.
        for (std::size_t at = 0; at < m.size();) {
            auto f = http2::Frame::parse(std::span(m).subspan(at));
            if (!f || !*f) break;
            at += (*f)->consumed;
        }
    }
}

}  // namespace xpc_mutation_test
