// The CoreDevice request shapes as pure values: the envelope and its version
// dictionary, reply interpretation, HID messages and touchscreen reports, the capture,
// pasteboard and display-service messages, and the negotiation blobs byte for byte.
#include "pellix/services/core_device.hpp"
#include "pellix/services/core_device/display_stream/client.hpp"
#include "pellix/services/core_device/display_stream/negotiation.hpp"
#include "pellix/services/core_device/hid.hpp"
#include "pellix/services/core_device/pasteboard_service.hpp"
#include "pellix/services/core_device/screencaptureservices.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace core_device_codec_test {

using namespace pellix;
using namespace pellix::services::core_device;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Follows the dictionary's own iteration order, so comparing against a list pins the order of the
// keys as well as their names.
std::vector<std::string> keys_of(const XpcDictionary& d) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    return keys;
}

// Records separate failures for a missing key and for a value of the wrong kind, then falls back
// to a shared empty dictionary so the test can go on. The result refers into d, which must stay
// alive.
const XpcDictionary& dict_at(const XpcDictionary& d, std::string_view key) {
    const XPCObject* v = d.get(key);
    EXPECT_NE(v, nullptr) << key;
    static const XpcDictionary empty;
    if (!v) return empty;
    const auto* inner = v->get_if<XpcDictionary>();
    EXPECT_NE(inner, nullptr) << key;
    return inner ? *inner : empty;
}

// The debug text includes the kind, so "Int64(0)" and "UInt64(0)" compare as different. Strings
// come out in debug form too, which is why tests compare them with XPCObject(...).debug_text()
// rather than with the bare text.
std::string text_at(const XpcDictionary& d, std::string_view key) {
    const XPCObject* v = d.get(key);
    if (!v) return "<absent>";
    return v->debug_text();
}

// Spaces and other characters that are not hex digits are skipped, so expected bytes can be
// grouped for reading: "08 7B" gives 0x08, 0x7B.
Bytes hex(std::string_view h) {
    Bytes out;
    std::string digits;
    for (char c : h)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    // Works on pairs; a lone digit at the end would be dropped, so literals need two digits per
    // byte.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The characters alone, with no terminator or length; callers write the length byte themselves.
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins any number of byte ranges in argument order, so an expected message can be written as
// literal headers around computed parts.
template <class... Parts>
Bytes cat(const Parts&... parts) {
    Bytes out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

std::string error_text(const PellixError& e) { return e.message(); }

}  // namespace

// ---------------------------------------------------------------------------------
// Envelope

TEST(CoreDeviceEnvelope, WithoutActionSevenKeysVersionZero) {
    XpcDictionary input;
    input.insert("k", XPCObject(std::string("v")));
    // The last two arguments fix the device and invocation identifiers, which makes the result
    // repeatable; when left out they are generated.
    auto e = build_envelope(std::string("com.example.feature"), input, std::nullopt, "dev-id", "inv-id");
    // Without an action identifier the keys stand in alphabetical order.
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{
                              "CoreDevice.CoreDeviceDDIProtocolVersion", "CoreDevice.action",
                              "CoreDevice.coreDeviceVersion", "CoreDevice.deviceIdentifier",
                              "CoreDevice.featureIdentifier", "CoreDevice.input", "CoreDevice.invocationIdentifier"}));
    EXPECT_EQ(text_at(e, "CoreDevice.CoreDeviceDDIProtocolVersion"), "Int64(0)");
    // The action dictionary is present although no action was named; what is left out is the
    // separate actionIdentifier key.
    EXPECT_TRUE(dict_at(e, "CoreDevice.action").empty());
    EXPECT_EQ(text_at(e, "CoreDevice.deviceIdentifier"), XPCObject("dev-id").debug_text());
    EXPECT_EQ(text_at(e, "CoreDevice.featureIdentifier"), XPCObject("com.example.feature").debug_text());
    EXPECT_EQ(text_at(e, "CoreDevice.invocationIdentifier"), XPCObject("inv-id").debug_text());
    EXPECT_EQ(*e.get("CoreDevice.input"), XPCObject(input));
    EXPECT_EQ(*e.get("CoreDevice.coreDeviceVersion"), XPCObject(create_xpc_version_from_string("629.3")));
}

TEST(CoreDeviceEnvelope, WithActionEightKeysVersionTwoActionLast) {
    auto e = build_envelope(std::string("f"), std::nullopt, std::string("com.example.action"));
    auto keys = keys_of(e);
    ASSERT_EQ(keys.size(), 8u);
    // Appended after the seven others, not sorted in: alphabetically it would come right after
    // "CoreDevice.action".
    EXPECT_EQ(keys.back(), "CoreDevice.actionIdentifier");
    EXPECT_EQ(text_at(e, "CoreDevice.CoreDeviceDDIProtocolVersion"), "Int64(2)");
    EXPECT_EQ(text_at(e, "CoreDevice.actionIdentifier"), XPCObject("com.example.action").debug_text());
    // No input: still there, as an empty dictionary.
    EXPECT_TRUE(dict_at(e, "CoreDevice.input").empty());
}

TEST(CoreDeviceEnvelope, WithoutFeatureTheFeatureRowIsLeftOut) {
    auto e = build_envelope(std::nullopt, std::nullopt, std::nullopt);
    // Seven keys less the feature identifier. A missing feature removes its key, whereas a missing
    // input stays as an empty dictionary.
    EXPECT_EQ(e.size(), 6u);
    EXPECT_EQ(e.get("CoreDevice.featureIdentifier"), nullptr);
}

TEST(CoreDeviceEnvelope, FreshLowerCaseUuidsEveryTime) {
    auto a = build_envelope(std::string("f"), std::nullopt, std::nullopt);
    auto b = build_envelope(std::string("f"), std::nullopt, std::nullopt);
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. Upper-case digits do not match.
    std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::vector<std::string> seen;
    for (const auto* e : {&a, &b}) {
        for (const char* key : {"CoreDevice.deviceIdentifier", "CoreDevice.invocationIdentifier"}) {
            const auto* s = e->get(key)->get_if<std::string>();
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->size(), 36u);
            EXPECT_TRUE(std::regex_match(*s, uuid)) << *s;
            seen.push_back(*s);
        }
    }
    // std::unique finds equal neighbours only, hence the sort. Getting end() back means that all
    // four identifiers differ, between the two envelopes and within each.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(CoreDeviceEnvelope, VersionDictionaries) {
    // A version text and the numbers expected to survive parsing.
    struct Case {
        std::string text;
        std::vector<std::uint64_t> components;
    };
    // The text is split at dots and pieces that are not an unsigned 64-bit number are dropped
    // without an error. "+7" counts as 7, but "-1", a lone "+", "1 " with its trailing space and
    // 2^64, one above the largest value, do not.
    const std::vector<Case> cases = {
        {"629.3", {629, 3}},
        {"1.x.3", {1, 3}},
        {"", {}},
        {"+7.-1", {7}},
        {"18446744073709551616", {}},
        {"18446744073709551615", {18446744073709551615ull}},
        {"17.", {17}},
        {"..4..", {4}},
        {"+", {}},
        {"1 .2", {2}},
    };
    for (const auto& c : cases) {
        auto d = create_xpc_version_from_string(c.text);
        EXPECT_EQ(keys_of(d), (std::vector<std::string>{"originalComponentsCount", "components", "stringValue"}));
        // Counts the numbers kept, not the pieces of the text: "1.x.3" has three pieces and gives
        // 2. The count is signed while the components are unsigned.
        EXPECT_EQ(*d.get("originalComponentsCount"), XPCObject(static_cast<std::int64_t>(c.components.size())))
            << c.text;
        XPCObject::Array want;
        for (auto v : c.components) want.emplace_back(v);
        EXPECT_EQ(*d.get("components"), XPCObject(want)) << c.text;
        // The text is kept as given, including the pieces that were dropped from the components.
        EXPECT_EQ(*d.get("stringValue"), XPCObject(c.text));
    }
}

// ---------------------------------------------------------------------------------
// Reply

TEST(CoreDeviceReply, OutputOfAnyKindComesBackUnchanged) {
    // A string, an array, a boolean and a dictionary, since the output need not be a dictionary
    // even though the reply around it must be.
    std::vector<plist::Value> outputs = {plist::Value("text"), plist::Value(plist::Array{plist::Value(1)}),
                                         plist::Value(true), plist::Value(plist::Dictionary{{"a", plist::Value(1)}})};
    for (const auto& out : outputs) {
        plist::Dictionary d;
        d.insert("CoreDevice.output", out);
        auto r = interpret_reply(plist::Value(std::move(d)));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, out);
    }
}

TEST(CoreDeviceReply, OutputWinsOverError) {
    plist::Dictionary d;
    // The error goes in first, so a reader that acted on the first key it met would fail this
    // test.
    d.insert("CoreDevice.error", plist::Value("bad"));
    d.insert("CoreDevice.output", plist::Value("good"));
    auto r = interpret_reply(plist::Value(std::move(d)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, plist::Value("good"));
}

TEST(CoreDeviceReply, ErrorsAndTheirMessages) {
    // A reply that is not a dictionary has no key to blame, so the message names the field as
    // (root).
    auto array = interpret_reply(plist::Value(plist::Array{plist::Value(1)}));
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(error_text(array.error()), "device response field `(root)` had an unexpected type or shape");
    EXPECT_EQ(array.error().kind(), PellixError::Kind::CoreDevice);

    plist::Dictionary other;
    // Neither output nor error is present, and the message names the output as the missing field.
    other.insert("something", plist::Value(1));
    auto missing = interpret_reply(plist::Value(std::move(other)));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(error_text(missing.error()), "device response missing required field `CoreDevice.output`");

    plist::Dictionary err;
    // The error is itself a dictionary; its description has to reach the message text, wherever
    // the formatting puts it.
    err.insert("CoreDevice.error", plist::Value(plist::Dictionary{{"NSLocalizedDescription", plist::Value("nope")}}));
    auto device = interpret_reply(plist::Value(std::move(err)));
    ASSERT_FALSE(device.has_value());
    const auto* cd = device.error().get<CoreDeviceError>();
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->kind, CoreDeviceError::Kind::DeviceError);
    EXPECT_TRUE(error_text(device.error()).starts_with("device returned an error: ")) << error_text(device.error());
    EXPECT_NE(error_text(device.error()).find("nope"), std::string::npos);
}

TEST(CoreDeviceReply, PlistInputMustBeADictionary) {
    auto bad = plist_input_to_xpc(plist::Value("not a dictionary"));
    ASSERT_FALSE(bad.has_value());
    // The caller's own input is at fault, so the kind is InvalidArgument and not CoreDevice, which
    // is kept for bad replies.
    EXPECT_EQ(bad.error().kind(), PellixError::Kind::InvalidArgument);
    auto good = plist_input_to_xpc(plist::Value(plist::Dictionary{{"stopAll", plist::Value(true)}}));
    ASSERT_TRUE(good.has_value());
    // The plist boolean becomes an XPC boolean, not a number.
    EXPECT_EQ(*good->get("stopAll"), XPCObject(true));
}

// ---------------------------------------------------------------------------------
// HID

TEST(CoreDeviceHid, ButtonAndKeyboardMessages) {
    auto press = indigo_event_message("IndigoButtonEvent", button_payload(0x0C, 0x40, Direction::Press),
                                      std::string(kButtonFeature));
    // The feature identifier comes last here, while universal HID requests put it first.
    EXPECT_EQ(keys_of(press), (std::vector<std::string>{"messageType", "payload", "featureIdentifier"}));
    EXPECT_EQ(text_at(press, "featureIdentifier"),
              XPCObject("com.apple.coredevice.feature.remote.hid.button").debug_text());
    const auto& p = dict_at(press, "payload");
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"state", "usagePage", "usageCode"}));
    EXPECT_EQ(text_at(p, "state"), "UInt64(1)");
    // The usage page 0x0C and code 0x40 passed above, in decimal and widened to 64 bits.
    EXPECT_EQ(text_at(p, "usagePage"), "UInt64(12)");
    EXPECT_EQ(text_at(p, "usageCode"), "UInt64(64)");
    EXPECT_EQ(text_at(button_payload(0x0C, 0x40, Direction::Release), "state"), "UInt64(2)");

    auto key = keyboard_payload(0xE1, Direction::Press);
    // Two keys, in the opposite order to a button's, and no usage page.
    EXPECT_EQ(keys_of(key), (std::vector<std::string>{"usageCode", "state"}));
    EXPECT_EQ(text_at(key, "usageCode"), "UInt64(225)");
    EXPECT_EQ(text_at(keyboard_payload(0xE1, Direction::Release), "state"), "UInt64(2)");
}

TEST(CoreDeviceHid, TouchscreenReportBytes) {
    // Bit 48 lies just outside the six bytes the report keeps and must vanish. Bit 40 and the 5
    // remain, giving 05 00 00 00 00 01 with the low byte first.
    std::uint64_t ts = (std::uint64_t{1} << 48) + (std::uint64_t{1} << 40) + 5;
    auto r = build_touchscreen_report(0xC2, 0x1234, 0xABCD, ts);
    // Eight leading bytes with flags at offset 3 and x and y after it, low byte first (0x1234 is
    // 34 12), then 32 zeros, 4 fixed bytes, 6 of timestamp and 8 zeros: 58 in all.
    Bytes want = cat(hex("09 01 05 C2 34 12 CD AB"), Bytes(32, 0), hex("02 00 00 00"), hex("05 00 00 00 00 01"),
                     Bytes(8, 0));
    ASSERT_EQ(want.size(), 58u);
    EXPECT_EQ(Bytes(r.begin(), r.end()), want);

    // The lift flags with both ends of the coordinate range: 65535 fills its two bytes without
    // spilling into the zeros that follow.
    auto lift = build_touchscreen_report(0x02, 0, 65535, 0);
    Bytes lift_want = cat(hex("09 01 05 02 00 00 FF FF"), Bytes(32, 0), hex("02 00 00 00"), Bytes(6, 0), Bytes(8, 0));
    EXPECT_EQ(Bytes(lift.begin(), lift.end()), lift_want);
}

TEST(CoreDeviceHid, TouchscreenReportTakesTheWallClockWhenNoTimestampIsGiven) {
    // Masked to 48 bits because that is all the report carries; the readings before and after then
    // bracket its timestamp.
    std::uint64_t before = wall_clock_nanos() & 0xFFFFFFFFFFFFull;
    auto r = build_touchscreen_report(0xC2, 1, 2, std::nullopt);
    std::uint64_t after = wall_clock_nanos() & 0xFFFFFFFFFFFFull;
    std::uint64_t got = 0;
    // The timestamp starts at byte 44, after the 8 + 32 + 4 bytes before it, lowest byte first.
    for (int i = 0; i < 6; ++i) got |= std::uint64_t{r[44 + i]} << (8 * i);
    // 2^48 ns is about 3.26 days. If the low bits wrap between the two readings, before exceeds
    // after and the bracket means nothing, so the check is left out for that run.
    if (before <= after) {  // the low 48 bits wrap every few days
        EXPECT_GE(got, before);
        EXPECT_LE(got, after);
    }
}

TEST(CoreDeviceHid, UniversalRequestShape) {
    // Three bytes are enough here: the request builder passes the report through and does not ask
    // for the 58 bytes of a touchscreen report.
    auto m = universal_hid_request(universal_hid_send_payload(Bytes{1, 2, 3}, 257));
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"featureIdentifier", "messageType", "payload"}));
    EXPECT_EQ(text_at(m, "featureIdentifier"),
              XPCObject("com.apple.coredevice.feature.remote.universalhidservice").debug_text());
    EXPECT_EQ(text_at(m, "messageType"), XPCObject("Request").debug_text());
    const auto& send = dict_at(dict_at(m, "payload"), "send");
    EXPECT_EQ(keys_of(send), (std::vector<std::string>{"_0", "_1"}));
    // The report travels as a data value and the 257 beside it as an unsigned integer, so both
    // kinds are pinned.
    EXPECT_EQ(*send.get("_0"), XPCObject(Bytes{1, 2, 3}));
    EXPECT_EQ(*send.get("_1"), XPCObject(std::uint64_t{257}));
}

TEST(CoreDeviceHid, DragPoints) {
    using P = std::pair<std::uint16_t, std::uint16_t>;
    // Step i of 4 lies at i/4 of the way, halves rounded up: y is 0, 12.5 (13), 25, 37.5 (38). The
    // end point is not in the list; the drag sends it separately before the lift.
    EXPECT_EQ(drag_points({0, 0}, {100, 50}, 4), (std::vector<P>{{0, 0}, {25, 13}, {50, 25}, {75, 38}}));
    // Zero steps must not divide by zero; the result is the start point alone.
    EXPECT_EQ(drag_points({10, 20}, {30, 40}, 0), (std::vector<P>{{10, 20}}));
    // Repeated points are kept, so the list length still equals the number of steps.
    EXPECT_EQ(drag_points({7, 7}, {7, 7}, 3), (std::vector<P>{{7, 7}, {7, 7}, {7, 7}}));
    // Backwards: halves still round away from zero.
    EXPECT_EQ(drag_points({100, 50}, {0, 0}, 4), (std::vector<P>{{100, 50}, {75, 38}, {50, 25}, {25, 13}}));
    // The widest span, halfway: 32767.5 rounds to 32768. The sum has to be done in a type wider
    // than the 16-bit coordinates' signed counterpart.
    EXPECT_EQ(drag_points({0, 0}, {65535, 65535}, 2), (std::vector<P>{{0, 0}, {32768, 32768}}));
}

// ---------------------------------------------------------------------------------
// Screen capture and pasteboard

TEST(CoreDeviceCapture, RequestInput) {
    // No display means no display key, not an empty one.
    auto png = screenshot_input(std::nullopt, false);
    ASSERT_EQ(png.size(), 1u);
    EXPECT_EQ(*png.get("requestedFormat"), plist::Value("png"));
    auto jpeg = screenshot_input(std::string("display-1"), true);
    ASSERT_EQ(jpeg.size(), 2u);
    // Looked up by position, because the format has to come before the display identifier.
    EXPECT_EQ(jpeg.at_index(0).first, "requestedFormat");
    EXPECT_EQ(*jpeg.get("requestedFormat"), plist::Value("jpeg"));
    EXPECT_EQ(jpeg.at_index(1).first, "displayUniqueID");
}

TEST(CoreDeviceCapture, ImageOutOfTheOutput) {
    auto ok = screenshot_image(plist::Value(plist::Dictionary{{"image", plist::Value(Bytes{0x89, 'P', 'N', 'G'})}}));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (Bytes{0x89, 'P', 'N', 'G'}));
    // An image of the wrong type, an output that is not a dictionary and a dictionary without the
    // key all end in the same missing-field error.
    const std::vector<plist::Value> bad = {
        plist::Value(plist::Dictionary{{"image", plist::Value("not data")}}),
        plist::Value(plist::Array{plist::Value(Bytes{1})}),
        plist::Value(plist::Dictionary{{"picture", plist::Value(Bytes{1})}}),
    };
    for (const auto& b : bad) {
        auto r = screenshot_image(b);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "device response missing required field `image`");
    }
}

TEST(CoreDevicePasteboard, SetMessage) {
    // Nine characters but 15 bytes in UTF-8, with two-byte and three-byte sequences, so the
    // comparison below would show any re-encoding or a length counted in characters.
    std::string text = "Grüße, 世界";
    auto m = pasteboard_set_message("general", text);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"command", "pasteboardName", "items", "sourceMetadata"}));
    EXPECT_EQ(*m.get("command"), XPCObject("SET"));
    EXPECT_EQ(*m.get("pasteboardName"), XPCObject("general"));
    // The key is present and holds an explicit null; leaving it out would change the message.
    EXPECT_EQ(m.get("sourceMetadata")->kind(), XPCObject::Kind::Null);
    const auto* items = m.get("items")->get_if<XPCObject::Array>();
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 1u);
    const auto* item = (*items)[0].get_if<XpcDictionary>();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(keys_of(*item), (std::vector<std::string>{"types", "data"}));
    // The same three types, in the same order, appear as a list here and as the keys of the data
    // dictionary.
    XPCObject::Array types;
    for (const char* t : {"public.utf8-plain-text", "public.plain-text", "public.text"}) types.emplace_back(t);
    EXPECT_EQ(*item->get("types"), XPCObject(types));
    const auto& data = dict_at(*item, "data");
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"public.utf8-plain-text", "public.plain-text", "public.text"}));
    // Every type carries the same UTF-8 bytes, as data rather than as a string.
    for (const auto& [type, entry] : data) {
        const auto* e = entry.get_if<XpcDictionary>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e->get("data"), XPCObject(Bytes(text.begin(), text.end()))) << type;
    }
}

TEST(CoreDevicePasteboard, EmptyTextStillCarriesThreeEmptyValues) {
    auto m = pasteboard_set_message("general", "");
    // Refers into m, which therefore has to stay a named variable for the rest of the test.
    const auto& item = *(*m.get("items")->get_if<XPCObject::Array>())[0].get_if<XpcDictionary>();
    const auto& data = dict_at(item, "data");
    // Empty text is still a set: no type is dropped, and each one holds data of length zero.
    ASSERT_EQ(data.size(), 3u);
    for (const auto& [type, entry] : data) EXPECT_EQ(*entry.get_if<XpcDictionary>()->get("data"), XPCObject(Bytes{}));
}

TEST(CoreDevicePasteboard, ReplyWithACoreDeviceErrorFails) {
    // An empty reply counts as success: the check looks for an error key and does not insist on an
    // output, unlike interpret_reply.
    EXPECT_TRUE(check_pasteboard_reply(plist::Value(plist::Dictionary{})).has_value());
    EXPECT_TRUE(check_pasteboard_reply(plist::Value(plist::Dictionary{{"CoreDevice.output", plist::Value(true)}}))
                    .has_value());
    // A reply that is not a dictionary cannot hold the error key, so it passes as well.
    EXPECT_TRUE(check_pasteboard_reply(plist::Value("whatever")).has_value());
    auto rejected = check_pasteboard_reply(
        plist::Value(plist::Dictionary{{"CoreDevice.error", plist::Value("pasteboard locked")}}));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_TRUE(rejected.error().message().starts_with("device returned an error: "));
    EXPECT_NE(rejected.error().message().find("pasteboard locked"), std::string::npos);
}

// ---------------------------------------------------------------------------------
// Display service

TEST(CoreDeviceDisplay, AudioParameters) {
    XpcUuid session{};
    // Each byte gets its own index, so bytes moved or swapped on the way into the options would
    // show in the comparison at the end.
    for (std::size_t i = 0; i < session.size(); ++i) session[i] = static_cast<std::uint8_t>(i);
    // The receiver's address and port come first, then the sender's. Both ports are equal here, so
    // the differing addresses are what tells the two sides apart; the video test uses different
    // ports.
    auto p = build_start_audio_parameters("fd00::1", 50000, "fd00::2", 50000, Bytes{1, 2}, 140, session);
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"receiverIP", "receiverPort", "senderIP", "senderPort", "timeout",
                                                    "type", "direction", "negotiatorOffer",
                                                    "clientSupportedFeatures", "options"}));
    EXPECT_EQ(*p.get("receiverIP"), XPCObject("fd00::1"));
    EXPECT_EQ(*p.get("receiverPort"), XPCObject(std::uint64_t{50000}));
    EXPECT_EQ(*p.get("senderIP"), XPCObject("fd00::2"));
    EXPECT_EQ(*p.get("senderPort"), XPCObject(std::uint64_t{50000}));
    // The builder supplies the timeout, type and direction itself; none of them is an argument.
    EXPECT_EQ(*p.get("timeout"), XPCObject(std::uint64_t{3600}));
    EXPECT_EQ(*p.get("type"), XPCObject("audio"));
    EXPECT_EQ(*p.get("direction"), XPCObject("output"));
    EXPECT_EQ(*p.get("negotiatorOffer"), XPCObject(Bytes{1, 2}));
    EXPECT_EQ(*p.get("clientSupportedFeatures"), XPCObject(std::uint64_t{140}));
    const auto& o = dict_at(p, "options");
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"AVCMediaStreamNegotiatorTransportProtocolType",
                                                    "AVCMediaStreamNegotiatorAccessNetworkType",
                                                    "avcMediaStreamOptionClientSessionID"}));
    // Integers inside the options are wrapped as {"int": n}, whereas ports and timeout at the top
    // level are plain unsigned numbers.
    EXPECT_EQ(*o.get("AVCMediaStreamNegotiatorTransportProtocolType"), XPCObject(codable_int(2)));
    EXPECT_EQ(*o.get("AVCMediaStreamNegotiatorAccessNetworkType"), XPCObject(codable_int(1)));
    // The session is wrapped as well, under the key "uuid", and keeps its own XPC kind instead of
    // turning into text.
    EXPECT_EQ(*dict_at(o, "avcMediaStreamOptionClientSessionID").get("uuid"), XPCObject(session));
}

TEST(CoreDeviceDisplay, VideoParameters) {
    XpcUuid session{};
    auto p = build_start_video_parameters("10.0.0.1", 61000, "10.0.0.2", 50001, Bytes{9}, 140, session, 1);
    // The same number of top-level keys as for audio; what video adds sits inside the options.
    EXPECT_EQ(p.size(), 10u);
    EXPECT_EQ(*p.get("type"), XPCObject("video"));
    EXPECT_EQ(*p.get("timeout"), XPCObject(std::uint64_t{3600}));
    EXPECT_EQ(*p.get("direction"), XPCObject("output"));
    EXPECT_EQ(*p.get("senderPort"), XPCObject(std::uint64_t{50001}));
    const auto& o = dict_at(p, "options");
    auto keys = keys_of(o);
    // The three options that audio has, followed by two that choose the display.
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys[3], "CoreDeviceVideoDisplayMode");
    EXPECT_EQ(keys[4], "VideoStreamForDisplayID");
    // The mode is wrapped as {"string": ...}, and the display number given as the builder's last
    // argument follows as {"int": 1}.
    EXPECT_EQ(*dict_at(o, "CoreDeviceVideoDisplayMode").get("string"), XPCObject("DisplayByID"));
    EXPECT_EQ(*o.get("VideoStreamForDisplayID"), XPCObject(codable_int(1)));
}

TEST(CoreDeviceDisplay, CodableIntAndStopInput) {
    // A negative value shows that the wrapped integer is signed.
    auto c = codable_int(-1);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(*c.get("int"), XPCObject(std::int64_t{-1}));
    auto stop = stop_media_stream_input();
    ASSERT_EQ(stop.size(), 1u);
    // The stop input is a plist value, converted to XPC when the request is built.
    EXPECT_EQ(*stop.get("stopAll"), plist::Value(true));
}

// ---------------------------------------------------------------------------------
// Negotiation

TEST(CoreDeviceNegotiation, CallInfoBlobs) {
    // The fields use the protobuf wire format, where a tag is the field number times 8 plus the
    // wire type: 08 is field 1 as a varint, 1A is field 3 with a length. Zero and empty values are
    // written out here, though protobuf encoders often omit them.
    EXPECT_EQ(CallInfoBlob{}.encode(), hex("08 00 10 00 1A 00 22 00 2A 00"));
    CallInfoBlob host{.first_number = 0, .second_number = 1, .model_identifier = "Mac17,7",
                      .version_text = "2205.3.1", .os_build = "25F71"};
    // Each text follows its tag and its length: 7 for "Mac17,7", 8 for "2205.3.1", 5 for "25F71".
    // The sixth and seventh texts are unset and leave no bytes.
    EXPECT_EQ(host.encode(), cat(hex("08 00 10 01 1A 07"), ascii("Mac17,7"), hex("22 08"), ascii("2205.3.1"),
                                 hex("2A 05"), ascii("25F71")));
    // Set but empty is not the same as unset: this adds 32 00, where the unset field above added
    // nothing.
    host.sixth_text = "";
    host.seventh_text = "x";
    EXPECT_EQ(host.encode(), cat(hex("08 00 10 01 1A 07"), ascii("Mac17,7"), hex("22 08"), ascii("2205.3.1"),
                                 hex("2A 05"), ascii("25F71"), hex("32 00 3A 01"), ascii("x")));
}

TEST(CoreDeviceNegotiation, VarintsAndSmallMessages) {
    Encoder e;
    e.varint(4074);
    e.varint(20000000);
    e.varint(0);
    // Seven bits per byte, lowest first, with the top bit set while more follow: 4074 is 31 * 128
    // + 106, so 6A with the top bit gives EA, then 1F. Zero still takes one byte.
    EXPECT_EQ(e.bytes(), hex("EA 1F 80 DA C4 09 00"));
    Encoder big;
    big.varint(0x83AA7E8000000000ull);
    // With the top bit set all 64 bits count, and at seven bits a byte that needs ten bytes.
    EXPECT_EQ(big.bytes().size(), 10u);

    Encoder cap5;
    cap5.message_field(9, CapabilityEntry{16, 4100, std::nullopt});
    // 4A is field 9 with a length, and 05 counts the bytes after it. 4100 is 32 * 128 + 4, hence
    // 84 20. The unset third member is left out.
    EXPECT_EQ(cap5.bytes(), hex("4A 05 08 10 10 84 20"));
    Encoder cap2;
    cap2.message_field(9, CapabilityEntry{4074, 0, 16384});
    // The zero in the second place is written as 10 00; the optional third member decides by being
    // set, and 16384 takes three bytes.
    EXPECT_EQ(cap2.bytes(), hex("4A 09 08 EA 1F 10 00 18 80 80 01"));
    Encoder opt;
    FormatOption{2}.encode_into(opt);
    // encode_into writes the fields alone; the tag and length of the enclosing field come from
    // message_field. The 2 given here lands in field 2, the other values are fixed by the message.
    EXPECT_EQ(opt.bytes(), hex("08 01 10 02 18 C3 87 03 20 00"));
    Encoder audio;
    AudioStreamMessage{7}.encode_into(audio);
    // Only the leading 7 comes from the caller. The zero fields are written as well, so the
    // message is 14 bytes, the 0E seen in the audio blob below.
    EXPECT_EQ(audio.bytes(), hex("08 07 10 00 18 00 20 FF BC 01 28 00 30 00"));
    Encoder tail_tags;
    tail_tags.varint_field(16, 0);
    tail_tags.varint_field(18, 1);
    // Field numbers above 15 need a two-byte tag: 16 * 8 is 128, written 80 01, and 18 * 8 is 144,
    // written 90 01.
    EXPECT_EQ(tail_tags.bytes(), hex("80 01 00 90 01 01"));
}

namespace {

// One option as field 2 of a format: 0A is the length of the ten bytes that follow, the same bytes
// as the FormatOption check above with v in place of 2.
Bytes option(std::uint8_t v) { return cat(hex("12 0A 08 01 10"), Bytes{v}, hex("18 C3 87 03 20 00")); }

// Written out by hand rather than with the encoder under test, so a mistake there cannot cancel
// itself out. The body is 2 + 4 * 12 + 11 + 2 = 63 bytes, so one length byte is enough.
Bytes h264_format() {
    Bytes body = cat(hex("08 7B"), option(1), option(2), option(1), option(2), hex("1A 09"), ascii("FLS;SW:1;"),
                     hex("20 01"));
    return cat(Bytes{0x1A, static_cast<std::uint8_t>(body.size())}, body);
}

// Two options instead of four, and a longer parameter text of 73 bytes. The body comes to 103
// bytes, still below the 128 at which a single length byte stops being valid; check that when
// changing the text.
Bytes hevc_format() {
    std::string params = "FLS;MS:-1;LF:-1;LTR;CABAC;POS:0;EOD:1;HTS:2;RR:3;AR:16/9,5/8;XR:16/9,5/8;";
    Bytes body = cat(hex("08 64"), option(1), option(2), Bytes{0x1A, static_cast<std::uint8_t>(params.size())},
                     ascii(params), hex("20 0E"));
    return cat(Bytes{0x1A, static_cast<std::uint8_t>(body.size())}, body);
}

// The part that video and audio blobs share, after their differing stream field. The timestamp is
// the one value in it that varies, written as a varint in field 13.
Bytes tail(std::uint64_t ntp) {
    Encoder n;
    n.varint_field(13, ntp);
    return cat(hex("32 0D"), ascii("Viceroy 1.7.0"), hex("40 00"),
               hex("4A 0B 08 00 10 80 DA C4 09 18 80 80 06"),  // 0, 20000000, 98304
               hex("4A 09 08 EA 1F 10 00 18 80 80 01"),        // 4074, 0, 16384
               hex("4A 0B 08 00 10 80 8E CE 1C 18 80 80 10"),  // 0, 60000000, 262144
               hex("4A 0A 08 00 10 80 B4 89 13 18 80 60"),     // 0, 40000000, 12288
               hex("4A 05 08 10 10 84 20"),                    // 16, 4100
               hex("4A 0B 08 00 10 80 9B EE 02 18 80 80 08"),  // 0, 6000000, 131072
               hex("4A 05 08 04 10 E4 32"),                    // 4, 6500
               hex("4A 0B 08 00 10 80 C2 D7 2F 18 80 80 40"),  // 0, 100000000, 1048576
               hex("4A 05 08 01 10 AB 02"),                    // 1, 299
               hex("4A 0B 08 00 10 C0 D1 E1 23 18 80 80 20"),  // 0, 75000000, 524288
               n.bytes(), hex("70 02 80 01 00 90 01 01"));
}

}  // namespace

TEST(CoreDeviceNegotiation, VideoBlobH264Only) {
    std::uint64_t ntp = 0xE93C7A0080000000ull;
    // 2A is the first argument, 42. The stream is 4 + 65 + 6 = 75 bytes, so the cast to one length
    // byte on the next line loses nothing.
    Bytes stream = cat(hex("08 2A 10 00"), h264_format(), hex("38 01 40 3F 60 01"));
    Bytes want = cat(hex("08 01 10 01 2A"), Bytes{static_cast<std::uint8_t>(stream.size())}, stream, tail(ntp));
    EXPECT_EQ(build_screen_media_blob_with_fls(42, ntp, 1), want);
    // Selectors 1 and 2 give identical bytes, both without the HEVC format.
    EXPECT_EQ(build_screen_media_blob_with_fls(42, ntp, 2), want);
}

TEST(CoreDeviceNegotiation, VideoBlobWithHevcWhenTheSelectorIsZero) {
    std::uint64_t ntp = 0x83AA7E8000000000ull;
    // The HEVC format comes after the H.264 one, and the fields around the two stay the same.
    Bytes stream = cat(hex("08 2A 10 00"), h264_format(), hevc_format(), hex("38 01 40 3F 60 01"));
    Encoder len;
    // Adding the 105 bytes of the HEVC format brings the stream to 180, which needs a two-byte
    // length, B4 01; the single byte used for H.264 alone would not do.
    len.varint(stream.size());
    Bytes want = cat(hex("08 01 10 01 2A"), len.bytes(), stream, tail(ntp));
    EXPECT_EQ(build_screen_media_blob_with_fls(42, ntp, 0), want);
}

TEST(CoreDeviceNegotiation, AudioBlob) {
    std::uint64_t ntp = 0x83AA7E8000000000ull;
    // The audio stream sits in field 3 (1A) where video uses field 5 (2A); the two leading fields
    // and the tail are the same.
    Bytes want = cat(hex("08 01 10 01 1A 0E 08 07 10 00 18 00 20 FF BC 01 28 00 30 00"), tail(ntp));
    EXPECT_EQ(build_screen_audio_media_blob(7, ntp), want);
}

TEST(CoreDeviceNegotiation, NtpTimestamps) {
    using namespace std::chrono;
    // The upper 32 bits count seconds since 1900, and 0x83AA7E80 is the 2208988800 seconds from
    // then to 1970. The lower 32 bits hold the fraction.
    EXPECT_EQ(ntp_timestamp(system_clock::time_point{}), 0x83AA7E80ull << 32);
    // Times before 1970 are held at the 1970 value rather than counted backwards.
    EXPECT_EQ(ntp_timestamp(system_clock::time_point{} - seconds(5)), 0x83AA7E80ull << 32);
    // 1.5 s adds one to the seconds, and half of 2^32, 0x80000000, as the fraction.
    EXPECT_EQ(ntp_timestamp(system_clock::time_point{} + seconds(1) + milliseconds(500)),
              ((0x83AA7E80ull + 1) << 32) | 0x80000000ull);
    // 2036-02-07T06:28:16Z: the seconds since 1900 wrap to 0.
    EXPECT_EQ(ntp_timestamp(system_clock::time_point{} + seconds(2085978496)), 0ull);
    auto now = ntp_timestamp_now();
    // A loose lower bound, so the test relies on the machine's clock being roughly right. It holds
    // until the seconds wrap in 2036.
    EXPECT_GE(now >> 32, 0xE0000000ull);  // after 2019
}

}  // namespace core_device_codec_test
